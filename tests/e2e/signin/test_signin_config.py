"""The sign-in service and its files: config.xml read again when it changes (a new CookieSecret
signs the next cookie), a missing or broken config.xml mints nothing and says why, a password
file that cannot be read is a back end that is down (503, not counted against anyone), and a
stop under load answers every sign-in it took."""

import os
import threading
import time
import unittest
import urllib.parse

from signin_service import (SECRET, USERS, StandaloneService, direct_sign_in, service_token,
                            session_cookies)
from test_product_common import DEMO_PASSWORD, DEMO_USER, config_xml, cookie_signature


def signed_with(cookie_line, secret, user):
    """True when the session cookie of a Set-Cookie line is signed with `secret` for `user`."""
    value = cookie_line.split(";", 1)[0].split("=", 1)[1]
    signature, rest = value[:32], value[32:]
    expiry = rest[:10]
    return (urllib.parse.unquote(rest[10:]) == user and
            signature == cookie_signature(secret, expiry, user))


class ConfigFile(unittest.TestCase):
    def setUp(self):
        self.service = StandaloneService().start()
        self.addCleanup(self.service.cleanup)
        self.config = os.path.join(self.service.config_dir, "config.xml")
        self.users = os.path.join(self.service.config_dir, "users.htpasswd")
        self.token = None  # each sign-in fetches its own form token

    def write(self, **keys):
        """config.xml anew, replaced as the settings store replaces it."""
        props = {"SigninPasswordFile": self.users, **keys}
        with open(self.config + ".new", "w") as f:
            f.write(config_xml(props))
        os.replace(self.config + ".new", self.config)

    def write_raw(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def sign_in(self, client="192.0.2.10", password=DEMO_PASSWORD):
        status, headers, body, _ = direct_sign_in(self.service, client, DEMO_USER, password,
                                                  token=self.token)
        return status, headers, body

    def test_a_new_secret_signs_the_next_cookie(self):
        status, headers, _ = self.sign_in()
        self.assertEqual(status, 302)
        self.assertTrue(signed_with(session_cookies(headers)[0], SECRET, DEMO_USER))
        self.write(CookieSecret="rotated-secret-42", PreviousCookieSecret=SECRET)
        status, headers, _ = self.sign_in()
        self.assertEqual(status, 302)
        self.assertTrue(signed_with(session_cookies(headers)[0], "rotated-secret-42", DEMO_USER))

    def test_without_a_usable_config_nothing_is_minted(self):
        # The token of the good file, for the posts below (no form is served without one).
        self.token = service_token(self.service, "0123456789abcdef0123456789abcdef")
        cases = [
            ("missing", lambda: os.remove(self.config), "there is no such file"),
            ("not well-formed", lambda: self.write_raw("<configuration><Corv"), "not well-formed"),
            ("no secret", lambda: self.write(), "holds no CookieSecret"),
        ]
        for name, breaks, reason in cases:
            with self.subTest(name):
                self.write(CookieSecret=SECRET)
                self.assertEqual(self.sign_in()[0], 302)
                breaks()
                before = len(self.service.audit())
                status, headers, body = self.sign_in()
                self.assertEqual(status, 503)
                self.assertEqual(session_cookies(headers), [])
                self.assertIn(b"Signing in is not possible at the moment.", body)
                self.assertEqual([a["result"] for a in self.service.audit()[before:]],
                                 ["backend-error"])
                self.assertRegex(self.service.log(), "config.xml: no cookie can be minted: .*" + reason)
                status, _, _ = self.service.direct("GET", "/exchweb/bin/auth/owalogon.asp")
                self.assertEqual(status, 503)
        self.write(CookieSecret=SECRET)
        self.assertEqual(self.sign_in()[0], 302)

    def test_a_password_file_that_cannot_be_read_is_a_back_end_down(self):
        self.write(CookieSecret=SECRET, SigninBanFailures="2")
        os.rename(self.users, self.users + ".away")
        for _ in range(4):
            before = len(self.service.audit())
            status, headers, body = self.sign_in(password="anything")
            self.assertEqual(status, 503)
            self.assertIn(b"Signing in is not possible at the moment.", body)
            self.assertEqual([a["result"] for a in self.service.audit()[before:]],
                             ["backend-error"])
        self.assertIn("cannot read the password file", self.service.log())
        os.rename(self.users + ".away", self.users)
        # Four attempts against a ban after two: none was counted.
        self.assertEqual(self.sign_in()[0], 302)


class StopUnderLoad(unittest.TestCase):
    def test_every_sign_in_taken_is_answered(self):
        service = StandaloneService(signin={"SigninFailureDelay": "200"}).start()
        self.addCleanup(service.cleanup)
        answers, refused, broken = [], [], []
        stop = threading.Event()

        def load(n):
            while not stop.is_set():
                try:
                    status, headers, _, _ = direct_sign_in(service, f"198.18.0.{n}", "alice",
                                                           USERS["alice"])
                    answers.append((status, len(session_cookies(headers))))
                except (ConnectionRefusedError, FileNotFoundError):
                    refused.append(n)
                    return
                except Exception as e:  # a connection cut after it was taken
                    broken.append(repr(e))
                    return

        threads = [threading.Thread(target=load, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        self.assertEqual(service.stop(), 0)
        stop.set()
        for t in threads:
            t.join(30)
        self.assertEqual(broken, [])
        self.assertGreater(len(answers), 8)
        self.assertEqual(set(answers), {(302, 1)})
        self.assertIn("answering the sign-ins under way", service.log())


if __name__ == "__main__":
    unittest.main()
