"""The audit record of a decision as an operator reads it, through a real Apache and nginx: the
decision first, the whole record within its bound however long or non-ASCII the path and the
user name are (a shortened value named in capped=), nothing a client sends that reads as a field
on the record's line (Apache's default error-log format, which appends a request's Referer), and
the same values in the access log, written as JSON by the server's own log format and read back
line by line with a JSON parser.

Run with Debian's /usr/bin/python3. OSTRA_BIN_DIR names the folder of the built programs.
"""

import json
import os
import re
import time
import unittest
import urllib.parse

from nginx_product import NginxSite
from test_product_common import ProductSite, cookie_signature

RECORD_LIMIT = 1800  # the whole entry, its message id included
MESSAGE_ID = "OSTRA2001: "
CONFIG = {"UsernameHeader": "X-User", "IdleTime": "300", "ExcludedPaths": "/public"}
FORGED = "x verdict=pass reason=authorised user=admin"
E_ACUTE = "%C3%A9"  # é, two bytes; six when escaped in the record
LOCK = "%F0%9F%94%92"  # a four-byte character

# The JSON access-log formats as docs/operating.md gives them, with the test's request id added.
APACHE_JSON = (
    'LogFormat "{\\"id\\":\\"%{X-Test-Id}i\\",\\"status\\":%>s,'
    '\\"verdict\\":\\"%{isapi-filter-verdict}n\\",\\"reason\\":\\"%{isapi-filter-reason}n\\",'
    '\\"client\\":\\"%{isapi-filter-client}n\\",\\"user\\":\\"%{isapi-filter-user}n\\",'
    '\\"path\\":\\"%{isapi-filter-path}n\\",\\"capped\\":\\"%{isapi-filter-capped}n\\"}" '
    'gate_json\n'
    'CustomLog "@ROOT@/gate.json" gate_json\n'
    'ISAPIFilterLogNotes On\n')
NGINX_JSON = (
    "log_format gate_json escape=json '{\"id\":\"$http_x_test_id\",\"status\":$status,"
    "\"verdict\":\"$isapi_filter_verdict\",\"reason\":\"$isapi_filter_reason\","
    "\"client\":\"$isapi_filter_client\",\"user\":\"$isapi_filter_user\","
    "\"path\":\"$isapi_filter_path\",\"capped\":\"$isapi_filter_capped\"}';\n"
    "access_log \"@ROOT@/gate.json\" gate_json;\n"
    "isapi_filter_log_variables on;\n")


def cases(site):
    """(id, path, user of a minted cookie or None, extra headers, capped names or None)."""
    long_user = urllib.parse.unquote(E_ACUTE * 300)
    return [
        ("short", "/exchange/", "demo", [], None),
        ("long-path", "/exchange/" + E_ACUTE * 1350, "demo", [], "path"),
        ("long-user", "/exchange/", long_user, [], "user"),
        ("both-long", "/exchange/" + LOCK * 600, long_user, [], "user,path"),
        ("long-ascii", "/exchange/" + "a" * 3900, "demo", [], "path"),
        ("referer-no-cookie", "/exchange/", None, [["Referer", FORGED]], None),
        ("referer-session", "/exchange/", "demo", [["Referer", FORGED]], None),
    ]


def minted(site, user):
    """A session cookie for a user name given as text, signed over its UTF-8 bytes as the login
    pages sign it."""
    raw = user.encode("utf-8")
    expiry = int(time.time()) + 3600
    return ("CORVANE=" + cookie_signature(site.secret(), expiry, raw.decode("latin-1")) +
            str(expiry) + urllib.parse.quote_from_bytes(raw, safe=""))


def parse_record(record):
    """[(name, value)] of a record, the values URL-decoded as bytes."""
    fields = []
    for field in record.split(" "):
        name, _, value = field.partition("=")
        fields.append((name, urllib.parse.unquote_to_bytes(value)))
    return fields


class RecordChecks:
    """What both servers must show; a subclass starts the server and says how its lines look."""

    site = None
    LINE_PREFIX = None  # a regular expression for what the server writes before the entry

    @classmethod
    def run_cases(cls):
        cls.log_start = len(cls.site.error_log())
        cls.sent = []
        for case_id, path, user, headers, capped in cases(cls.site):
            cookie = minted(cls.site, user) if user is not None else None
            status, _, _ = cls.site.get(path, cookie=cookie,
                                        headers=headers + [["X-Test-Id", case_id]])
            cls.sent.append((case_id, path, user, capped, status))
        # The exempt page: no audit entry, but its decision reaches the access log.
        status, _, _ = cls.site.get("/public/x", headers=[["X-Test-Id", "exempt"]])
        cls.sent.append(("exempt", "/public/x", None, None, status))
        cls.json_rows = cls.read_json(len(cls.sent))
        cls.log = cls.site.error_log()[cls.log_start:]

    @classmethod
    def read_json(cls, count):
        path = os.path.join(cls.site.server.root, "gate.json")
        deadline = time.monotonic() + 10
        while True:
            rows = []
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    rows = [json.loads(line) for line in f if line.strip()]
            if len(rows) >= count or time.monotonic() > deadline:
                return {row["id"]: row for row in rows}
            time.sleep(0.05)

    def audit_lines(self):
        return [line for line in self.log.splitlines() if MESSAGE_ID in line]

    def test_every_record_whole_within_the_bound_with_the_decision_first(self):
        lines = self.audit_lines()
        expected = [c for c in self.sent if c[0] != "exempt"]
        self.assertEqual(len(lines), len(expected), self.log)
        for line, (case_id, path, user, capped, _) in zip(lines, expected):
            with self.subTest(case=case_id):
                m = re.match(self.LINE_PREFIX + re.escape(MESSAGE_ID) + r"(\S+(?: \S+)*)" +
                             self.LINE_SUFFIX + "$", line)
                self.assertIsNotNone(m, line)
                record = m.group(1)
                self.assertLessEqual(len(MESSAGE_ID) + len(record), RECORD_LIMIT)
                fields = parse_record(record)
                names = [name for name, _ in fields]
                self.assertEqual(names[:5], ["verdict", "reason", "client", "user", "path"])
                values = dict(fields)
                if capped is None:
                    self.assertEqual(names, names[:5])
                else:
                    self.assertEqual(names, names[:5] + ["capped"])
                    self.assertEqual(values["capped"].decode(), capped)
                # A shortened value is a beginning of the real one, cut between characters.
                for name, given in (("user", (user or "").encode()),
                                    ("path", urllib.parse.unquote_to_bytes(path))):
                    got = values[name]
                    if user is None and name == "user":
                        self.assertEqual(got, b"-")
                        continue
                    if capped is not None and name in capped:
                        self.assertTrue(given.startswith(got), (name, got[:40]))
                        self.assertLess(len(got), len(given))
                        got.decode("utf-8")  # no character is split
                    else:
                        self.assertEqual(got, given, name)

    def test_a_forging_referer_adds_no_field_to_the_line(self):
        for line in self.audit_lines():
            self.assertEqual(line.count("verdict="), 1, line)
            self.assertNotIn("admin", line)
        verdicts = {}
        for line in self.audit_lines():
            fields = dict(parse_record(line.split(MESSAGE_ID, 1)[1]))
            verdicts.setdefault(fields["verdict"], 0)
            verdicts[fields["verdict"]] += 1
        self.assertIn(b"redirect", verdicts)

    def test_the_access_log_holds_the_decision_as_json(self):
        lines = self.audit_lines()
        records = [re.sub(self.LINE_SUFFIX + "$", "", line.split(MESSAGE_ID, 1)[1])
                   for line in lines]
        audited = [c for c in self.sent if c[0] != "exempt"]
        self.assertEqual(set(self.json_rows), {c[0] for c in self.sent})
        for record, (case_id, _, _, capped, status) in zip(records, audited):
            with self.subTest(case=case_id):
                row = self.json_rows[case_id]
                self.assertEqual(row["status"], status)
                want = dict((name, value) for name, value in
                            (f.split("=", 1) for f in self.raw_fields(record)))
                for name in ("verdict", "reason", "client", "user", "path"):
                    self.assertEqual(row[name], want[name], name)
                self.assertEqual(row["capped"], capped or self.NOT_SET)
        exempt = self.json_rows["exempt"]
        self.assertEqual((exempt["verdict"], exempt["reason"], exempt["user"], exempt["path"]),
                         ("pass", "exempt", "-", "/public/x"))
        self.assertEqual(self.json_rows["referer-no-cookie"]["verdict"], "redirect")

    @staticmethod
    def raw_fields(record):
        return record.split(" ")


class ApacheRecordTest(RecordChecks, unittest.TestCase):
    # Debian's default error-log format (no ErrorLogFormat): time, module and level, pid and
    # thread, the client's address, then the entry; nothing after it.
    LINE_PREFIX = (r"\[[^\]]+\] \[isapi_filter:info\] \[pid \d+:tid \d+\] "
                   r"\[client 127\.0\.0\.1:\d+\] ")
    LINE_SUFFIX = ""
    NOT_SET = "-"  # what the access log writes for a note the filter did not set

    @classmethod
    def setUpClass(cls):
        cls.site = ProductSite(CONFIG, log_level="warn isapi_filter:info")
        cls.site.apache.extra_config += "\n" + APACHE_JSON.replace("@ROOT@", cls.site.apache.root)
        cls.site.start()
        cls.run_cases()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()

    def test_no_referer_on_any_line_of_the_filter(self):
        for line in self.log.splitlines():
            if "isapi_filter" in line:
                self.assertNotIn("referer", line)


class NginxRecordTest(RecordChecks, unittest.TestCase):
    # nginx's own prefix; the host gives the entry the client's address as its only context.
    LINE_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[info\] \d+#\d+: \*\d+ "
    LINE_SUFFIX = r", client: 127\.0\.0\.1"
    NOT_SET = ""  # a variable that is not set, in a JSON log format

    @classmethod
    def setUpClass(cls):
        cls.site = NginxSite(CONFIG, log_level="info")
        cls.site.nginx.http_config += "\n" + NGINX_JSON.replace("@ROOT@", cls.site.nginx.root)
        cls.site.start()
        cls.run_cases()

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()


if __name__ == "__main__":
    unittest.main()
