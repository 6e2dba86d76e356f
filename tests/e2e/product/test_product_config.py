"""config.xml through the real server: the first start writes the secret, a later start leaves
the file alone, a graceful restart reads it again. (A file the filter cannot read:
test_product_unreadable.py.)"""

import os
import unittest

from apache_harness import header_values
from test_product_common import ProductSite, debug_lines, read_property, user_shown


def summary_lines(log):
    return [line.split("Ostragate: ", 1)[1] for line in debug_lines(log)
            if any(k in line for k in ("Idle time:", "Excluded", "Included", "Virtual web path:", "Logout path:"))]


class ConfigTest(unittest.TestCase):
    def test_first_start_writes_a_secret_and_a_later_start_keeps_the_file(self):
        site = ProductSite(write_config=False)
        try:
            self.assertFalse(os.path.exists(site.config_path))
            site.start()
            secret = read_property(site.config_path, "CookieSecret")
            self.assertIsNotNone(secret)
            self.assertEqual(len(secret), 64)
            self.assertTrue(all(32 <= ord(c) <= 126 for c in secret))
            log = site.error_log()
            self.assertEqual(summary_lines(log)[:3], [
                'Idle time: "300", Cookie secret: "xxxx", Username header: ""',
                'Virtual web path: "/exchweb/bin/auth"',
                'Logout path: ""'])
            self.assertNotIn(secret, log)

            # A later start reads the file and writes nothing.
            site.stop()
            os.utime(site.config_path, (1000000000, 1000000000))
            before = os.stat(site.config_path)
            with open(site.config_path, "rb") as f:
                content = f.read()
            site.start()
            after = os.stat(site.config_path)
            with open(site.config_path, "rb") as f:
                self.assertEqual(f.read(), content)
            self.assertEqual((after.st_mtime_ns, after.st_ino), (before.st_mtime_ns, before.st_ino))
            self.assertIn('Idle time: "300", Cookie secret: "xxxx", Username header: ""',
                          summary_lines(site.error_log()[len(log):]))
        finally:
            site.cleanup()

    def test_a_changed_config_takes_effect_after_a_graceful_restart(self):
        with ProductSite({"UsernameHeader": "X-User", "CookieSecret": "first-secret-0123456789"}) as site:
            cookie = site.minted()
            status, headers, body = site.get("/exchange/", cookie=cookie)
            self.assertEqual(status, 200)
            self.assertEqual(user_shown(body), "demo")

            site.write_config({"UsernameHeader": "X-User", "CookieSecret": "second-secret-0123456789",
                               "VirtualWebPath": "/login"})
            # Nothing changes until the server reads its configuration again.
            status, headers, body = site.get("/exchange/", cookie=cookie)
            self.assertEqual(status, 200)

            site.apache.graceful()
            status, headers, body = site.get("/exchange/", cookie=cookie)
            self.assertEqual(status, 302)
            self.assertEqual(header_values(headers, "Location"), ["/login/owalogon.asp"])
            status, headers, body = site.get("/exchange/", cookie=site.minted())
            self.assertEqual(status, 200)
            self.assertEqual(user_shown(body), "demo")
            self.assertIn('Virtual web path: "/login"', "\n".join(summary_lines(site.error_log())))


if __name__ == "__main__":
    unittest.main()
