"""Figures of the sign-in service (ostra-signin) on its own socket, as the front server speaks
to it: sign-ins per second with the password file (bcrypt at htpasswd's cost 5), the service's
CPU time per throttled attempt, and its memory after attempts from many distinct addresses.

    OSTRA_BIN_DIR=build/bin python3 bench/signin_bench.py [ADDRESSES]

Not part of the test command; it takes a minute or two (ADDRESSES, 100000 by default, sets the
memory run's size)."""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from signin_service import StandaloneService, direct_sign_in, service_token  # noqa: E402

COOKIE = "0123456789abcdef0123456789abcdef"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_threads(count, work):
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def sign_ins_per_second(seconds=5.0, clients=8):
    with StandaloneService({"alice": "Alice-pass-1"}, signin={"SigninFailureDelay": "0"}) as svc:
        token = service_token(svc, COOKIE)
        done = []
        end = time.monotonic() + seconds

        def work(i):
            while time.monotonic() < end:
                status = direct_sign_in(svc, f"198.18.{i}.1", "alice", "Alice-pass-1",
                                        token=token)[0]
                done.append(status)

        start = time.monotonic()
        run_threads(clients, work)
        elapsed = time.monotonic() - start
        assert set(done) == {302}, set(done)
        return len(done) / elapsed


def throttled_cost(attempts=2000, clients=8):
    with StandaloneService({"alice": "Alice-pass-1"},
                           signin={"SigninFailureDelay": "0", "SigninBanFailures": "1"}) as svc:
        token = service_token(svc, COOKIE)
        direct_sign_in(svc, "192.0.2.1", "alice", "wrong", token=token)
        before = cpu_seconds(svc.process.pid)

        def work(i):
            for _ in range(attempts // clients):
                direct_sign_in(svc, "192.0.2.1", "alice", "Alice-pass-1", token=token)

        run_threads(clients, work)
        used = cpu_seconds(svc.process.pid) - before
        results = [a["result"] for a in svc.audit()]
        assert results.count("throttled") == attempts, results[-3:]
        return used / attempts * 1e6


def memory_after(addresses, clients=8):
    # SHA-crypt rather than bcrypt, so that the run measures the tables more than the hashing.
    with StandaloneService({"alice": "Alice-pass-1"}, signin={"SigninFailureDelay": "0"}) as svc:
        hashed = subprocess.run(["openssl", "passwd", "-5", "Alice-pass-1"], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(os.path.join(svc.config_dir, "users.htpasswd"), "w") as f:
            f.write("alice:" + hashed + "\n")
        token = service_token(svc, COOKIE)
        start_rss = rss_kib(svc.process.pid)

        def work(i):
            for n in range(i, addresses, clients):
                direct_sign_in(svc, f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}",
                               f"user{n}", "wrong", token=token)

        run_threads(clients, work)
        return start_rss, rss_kib(svc.process.pid)


if __name__ == "__main__":
    addresses = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    print(f"sign-ins per second (file, bcrypt cost 5, 8 clients): {sign_ins_per_second():.0f}")
    print(f"service CPU per throttled attempt: {throttled_cost():.0f} us")
    before, after = memory_after(addresses)
    print(f"service memory: {before} KiB at start, {after} KiB after {addresses} failed attempts "
          "from as many addresses")
