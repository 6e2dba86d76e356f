"""ostractl as an administrator uses it: show, get, set and check on a real config.xml.

The program is copied into a directory of its own with the config.xml of each case beside it,
as it is installed beside the filter, and run as a separate process; what it prints, its exit
status and the file afterwards are what is tested. Runs as root (set is for root only); the
cases of another user run the program through setpriv as "nobody".

Run with Debian's /usr/bin/python3. OSTRA_BIN_DIR names the folder of the built programs.
"""

import grp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from apache_harness import bin_dir  # noqa: E402
from fake_bus import FakeSystemdBus  # noqa: E402
from test_product_common import config_xml, read_property  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
NOBODY = 65534
GOOD = {"UsernameHeader": "X-User", "CookieSecret": "s" * 64, "IdleTime": "300",
        "ExcludedPaths": "/public", "Secret": "server-secret"}


def web_gid():
    try:
        return grp.getgrnam("www-data").gr_gid
    except KeyError:
        return None


class Ctl:
    """ostractl in a directory of its own, with config.xml beside it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ostractl-")
        os.chmod(self.dir, 0o755)
        self.program = os.path.join(self.dir, "ostractl")
        shutil.copy2(os.path.join(bin_dir(), "ostractl"), self.program)
        self.config = os.path.join(self.dir, "config.xml")
        # The group that write gives the file when none is named: the web server's unless set.
        self.default_group = None

    def write(self, properties, mode=0o640, group=None):
        self.write_raw(config_xml(properties), mode, group)

    def write_raw(self, text, mode=0o640, group=None):
        with open(self.config, "w") as f:
            f.write(text)
        os.chmod(self.config, mode)
        if group is None:
            group = web_gid() if self.default_group is None else self.default_group
        if group is not None:
            os.chown(self.config, 0, group)

    def bytes(self):
        with open(self.config, "rb") as f:
            return f.read()

    def run(self, *args, user=None, env=None):
        command = [self.program, *args]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              env=env)
        return done.returncode, done.stdout, done.stderr

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class CtlTestCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("set is for root only; the other user's cases need setpriv as root")
        self.ctl = Ctl()
        self.addCleanup(self.ctl.cleanup)


class ShowAndGetTest(CtlTestCase):
    def test_show_lists_every_setting_with_the_secrets_hidden(self):
        self.ctl.write(dict(GOOD, ExcludedPaths="/public;/images", Port="8443"))
        status, out, err = self.ctl.run("show")
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        # 27 of the filter and the configuration program, 8 of the sign-in service, 18 of its back
        # ends.
        self.assertEqual(len(lines), 53)
        self.assertEqual(lines[0], "SSL=false")
        self.assertIn("SigninBackend=file", lines)  # the sign-in service's defaults
        self.assertIn("SigninBanFailures=5", lines)
        self.assertIn("SigninOrigins=", lines)
        self.assertIn("Port=8443", lines)
        self.assertIn("ExcludedPaths=/public,/images", lines)
        self.assertIn("CookieSecret=xxxx", lines)
        self.assertIn("Secret=xxxx", lines)
        self.assertIn("PreviousCookieSecret=", lines)  # no rotation under way
        self.assertIn("VirtualWebPath=/exchweb/bin/auth", lines)  # a default
        self.assertNotIn("server-secret", out)
        self.assertNotIn("s" * 64, out)

    def test_show_json(self):
        self.ctl.write(dict(GOOD, ExcludedPaths="/public;/images", LogoutPath='/a"b\\c'))
        status, out, err = self.ctl.run("show", "--json")
        self.assertEqual(status, 0, err)
        doc = json.loads(out)
        self.assertEqual(len(doc), 53)
        self.assertEqual(doc["PreviousCookieSecret"], "")
        self.assertEqual(doc["RevokedSessions"], [])
        self.assertIs(doc["BackgroundRequests401"], False)
        self.assertEqual(doc["MaxSessionLifetime"], 0)
        self.assertEqual(doc["SigninBanTime"], 900)
        self.assertEqual(doc["SigninOrigins"], [])
        self.assertIs(doc["SSL"], False)
        self.assertIs(doc["SingleChannel"], True)
        self.assertEqual(doc["Port"], 8080)
        self.assertEqual(doc["ExcludedPaths"], ["/public", "/images"])
        self.assertEqual(doc["IncludedPaths"], [])
        self.assertEqual(doc["CookieSecret"], "xxxx")
        self.assertEqual(doc["LogoutPath"], '/a"b\\c')

    def test_an_unset_secret_shows_empty(self):
        self.ctl.write({"UsernameHeader": "X-User"})
        status, out, _ = self.ctl.run("show")
        self.assertEqual(status, 0)
        self.assertIn("CookieSecret=", out.splitlines())

    def test_get(self):
        self.ctl.write(dict(GOOD, ExcludedPaths="/public;/images"))
        self.assertEqual(self.ctl.run("get", "IdleTime")[:2], (0, "300\n"))
        self.assertEqual(self.ctl.run("get", "ExcludedPaths")[:2], (0, "/public\n/images\n"))
        self.assertEqual(self.ctl.run("get", "IncludedPaths")[:2], (0, ""))
        self.assertEqual(self.ctl.run("get", "CookieSecret")[:2], (0, "xxxx\n"))
        status, out, err = self.ctl.run("get", "idletime")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("did you mean IdleTime?", err)
        self.assertEqual(self.ctl.run("get", "NoSuchKey")[0], 2)

    def test_a_missing_file_shows_the_defaults(self):
        status, out, err = self.ctl.run("show")
        self.assertEqual(status, 0)
        self.assertIn("IdleTime=300", out.splitlines())
        self.assertIn("does not exist yet", err)

    def test_an_unreadable_file_is_status_3(self):
        self.ctl.write_raw('<?xml version="1.0"?>\n<configuration><Corvane><property name="Id')
        status, out, err = self.ctl.run("show")
        self.assertEqual((status, out), (3, ""))
        self.assertIn(self.ctl.config, err)
        self.assertIn("not well-formed", err)

    def test_anyone_who_can_read_the_file_may_show_it(self):
        self.ctl.write(GOOD, mode=0o644)
        status, out, err = self.ctl.run("show", user=NOBODY)
        self.assertEqual(status, 0, err)
        self.assertIn("UsernameHeader=X-User", out)
        self.ctl.write(GOOD, mode=0o600, group=0)
        status, out, err = self.ctl.run("show", user=NOBODY)
        self.assertEqual((status, out), (3, ""))
        self.assertIn("Permission denied", err)


class SetTest(CtlTestCase):
    def test_good_values_are_saved_and_the_reload_is_named(self):
        self.ctl.write(GOOD)
        status, out, err = self.ctl.run("set", "IdleTime=600", "SSL=TRUE", "Port= 8443",
                                        "ExcludedPaths=/a, /b", "ExcludedPaths=/c",
                                        "IncludedPaths=")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(read_property(self.ctl.config, "IdleTime"), "600")
        self.assertEqual(read_property(self.ctl.config, "SSL"), "true")
        self.assertEqual(read_property(self.ctl.config, "Port"), "8443")
        self.assertEqual(read_property(self.ctl.config, "ExcludedPaths"), "/a;/b;/c")
        self.assertEqual(read_property(self.ctl.config, "IncludedPaths"), "")
        # What was there stays.
        self.assertEqual(read_property(self.ctl.config, "CookieSecret"), "s" * 64)
        self.assertEqual(read_property(self.ctl.config, "UsernameHeader"), "X-User")
        lines = out.splitlines()
        self.assertIn("IdleTime: 300 -> 600", lines)
        self.assertIn("ExcludedPaths: /public -> /a,/b,/c", lines)
        self.assertIn("SSL: false -> true", lines)
        self.assertNotIn("IncludedPaths", out)  # empty before and after: unchanged
        self.assertEqual(lines[-1], "The web server must reload for the filter to use IdleTime, "
                                    f"ExcludedPaths: run {self.reload_advice()}.")

    def reload_advice(self):
        """What reloads the web server here, as set advises it when nothing runs on the system
        bus that the test names: the web servers' own commands."""
        apache = os.access("/usr/sbin/apache2ctl", os.X_OK)
        nginx = os.access("/usr/sbin/nginx", os.X_OK)
        if apache and nginx:
            return ('"apache2ctl graceful" (Apache) or "nginx -t && nginx -s reload" (nginx)')
        return '"nginx -t && nginx -s reload"' if nginx else '"apache2ctl graceful"'

    def test_the_reload_advice_matches_the_machine(self):
        """With systemd answering on the system bus, ostractl reload; without it (nothing
        answers there), the command that works on the machine."""
        bus = FakeSystemdBus()
        bus.start()
        self.addCleanup(bus.stop)
        cases = [(bus.address, '"ostractl reload"'),
                 ("unix:path=" + os.path.join(self.ctl.dir, "no-bus"), self.reload_advice())]
        for address, advice in cases:
            with self.subTest(address=address):
                self.ctl.write(GOOD)
                env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
                status, out, err = self.ctl.run("set", "IdleTime=900", env=env)
                self.assertEqual(status, 0, err)
                self.assertEqual(out.splitlines()[-1], "The web server must reload for the filter "
                                                       f"to use IdleTime: run {advice}.")

    def test_a_setting_the_filter_does_not_read_needs_no_reload(self):
        self.ctl.write(GOOD)
        status, out, err = self.ctl.run("set", "Server=auth.example", "Secret=new")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), [
            "Server: localhost -> auth.example",
            "Secret: changed",
            "The filter does not use these settings: no reload is needed.",
        ])
        self.assertEqual(read_property(self.ctl.config, "Secret"), "new")

    def test_the_sign_in_service_keys_are_written_once_set_and_checked(self):
        self.ctl.write(GOOD)
        status, out, err = self.ctl.run("set", "SigninBanFailures=7",
                                        "SigninOrigins=https://a.example, https://b.example")
        self.assertEqual(status, 0, err)
        self.assertEqual(read_property(self.ctl.config, "SigninBanFailures"), "7")
        self.assertEqual(read_property(self.ctl.config, "SigninOrigins"),
                         "https://a.example;https://b.example")
        self.assertIsNone(read_property(self.ctl.config, "SigninBanTime"))  # never set
        self.assertEqual(out.splitlines()[-1],
                         "The filter does not use these settings: no reload is needed.")
        for bad in ("SigninBanFailures=0", "SigninBanWindow=86401", "SigninFailureDelay=-1",
                    "SigninBackend=" + "x" * 17):
            with self.subTest(bad):
                self.assertEqual(self.ctl.run("set", bad)[0], 2)

    def test_an_unchanged_value_leaves_the_file_alone(self):
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        mtime = os.stat(self.ctl.config).st_mtime_ns
        status, out, _ = self.ctl.run("set", "IdleTime=300", "ExcludedPaths=/public")
        self.assertEqual(status, 0)
        self.assertIn("No setting changed", out)
        self.assertEqual(self.ctl.bytes(), before)
        self.assertEqual(os.stat(self.ctl.config).st_mtime_ns, mtime)

    def test_mode_and_group_are_kept(self):
        self.ctl.write(GOOD, mode=0o640)
        before = os.stat(self.ctl.config)
        self.assertEqual(self.ctl.run("set", "IdleTime=900")[0], 0)
        after = os.stat(self.ctl.config)
        self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                         (before.st_mode, before.st_uid, before.st_gid))

    def test_a_missing_file_is_created(self):
        status, out, err = self.ctl.run("set", "UsernameHeader=X-User")
        self.assertEqual(status, 0, err)
        self.assertIn("Created " + self.ctl.config, out)
        self.assertEqual(read_property(self.ctl.config, "UsernameHeader"), "X-User")

    def test_bad_values_write_nothing_and_name_key_value_and_rule(self):
        rows = [
            (["Port=0"], 'Port "0": must be a whole number from 1 to 65535'),
            (["Port=65536"], 'Port "65536": must be a whole number from 1 to 65535'),
            (["Port=80x"], 'Port "80x": must be a whole number from 1 to 65535'),
            (["IdleTime=86401"], 'IdleTime "86401": must be a whole number from 0 to 86400'),
            (["IdleTime=-1"], 'IdleTime "-1": must be a whole number from 0 to 86400'),
            (["SSL=maybe"], 'SSL "maybe": must be true or false'),
            (["UsernameHeader=" + "H" * 17], 'UsernameHeader "' + "H" * 17
             + '": must be at most 16 characters'),
            (["LogoutPath=/" + "x" * 255], "LogoutPath \"/" + "x" * 255
             + '": must be at most 255 characters'),
            (["ExcludedPaths=" + ",".join(["/" + "p" * 20] * 12)], "ExcludedPaths \""),
            (["ExcludedPaths=/a;b"],
             'ExcludedPaths "/a;b": an entry must not hold ";", which separates the entries'),
            (["NoSuchKey=1"], 'no setting "NoSuchKey"'),
            (["IdleTime"], '"IdleTime" is not KEY=VALUE'),
            (["=5"], '"=5" is not KEY=VALUE'),
            (["CookieSecret=abc"], "CookieSecret is not set by hand"),
            (["Port=80", "Port=81"], 'Port is given twice ("80" and "81")'),
            # All or nothing: good values beside a bad one are not written either.
            (["IdleTime=600", "ExcludedPaths=/new", "Port=0"], 'Port "0"'),
        ]
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        for args, message in rows:
            with self.subTest(args=args):
                status, out, err = self.ctl.run("set", *args)
                self.assertEqual(status, 2, (out, err))
                self.assertIn(message, err)
                self.assertIn("nothing was written", err)
                self.assertEqual(out, "")
                self.assertEqual(self.ctl.bytes(), before)

    def test_a_list_too_long_names_its_rule(self):
        self.ctl.write(GOOD)
        status, _, err = self.ctl.run("set", "ExcludedPaths=" + ",".join(["/" + "p" * 20] * 12))
        self.assertEqual(status, 2)
        self.assertIn("must be at most 255 characters, each entry counting two more for its "
                      "line break", err)

    def test_an_unreadable_file_is_never_written_over(self):
        for text in ['<?xml version="1.0"?>\n<configuration><Corvane><property name="Id',
                     "", "not xml at all\n", '<?xml version="1.0"?>\n<other/>\n']:
            with self.subTest(text=text):
                self.ctl.write_raw(text)
                status, out, err = self.ctl.run("set", "IdleTime=600")
                self.assertEqual(status, 3, (out, err))
                self.assertIn("cannot be read", err)
                self.assertIn("nothing was written", err)
                with open(self.ctl.config) as f:
                    self.assertEqual(f.read(), text)

    def test_an_unwritable_directory_is_status_3(self):
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        # Read-only for root too: a file system mounted read-only stands in for it.
        status = subprocess.run(["unshare", "--mount", "sh", "-c",
                                 f"mount --bind -o ro {self.ctl.dir} {self.ctl.dir} && "
                                 f"{self.ctl.program} set IdleTime=600"],
                                capture_output=True, text=True, timeout=60)
        if "mount" in status.stderr and status.returncode not in (0, 3):
            self.skipTest("no mount namespace here: " + status.stderr)
        self.assertEqual(status.returncode, 3, status.stderr)
        self.assertIn("could not be saved", status.stderr)
        self.assertEqual(self.ctl.bytes(), before)

    def test_only_root_may_set(self):
        self.ctl.write(GOOD, mode=0o666)
        before = self.ctl.bytes()
        status, out, err = self.ctl.run("set", "IdleTime=600", user=NOBODY)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("Administrator privileges are required to run this utility.", err)
        self.assertEqual(self.ctl.bytes(), before)
        for verb in ("reload", "restart"):
            status, _, err = self.ctl.run(verb, user=NOBODY)
            self.assertEqual(status, 2)
            self.assertIn("Administrator privileges are required to run this utility.", err)


class RevokeTest(CtlTestCase):
    def entries(self):
        value = read_property(self.ctl.config, "RevokedSessions")
        return value.split(";") if value else []

    def test_revoke_writes_cut_offs_and_list_shows_them(self):
        self.ctl.write(dict(GOOD, IdleTime="300"))
        now = int(time.time())
        status, out, err = self.ctl.run("revoke", "alice", "DOM\\bob", "--margin", "60")
        self.assertEqual(status, 0, err)
        self.assertIn("alice: revoked", out)
        self.assertIn("copy " + self.ctl.config, out)
        entries = self.entries()
        self.assertEqual([e.rsplit(":", 1)[0] for e in entries], ["alice", "DOM%5Cbob"])
        for entry in entries:
            self.assertAlmostEqual(int(entry.rsplit(":", 1)[1]), now + 60, delta=20)
        status, out, _ = self.ctl.run("revoke", "--list")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"alice: cut-off \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC; cookies "
                              r"expiring up to .* are refused")
        self.assertIn("DOM\\bob: cut-off", out)

    def test_a_user_named_again_gets_the_new_cut_off_and_spent_entries_go(self):
        now = int(time.time())
        # Spent: its limit (cut-off + IdleTime) has passed; another still in force; one that
        # the filter skips stays for check to name.
        self.ctl.write(dict(GOOD, IdleTime="300",
                            RevokedSessions=f"carol:{now - 400};Alice:{now - 10};dave:{now + 50};junk"))
        status, _, err = self.ctl.run("revoke", "alice")
        self.assertEqual(status, 0, err)
        names = [e.rsplit(":", 1)[0] for e in self.entries()]
        self.assertEqual(names, ["dave", "junk", "alice"])
        status, out, _ = self.ctl.run("revoke", "--list")
        self.assertIn("junk: not of the form name:cut-off", out)
        self.assertNotIn("carol", out)

    def test_every_save_drops_the_spent_entries(self):
        now = int(time.time())
        # carol's limit (cut-off + IdleTime) has passed; dave's has not.
        self.ctl.write(dict(GOOD, IdleTime="300", RevokedSessions=f"carol:{now - 400};dave:{now + 50}"))
        status, _, err = self.ctl.run("set", "DefaultPath=/owa")
        self.assertEqual(status, 0, err)
        self.assertEqual([e.rsplit(":", 1)[0] for e in self.entries()], ["dave"])
        # Nothing spent: the list keeps its bytes.
        before = read_property(self.ctl.config, "RevokedSessions")
        status, _, err = self.ctl.run("set", "DefaultPath=/exchange")
        self.assertEqual(status, 0, err)
        self.assertEqual(read_property(self.ctl.config, "RevokedSessions"), before)

    def test_usage_errors_and_only_root(self):
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        for args in (["revoke"], ["revoke", "--list", "alice"], ["revoke", "alice", "--margin", "-1"],
                     ["revoke", ""]):
            with self.subTest(args=args):
                status, _, _ = self.ctl.run(*args)
                self.assertEqual(status, 2)
        status, _, err = self.ctl.run("revoke", "alice", user=NOBODY)
        self.assertEqual(status, 2)
        self.assertIn("Administrator privileges are required", err)
        self.assertEqual(self.ctl.bytes(), before)

    def test_set_refuses_address_entries_that_name_nothing(self):
        self.ctl.write(GOOD)
        before = self.ctl.bytes()
        for value, part in [("10.1.2", 'entry "10.1.2" is neither'),
                            ("10.0.0.0/33", "not a prefix length from 0 to 32"),
                            ("10.0.0.1/8", "host bits set")]:
            with self.subTest(value=value):
                status, _, err = self.ctl.run("set", "ExcludedAddresses=" + value)
                self.assertEqual(status, 2, err)
                self.assertIn(part, err)
                self.assertEqual(self.ctl.bytes(), before)
        status, _, err = self.ctl.run("set", "ExcludedAddresses=10.0.0.0/8,192.168.,2001:db8::1")
        self.assertEqual(status, 0, err)


class UsageTest(CtlTestCase):
    VERBS = ("show", "get", "set", "check", "explain", "reload", "restart")

    def verbs(self):
        """The verbs as the program's usage lists them."""
        status, out, _ = self.ctl.run("--help")
        self.assertEqual(status, 0)
        section = out.split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
        return [line.split()[0] for line in section.splitlines()]

    def options(self, verb):
        """The options that `verb --help` lists."""
        status, out, err = self.ctl.run(verb, "--help")
        self.assertEqual(status, 0, err)
        section = out.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
        return re.findall(r"^  (?:-\w,)?(--[\w-]+)", section, re.M)

    def test_help_on_every_verb(self):
        verbs = self.verbs()
        self.assertLessEqual(set(self.VERBS), set(verbs))
        for verb in verbs:
            with self.subTest(verb=verb):
                status, out, err = self.ctl.run(verb, "--help")
                self.assertEqual(status, 0, err)
                self.assertIn("Usage: ostractl " + verb, out)
                self.assertIn("Exit status: 0 success;", out)
                self.assertIn("--help", self.options(verb))

    def test_every_verb_and_option_in_the_manual_page_and_the_completion(self):
        page = self.manual_page()
        commands = page.split("\nCOMMANDS\n", 1)[1].split("\nSETTINGS\n", 1)[0]
        completion = os.path.exists("/usr/share/bash-completion/bash_completion")
        if completion:
            self.assertLessEqual(set(self.verbs()), set(self.complete("ostractl ")))
        for verb in self.verbs():
            with self.subTest(verb=verb):
                self.assertTrue(re.search("(^|\n)       " + re.escape(verb) + "[ \n]", commands),
                                f"no entry for {verb} under COMMANDS")
                for option in self.options(verb):
                    if option != "--help":
                        self.assertTrue(option in commands, f"{option} is not under COMMANDS")
                if completion:
                    self.assertEqual(self.complete(f"ostractl {verb} --"),
                                     sorted(self.options(verb)))

    def test_the_exit_statuses_as_documented(self):
        page = self.manual_page()
        documented = page.split("\nEXIT STATUS\n", 1)[1].split("\nFILES\n", 1)[0]
        self.assertEqual(re.findall(r"^       (\d) ", documented, re.M), ["0", "1", "2", "3"])
        self.ctl.write(GOOD)
        self.assertEqual(self.ctl.run("show")[0], 0)
        self.assertEqual(self.ctl.run("set", "Port=0")[0], 2)
        self.assertEqual(self.ctl.run("frobnicate")[0], 2)
        self.ctl.write(GOOD, mode=0o644)
        self.assertEqual(self.ctl.run("check", "--apache-dir", "/nonexistent", "--nginx-dir",
                                      "/nonexistent")[0], 1)
        self.ctl.write_raw("not a settings file")
        self.assertEqual(self.ctl.run("show")[0], 3)
        self.assertEqual(self.ctl.run("set", "IdleTime=600")[0], 3)

    def test_bad_usage_is_status_2(self):
        for args in ([], ["frobnicate"], ["show", "--xml"], ["get"], ["set"],
                     ["set", "IdleTime=5", "--reload", "--restart"]):
            with self.subTest(args=args):
                self.assertEqual(self.ctl.run(*args)[0], 2)

    def test_version(self):
        status, out, _ = self.ctl.run("--version")
        self.assertEqual((status, out), (0, "ostractl 1.2.0.1\n"))

    def manual_page(self):
        """The manual page as man renders it; it renders without a warning."""
        page = os.path.join(SOURCE_DIR, "ctl", "ostractl.8")
        done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                              text=True, env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8"),
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done.stdout

    def test_the_manual_page_renders_and_names_every_setting(self):
        text = self.manual_page()
        for heading in ("NAME", "SYNOPSIS", "COMMANDS", "SETTINGS", "EXIT STATUS", "FILES"):
            self.assertIn("\n" + heading + "\n", text)
        _, out, _ = self.ctl.run("show")
        for line in out.splitlines():
            self.assertRegex(text, "\n       " + line.split("=")[0] + "[ \n]")

    def complete(self, line):
        """What bash completion offers at the end of `line`."""
        script = os.path.join(SOURCE_DIR, "ctl", "ostractl.bash-completion")
        words = line.rstrip(" ").split(" ")
        program = self.ctl.program
        shell = f"""
            source /usr/share/bash-completion/bash_completion
            source {script}
            COMP_WORDS=({program} {" ".join(repr(w) for w in words[1:])})
            COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
            [[ "{line}" == *" " ]] && COMP_WORDS+=("") && COMP_CWORD=$((COMP_CWORD + 1))
            COMP_LINE="{program}{line[len("ostractl"):]}"
            COMP_POINT=${{#COMP_LINE}}
            _ostractl
            printf '%s\\n' "${{COMPREPLY[@]}}"
        """
        done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=60)
        return sorted(x for x in done.stdout.splitlines() if x)

    def test_bash_completion(self):
        if not os.path.exists("/usr/share/bash-completion/bash_completion"):
            self.skipTest("bash-completion is not installed")
        self.assertEqual(self.complete("ostractl re"), ["reload", "restart", "revoke"])
        self.assertEqual(self.complete("ostractl get Idle"), ["IdleTime"])
        self.assertEqual(self.complete("ostractl set Excl"),
                         ["ExcludedAddresses=", "ExcludedPaths="])
        self.assertEqual(self.complete("ostractl set IdleTime=5 --re"),
                         ["--reload", "--restart"])
        self.assertEqual(self.complete("ostractl show --"), ["--help", "--json"])

    def test_config_dir_names_another_directory(self):
        other = tempfile.mkdtemp(prefix="ostractl-other-")
        self.addCleanup(shutil.rmtree, other, True)
        with open(os.path.join(other, "config.xml"), "w") as f:
            f.write(config_xml({"IdleTime": "42"}))
        self.assertEqual(self.ctl.run("--config-dir", other, "get", "IdleTime")[:2], (0, "42\n"))


if __name__ == "__main__":
    unittest.main()
