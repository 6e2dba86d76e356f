"""The product on a real nginx: the filter module in front of the sample site, for the end-to-end
tests in test_nginx_product.py. Holds no tests itself.

    with NginxSite(config={"UsernameHeader": "X-User"}) as site:
        status, headers, body = site.get("/exchange/", cookie=site.login())

NginxSite copies Ostragate.so into a directory of its own beside which config.xml lies (group
www-data, 0640, as the login page must read CookieSecret), copies the sample document tree into
nginx's document root, writes the demo user file, starts fcgiwrap for the sample's two programs
and fills in examples/nginx/site.conf.in as the lines of nginx's server.
"""

import os
import shutil
import subprocess

from apache_harness import bin_dir
from nginx_harness import FcgiWrap, Nginx
from test_product_common import (DEMO_PASSWORD, DEMO_USER, SOURCE_DIR, ProductSite, SiteRequests,
                                 config_xml, htdocs_dir, read_property)

SITE_TEMPLATE = os.path.join(SOURCE_DIR, "examples", "nginx", "site.conf.in")


class NginxSite(SiteRequests):
    """nginx with the filter in front of the sample site (see the module docstring)."""

    def __init__(self, config=None, *, server_config="", http_config="", tls=False, http2=False, debug=False,
                 log_level=None, workers=1):
        if log_level is None:
            log_level = "debug" if debug else "warn"
        self.nginx = Nginx(tls=tls, http2=http2, log_level=log_level, workers=workers)
        root = self.nginx.root
        self.filter_dir = os.path.join(root, "filter")
        os.makedirs(self.filter_dir, mode=0o755)
        os.chmod(self.filter_dir, 0o755)
        self.filter_path = os.path.join(self.filter_dir, "Ostragate.so")
        shutil.copy2(os.path.join(bin_dir(), "Ostragate.so"), self.filter_path)
        self.config_path = os.path.join(self.filter_dir, "config.xml")
        self.nginx.filter_path = self.filter_path

        self.users_path = os.path.join(root, "users.htpasswd")
        subprocess.run(["htpasswd", "-cbB", self.users_path, DEMO_USER, DEMO_PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ProductSite.share_with_web_server(self.users_path)

        shutil.copytree(htdocs_dir(), self.nginx.docroot, dirs_exist_ok=True)
        for dirpath, dirnames, _ in os.walk(self.nginx.docroot):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)

        self.config = {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout"}
        if config is not None:
            self.config = dict(config)
        self.write_config(self.config)

        self.fcgi = FcgiWrap(root)
        with open(SITE_TEMPLATE) as f:
            site_conf = f.read()
        for key, value in {"HTDOCS": self.nginx.docroot, "FILTER_DIR": self.filter_dir,
                           "USERS": self.users_path, "FCGI_SOCKET": self.fcgi.socket,
                           "USER_HEADER": self.config.get("UsernameHeader") or "X-User"}.items():
            site_conf = site_conf.replace("@" + key + "@", value)
        self.site_conf = site_conf
        self.nginx.serve_docroot = False
        self.nginx.server_config = site_conf + "\n" + server_config
        self.nginx.http_config = http_config

    # --- files -------------------------------------------------------------------------------

    def write_config(self, properties):
        with open(self.config_path, "w") as f:
            f.write(config_xml(properties))
        ProductSite.share_with_web_server(self.config_path)

    def secret(self):
        return read_property(self.config_path, "CookieSecret")

    # --- running -----------------------------------------------------------------------------

    def start(self):
        try:
            self.fcgi.start()
            self.nginx.start()
        except BaseException:
            self.cleanup()
            raise
        # A config.xml that the filter created itself is 0640 root:root; let the login page in.
        if os.path.exists(self.config_path):
            ProductSite.share_with_web_server(self.config_path)
        return self

    def cleanup(self):
        self.nginx.cleanup()
        self.fcgi.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
        return False

    @property
    def server(self):
        return self.nginx
