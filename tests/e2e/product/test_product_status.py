"""The status page as docs/operating.md recommends it, through a real Apache: the handler in a virtual
host of its own that listens on the loopback address only, with the gate off there and every
other path of that host refused, and no exclusion in config.xml. Whatever the spelling of the status
path (letter case, a ";" parameter, a suffix, a trailing slash, an escaped letter), a client
without a session is gated on the site's listener, and gets the counters or a refusal on the
status listener: it never reaches the site.

Run with Debian's /usr/bin/python3. OSTRA_BIN_DIR names the folder of the built programs.
"""

import unittest

from apache_harness import Apache, free_port, http_get
from test_product_common import ProductSite

STATUS_PATH = "/isapi-filter-status"
CONFIG = {"UsernameHeader": "X-User", "IdleTime": "300", "ExcludedPaths": "/public"}

# The recommended set-up of docs/operating.md, with the test's port.
STATUS_HOST = """
Listen 127.0.0.1:@PORT@
<VirtualHost 127.0.0.1:@PORT@>
    ISAPIFilterGate Off
    <Location "/">
        Require all denied
    </Location>
    <Location "/isapi-filter-status">
        SetHandler isapi-filter-status
        Require local
    </Location>
</VirtualHost>
"""

SPELLINGS = [
    STATUS_PATH, STATUS_PATH.upper(), "/Isapi-Filter-Status", STATUS_PATH + ";x",
    STATUS_PATH + ".aspx", STATUS_PATH + "/", STATUS_PATH + "/x", STATUS_PATH + "%2e",
    "/isapi-filter-st%61tus", "//isapi-filter-status", STATUS_PATH + "?x=1",
]


class StatusSetUpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.status_port = free_port()
        cls.site = ProductSite(CONFIG, modules=Apache.DEFAULT_MODULES + ["authz_host"])
        cls.site.apache.extra_config += STATUS_HOST.replace("@PORT@", str(cls.status_port))
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    def test_the_site_gates_every_spelling(self):
        for path in SPELLINGS:
            with self.subTest(path=path):
                status, headers, body = http_get(self.site.port, path)
                # Sent to the login page (gated) or refused by the filter or Apache.
                self.assertIn(status, (302, 400, 403, 404), body[:200])
                if status == 302:
                    location = [v for k, v in headers if k.lower() == "location"]
                    self.assertEqual(len(location), 1)
                    self.assertIn("/exchweb/bin/auth/owalogon.asp", location[0])
                else:
                    self.assertNotIn(b"isapi_filter_decisions_total", body)

    def test_the_status_listener_serves_the_counters_or_refuses(self):
        # Spellings that Apache reads as the status path itself (a trailing part, an escaped
        # letter, a doubled slash) get the counters; the others are refused. Nothing else.
        for path in SPELLINGS:
            with self.subTest(path=path):
                status, _, body = http_get(self.status_port, path)
                self.assertIn(status, (200, 400, 403, 404), body[:200])
                if status == 200:
                    self.assertTrue(body.startswith(b"# HELP isapi_filter_decisions_total"),
                                    body[:200])
                else:
                    self.assertNotIn(b"isapi_filter_decisions_total", body)
        for path in (STATUS_PATH, STATUS_PATH + "?x=1"):
            status, _, body = http_get(self.status_port, path)
            self.assertEqual(status, 200)
        for path in (STATUS_PATH.upper(), STATUS_PATH + ";x", STATUS_PATH + ".aspx"):
            status, _, _ = http_get(self.status_port, path)
            self.assertEqual(status, 403, path)

    def test_the_site_is_not_reached_through_the_status_listener(self):
        for path in ("/", "/exchange/", "/public/x", "/exchweb/bin/auth/owalogon.asp"):
            with self.subTest(path=path):
                status, _, _ = http_get(self.status_port, path)
                self.assertEqual(status, 403)
        # The site itself is gated as before.
        status, _, _ = http_get(self.site.port, "/exchange/")
        self.assertEqual(status, 302)


if __name__ == "__main__":
    unittest.main()
