"""What a filter reads and changes through the host while Apache serves a request: the URL,
the cookies, the client address, the request headers the site behind receives and the
response header lines, on every kind of response, once per client request."""

import json
import unittest

from apache_harness import Apache, EchoBackend, curl, header_values, http_get, raw_exchange
from host_cases import CGI_ENV, PROBE, RequestCases, parse_head, user_headers

# A CGI answering with a local Location: Apache serves that path by an internal redirect.
CGI_LOCAL_REDIRECT = """#!/usr/bin/python3
print("Location: /cgi-bin/env.py")
print()
"""


class RequestThroughHost(RequestCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = EchoBackend().start()
        cls.addClassCleanup(cls.backend.stop)
        cls.apache = Apache(f"""
LogLevel warn isapi_filter:debug
ProxyPass /app/ {cls.backend.url}/
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
<Location /withdoc/>
    ErrorDocument 404 /errors/404.html
</Location>
""", filter_path=PROBE, tls=True, http2=True)
        cls.apache.write_doc("errors/404.html", "custom not found\n")
        cls.apache.write_cgi("env.py", CGI_ENV)
        cls.apache.write_cgi("local.py", CGI_LOCAL_REDIRECT)
        cls.addClassCleanup(cls.apache.cleanup)
        cls.apache.start()

    @property
    def server(self):
        return self.apache

    def get(self, path, headers=None, tls=False):
        port = self.apache.tls_port if tls else self.apache.port
        return http_get(port, path, headers, tls=tls)

    def raw_get(self, target, extra=""):
        data, _ = raw_exchange(self.apache.port, (
            f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n").encode())
        return parse_head(data)

    # --- reading --------------------------------------------------------------------------

    def test_cookie_header_over_http2_is_joined(self):
        _, _, headers, _ = curl(self.apache.url("/index.html"), "--http2-prior-knowledge",
                                "-H", "Cookie: a=1", "-H", "Cookie: b=2")
        self.assertEqual(header_values(headers, "X-Probe-Cookie"), ["a=1; b=2"])

    def test_remote_addr_is_the_client_address_after_mod_remoteip(self):
        _, headers, _ = self.get("/index.html")
        self.assertEqual(header_values(headers, "X-Probe-Addr"), ["127.0.0.1"])
        _, headers, _ = self.get("/index.html", {"X-Forwarded-For": "203.0.113.9"})
        self.assertEqual(header_values(headers, "X-Probe-Addr"), ["203.0.113.9"])

    def test_https_variable_tells_the_secure_port(self):
        _, headers, _ = self.get("/index.html")
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["off"])
        _, headers, _ = self.get("/index.html", tls=True)
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["on"])
        version, _, headers, _ = curl(self.apache.url("/index.html", tls=True), "--http2")
        self.assertEqual(version, "HTTP/2")
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["on"])

    # --- request headers for the site behind ------------------------------------------------

    FORGED = [
        [],
        [("X-User", "forged")],
        [("X_User", "forged")],
        [("x-user", "forged"), ("X_USER", "forged2")],
    ]

    def test_set_header_replaces_every_client_copy_for_a_proxied_backend(self):
        for forged in self.FORGED:
            for tls in (False, True):
                with self.subTest(forged=forged, tls=tls):
                    got = self.backend_headers("/app/x?probe=header", forged, tls)
                    self.assertEqual(user_headers(got), [["X-User", "probe-user"]])

    def test_set_header_through_h2c_upgrade(self):
        _, _, _, body = curl(self.apache.url("/app/x?probe=header"), "--http2", "-H", "X_User: forged")
        self.assertEqual(user_headers(json.loads(body)["headers"]), [["X-User", "probe-user"]])

    # --- response header lines, once per client request ---------------------------------------

    def test_added_lines_go_out_once_on_every_kind_of_response(self):
        cases = [
            ("static page", "/index.html?probe=cookie", 200, b"index"),
            ("proxied response", "/app/x?probe=cookie", 200, b'"path": "/x?probe=cookie"'),
            ("404", "/missing?probe=cookie", 404, b"Not Found"),
            ("ErrorDocument page", "/withdoc/missing?probe=cookie", 404, b"custom not found"),
            ("CGI program", "/cgi-bin/env.py?probe=cookie", 200, b"HTTP_HOST"),
            ("CGI local redirect", "/cgi-bin/local.py?probe=cookie", 200, b"HTTP_HOST"),
        ]
        self.check_added_lines_once(cases)

    def test_added_lines_over_http2(self):
        url = self.apache.url
        self.check_added_lines_over_http2([
            ("h2c prior knowledge", url("/missing?probe=cookie"), ["--http2-prior-knowledge"], 404),
            ("h2c upgrade", url("/index.html?probe=cookie"), ["--http2"], 200),
            ("h2c upgrade, proxied", url("/app/x?probe=cookie"), ["--http2"], 200),
        ])


if __name__ == "__main__":
    unittest.main()
