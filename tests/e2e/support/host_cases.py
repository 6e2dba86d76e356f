"""What the Apache host's and the nginx host's tests with the probe filter ask alike: the bytes
the probe writes, and the cases that both servers answer the same way. A test class mixes these in
beside unittest.TestCase and gives `server` (the harness), `get` and `raw_get`."""

import json
import os
import urllib.parse

from apache_harness import curl, header_values, raw_exchange

PROBE = os.path.join(os.environ.get("OSTRA_PROBE_DIR", ""), "probe_filter.so")

# What the probe filter writes for "probe=redirect" and "probe=deny", byte for byte.
REDIRECT = (b"HTTP/1.1 302 Object moved\r\n"
            b"Location: /login/page?from=probe\r\n"
            b"Set-Cookie: PROBE_RET=%2Fprobe%2Fredirect; path=/;\r\n"
            b"\r\n")
DENY_BODY = b"<html><head><title>Denied</title></head><body><h1>No.</h1></body></html>"
DENY = b"HTTP/1.1 403 Access Denied\r\n\r\n" + DENY_BODY

# The response header lines the probe adds.
COOKIES = ["first=1; path=/;", "second=2; path=/;"]

# A CGI program that answers with the HTTP_ variables it was given.
CGI_ENV = """#!/usr/bin/python3
import json, os
print("Content-Type: application/json")
print()
print(json.dumps({k: v for k, v in os.environ.items() if k.startswith("HTTP_")}))
"""


def parse_head(data):
    """Status and [name, value] pairs of the first response in raw bytes."""
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    pairs = [line.split(":", 1) for line in head[1:] if ":" in line]
    return int(head[0].split(" ")[1]), [[k.strip(), v.strip()] for k, v in pairs]


def filter_called(port, host):
    """True when the filter saw a request for /index.html with this Host header."""
    data, _ = raw_exchange(port, f"GET /index.html HTTP/1.1\r\nHost: {host}\r\n"
                                 "Connection: close\r\n\r\n".encode(), timeout=10)
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1")
    assert head.startswith("HTTP/1.1 200"), head
    return "\r\nx-probe-url: /index.html" in head.lower()


def user_headers(pairs):
    """The header lines whose name a backend could map to X_USER."""
    return [[k, v] for k, v in pairs if k.lower().replace("_", "-") == "x-user"]


class RawResponseCases:
    """WriteClient followed by SF_STATUS_REQ_FINISHED, as both servers answer it."""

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
                port = self.server.tls_port if tls else self.server.port
                data, closed = raw_exchange(port, request, tls=tls)
                self.assertEqual(data, expected)
                self.assertTrue(closed, "connection left open")


class RequestCases:
    """What the probe reads and changes, as both servers answer it. `FORGED`: the spellings of
    the user-name header that a client sends to be removed."""

    # The request-line URLs as sent, and what the probe reads of them.
    URL_CASES = [
        ("/index.html?a=1&b=%41", "/index.html?a=1&b=%41"),
        ("/dir/../index.html", "/dir/../index.html"),
        ("//double//slash?x", "//double//slash?x"),
        ("/%7Euser/x%2Fy", "/%7Euser/x%2Fy"),
        ("http://other.example/p/q?z=1", "/p/q?z=1"),
        ("http://other.example:8080/p", "/p"),
        ("http://other.example", "/"),
    ]

    def test_url_is_the_request_line_url_as_sent(self):
        for target, expected in self.URL_CASES:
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
        self.assertIn("holds a line break; not set", self.server.error_log())

    def test_malformed_response_lines_are_refused_whole(self):
        _, headers, _ = self.get("/index.html?probe=bad-lines")
        self.assertEqual(header_values(headers, "X-Probe-Result"), ["FALSE"])
        self.assertEqual(header_values(headers, "X-Good"), [])

    def test_set_header_reaches_a_cgi_program(self):
        for forged in self.FORGED:
            with self.subTest(forged=forged):
                status, _, body = self.get("/cgi-bin/env.py?probe=header", forged)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body).get("HTTP_X_USER"), "probe-user")

    def requests_seen(self, path):
        """How often the probe has seen a request for `path` so far."""
        return self.server.error_log().count(f"probe: request {path}\n")

    def check_added_lines_once(self, cases):
        """Each (name, path, status, a part of the body): the probe's response lines go out
        once, and the filter runs once for the client's request."""
        for name, path, status, body_part in cases:
            with self.subTest(name):
                before = self.requests_seen(path)
                got_status, headers, body = self.get(path)
                self.assertEqual(got_status, status)
                self.assertIn(body_part, body)
                self.assertEqual(header_values(headers, "Set-Cookie"), COOKIES)
                self.assertEqual(header_values(headers, "X-Probe-URL"), [path])
                self.assertEqual(self.requests_seen(path), before + 1,
                                 "the filter must run once per client request")

    def check_added_lines_over_http2(self, cases):
        """Each (name, url, curl's arguments, status): the same over HTTP/2, where curl asks."""
        for name, url, args, status in cases:
            with self.subTest(name):
                parts = urllib.parse.urlsplit(url)
                path = parts.path + ("?" + parts.query if parts.query else "")
                before = self.requests_seen(path)
                version, got_status, headers, _ = curl(url, *args)
                self.assertEqual((version, got_status), ("HTTP/2", status))
                self.assertEqual(header_values(headers, "Set-Cookie"), COOKIES)
                self.assertEqual(self.requests_seen(path), before + 1)

    def backend_headers(self, path, headers, tls=False):
        status, _, body = self.get(path, headers, tls=tls)
        self.assertEqual(status, 200)
        return json.loads(body)["headers"]
