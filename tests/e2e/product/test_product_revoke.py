"""Sessions an administrator ends, excluded addresses that mean what they say, and the 401 for
requests that are not page loads, through the product on a real Apache and a real nginx.

`ostractl revoke` writes the cut-off into the site's config.xml and the server is reloaded; the
old cookie is refused, a new sign-in through the sample login page passes at once, and another
user's session is untouched. Requests for the address table come from chosen loopback
addresses (all of 127.0.0.0/8 is local), so that 127.0.0.1 and 127.0.0.10 can be told apart."""

import os
import socket
import subprocess
import time
import unittest

from apache_harness import bin_dir, header_values, raw_exchange, send_and_read_all
from nginx_product import NginxSite
from test_product_common import DEMO_USER, ProductSite, read_property, set_cookie_values

REVOKED_LINE = "Ostragate: Revoked session, redirecting to login"


def get_from(port, source, path="/exchange/", headers=()):
    """The status of a GET sent from the loopback address `source` (IPv6 when it has a ":")."""
    lines = [f"GET {path} HTTP/1.1", "Host: localhost", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    host = "::1" if ":" in source else "127.0.0.1"
    sock = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
    try:
        data = send_and_read_all(sock, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    finally:
        sock.close()
    return int(data.split(b" ", 2)[1])


def free_dual_stack_port():
    """A port that nothing listens on, on IPv6 and IPv4 alike."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def raw_get(port, path, headers=()):
    lines = [f"GET {path} HTTP/1.1", "Host: localhost", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    data, _ = raw_exchange(port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    return data


class Cases:
    """Mixed into a TestCase that gives make_site(config, dual_stack_port=None) and
    reload(site)."""

    def start(self, config, dual_stack_port=None):
        site = self.make_site(dict({"UsernameHeader": "X-User", "IdleTime": "300"}, **config),
                              dual_stack_port)
        site.start()
        self.addCleanup(site.cleanup)
        return site

    def ostractl(self, site, *args):
        done = subprocess.run([os.path.join(bin_dir(), "ostractl"), "--config-dir",
                               site.filter_dir, *args], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        site.share_with_web_server(site.config_path)
        return done.stdout

    def test_revoked_session_ends_and_a_new_sign_in_passes_at_once(self):
        site = self.start({})
        old = site.login()
        now = int(time.time())
        other = site.minted("bob", now + 250)
        for cookie in (old, other):
            self.assertEqual(site.get("/exchange/", cookie=cookie)[0], 200)

        # In other letter case: names match without regard to it.
        out = self.ostractl(site, "revoke", DEMO_USER.upper())
        self.assertIn("revoked", out)
        entry = read_property(site.config_path, "RevokedSessions")
        self.assertRegex(entry, r"^DEMO:\d{10}$")
        cut_off = int(entry.split(":")[1])
        self.assertAlmostEqual(cut_off, now + 120, delta=30)
        listed = self.ostractl(site, "revoke", "--list")
        self.assertIn("DEMO: cut-off", listed)
        # Before the reload, within the margin, the server still runs on the old list: it
        # re-issues a cookie in its refresh window, as a node not yet reloaded would.
        status, headers, _ = site.get("/exchange/", cookie=site.minted(DEMO_USER, now + 20))
        self.assertEqual(status, 200)
        reissued = set_cookie_values(headers, "CORVANE")
        self.assertEqual(len(reissued), 1, headers)
        self.reload(site)

        cases = [
            ("the old cookie", old, 302),
            ("the old cookie's user, minted to expire inside the refresh window",
             site.minted(DEMO_USER, now + 20), 302),
            # As a node that had not reloaded yet re-issued it just before the cut-off.
            ("re-issued by a node not yet reloaded", site.minted(DEMO_USER, cut_off - 1 + 300),
             302),
            ("re-issued by this server before its reload", reissued[0].split(";", 1)[0], 302),
            ("another user", other, 200),
            ("a new sign-in", site.login(), 200),
        ]
        for name, cookie, status in cases:
            with self.subTest(name):
                got, headers, body = site.get("/exchange/", cookie=cookie)
                self.assertEqual(got, status, body)
                if status == 302:
                    self.assertEqual(header_values(headers, "Location"),
                                     ["/exchweb/bin/auth/owalogon.asp"])
        self.assertIn(REVOKED_LINE, site.error_log())

    def test_entries_that_ran_out_refuse_nothing_and_go_at_the_next_save(self):
        now = int(time.time())
        # The demo user's limit (cut-off + IdleTime) passed a hundred seconds ago; carol's holds.
        spent, in_force = f"{DEMO_USER}:{now - 400}", f"carol:{now + 60}"
        site = self.start({"RevokedSessions": f"{spent};{in_force}"})
        self.assertEqual(site.get("/exchange/", cookie=site.login())[0], 200)
        self.assertEqual(site.get("/exchange/", cookie=site.minted("carol", now + 200))[0], 302)
        self.ostractl(site, "set", "DefaultPath=/exchange/inbox")
        self.assertEqual(read_property(site.config_path, "RevokedSessions"), in_force)

    def test_address_entries(self):
        # Clients of the site's IPv4 listener, and of a listener on [::]: an IPv4 client there
        # (nginx names it ::ffff:127.0.0.1) and IPv6 clients from ::1.
        ipv4, dual = "IPv4 listener", "dual-stack listener"
        cases = [
            ("exact address", ipv4, "127.0.0.1", {"127.0.0.1": 200, "127.0.0.10": 302}),
            ("exact address, longer client", ipv4, "127.0.0.1", {"127.0.0.100": 302}),
            ("CIDR network", ipv4, "127.0.0.0/28", {"127.0.0.1": 200, "127.0.0.10": 200,
                                                    "127.0.0.16": 302}),
            ("IPv4 beginning", ipv4, "127.0.", {"127.0.0.1": 200, "127.0.1.1": 200,
                                                "127.1.0.1": 302}),
            ("host bits set: skipped", ipv4, "127.0.0.1/8", {"127.0.0.1": 302}),
            ("no trailing dot: skipped", ipv4, "127.0.0", {"127.0.0.1": 302}),
            ("IPv6 network", ipv4, "2001:db8::/32", {"127.0.0.1": 302}),
            ("IPv4 address, IPv4 client", dual, "127.0.0.1", {"127.0.0.1": 200, "::1": 302}),
            ("IPv4-mapped entry", dual, "::ffff:127.0.0.1", {"127.0.0.1": 200, "::1": 302}),
            ("IPv4 network", dual, "127.0.0.0/8", {"127.0.0.1": 200, "::1": 302}),
            ("exact IPv6 address", dual, "::1", {"::1": 200, "127.0.0.1": 302}),
            ("IPv6 network", dual, "::/127", {"::1": 200, "127.0.0.1": 302}),
            ("another IPv6 network", dual, "2001:db8::/32", {"::1": 302}),
        ]
        dual_stack_port = free_dual_stack_port()
        site = self.start({"ExcludedAddresses": "192.0.2.1"}, dual_stack_port=dual_stack_port)
        ports = {ipv4: site.port, dual: dual_stack_port}
        for name, listener, entries, expected in cases:
            with self.subTest(name, listener=listener):
                site.write_config(dict(site.config, ExcludedAddresses=entries))
                self.reload(site)
                for source, status in expected.items():
                    self.assertEqual(get_from(ports[listener], source), status, source)
        log = site.error_log()
        self.assertIn('OSTRA1007: ExcludedAddresses entry "127.0.0.1/8" is a network with host '
                      'bits set', log)
        self.assertIn('OSTRA1007: ExcludedAddresses entry "127.0.0" is neither', log)

    def test_401_for_requests_that_are_not_page_loads(self):
        site = self.start({})
        off_plain = raw_get(site.port, "/exchange/inbox")
        off_cors = raw_get(site.port, "/exchange/inbox", [("Sec-Fetch-Mode", "cors")])
        off_xhr = raw_get(site.port, "/exchange/inbox", [("X-Requested-With", "XMLHttpRequest")])
        # Off (the default): the same redirect, byte for byte.
        self.assertTrue(off_plain.startswith(b"HTTP/1.1 302 "), off_plain)
        self.assertEqual(off_cors, off_plain)
        self.assertEqual(off_xhr, off_plain)

        site.write_config(dict(site.config, BackgroundRequests401="true"))
        self.reload(site)
        expected_401 = (b"HTTP/1.1 401 Unauthorized\r\n"
                        b"WWW-Authenticate: Cookie realm=\"Ostragate\"\r\n"
                        b"X-Login-Location: /exchweb/bin/auth/owalogon.asp\r\n"
                        b"Cache-Control: no-store\r\n"
                        b"Content-Type: text/plain; charset=us-ascii\r\n"
                        b"\r\n"
                        b"Login required\n")
        cases = [
            ("navigate", [("Sec-Fetch-Mode", "navigate")], False),
            ("no mark", [], False),
            ("cors", [("Sec-Fetch-Mode", "cors")], True),
            ("no-cors", [("Sec-Fetch-Mode", "no-cors")], True),
            ("same-origin", [("Sec-Fetch-Mode", "same-origin")], True),
            ("XMLHttpRequest", [("X-Requested-With", "XMLHttpRequest")], True),
        ]
        for name, headers, answered_401 in cases:
            with self.subTest(name):
                data = raw_get(site.port, "/exchange/inbox", headers)
                if answered_401:
                    self.assertEqual(data, expected_401)
                else:
                    self.assertEqual(data, off_plain)
        with self.subTest("expired cookie"):
            data = raw_get(site.port, "/exchange/inbox",
                           [("Sec-Fetch-Mode", "cors"),
                            ("Cookie", site.minted(DEMO_USER, int(time.time()) - 5))])
            self.assertEqual(data, expected_401)
        with self.subTest("valid session"):
            status, _, _ = site.get("/exchange/", cookie=site.login(),
                                    headers=[["Sec-Fetch-Mode", "cors"]])
            self.assertEqual(status, 200)


class ApacheTest(Cases, unittest.TestCase):
    def make_site(self, config, dual_stack_port=None):
        listen = f"Listen [::]:{dual_stack_port}" if dual_stack_port else ""
        return ProductSite(config, extra_config=listen)

    def reload(self, site):
        site.apache.graceful()


class NginxTest(Cases, unittest.TestCase):
    def make_site(self, config, dual_stack_port=None):
        listen = f"listen [::]:{dual_stack_port} ipv6only=off;" if dual_stack_port else ""
        return NginxSite(config, debug=True, server_config=listen)

    def reload(self, site):
        site.nginx.reload()


if __name__ == "__main__":
    unittest.main()
