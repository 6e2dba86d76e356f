"""Spellings of a path against the filter in front of a real Apache, as an attacker tries them:
the requests that once got past the gate, as a table against the path the backend records,
under the settings that change how Apache reads a path (MergeSlashes Off, AllowEncodedSlashes On
and NoDecode) and over HTTP/1.1 and HTTP/2 (h2c); then a property over generated URLs, over both: whatever
reaches the backend without a session is a login-process path, and the blocked path reaches it
never."""

import random
import subprocess
import unittest
import urllib.parse

from apache_harness import EchoBackend, free_port, header_values, raw_status
from test_product_common import ProductSite

# One virtual host per reading of the path, each on a port of its own; every path is proxied
# to the backend, which records what it receives.
SETTINGS = {
    "default": "",
    "MergeSlashes Off": "MergeSlashes Off",
    "AllowEncodedSlashes On": "AllowEncodedSlashes On",
    "AllowEncodedSlashes NoDecode": "AllowEncodedSlashes NoDecode",
}
MERGE_OFF = {"MergeSlashes Off"}

BLOCKED = "/exchweb/bin/auth/bin"
EXEMPT_PREFIXES = ["/exchweb/bin/auth/" + page for page in
                   ("owalogon.asp", "corvane.css", "image.asp", "message.asp", "reset.asp", "checkuser.asp",
                    "halvet-logo.gif", "owaauth.dll")] + ["/favicon.ico", "/exchange/public/"]

REFUSED = None  # the request never reaches the backend

# request target -> (without a session, with a valid session), each the status and the path the
# backend records (REFUSED: nothing); a dict gives per-setting answers for the session column,
# None any answer that does not reach the blocked path. The blocked path gets the 403 with or
# without a session.
TABLE = [
    ("/exchweb/bin/auth/bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/%20/../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/.../../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/%2e%2e%2e/../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/:x/../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/owalogon.asp/%20/../../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("http:/exchweb/bin/auth/bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("HTTPS:/exchweb/bin/auth/bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth%2Fbin%2Fx.dll", (403, REFUSED), (403, REFUSED)),
    # Merged by the server for its own reading, kept by a backend that does not merge slashes:
    # the blocked folder under one of the two, refused under all settings.
    ("/exchweb/bin/auth/bin//../x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/bin//x/../../x.dll", (403, REFUSED), (403, REFUSED)),
    # A backslash is a name character on Linux: a file of the blocked folder here.
    ("/exchweb/bin/auth/bin/..%5cx.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchange/inbox.asp///../../exchweb/bin/auth/owalogon.asp", (302, REFUSED),
     {"default": (200, "/exchweb/bin/auth/owalogon.asp"),
      "MergeSlashes Off": (200, "/exchange/inbox.asp/exchweb/bin/auth/owalogon.asp"),
      "AllowEncodedSlashes On": (200, "/exchweb/bin/auth/owalogon.asp"),
      "AllowEncodedSlashes NoDecode": (200, "/exchweb/bin/auth/owalogon.asp")}),
    ("/exchange/inbox//../public/x", (302, REFUSED),
     {"default": (200, "/exchange/public/x"), "MergeSlashes Off": (200, "/exchange/inbox/public/x"),
      "AllowEncodedSlashes On": (200, "/exchange/public/x"),
      "AllowEncodedSlashes NoDecode": (200, "/exchange/public/x")}),
    ("/exchweb/bin/auth/owalogon.asp%2F..%2F..%2F..%2F..%2Fexchange/", (302, REFUSED), None),
    ("/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/", (302, REFUSED), None),
    # Controls: a login page passes without a session, the site with one.
    ("/exchweb/bin/auth/owalogon.asp", (200, "/exchweb/bin/auth/owalogon.asp"),
     (200, "/exchweb/bin/auth/owalogon.asp")),
    ("/exchange/inbox", (302, REFUSED), (200, "/exchange/inbox")),
]


# HTTP/2 carries the path in ":path", which must begin with "/" and hold no blank: the server
# resets a stream whose path does not (curl exits with 92), and nothing is served.
STREAM_REFUSED = 0


def invalid_h2_path(target):
    return not target.startswith("/") or " " in target


def h2c_status(port, target, headers):
    args = ["curl", "-sS", "--max-time", "20", "--http2-prior-knowledge", "--path-as-is", "-o", "/dev/null",
            "-w", "%{http_code} %{http_version}", "--request-target", target]
    for k, v in headers:
        args += ["-H", f"{k}: {v}"]
    run = subprocess.run(args + [f"http://127.0.0.1:{port}/"], capture_output=True, text=True)
    if run.returncode == 92 and invalid_h2_path(target):
        return STREAM_REFUSED
    run.check_returncode()
    code, version = run.stdout.split()
    assert version == "2", run.stdout
    return int(code)


def served_path(path):
    """The path the backend received, decoded and lower-cased, without the query."""
    return urllib.parse.unquote(path.split("?", 1)[0], encoding="latin-1").lower()


def merged(path):
    while "//" in path:
        path = path.replace("//", "/")
    return path


class BypassTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = EchoBackend().start()
        cls.ports = {name: free_port() for name in SETTINGS if name != "default"}
        hosts = "".join(f"Listen 127.0.0.1:{cls.ports[name]}\n<VirtualHost 127.0.0.1:{cls.ports[name]}>\n"
                        f"    ServerName localhost\n    {setting}\n    ProxyPass / {cls.backend.url}/\n"
                        f"</VirtualHost>\n"
                        for name, setting in SETTINGS.items() if name != "default")
        cls.site = ProductSite({"UsernameHeader": "X-User", "ExcludedPaths": "/exchange/public/"},
                               extra_config=f"ProxyPass / {cls.backend.url}/\n" + hosts, http2=True, debug=False)
        try:
            cls.site.start()
        except BaseException:
            cls.backend.stop()
            raise
        cls.ports["default"] = cls.site.port
        cls.cookie = cls.site.minted(user="alice")
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls.site.cleanup()
        cls.backend.stop()

    def send(self, send, setting, target, session):
        """Status and the path the backend recorded for this one request (None: nothing)."""
        BypassTest.counter += 1
        ident = str(BypassTest.counter)
        headers = [("X-Id", ident)] + ([("Cookie", self.cookie)] if session else [])
        status = send(self.ports[setting], target, headers)
        records = [doc for doc in self.backend.received if header_values(doc["headers"], "X-Id") == [ident]]
        self.assertLessEqual(len(records), 1)
        if records:
            # Exempt requests pass without a user name, whatever cookie they carry.
            user = header_values(records[0]["headers"], "X-User")
            self.assertIn(user, ([], ["alice"]) if session else ([],), "the user name the backend received")
            return status, records[0]["path"]
        return status, None

    def check_table(self, send):
        for target, without, with_session in TABLE:
            for setting in SETTINGS:
                for session, expected in ((False, without), (True, with_session)):
                    if isinstance(expected, dict):
                        expected = expected[setting]
                    with self.subTest(target=target, setting=setting, session=session):
                        status, path = self.send(send, setting, target, session)
                        if send is h2c_status and not target.startswith("/"):
                            expected = (STREAM_REFUSED, REFUSED)
                        if expected is None:  # not blocked, and whatever Apache makes of it
                            self.assertTrue(path is None or not merged(served_path(path)).startswith(BLOCKED))
                            continue
                        self.assertEqual(status, expected[0])
                        self.assertEqual(None if path is None else path.split("?", 1)[0], expected[1])

    def test_table_over_http1(self):
        self.check_table(raw_status)

    def test_table_over_h2c(self):
        self.check_table(h2c_status)

    @staticmethod
    def generated_urls(count, seed=88):
        rng = random.Random(seed)
        starts = ["/exchweb/bin/auth/owalogon.asp", "/exchweb/bin/auth/", "/exchweb/bin/auth/bin/", "/exchange/",
                  "/exchange/public/", "/favicon.ico", "/Exchweb/BIN/auth/OwaAuth.dll", "http:/exchweb/bin/auth/",
                  "HTTPS:/exchange/public/", "/EXCHWEB/bin/AUTH/corvane.css", "//exchweb//bin//auth//"]
        pieces = [".", "..", "...", "%2e", "%2E%2e", ".%2e", "%2f", "%2F", "%5c", "\\", "/", "//", "///", ";",
                  "..;", ";x=1", ":", ":x", "%20", "%20%20", ". ", "%25", "%2541", "%41", "%3f", "%23", "%3b",
                  "bin", "BIN", "x.dll", "exchange", "owalogon.asp", "owaauth.dll", "public", "%62in", "~", "%7e"]
        urls = []
        while len(urls) < count:
            url = rng.choice(starts) + "".join(rng.choice(pieces) + rng.choice(["/", "", "//"])
                                               for _ in range(rng.randint(0, 5)))
            if rng.random() < 0.2:
                url += "?r=" + rng.choice(pieces)
            urls.append(url)
        return urls

    def check_generated(self, send, urls):
        """Whatever reaches the backend without a session is a login-process or excluded path, the
        blocked path never does; returns how many requests reached it without and with one."""
        passed = {False: 0, True: 0}
        for setting in SETTINGS:
            for url in urls:
                for session in (False, True):
                    status, path = self.send(send, setting, url, session)
                    self.assertLess(status, 500, (setting, url, session))
                    if path is None:
                        continue
                    passed[session] += 1
                    seen = served_path(path)
                    with self.subTest(setting=setting, url=url, session=session, path=path):
                        self.assertFalse(merged(seen).startswith(BLOCKED), "the blocked path reached the backend")
                        if not session:
                            self.assertTrue(any(merged(seen).startswith(p) for p in EXEMPT_PREFIXES),
                                            "a protected path reached the backend without a session")
                            self.assertNotEqual(merged(seen), "/exchweb/bin/auth/owaauth.dll")
                            self.assertNotIn("%2f", path.lower())
                            self.assertNotIn("%5c", path.lower())
        return passed

    def test_generated_urls_need_a_session_outside_the_login_pages(self):
        passed = self.check_generated(raw_status, self.generated_urls(300))
        # Both kinds of request got through in numbers: the property was put to the test.
        self.assertGreater(passed[False], 100)
        self.assertGreater(passed[True], 400)

    def test_generated_urls_over_h2c(self):
        # Fewer of them (each is a curl run of its own), from a seed of their own; only paths
        # that begin with "/" make a stream.
        urls = [url for url in self.generated_urls(160, seed=2) if url.startswith("/")]
        passed = self.check_generated(h2c_status, urls)
        self.assertGreater(passed[False], 40)
        self.assertGreater(passed[True], 160)

if __name__ == "__main__":
    unittest.main()
