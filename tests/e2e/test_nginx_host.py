"""The nginx host (ngx_http_isapi_filter_module) with the probe filter: what the Apache host's
tests ask of it (test_host_raw, test_host_request, test_host_served_path), on one nginx shared by
the cases: the filter's raw responses over HTTP/1.x, HTTPS and HTTP/2, what the filter reads and
changes, once per client request, and the "URL" server variable against the path nginx serves."""

import json
import os
import random
import socket
import subprocess
import unittest

from apache_harness import EchoBackend, curl, free_port, header_values, http_get, raw_exchange
from nginx_harness import FcgiWrap, Nginx
from test_host_served_path import PIECES as SERVED_PIECES

PROBE = os.path.join(os.environ.get("OSTRA_PROBE_DIR", ""), "probe_filter.so")
# nginx's reading of a path as the fuzzer of the gate models it (hosts/nginx/NginxPathReading.h).
READING_TOOL = os.path.join(os.environ.get("OSTRA_PROBE_DIR", ""), "nginx_path_reading_tool")

# What the probe filter writes for "probe=redirect" and "probe=deny", byte for byte.
REDIRECT = (b"HTTP/1.1 302 Object moved\r\n"
            b"Location: /login/page?from=probe\r\n"
            b"Set-Cookie: PROBE_RET=%2Fprobe%2Fredirect; path=/;\r\n"
            b"\r\n")
DENY_BODY = b"<html><head><title>Denied</title></head><body><h1>No.</h1></body></html>"
DENY = b"HTTP/1.1 403 Access Denied\r\n\r\n" + DENY_BODY

COOKIES = ["first=1; path=/;", "second=2; path=/;"]

CGI_ENV = """#!/usr/bin/python3
import json, os
print("Content-Type: application/json")
print()
print(json.dumps({k: v for k, v in os.environ.items() if k.startswith("HTTP_")}))
"""

SSI_PAGE = '<p>before</p><!--#include virtual="/index.html?probe=cookie" --><p>after</p>\n'


def parse_head(data):
    """Status and [name, value] pairs of the first response in raw bytes."""
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    pairs = [line.split(":", 1) for line in head[1:] if ":" in line]
    return int(head[0].split(" ")[1]), [[k.strip(), v.strip()] for k, v in pairs]


def user_headers(pairs):
    """The header lines whose name a backend could map to X_USER."""
    return [[k, v] for k, v in pairs if k.lower().replace("_", "-") == "x-user"]


backend = fcgi = nginx = None
# Servers that proxy every path, so that nothing changes $uri after the filter (as an index does).
served_ports = {}


def setUpModule():
    global backend, fcgi, nginx
    backend = EchoBackend().start()
    served_ports.update({"merge_slashes on": free_port(), "merge_slashes off": free_port()})
    nginx = Nginx(filter_path=PROBE, tls=True, http2=True, log_level="debug")
    fcgi = FcgiWrap(nginx.root)
    nginx.http_config = f"""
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


def request_count(path):
    """How often the probe has seen a request for path so far."""
    return nginx.error_log().count(f"probe: request {path}\n")


class FilterResponses(unittest.TestCase):
    """WriteClient followed by SF_STATUS_REQ_FINISHED, and SF_STATUS_REQ_ERROR."""

    def test_http1_client_gets_exactly_the_written_bytes_then_the_connection_closes(self):
        # A second request is pipelined behind the first: had the server kept the connection
        # or added anything of its own, more bytes would follow.
        cases = [
            ("redirect over HTTP", "redirect", False, "HTTP/1.1", REDIRECT),
            ("403 page over HTTP", "deny", False, "HTTP/1.1", DENY),
            ("redirect over HTTPS", "redirect", True, "HTTP/1.1", REDIRECT),
            ("403 page over HTTPS", "deny", True, "HTTP/1.1", DENY),
            ("HTTP/1.0 client", "deny", False, "HTTP/1.0", DENY),
            ("proxied path", "redirect", False, "HTTP/1.1", REDIRECT),
        ]
        for name, action, tls, version, expected in cases:
            with self.subTest(name):
                path = "/app/x" if name == "proxied path" else "/site/page.html"
                request = (f"GET {path}?probe={action} {version}\r\nHost: localhost\r\n"
                           "Connection: keep-alive\r\n\r\n"
                           f"GET /index.html {version}\r\nHost: localhost\r\n\r\n").encode()
                port = nginx.tls_port if tls else nginx.port
                data, closed = raw_exchange(port, request, tls=tls)
                self.assertEqual(data, expected)
                self.assertTrue(closed, "connection left open")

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


class RequestThroughHost(unittest.TestCase):
    """What the filter reads and changes while nginx serves a request."""

    def get(self, path, headers=None, tls=False):
        port = nginx.tls_port if tls else nginx.port
        return http_get(port, path, headers, tls=tls)

    def raw_get(self, target, extra=""):
        data, _ = raw_exchange(nginx.port, (
            f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n").encode())
        return parse_head(data)

    # --- reading --------------------------------------------------------------------------

    def test_url_is_the_request_line_url_as_sent(self):
        cases = [
            ("/index.html?a=1&b=%41", "/index.html?a=1&b=%41"),
            ("/dir/../index.html", "/dir/../index.html"),
            ("//double//slash?x", "//double//slash?x"),
            ("/%7Euser/x%2Fy", "/%7Euser/x%2Fy"),
            ("http://other.example/p/q?z=1", "/p/q?z=1"),
            ("http://other.example:8080/p", "/p"),
            ("http://other.example", "/"),
            ("http://other.example?q=1", "/?q=1"),
        ]
        for target, expected in cases:
            with self.subTest(target):
                _, headers = self.raw_get(target)
                self.assertEqual(header_values(headers, "X-Probe-URL"), [expected])

    def test_cookie_headers_are_joined(self):
        cases = [
            ([], "FALSE", ""),
            (["a=1"], "TRUE", "a=1"),
            (["a=1; b=2"], "TRUE", "a=1; b=2"),
            (["a=1", "b=2"], "TRUE", "a=1; b=2"),
            (["a=1", "b=2; c=3", "d=4"], "TRUE", "a=1; b=2; c=3; d=4"),
        ]
        for lines, read, expected in cases:
            with self.subTest(lines=lines):
                extra = "".join(f"Cookie: {c}\r\n" for c in lines)
                _, headers = self.raw_get("/index.html", extra)
                self.assertEqual(header_values(headers, "X-Probe-Cookie-Read")[0].split()[0], read)
                self.assertEqual(header_values(headers, "X-Probe-Cookie"), [expected])

    def test_cookie_header_over_http2_is_joined(self):
        for url, args in ((nginx.url("/index.html", h2c=True), "--http2-prior-knowledge"),
                          (nginx.url("/index.html", tls=True), "--http2")):
            with self.subTest(url):
                _, _, headers, _ = curl(url, args, "-H", "Cookie: a=1", "-H", "Cookie: b=2")
                self.assertEqual(header_values(headers, "X-Probe-Cookie"), ["a=1; b=2"])

    def test_values_of_4096_bytes_or_more_fail(self):
        # The probe reads with a buffer of 4096 bytes: 4095 bytes and the zero byte fit.
        cases = [(4094, "TRUE", 4095), (4095, "TRUE", 4096), (4096, "FALSE", 4097), (5000, "FALSE", 5001)]
        for length, read, size in cases:
            with self.subTest(length=length):
                value = "c=" + "x" * (length - 2)
                status, headers, _ = self.get("/index.html", {"Cookie": value})
                self.assertEqual(status, 200)
                self.assertEqual(header_values(headers, "X-Probe-Cookie-Read"), [f"{read} {size}"])
                self.assertEqual(header_values(headers, "X-Probe-Cookie"), [value if read == "TRUE" else ""])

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

    def backend_headers(self, path, headers, tls=False):
        status, _, body = self.get(path, headers, tls=tls)
        self.assertEqual(status, 200)
        return json.loads(body)["headers"]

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

    def test_set_header_reaches_a_fastcgi_program(self):
        for forged in self.FORGED:
            with self.subTest(forged=forged):
                status, _, body = self.get("/cgi-bin/env.py?probe=header", forged)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body).get("HTTP_X_USER"), "probe-user")

    def test_set_header_with_empty_value_removes_the_header(self):
        for forged in self.FORGED:
            with self.subTest(forged=forged):
                got = self.backend_headers("/app/x?probe=header-remove", forged)
                self.assertEqual(user_headers(got), [])
                status, _, body = self.get("/cgi-bin/env.py?probe=header-remove", forged)
                self.assertNotIn("HTTP_X_USER", json.loads(body))

    def test_set_header_refuses_a_value_with_a_line_break(self):
        for forged in self.FORGED:
            with self.subTest(forged=forged):
                status, headers, body = self.get("/app/x?probe=header-crlf", forged)
                self.assertEqual(status, 200)
                self.assertEqual(header_values(headers, "X-Probe-Result"), ["FALSE"])
                got = json.loads(body)["headers"]
                self.assertEqual(user_headers(got), [])
                self.assertEqual(header_values(got, "X-Injected"), [])
        self.assertIn("holds a line break; not set", nginx.error_log())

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
        for name, path, status, body_part in cases:
            with self.subTest(name):
                before = request_count(path)
                got_status, headers, body = self.get(path)
                self.assertEqual(got_status, status)
                self.assertIn(body_part, body)
                self.assertEqual(header_values(headers, "Set-Cookie"), COOKIES)
                self.assertEqual(header_values(headers, "X-Probe-URL"), [path])
                self.assertEqual(request_count(path), before + 1, "the filter must run once per client request")

    def test_subrequests_are_not_filtered(self):
        before = request_count("/index.html?probe=cookie")
        _, _, body = self.get("/ssi/page.html?x=1")
        self.assertIn(b"index", body)
        self.assertEqual(request_count("/index.html?probe=cookie"), before)

    def test_added_lines_over_http2(self):
        cases = [
            ("h2, 404", nginx.url("/missing?probe=cookie", h2c=True), "--http2-prior-knowledge", 404),
            ("h2 over TLS, static", nginx.url("/index.html?probe=cookie", tls=True), "--http2", 200),
            ("h2 over TLS, proxied", nginx.url("/app/x?probe=cookie", tls=True), "--http2", 200),
        ]
        for name, url, arg, status in cases:
            with self.subTest(name):
                path = url.split(str(nginx.h2c_port if "h2," in name else nginx.tls_port), 1)[1]
                before = request_count(path)
                version, got_status, headers, _ = curl(url, arg)
                self.assertEqual((version, got_status), ("HTTP/2", status))
                self.assertEqual(header_values(headers, "Set-Cookie"), COOKIES)
                self.assertEqual(request_count(path), before + 1)

    def test_malformed_response_lines_are_refused_whole(self):
        _, headers, _ = self.get("/index.html?probe=bad-lines")
        self.assertEqual(header_values(headers, "X-Probe-Result"), ["FALSE"])
        self.assertEqual(header_values(headers, "X-Good"), [])


def exchange(port, target, ident):
    """One request on its own connection; returns (status, served path bytes, or None when the
    filter did not run or the server variable failed)."""
    request = f"GET {target} HTTP/1.1\r\nHost: localhost\r\nX-Id: {ident}\r\nConnection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode("latin-1"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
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
