"""What an operator sees of the gate on a real Apache: one audit line per decision that is not a
plain exempt pass (LogLevel isapi_filter:info), warnings and errors with their own message ids,
and the decision counters that SetHandler isapi-filter-status serves in Prometheus' text format,
summed over Apache's processes and threads. One Apache serves every case."""

import os
import re
import shutil
import subprocess
import threading
import time
import unittest
import urllib.parse

from apache_harness import Apache, http_get
from test_product_common import DEMO_USER, ProductSite, config_xml, mint_cookie

STATUS_PATH = "/isapi-filter-status"
BLOCKED = "/exchweb/bin/auth/bin"
FORWARDED = "203.0.113.9"  # a client that is not local, as mod_remoteip reads it
HOSTILE_USER = 'ev"il\\ x=y%41 [error] -'
HOSTILE_USER_LOGGED = "ev%22il%5C%20x=y%2541%20[error]%20-"
AUDIT_KEYS = ["verdict", "reason", "client", "user", "path"]
SECRET_QUERY = "token=SECRETQUERY42"

# The status handler is reached without a session because its path is excluded in config.xml;
# Apache's own access control keeps it to local clients.
EXTRA_CONFIG = f"""
ErrorLogFormat "[%-m:%l] [pid %P] [id %L] [client %a] %M"
CustomLog "@ROOT@/ids.log" "%L %>s %U"
CustomLog "@ROOT@/pids.log" "%P %U"
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
<Location "{STATUS_PATH}">
    SetHandler isapi-filter-status
    Require local
</Location>
"""

CONFIG = {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout", "IdleTime": "300",
          "ExcludedPaths": "/public;" + STATUS_PATH,
          # mallory's sessions were revoked a moment ago; scripts get a 401.
          "RevokedSessions": f"mallory:{int(time.time()) + 120}", "BackgroundRequests401": "true"}

METRIC = re.compile(r'^isapi_filter_(decisions|events)_total\{([^}]*)\} (\d+)$')


def parse_metrics(text):
    """{("decisions", verdict, reason) or ("events", event): value}."""
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        m = METRIC.match(line)
        assert m, "not a counter line: " + line
        labels = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
        if m.group(1) == "decisions":
            values[("decisions", labels["verdict"], labels["reason"])] = int(m.group(3))
        else:
            values[("events", labels["event"])] = int(m.group(3))
    return values


def audit_lines(log_text):
    """(log id, client of the error log, {field: value}, [keys in order]) of each audit line."""
    lines = []
    for line in log_text.splitlines():
        if "OSTRA2001: " not in line:
            continue
        m = re.match(r"\[isapi_filter:info\] \[pid \d+\] \[id ([^\]]*)\] \[client ([^\]]*)\] "
                     r"OSTRA2001: (.*)$", line)
        assert m, "unexpected audit line: " + line
        pairs = [p.split("=", 1) for p in m.group(3).split(" ")]
        lines.append((m.group(1), m.group(2), dict(pairs), [k for k, _ in pairs]))
    return lines


class AuditTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = ProductSite(CONFIG, log_level="warn isapi_filter:info",
                               modules=Apache.DEFAULT_MODULES + ["authz_host"])
        cls.site.apache.extra_config = cls.site.apache.extra_config + EXTRA_CONFIG.replace(
            "@ROOT@", cls.site.apache.root)
        # Two processes (at least; one per CPU), each accepting on a listening socket of its own,
        # so that the kernel spreads connections over both and the counters are shown to add up
        # across them.
        # Apache makes CPUs / ListenCoresBucketsRatio buckets (whole), and a bucket needs a
        # process of its own to accept on it: the ratio gives two buckets or, on a machine with
        # an odd number of CPUs, three, and there are as many processes.
        cpus = os.cpu_count() or 2
        buckets = max(1, cpus // max(1, cpus // 2))
        cls.site.apache.global_config = (
            f"StartServers {buckets}\nServerLimit {buckets}\nMaxRequestWorkers {8 * buckets}\n"
            f"MinSpareThreads 16\nListenCoresBucketsRatio {max(1, cpus // 2)}")
        cls.site.start()
        cls.secret = cls.site.secret()
        cls.before = cls.scrape_metrics()
        cls.log_start = len(cls.site.error_log())
        cls.results = [cls.send(case) for case in cls.table()]
        cls.after = cls.scrape_metrics()
        time.sleep(0.2)
        cls.log = cls.site.error_log()[cls.log_start:]

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    @classmethod
    def scrape(cls, headers=None):
        return http_get(cls.site.port, STATUS_PATH, headers)

    @classmethod
    def scrape_metrics(cls):
        status, _, body = cls.scrape()
        assert status == 200, (status, body)
        return parse_metrics(body.decode())

    @classmethod
    def cookie(cls, user=DEMO_USER, lifetime=3600):
        return "CORVANE=" + mint_cookie(cls.secret, int(time.time()) + lifetime, user)

    @classmethod
    def table(cls):
        """(name, path, cookie, extra headers, expected status, expected audit fields or None)."""
        wrong = "CORVANE=" + "0" * 32 + mint_cookie(cls.secret, int(time.time()) + 3600,
                                                     DEMO_USER)[32:]
        long_path = "/exchange/" + "a" * 5000
        return [
            ("exempt", "/public/x", None, [], 404, None),
            ("blocked", BLOCKED + "/x", None, [], 403,
             dict(client="127.0.0.1", user="-", path=BLOCKED + "/x", verdict="denied",
                  reason="blocked-path")),
            ("no-cookie", "/exchange/?" + SECRET_QUERY, None, [], 302,
             dict(client="127.0.0.1", user="-", path="/exchange/", verdict="redirect",
                  reason="no-cookie")),
            ("bad-signature", "/exchange/", wrong, [], 302,
             dict(client="127.0.0.1", user="-", path="/exchange/", verdict="redirect",
                  reason="bad-signature")),
            ("expired", "/exchange/", cls.cookie(lifetime=-10), [], 302,
             dict(client="127.0.0.1", user=DEMO_USER, path="/exchange/", verdict="redirect",
                  reason="expired")),
            ("logged-out", "/exchange/logout", cls.cookie(), [], 404,
             dict(client="127.0.0.1", user=DEMO_USER, path="/exchange/logout", verdict="pass",
                  reason="logged-out")),
            ("reissued", "/exchange/", cls.cookie(lifetime=100), [], 200,
             dict(client="127.0.0.1", user=DEMO_USER, path="/exchange/", verdict="pass",
                  reason="reissued")),
            ("authorised", "/exchange/", cls.cookie(), [], 200,
             dict(client="127.0.0.1", user=DEMO_USER, path="/exchange/", verdict="pass",
                  reason="authorised")),
            ("forwarded", "/exchange/", cls.cookie(), [["X-Forwarded-For", FORWARDED]], 200,
             dict(client=FORWARDED, user=DEMO_USER, path="/exchange/", verdict="pass",
                  reason="authorised")),
            ("hostile", "/exchange/a%22b%0Ac%20d%5C%25=x?" + SECRET_QUERY,
             cls.cookie(user=HOSTILE_USER), [], 404,
             dict(client="127.0.0.1", user=HOSTILE_USER_LOGGED,
                  path="/exchange/a%22b%0Ac%20d%5C%25=x", verdict="pass", reason="authorised")),
            ("path-unreadable", long_path, cls.cookie(), [], 403,
             dict(client="127.0.0.1", user=DEMO_USER, path="-", verdict="denied",
                  reason="path-unreadable")),
            ("revoked", "/exchange/", cls.cookie(user="mallory", lifetime=290), [], 302,
             dict(client="127.0.0.1", user="mallory", path="/exchange/", verdict="redirect",
                  reason="revoked")),
            ("background", "/exchange/data", None, [["Sec-Fetch-Mode", "cors"]], 401,
             dict(client="127.0.0.1", user="-", path="/exchange/data", verdict="unauthorized",
                  reason="no-cookie")),
        ]

    @classmethod
    def send(cls, case):
        name, path, cookie, headers, _, _ = case
        pairs = list(headers)
        if cookie is not None:
            pairs.append(["Cookie", cookie])
        status, response_headers, _ = http_get(cls.site.port, path, pairs)
        return name, status, response_headers

    def test_each_case_got_its_answer(self):
        for (name, _, _, _, expected, _), (_, status, _) in zip(self.table(), self.results):
            self.assertEqual(status, expected, name)

    def test_one_audit_line_per_decision_in_order_with_its_fields(self):
        expected = [case[5] for case in self.table() if case[5] is not None]
        lines = audit_lines(self.log)
        self.assertEqual(len(lines), len(expected), "\n".join(str(l) for l in lines))
        for (log_id, client, fields, keys), want in zip(lines, expected):
            with self.subTest(reason=want["reason"], path=want["path"]):
                self.assertEqual(keys, AUDIT_KEYS)
                self.assertEqual(fields, want)
                # Apache's own request context: its client, and a log id.
                self.assertTrue(client.startswith(want["client"] + ":"), client)
                self.assertRegex(log_id, r"^[A-Za-z0-9+/@_-]+$")

    def test_audit_lines_carry_the_request_log_id(self):
        with open(os.path.join(self.site.apache.root, "ids.log")) as f:
            ids = {line.split(" ", 1)[0] for line in f}
        for log_id, _, fields, _ in audit_lines(self.log):
            self.assertIn(log_id, ids, fields)

    def test_no_secret_cookie_or_query_in_the_log(self):
        self.assertNotIn(self.secret, self.log)
        self.assertNotIn("SECRETQUERY42", self.log)
        for _, _, cookie, _, _, _ in self.table():
            if cookie is not None:
                value = cookie.split("=", 1)[1]
                self.assertNotIn(value[:32], self.log)
        self.assertNotIn("CORVANE=", self.log)

    def test_hostile_values_stay_on_one_line_and_parse(self):
        # The line break of the path is escaped, not written: every line of the log that is not
        # one of Apache's starts with a module tag.
        for line in self.log.splitlines():
            self.assertTrue(line.startswith("["), line)
        hostile = [f for _, _, f, _ in audit_lines(self.log)
                   if f["user"] not in (DEMO_USER, "-", "mallory")]
        self.assertEqual(len(hostile), 1)
        self.assertEqual(urllib.parse.unquote(hostile[0]["user"]), HOSTILE_USER)
        self.assertEqual(urllib.parse.unquote(hostile[0]["path"]), '/exchange/a"b\nc d\\%=x')

    def test_counters_count_each_decision(self):
        delta = {k: v - self.before.get(k, 0) for k, v in self.after.items()}
        expected = {}
        for _, _, _, _, _, fields in self.table():
            # A 401 counts under its reason's decision (a redirect's), and as an event.
            verdict = None if fields is None else \
                "redirect" if fields["verdict"] == "unauthorized" else fields["verdict"]
            key = ("decisions", "pass", "exempt") if fields is None else \
                ("decisions", verdict, fields["reason"])
            expected[key] = expected.get(key, 0) + 1
        expected[("decisions", "pass", "exempt")] += 1  # the second scrape itself
        expected[("events", "cookie-reissued")] = 1
        expected[("events", "cookie-cleared")] = 1
        expected[("events", "answered-401")] = 1
        for key, value in delta.items():
            self.assertEqual(value, expected.get(key, 0), key)
        # Every reason the filter declares is served, also at zero.
        reasons = {k[2] for k in self.after if k[0] == "decisions"}
        self.assertEqual(reasons, {"exempt", "blocked-path", "no-cookie", "bad-signature",
                                   "expired", "logged-out", "reissued", "previous-secret",
                                   "authorised",
                                   "path-unreadable", "header-refused", "revoked"})

    def test_promtool_accepts_the_scrape(self):
        status, headers, body = self.scrape()
        self.assertEqual(status, 200)
        content_type = [v for k, v in headers if k.lower() == "content-type"]
        self.assertEqual(content_type, ["text/plain; version=0.0.4; charset=utf-8"])
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool (Debian's prometheus package) is not installed")
        run = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_status_is_refused_to_other_clients(self):
        status, _, body = self.scrape([["X-Forwarded-For", FORWARDED]])
        self.assertEqual(status, 403)
        self.assertNotIn(b"isapi_filter_decisions_total", body)

    def served_by(self, since, count):
        """The processes that served the first `count` /exchange/ requests logged after `since`
        bytes of the access log. Apache logs a request just after answering it: waited for."""
        deadline = time.monotonic() + 10
        while True:
            with open(os.path.join(self.site.apache.root, "pids.log")) as f:
                f.seek(since)
                pids = [line.split()[0] for line in f if line.split()[1:2] == ["/exchange/"]]
            if len(pids) >= count or time.monotonic() > deadline:
                return set(pids[:count])
            time.sleep(0.05)

    def test_counters_add_up_under_32_connections(self):
        before = self.scrape_metrics()
        log_start = os.path.getsize(os.path.join(self.site.apache.root, "pids.log"))
        threads, per_thread = 32, 25
        cookie = self.cookie()
        errors = []

        def load(index):
            try:
                for i in range(per_thread):
                    with_cookie = (index + i) % 2 == 0
                    status, _, _ = http_get(self.site.port, "/exchange/",
                                            [["Cookie", cookie]] if with_cookie else [])
                    if status != (200 if with_cookie else 302):
                        errors.append(status)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        workers = [threading.Thread(target=load, args=(n,)) for n in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(errors, [])
        after = self.scrape_metrics()
        delta = {k: after[k] - before.get(k, 0) for k in after if k[0] == "decisions"}
        sent = threads * per_thread
        self.assertEqual(sum(delta.values()), sent + 1)  # and the scrape itself
        self.assertEqual(delta[("decisions", "pass", "authorised")], sent // 2)
        self.assertEqual(delta[("decisions", "redirect", "no-cookie")], sent // 2)
        # Both processes took part in the load.
        self.assertGreaterEqual(len(self.served_by(log_start, sent)), 2)

    def test_zz_graceful_restart_keeps_counting_and_a_refused_header_warns(self):
        # Last (by name): a user-name header that Apache refuses, read at a graceful restart,
        # then the good configuration again at another one. The counters live in memory that
        # the parent made once: both restarts keep them.
        before = self.scrape_metrics()
        start = len(self.site.error_log())
        config = dict(CONFIG, CookieSecret=self.secret, UsernameHeader="X User")
        self.site.write_raw_config(config_xml(config))
        self.site.apache.graceful()
        status, _, _ = http_get(self.site.port, "/exchange/", [["Cookie", self.cookie()]])
        self.assertEqual(status, 403)
        # With that header every request is refused, the scrape too: back to the good one.
        self.site.write_raw_config(config_xml(dict(CONFIG, CookieSecret=self.secret)))
        self.site.apache.graceful()
        after = self.scrape_metrics()
        for key, value in before.items():
            self.assertGreaterEqual(after[key], value, key)
        self.assertEqual(after[("decisions", "denied", "header-refused")] -
                         before[("decisions", "denied", "header-refused")], 1)
        time.sleep(0.2)
        log = self.site.error_log()[start:]
        warnings = [l for l in log.splitlines() if "OSTRA2003: " in l]
        self.assertEqual(len(warnings), 1, log)
        self.assertIn("[isapi_filter:warn]", warnings[0])
        fields = audit_lines(log)[-1][2]
        self.assertEqual(fields["reason"], "header-refused")
        self.assertEqual(fields["verdict"], "denied")
        self.assertEqual(fields["user"], DEMO_USER)


if __name__ == "__main__":
    unittest.main()
