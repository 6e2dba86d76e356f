"""ostractl explain against a real Apache with the filter: for a table of URL, client address and
cookie cases, the verdict that explain prints equals what Apache answers for the same request.

One Apache for the whole table: the filter in a directory of its own with its config.xml and
ostractl beside it (so both read the same file), an echo backend behind it that reports the
user-name header it received, and mod_remoteip taking the client address from X-Forwarded-For
(from the loopback address only), so that a request can come "from" any address.

Run with Debian's /usr/bin/python3 as root (the filter writes its secret as the web server's
parent). OSTRA_BIN_DIR names the folder of the built programs.
"""

import os
import re
import shutil
import sys
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from apache_harness import Apache, EchoBackend, bin_dir, header_values, http_get  # noqa: E402
from test_product_common import config_xml, mint_cookie, read_property  # noqa: E402

IDLE = 300
CONFIG = {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout",
          "ExcludedPaths": "/public/", "ExcludedAddresses": "10.9.;10.1.2.3;10.5.0.0/16",
          "IdleTime": str(IDLE),
          # carol's sessions were revoked a moment ago.
          "RevokedSessions": f"carol:{int(time.time()) + 120}"}
LOGIN = "/exchweb/bin/auth/owalogon.asp"

# url, client address, cookie: None, ("user", name, age in seconds) or ("raw", value).
CASES = [
    ("/exchange/", "10.1.1.1", None),
    ("/exchange/inbox?folder=1", "10.1.1.1", None),
    ("/Exchange/Inbox", "10.1.1.1", None),
    ("/public/info.html", "10.1.1.1", None),
    ("/PUBLIC/info.html", "10.1.1.1", None),
    ("/p%75blic/info.html", "10.1.1.1", None),
    ("/public/../exchange/", "10.1.1.1", None),
    ("/public//info.html", "10.1.1.1", None),
    ("/exchange/%2e%2e/public/info.html", "10.1.1.1", None),
    ("/public/%2e%2e/exchange/", "10.1.1.1", None),
    ("/exchweb/bin/auth/./bin/x.dll", "10.1.1.1", None),
    ("/exchweb/bin/auth/bin//../x.dll", "10.1.1.1", None),
    ("/exchweb/bin/auth/bin//x/../../x.dll", "10.1.1.1", None),
    ("/exchweb/bin/auth/bin/..%5cx.dll", "10.1.1.1", None),
    ("/exchweb/bin/auth/bin%2fx.dll", "10.1.1.1", None),
    ("http://localhost/public/info.html", "10.1.1.1", None),
    ("/favicon.ico", "10.1.1.1", None),
    ("/images/favicon.ico", "10.1.1.1", None),
    (LOGIN + "?reason=0", "10.1.1.1", None),
    ("/exchweb/bin/auth/owaauth.dll", "10.1.1.1", None),
    ("/exchweb/bin/auth/owaauth.dll/x", "10.1.1.1", None),
    ("/exchweb/bin/auth/bin/x.dll", "10.1.1.1", None),
    ("/exchweb/bin/auth/bin/x.dll", "10.9.0.5", ("user", "alice", 0)),
    ("/exchange/", "10.9.0.5", None),
    ("/exchange/", "10.90.0.5", None),
    ("/exchange/inbox", "10.1.1.1", ("user", "alice", 0)),
    ("/exchange/inbox", "10.1.1.1", ("user", "bob smith", 100)),
    ("/exchange/inbox", "10.1.1.1", ("user", "alice", 295)),
    ("/exchange/inbox", "10.1.1.1", ("user", "alice", IDLE + 100)),
    ("/exchange/logout", "10.1.1.1", ("user", "alice", 0)),
    ("/exchange/logout", "10.1.1.1", ("user", "alice", 295)),
    ("/exchange/inbox", "10.1.1.1", ("raw", "a" * 32 + "9999999999alice")),
    ("/exchange/inbox", "10.1.1.1", ("raw", "tooshort")),
    ("/public/info.html", "10.1.1.1", ("user", "alice", 0)),
    ("/exchange/", "10.1.2.3", None),
    ("/exchange/", "10.1.2.30", None),
    ("/exchange/", "10.5.77.1", None),
    ("/exchange/inbox", "10.1.1.1", ("user", "carol", 0)),
    ("/exchange/inbox", "10.1.1.1", ("user", "CAROL", 100)),
    ("/exchange/inbox", "10.1.1.1", ("user", "carolyn", 0)),
]


def parse_explain(text):
    """The fields of explain's output: verdict, rule, cookie, header, and the debug lines."""
    fields = {"debug": []}
    in_debug = False
    for line in text.splitlines():
        if in_debug and line.startswith("  "):
            fields["debug"].append(line[2:])
            continue
        in_debug = False
        key, _, value = line.partition(": ")
        if line == "debug lines:":
            in_debug = True
        elif key in ("request", "verdict", "rule", "cookie", "header", "note"):
            fields[key] = value
    return fields


class ExplainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the filter's start-up writes its secret as root")
        cls.backend = EchoBackend().start()
        cls.apache = Apache(extra_config=f"""
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
ProxyPass /exchweb/bin/auth/ !
ProxyPass / {cls.backend.url}/
""", log_level="warn isapi_filter:debug")
        cls.filter_dir = os.path.join(cls.apache.root, "filter")
        os.makedirs(cls.filter_dir, mode=0o755)
        shutil.copy2(os.path.join(bin_dir(), "Ostragate.so"), cls.filter_dir)
        cls.program = os.path.join(cls.filter_dir, "ostractl")
        shutil.copy2(os.path.join(bin_dir(), "ostractl"), cls.program)
        cls.config = os.path.join(cls.filter_dir, "config.xml")
        with open(cls.config, "w") as f:
            f.write(config_xml(CONFIG))
        cls.apache.filter_path = os.path.join(cls.filter_dir, "Ostragate.so")
        cls.apache.write_doc("exchweb/bin/auth/owalogon.asp", "login page\n")
        cls.apache.write_doc("exchweb/bin/auth/owaauth.dll", "owa auth\n")
        cls.apache.write_doc("exchweb/bin/auth/bin/x.dll", "internal\n")
        try:
            cls.apache.start()
        except BaseException:
            cls.apache.cleanup()
            cls.backend.stop()
            raise
        cls.secret = read_property(cls.config, "CookieSecret")

    @classmethod
    def tearDownClass(cls):
        cls.apache.cleanup()
        cls.backend.stop()

    def explain(self, url, address, cookie):
        args = [self.program, "explain", url, "--from", address]
        if cookie is not None and cookie[0] == "user":
            args += ["--user", cookie[1], "--age", str(cookie[2])]
        elif cookie is not None:
            args += ["--cookie", cookie[1]]
        done = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return parse_explain(done.stdout), done.stdout

    def ask_apache(self, url, address, cookie):
        """What Apache answers, read the way explain states it."""
        headers = [["X-Forwarded-For", address], ["X-User", "forged"]]
        if cookie is not None and cookie[0] == "user":
            expiry = int(time.time()) - cookie[2] + IDLE
            headers.append(["Cookie", "CORVANE=" + mint_cookie(self.secret, expiry, cookie[1])])
        elif cookie is not None:
            headers.append(["Cookie", "CORVANE=" + cookie[1]])
        before = len(self.backend.received)
        log_size = len(self.apache.error_log())
        status, response, _ = http_get(self.apache.port, url, headers)
        self.debug_lines = re.findall(r"\[isapi_filter:debug\].*?\[client [^]]*\] (.*)",
                                      self.apache.error_log()[log_size:])
        if status == 302:
            location = header_values(response, "Location")[0]
            self.assertTrue(location.endswith(LOGIN), location)
            verdict = "redirect to " + LOGIN
        elif status == 403:
            verdict = "403"
        else:
            received = (self.backend.received[before:] or [None])[0]
            if received is None:  # served by Apache itself (the login pages)
                verdict = "pass"
            else:
                users = header_values(received["headers"], "X-User")
                verdict = "pass as user " + users[0] if users else "pass"
                self.assertLessEqual(len(users), 1)
        cookie_action = "kept"
        for value in header_values(response, "Set-Cookie"):
            if value.startswith("CORVANE="):
                cookie_action = "cleared" if "01-Jan-70" in value else "re-issued"
        return verdict, cookie_action

    def test_verdicts_equal_apaches_answers(self):
        for url, address, cookie in CASES:
            with self.subTest(url=url, address=address, cookie=cookie):
                fields, text = self.explain(url, address, cookie)
                verdict, cookie_action = self.ask_apache(url, address, cookie)
                shown = fields["verdict"]
                if shown.startswith("redirect to "):
                    shown = shown.split(",")[0]
                self.assertEqual(shown, verdict, text)
                if verdict.startswith("pass as user"):
                    self.assertEqual(re.match(r"[a-z-]+", fields["cookie"]).group(0),
                                     cookie_action, text)
                    self.assertEqual(fields["header"], "X-User: " + verdict[len("pass as user "):],
                                     text)
                elif verdict == "pass":
                    self.assertEqual(fields["header"], "X-User removed", text)
                self.assertTrue(fields["debug"], text)
                target = url if url.startswith("/") else "/" + url.split("/", 3)[3]
                self.assertEqual(fields["debug"][0], "Testing path: " + target, text)
                # The filter under Apache wrote the same debug lines.
                self.assertEqual(fields["debug"], self.debug_lines, text)

    def test_the_output_of_a_redirect(self):
        fields, text = self.explain("/exchange/inbox?folder=1", "10.1.1.1", None)
        self.assertEqual(fields["verdict"], "redirect to " + LOGIN
                         + ", return address %2Fexchange%2Finbox%3Ffolder%3D1", text)
        self.assertEqual(fields["rule"], "no-cookie: no session cookie, or one too short", text)
        self.assertEqual(fields["debug"], [
            "Testing path: /exchange/inbox?folder=1",
            "Ostragate: Cookie not present or too short, redirecting to login",
            "Not authorised: redirecting to login page",
        ])

    def test_the_output_of_a_reissue_never_shows_a_cookie(self):
        fields, text = self.explain("/exchange/inbox", "10.1.1.1", ("user", "alice", 295))
        self.assertEqual(fields["verdict"], "pass as user alice", text)
        self.assertEqual(fields["rule"].split(":")[0], "reissued", text)
        self.assertTrue(fields["cookie"].startswith("re-issued, expiring in 300 s"), text)
        self.assertEqual(fields["debug"], ["Testing path: /exchange/inbox", "Already authorised"])
        self.assertNotIn(self.secret, text)
        signature = mint_cookie(self.secret, int(time.time()) + 5, "alice")[:32]
        self.assertNotIn(signature, text)
        self.assertNotIn("CORVANE=", text.replace("CORVANE=<", ""))

    def test_an_excluded_address_says_so(self):
        fields, text = self.explain("/exchange/", "10.9.0.5", None)
        self.assertEqual(fields["verdict"], "pass", text)
        self.assertEqual(fields["rule"].split(":")[0], "exempt", text)
        self.assertIn("Path exempt: remote address", fields["debug"])

    def test_bad_usage(self):
        for args in (["explain"], ["explain", "/x", "--cookie", "v", "--user", "u"],
                     ["explain", "/x", "--age", "5"], ["explain", "/x", "--user", "u",
                                                        "--age", "-1"]):
            with self.subTest(args=args):
                done = subprocess.run([self.program, *args], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stdout)


if __name__ == "__main__":
    unittest.main()
