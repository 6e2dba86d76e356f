"""A config.xml that the filter cannot read, through the real server: the configuration test
passes with a warning that names the file and the reason, so that init scripts and units that
test first still start the server; a graceful restart (apachectl graceful, or the signal) keeps
the filter and the settings it was running with and says so at error level; a cold start serves
the sites that the gate does not cover and answers 503 on the gated one, exempt paths included;
once the file is mended a graceful restart picks it up; the file is never written over; and a
missing file is still the first start that writes the secret.

One server serves every case where the cases leave it running; the cold-start case starts its
own, with a second, ungated virtual host."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from apache_harness import APACHE_BIN, free_port, header_values, http_get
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

    def assert_kept_with_an_error(self, log, reason):
        """The reload's error line names the file and the reason, and says that the running
        filter goes on; the filter was not started again (no summary) and wrote nothing."""
        kept = [line for line in log.splitlines() if "cannot start again" in line]
        self.assertEqual(len(kept), 1, log)
        self.assertIn("[isapi_filter:error]", kept[0])
        self.assertRegex(kept[0], self.message(reason))
        self.assertIn("the running filter goes on with the settings it started with", kept[0])
        self.assertEqual([line for line in debug_lines(log) if "Idle time:" in line], [])

    def await_generation(self, generations):
        deadline = time.monotonic() + 30
        while self.generations() <= generations:
            self.assertLess(time.monotonic(), deadline, self.site.error_log())
            self.assertIsNone(self.site.apache.process.poll(), self.site.error_log())
            time.sleep(0.05)

    def test_configuration_test_warns_and_apachectl_graceful_keeps_the_running_filter(self):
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
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("Syntax OK", run.stderr)
                warning = [line for line in run.stderr.splitlines() if "ISAPIFilter" in line]
                self.assertEqual(len(warning), 1, run.stderr)
                self.assertIn("warn", warning[0])
                self.assertRegex(warning[0], self.message(reason))

                log_before = len(self.site.error_log())
                run = self.apachectl("graceful")
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.await_generation(generations)
                self.assertEqual(self.site.apache.pid, pid)
                self.assert_kept_with_an_error(self.site.error_log()[log_before:], reason)
                self.assert_answers_as_before()
                self.assertEqual(self.state(), before)

    def test_graceful_restart_keeps_the_running_filter_and_a_mended_file_is_picked_up(self):
        for name, content, reason, _ in CASES:
            with self.subTest(name):
                self.ensure_running()
                self.assert_answers_as_before()
                self.break_file(content)
                before = self.state()
                log_before, generations = len(self.site.error_log()), self.generations()

                os.kill(self.site.apache.pid, signal.SIGUSR1)
                self.await_generation(generations)
                time.sleep(0.5)  # the old generation's children finish
                self.assert_kept_with_an_error(self.site.error_log()[log_before:], reason)
                # The settings it had: the same secret, header and excluded path.
                self.assert_answers_as_before()
                self.assertEqual(self.state(), before)

        # Mended with other settings, a graceful restart starts the filter with them.
        self.put_good_file()
        self.site.write_config(dict(GOOD, ExcludedPaths="/exchange/other.html"))
        self.site.apache.graceful()
        status, _, _ = self.site.get("/exchange/about.html")
        self.assertEqual(status, 302)
        self.assertEqual(len([line for line in debug_lines(self.site.error_log())
                              if "Excluded paths: \"/exchange/other.html\"" in line]), 1)
        self.ensure_running()
        self.site.apache.graceful()
        self.assert_answers_as_before()

    def test_cold_start_closes_only_the_gated_site(self):
        other = free_port()
        site = ProductSite(GOOD, extra_config=f"""Listen 127.0.0.1:{other}
<VirtualHost 127.0.0.1:{other}>
    ISAPIFilterGate Off
</VirtualHost>
""")
        self.addCleanup(site.cleanup)
        cut = GOOD_TEXT[:GOOD_TEXT.index("ExcludedPaths") - 10]
        site.write_raw_config(cut)
        os.utime(site.config_path, (1000000000, 1000000000))
        st = os.stat(site.config_path)

        site.apache.write_config()
        run = subprocess.run([APACHE_BIN, "-f", site.apache.conf_path, "-t"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f'the configuration file "{site.config_path}" cannot be read: '
                      f'{CASES[0][2]}', run.stderr)

        site.start()
        log = site.error_log()
        closed = [line for line in log.splitlines() if "answer 503" in line]
        self.assertEqual(len(closed), 2, log)  # Apache reads its configuration twice at a start
        self.assertIn("[isapi_filter:error]", closed[-1])
        self.assertIn(f'"{site.config_path}" cannot be read', closed[-1])
        # The gated site: 503 for every request, the exempt paths and the login page too, with
        # the host's own page and nothing of the site.
        for path in ("/exchange/", "/exchange/about.html", LOGIN_PAGE, "/", "/nothing-here"):
            with self.subTest(path):
                status, headers, body = site.get(path, cookie=site.minted(secret=SECRET))
                self.assertEqual(status, 503)
                self.assertEqual(body, b"This site is unavailable at the moment.\r\n")
                self.assertEqual(header_values(headers, "Set-Cookie"), [])
        status, headers, body = site.get(LOGIN_PAGE, method="POST", body=b"username=demo")
        self.assertEqual(status, 503)
        # The other site serves as usual, through the same server.
        status, _, body = http_get(other, "/exchange/about.html")
        self.assertEqual(status, 200)
        self.assertNotIn(b"unavailable", body)
        self.assertEqual((os.stat(site.config_path).st_ino, os.stat(site.config_path).st_mtime_ns),
                         (st.st_ino, st.st_mtime_ns))

        # Mended, a graceful restart opens the gated site with the file's settings.
        site.write_config(GOOD)
        site.apache.graceful()
        status, headers, _ = site.get("/exchange/")
        self.assertEqual(status, 302)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        status, _, body = site.get("/exchange/", cookie=site.minted(secret=SECRET))
        self.assertEqual(status, 200)
        self.assertEqual(user_shown(body), "demo")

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
