"""A config.xml that the filter cannot read, through a real nginx in front of the sample site:
`nginx -t` passes with a warning that names the file and the reason; a start serves the server
that the gate does not cover and answers 503 on the gated one, exempt and login paths included;
a reload after mending starts the filter; a reload with a cut file keeps the filter with the
settings it runs with (an error line says so), and a reload after mending again picks the new
settings up. The file is never written over."""

import os
import re
import unittest

from apache_harness import free_port, header_values, http_get
from nginx_product import NginxSite
from test_product_common import LOGIN_PAGE, config_xml, user_shown

SECRET = "nginx-unreadable-secret-0123456789-abcdefghijklmnopqrstuvwxyz-ABC"
GOOD = {"UsernameHeader": "X-User", "CookieSecret": SECRET, "LogoutPath": "/exchange/logout",
        "ExcludedPaths": "/exchange/about.html"}
CUT = config_xml(GOOD)[:config_xml(GOOD).index("ExcludedPaths") - 10]
REASON = "it is not well-formed XML (Error parsing start element tag) at line 2, column "
PAGE = b"This site is unavailable at the moment.\r\n"


class UnreadableConfig(unittest.TestCase):

    def setUp(self):
        self.other = free_port()
        self.site = NginxSite(GOOD, http_config=f"""
    server {{
        listen 127.0.0.1:{self.other};
        root "@DOCROOT@";
        isapi_filter_gate off;
    }}
""")
        self.site.nginx.http_config = self.site.nginx.http_config.replace(
            "@DOCROOT@", self.site.nginx.docroot)
        self.addCleanup(self.site.cleanup)

    def cut_file(self):
        self.site.write_raw_config(CUT)
        os.utime(self.site.config_path, (1000000000, 1000000000))
        st = os.stat(self.site.config_path)
        return st.st_ino, st.st_mtime_ns

    def file_state(self):
        st = os.stat(self.site.config_path)
        return st.st_ino, st.st_mtime_ns

    def message(self):
        return (re.escape(f'the configuration file "{self.site.config_path}" cannot be read: '
                          f"{REASON}") + r"\d+" + re.escape("; it is left as it is"))

    def assert_gated_as_configured(self, excluded="/exchange/about.html"):
        status, headers, _ = self.site.get("/exchange/")
        self.assertEqual(status, 302)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        status, _, body = self.site.get("/exchange/", cookie=self.site.minted(secret=SECRET))
        self.assertEqual(status, 200)
        self.assertEqual(user_shown(body), "demo")
        # Excluded: passes without a session (to the file, or to 404 where there is none).
        status, headers, _ = self.site.get(excluded)
        self.assertIn(status, (200, 404))
        self.assertEqual(header_values(headers, "Location"), [])

    def test_start_closes_only_the_gated_server_and_a_reload_keeps_the_running_filter(self):
        state = self.cut_file()
        status, output = self.site.nginx.test_config()
        self.assertEqual(status, 0, output)
        self.assertIn("test is successful", output)
        self.assertRegex(output, r"\[warn\] .*isapi_filter: .*" + self.message())

        # A start: the gated server answers 503 to everything, the other one serves.
        self.site.start()
        log = self.site.error_log()
        self.assertRegex(log, r"\[error\] .*isapi_filter: the filter module .* cannot start: "
                         + self.message() + "; the servers it gates answer 503")
        for path in ("/exchange/", "/exchange/about.html", LOGIN_PAGE, "/"):
            with self.subTest(path):
                status, headers, body = self.site.get(path, cookie=self.site.minted(secret=SECRET))
                self.assertEqual((status, body), (503, PAGE))
                self.assertEqual(header_values(headers, "Set-Cookie"), [])
        status, _, body = http_get(self.other, "/exchange/about.html")
        self.assertEqual(status, 200)
        self.assertNotEqual(body, PAGE)
        self.assertEqual(self.file_state(), state)

        # Mended: a reload starts the filter with the file's settings.
        self.site.write_config(GOOD)
        self.site.nginx.reload()
        self.assert_gated_as_configured()

        # Cut again: a reload keeps the filter with the settings it has, and says so.
        state = self.cut_file()
        text = self.site.nginx.reload()
        kept = [line for line in text.splitlines() if "cannot start again" in line]
        self.assertEqual(len(kept), 1, text)
        self.assertIn("[error]", kept[0])
        self.assertRegex(kept[0], self.message()
                         + "; the running filter goes on with the settings it started with")
        self.assert_gated_as_configured()
        self.assertEqual(self.file_state(), state)

        # Mended with other settings: the next reload uses them.
        self.site.write_config(dict(GOOD, ExcludedPaths="/exchange/other.html"))
        self.site.nginx.reload()
        status, _, _ = self.site.get("/exchange/about.html")
        self.assertEqual(status, 302)
        self.assert_gated_as_configured(excluded="/exchange/other.html")


if __name__ == "__main__":
    unittest.main()
