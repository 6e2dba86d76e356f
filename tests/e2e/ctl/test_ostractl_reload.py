"""ostractl set --reload, reload and restart end to end: a real Apache with the filter runs from a
temporary directory as the web server unit of the fake systemd, whose stop, start and reload
really stop, start and gracefully restart that Apache (tests/service/apache_unit.py). ostractl
lies beside the filter, so both use the same config.xml.

Run with Debian's /usr/bin/python3 (python3-dbus) as root.
"""

import os
import subprocess
import unittest

from apache_harness import bin_dir
from fake_bus import FakeSystemdBus
from test_product_common import LOGIN_PAGE, read_property, site_as_unit

UNIT = "apache2.service"


class ReloadTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("reload and restart are for root only")
        self.site, self.program, self.bus = site_as_unit(
            self.addCleanup, os.path.join(bin_dir(), "ostractl"), "ostractl", UNIT)

    def ctl(self, *args, bus=True):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = (self.bus.address if bus else
                                          "unix:path=" + self.site.apache.root + "/no-bus")
        done = subprocess.run([self.program, *args], env=env, capture_output=True, text=True,
                              timeout=180, check=False)
        return done.returncode, done.stdout, done.stderr

    def test_a_newly_excluded_path_passes_after_set_with_reload(self):
        status, headers, _ = self.site.get("/public/info.html")
        self.assertEqual(status, 302)
        self.assertIn(LOGIN_PAGE, dict((k.lower(), v) for k, v in headers)["location"])
        pid = self.site.apache.pid_in_file()
        self.bus.clear_log()

        status, out, err = self.ctl("set", "ExcludedPaths=/public/", "--reload")

        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), [
            "ExcludedPaths: (empty) -> /public/",
            "The web server must reload for the filter to use ExcludedPaths.",
            f"{UNIT} has reloaded and is running: the filter has read config.xml again.",
        ])
        self.assertEqual(read_property(self.site.config_path, "ExcludedPaths"), "/public/")
        log = self.bus.log()
        self.assertEqual(log.count(f"ReloadUnit {UNIT} replace"), 1)
        self.assertNotIn(f"StopUnit {UNIT} replace", log)
        # A graceful restart: the same parent process, which loaded the filter again.
        self.assertEqual(self.site.apache.pid_in_file(), pid)
        status, _, body = self.site.get("/public/info.html")
        self.assertEqual(status, 200)
        self.assertIn(b"public information", body)
        status, _, _ = self.site.get("/exchange/")
        self.assertEqual(status, 302)
        self.assertIn("Path explicitly excluded", self.site.error_log())

    def test_restart_stops_and_starts_the_web_server(self):
        pid = self.site.apache.pid_in_file()
        self.bus.clear_log()
        status, out, err = self.ctl("set", "ExcludedPaths=/public/", "--restart")
        self.assertEqual(status, 0, err)
        self.assertIn(f"{UNIT} has restarted and is running", out)
        log = self.bus.log()
        self.assertLess(log.index(f"StopUnit {UNIT} replace"),
                        log.index(f"StartUnit {UNIT} replace"))
        self.assertNotEqual(self.site.apache.pid_in_file(), pid)
        self.assertEqual(self.site.get("/public/info.html")[0], 200)

    def test_a_reload_that_the_configuration_test_refuses_leaves_the_server_serving(self):
        # A directive Apache does not know: the configuration test fails, Apache keeps running.
        self.site.apache.extra_config += "\nNoSuchDirective here\n"
        self.site.apache.write_config()
        status, out, err = self.ctl("reload")
        self.assertEqual(status, 1, out)
        self.assertIn(f"{UNIT} could not be reloaded: its reload command failed", err)
        self.assertIn("goes on serving with the settings it had", err)
        self.assertEqual(self.site.get("/public/info.html")[0], 302)
        self.assertEqual(self.bus.unit(UNIT)["active_state"], "active")

    def test_a_reload_with_a_cut_config_xml_keeps_the_filter_with_its_settings(self):
        # A config.xml cut off by an editor only warns in the configuration test: the reload
        # goes through, and the filter goes on with the settings it had, saying so in the log;
        # ostractl says so too (not that the filter read the file again), with status 3 (config.xml
        # cannot be read).
        secret = self.site.secret()
        with open(self.site.config_path) as f:
            text = f.read()
        self.site.write_raw_config(text[: len(text) // 2])
        log_before = len(self.site.error_log())
        status, out, err = self.ctl("reload")
        self.assertEqual((status, out), (3, ""), err)
        self.assertIn(f"ostractl: {UNIT} has reloaded and is running, but the filter could not "
                      f"read {self.site.config_path} (", err)
        self.assertIn("it goes on with the settings it was running with", err)
        self.assertNotIn("read config.xml again", out + err)
        self.assertIn("the running filter goes on with the settings it started with",
                      self.site.error_log()[log_before:])
        self.assertEqual(self.site.get("/public/info.html")[0], 302)
        self.assertEqual(self.site.get("/public/info.html",
                                       cookie=self.site.minted(secret=secret))[0], 200)

    def test_a_failed_restart_gives_the_desktop_programs_message_and_details(self):
        self.bus.set_unit(UNIT, {"refuse_stop": True})
        status, out, err = self.ctl("restart")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "ostractl: Stopping the World Wide Web Publishing service failed.\n"
                              f"ostractl: {UNIT} could not be stopped: the service manager "
                              "denied access.\n")

    def test_a_web_server_that_is_not_running_is_not_reloaded(self):
        self.bus.set_unit(UNIT, {"active_state": "inactive"})
        status, _, err = self.ctl("reload")
        self.assertEqual(status, 1)
        self.assertIn(f"it is not running; start it with: systemctl start {UNIT}", err)

    def test_without_systemd_the_reload_says_what_to_do_instead(self):
        status, _, err = self.ctl("reload", bus=False)
        self.assertEqual(status, 1)
        self.assertIn("apache2.service, httpd.service or nginx.service could not be opened: no "
                      "systemd answers on this machine", err)
        self.assertIn("apache2ctl graceful (Apache) or nginx -s reload (nginx)", err)


class NginxReloadTest(unittest.TestCase):
    """nginx as the web server unit: its reload succeeds whatever its configuration test says,
    and ostractl does not claim more than that."""

    def test_the_reload_of_nginx_says_what_it_cannot_know(self):
        if os.geteuid() != 0:
            self.skipTest("reload is for root only")
        bus = FakeSystemdBus({"nginx.service": {"active_state": "active",
                                                "reload_command": ["/bin/true"]}}).start()
        self.addCleanup(bus.stop)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        done = subprocess.run([os.path.join(bin_dir(), "ostractl"), "reload"], env=env,
                              capture_output=True, text=True, timeout=180, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("ReloadUnit nginx.service replace", bus.log())
        self.assertTrue(done.stdout.startswith("nginx.service has reloaded and is running"),
                        done.stdout)
        self.assertIn("unless the new configuration failed its test", done.stdout)
        self.assertIn("nginx -t", done.stdout)


if __name__ == "__main__":
    unittest.main()
