"""The product on nginx: the filter module through ngx_http_isapi_filter_module in front of the
sample site and of a backend that records what reaches it. One nginx serves every case but the
reload: the sample site on its main server, and four servers that proxy every path, one per way
nginx reads and forwards a path (merge_slashes on and off; proxy_pass without a URI part, which
forwards the path as the client sent it, and with one, which forwards nginx's own reading).

- the filter's own answers on the wire, byte for byte, over HTTP/1.1, HTTPS and HTTP/2;
- the spellings of a path that once got past the gate, as a table against the path the backend
  records, over HTTP/1.1 and HTTP/2 (TLS);
- a property over generated URLs, over both: whatever reaches the backend without a session is a
  login-process or excluded path, and the blocked path reaches it never;
- the sample login flow in a headless Chromium;
- a reload under load (its own nginx): no request fails.
"""

import http.client
import os
import subprocess
import threading
import time
import unittest
import urllib.parse

from apache_harness import EchoBackend, curl, free_port, header_values, raw_exchange, raw_status
from nginx_product import NginxSite
# The Apache tests' modules, not their test classes: unittest would run those here too.
import test_product_browser as apache_browser
import test_product_bypass as apache_bypass
from test_product_bypass import BLOCKED, EXEMPT_PREFIXES, merged
from test_product_common import LOGIN_PAGE, set_cookie_values, user_shown
from test_product_wire import ACCESS_DENIED, answer_cases
from web_driver import CHROMEDRIVER, CHROMIUM, WebDriver

REFUSED = None  # the request never reaches the backend

# The servers that proxy every path: merge_slashes, and the URI part of proxy_pass.
SETTINGS = {
    "as sent": ("on", ""),
    "normalized": ("on", "/"),
    "as sent, merge_slashes off": ("off", ""),
    "normalized, merge_slashes off": ("off", "/"),
}
AS_SENT = {"as sent", "as sent, merge_slashes off"}
MERGING = {"as sent", "normalized"}


def forwarded(as_sent, normalized, merge_off_normalized=None):
    """The backend's record per setting: the spelling as sent, or nginx's reading."""
    return {name: (200, as_sent if name in AS_SENT else
                   (normalized if name in MERGING or merge_off_normalized is None else merge_off_normalized))
            for name in SETTINGS}


# request target -> (without a session, with a valid session), each the status and the path the
# backend records (REFUSED: nothing); a dict gives per-setting answers.
TABLE = [
    ("/exchweb/bin/auth/bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/%20/../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/.../../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/%2e%2e%2e/../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/:x/../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/owalogon.asp/%20/../../bin/x.dll", (403, REFUSED), (403, REFUSED)),
    # nginx itself refuses an absolute URL without an authority.
    ("http:/exchweb/bin/auth/bin/x.dll", (400, REFUSED), (400, REFUSED)),
    ("HTTPS:/exchweb/bin/auth/bin/x.dll", (400, REFUSED), (400, REFUSED)),
    ("http://localhost/exchweb/bin/auth/bin/x.dll", (403, REFUSED), (403, REFUSED)),
    # nginx decodes an encoded slash and resolves dot segments across it.
    ("/exchweb/bin/auth%2Fbin%2Fx.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/owalogon.asp%2F..%2F..%2F..%2F..%2Fbin/x.dll", (302, REFUSED),
     forwarded("/exchweb/bin/auth/owalogon.asp%2F..%2F..%2F..%2F..%2Fbin/x.dll", "/bin/x.dll")),
    ("/exchweb/bin/auth/owalogon.asp%2F..%2Fbin%2Fx.dll", (403, REFUSED), (403, REFUSED)),
    # Slashes: merged (nginx's default), "bin//.." leaves the blocked folder; not merged, ".."
    # removes the empty segment and the path stays in it. proxy_pass without a URI part forwards
    # the spelling as sent, which a backend that does not merge slashes reads as the blocked
    # folder, so the filter refuses it under every setting.
    ("/exchweb/bin/auth/bin//../x.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchweb/bin/auth/bin//x/../../x.dll", (403, REFUSED), (403, REFUSED)),
    # A backslash is a name character on Linux: a file of the blocked folder here.
    ("/exchweb/bin/auth/bin/..%5cx.dll", (403, REFUSED), (403, REFUSED)),
    ("/exchange/inbox.asp///../../exchweb/bin/auth/owalogon.asp", (302, REFUSED),
     forwarded("/exchange/inbox.asp///../../exchweb/bin/auth/owalogon.asp", "/exchweb/bin/auth/owalogon.asp",
               "/exchange/inbox.asp/exchweb/bin/auth/owalogon.asp")),
    ("/exchange/inbox//../public/x", (302, REFUSED),
     forwarded("/exchange/inbox//../public/x", "/exchange/public/x", "/exchange/inbox/public/x")),
    ("/exchweb/bin/auth/owalogon.asp%2F..%2F..%2F..%2F..%2Fexchange/", (302, REFUSED),
     forwarded("/exchweb/bin/auth/owalogon.asp%2F..%2F..%2F..%2F..%2Fexchange/", "/exchange/")),
    ("/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/", (302, REFUSED),
     forwarded("/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/",
               "/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/")),
    # Controls: a login page passes without a session, the site with one.
    ("/exchweb/bin/auth/owalogon.asp", (200, "/exchweb/bin/auth/owalogon.asp"),
     (200, "/exchweb/bin/auth/owalogon.asp")),
    ("/exchange/public/x", (200, "/exchange/public/x"), (200, "/exchange/public/x")),
    ("/exchange/inbox", (302, REFUSED), (200, "/exchange/inbox")),
]

STREAM_REFUSED = 0  # an HTTP/2 request that gets no response (curl's status 000)


def h2_statuses(port, requests, batch=120):
    """HTTP/2 over TLS with curl, many requests on one connection per run: [(target, headers)] ->
    statuses (STREAM_REFUSED where no response came)."""
    statuses = []
    for start in range(0, len(requests), batch):
        args = ["curl", "-sS", "-k", "--max-time", "60"]
        for i, (target, headers) in enumerate(requests[start:start + batch]):
            if i:
                args.append("--next")
            args += ["-k", "--http2", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code} %{http_version}\\n",
                     "--request-target", target]
            for k, v in headers:
                args += ["-H", f"{k}: {v}"]
            args.append(f"https://localhost:{port}/")
        run = subprocess.run(args, capture_output=True, text=True)
        lines = run.stdout.split("\n")[:-1]
        assert len(lines) == min(batch, len(requests) - start), (run.stdout, run.stderr)
        for line in lines:
            code, version = line.split()
            assert code == "000" or version == "2", line
            statuses.append(int(code))
    return statuses


def served_path(path):
    """The path the backend received, decoded and lower-cased, without the query."""
    return urllib.parse.unquote(path.split("?", 1)[0], encoding="latin-1").lower()


def backend_readings(path):
    """What a backend may make of a path it received: decoded, and its dot segments resolved once
    with slash runs merged first and once with the empty segments kept until then (a server that
    does not merge slashes reads "a//../b" as "a/b"), slash runs merged for the comparison."""
    decoded = served_path(path)
    readings = []
    for merge_first in (True, False):
        parts = decoded.split("/")[1:]
        segments = []
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            if part == "" and merge_first and not last:
                continue
            if part in (".", ".."):
                if part == ".." and segments:
                    segments.pop()
                if last:
                    segments.append("")
                continue
            segments.append(part)
        readings.append(merged("/" + "/".join(segments)))
    return readings


site = backend = None
ports = {}  # setting -> (plain port, TLS port)


def setUpModule():
    global site, backend
    backend = EchoBackend().start()
    servers = ""
    for name, (merge, uri) in SETTINGS.items():
        plain, tls = free_port(), free_port()
        ports[name] = (plain, tls)
        servers += f"""
    server {{
        listen 127.0.0.1:{plain};
        listen 127.0.0.1:{tls} ssl http2;
        ssl_certificate "@CERT@";
        ssl_certificate_key "@KEY@";
        merge_slashes {merge};
        location / {{ proxy_pass {backend.url}{uri}; }}
    }}
"""
    site = NginxSite({"UsernameHeader": "X-User", "ExcludedPaths": "/exchange/public/",
                      "LogoutPath": "/exchange/logout"}, tls=True, http2=True)
    site.nginx.http_config = servers.replace("@CERT@", site.nginx.cert).replace("@KEY@", site.nginx.key)
    try:
        site.start()
    except BaseException:
        backend.stop()
        raise


def tearDownModule():
    site.cleanup()
    backend.stop()


class Wire(unittest.TestCase):
    """The filter's own answers, byte for byte where HTTP/1.1 carries them."""

    def test_redirect_and_access_denied_are_exact_and_close_the_connection(self):
        for tls in (False, True):
            for name, request, expected in answer_cases(site.minted()):
                with self.subTest(name, tls=tls):
                    port = site.nginx.tls_port if tls else site.port
                    data, closed = raw_exchange(port, request, tls=tls)
                    self.assertEqual(data, expected)
                    self.assertTrue(closed, "connection left open")

    def test_answers_over_http2(self):
        for url, arg in ((site.nginx.url("/exchange/", h2c=True), "--http2-prior-knowledge"),
                         (site.nginx.url("/exchange/", tls=True), "--http2")):
            with self.subTest(url):
                version, status, headers, body = curl(url, arg)
                self.assertEqual((version, status), ("HTTP/2", 302))
                self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
                self.assertEqual(set_cookie_values(headers, "CORVANE_URL"), ["CORVANE_URL=%2Fexchange%2F; path=/;"])
                version, status, _, body = curl(url.replace("/exchange/", "/exchweb/bin/auth/bin/x.dll"), arg)
                self.assertEqual((version, status), ("HTTP/2", 403))
                self.assertEqual(body, ACCESS_DENIED.split(b"\r\n\r\n", 1)[1])

    def test_session_refresh_and_logout_lines_on_every_kind_of_response(self):
        refresh = site.minted(expiry=int(time.time()) + 100)  # inside the refresh window
        cases = [
            ("mailbox page (FastCGI, after the index's internal redirect)", "/exchange/", 200),
            ("static page", "/exchange/about.html", 200),
            ("404", "/exchange/missing", 404),
        ]
        for name, path, status in cases:
            with self.subTest(name):
                got, headers, body = site.get(path, cookie=refresh)
                self.assertEqual(got, status, body)
                self.assertEqual(len(set_cookie_values(headers, "CORVANE")), 1, headers)
        got, headers, _ = site.get("/exchange/logout.html", cookie=site.minted())
        self.assertEqual(got, 200)
        self.assertEqual(set_cookie_values(headers, "CORVANE"),
                         ["CORVANE=; expires=Thursday, 01-Jan-70 00:00:00 GMT; path=/;"])
        _, _, body = site.get("/exchange/", cookie=site.minted(user="alice"))
        self.assertEqual(user_shown(body), "alice")

    def test_proxied_backend_gets_the_filters_user_name_only(self):
        for name in SETTINGS:
            with self.subTest(name):
                ident = f"user-{name}"
                raw_status(ports[name][0], "/exchange/x", [("X-Id", ident), ("X-User", "mallory"),
                                                           ("Cookie", site.minted(user="alice"))])
                raw_status(ports[name][0], "/exchange/public/x", [("X-Id", ident + "-public"),
                                                                  ("X-User", "mallory")])
                records = {header_values(d["headers"], "X-Id")[0]: d for d in backend.received
                           if header_values(d["headers"], "X-Id")}
                self.assertEqual(header_values(records[ident]["headers"], "X-User"), ["alice"])
                self.assertEqual(header_values(records[ident + "-public"]["headers"], "X-User"), [])


class Bypass(unittest.TestCase):
    """The table of spellings and the property over generated URLs."""

    counter = 0

    @classmethod
    def setUpClass(cls):
        cls.cookie = site.minted(user="alice")

    def record_of(self, ident):
        records = [doc for doc in backend.received if header_values(doc["headers"], "X-Id") == [ident]]
        self.assertLessEqual(len(records), 1)
        if not records:
            return None
        # Exempt requests pass without a user name, whatever cookie they carry.
        user = header_values(records[0]["headers"], "X-User")
        self.assertIn(user, ([], ["alice"]), "the user name the backend received")
        return records[0]["path"]

    def run_requests(self, over_h2, requests):
        """[(setting, target, session)] -> [(status, path the backend recorded or None)]."""
        prepared = []
        for setting, target, session in requests:
            Bypass.counter += 1
            ident = f"b{Bypass.counter}"
            headers = [("X-Id", ident)] + ([("Cookie", self.cookie)] if session else [])
            prepared.append((setting, target, headers, ident))
        statuses = []
        if over_h2:
            for setting in SETTINGS:
                mine = [(t, h) for s, t, h, _ in prepared if s == setting]
                statuses += list(zip([p for p in prepared if p[0] == setting], h2_statuses(ports[setting][1], mine)))
            order = {p[3]: i for i, p in enumerate(prepared)}
            statuses.sort(key=lambda pair: order[pair[0][3]])
            statuses = [status for _, status in statuses]
        else:
            statuses = [raw_status(ports[s][0], t, h) for s, t, h, _ in prepared]
        return [(status, self.record_of(ident)) for status, (_, _, _, ident) in zip(statuses, prepared)]

    def check_table(self, over_h2):
        requests, expectations = [], []
        for target, without, with_session in TABLE:
            for setting in SETTINGS:
                for session, expected in ((False, without), (True, with_session)):
                    if isinstance(expected, dict):
                        expected = expected[setting]
                    if over_h2 and not target.startswith("/"):
                        expected = (STREAM_REFUSED, REFUSED)  # ":path" must begin with "/"
                    requests.append((setting, target, session))
                    expectations.append(expected)
        for (setting, target, session), expected, (status, path) in zip(
                requests, expectations, self.run_requests(over_h2, requests)):
            with self.subTest(target=target, setting=setting, session=session):
                if over_h2 and status == 400 and expected[0] == STREAM_REFUSED:
                    status = STREAM_REFUSED  # nginx answers an invalid ":path" with a 400
                self.assertEqual(status, expected[0])
                self.assertEqual(None if path is None else path.split("?", 1)[0], expected[1])

    def test_table_over_http1(self):
        self.check_table(over_h2=False)

    def test_table_over_http2(self):
        self.check_table(over_h2=True)

    def check_generated(self, over_h2, urls):
        """Whatever reaches the backend without a session is a login-process or excluded path, the
        blocked path never does, whichever way the backend reads what it got; returns how many
        requests reached it without and with a session."""
        requests = [(setting, url, session) for setting in SETTINGS for url in urls for session in (False, True)]
        passed = {False: 0, True: 0}
        for (setting, url, session), (status, path) in zip(requests, self.run_requests(over_h2, requests)):
            self.assertLess(status, 500, (setting, url, session))
            if path is None:
                continue
            passed[session] += 1
            with self.subTest(setting=setting, url=url, session=session, path=path):
                for seen in backend_readings(path):
                    self.assertFalse(seen.startswith(BLOCKED), "the blocked path reached the backend")
                    if not session:
                        self.assertTrue(any(seen.startswith(p) for p in EXEMPT_PREFIXES),
                                        "a protected path reached the backend without a session")
                        self.assertNotEqual(seen, "/exchweb/bin/auth/owaauth.dll")
                if not session:
                    self.assertNotIn("%2f", path.lower())
                    self.assertNotIn("%5c", path.lower())
        return passed

    def test_generated_urls_need_a_session_outside_the_login_pages(self):
        passed = self.check_generated(False, apache_bypass.BypassTest.generated_urls(300))
        # Both kinds of request got through in numbers: the property was put to the test.
        self.assertGreater(passed[False], 100)
        self.assertGreater(passed[True], 400)

    def test_generated_urls_over_http2(self):
        urls = [url for url in apache_bypass.BypassTest.generated_urls(200, seed=2) if url.startswith("/")]
        passed = self.check_generated(True, urls)
        self.assertGreater(passed[False], 50)
        self.assertGreater(passed[True], 200)


@unittest.skipUnless(os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER), "chromium and chromedriver needed")
class BrowserFlow(unittest.TestCase):
    def test_whole_flow(self):
        browser = WebDriver()
        try:
            apache_browser.BrowserFlowTest.flow(self, site, browser)
        finally:
            browser.close()


class ReloadUnderLoad(unittest.TestCase):
    """`nginx -s reload` (SIGHUP) while 32 connections send requests, some with a session and some
    without: every request gets its answer, from the old workers or the new ones."""

    CONNECTIONS = 32
    MAX_SECONDS = 30  # each connection stops by then whatever happens
    MAX_REQUESTS = 4000  # per connection
    RELOADS = 2

    def test_reload_under_load_loses_no_request(self):
        with EchoBackend() as echo, NginxSite(server_config=f"location /app/ {{ proxy_pass {echo.url}/; }}",
                                              workers=2, log_level="info") as reloaded_site:
            # nginx opens a connection to the backend for each request: room for all of them at
            # once in the backend's queue (Python's default is 5).
            echo.server.socket.listen(128)
            self.run_load(reloaded_site)

    def run_load(self, s):
        session = s.minted()
        stop = threading.Event()
        done = [[] for _ in range(self.CONNECTIONS)]  # per connection: the time of each answer
        failures = []
        retried = [0]  # requests sent again on a new connection (see below)

        def one(conn, index, n):
            with_session = n % 4 != 3
            conn.request("GET", f"/app/load/{index}/{n}", headers={"Cookie": session} if with_session else {})
            resp = conn.getresponse()
            body = resp.read()
            if with_session:
                ok = resp.status == 200 and b'["X-User", "demo"]' in body
            else:
                ok = resp.status == 302 and resp.getheader("Location") == LOGIN_PAGE
            return ok, resp, body

        def load(index):
            conn = None
            deadline = time.monotonic() + self.MAX_SECONDS
            for n in range(self.MAX_REQUESTS):
                if stop.is_set() or time.monotonic() > deadline:
                    break
                fresh = conn is None
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
                    try:
                        ok, resp, body = one(conn, index, n)
                    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                        # A kept-alive connection that the server closed as the request went out
                        # (an old worker leaving): no byte of an answer came, and a client sends
                        # such a request again on a new connection (RFC 9112, 9.3.1), as browsers
                        # do. A connection opened for this request gets no second chance.
                        if fresh:
                            raise
                        conn.close()
                        retried[0] += 1
                        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
                        ok, resp, body = one(conn, index, n)
                    if not ok:
                        failures.append((index, n, resp.status, body[:200]))
                    else:
                        done[index].append(time.monotonic())
                    if resp.will_close:
                        conn.close()
                        conn = None
                except (OSError, http.client.HTTPException) as e:
                    failures.append((index, n, repr(e)))
                    if conn is not None:
                        conn.close()
                    conn = None
            if conn is not None:
                conn.close()

        threads = [threading.Thread(target=load, args=(i,), daemon=True) for i in range(self.CONNECTIONS)]
        for t in threads:
            t.start()
        reload_times = []
        try:
            warm = time.monotonic() + 10
            while not all(done) and time.monotonic() < warm and not failures:
                time.sleep(0.02)
            time.sleep(0.3)
            for _ in range(self.RELOADS):
                signalled = time.monotonic()
                s.nginx.reload()
                reload_times.append((signalled, time.monotonic()))
                time.sleep(0.3)
            last = reload_times[-1][1]
            settle = time.monotonic() + 10
            while time.monotonic() < settle and not failures and not all(d and d[-1] > last for d in done):
                time.sleep(0.05)
        finally:
            stop.set()
            for t in threads:
                t.join(self.MAX_SECONDS + 10)
        total = sum(len(d) for d in done)
        during = sum(1 for d in done for t in d if any(a <= t <= b for a, b in reload_times))
        print(f"\nload: {total} requests on {self.CONNECTIONS} connections, {self.RELOADS} reloads "
              f"({', '.join(f'{b - a:.2f} s' for a, b in reload_times)}), {during} answered meanwhile; "
              f"{retried[0]} sent again after a kept-alive connection closed; failures: {len(failures)}")
        for failure in failures[:10]:
            print("failure:", failure)
        self.assertEqual(failures, [])
        first = reload_times[0][0]
        for index, d in enumerate(done):
            self.assertTrue(d and d[0] < first and d[-1] > last, f"connection {index}")
        self.assertGreater(during, 0)
        # Each reload started the filter afresh.
        self.assertEqual(s.error_log().count("isapi_filter: loaded"), 1 + self.RELOADS)
        self.assertEqual(s.error_log().count("[emerg]"), 0)


if __name__ == "__main__":
    unittest.main()
