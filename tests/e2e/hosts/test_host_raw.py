"""The host's handling of a response that the filter writes itself (WriteClient followed by
SF_STATUS_REQ_FINISHED) and of SF_STATUS_REQ_ERROR, over HTTP/1.x, HTTPS, h2c and h2."""

import unittest

from apache_harness import Apache, EchoBackend, curl, header_values, http_get, raw_exchange
from host_cases import DENY_BODY, PROBE, RawResponseCases


class FilterResponses(RawResponseCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = EchoBackend().start()
        cls.addClassCleanup(cls.backend.stop)
        cls.apache = Apache(f"ProxyPass /app/ {cls.backend.url}/\n", filter_path=PROBE, tls=True,
                            http2=True)
        cls.addClassCleanup(cls.apache.cleanup)
        cls.apache.start()

    @property
    def server(self):
        return self.apache

    def test_site_behind_never_sees_a_request_the_filter_answered_or_failed(self):
        before = len(self.backend.received)
        for action in ("redirect", "deny", "error"):
            http_get(self.apache.port, f"/app/x?probe={action}")
        self.assertEqual(len(self.backend.received), before)
        status, _, _ = http_get(self.apache.port, "/app/x?probe=none")
        self.assertEqual(status, 200)
        self.assertEqual(len(self.backend.received), before + 1)

    def test_filter_error_ends_the_request_with_500(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                port = self.apache.tls_port if tls else self.apache.port
                status, headers, _ = http_get(port, "/index.html?probe=error", tls=tls)
                self.assertEqual(status, 500)
                self.assertEqual(header_values(headers, "X-Probe-URL"), [])
        self.assertIn("ISAPIFilter: the filter failed the request", self.apache.error_log())

    def test_http2_client_gets_the_written_response_parsed(self):
        cases = [
            ("h2c with prior knowledge", False, ["--http2-prior-knowledge"]),
            ("h2 over TLS", True, ["--http2"]),
        ]
        for name, tls, args in cases:
            with self.subTest(name):
                version, status, headers, body = curl(self.apache.url("/site/x?probe=redirect", tls=tls), *args)
                self.assertEqual(version, "HTTP/2")
                self.assertEqual(status, 302)
                self.assertEqual(header_values(headers, "Location"), ["/login/page?from=probe"])
                # Only the written cookie: lines the filter added before writing stay out, as
                # over HTTP/1.
                self.assertEqual(header_values(headers, "Set-Cookie"), ["PROBE_RET=%2Fprobe%2Fredirect; path=/;"])
                self.assertEqual(body, b"")

                version, status, headers, body = curl(self.apache.url("/site/x?probe=deny", tls=tls), *args)
                self.assertEqual((version, status), ("HTTP/2", 403))
                self.assertEqual(body, DENY_BODY)
                self.assertEqual(header_values(headers, "Set-Cookie"), [])
                self.assertEqual(header_values(headers, "X-Probe-URL"), [])

    def test_finishing_without_a_response(self):
        # HTTP/1: nothing at all is sent and the connection closes.
        data, closed = raw_exchange(self.apache.port,
                                    b"GET /index.html?probe=finish-silent HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(data, b"")
        self.assertTrue(closed)
        # HTTP/2 needs an answer on the stream: a 500.
        _, status, _, _ = curl(self.apache.url("/index.html?probe=finish-silent"), "--http2-prior-knowledge")
        self.assertEqual(status, 500)

    def test_bytes_written_by_a_filter_that_lets_the_request_go_on_are_dropped(self):
        status, headers, body = http_get(self.apache.port, "/index.html?probe=write-go-on")
        self.assertEqual(status, 200)
        self.assertIn(b"index", body)
        self.assertNotIn(b"Denied", body)
        self.assertIn("its bytes are dropped", self.apache.error_log())

    def test_h2c_upgrade_request_answered_by_the_filter_stays_http1(self):
        version, status, headers, _ = curl(self.apache.url("/site/x?probe=redirect"), "--http2")
        self.assertEqual((version, status), ("HTTP/1.1", 302))
        self.assertEqual(header_values(headers, "Location"), ["/login/page?from=probe"])


if __name__ == "__main__":
    unittest.main()
