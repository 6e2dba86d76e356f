"""The audit lines and the filter's warnings through nginx: the same entries as through Apache,
at nginx's info and warn levels, with the client but without nginx's request line (which would
carry the return address's query string). nginx serves no counters."""

import re
import time
import unittest

from nginx_product import NginxSite

SECRET_QUERY = "token=SECRETQUERY42"


class NginxAuditTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = NginxSite({"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout",
                              "IdleTime": "300"}, log_level="info").start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    def audit_lines(self, log):
        return [line for line in log.splitlines() if "OSTRA2001: " in line]

    def test_audit_lines_at_info_with_fields_and_no_query(self):
        start = len(self.site.error_log())
        status, _, _ = self.site.get("/exchange/?" + SECRET_QUERY)
        self.assertEqual(status, 302)
        status, _, _ = self.site.get("/exchange/", cookie=self.site.minted())
        self.assertEqual(status, 200)
        time.sleep(0.2)
        log = self.site.error_log()[start:]
        lines = self.audit_lines(log)
        self.assertEqual(len(lines), 2, log)
        fields = []
        for line in lines:
            self.assertIn("[info]", line)
            m = re.search(r"OSTRA2001: (.*), client: 127\.0\.0\.1$", line)
            self.assertIsNotNone(m, line)
            fields.append(dict(p.split("=", 1) for p in m.group(1).split(" ")))
        self.assertEqual(fields[0], dict(client="127.0.0.1", user="-", path="/exchange/",
                                         verdict="redirect", reason="no-cookie"))
        self.assertEqual(fields[1], dict(client="127.0.0.1", user="demo", path="/exchange/",
                                         verdict="pass", reason="authorised"))
        self.assertNotIn("SECRETQUERY42", log)
        self.assertNotIn(self.site.secret(), log)


if __name__ == "__main__":
    unittest.main()
