"""A small farm on loopback: HAProxy in front of two Apache servers ("a" and "b"), each with the
filter, the one config.xml copied to both and the sample login page, balancing round-robin with
no stickiness. The balancer passes the client address in X-Forwarded-For; each node trusts that
header through mod_remoteip from the balancer's address (127.0.0.1) only. The test's clients
connect from other loopback addresses (127.0.0.2, and 127.0.0.3, which config.xml excludes), so
that the address a node sees tells whether it trusted the header.

Each node names itself in a response header (X-Farm-Node) and in a request header to the shared
echo backend; the balancer names the server it chose in X-Farm-Server, also on the filter's own
redirects, which no module of the node sees. One farm serves every case of the module.

Root only: the nodes' children run as www-data, which must read config.xml through its group.
"""

import grp
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from apache_harness import (EchoBackend, bin_dir, free_port, header_values, read_log,
                            remove_folder, request_on, send_and_read_all)
from test_product_common import (DEMO_PASSWORD, DEMO_USER, LOGIN_PAGE, ProductSite, cookie_signature,
                                 mint_cookie, set_cookie_values, user_shown)

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

BALANCER_ADDRESS = "127.0.0.1"  # the balancer listens here and connects to the nodes from here
CLIENT = "127.0.0.2"  # an ordinary client
EXCLUDED_CLIENT = "127.0.0.3"  # a client whose address config.xml excludes
NODES = ("a", "b")

IDLE_TIME = 300
FARM_CONFIG = {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout", "IdleTime": str(IDLE_TIME),
               "ExcludedAddresses": EXCLUDED_CLIENT}

# What every node adds to the sample site's configuration.
NODE_CONFIG = """
# The balancer's address is the only one whose X-Forwarded-For is believed.
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy {balancer}
Header always set X-Farm-Node {name}
RequestHeader set X-Farm-Node {name}
RequestHeader set X-Client-Seen "expr=%{{REMOTE_ADDR}}"
ProxyPass /app/ {backend}/app/
"""

# Enough workers for the load on each node, and room in the scoreboard for a second generation
# while the first finishes its requests after a graceful restart.
NODE_MPM = "StartServers 2\nServerLimit 6\nThreadLimit 16\nThreadsPerChild 16\nMaxRequestWorkers 48\n"

HAPROXY_CONFIG = """
global
    maxconn 512
    stats socket {socket} mode 600 level admin
    log stdout format raw local0 info

defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    timeout http-keep-alive 10s
    option forwardfor
    # A new connection to the node for each request: Apache's old generation closes its idle
    # kept-alive connections at a graceful restart, and a request that HAProxy sends on one of
    # them at that moment is lost (HAProxy closes the client's connection without an answer).
    option http-server-close
    log global
    option httplog

frontend farm
    bind {balancer}:{port}
    default_backend nodes

backend nodes
    balance roundrobin
    option httpchk GET /exchweb/bin/auth/corvane.css
    http-check expect status 200
    http-response set-header X-Farm-Server %[srv_name]
{servers}
"""


class Balancer:
    """HAProxy in the foreground, in a temporary directory of its own."""

    def __init__(self, nodes):
        self.root = tempfile.mkdtemp(prefix="ostra-haproxy-")
        self.socket_path = os.path.join(self.root, "admin.sock")
        self.conf_path = os.path.join(self.root, "haproxy.cfg")
        self.log_path = os.path.join(self.root, "haproxy.log")
        self.port = free_port()
        servers = "\n".join(
            f"    server {name} 127.0.0.1:{port} source {BALANCER_ADDRESS} check inter 1s"
            for name, port in nodes)
        with open(self.conf_path, "w") as f:
            f.write(HAPROXY_CONFIG.format(socket=self.socket_path, balancer=BALANCER_ADDRESS,
                                          port=self.port, servers=servers))
        self.names = [name for name, _ in nodes]
        self.process = None

    def start(self, timeout=20):
        subprocess.run([HAPROXY, "-c", "-q", "-f", self.conf_path], check=True)
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", self.conf_path], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("haproxy exited:\n" + self.log_text())
            try:
                if all(self.server_stats(name).get("status") == "UP" for name in self.names):
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("haproxy did not see its servers up:\n" + self.log_text())

    def command(self, text):
        """One command on the admin socket; returns the answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            return send_and_read_all(s, text.encode() + b"\n").decode()

    def stats(self):
        """Rows of "show stat", each a dict keyed by the CSV header's field names."""
        lines = [line for line in self.command("show stat").splitlines() if line]
        fields = lines[0].lstrip("# ").split(",")
        return [dict(zip(fields, line.split(","))) for line in lines[1:]]

    def server_stats(self, name):
        for row in self.stats():
            if row.get("pxname") == "nodes" and row.get("svname") == name:
                return row
        return {}

    def log_text(self):
        return read_log(self.log_path)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def cleanup(self):
        self.stop()
        remove_folder(self.root)


def connection(port, source=CLIENT, timeout=15):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))


def request(port, path, *, source=CLIENT, cookie=None, headers=(), method="GET", body=None):
    """One request on a connection of its own from `source`; returns (status, headers, body)."""
    pairs = list(headers) + ([["Cookie", cookie]] if cookie is not None else [])
    return request_on(connection(port, source), method, path, pairs, body)


def one(headers, name):
    values = header_values(headers, name)
    return values[0] if len(values) == 1 else None


def echoed(body):
    """The header pairs that the echo backend received."""
    return json.loads(body)["headers"]


def cookie_pair(headers):
    """The "CORVANE=<value>" of the response's one session Set-Cookie line, or None."""
    lines = set_cookie_values(headers, "CORVANE")
    return lines[0].split(";", 1)[0] if len(lines) == 1 else None


@unittest.skipUnless(os.geteuid() == 0, "root only: the nodes' children run as www-data")
class FarmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(HAPROXY):
            raise AssertionError("haproxy is not installed: run scripts/setup.sh as root")
        grp.getgrnam("www-data")
        cls.backend = EchoBackend().start()
        # Room for the burst of new connections from both nodes (socketserver listens with a
        # backlog of 5, and a dropped SYN costs a second).
        cls.backend.server.socket.listen(128)
        cls.addClassCleanup(cls.backend.stop)

        def node(name, **kwargs):
            site = ProductSite(FARM_CONFIG, extra_config=NODE_CONFIG.format(
                balancer=BALANCER_ADDRESS, name=name, backend=cls.backend.url), **kwargs)
            cls.addClassCleanup(site.cleanup)
            site.apache.global_config = NODE_MPM
            return site

        # The first node's first start writes CookieSecret into its config.xml; that file is
        # the farm's one config.xml, copied to the other node with its mode and group.
        cls.a = node("a").start()
        cls.secret = cls.a.secret()
        assert cls.secret, "the first node wrote no CookieSecret"
        cls.b = node("b", write_config=False)
        subprocess.run(["install", "-m", "0640", "-o", "root", "-g", "www-data",
                        cls.a.config_path, cls.b.config_path], check=True)
        cls.b.start()
        cls.nodes = {"a": cls.a, "b": cls.b}

        cls.balancer = Balancer([(name, site.port) for name, site in cls.nodes.items()])
        cls.addClassCleanup(cls.balancer.cleanup)
        cls.balancer.start()
        cls.port = cls.balancer.port

    # --- helpers -----------------------------------------------------------------------------

    def get(self, path, **kwargs):
        return request(self.port, path, **kwargs)

    def on_node(self, name, path, **kwargs):
        """Sends the request through the balancer until the balancer gives it to node `name`."""
        for _ in range(8):
            status, headers, body = self.get(path, **kwargs)
            if one(headers, "X-Farm-Server") == name:
                return status, headers, body
        self.fail(f"the balancer never chose node {name}")

    def assert_passes_as_user(self, status, headers, body, user=DEMO_USER):
        """A response of the echo backend reached through a node with a valid session."""
        self.assertEqual(status, 200, body)
        node = one(headers, "X-Farm-Node")
        self.assertIn(node, NODES, headers)
        self.assertEqual(one(headers, "X-Farm-Server"), node)
        received = echoed(body)
        self.assertEqual(header_values(received, "X-Farm-Node"), [node])
        self.assertEqual(header_values(received, "X-User"), [user])
        return node

    # --- the farm itself ---------------------------------------------------------------------

    def test_one_config_file_on_every_node(self):
        with open(self.a.config_path, "rb") as f:
            first = f.read()
        www_data = grp.getgrnam("www-data").gr_gid
        for name, site in self.nodes.items():
            with self.subTest(name):
                with open(site.config_path, "rb") as f:
                    self.assertEqual(f.read(), first)
                st = os.stat(site.config_path)
                self.assertEqual(st.st_mode & 0o777, 0o640)
                self.assertEqual((st.st_uid, st.st_gid), (0, www_data))

    def test_sign_in_through_the_balancer_then_both_nodes_pass_as_the_user(self):
        # Not signed in: the node that gets the request sends the browser to the login page.
        status, headers, body = self.get("/exchange/about.html")
        self.assertEqual(status, 302, body)
        self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
        self.assertIn(one(headers, "X-Farm-Server"), NODES)
        return_cookie = [v for v in header_values(headers, "Set-Cookie") if v.startswith("CORVANE_URL=")]
        self.assertEqual(len(return_cookie), 1, headers)
        return_pair = return_cookie[0].split(";", 1)[0]

        status, headers, body = self.get(LOGIN_PAGE)
        self.assertEqual(status, 200, body)
        self.assertIn(b'<form method="post"', body)

        form = urllib.parse.urlencode({"username": DEMO_USER, "password": DEMO_PASSWORD}).encode()
        status, headers, body = self.get(
            LOGIN_PAGE, method="POST", body=form, cookie=return_pair,
            headers=[["Content-Type", "application/x-www-form-urlencoded"]])
        self.assertEqual(status, 302, body)
        self.assertEqual(header_values(headers, "Location"), ["/exchange/about.html"])
        signed_on = one(headers, "X-Farm-Node")
        self.assertIn(signed_on, NODES)
        session = cookie_pair(headers)
        self.assertIsNotNone(session, headers)

        # Round-robin without stickiness: the session's requests land on both nodes, and every
        # one passes as the user, on the proxied backend and on the mailbox page.
        seen = []
        for i in range(6):
            status, headers, body = self.get(f"/app/inbox/{i}", cookie=session)
            seen.append(self.assert_passes_as_user(status, headers, body))
        self.assertEqual(set(seen), set(NODES), seen)
        self.assertTrue(all(seen.count(name) >= 2 for name in NODES), seen)
        pages = []
        for _ in range(4):
            status, headers, body = self.get("/exchange/", cookie=session)
            self.assertEqual(status, 200, body)
            self.assertEqual(user_shown(body), DEMO_USER)
            pages.append(one(headers, "X-Farm-Node"))
        self.assertEqual(set(pages), set(NODES), pages)

    def test_cookie_signed_with_another_secret_passes_on_no_node(self):
        # Control: a cookie signed with another secret passes on no node.
        forged = "CORVANE=" + mint_cookie("another secret", int(time.time()) + 3600, DEMO_USER)
        for name in NODES:
            with self.subTest(name):
                status, headers, body = self.on_node(name, "/app/forged", cookie=forged)
                self.assertEqual(status, 302, body)
                self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])

    # --- client addresses behind the balancer ------------------------------------------------

    FORGED_USER = [["X-User", "forged"]]

    def test_excluded_client_address_behind_the_balancer(self):
        # The excluded address passes without a session on both nodes, without a user name.
        nodes = []
        for i in range(4):
            status, headers, body = self.get(f"/app/excluded/{i}", source=EXCLUDED_CLIENT,
                                             headers=self.FORGED_USER)
            self.assertEqual(status, 200, body)
            received = echoed(body)
            self.assertEqual(header_values(received, "X-Client-Seen"), [EXCLUDED_CLIENT])
            self.assertEqual(header_values(received, "X-User"), [])
            nodes.append(one(headers, "X-Farm-Node"))
        self.assertEqual(set(nodes), set(NODES), nodes)
        for name, site in self.nodes.items():
            self.assertIn(f"[client {EXCLUDED_CLIENT}:", "\n".join(
                line for line in site.error_log().splitlines() if "Path exempt: remote address" in line))
        # Another client of the same balancer is not excluded.
        for name in NODES:
            with self.subTest(name):
                status, headers, body = self.on_node(name, "/app/excluded/x")
                self.assertEqual(status, 302, body)
                self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])

    def test_forged_forwarded_for_is_not_trusted(self):
        forged = [["X-Forwarded-For", EXCLUDED_CLIENT]]
        for name in NODES:
            with self.subTest(name):
                # Through the balancer: the node takes the address the balancer added, the
                # client's own, and so the gate does not exempt it.
                status, headers, body = self.on_node(name, "/app/forged-xff", headers=forged)
                self.assertEqual(status, 302, body)
                self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
                # With a session it passes, and the node saw the real client address.
                session = self.a.minted(secret=self.secret)
                status, headers, body = self.on_node(name, "/app/forged-xff", headers=forged,
                                                     cookie=session)
                self.assertEqual(self.assert_passes_as_user(status, headers, body), name)
                self.assertEqual(header_values(echoed(body), "X-Client-Seen"), [CLIENT])
                # Straight to the node, past the balancer: the header is not believed either.
                status, headers, body = request(self.nodes[name].port, "/app/forged-xff", headers=forged)
                self.assertEqual(status, 302, body)
                status, headers, body = request(self.nodes[name].port, "/app/forged-xff",
                                                headers=forged, cookie=session)
                self.assertEqual(status, 200, body)
                self.assertEqual(header_values(echoed(body), "X-Client-Seen"), [CLIENT])
                # The gate's own account: each of these requests came from the real address.
                lines = [line for line in self.nodes[name].error_log().splitlines()
                         if "Testing path: /app/forged-xff" in line]
                self.assertGreaterEqual(len(lines), 4, lines)
                self.assertTrue(all(f"[client {CLIENT}:" in line for line in lines), lines)

    # --- the session cookie across nodes -----------------------------------------------------

    def test_cookie_reissued_by_one_node_is_accepted_by_the_other(self):
        for first, second in (("a", "b"), ("b", "a")):
            with self.subTest(reissued_by=first, accepted_by=second):
                # 100 of 300 seconds left: inside the refresh window.
                old = "CORVANE=" + mint_cookie(self.secret, int(time.time()) + 100, DEMO_USER)
                before = int(time.time())
                status, headers, body = self.on_node(first, "/app/refresh", cookie=old)
                after = int(time.time())
                self.assertEqual(self.assert_passes_as_user(status, headers, body), first)
                renewed = cookie_pair(headers)
                self.assertIsNotNone(renewed, headers)
                value = renewed[len("CORVANE="):]
                expiry = int(value[32:42])
                self.assertGreaterEqual(expiry, before + IDLE_TIME)
                self.assertLessEqual(expiry, after + IDLE_TIME)
                self.assertEqual(value[:32], cookie_signature(self.secret, expiry, DEMO_USER))

                status, headers, body = self.on_node(second, "/app/refreshed", cookie=renewed)
                self.assertEqual(self.assert_passes_as_user(status, headers, body), second)

    # --- a revocation copied to every node ---------------------------------------------------

    def test_revocation_copied_to_both_nodes_ends_the_session_on_both(self):
        # Another user than the other tests' own, so that they are not disturbed.
        revoked = "CORVANE=" + mint_cookie(self.secret, int(time.time()) + 295, "mallory")
        other = self.a.minted(secret=self.secret)
        for name in NODES:
            self.assertEqual(self.on_node(name, "/app/revoke/before", cookie=revoked)[0], 200)

        with open(self.a.config_path, "rb") as f:
            original = f.read()

        def restore():
            for site in self.nodes.values():
                with open(site.config_path, "wb") as f:
                    f.write(original)
                site.apache.graceful()
        self.addCleanup(restore)

        done = subprocess.run([os.path.join(bin_dir(), "ostractl"), "--config-dir",
                               self.a.filter_dir, "revoke", "mallory"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        # As docs/operating.md has it: the one file copied with its mode and group, each node reloaded.
        subprocess.run(["install", "-m", "0640", "-o", "root", "-g", "www-data",
                        self.a.config_path, self.b.config_path], check=True)
        for site in self.nodes.values():
            site.apache.graceful()

        for name in NODES:
            with self.subTest(name):
                status, headers, body = self.on_node(name, "/app/revoke/after", cookie=revoked)
                self.assertEqual(status, 302, body)
                self.assertEqual(header_values(headers, "Location"), [LOGIN_PAGE])
                status, headers, body = self.on_node(name, "/app/revoke/other", cookie=other)
                self.assertEqual(self.assert_passes_as_user(status, headers, body), name)
                self.assertIn("Ostragate: Revoked session, redirecting to login",
                              self.nodes[name].error_log())

    # --- a graceful reload of one node under load --------------------------------------------

    CONNECTIONS = 32
    MAX_SECONDS = 30  # each connection stops by then whatever happens
    MAX_REQUESTS = 4000  # per connection

    def test_graceful_reload_of_one_node_under_load_loses_no_request(self):
        session = self.a.minted(secret=self.secret)
        stop = threading.Event()
        done = [[] for _ in range(self.CONNECTIONS)]  # per connection: (time, node) of each success
        failures = []
        slowest = [0.0] * self.CONNECTIONS  # per connection: the longest request, in seconds

        def load(index):
            conn = None
            deadline = time.monotonic() + self.MAX_SECONDS
            for n in range(self.MAX_REQUESTS):
                if stop.is_set() or time.monotonic() > deadline:
                    break
                try:
                    if conn is None:
                        conn = connection(self.port)
                    started = time.monotonic()
                    conn.request("GET", f"/app/load/{index}/{n}", headers={"Cookie": session})
                    resp = conn.getresponse()
                    body = resp.read()
                    node = resp.getheader("X-Farm-Node")
                    if (resp.status != 200 or node not in NODES
                            or header_values(echoed(body), "X-User") != [DEMO_USER]):
                        failures.append((index, n, (resp.status, node, body[:200]), time.monotonic()))
                    else:
                        now = time.monotonic()
                        done[index].append((now, node))
                        slowest[index] = max(slowest[index], now - started)
                    if resp.will_close:
                        conn.close()
                        conn = None
                except (OSError, http.client.HTTPException, ValueError) as e:
                    failures.append((index, n, repr(e), time.monotonic()))
                    if conn is not None:
                        conn.close()
                    conn = None
            if conn is not None:
                conn.close()

        summaries_before = self.a.error_log().count("Ostragate: Virtual web path:")
        old_children = self.a.apache.children()
        threads = [threading.Thread(target=load, args=(i,), daemon=True) for i in range(self.CONNECTIONS)]
        for t in threads:
            t.start()
        try:
            # Every connection is under way before the reload.
            warm = time.monotonic() + 10
            while not all(done) and time.monotonic() < warm and not failures:
                time.sleep(0.02)
            time.sleep(0.3)
            signalled = time.monotonic()
            self.a.apache.graceful()
            reloaded = time.monotonic()
            # Until every connection has been served after the reload, and node a's old children
            # are gone: on a busy machine Apache may start its new children a second later.
            settle = time.monotonic() + 15
            while time.monotonic() < settle and not failures and not (
                    all(d and d[-1][0] > reloaded for d in done)
                    and any(node == "a" and t > reloaded for d in done for t, node in d)
                    and not old_children & self.a.apache.children()):
                time.sleep(0.05)
            time.sleep(0.2)
        finally:
            stop.set()
            for t in threads:
                t.join(self.MAX_SECONDS + 10)

        total = sum(len(d) for d in done)
        per_node = {name: sum(1 for d in done for _, node in d if node == name) for name in NODES}
        during = [node for d in done for t, node in d if signalled <= t <= reloaded]
        print(f"\nload: {total} requests on {self.CONNECTIONS} connections, {per_node}; "
              f"graceful reload of node a took {reloaded - signalled:.2f} s, {len(during)} requests "
              f"completed meanwhile ({during.count('a')} by node a); slowest request {max(slowest):.2f} s; "
              f"failures: {len(failures)}")
        for index, n, what, at in failures[:10]:
            print(f"connection {index}, request {n}, {at - signalled:+.3f} s after the signal: {what}")
        self.assertEqual(failures, [])
        # Every connection ran from before the signal until after the new generation served.
        for index, d in enumerate(done):
            self.assertTrue(d and d[0][0] < signalled and d[-1][0] > reloaded, f"connection {index}")
        self.assertGreater(len(during), 0)
        self.assertTrue(any(node == "a" and t > reloaded for d in done for t, node in d))
        # Node a runs new children with the filter loaded again; the balancer never marked it down
        # and answered no request with an error of its own.
        self.assertFalse(old_children & self.a.apache.children())
        self.assertGreater(self.a.error_log().count("Ostragate: Virtual web path:"), summaries_before)
        for name in NODES:
            row = self.balancer.server_stats(name)
            self.assertEqual(row.get("status"), "UP", row)
            self.assertEqual(row.get("chkdown"), "0", row)
            self.assertEqual(row.get("hrsp_5xx"), "0", row)
            self.assertEqual(row.get("econ"), "0", row)
            self.assertEqual(row.get("eresp"), "0", row)


if __name__ == "__main__":
    unittest.main()
