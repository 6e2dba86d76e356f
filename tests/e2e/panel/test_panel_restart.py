"""The configuration program end to end: a real Apache with the filter runs from a temporary
directory as the web server unit of the fake systemd (its stop and start really stop and start
that Apache). The program, driven headless, adds an excluded path, presses OK and Restart; then
a request for that path passes without a session, where before it was sent to the login page.

Run with Debian's /usr/bin/python3 (python3-dbus). OSTRA_PANEL_DRIVER names the driven program.
"""

import os
import subprocess
import time
import unittest

from test_product_common import LOGIN_PAGE, read_property, site_as_unit

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = "apache2.service"


def driver_path():
    path = os.environ.get("OSTRA_PANEL_DRIVER")
    if not path:
        path = os.path.join(HERE, "..", "..", "..", "build", "tests", "e2e", "support", "panel_driver")
    return os.path.abspath(path)


class PanelRestartTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the program runs only for root")
        self.site, self.program, self.bus = site_as_unit(
            self.addCleanup, driver_path(), "Ostrapanel", UNIT, reload=False)

    def run_program(self, *paths):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address,
                   QT_QPA_PLATFORM="offscreen")
        done = subprocess.run([self.program, *paths], env=env, capture_output=True, text=True,
                              timeout=180, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def test_new_excluded_path_takes_effect_after_ok_and_restart(self):
        status, headers, _ = self.site.get("/public/info.html")
        self.assertEqual(status, 302)
        self.assertIn(LOGIN_PAGE, dict((k.lower(), v) for k, v in headers)["location"])
        pid_before = self.site.apache.pid_in_file()
        self.bus.clear_log()

        shown = self.run_program("/public/")

        self.assertEqual(shown, [
            "sheet Ostragate for OWA Configuration ver. 1.2.0.1",
            "question Restart WWW Pubishing Service?",
            "box information Restarting the World Wide Web Publishing service was successfull.",
        ])
        self.assertEqual(read_property(self.site.config_path, "ExcludedPaths"), "/public/")
        log = self.bus.log()
        self.assertEqual(log.count(f"StopUnit {UNIT} replace"), 1)
        self.assertEqual(log.count(f"StartUnit {UNIT} replace"), 1)
        self.assertLess(log.index(f"StopUnit {UNIT} replace"),
                        log.index(f"StartUnit {UNIT} replace"))
        # The start was accepted; the unit settles once Apache answers again.
        deadline = time.monotonic() + 60
        while self.bus.unit(UNIT)["active_state"] != "active":
            self.assertLess(time.monotonic(), deadline, self.bus.unit(UNIT))
            time.sleep(0.05)
        self.assertNotEqual(self.site.apache.pid_in_file(), pid_before)

        status, _, body = self.site.get("/public/info.html")
        self.assertEqual(status, 200)
        self.assertIn(b"public information", body)
        # Everything else is still protected.
        status, _, _ = self.site.get("/exchange/")
        self.assertEqual(status, 302)
        self.assertIn("Path explicitly excluded", self.site.error_log())


if __name__ == "__main__":
    unittest.main()
