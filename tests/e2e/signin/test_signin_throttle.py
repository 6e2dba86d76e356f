"""Throttling and timing of the sign-in service, on its own socket with the client addresses
that a front server would pass: bans per address and per (user, address), unknown users
counted alike, a growing delay (never a ban) for one user from many addresses, the reset by a
success, ban expiry, IPv6 per /64, IPv4-mapped as IPv4; and that an unknown user, a wrong
password and a throttled attempt take the same time."""

import os
import socket
import statistics
import subprocess
import time
import unittest

from apache_harness import bin_dir, send_and_read_all
from signin_service import FORM_TOKEN, USERS, StandaloneService, direct_sign_in

BAD_CREDENTIALS = b"The user name or password is incorrect."
BAN_TIME = 2  # seconds


class Throttling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # 3 failures of a pair (12 of an address) in a minute ban for two seconds.
        cls.service = StandaloneService(signin={"SigninBanFailures": "3", "SigninBanWindow": "60",
                                                "SigninBanTime": str(BAN_TIME),
                                                "SigninFailureDelay": "50"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def attempt(self, client, user, password):
        """(result as the audit line says, status, page, seconds)."""
        before = len(self.service.audit())
        status, headers, body, seconds = direct_sign_in(self.service, client, user, password)
        audit = self.service.audit()[before:]
        self.assertEqual(len(audit), 1, audit)
        return audit[0]["result"], status, body, seconds

    def assertResults(self, rows):
        """rows: (client, user, password, expected result)."""
        for client, user, password, expected in rows:
            result, status, body, _ = self.attempt(client, user, password)
            self.assertEqual(result, expected, (client, user))
            if expected == "ok":
                self.assertEqual(status, 302)
            else:
                self.assertEqual(status, 200)
                self.assertIn(BAD_CREDENTIALS, body)

    def test_a_pair_is_banned_and_the_ban_ends(self):
        a, b = "192.0.2.1", "192.0.2.2"
        self.assertResults([
            (a, "alice", "wrong", "bad-credentials"),
            (a, "alice", "wrong", "bad-credentials"),
            (a, "alice", "wrong", "bad-credentials"),
            # Banned: even the right password is refused, without the back end.
            (a, "alice", USERS["alice"], "throttled"),
            # The pair only: the same user elsewhere, another user here.
            (b, "alice", USERS["alice"], "ok"),
            (a, "bob", USERS["bob"], "ok"),
        ])
        time.sleep(BAN_TIME + 0.2)
        self.assertResults([(a, "alice", USERS["alice"], "ok")])

    def test_user_names_are_folded_and_unknown_users_count_alike(self):
        self.assertResults([
            ("192.0.2.8", "CAROL", "wrong", "bad-credentials"),
            ("192.0.2.8", " carol", "wrong", "bad-credentials"),
            ("192.0.2.8", "Carol\t", "wrong", "bad-credentials"),
            ("192.0.2.8", "carol", USERS["carol"], "throttled"),
            ("192.0.2.3", "ghost", "x", "bad-credentials"),
            ("192.0.2.3", "ghost", "y", "bad-credentials"),
            ("192.0.2.3", "ghost", "z", "bad-credentials"),
            ("192.0.2.3", "ghost", "w", "throttled"),
        ])

    def test_a_success_resets_its_pair_only(self):
        c = "192.0.2.4"
        self.assertResults([
            (c, "dave", "wrong", "bad-credentials"),
            (c, "dave", "wrong", "bad-credentials"),
            (c, "dave", USERS["dave"], "ok"),
            (c, "dave", "wrong", "bad-credentials"),
            (c, "dave", "wrong", "bad-credentials"),
            (c, "dave", USERS["dave"], "ok"),
        ])

    def test_an_address_is_banned_for_every_user(self):
        e = "192.0.2.5"
        # Twelve failures on twelve names (none reaches its pair's limit) ban the address.
        self.assertResults([(e, f"spray{i}", "x", "bad-credentials") for i in range(12)])
        self.assertResults([(e, "demo", USERS["demo"], "throttled"),
                            ("192.0.2.6", "demo", USERS["demo"], "ok")])

    def test_one_user_from_many_addresses_is_delayed_not_banned(self):
        rows = [(f"198.51.100.{i}", "erin", "wrong", "bad-credentials") for i in range(1, 6)]
        self.assertResults(rows)
        # Five failures, limit three: the next attempt on the name waits 2 s (0.5 doubled
        # twice), and then signs in.
        result, status, _, seconds = self.attempt("198.51.100.77", "erin", USERS["erin"])
        self.assertEqual((result, status), ("ok", 302))
        self.assertGreaterEqual(seconds, 1.9)

    def test_a_banned_attempt_waits_the_user_names_delay_too(self):
        # Three failures ban the pair and start the name's delay (0.5 s): a banned attempt then
        # takes as long as one the back end is asked for after that delay, not just the floor.
        g = "192.0.2.10"
        self.assertResults([(g, "frank", "wrong", "bad-credentials")] * 3)
        for client, expected in ((g, "throttled"), ("192.0.2.11", "bad-credentials")):
            result, _, _, seconds = self.attempt(client, "frank", "wrong")
            self.assertEqual(result, expected)
            self.assertGreaterEqual(seconds, 0.5 + 0.05, expected)

    def test_ipv6_per_64_and_ipv4_mapped_as_ipv4(self):
        self.assertResults([
            ("2001:db8:1:2::1", "bob", "wrong", "bad-credentials"),
            ("2001:db8:1:2::2", "bob", "wrong", "bad-credentials"),
            ("2001:db8:1:2:aaaa:bbbb:cccc:dddd", "bob", "wrong", "bad-credentials"),
            ("2001:db8:1:2::99", "bob", USERS["bob"], "throttled"),
            ("2001:db8:1:3::1", "bob", USERS["bob"], "ok"),
            ("::ffff:192.0.2.7", "phantom", "x", "bad-credentials"),
            ("::ffff:192.0.2.7", "phantom", "x", "bad-credentials"),
            ("192.0.2.7", "phantom", "x", "bad-credentials"),
            ("192.0.2.7", "phantom", "x", "throttled"),
        ])
        audit = self.service.audit()
        self.assertIn({"client": "192.0.2.7", "user": "phantom", "result": "throttled"}, audit)
        self.assertIn({"client": "2001:db8:1:2::99", "user": "bob", "result": "throttled"}, audit)

    def test_a_throttled_attempt_looks_like_a_wrong_password(self):
        f = "192.0.2.9"
        pages = []
        for password in ("wrong", "wrong", "wrong", "right-or-not"):
            _, status, body, _ = self.attempt(f, "ghost9", password)
            pages.append((status, FORM_TOKEN.sub(b"TOKEN", body)))
        self.assertEqual(self.service.audit()[-1]["result"], "throttled")
        self.assertEqual(pages[3], pages[0])


class BansThroughOstractl(unittest.TestCase):
    def ostractl(self, *args):
        done = subprocess.run([os.path.join(bin_dir(), "ostractl"), *args], capture_output=True,
                              text=True, timeout=30)
        return done.returncode, done.stdout, done.stderr

    def test_list_and_lift(self):
        with StandaloneService(signin={"SigninBanFailures": "2",
                                       "SigninFailureDelay": "20"}) as service:
            socket = ["--socket", service.control_path]
            self.assertEqual(os.stat(service.control_path).st_mode & 0o777, 0o600)
            self.assertEqual(self.ostractl("bans", *socket), (0, "", ""))
            for client, user in (("192.0.2.20", "alice"), ("192.0.2.20", "alice"),
                                 ("2001:db8:5:6::1", "bob"), ("2001:db8:5:6::2", "bob")):
                direct_sign_in(service, client, user, "wrong")
            status, out, _ = self.ostractl("bans", *socket)
            self.assertEqual(status, 0)
            rows = sorted(line.split(" ") for line in out.splitlines())
            self.assertEqual([r[:2] for r in rows],
                             [["192.0.2.20", "alice"], ["2001:db8:5:6::/64", "bob"]])
            self.assertTrue(all(0 < int(r[2]) <= 900 for r in rows), rows)

            self.assertEqual(self.ostractl("unban", "2001:db8:5:6::99", *socket),
                             (0, "lifted 1\n", ""))
            self.assertEqual(direct_sign_in(service, "2001:db8:5:6::3", "bob",
                                            USERS["bob"])[0], 302)
            self.assertEqual(direct_sign_in(service, "192.0.2.20", "alice",
                                            USERS["alice"])[0], 200)  # still banned
            self.assertEqual(self.ostractl("unban", "192.0.2.20", *socket),
                             (0, "lifted 1\n", ""))
            self.assertEqual(direct_sign_in(service, "192.0.2.20", "alice",
                                            USERS["alice"])[0], 302)
            self.assertEqual(self.ostractl("bans", *socket), (0, "", ""))

            status, _, err = self.ostractl("unban", "not-an-address", *socket)
            self.assertEqual(status, 2)
            self.assertIn("not an address", err)
            status, _, err = self.ostractl("bans", "--socket", service.control_path + ".none")
            self.assertEqual(status, 1)
            self.assertIn("cannot reach the sign-in service", err)
            # Never through the proxied socket: the service's HTTP side knows no such page.
            status, _, _ = service.direct("GET", "/exchweb/bin/auth/bans")
            self.assertEqual(status, 404)


def control(path, command):
    """The control socket's whole answer to one command."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(10)
        sock.connect(path)
        return send_and_read_all(sock, command.encode() + b"\n").decode()


class Counters(unittest.TestCase):
    def test_attempts_by_result_and_back_end_latency_pass_promtool(self):
        with StandaloneService(signin={"SigninBanFailures": "2",
                                       "SigninFailureDelay": "20"}) as service:
            for user, password in (("alice", USERS["alice"]), ("alice", "wrong"),
                                   ("alice", "wrong"), ("alice", "wrong"), ("bob", "")):
                direct_sign_in(service, "192.0.2.30", user, password)
            text = control(service.control_path, "metrics")
            done = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            values = dict(line.rsplit(" ", 1) for line in text.splitlines()
                          if line and not line.startswith("#"))
            expected = {"ok": "1", "bad-credentials": "2", "throttled": "1", "bad-input": "1",
                        "account-refused": "0", "backend-error": "0", "refused-csrf": "0"}
            for result, count in expected.items():
                self.assertEqual(values[f'ostra_signin_attempts_total{{result="{result}"}}'],
                                 count, result)
            # Three answers of the back end (the throttled and the bad input never reach it).
            self.assertEqual(values["ostra_signin_backend_seconds_count"], "3")
            self.assertEqual(values['ostra_signin_backend_seconds_bucket{le="+Inf"}'], "3")
            self.assertEqual(values['ostra_signin_backend_seconds_bucket{le="5"}'], "3")


class Timing(unittest.TestCase):
    """Medians of 15 unknown-user, 15 wrong-password and 15 throttled attempts, interleaved,
    under a 400 ms floor and bcrypt at cost 8: within 15 % of one another, none under the
    floor."""

    SAMPLES = 15
    FLOOR = 0.4
    RATIO = 1.15

    def test_refusals_take_the_same_time(self):
        users = {f"user{i}": f"Password-{i}" for i in range(self.SAMPLES)}
        users["hank"] = "Hank-pass-1"
        with StandaloneService(users, cost=8,
                               signin={"SigninBanFailures": "3",
                                       "SigninFailureDelay": str(int(self.FLOOR * 1000))}) as svc:
            # The address banned by failures on twelve other names, none of them delayed, so
            # that hank's throttled attempts wait no user name's delay either (as the unknown
            # and wrong ones wait none).
            for i in range(12):
                direct_sign_in(svc, "192.0.2.50", f"spray{i}", "wrong")
            times = {"unknown": [], "wrong": [], "throttled": []}
            for i in range(self.SAMPLES):
                times["unknown"].append(
                    direct_sign_in(svc, f"203.0.113.{i}", f"nobody{i}", "wrong")[3])
                times["wrong"].append(
                    direct_sign_in(svc, f"203.0.113.{100 + i}", f"user{i}", "wrong")[3])
                times["throttled"].append(
                    direct_sign_in(svc, "192.0.2.50", "hank", users["hank"])[3])
            results = [a["result"] for a in svc.audit()]
            self.assertEqual(results.count("throttled"), self.SAMPLES)
            medians = {k: statistics.median(v) for k, v in times.items()}
            print("medians (s):", {k: round(v, 4) for k, v in medians.items()})
            self.assertGreaterEqual(min(min(v) for v in times.values()), self.FLOOR)
            self.assertLessEqual(max(medians.values()) / min(medians.values()), self.RATIO,
                                 medians)


if __name__ == "__main__":
    unittest.main()
