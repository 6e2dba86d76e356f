"""A config.xml that the filter cannot read, through the real server: the configuration test
fails and names it, apachectl graceful leaves the running server as it was, a forced graceful
restart stops with the reason and never writes over the file, and a missing file is still the
first start that writes the secret.

One server serves every case where the cases leave it running; a forced graceful restart on a
broken file ends it, and the next case starts it again."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from apache_harness import APACHE_BIN, header_values
from test_product_common import LOGIN_PAGE, ProductSite, config_xml, debug_lines, read_property, user_shown

SECRET = "unreadable-case-secret-0123456789-abcdefghijklmnopqrstuvwxyz-ABCD"
GOOD = {"UsernameHeader": "X-User", "CookieSecret": SECRET, "LogoutPath": "/exchange/logout",
        "ExcludedPaths": "/exchange/about.html"}
GOOD_TEXT = config_xml(GOOD)


def not_well_formed(description):
    """The start of the reason for a cut file: the rest is the place where the parser stopped
    (line 2 of the file that config_xml writes, a column); the unit tests pin the places."""
    return f"it is not well-formed XML ({description}) at line 2, column "


# (name, what stands in config.xml's place: bytes or None for a directory, the reason expected
# in the message, whether Load writes its debug line).
CASES = [
    ("cut in an element", GOOD_TEXT[:GOOD_TEXT.index("ExcludedPaths") - 10],
     not_well_formed("Error parsing start element tag"), True),
    ("cut in an attribute", GOOD_TEXT[:GOOD_TEXT.index(SECRET) + 20],
     not_well_formed("Error parsing element attribute"), True),
    ("an empty file", "",
     "it is not well-formed XML (No document element found) at line 1, column 1", True),
    ("a directory in its place", None, "it is a directory", True),
    ("not XML at all", "UsernameHeader = X-User\nCookieSecret = x\n",
     "it is not well-formed XML (No document element found) at line 3, column 1", True),
    ("another XML document", "<html><body/></html>\n",
     "it is not a settings file (its document element is <html>, not <configuration>)", False),
]


class UnreadableConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = ProductSite(GOOD)
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    # --- helpers -----------------------------------------------------------------------------

    def put_good_file(self):
        path = self.site.config_path
        if os.path.isdir(path):
            shutil.rmtree(path)
        self.site.write_config(GOOD)

    def ensure_running(self):
        """The shared server, running with the good file."""
        self.put_good_file()
        if self.site.apache.process is None or self.site.apache.process.poll() is not None:
            self.site.stop()
            self.site.start()

    def break_file(self, content):
        path = self.site.config_path
        os.remove(path)
        if content is None:
            os.mkdir(path, 0o755)
        else:
            with open(path, "w") as f:
                f.write(content)
            ProductSite.share_with_web_server(path)
        # Back-dated, so that any rewrite would show in its time stamp too.
        os.utime(path, (1000000000, 1000000000))

    def state(self):
        """What stands at config.xml: its bytes (None for a directory) and its inode and time."""
        path = self.site.config_path
        st = os.stat(path)
        if os.path.isdir(path):
            return (None, sorted(os.listdir(path)), st.st_ino, st.st_mtime_ns)
        with open(path, "rb") as f:
            return (f.read(), None, st.st_ino, st.st_mtime_ns)

    def message(self, reason):
        """A pattern for the filter's whole reason."""
        text = f'the configuration file "{self.site.config_path}" cannot be read: {reason}'
        tail = r"\d+" if reason.endswith("column ") else ""
        return re.escape(text) + tail + re.escape("; it is left as it is")

    def assert_answers_as_before(self):
        status, headers, _ = self.site.get("/exchange/")
        self.assertEqual(status, 302)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        status, _, body = self.site.get("/exchange/", cookie=self.site.minted(secret=SECRET))
        self.assertEqual(status, 200)
        self.assertEqual(user_shown(body), "demo")
        status, _, _ = self.site.get("/exchange/about.html")  # excluded: passes without a session
        self.assertEqual(status, 200)

    def generations(self):
        return self.site.error_log().count("resuming normal operations")

    def apachectl(self, command):
        env = dict(os.environ, APACHE_ARGUMENTS=f"-f {self.site.apache.conf_path} -d {self.site.apache.root}")
        return subprocess.run(["apache2ctl", command], capture_output=True, text=True, env=env,
                              timeout=60)

    def config_test(self):
        return subprocess.run([APACHE_BIN, "-f", self.site.apache.conf_path, "-t"],
                              capture_output=True, text=True, timeout=60)

    # --- the cases ---------------------------------------------------------------------------

    def test_configuration_test_fails_and_apachectl_graceful_leaves_the_server_as_it_was(self):
        self.ensure_running()
        run = self.config_test()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("Syntax OK", run.stderr)
        for name, content, reason, _ in CASES:
            with self.subTest(name):
                self.ensure_running()
                pid, generations = self.site.apache.pid, self.generations()
                self.break_file(content)
                before = self.state()

                run = self.config_test()
                self.assertNotEqual(run.returncode, 0)
                self.assertRegex(run.stderr, self.message(reason))
                self.assertNotIn("Syntax OK", run.stderr)

                run = self.apachectl("graceful")
                self.assertNotEqual(run.returncode, 0)
                self.assertRegex(run.stdout + run.stderr, self.message(reason))
                time.sleep(0.5)  # a restart, had one been signalled, would have begun by now
                self.assertEqual(self.site.apache.pid, pid)
                self.assertIsNone(self.site.apache.process.poll())
                self.assertEqual(self.generations(), generations, "no restart happened")
                self.assert_answers_as_before()
                self.assertEqual(self.state(), before)

    def test_forced_graceful_restart_stops_with_the_reason_and_leaves_the_file(self):
        for name, content, reason, debug_line in CASES:
            with self.subTest(name):
                self.ensure_running()
                self.assert_answers_as_before()
                self.break_file(content)
                before = self.state()
                log_before = len(self.site.error_log())

                os.kill(self.site.apache.pid, signal.SIGUSR1)
                try:
                    status = self.site.apache.process.wait(30)
                except subprocess.TimeoutExpired:
                    self.fail("Apache kept running on a config.xml the filter cannot read")
                self.assertNotEqual(status, 0)
                self.site.stop()

                log = self.site.error_log()[log_before:]
                self.assertIn(f"ISAPIFilter: GetFilterVersion of {self.site.filter_path} returned "
                              "FALSE", log)
                emerg = [line for line in log.splitlines()
                         if "[isapi_filter:emerg]" in line and "returned FALSE" in line]
                self.assertEqual(len(emerg), 1, log)
                self.assertRegex(emerg[0], self.message(reason))
                # The filter's own error, once, at its level and with its message id.
                events = [line for line in log.splitlines() if "OSTRA1001: " in line]
                self.assertEqual(len(events), 1, log)
                self.assertIn("[isapi_filter:error]", events[0])
                unable = f'Unable to load config file "{self.site.config_path}"'
                self.assertEqual(unable in log, debug_line, log)
                # The filter never got as far as its summary, nor wrote anything.
                self.assertEqual([line for line in debug_lines(log) if "Idle time:" in line], [])
                self.assertEqual(self.state(), before)
        self.ensure_running()
        self.assert_answers_as_before()

    def test_missing_file_still_starts_and_gets_its_secret(self):
        self.ensure_running()
        os.remove(self.site.config_path)
        run = self.config_test()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(self.site.config_path), "the check wrote the file")

        generations = self.generations()
        run = self.apachectl("graceful")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        deadline = time.monotonic() + 30
        while self.generations() <= generations:
            self.assertLess(time.monotonic(), deadline, self.site.error_log())
            time.sleep(0.05)
        secret = read_property(self.site.config_path, "CookieSecret")
        self.assertEqual(len(secret), 64)
        self.assertNotEqual(secret, SECRET)
        self.assertEqual(read_property(self.site.config_path, "UsernameHeader"), "")
        status, headers, _ = self.site.get("/exchange/")
        self.assertEqual(status, 302)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        ProductSite.share_with_web_server(self.site.config_path)
        status, _, _ = self.site.get("/exchange/", cookie=self.site.minted(secret=secret))
        self.assertEqual(status, 200)
        # Back to the good file for the other cases.
        self.put_good_file()
        self.site.apache.graceful()
        self.assert_answers_as_before()


if __name__ == "__main__":
    unittest.main()
