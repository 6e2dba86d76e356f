"""ostractl rotate-secret end to end: a real Apache with the filter and the sample login page, run
as the web server unit of the fake systemd (tests/service/apache_unit.py), whose reload really
restarts that Apache gracefully. One Apache serves every case; each case ends with no rotation
under way. ostractl lies beside the filter, so both use the same config.xml.

A user signed in before the rotation stays signed in after the reload, and carries a cookie
signed with the new secret after one request; --finish then refuses the old cookie.

Run with Debian's /usr/bin/python3 (python3-dbus) as root.
"""

import os
import subprocess
import unittest

from apache_harness import bin_dir
from test_product_common import (DEMO_USER, LOGIN_PAGE, cookie_signature, read_property,
                                 set_cookie_values, site_as_unit, user_shown)

UNIT = "apache2.service"
PREVIOUS_LINE = "Ostragate: Cookie signed with the previous secret, re-issued with the current one"


def signed_with(cookie, secret):
    """True when "CORVANE=<value>" carries the signature that `secret` makes."""
    value = cookie.split("=", 1)[1]
    return value[:32] == cookie_signature(secret, int(value[32:42]), DEMO_USER)


class RotateSecretTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("rotate-secret and the reload are for root only")
        cls.site, cls.program, cls.bus = site_as_unit(
            cls.addClassCleanup, os.path.join(bin_dir(), "ostractl"), "ostractl", UNIT)

    def setUp(self):
        # The filter drew the secret at its first start; no rotation is under way.
        self.assertTrue(self.site.secret())
        self.assertIn(read_property(self.site.config_path, "PreviousCookieSecret"), (None, ""))
        self.addCleanup(self.ctl, "rotate-secret", "--finish", "--reload")

    def ctl(self, *args):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus.address
        done = subprocess.run([self.program, *args], env=env, capture_output=True, text=True,
                              timeout=180, check=False)
        return done.returncode, done.stdout, done.stderr

    def file_bytes(self):
        with open(self.site.config_path, "rb") as f:
            return f.read()

    def passes(self, cookie):
        """GET /exchange/ with the cookie: (the page showed the demo user, re-issued cookies)."""
        status, headers, body = self.site.get("/exchange/", cookie=cookie)
        reissued = [v.split(";", 1)[0] for v in set_cookie_values(headers, "CORVANE")]
        return status == 200 and user_shown(body) == DEMO_USER, reissued

    def test_a_signed_in_user_moves_to_the_new_secret_and_finish_refuses_the_old_one(self):
        old_secret = self.site.secret()
        old_cookie = self.site.login()
        self.assertTrue(signed_with(old_cookie, old_secret))
        self.assertEqual(self.passes(old_cookie)[0], True)

        status, out, err = self.ctl("rotate-secret", "--reload")
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[:3], ["CookieSecret: changed (a new one was drawn)",
                                     "PreviousCookieSecret: changed (the secret it replaced)",
                                     "Next:"])
        self.assertIn("ostractl rotate-secret --finish", out)
        self.assertEqual(lines[-1],
                         f"{UNIT} has reloaded and is running: the filter has read config.xml "
                         "again.")
        new_secret = self.site.secret()
        self.assertNotEqual(new_secret, old_secret)
        # The filter's own random source and length.
        self.assertEqual(len(new_secret), 64)
        self.assertTrue(all(32 <= ord(ch) <= 126 for ch in new_secret))
        self.assertEqual(read_property(self.site.config_path, "PreviousCookieSecret"), old_secret)
        # Neither secret is shown; the start-up summary says a previous one is there.
        status, out, _ = self.ctl("show")
        self.assertIn("CookieSecret=xxxx\n", out)
        self.assertIn("PreviousCookieSecret=xxxx\n", out)
        log = self.site.error_log()
        self.assertIn('Ostragate: Previous cookie secret: "xxxx"', log)
        self.assertNotIn(old_secret, log)
        self.assertNotIn(new_secret, log)

        # Still signed in after the reload, and moved over with this one request.
        passed, reissued = self.passes(old_cookie)
        self.assertTrue(passed)
        self.assertEqual(len(reissued), 1)
        new_cookie = reissued[0]
        self.assertTrue(signed_with(new_cookie, new_secret), new_cookie)
        self.assertIn(PREVIOUS_LINE, self.site.error_log())
        # The new cookie passes as any other; whatever is re-issued now is under the new secret.
        passed, reissued = self.passes(new_cookie)
        self.assertTrue(passed)
        self.assertTrue(all(signed_with(c, new_secret) for c in reissued), reissued)
        # The login page mints with the new secret only.
        self.assertTrue(signed_with(self.site.login(), new_secret))
        # explain names the rule.
        status, out, _ = self.ctl("explain", "/exchange/", "--cookie", old_cookie)
        self.assertEqual(status, 0)
        self.assertIn("rule: previous-secret", out)

        status, out, err = self.ctl("rotate-secret", "--finish", "--reload")
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith("PreviousCookieSecret: emptied"), out)
        self.assertEqual(read_property(self.site.config_path, "PreviousCookieSecret"), "")
        self.assertEqual(self.site.secret(), new_secret)
        # The old cookie is refused from the reload on; the new one passes.
        status, headers, _ = self.site.get("/exchange/", cookie=old_cookie)
        self.assertEqual(status, 302)
        self.assertIn(LOGIN_PAGE, dict((k.lower(), v) for k, v in headers)["location"])
        self.assertTrue(self.passes(new_cookie)[0])

        # Finishing again changes nothing.
        before = self.file_bytes()
        status, out, _ = self.ctl("rotate-secret", "--finish")
        self.assertEqual(status, 0)
        self.assertIn("No rotation is under way", out)
        self.assertEqual(self.file_bytes(), before)

    def test_a_rotation_under_way_is_not_rotated_again(self):
        status, _, err = self.ctl("rotate-secret")
        self.assertEqual(status, 0, err)
        before = self.file_bytes()
        status, out, err = self.ctl("rotate-secret")
        self.assertEqual(status, 2)
        self.assertIn("a rotation is under way", err)
        self.assertIn("nothing was written", err)
        self.assertEqual(self.file_bytes(), before)

    def test_only_root_rotates(self):
        before = self.file_bytes()
        done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               self.program, "rotate-secret"], capture_output=True, text=True,
                              timeout=60, check=False)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(self.file_bytes(), before)


if __name__ == "__main__":
    unittest.main()
