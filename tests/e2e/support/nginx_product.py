"""The product on a real nginx: the filter module in front of the sample site, for the end-to-end
tests in test_nginx_product.py. Holds no tests itself.

    with NginxSite(config={"UsernameHeader": "X-User"}) as site:
        status, headers, body = site.get("/exchange/", cookie=site.login())

NginxSite copies Ostragate.so into a directory of its own beside which config.xml lies (group
www-data, 0640, as the login page must read CookieSecret), copies the sample document tree into
nginx's document root, writes the demo user file, starts fcgiwrap for the sample's two programs
and fills in examples/nginx/site.conf.in and login-cgi.conf.in as the lines of nginx's server.
"""

import os

from nginx_harness import FcgiWrap, Nginx
from test_product_common import SOURCE_DIR, SiteRequests

SITE_TEMPLATE = os.path.join(SOURCE_DIR, "examples", "nginx", "site.conf.in")
LOGIN_CGI_TEMPLATE = os.path.join(SOURCE_DIR, "examples", "nginx", "login-cgi.conf.in")


class NginxSite(SiteRequests):
    """nginx with the filter in front of the sample site (see the module docstring)."""

    def __init__(self, config=None, *, server_config="", http_config="", tls=False, http2=False, debug=False,
                 log_level=None, workers=1):
        if log_level is None:
            log_level = "debug" if debug else "warn"
        self.nginx = Nginx(tls=tls, http2=http2, log_level=log_level, workers=workers)
        self.prepare_site(self.nginx, config)

        self.fcgi = FcgiWrap(self.nginx.root)
        # The mailbox alone, and with the sample login program.
        self.mailbox_conf = self.site_config(SITE_TEMPLATE, FCGI_SOCKET=self.fcgi.socket)
        self.site_conf = self.mailbox_conf + self.site_config(LOGIN_CGI_TEMPLATE,
                                                              FCGI_SOCKET=self.fcgi.socket)
        self.nginx.serve_docroot = False
        self.nginx.server_config = self.site_conf + "\n" + server_config
        self.nginx.http_config = http_config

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
            self.share_with_web_server(self.config_path)
        return self

    def cleanup(self):
        self.nginx.cleanup()
        self.fcgi.stop()

    @property
    def server(self):
        return self.nginx
