"""Mixed load through a real Apache with the filter in front of the sample site, checking the
verdict of every request: valid, missing, tampered and expired session cookies, cookies due for
a refresh, exempt pages and the blocked path in many spellings, from many connections at once.
Reports requests, wrong verdicts, 5xx answers, errors and the resident memory of Apache's
children over the run. Not a test: bench/reliability.sh runs it.

    /usr/bin/python3 bench/gate_load.py [--seconds 60] [--connections 64]
    (OSTRA_BIN_DIR and OSTRA_EXAMPLES_HTDOCS as for the end-to-end tests; default build/)
"""

import argparse
import asyncio
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "support"))
os.environ.setdefault("OSTRA_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))
os.environ.setdefault("OSTRA_EXAMPLES_HTDOCS", os.path.join(HERE, "..", "build", "examples", "htdocs"))

from test_product_common import ProductSite, mint_cookie  # noqa: E402

PROTECTED = "/exchange/about.html"
EXEMPT = "/exchweb/bin/auth/corvane.css"
BLOCKED_SPELLINGS = [
    "/exchweb/bin/auth/bin/x.dll", "/exchweb/bin/auth/%20/../bin/x.dll", "/exchweb/bin/auth/.../../bin/x.dll",
    "/exchweb/bin/auth/%2e%2e%2e/../bin/x.dll", "/exchweb/bin/auth/:x/../bin/x.dll",
    "/exchweb/bin/auth/owalogon.asp/%20/../../bin/x.dll", "http:/exchweb/bin/auth/bin/x.dll",
    "HTTPS:/exchweb/bin/auth/bin/x.dll", "/EXCHWEB//bin/auth/%62in/x.dll", "/exchweb/bin/auth/bin/..;/x",
]
# Protected pages spelled to look like login pages: without a session, the login page.
DISGUISED = [
    "/exchweb/bin/auth/owalogon.asp/../../../../exchange/about.html",
    "/exchweb/bin/auth/owalogon.asp//..//..//..//..//exchange/about.html",
    "/exchweb/bin/auth/owalogon.asp%2f..%2f..%2f..%2f..%2fexchange/about.html",
    "/exchweb/bin/auth/owalogon.asp/..;/..;/..;/..;/exchange/about.html",
    "/exchweb/bin/auth/owaauth.dll",
]


class Classes:
    """Each kind of request: (name, target, cookie or None, expected status)."""

    def __init__(self, secret):
        self.secret = secret

    def pick(self, rng):
        now = int(time.time())
        valid = "CORVANE=" + mint_cookie(self.secret, now + 1500, "alice")
        kind = rng.randrange(9)
        if kind == 0:
            return "valid", PROTECTED, valid, 200
        if kind == 1:
            # Fewer than IdleTime - 10 seconds left: re-issued on the way.
            return "refresh", PROTECTED, "CORVANE=" + mint_cookie(self.secret, now + 100, "alice"), 200
        if kind == 2:
            return "missing", PROTECTED, None, 302
        if kind == 3:
            value = mint_cookie(self.secret, now + 1500, "alice")
            return "tampered", PROTECTED, "CORVANE=" + value[:5] + ("0" if value[5] != "0" else "1") + value[6:], 302
        if kind == 4:
            return "expired", PROTECTED, "CORVANE=" + mint_cookie(self.secret, now - 5, "alice"), 302
        if kind == 5:
            return "exempt", EXEMPT, None, 200
        if kind == 6:
            return "blocked", rng.choice(BLOCKED_SPELLINGS), valid, 403
        if kind == 7:
            return "blocked without session", rng.choice(BLOCKED_SPELLINGS), None, 403
        return "disguised", rng.choice(DISGUISED), None, 302


class Stats:
    def __init__(self):
        self.requests = 0
        self.wrong = {}
        self.server_errors = 0
        self.errors = 0
        self.error_kinds = {}
        self.keepalive_closes = 0
        self.by_class = {}
        self.refreshed = 0


async def read_response(reader):
    """Status, headers (lower-case names) and whether the server closes the connection."""
    status_line = await reader.readline()
    if not status_line:
        raise ConnectionError("closed before a response")
    status = int(status_line.split(b" ", 2)[1])
    headers = {}
    set_cookies = []
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
        if name.strip().lower() == "set-cookie":
            set_cookies.append(value.strip())
    length = headers.get("content-length")
    if length is not None:
        await reader.readexactly(int(length))
        closes = headers.get("connection", "").lower() == "close"
    else:
        await reader.read()  # the filter's own answers end with the connection
        closes = True
    return status, set_cookies, closes


async def client(port, deadline, stats, seed, classes):
    rng = random.Random(seed)
    reader = writer = None
    served = 0  # requests served on the current connection
    retry = None
    while time.monotonic() < deadline:
        name, target, cookie, expected = retry or classes.pick(rng)
        retry = None
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                served = 0
            request = f"GET {target} HTTP/1.1\r\nHost: localhost\r\n"
            if cookie:
                request += f"Cookie: {cookie}\r\n"
            writer.write((request + "\r\n").encode("latin-1"))
            await writer.drain()
            status, set_cookies, closes = await read_response(reader)
        except (OSError, ConnectionError, asyncio.IncompleteReadError, ValueError, IndexError) as e:
            if writer is not None:
                writer.close()
            reader = writer = None
            if served and isinstance(e, (ConnectionError, asyncio.IncompleteReadError)):
                # The server closed an idle keep-alive connection as the request went out (the
                # event MPM reclaims them when many connections close); a client sends the
                # request again on a new connection, as browsers do.
                stats.keepalive_closes += 1
                retry = (name, target, cookie, expected)
                continue
            stats.errors += 1
            kind = f"{type(e).__name__}: {e}"[:80]
            stats.error_kinds[kind] = stats.error_kinds.get(kind, 0) + 1
            continue
        stats.requests += 1
        served += 1
        stats.by_class[name] = stats.by_class.get(name, 0) + 1
        if status >= 500:
            stats.server_errors += 1
        if status != expected:
            stats.wrong[(name, target, status)] = stats.wrong.get((name, target, status), 0) + 1
        if name == "refresh" and any(c.startswith("CORVANE=") and "HttpOnly" in c for c in set_cookies):
            stats.refreshed += 1
        if closes:
            writer.close()
            reader = writer = None
    if writer is not None:
        writer.close()


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


async def sample_memory(apache, deadline, samples):
    while time.monotonic() < deadline:
        samples.append((time.monotonic(), {pid: rss_kib(pid) for pid in apache.children()}))
        await asyncio.sleep(5)


async def run(site, seconds, connections):
    classes = Classes(site.secret())
    stats = Stats()
    samples = []
    deadline = time.monotonic() + seconds
    started = time.monotonic()
    await asyncio.gather(sample_memory(site.apache, deadline, samples),
                         *(client(site.port, deadline, stats, i, classes) for i in range(connections)))
    samples.append((time.monotonic(), {pid: rss_kib(pid) for pid in site.apache.children()}))
    return stats, samples, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()

    site = ProductSite({"UsernameHeader": "X-User", "IdleTime": "1800"}, debug=False)
    # Enough workers for every connection, and a fixed set of children: no process starts or
    # stops during the run, so their memory can be compared from start to end.
    site.apache.global_config = ("StartServers 2\nServerLimit 2\nThreadLimit 64\nThreadsPerChild 64\n"
                                 "MaxRequestWorkers 128\nMinSpareThreads 1\nMaxSpareThreads 128\n"
                                 "MaxConnectionsPerChild 0\n")
    with site:
        stats, samples, elapsed = asyncio.run(run(site, args.seconds, args.connections))
        errors_in_log = [l for l in site.error_log().splitlines() if ":error]" in l or ":crit]" in l
                         or "AH00052" in l or "segfault" in l.lower()]

    print(f"load: {args.connections} connections for {elapsed:.1f} s")
    print(f"requests: {stats.requests} ({stats.requests / elapsed:.0f}/s)")
    for name, count in sorted(stats.by_class.items()):
        print(f"  {name}: {count}")
    print(f"refreshed cookies seen: {stats.refreshed} (HttpOnly re-issue on 'refresh' requests)")
    print(f"wrong verdicts: {sum(stats.wrong.values())}")
    for (name, target, status), count in sorted(stats.wrong.items())[:20]:
        print(f"  {name} {target} -> {status}: {count}")
    print(f"5xx answers: {stats.server_errors}")
    print(f"idle keep-alive connections closed by the server as a request went out (sent again): "
          f"{stats.keepalive_closes}")
    print(f"connection errors: {stats.errors}")
    for kind, count in sorted(stats.error_kinds.items()):
        print(f"  {kind}: {count}")
    print(f"error-log lines at error level or worse: {len(errors_in_log)}")
    for line in errors_in_log[:10]:
        print("  " + line)
    print("resident memory of Apache's children (KiB), every 5 s:")
    pids = sorted({pid for _, s in samples for pid in s})
    t0 = samples[0][0]
    for t, s in samples:
        print(f"  {t - t0:5.0f} s  " + "  ".join(f"{pid}:{s.get(pid)}" for pid in pids))
    # Growth after the warm-up (the first sample is taken before any request).
    if len(samples) > 2:
        base = samples[1][1]
        last = samples[-1][1]
        growth = {pid: (last.get(pid) or 0) - (base.get(pid) or 0) for pid in pids if pid in base}
        print("growth from 5 s to the end (KiB): " + "  ".join(f"{pid}:{g:+d}" for pid, g in growth.items()))
    ok = not stats.wrong and stats.server_errors == 0 and stats.errors == 0 and stats.requests > 0
    print("result:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
