"""The nginx host (ngx_http_isapi_filter_module) with the probe filter: what the Apache host's
tests ask of it (test_host_raw, test_host_request, test_host_served_path), on one nginx shared by
the cases: the filter's raw responses over HTTP/1.x, HTTPS and HTTP/2, what the filter reads and
changes, once per client request, and the "URL" server variable against the path nginx serves."""

import json
import os
import random
import subprocess
import unittest

from apache_harness import EchoBackend, curl, free_port, header_values, http_get, raw_exchange
from host_cases import (CGI_ENV, DENY_BODY, PROBE, REDIRECT, RawResponseCases,
                        RequestCases, parse_head, user_headers)
from nginx_harness import FcgiWrap, Nginx
from test_host_served_path import PIECES as SERVED_PIECES

# nginx's reading of a path as the fuzzer of the gate models it (tests/support/nginx/NginxPathReading.h).
READING_TOOL = os.path.join(os.environ.get("OSTRA_PROBE_DIR", ""), "nginx_path_reading_tool")

SSI_PAGE = '<p>before</p><!--#include virtual="/index.html?probe=cookie" --><p>after</p>\n'


backend = fcgi = nginx = None
# Servers that proxy every path, so that nothing changes $uri after the filter (as an index does).
served_ports = {}


def setUpModule():
    global backend, fcgi, nginx
    backend = EchoBackend().start()
    served_ports.update({"merge_slashes on": free_port(), "merge_slashes off": free_port()})
    nginx = Nginx(filter_path=PROBE, tls=True, http2=True, log_level="debug")
    fcgi = FcgiWrap(nginx.root)
    nginx.http_config = """
    underscores_in_headers on;
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Forwarded-For;
""" + "".join(f"""
    server {{
        listen 127.0.0.1:{port};
        {setting};
        location / {{ proxy_pass {backend.url}; }}
    }}
""" for setting, port in served_ports.items())
    nginx.server_config = f"""
        location /app/ {{ proxy_pass {backend.url}/; }}
        location /raw/ {{ proxy_pass {backend.url}; }}
        location /withdoc/ {{ error_page 404 /errors/404.html; }}
        location /tried/ {{ try_files $uri /index.html; }}
        location /ssi/ {{ ssi on; }}
        location /authd/ {{ auth_request /auth; proxy_pass {backend.url}/; }}
        location = /auth {{ internal; proxy_pass {backend.url}/auth; }}
        location /cgi-bin/ {{
            fastcgi_pass unix:{fcgi.socket};
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {nginx.root}$fastcgi_script_name;
        }}
"""
    nginx.write_doc("errors/404.html", "custom not found\n")
    nginx.write_doc("ssi/page.html", SSI_PAGE)
    fcgi.write_cgi("env.py", CGI_ENV)
    try:
        fcgi.start()
        nginx.start()
    except BaseException:
        nginx.cleanup()
        fcgi.stop()
        backend.stop()
        raise


def tearDownModule():
    nginx.cleanup()
    fcgi.stop()
    backend.stop()


class FilterResponses(RawResponseCases, unittest.TestCase):
    """WriteClient followed by SF_STATUS_REQ_FINISHED, and SF_STATUS_REQ_ERROR."""

    @property
    def server(self):
        return nginx

    def test_a_request_with_a_body_is_answered_and_closed(self):
        request = (b"POST /app/x?probe=redirect HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                   b"\r\nhello")
        data, closed = raw_exchange(nginx.port, request)
        self.assertEqual(data, REDIRECT)
        self.assertTrue(closed)

    def test_site_behind_never_sees_a_request_the_filter_answered_or_failed(self):
        before = len(backend.received)
        for action in ("redirect", "deny", "error"):
            http_get(nginx.port, f"/app/x?probe={action}")
        self.assertEqual(len(backend.received), before)
        status, _, _ = http_get(nginx.port, "/app/x?probe=none")
        self.assertEqual(status, 200)
        self.assertEqual(len(backend.received), before + 1)

    def test_filter_error_ends_the_request_with_500(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                port = nginx.tls_port if tls else nginx.port
                status, headers, _ = http_get(port, "/index.html?probe=error", tls=tls)
                self.assertEqual(status, 500)
                self.assertEqual(header_values(headers, "X-Probe-URL"), [])
        self.assertIn("isapi_filter: the filter failed the request", nginx.error_log())

    def test_http2_client_gets_the_written_response_parsed(self):
        cases = [
            ("h2 without TLS (prior knowledge)", nginx.url("/site/x?probe=", h2c=True), ["--http2-prior-knowledge"]),
            ("h2 over TLS", nginx.url("/site/x?probe=", tls=True), ["--http2"]),
        ]
        for name, url, args in cases:
            with self.subTest(name):
                version, status, headers, body = curl(url + "redirect", *args)
                self.assertEqual(version, "HTTP/2")
                self.assertEqual(status, 302)
                # As written: nginx does not make the relative location absolute.
                self.assertEqual(header_values(headers, "Location"), ["/login/page?from=probe"])
                # Only the written cookie: lines the filter added before writing stay out, as
                # over HTTP/1.
                self.assertEqual(header_values(headers, "Set-Cookie"), ["PROBE_RET=%2Fprobe%2Fredirect; path=/;"])
                self.assertEqual(body, b"")

                version, status, headers, body = curl(url + "deny", *args)
                self.assertEqual((version, status), ("HTTP/2", 403))
                self.assertEqual(body, DENY_BODY)
                self.assertEqual(header_values(headers, "Set-Cookie"), [])
                self.assertEqual(header_values(headers, "X-Probe-URL"), [])

    def test_finishing_without_a_response(self):
        # HTTP/1: nothing at all is sent and the connection closes.
        data, closed = raw_exchange(nginx.port,
                                    b"GET /index.html?probe=finish-silent HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(data, b"")
        self.assertTrue(closed)
        # HTTP/2 needs an answer on the stream: a 500.
        _, status, _, _ = curl(nginx.url("/index.html?probe=finish-silent", h2c=True), "--http2-prior-knowledge")
        self.assertEqual(status, 500)

    def test_bytes_written_by_a_filter_that_lets_the_request_go_on_are_dropped(self):
        status, headers, body = http_get(nginx.port, "/index.html?probe=write-go-on")
        self.assertEqual(status, 200)
        self.assertIn(b"index", body)
        self.assertNotIn(b"Denied", body)
        self.assertIn("its bytes are dropped", nginx.error_log())


class RequestThroughHost(RequestCases, unittest.TestCase):
    """What the filter reads and changes while nginx serves a request."""

    # nginx keeps only the path and query of an absolute URL; an empty path is read as "/".
    URL_CASES = RequestCases.URL_CASES + [("http://other.example?q=1", "/?q=1")]

    @property
    def server(self):
        return nginx

    def get(self, path, headers=None, tls=False):
        port = nginx.tls_port if tls else nginx.port
        return http_get(port, path, headers, tls=tls)

    def raw_get(self, target, extra=""):
        data, _ = raw_exchange(nginx.port, (
            f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n").encode())
        return parse_head(data)

    # --- reading --------------------------------------------------------------------------

    def test_cookie_header_over_http2_is_joined(self):
        for url, args in ((nginx.url("/index.html", h2c=True), "--http2-prior-knowledge"),
                          (nginx.url("/index.html", tls=True), "--http2")):
            with self.subTest(url):
                _, _, headers, _ = curl(url, args, "-H", "Cookie: a=1", "-H", "Cookie: b=2")
                self.assertEqual(header_values(headers, "X-Probe-Cookie"), ["a=1; b=2"])

    def test_remote_addr_is_the_client_address_after_realip(self):
        _, headers, _ = self.get("/index.html")
        self.assertEqual(header_values(headers, "X-Probe-Addr"), ["127.0.0.1"])
        _, headers, _ = self.get("/index.html", {"X-Forwarded-For": "203.0.113.9"})
        self.assertEqual(header_values(headers, "X-Probe-Addr"), ["203.0.113.9"])
        _, _, headers, _ = curl(nginx.url("/index.html", tls=True), "--http2", "-H", "X-Forwarded-For: 203.0.113.7")
        self.assertEqual(header_values(headers, "X-Probe-Addr"), ["203.0.113.7"])

    def test_https_variable_tells_the_secure_port(self):
        _, headers, _ = self.get("/index.html")
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["off"])
        _, headers, _ = self.get("/index.html", tls=True)
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["on"])
        version, _, headers, _ = curl(nginx.url("/index.html", tls=True), "--http2")
        self.assertEqual(version, "HTTP/2")
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["on"])
        version, _, headers, _ = curl(nginx.url("/index.html", h2c=True), "--http2-prior-knowledge")
        self.assertEqual(header_values(headers, "X-Probe-HTTPS"), ["off"])

    # --- request headers for the site behind ------------------------------------------------

    # nginx passes names with "_" on only under underscores_in_headers on (set here), so that
    # every spelling a backend could read as X_USER is sent.
    FORGED = [
        [],
        [("X-User", "forged")],
        [("X_User", "forged")],
        [("x-user", "forged"), ("X_USER", "forged2")],
        [("Accept", "a"), ("X-USER", "forged"), ("Accept-Language", "b"), ("x_user", "forged2")],
    ]

    def test_set_header_replaces_every_client_copy_for_a_proxied_backend(self):
        for forged in self.FORGED:
            for path in ("/app/x?probe=header", "/raw/x?probe=header"):
                for tls in (False, True):
                    with self.subTest(forged=forged, path=path, tls=tls):
                        got = self.backend_headers(path, forged, tls)
                        self.assertEqual(user_headers(got), [["X-User", "probe-user"]])
                        # The other headers are passed on as they came.
                        for name, value in forged:
                            if name.startswith("Accept"):
                                self.assertEqual(header_values(got, name), [value])

    def test_set_header_over_http2(self):
        for url, arg in ((nginx.url("/app/x?probe=header", h2c=True), "--http2-prior-knowledge"),
                         (nginx.url("/app/x?probe=header", tls=True), "--http2")):
            with self.subTest(url):
                _, _, _, body = curl(url, arg, "-H", "X_User: forged", "-H", "x-user: forged2")
                self.assertEqual(user_headers(json.loads(body)["headers"]), [["X-User", "probe-user"]])

    # --- response header lines, once per client request ---------------------------------------

    def test_added_lines_go_out_once_on_every_kind_of_response(self):
        cases = [
            ("static page", "/index.html?probe=cookie", 200, b"index"),
            ("index of a folder (internal redirect)", "/?probe=cookie", 200, b"index"),
            ("proxied response", "/app/x?probe=cookie", 200, b'"path": "/x?probe=cookie"'),
            ("proxied as sent", "/raw/x?probe=cookie", 200, b'"path": "/raw/x?probe=cookie"'),
            ("404", "/missing?probe=cookie", 404, b"Not Found"),
            ("error_page page", "/withdoc/missing?probe=cookie", 404, b"custom not found"),
            ("try_files fallback", "/tried/missing?probe=cookie", 200, b"index"),
            ("FastCGI program", "/cgi-bin/env.py?probe=cookie", 200, b"HTTP_HOST"),
            ("page with an SSI subrequest", "/ssi/page.html?probe=cookie", 200, b"<p>after</p>"),
            ("auth_request subrequest", "/authd/x?probe=cookie", 200, b'"path": "/x?probe=cookie"'),
        ]
        self.check_added_lines_once(cases)

    def test_subrequests_are_not_filtered(self):
        before = self.requests_seen("/index.html?probe=cookie")
        _, _, body = self.get("/ssi/page.html?x=1")
        self.assertIn(b"index", body)
        self.assertEqual(self.requests_seen("/index.html?probe=cookie"), before)

    def test_added_lines_over_http2(self):
        url = nginx.url
        self.check_added_lines_over_http2([
            ("h2, 404", url("/missing?probe=cookie", h2c=True), ["--http2-prior-knowledge"], 404),
            ("h2 over TLS, static", url("/index.html?probe=cookie", tls=True), ["--http2"], 200),
            ("h2 over TLS, proxied", url("/app/x?probe=cookie", tls=True), ["--http2"], 200),
        ])


def exchange(port, target, ident):
    """One request on its own connection; returns (status, served path bytes, or None when the
    filter did not run or the server variable failed)."""
    request = f"GET {target} HTTP/1.1\r\nHost: localhost\r\nX-Id: {ident}\r\nConnection: close\r\n\r\n"
    data, _ = raw_exchange(port, request.encode("latin-1"))
    status, headers = parse_head(data)
    served = header_values(headers, "X-Probe-Served-Path")
    return status, None if not served or served[0] == "(failed)" else bytes.fromhex(served[0])


def served_corpus(count, seed):
    rng = random.Random(seed)
    urls = ["/exchweb/bin/auth/%20/../bin/x.dll", "/exchweb/bin/auth/.../../bin/x.dll",
            "/exchweb/bin/auth%2Fbin%2Fx.dll", "/exchange/inbox.asp///../../exchweb/bin/auth/owalogon.asp",
            "http://localhost/exchweb/bin/auth/bin/x.dll?q=1", "http://localhost", "/a/..;/b", "/a/%2e%2e/b",
            "/a/b%2f..%2f..%2fc", "//exchweb//bin/../x?y=/../..", "http://LocalHost:80/x", "HTTP://a.b/x/../y",
            "http://[::1]/x/%2e%2e/y", "http://a..b/x", "http:///x", "ftp+x://h/x", "http://h.", "http://h?q=/..",
            "http://h:/x", "http://h:8x/y", "/x#frag/../y", "/x/..#f", "/%3f/..", "/a/%25/.."]
    while len(urls) < count:
        url = "/" + "".join(rng.choice(SERVED_PIECES) + rng.choice(["/", "/", "", "//"])
                            for _ in range(rng.randint(1, 7)))
        if rng.random() < 0.2:
            url += "?q=" + rng.choice(SERVED_PIECES)
        urls.append(url)
    return urls


class ServedPath(unittest.TestCase):
    """The "URL" server variable is the path nginx maps and serves ($uri), for a corpus of
    spellings, with merge_slashes on and off; a request nginx refuses never reaches the filter."""

    def test_reading_is_the_path_nginx_serves(self):
        urls = served_corpus(400, seed=8)
        answers = {}
        for name, port in served_ports.items():
            for i, url in enumerate(urls):
                ident = f"served-{name.replace(' ', '_')}-{i}"
                answers[ident] = (name, url, *exchange(port, url, ident))
        logged = {ident: (status, uri) for ident, status, uri in nginx.access_log()}
        read = refused = 0
        for ident, (name, url, status, reading) in answers.items():
            with self.subTest(setting=name, url=url):
                if status == 400:
                    # nginx refused the request line: the filter never saw it.
                    refused += 1
                    self.assertIsNone(reading)
                    continue
                read += 1
                self.assertIsNotNone(reading, "the filter got no reading of a path nginx serves")
                # The access log escapes bytes outside printable ASCII as \xNN.
                logged_uri = logged[ident][1]
                expected = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x22 and b != 0x5C
                                   else "\\x%02X" % b for b in reading)
                self.assertEqual(logged_uri, expected)
                if name == "merge_slashes off":
                    continue
                self.assertNotIn(b"//", reading)
        self.assertGreater(read, 300)
        self.assertGreater(refused, 20)

        # The model of nginx's reading that the fuzzer of the gate uses reads every spelling as
        # nginx did, and refuses what nginx refused.
        pairs = [(name, url, status, reading) for name, url, status, reading in answers.values()]
        lines = "".join(f"{'on' if name.endswith(' on') else 'off'}\t{url.encode('latin-1').hex()}\n"
                        for name, url, _, _ in pairs)
        run = subprocess.run([READING_TOOL], input=lines, capture_output=True, text=True, check=True)
        for (name, url, status, reading), modelled in zip(pairs, run.stdout.split("\n")):
            with self.subTest("model", setting=name, url=url):
                if status == 400:
                    self.assertEqual(modelled, "refused")
                else:
                    self.assertEqual(modelled, reading.hex())


if __name__ == "__main__":
    unittest.main()
