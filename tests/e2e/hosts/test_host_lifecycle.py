"""Loading and unloading of the filter module by the host, its refusal to start, the filter's
configuration check at the configuration test, graceful restarts, the notifications a filter
registers for, and where its debug output goes."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from apache_harness import APACHE_BIN, Apache, bin_dir, free_port, header_values, http_get

PROBE_DIR = os.environ.get("OSTRA_PROBE_DIR", "")
PROBE = os.path.join(PROBE_DIR, "probe_filter.so")
PROBE_REFUSE = os.path.join(PROBE_DIR, "probe_filter_refuse.so")
PROBE_SECURE_ONLY = os.path.join(PROBE_DIR, "probe_filter_secure_only.so")
HOST = os.path.join(bin_dir(), "mod_isapi_filter.so")

LOADS = re.compile(r"probe: GetFilterVersion in pid (\d+) uid (\d+) load (\S+)")
DESTROYED = re.compile(r"probe: filter object destroyed in pid (\d+)")


class StartRefused(unittest.TestCase):
    def refused(self, **kwargs):
        apache = Apache(**kwargs)
        try:
            status = apache.start(expect_failure=True)
            return status, apache.error_log() + apache.stderr
        finally:
            apache.cleanup()

    def test_false_from_get_filter_version_stops_apache_with_a_clear_line(self):
        status, log = self.refused(filter_path=PROBE_REFUSE)
        self.assertNotEqual(status, 0)
        self.assertIn(f"ISAPIFilter: GetFilterVersion of {PROBE_REFUSE} returned FALSE", log)

    def test_refusal_fails_the_daemon_start_command_itself(self):
        # The configuration is checked in a first pass before Apache detaches, so the command
        # that starts the daemon reports the failure.
        apache = Apache(filter_path=PROBE_REFUSE)
        try:
            apache.write_config()
            run = subprocess.run([APACHE_BIN, "-f", apache.conf_path, "-k", "start"],
                                 capture_output=True, text=True, timeout=60)
            if run.returncode == 0:
                subprocess.run([APACHE_BIN, "-f", apache.conf_path, "-k", "stop"], timeout=60)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("returned FALSE", apache.error_log())
        finally:
            apache.cleanup()

    def test_missing_or_foreign_module_stops_apache(self):
        cases = [
            ("missing file", "/nonexistent/filter.so", "cannot load the filter module"),
            # A loadable shared object that is no filter module: the host itself.
            ("not a filter", HOST, "is not a filter module"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                status, log = self.refused(filter_path=path)
                self.assertNotEqual(status, 0)
                self.assertIn(message, log)

    def test_directive_is_server_wide_and_single(self):
        cases = [
            ("inside a virtual host", f"<VirtualHost 127.0.0.1:1>\n  ISAPIFilter {PROBE}\n</VirtualHost>\n",
             "cannot occur within"),
            ("given twice", f"ISAPIFilter {PROBE}\n", "ISAPIFilter may be given only once"),
        ]
        for name, extra, message in cases:
            with self.subTest(name):
                status, log = self.refused(filter_path=None if name != "given twice" else PROBE,
                                           global_config=f"LoadModule isapi_filter_module {HOST}"
                                           if name != "given twice" else "",
                                           extra_config=extra)
                self.assertNotEqual(status, 0)
                self.assertIn(message, log)


class ConfigurationCheck(unittest.TestCase):
    """The filter module's optional CheckFilterConfiguration, asked when the host reads its
    directive; the probe refuses while the file PROBE_CHECK_FILE names exists."""

    def setUp(self):
        self.apache = None
        directory = tempfile.mkdtemp(prefix="ostra-check-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.check_file = os.path.join(directory, "check")
        self.saved_env = os.environ.get("PROBE_CHECK_FILE")
        os.environ["PROBE_CHECK_FILE"] = self.check_file

    def tearDown(self):
        if self.saved_env is None:
            os.environ.pop("PROBE_CHECK_FILE", None)
        else:
            os.environ["PROBE_CHECK_FILE"] = self.saved_env
        if self.apache is not None:
            self.apache.cleanup()

    def config_test(self):
        return subprocess.run([APACHE_BIN, "-f", self.apache.conf_path, "-t"],
                              capture_output=True, text=True, timeout=60)

    def test_a_failed_check_is_a_warning_of_the_configuration_test_with_the_reason(self):
        self.apache = Apache("LogLevel warn isapi_filter:debug\n", filter_path=PROBE)
        self.apache.write_config()
        run = self.config_test()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Syntax OK", run.stderr)
        self.assertNotIn("ISAPIFilter", run.stderr)

        # The test passes, so that init scripts and units that test first still start the
        # server; the warning names the reason and the line.
        with open(self.check_file, "w") as f:
            f.write("probe: the configuration is broken\n")
        run = self.config_test()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Syntax OK", run.stderr)
        warning = [line for line in run.stderr.splitlines() if "ISAPIFilter" in line]
        self.assertEqual(len(warning), 1, run.stderr)
        self.assertIn(f"ISAPIFilter: the filter module {PROBE} cannot start: "
                      f"probe: the configuration is broken ({self.apache.conf_path}:", warning[0])
        self.assertIn("warn", warning[0])

    def test_a_cold_start_with_a_failed_check_closes_only_the_gated_sites(self):
        with open(self.check_file, "w") as f:
            f.write("probe: broken before the start\n")
        other = free_port()
        self.apache = Apache(f"""LogLevel warn isapi_filter:debug
Listen 127.0.0.1:{other}
<VirtualHost 127.0.0.1:{other}>
    ISAPIFilterGate Off
</VirtualHost>
""", filter_path=PROBE)
        self.apache.start()
        log = self.apache.error_log()
        self.assertEqual(LOADS.findall(log), [], "the filter was started")
        self.assertRegex(log, r"\[isapi_filter:error\].*ISAPIFilter: the filter module "
                         + re.escape(f"{PROBE} cannot start: probe: broken before the start; "
                                     "the sites it gates answer 503"))
        # Every request of the gated site: the host's own page, nothing of the site.
        for path in ("/index.html", "/", "/missing"):
            status, headers, body = http_get(self.apache.port, path)
            self.assertEqual(status, 503, path)
            self.assertEqual(body, b"This site is unavailable at the moment.\r\n")
            self.assertEqual(header_values(headers, "X-Probe-URL"), [])
        status, _, body = http_get(other, "/index.html")
        self.assertEqual(status, 200)

        # Mended, a graceful restart starts the filter.
        os.unlink(self.check_file)
        self.apache.graceful()
        status, headers, _ = http_get(self.apache.port, "/index.html")
        self.assertEqual(status, 200)
        self.assertEqual(header_values(headers, "X-Probe-URL"), ["/index.html"])

    def test_apachectl_graceful_keeps_the_running_filter_and_says_so(self):
        self.apache = Apache("LogLevel warn isapi_filter:debug\n", filter_path=PROBE)
        self.apache.start()
        _, headers, _ = http_get(self.apache.port, "/index.html")
        token = header_values(headers, "X-Probe-Load")
        with open(self.check_file, "w") as f:
            f.write("probe: broken since the start\n")
        # apachectl graceful tests first (which passes, its warning unshown); the graceful
        # restart keeps the filter and says so in the error log.
        log_before = len(self.apache.error_log())
        generations = self.apache.error_log().count("resuming normal operations")
        env = dict(os.environ, APACHE_ARGUMENTS=f"-f {self.apache.conf_path} -d {self.apache.root}")
        run = subprocess.run(["apache2ctl", "graceful"], capture_output=True, text=True,
                             env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        deadline = time.monotonic() + 30
        while self.apache.error_log().count("resuming normal operations") == generations:
            self.assertLess(time.monotonic(), deadline, self.apache.error_log())
            time.sleep(0.05)
        text = self.apache.error_log()[log_before:]
        self.assertRegex(text, r"\[isapi_filter:error\].*ISAPIFilter: the filter module "
                         + re.escape(f"{PROBE} cannot start again: probe: broken since the start; "
                                     "the running filter goes on"))
        self.assertEqual(LOADS.findall(text), [], "the filter was started again")
        self.assertEqual(DESTROYED.findall(text), [], "the running filter was destroyed")
        status, headers, _ = http_get(self.apache.port, "/index.html")
        self.assertEqual(status, 200)
        self.assertEqual(header_values(headers, "X-Probe-URL"), ["/index.html"])
        self.assertEqual(header_values(headers, "X-Probe-Load"), token)

        # Mended, the next graceful restart starts it afresh.
        os.unlink(self.check_file)
        self.apache.graceful()
        _, headers, _ = http_get(self.apache.port, "/index.html")
        self.assertNotEqual(header_values(headers, "X-Probe-Load"), token)

    def test_reason_of_a_refused_start_up_is_in_the_emerg_line(self):
        # The check passes when the directive is read; GetFilterVersion then refuses and leaves
        # its reason for the host's question after the refusal.
        self.apache = Apache(filter_path=PROBE_REFUSE)
        status = self.apache.start(expect_failure=True)
        self.assertNotEqual(status, 0)
        log = self.apache.error_log() + self.apache.stderr
        self.assertIn(f"ISAPIFilter: GetFilterVersion of {PROBE_REFUSE} returned FALSE: the filter "
                      "refused to start, so the server does not start: probe: refused at start-up",
                      log)


class Reloading(unittest.TestCase):
    def setUp(self):
        self.apache = Apache("LogLevel warn isapi_filter:debug\n", filter_path=PROBE)
        self.apache.start()

    def tearDown(self):
        self.apache.cleanup()

    def load_token(self):
        _, headers, _ = http_get(self.apache.port, "/index.html")
        return header_values(headers, "X-Probe-Load")[0]

    def test_graceful_restart_loads_the_filter_again_in_the_parent(self):
        parent = str(self.apache.pid)
        token = self.load_token()
        loads = LOADS.findall(self.apache.error_log())
        # Each reading of the configuration loads the module once, in the parent, before it
        # gives up root.
        self.assertTrue(loads)
        for pid, uid, _ in loads:
            self.assertEqual(pid, parent)
            self.assertEqual(uid, str(os.geteuid()))
        self.assertEqual(loads[-1][2], token, "children serve the parent's last load")

        log_before = len(self.apache.error_log())
        self.apache.graceful()
        new_token = self.load_token()
        self.assertNotEqual(new_token, token)
        text = self.apache.error_log()[log_before:]
        self.assertEqual([t for _, _, t in LOADS.findall(text)], [new_token],
                         "GetFilterVersion once for the new configuration")
        # The old load is closed in the parent, which destroys its filter object.
        self.assertIn(parent, DESTROYED.findall(text))
        self.assertNotIn("stayed loaded", text)

    def test_debug_output_only_at_debug_level(self):
        _, headers, _ = http_get(self.apache.port, "/index.html?at=debug")
        self.assertEqual(header_values(headers, "X-Probe-Listening"), ["1"])
        self.assertRegex(self.apache.error_log(),
                         r"\[isapi_filter:debug\].*\[client 127\.0\.0\.1:\d+\] probe: request /index\.html\?at=debug\n")

        self.apache.extra_config = "LogLevel warn\n"
        self.apache.graceful()
        _, headers, _ = http_get(self.apache.port, "/index.html?at=warn")
        self.assertEqual(header_values(headers, "X-Probe-Listening"), ["0"])
        self.assertNotIn("probe: request /index.html?at=warn", self.apache.error_log())

        # Debug level for other modules only leaves the filter's output off.
        self.apache.extra_config = "LogLevel warn core:debug\n"
        self.apache.graceful()
        _, headers, _ = http_get(self.apache.port, "/index.html?at=core")
        self.assertEqual(header_values(headers, "X-Probe-Listening"), ["0"])
        self.assertNotIn("probe: request /index.html?at=core", self.apache.error_log())


class Registration(unittest.TestCase):
    def test_filter_is_called_only_on_the_ports_it_registered_for(self):
        with Apache(filter_path=PROBE_SECURE_ONLY, tls=True) as apache:
            _, headers, _ = http_get(apache.port, "/index.html")
            self.assertEqual(header_values(headers, "X-Probe-URL"), [])
            _, headers, _ = http_get(apache.tls_port, "/index.html", tls=True)
            self.assertEqual(header_values(headers, "X-Probe-URL"), ["/index.html"])

    def test_without_the_directive_the_host_does_nothing(self):
        with Apache(global_config=f"LoadModule isapi_filter_module {HOST}") as apache:
            status, headers, _ = http_get(apache.port, "/index.html?probe=deny")
            self.assertEqual(status, 200)
            self.assertEqual(header_values(headers, "X-Probe-URL"), [])


if __name__ == "__main__":
    unittest.main()
