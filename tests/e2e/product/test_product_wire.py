"""The filter's own answers on the wire, byte for byte, over HTTP/1.1, HTTPS and HTTP/2."""

import time
import unittest

from apache_harness import curl, header_values, raw_exchange
from test_product_common import (DEMO_PASSWORD, DEMO_USER, LOGIN_PAGE, ProductSite, set_cookie_values,
                                 user_shown)

REDIRECT = (b"HTTP/1.1 302 Object moved\r\n"
            b"Location: /exchweb/bin/auth/owalogon.asp\r\n"
            b"Set-Cookie: CORVANE_URL=%2Fexchange%2F; path=/;\r\n"
            b"\r\n")

ACCESS_DENIED = (b"HTTP/1.1 403 Access Denied\r\n\r\n"
                 b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" '
                 b'"http://www.w3.org/TR/html4/loose.dtd">'
                 b"<html><head><title>Access Denied</title></head><body>"
                 b"<h1>You do not have permission to access this resource.</h1></body></html>")


def answer_cases(cookie):
    """(name, request, the answer's bytes) of the requests the filter answers itself; `cookie`
    is a valid session's."""
    return [
        ("redirect", b"GET /exchange/ HTTP/1.1\r\nHost: localhost\r\n\r\n", REDIRECT),
        # Keep-alive asked for: the connection is closed all the same.
        ("redirect keep-alive",
         b"GET /exchange/ HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n", REDIRECT),
        ("access denied", b"GET /exchweb/bin/auth/bin/x.dll HTTP/1.1\r\nHost: localhost\r\n\r\n",
         ACCESS_DENIED),
        # The blocked path is refused even with a valid session cookie.
        ("access denied with cookie",
         b"GET /exchweb/bin/auth/bin/x.dll HTTP/1.1\r\nHost: localhost\r\nCookie: "
         + cookie.encode() + b"\r\n\r\n", ACCESS_DENIED),
    ]


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = ProductSite(tls=True, http2=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    def exchange(self, request, tls=False):
        port = self.site.apache.tls_port if tls else self.site.port
        return raw_exchange(port, request, tls=tls)

    def test_redirect_and_access_denied_are_exact_and_close_the_connection(self):
        for tls in (False, True):
            for name, request, expected in answer_cases(self.site.minted()):
                with self.subTest(name, tls=tls):
                    data, closed = self.exchange(request, tls=tls)
                    self.assertEqual(data, expected)
                    self.assertTrue(closed, "connection left open")

    def test_redirect_keeps_the_case_of_the_return_address(self):
        data, closed = self.exchange(b"GET /Exchange/Inbox?a=1 HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertIn(b"Set-Cookie: CORVANE_URL=%2FExchange%2FInbox%3Fa%3D1; path=/;\r\n", data)
        self.assertTrue(closed)

    def test_https_request_with_a_session(self):
        status, headers, body = self.site.get("/exchange/", cookie=self.site.minted(), tls=True)
        self.assertEqual(status, 200, body)
        self.assertEqual(user_shown(body), "demo")

    def test_reissue_keeps_the_login_pages_attributes_and_is_secure_over_https(self):
        """The refresh replaces the login page's cookie with one that keeps its protection."""
        for tls in (False, True):
            with self.subTest(tls=tls):
                status, headers, body = self.site.post_login(DEMO_USER, DEMO_PASSWORD, tls=tls)
                self.assertEqual(status, 302, body)
                minted = set_cookie_values(headers, "CORVANE")
                self.assertEqual(len(minted), 1, headers)
                login_attributes = minted[0][minted[0].index(";"):]
                expected = "; path=/; HttpOnly; SameSite=Lax" + ("; Secure" if tls else "")
                self.assertEqual(login_attributes, expected)

                # 100 seconds left of the default 1800: inside the refresh window.
                cookie = self.site.minted(expiry=int(time.time()) + 100)
                status, headers, body = self.site.get("/exchange/", cookie=cookie, tls=tls)
                self.assertEqual(status, 200, body)
                reissued = set_cookie_values(headers, "CORVANE")
                self.assertEqual(len(reissued), 1, headers)
                self.assertEqual(reissued[0][reissued[0].index(";"):], login_attributes)

    def test_redirect_over_h2c(self):
        version, status, headers, body = curl(self.site.apache.url("/exchange/"), "--http2-prior-knowledge")
        self.assertEqual(version, "HTTP/2")
        self.assertEqual(status, 302)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        self.assertEqual(set_cookie_values(headers, "CORVANE_URL"), ["CORVANE_URL=%2Fexchange%2F; path=/;"])

    def test_access_denied_over_h2(self):
        version, status, headers, body = curl(self.site.apache.url("/exchweb/bin/auth/bin/x.dll", tls=True),
                                              "--http2")
        self.assertEqual(version, "HTTP/2")
        self.assertEqual(status, 403)
        self.assertEqual(body, ACCESS_DENIED.split(b"\r\n\r\n", 1)[1])


if __name__ == "__main__":
    unittest.main()
