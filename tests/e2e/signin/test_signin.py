"""The sign-in service behind a real Apache and a real nginx: signing in and back to the gated
page, refusals, every letter-case spelling of the login pages, the forgery checks, the response
headers, bad input and the audit lines (signin_service.py starts everything)."""

import time
import unittest
import urllib.parse

from apache_harness import header_values
from signin_service import (CSP, FORM_TOKEN, LOGIN_PAGE, SECRET, USERS, VIRTUAL_WEB_PATH,
                            SigninSite, Visitor, session_cookies)
from test_product_common import DEMO_PASSWORD, DEMO_USER, mint_cookie, user_shown

BAD_CREDENTIALS = b"The user name or password is incorrect."


class SigninThroughServer:
    KIND = None

    @classmethod
    def setUpClass(cls):
        cls.site = SigninSite(cls.KIND).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    def audit_since(self, count):
        return self.site.service.audit()[count:]

    def test_sign_in_and_back_to_the_gated_page(self):
        visitor = Visitor(self.site)
        status, headers, _ = visitor.request("/exchange/about.html")
        self.assertEqual(status, 302)
        self.assertIn(LOGIN_PAGE, header_values(headers, "Location")[0])
        self.assertIn("CORVANE_URL", visitor.cookies)
        before = len(self.site.service.audit())
        status, headers, body = visitor.sign_in(DEMO_USER, DEMO_PASSWORD)
        self.assertEqual(status, 302, body)
        self.assertEqual(header_values(headers, "Location"), ["/exchange/about.html"])
        self.assertEqual(len(session_cookies(headers)), 1)
        self.assertTrue(session_cookies(headers)[0].endswith("; path=/; HttpOnly; SameSite=Lax"))
        self.assertNotIn("CORVANE_URL", visitor.cookies)
        status, _, body = visitor.request("/exchange/")
        self.assertEqual(status, 200)
        self.assertEqual(user_shown(body), DEMO_USER)
        self.assertEqual(self.audit_since(before),
                         [{"client": "127.0.0.1", "user": DEMO_USER, "result": "ok"}])

    def test_wrong_password_and_unknown_user_get_the_same_page(self):
        pages = []
        for user, password in ((DEMO_USER, "wrong"), ("nobody", "wrong")):
            visitor = Visitor(self.site)
            before = len(self.site.service.audit())
            status, headers, body = visitor.sign_in(user, password)
            self.assertEqual(status, 200)
            self.assertIn(BAD_CREDENTIALS, body)
            self.assertIn(b'role="alert"', body)
            self.assertEqual(session_cookies(headers), [])
            self.assertEqual(self.audit_since(before),
                             [{"client": "127.0.0.1", "user": user, "result": "bad-credentials"}])
            # Alike but for the name typed and each browser's own token.
            pages.append(FORM_TOKEN.sub(b"TOKEN", body.replace(user.encode(), b"USER")))
        self.assertEqual(pages[0], pages[1])
        status, _, _ = Visitor(self.site).request("/exchange/")
        self.assertEqual(status, 302)

    def test_every_letter_case_spelling_reaches_the_service(self):
        # The sample tree holds a copy of the style sheet and the login program under the same
        # path: served by the site, they would lack the service's policy header.
        for path in (LOGIN_PAGE, "/EXCHWEB/BIN/AUTH/OWALOGON.ASP", "/ExchWeb/Bin/Auth/owalogon.asp",
                     "/exchweb/bin/auth/Owalogon.Asp", VIRTUAL_WEB_PATH + "/corvane.css",
                     "/EXCHWEB/bin/AUTH/CORVANE.CSS", VIRTUAL_WEB_PATH + "/halvet-logo.gif",
                     "/exchWEB/bin/auth/HALVET-LOGO.GIF", VIRTUAL_WEB_PATH + "/message.asp",
                     "/EXCHWEB/BIN/AUTH/MESSAGE.ASP"):
            with self.subTest(path=path):
                status, headers, body = Visitor(self.site).request(path)
                self.assertEqual(status, 200, body)
                self.assertEqual(header_values(headers, "X-Content-Type-Options"), ["nosniff"])
        # A sign-in through an upper-case spelling works, and the form posts to that spelling.
        visitor = Visitor(self.site)
        status, _, _ = visitor.sign_in(DEMO_USER, DEMO_PASSWORD,
                                       path="/EXCHWEB/BIN/AUTH/OWALOGON.ASP")
        self.assertEqual(status, 302)
        _, _, body = Visitor(self.site).request("/EXCHWEB/BIN/AUTH/OWALOGON.ASP")
        self.assertIn(b'action="OWALOGON.ASP"', body)

    def test_the_response_headers(self):
        status, headers, body = Visitor(self.site).request(LOGIN_PAGE)
        self.assertEqual(status, 200)
        expected = {"Content-Security-Policy": CSP, "X-Content-Type-Options": "nosniff",
                    "Referrer-Policy": "same-origin", "Cache-Control": "no-store",
                    "X-Frame-Options": "DENY", "Content-Type": "text/html; charset=utf-8"}
        for name, value in expected.items():
            self.assertEqual(header_values(headers, name), [value], name)
        pre = [v for v in header_values(headers, "Set-Cookie") if v.startswith("CORVANE_PRE=")]
        self.assertEqual(len(pre), 1)
        self.assertRegex(pre[0], r"^CORVANE_PRE=[0-9a-f]{32}; path=/; HttpOnly; SameSite=Strict$")
        # No inline script or style for the policy to forbid.
        self.assertNotIn(b"<script", body)
        self.assertNotIn(b"style=", body)
        self.assertNotIn(b"<style", body)
        self.assertIn(b'<html lang="en">', body)
        self.assertIn(b'<label for="username">', body)
        self.assertIn(b'<label for="password">', body)

    def test_forged_requests_are_refused(self):
        cases = [
            ("no token", lambda v: {"username": DEMO_USER, "password": DEMO_PASSWORD}, True),
            ("wrong token", lambda v: {"username": DEMO_USER, "password": DEMO_PASSWORD,
                                       "csrf": "0" * 64}, True),
            ("another browser's token", lambda v: {"username": DEMO_USER,
                                                   "password": DEMO_PASSWORD,
                                                   "csrf": Visitor(self.site).form()}, True),
            ("foreign origin", lambda v: {"username": DEMO_USER, "password": DEMO_PASSWORD,
                                          "csrf": v.form()}, "https://evil.example"),
            ("null origin", lambda v: {"username": DEMO_USER, "password": DEMO_PASSWORD,
                                       "csrf": v.form()}, "null"),
        ]
        for name, fields, origin in cases:
            with self.subTest(name):
                visitor = Visitor(self.site)
                visitor.form()
                before = len(self.site.service.audit())
                status, headers, body = visitor.post(fields(visitor), origin=origin)
                self.assertEqual(status, 403)
                self.assertEqual(session_cookies(headers), [])
                self.assertIn(b"The sign-in form had expired", body)
                self.assertEqual(self.audit_since(before), [
                    {"client": "127.0.0.1", "user": DEMO_USER, "result": "refused-csrf"}])
        # The same form with its own token and origin signs in.
        visitor = Visitor(self.site)
        status, _, _ = visitor.sign_in(DEMO_USER, DEMO_PASSWORD)
        self.assertEqual(status, 302)

    def test_bad_input_gets_a_clear_answer(self):
        # (name, raw body or fields, content type, status, the page's message, audited user)
        cases = [
            ("empty password", {"username": DEMO_USER, "password": ""}, None, 400,
             b"Enter your user name and your password.", DEMO_USER),
            ("no password field", {"username": DEMO_USER}, None, 400,
             b"Enter your user name and your password.", DEMO_USER),
            ("empty user", {"username": "  ", "password": "x"}, None, 400,
             b"Enter your user name and your password.", "-"),
            ("control byte", {"username": "de\x01mo", "password": "x"}, None, 400,
             b"That user name cannot be used here.", "de%01mo"),
            ("invalid UTF-8", b"username=d%C3%28mo&password=x", None, 400,
             b"That user name cannot be used here.", "d%C3(mo"),
            ("duplicate user", b"username=demo&username=alice&password=x", None, 400,
             b"The form could not be read.", "-"),
            ("not a form", b'{"username": "demo"}', "application/json", 400,
             b"The form could not be read.", "-"),
            ("too large", {"username": DEMO_USER, "password": "x" * 9000}, None, 413,
             b"The form was too large.", "-"),
        ]
        for name, fields, content_type, status, message, audited in cases:
            with self.subTest(name):
                visitor = Visitor(self.site)
                token = visitor.form()
                if isinstance(fields, dict):
                    body = urllib.parse.urlencode(dict(fields, csrf=token)).encode()
                else:
                    body = fields + b"&csrf=" + token.encode()
                before = len(self.site.service.audit())
                got, headers, page = visitor.request(
                    LOGIN_PAGE, method="POST", body=body,
                    headers=[["Content-Type",
                              content_type or "application/x-www-form-urlencoded"],
                             ["Origin", self.site.origin()]])
                self.assertEqual(got, status, page)
                self.assertIn(message, page)
                self.assertEqual(session_cookies(headers), [])
                audit = self.audit_since(before)
                self.assertEqual(audit, [{"client": "127.0.0.1", "user": audited,
                                          "result": "bad-input"}])
        # Nothing was counted against the user: the right password still signs in.
        status, _, _ = Visitor(self.site).sign_in(DEMO_USER, DEMO_PASSWORD)
        self.assertEqual(status, 302)

    def test_a_forged_client_header_is_overwritten(self):
        visitor = Visitor(self.site)
        before = len(self.site.service.audit())
        visitor.sign_in("alice", "wrong", headers=[["X-Signin-Client", "203.0.113.9"],
                                                   ["X-Signin-Scheme", "https"]])
        self.assertEqual(self.audit_since(before),
                         [{"client": "127.0.0.1", "user": "alice", "result": "bad-credentials"}])
        status, headers, _ = visitor.sign_in("alice", USERS["alice"],
                                             headers=[["X-Signin-Scheme", "https"]])
        self.assertEqual(status, 302)
        # Reached over plain HTTP: no Secure attribute, whatever the client claimed.
        self.assertNotIn("Secure", session_cookies(headers)[0])

    def test_no_password_or_secret_in_any_log(self):
        secret_password = "Pw-never-logged-7731"
        tokens, sessions = [], []
        for user, password in ((DEMO_USER, secret_password), ("erin", USERS["erin"])):
            visitor = Visitor(self.site)
            tokens.append(visitor.form())
            _, headers, _ = visitor.post({"username": user, "password": password,
                                          "csrf": tokens[-1]})
            sessions += [c.split(";", 1)[0].split("=", 1)[1] for c in session_cookies(headers)]
        self.assertEqual(len(sessions), 1)
        Visitor(self.site).post({"username": "x", "password": secret_password})
        logs = self.site.service.log() + self.site.server.error_log()
        with open(self.site.server.access_log_path, errors="replace") as f:
            logs += f.read()
        # Neither the passwords nor the cookie secret, the form tokens or the session minted.
        for secret in (secret_password, USERS["erin"], SECRET, *tokens, *sessions):
            self.assertNotIn(secret, logs)


class SigninApache(SigninThroughServer, unittest.TestCase):
    KIND = "apache"


class SigninNginx(SigninThroughServer, unittest.TestCase):
    KIND = "nginx"


class RevokedUserSignsInAgain:
    """A user whose sessions were revoked a moment ago (a cut-off in force, as `ostractl revoke`
    writes it) signs in anew through the service and passes the gate at once: the service mints
    an expiry past the revocation's limit, while a cookie minted as before is refused."""
    KIND = None

    @classmethod
    def setUpClass(cls):
        cls.cut_off = int(time.time()) + 120
        entry = "%s:%d" % (urllib.parse.quote(DEMO_USER.upper()), cls.cut_off)
        cls.site = SigninSite(cls.KIND, signin={"RevokedSessions": entry}).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    def test_a_fresh_sign_in_passes_and_an_old_cookie_does_not(self):
        visitor = Visitor(self.site)
        status, headers, body = visitor.sign_in(DEMO_USER, DEMO_PASSWORD)
        self.assertEqual(status, 302, body)
        value = session_cookies(headers)[0].split(";", 1)[0].split("=", 1)[1]
        # The longest lifetime is the idle time (300 s by default): the limit is cut-off + 300.
        self.assertGreater(int(value[32:42]), self.cut_off + 300)
        status, _, body = visitor.request("/exchange/")
        self.assertEqual(status, 200)
        self.assertEqual(user_shown(body), DEMO_USER)

        old = Visitor(self.site)
        old.cookies["CORVANE"] = mint_cookie(SECRET, int(time.time()) + 300, DEMO_USER)
        status, _, _ = old.request("/exchange/")
        self.assertEqual(status, 302)


class RevokedApache(RevokedUserSignsInAgain, unittest.TestCase):
    KIND = "apache"


class RevokedNginx(RevokedUserSignsInAgain, unittest.TestCase):
    KIND = "nginx"


if __name__ == "__main__":
    unittest.main()
