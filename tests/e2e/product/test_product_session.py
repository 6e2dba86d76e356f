"""Sessions through the real server: the sample login page mints a cookie that the filter
accepts; the site behind (a proxied backend and CGI pages) gets the user name from the filter
only; the refresh and logout Set-Cookie lines ride on whatever response the server produces."""

import json
import time
import unittest

from apache_harness import EchoBackend, header_values, raw_exchange
from test_product_common import (DEMO_PASSWORD, DEMO_USER, LOGIN_PAGE, ProductSite, cookie_signature,
                                 set_cookie_values, split_response, user_shown)

CLEARING_LINE = "Set-Cookie: CORVANE=; expires=Thursday, 01-Jan-70 00:00:00 GMT; path=/;"


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = EchoBackend().start()
        url = cls.backend.url
        cls.site = ProductSite(
            {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout", "IdleTime": "300",
             "ExcludedPaths": "/public"},
            extra_config=f"""
ProxyPass /backend/ {url}/backend/
ProxyPass /public/ {url}/public/
ProxyPass /exchange/logout-proxied/ {url}/exchange/logout-proxied/
""").start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()
        cls.backend.stop()

    def backend_headers(self, path, **kwargs):
        status, headers, body = self.site.get(path, **kwargs)
        self.assertEqual(status, 200, body)
        self.assertEqual(header_values(headers, "X-Backend"), ["echo"])
        return headers, json.loads(body)["headers"]

    # --- the sample login page ---------------------------------------------------------------

    def test_login_page_mints_a_cookie_that_passes(self):
        status, headers, body = self.site.post_login(DEMO_USER, DEMO_PASSWORD,
                                                     return_cookie="%2Fexchange%2Fabout.html%3Fx%3D1")
        self.assertEqual(status, 302, body)
        self.assertEqual(header_values(headers, "Location"), ["/exchange/about.html?x=1"])
        cookies = set_cookie_values(headers, "CORVANE")
        self.assertEqual(len(cookies), 1)
        self.assertTrue(cookies[0].endswith("; path=/; HttpOnly; SameSite=Lax"), cookies[0])
        value = cookies[0].split(";", 1)[0][len("CORVANE="):]
        # Signed with the secret of the filter's config.xml, expiring IdleTime from now.
        expiry = int(value[32:42])
        self.assertEqual(value[:32], cookie_signature(self.site.secret(), expiry, DEMO_USER))
        self.assertAlmostEqual(expiry, time.time() + 300, delta=30)

        status, headers, body = self.site.get("/exchange/", cookie="CORVANE=" + value)
        self.assertEqual(status, 200, body)
        self.assertEqual(user_shown(body), DEMO_USER)

    def test_login_page_return_address(self):
        cases = [
            ("local path", "%2Fexchange%2Finbox", "/exchange/inbox"),
            ("no cookie", None, "/exchange"),
            ("other host", "%2F%2Fevil.example%2F", "/exchange"),
            ("backslash", "%2F%5Cevil.example", "/exchange"),
            ("absolute", "http%3A%2F%2Fevil.example%2F", "/exchange"),
            ("header split", "%2Fx%0D%0ASet-Cookie%3A%20a%3Db", "/exchange"),
        ]
        for name, cookie, location in cases:
            with self.subTest(name):
                status, headers, body = self.site.post_login(DEMO_USER, DEMO_PASSWORD, return_cookie=cookie)
                self.assertEqual(status, 302, body)
                self.assertEqual(header_values(headers, "Location"), [location])

    def test_wrong_credentials_show_the_form_again_and_mint_nothing(self):
        for user, password in [(DEMO_USER, "wrong"), ("nobody", DEMO_PASSWORD), (DEMO_USER, ""),
                               ("<b>x</b>", "x")]:
            with self.subTest(user=user, password=password):
                status, headers, body = self.site.post_login(user, password)
                self.assertEqual(status, 200)
                self.assertEqual(set_cookie_values(headers, "CORVANE"), [])
                self.assertIn(b"The user name or password is incorrect.", body)
                self.assertIn(b'<form method="post"', body)
                self.assertNotIn(b"<b>x</b>", body)

    def test_login_assets_pass_without_a_session(self):
        for path, content_type in [(LOGIN_PAGE, "text/html; charset=utf-8"),
                                   ("/exchweb/bin/auth/corvane.css", "text/css"),
                                   ("/exchweb/bin/auth/halvet-logo.gif", "image/gif")]:
            with self.subTest(path):
                status, headers, body = self.site.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(header_values(headers, "Content-Type"), [content_type])
        status, headers, body = self.site.get("/exchweb/bin/auth/halvet-logo.gif")
        self.assertTrue(body.startswith(b"GIF89a"))

    # --- the user-name header ----------------------------------------------------------------

    FORGED = [["X-User", "forged"], ["X_User", "forged-underscore"], ["x-user", "forged-lower"]]

    def test_proxied_backend_gets_the_filters_user_name_only(self):
        headers, received = self.backend_headers("/backend/x", cookie=self.site.minted(), headers=self.FORGED)
        user_headers = [[k, v] for k, v in received if k.lower().replace("_", "-") == "x-user"]
        self.assertEqual(user_headers, [["X-User", DEMO_USER]])

    def test_cgi_gets_the_filters_user_name_only(self):
        status, headers, body = self.site.get("/exchange/index.cgi", cookie=self.site.minted(), headers=self.FORGED)
        self.assertEqual(status, 200, body)
        self.assertEqual(user_shown(body), DEMO_USER)
        self.assertNotIn(b"forged", body)

    def test_user_name_is_decoded_and_escaped_on_the_page(self):
        user = 'DOMAIN\\<i>"o\'neil"</i>'
        status, headers, body = self.site.get("/exchange/", cookie=self.site.minted(user=user))
        self.assertEqual(status, 200, body)
        self.assertIn(b"DOMAIN\\&lt;i&gt;&quot;o&#39;neil&quot;&lt;/i&gt;", body)
        self.assertNotIn(b"<i>", body)

    def test_exempt_requests_reach_the_site_without_the_header(self):
        for cookie in (None, self.site.minted()):
            with self.subTest(cookie=cookie is not None):
                headers, received = self.backend_headers("/public/x", cookie=cookie, headers=self.FORGED)
                names = [k.lower().replace("_", "-") for k, _ in received]
                self.assertNotIn("x-user", names)
                self.assertEqual(set_cookie_values(headers, "CORVANE"), [])

    # --- Set-Cookie lines on the server's responses ------------------------------------------

    def raw_get(self, path, cookie):
        request = (f"GET {path} HTTP/1.1\r\nHost: localhost\r\nCookie: {cookie}\r\n"
                   "Connection: close\r\n\r\n").encode()
        data, closed = raw_exchange(self.site.port, request)
        return split_response(data)

    def test_refresh_line_on_proxied_response_and_404(self):
        secret = self.site.secret()
        for path, status in [("/backend/refresh", "200"), ("/exchange/missing.html", "404")]:
            with self.subTest(path):
                # 100 seconds left of 300: inside the refresh window.
                before = int(time.time())
                cookie = self.site.minted(expiry=before + 100)
                status_line, lines, body = self.raw_get(path, cookie)
                after = int(time.time())
                self.assertEqual(status_line.split(" ")[1], status, status_line)
                refresh = [l for l in lines if l.startswith("Set-Cookie: CORVANE=")]
                self.assertEqual(len(refresh), 1, lines)
                line = refresh[0]
                # The attributes the login page gives the cookie (over HTTP: no Secure).
                attributes = "; path=/; HttpOnly; SameSite=Lax"
                self.assertTrue(line.endswith(attributes), line)
                value = line[len("Set-Cookie: CORVANE="):-len(attributes)]
                expiry = int(value[32:42])
                self.assertTrue(before + 300 <= expiry <= after + 300, (before, expiry, after))
                self.assertEqual(value, cookie_signature(secret, expiry, DEMO_USER) + str(expiry) + DEMO_USER)

    def test_no_refresh_outside_the_window(self):
        status_line, lines, body = self.raw_get("/backend/fresh", self.site.minted(expiry=int(time.time()) + 295))
        self.assertIn(" 200 ", status_line)
        self.assertEqual([l for l in lines if l.startswith("Set-Cookie")], [])

    def test_logout_line_on_proxied_response_404_and_logout_page(self):
        for path, status in [("/exchange/logout-proxied/x", "200"), ("/exchange/logout-missing", "404"),
                             ("/exchange/logout.html", "200")]:
            with self.subTest(path):
                # Inside the refresh window too: on the logout path the cookie is only cleared.
                status_line, lines, body = self.raw_get(path, self.site.minted(expiry=int(time.time()) + 100))
                self.assertEqual(status_line.split(" ")[1], status, status_line)
                self.assertEqual([l for l in lines if l.startswith("Set-Cookie")], [CLEARING_LINE])

    def test_expired_or_foreign_cookie_is_redirected(self):
        now = int(time.time())
        for name, cookie in [("expired", self.site.minted(expiry=now - 1)),
                             ("other secret", self.site.minted(secret="not-the-secret")),
                             ("tampered user", self.site.minted()[:-4] + "root")]:
            with self.subTest(name):
                status, headers, body = self.site.get("/exchange/", cookie=cookie)
                self.assertEqual(status, 302)
                self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])


if __name__ == "__main__":
    unittest.main()
