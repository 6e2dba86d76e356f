"""What ostractl prints and records can be trusted: values with line breaks, control bytes, broken
UTF-8 or ";" inside a list entry are refused by set and named by check; show, get and explain
print control bytes escaped; no message carries a secret; every verb that writes or reloads leaves
exactly one line in the system log, read here from a datagram socket that stands in for it.

Runs as root (set is for root only). Run with Debian's /usr/bin/python3. OSTRA_BIN_DIR names the
folder of the built programs.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from test_ostractl import GOOD, CtlTestCase

# (what is given, what the message shows of it)
BAD_ENTRIES = [
    ("10.9.9.9\n1", "10.9.9.9\\n1"),
    ("10.9.9.9\r1", "10.9.9.9\\r1"),
    ("/a\r\n/", "/a\\r\\n/"),
    ("/a\tb", "/a\\tb"),
    ("/a\x01", "/a\\x01"),
    ("/a\x1b[31m", "/a\\x1b[31m"),
    ("/a\x7f", "/a\\x7f"),
]
BAD_UTF8 = [(b"/caf\xc3", "/caf\\xc3"), (b"/a\xff", "/a\\xff"), (b"/\xc0\xaf", "/\\xc0\\xaf")]
RAW_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


class OutputTest(CtlTestCase):
    def run_bytes(self, *args, env=None):
        """ostractl with arguments given as bytes; (status, stdout bytes, stderr bytes)."""
        done = subprocess.run([self.ctl.program.encode(), *args], capture_output=True,
                              timeout=60, env=env)
        return done.returncode, done.stdout, done.stderr

    def assert_printable(self, text):
        self.assertIsNone(RAW_CONTROL.search(text), repr(text))

    def test_set_refuses_control_bytes_broken_utf8_and_separators_in_every_list(self):
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        rows = [(entry.encode(), shown, "must not hold the control byte")
                for entry, shown in BAD_ENTRIES]
        rows += [(entry, shown, "must be UTF-8 text") for entry, shown in BAD_UTF8]
        rows.append((b"/a;/", "/a;/", 'must not hold ";"'))
        for key in ("ExcludedAddresses", "ExcludedPaths", "IncludedPaths"):
            for entry, shown, why in rows:
                with self.subTest(key=key, entry=entry):
                    status, out, err = self.run_bytes(b"set", key.encode() + b"=/fine," + entry)
                    self.assertEqual(status, 2, (out, err))
                    text = err.decode("utf-8")  # escaped: valid UTF-8 whatever was given
                    self.assert_printable(text)
                    self.assertIn(f'{key} "{shown}": an entry {why}', text)
                    self.assertIn("nothing was written", text)
                    self.assertEqual(self.ctl.bytes(), before)

    def test_set_refuses_them_in_texts_too_and_hides_the_servers_secret(self):
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        for entry, shown in BAD_ENTRIES:
            with self.subTest(entry=entry):
                status, _, err = self.ctl.run("set", "HelpURL=http://x/" + entry)
                self.assertEqual(status, 2)
                self.assert_printable(err)
                self.assertIn(f'HelpURL "http://x/{shown}": must not hold the control byte', err)
                status, _, err = self.ctl.run("set", "Secret=top" + entry + "secret")
                self.assertEqual(status, 2)
                self.assertIn('Secret "xxxx": must not hold the control byte', err)
                self.assertNotIn("top", err)
                self.assertEqual(self.ctl.bytes(), before)

    def test_a_secret_given_twice_is_not_shown(self):
        self.ctl.write(GOOD)
        status, out, err = self.ctl.run("set", "Secret=alpha-secret-1", "Secret=beta-secret-2")
        self.assertEqual(status, 2)
        self.assertIn("Secret is given twice, with different values", err)
        for secret in ("alpha-secret-1", "beta-secret-2"):
            self.assertNotIn(secret, out + err)
        # A value that is no secret is still named.
        status, _, err = self.ctl.run("set", "Port=80", "Port=81")
        self.assertIn('Port is given twice ("80" and "81")', err)

    def write_file_with(self, attribute_text):
        """config.xml whose ExcludedAddresses attribute holds `attribute_text` as it is."""
        self.ctl.write_raw(
            '<?xml version="1.0" encoding="UTF-8"?>\n<configuration><Corvane>'
            f'<property name="UsernameHeader" value="X-User"/>'
            f'<property name="CookieSecret" value="{"s" * 64}"/>'
            f'<property name="ExcludedAddresses" value="{attribute_text}"/>'
            '</Corvane></configuration>\n', mode=0o640)

    def test_check_names_such_a_value_in_an_existing_file(self):
        rows = [("10.9.9.9&#10;1", "10.9.9.9\\n1", "must not hold the control byte \\n"),
                ("10.0.0.1;10.9.9.9&#13;", "10.9.9.9\\r", "must not hold the control byte \\r"),
                ("a&#27;[2J", "a\\x1b[2J", "must not hold the control byte \\x1b")]
        for text, shown, why in rows:
            with self.subTest(text=text):
                self.write_file_with(text)
                status, out, err = self.ctl.run("check", "--apache-dir", self.ctl.dir,
                                                "--nginx-dir", self.ctl.dir)
                self.assertEqual(status, 1, out + err)
                self.assert_printable(out + err)
                self.assertIn(f'ExcludedAddresses "{shown}": an entry {why}', out + err)

    def test_show_and_get_print_control_bytes_escaped(self):
        self.write_file_with("10.9.9.9&#10;1;a&#27;[31m")
        for args in (["show"], ["get", "ExcludedAddresses"]):
            with self.subTest(args=args):
                status, out, err = self.ctl.run(*args)
                self.assertEqual(status, 0, err)
                self.assert_printable(out + err)
                self.assertIn("10.9.9.9\\n1", out)
                self.assertIn("a\\x1b[31m", out)
        # get: still one entry a line, two entries.
        _, out, _ = self.ctl.run("get", "ExcludedAddresses")
        self.assertEqual(out.splitlines(), ["10.9.9.9\\n1", "a\\x1b[31m"])

    def test_explain_prints_what_it_echoes_escaped(self):
        self.ctl.write(GOOD)
        rows = [
            (["/exchange/\r\nverdict: pass"], "/exchange/\\r\\nverdict: pass"),
            (["/exchange/", "--user", "eve\x1b[31m"], "eve\\x1b[31m"),
            (["/exchange/", "--from", "10.0.0.1\nverdict: pass"], "10.0.0.1\\nverdict: pass"),
            (["/public/\x07x"], "/public/\\x07x"),
        ]
        for args, shown in rows:
            with self.subTest(args=args):
                status, out, err = self.ctl.run("explain", *args)
                self.assertIn(status, (0, 2), err)
                self.assert_printable(out + err)
                self.assertIn(shown, out + err)
                self.assertLessEqual(sum(1 for line in (out + err).splitlines()
                                         if line.startswith("verdict:")), 1)


class AdministrationLogTest(CtlTestCase):
    """The system log's lines of the verbs that write or reload, through a socket of the test's."""

    def setUp(self):
        super().setUp()
        self.ctl.write(GOOD)
        folder = tempfile.mkdtemp(prefix="ostractl-log-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.socket_path = os.path.join(folder, "log")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.listener.bind(self.socket_path)
        self.listener.setblocking(False)
        self.addCleanup(self.listener.close)

    def run_logged(self, *args, sudo_user="alice"):
        env = dict(os.environ, OSTRACTL_SYSLOG_SOCKET=self.socket_path,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.socket_path + ".none")
        env.pop("SUDO_USER", None)
        if sudo_user is not None:
            env["SUDO_USER"] = sudo_user
        status, out, err = self.ctl.run(*args, env=env)
        return status, out, err, self.received()

    def received(self):
        lines = []
        while True:
            try:
                lines.append(self.listener.recv(65536).decode("utf-8"))
            except BlockingIOError:
                return lines

    def parse(self, datagram):
        m = re.match(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ostractl\[(\d+)\]: (.*)$", datagram)
        self.assertIsNotNone(m, datagram)
        priority = int(m.group(1))
        self.assertEqual(priority >> 3, 10, "facility authpriv")
        fields = dict(f.split("=", 1) for f in m.group(3).split(" "))
        self.assertEqual(list(fields)[:3], ["user", "uid", "via"])
        return priority & 7, fields

    def test_one_line_per_verb_that_writes_or_reloads(self):
        rows = [
            (["set", "IdleTime=600", "Secret=new-server-secret-77"], 0,
             dict(verb="set", keys="IdleTime,Secret", changed="Secret,IdleTime", steps="saved",
                  outcome="ok", status="0")),
            (["set", "IdleTime=600"], 0,
             dict(verb="set", keys="IdleTime", changed="-", steps="-", outcome="ok")),
            (["set", "Port=0"], 2,
             dict(verb="set", keys="Port", changed="-", steps="-", outcome="refused",
                  status="2")),
            (["set", "ExcludedPaths=/x\n/"], 2,
             dict(verb="set", keys="ExcludedPaths", outcome="refused")),
            (["rotate-secret"], 0,
             dict(verb="rotate-secret", keys="CookieSecret,PreviousCookieSecret",
                  changed="CookieSecret,PreviousCookieSecret", steps="saved", outcome="ok")),
            (["rotate-secret", "--finish"], 0,
             dict(verb="rotate-secret", keys="PreviousCookieSecret",
                  changed="PreviousCookieSecret", steps="saved", outcome="ok")),
            (["reload"], 1, dict(verb="reload", keys="-", steps="reload-failed",
                                 outcome="failed", status="1")),
            (["restart"], 1, dict(verb="restart", steps="restart-failed", outcome="failed")),
            (["set", "IdleTime=700", "--reload"], 1,
             dict(verb="set", changed="IdleTime", steps="saved,reload-failed",
                  outcome="failed")),
        ]
        for args, status_wanted, want in rows:
            with self.subTest(args=args):
                secret_before = self.read_secret()
                status, out, err, lines = self.run_logged(*args)
                self.assertEqual(status, status_wanted, out + err)
                self.assertEqual(len(lines), 1, lines)
                level, fields = self.parse(lines[0])
                self.assertEqual(level, 5 if status == 0 else 4)  # notice, else warning
                self.assertEqual((fields["user"], fields["uid"], fields["via"]),
                                 ("alice", "0", "sudo"))
                for name, value in want.items():
                    self.assertEqual(fields[name], value, name)
                # Never a value: neither the server's secret nor a cookie secret.
                for secret in ("new-server-secret-77", secret_before, self.read_secret()):
                    if secret:
                        self.assertNotIn(secret, lines[0])

    def read_secret(self):
        m = re.search(rb'name="CookieSecret" value="([^"]*)"', self.ctl.bytes())
        return m.group(1).decode() if m else ""

    def test_without_sudo_the_real_user_is_named(self):
        _, _, _, lines = self.run_logged("set", "IdleTime=900", sudo_user=None)
        self.assertEqual(len(lines), 1)
        m = re.search(r": user=(\S+) uid=0 verb=set ", lines[0])
        self.assertIsNotNone(m, lines[0])
        self.assertEqual(m.group(1), "root")

    def test_verbs_that_only_read_leave_no_line(self):
        for args in (["show"], ["get", "IdleTime"], ["check", "--apache-dir", self.ctl.dir,
                                                     "--nginx-dir", self.ctl.dir],
                     ["explain", "/exchange/"]):
            with self.subTest(args=args):
                _, _, _, lines = self.run_logged(*args)
                self.assertEqual(lines, [])


if __name__ == "__main__":
    unittest.main()
