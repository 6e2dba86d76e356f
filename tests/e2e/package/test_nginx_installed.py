"""What the installation gives an nginx machine, through Debian's nginx: `cmake --install` of the
build tree (the files the package ships) into a staging directory, then nginx with the module's
snippet from modules-available and the example site from sites-available as an administrator
enables them, with the installed snippet that sends the login pages to the sign-in service. Only
what cannot be the same on a test port changes in the example (its ports and certificate, the
proxied site's address, the service's socket, the staging directory in front of the paths).
Without the site nothing is gated; with it the site answers as on Apache: 302 to the login page,
200 with a session signed in at the service, the user's name in X-User, and every other server
ungated. Needs no root for the installation; nothing outside the staging directory is touched."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from apache_harness import EchoBackend, free_port, header_values, http_get, make_tls_material
from nginx_harness import Nginx
from signin_service import FORM_TOKEN, SigninService
from test_product_common import (DEMO_PASSWORD, DEMO_USER, LOGIN_PAGE, ProductSite, config_xml,
                                 set_cookie_values)

BUILD_DIR = os.environ.get("OSTRA_BUILD_DIR", "")
PKGLIB = "/usr/lib/ostragate"


@unittest.skipUnless(os.path.isfile(os.path.join(BUILD_DIR, "bin", "ngx_http_isapi_filter_module.so")),
                     "no nginx host module in this build")
class InstalledOnNginx(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="ostra-installed-")
        os.chmod(cls.stage, 0o755)
        run = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                             env=dict(os.environ, DESTDIR=cls.stage), capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        for dirpath, dirnames, _ in os.walk(cls.stage):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        # config.xml is a link into /etc/ostragate: a file of the staging directory here.
        lib = cls.stage + PKGLIB
        os.unlink(os.path.join(lib, "config.xml"))
        cls.config = os.path.join(lib, "config.xml")
        cls.users = os.path.join(cls.stage, "users.htpasswd")
        subprocess.run(["htpasswd", "-cbB", cls.users, DEMO_USER, DEMO_PASSWORD], check=True,
                       capture_output=True)
        ProductSite.share_with_web_server(cls.users)
        with open(cls.config, "w") as f:
            f.write(config_xml({"UsernameHeader": "X-User", "SigninPasswordFile": cls.users,
                                "SigninFailureDelay": "100"}))
        ProductSite.share_with_web_server(cls.config)
        cls.backend = EchoBackend().start()
        # The sign-in service, as its package runs it, on a socket of its own.
        cls.service = SigninService(lib).start()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.service.cleanup()
        cls.backend.stop()
        shutil.rmtree(cls.stage, ignore_errors=True)

    def setUp(self):
        self.nginx = Nginx()
        self.addCleanup(self.nginx.cleanup)
        # nginx's prefix: its modules/ as Debian's nginx-common makes it, a link to where the
        # package puts modules.
        self.prefix = os.path.join(self.nginx.root, "prefix")
        os.makedirs(self.prefix)
        os.symlink(self.stage + "/usr/lib/nginx/modules", os.path.join(self.prefix, "modules"))
        self.nginx.main_config = f'include "{self.stage}/usr/share/nginx/modules-available/mod-http-isapi-filter.conf";'

    def start(self, site=None):
        """nginx with the module enabled, and the example site when given."""
        if site is not None:
            path = os.path.join(self.nginx.root, "ostragate-site")
            with open(path, "w") as f:
                f.write(site)
            self.nginx.http_config = f'include "{path}";'
        self.nginx.write_config()
        # The module snippet names the module relative to nginx's prefix.
        self.nginx._command = lambda *extra: ["/usr/sbin/nginx", "-p", self.prefix + "/", "-c", self.nginx.conf_path,
                                             "-e", self.nginx.error_log_path, *extra]
        self.nginx.start()

    def example_site(self):
        """The installed example, on test ports and this machine's paths."""
        with open(self.stage + "/etc/nginx/sites-available/ostragate") as f:
            site = f.read()
        self.port = free_port()
        cert, key = make_tls_material(self.nginx.root)
        site = site.replace("listen 443 ssl http2;", f"listen 127.0.0.1:{self.port};")
        site = re.sub(r"\n *listen \[::\]:443 ssl http2;", "", site)
        site = site.replace("/etc/ssl/certs/ssl-cert-snakeoil.pem", cert)
        site = site.replace("/etc/ssl/private/ssl-cert-snakeoil.key", key)
        site = site.replace("https://mail.internal.example/", self.backend.url + "/")
        # The installed snippet, for the test's service.
        with open(self.stage + "/etc/nginx/snippets/ostragate-signin.conf") as f:
            snippet = f.read()
        self.assertIn("/run/ostra-signin/signin.sock", snippet)
        snippet = snippet.replace("/run/ostra-signin/signin.sock", self.service.socket_path)
        path = os.path.join(self.nginx.root, "ostragate-signin.conf")
        with open(path, "w") as f:
            f.write(snippet)
        self.assertIn("include snippets/ostragate-signin.conf;", site)
        site = site.replace("include snippets/ostragate-signin.conf;", f'include "{path}";')
        site = site.replace(PKGLIB, self.stage + PKGLIB)
        return site

    def get(self, port, path, cookie=None, host="webmail.example.org", method="GET", body=None,
            headers=()):
        """One request to the server named `host`: (status, [[name, value], ...], body)."""
        return http_get(port, path, list(headers) + ([["Cookie", cookie]] if cookie else []),
                        method=method, body=body, host=host)

    def test_module_alone_gates_nothing(self):
        self.start()
        status, headers, _ = self.get(self.nginx.port, "/index.html")
        self.assertEqual(status, 200)
        self.assertEqual(set_cookie_values(headers, "CORVANE_URL"), [])

    def test_example_site_gates_the_webmail_server_alone(self):
        self.start(self.example_site())
        # The webmail server: to the login page without a session.
        status, headers, _ = self.get(self.port, "/exchange/")
        self.assertEqual(status, 302)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        # The login page, from the sign-in service in any letter case, mints a session with the
        # file's secret (which the filter wrote at its start).
        status, _, body = self.get(self.port, LOGIN_PAGE.upper())
        self.assertEqual(status, 200, body)
        status, headers, body = self.get(self.port, LOGIN_PAGE)
        self.assertEqual(status, 200, body)
        pre = set_cookie_values(headers, "CORVANE_PRE")[0].split(";", 1)[0]
        form = "username=%s&password=%s&csrf=%s" % (DEMO_USER, DEMO_PASSWORD,
                                                    FORM_TOKEN.search(body).group(1).decode())
        status, headers, body = self.get(self.port, LOGIN_PAGE, method="POST", body=form.encode(),
                                         cookie=pre,
                                         headers=[["Content-Type", "application/x-www-form-urlencoded"],
                                                  ["Origin", "http://webmail.example.org"]])
        self.assertEqual(status, 302, (body, self.service.log()))
        cookie = set_cookie_values(headers, "CORVANE")[0].split(";", 1)[0]
        status, _, body = self.get(self.port, "/exchange/", cookie=cookie, headers=[["X-User", "mallory"]])
        self.assertEqual(status, 200)
        self.assertEqual(header_values(json.loads(body)["headers"], "X-User"), [DEMO_USER])
        # The other server of this nginx is not gated.
        status, headers, _ = self.get(self.nginx.port, "/index.html", host="localhost")
        self.assertEqual(status, 200)
        self.assertEqual(set_cookie_values(headers, "CORVANE_URL"), [])


if __name__ == "__main__":
    unittest.main()
