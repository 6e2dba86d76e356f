"""The fail2ban filter shipped for the sign-in service (signin/fail2ban/ostra-signin.conf),
checked with Debian's fail2ban-regex against audit lines the service itself wrote, as the journal
or syslog shows them and as the service writes them, dated, to a file of its own (the init
script's log without systemd): every failed sign-in (a wrong password, an unknown user, a
throttled attempt) is found with its client's address, and nothing else is (a sign-in, a
malformed form, a forged post, a back end that is down, an account refused after the right
password, a client the front server did not name, an address hidden in a user name). Under the
journal (JOURNAL_STREAM naming its standard error) the service writes only the level prefix."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from signin_service import (SOURCE_DIR, USERS, StandaloneService, direct_sign_in,
                            pam_matrix_service)

FILTER = os.path.join(SOURCE_DIR, "signin", "fail2ban", "ostra-signin.conf")
JAIL = os.path.join(SOURCE_DIR, "signin", "fail2ban", "jail-ostra-signin.conf")
FAIL2BAN_REGEX = shutil.which("fail2ban-regex") or "/usr/bin/fail2ban-regex"
# Debian's definitions that the filter includes (the prefix of a syslog line).
COMMON = "/etc/fail2ban/filter.d/common.conf"
COUNTED = ("bad-credentials", "throttled")
# The service's own prefix of a line off the journal: the date, its name and process id.
DATED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ostra-signin\[(\d+)\]: ")


@unittest.skipUnless(os.path.exists(FAIL2BAN_REGEX) and os.path.exists(COMMON),
                     "fail2ban needed (scripts/setup.sh)")
class Fail2banFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ostra-fail2ban-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        # The filter as fail2ban finds it: in filter.d beside Debian's common.conf.
        filters = os.path.join(cls.folder, "filter.d")
        os.mkdir(filters)
        shutil.copy(FILTER, filters)
        os.symlink(COMMON, os.path.join(filters, "common.conf"))
        cls.filter = os.path.join(filters, "ostra-signin.conf")
        cls.service = StandaloneService(
            signin={"SigninFailureDelay": "0", "SigninBanFailures": "2"}).start()
        cls.addClassCleanup(cls.service.cleanup)
        cls.write_lines()

    @classmethod
    def write_lines(cls):
        svc = cls.service
        alice = USERS["alice"]
        attempts = [
            ("192.0.2.10", "alice", alice),                  # ok
            ("192.0.2.11", "alice", "wrong"),                # bad-credentials
            ("192.0.2.12", "nobody", "wrong"),               # an unknown user: the same
            ("2001:db8:1:2::11", "alice", "wrong"),
            ("::ffff:192.0.2.13", "alice", "wrong"),         # counted as 192.0.2.13
            ("192.0.2.14", "x client=203.0.113.66 result=bad-credentials", "wrong"),
            ("192.0.2.15", "bob", "wrong"),
            ("192.0.2.15", "bob", "wrong"),
            ("192.0.2.15", "bob", USERS["bob"]),             # throttled: the pair is banned
            ("192.0.2.20", "alice", ""),                     # bad-input: no password
            ("192.0.2.21", "", "wrong"),                     # bad-input: no user name
            ("", "alice", "wrong"),                          # no client named: "unknown"
        ]
        for client, user, password in attempts:
            direct_sign_in(svc, client, user, password)
        # A forged post (no valid form token).
        direct_sign_in(svc, "192.0.2.22", "alice", "wrong", token="00" * 32)
        # The back end down: the password file gone.
        users = os.path.join(svc.config_dir, "users.htpasswd")
        os.rename(users, users + ".away")
        direct_sign_in(svc, "192.0.2.23", "carol", "wrong")
        os.rename(users + ".away", users)
        svc.stop()
        # A refused account (pam_matrix lets carol use another PAM service only) and a wrong
        # password, from the pam back end.
        pam = pam_matrix_service({"carol": ("Carol-pass-1", "elsewhere"),
                                  "dave": ("Dave-pass-1", "ostragate-e2e")},
                                 signin={"SigninFailureDelay": "0"}).start()
        cls.addClassCleanup(pam.cleanup)
        direct_sign_in(pam, "192.0.2.30", "carol", "Carol-pass-1")
        direct_sign_in(pam, "192.0.2.31", "dave", "wrong")
        pam.stop()
        cls.logs = [svc, pam]
        cls.audit = svc.audit() + pam.audit()

    def syslog(self, keep_level_prefix):
        """The service's log as a syslog file or `journalctl` shows it: a date, the host, the
        program and its process id before each line's text (the journal takes the "<6>" level
        off; a copy of the raw stream keeps it)."""
        stamp = time.strftime("%b %e %H:%M:%S")
        lines = []
        for run in self.logs:
            for line in run.log().splitlines():
                text = DATED.sub("", line)
                if keep_level_prefix:
                    text = "<6>" + text
                lines.append(f"{stamp} gate ostra-signin[{run.process.pid}]: {text}\n")
        path = os.path.join(self.folder, f"syslog-{int(keep_level_prefix)}")
        with open(path, "w") as f:
            f.writelines(lines)
        return path

    def found(self, log):
        """The addresses fail2ban-regex finds in `log`, one per matched line."""
        run = subprocess.run([FAIL2BAN_REGEX, "--raw", "-o", "ip", log, self.filter],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr + run.stdout)
        return run.stdout.split()

    def test_the_service_wrote_each_result(self):
        results = [a["result"] for a in self.audit]
        self.assertEqual(
            results, ["ok"] + ["bad-credentials"] * 7 + ["throttled"] + ["bad-input"] * 2 +
            ["bad-credentials", "refused-csrf", "backend-error", "account-refused",
             "bad-credentials"])
        self.assertEqual(self.audit[11]["client"], "unknown")

    def test_only_failures_are_found_with_their_client(self):
        expected = [a["client"] for a in self.audit
                    if a["result"] in COUNTED and a["client"] != "unknown"]
        self.assertEqual(expected, ["192.0.2.11", "192.0.2.12", "2001:db8:1:2::11", "192.0.2.13",
                                    "192.0.2.14", "192.0.2.15", "192.0.2.15", "192.0.2.15",
                                    "192.0.2.31"])
        for keep in (False, True):
            with self.subTest(level_prefix=keep):
                found = self.found(self.syslog(keep))
                self.assertEqual(found, expected)
                self.assertNotIn("203.0.113.66", found)
        with self.subTest("the service's own file"):
            found = []
            for run in self.logs:
                found += self.found(run.log_path)
            self.assertEqual(found, expected)

    def test_off_the_journal_each_line_is_dated(self):
        for run in self.logs:
            # pam_wrapper, which the tests preload, writes lines of its own.
            lines = [l for l in run.log().splitlines() if not l.startswith("PWRAP_")]
            self.assertGreater(len(lines), 3)
            for line in lines:
                m = DATED.match(line)
                self.assertIsNotNone(m, line)
                self.assertEqual(int(m.group(1)), run.process.pid)
                self.assertNotRegex(line, r": <\d>")

    def test_under_the_journal_each_line_has_its_level_only(self):
        svc = StandaloneService(signin={"SigninFailureDelay": "0"})
        self.addCleanup(svc.cleanup)
        svc.journal = True
        svc.start()
        direct_sign_in(svc, "192.0.2.40", "alice", "wrong")
        svc.stop()
        lines = svc.log().splitlines()
        self.assertIn("<6>audit: client=192.0.2.40 user=alice result=bad-credentials", lines)
        self.assertTrue(lines[-1].startswith("<6>stopped"), lines)
        for line in lines:
            self.assertRegex(line, r"^<[36]>\S")
            self.assertIsNone(DATED.match(line[3:]), line)

    def test_the_jail_uses_the_filter_and_stays_off(self):
        with open(JAIL) as f:
            jail = f.read()
        self.assertIn("[ostra-signin]", jail)
        self.assertRegex(jail, r"(?m)^filter\s*=\s*ostra-signin$")
        self.assertRegex(jail, r"(?m)^enabled\s*=\s*false$")


if __name__ == "__main__":
    unittest.main()
