"""Figures of the sign-in service (ostra-signin) on its own socket, as the front server speaks
to it: sign-ins per second with each back end (the password file with bcrypt at htpasswd's cost
5; PAM through pam_wrapper's pam_matrix; a directory: the end-to-end tests' slapd
(slapd_server.py), with StartTLS and a DN template), the service's CPU time per throttled
attempt, and its memory after failed attempts from many distinct addresses, and after as many
again (the throttle's tables are bounded, so the second figure stays near the first).

    OSTRA_BIN_DIR=build/bin python3 bench/signin_bench.py [--addresses N] [--smoke]

Not part of the test command but for --smoke (a few seconds, tiny sizes: that it runs, not its
figures). A full run takes a few minutes."""

import argparse
import multiprocessing
import os
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "support"))
from signin_service import (LOGIN_PAGE, StandaloneService, UnixHTTPConnection,  # noqa: E402
                            direct_sign_in, pam_matrix_service, service_token)
from slapd_server import SlapdServer  # noqa: E402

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


def _sign_in_load(socket_path, user, password, token, client, end, results):
    """One client process: sign-ins on a new connection each (as the front server makes them)
    until `end`; puts (sign-ins, other answers) on `results`."""
    body = urllib.parse.urlencode({"username": user, "password": password, "csrf": token})
    headers = {"Content-Type": "application/x-www-form-urlencoded",
               "Cookie": "CORVANE_PRE=" + COOKIE, "X-Signin-Client": client,
               "X-Signin-Scheme": "http"}
    done = other = 0
    while time.monotonic() < end:
        conn = UnixHTTPConnection(socket_path)
        try:
            conn.request("POST", LOGIN_PAGE, body, headers)
            response = conn.getresponse()
            response.read()
        finally:
            conn.close()
        if response.status == 302:
            done += 1
        else:
            other += 1
    results.put((done, other))


def sign_ins_per_second(svc, user, password, seconds, clients):
    """Sign-ins of `user` from `clients` processes for `seconds` (processes, so that the
    clients are not what limits the figure), and the service's CPU time per sign-in in ms; every
    attempt must succeed."""
    token = service_token(svc, COOKIE)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    cpu = cpu_seconds(svc.process.pid)
    start = time.monotonic()
    end = start + seconds
    processes = [context.Process(target=_sign_in_load,
                                 args=(svc.socket_path, user, password, token, f"198.18.{i}.1",
                                       end, results)) for i in range(clients)]
    for p in processes:
        p.start()
    counts = [results.get(timeout=seconds + 60) for _ in processes]
    for p in processes:
        p.join()
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(svc.process.pid) - cpu
    done = sum(c[0] for c in counts)
    assert done > 0 and sum(c[1] for c in counts) == 0, (counts, svc.log()[-1000:])
    return done / elapsed, cpu / done * 1000


def file_service():
    return StandaloneService({"alice": "Alice-pass-1"}, signin={"SigninFailureDelay": "0"})


def pam_service():
    """The pam back end on a stack of pam_matrix, loaded through pam_wrapper."""
    return pam_matrix_service({"alice": ("Alice-pass-1", "ostragate-e2e")},
                              signin={"SigninFailureDelay": "0"})


def ldap_service(directory):
    return StandaloneService({"alice": "Alice-pass-1"}, signin={
        "SigninFailureDelay": "0", "SigninBackend": "ldap", "SigninLdapUri": directory.uri,
        "SigninLdapCaFile": directory.ca_file,
        "SigninLdapUserDnTemplate": "uid={user},ou=people,dc=example,dc=org"})


def throttled_cost(attempts, clients=8):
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
        assert results.count("throttled") == attempts // clients * clients, results[-3:]
        return used / (attempts // clients * clients) * 1e6


def memory_after(addresses, clients=8):
    """The service's resident memory at start, after `addresses` failed attempts from as many
    addresses (each with its own user name), and after as many again from other addresses."""
    # SHA-crypt rather than bcrypt, so that the run measures the tables more than the hashing.
    with StandaloneService({"alice": "Alice-pass-1"}, signin={"SigninFailureDelay": "0"}) as svc:
        hashed = subprocess.run(["openssl", "passwd", "-5", "Alice-pass-1"], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(os.path.join(svc.config_dir, "users.htpasswd"), "w") as f:
            f.write("alice:" + hashed + "\n")
        token = service_token(svc, COOKIE)
        figures = [rss_kib(svc.process.pid)]
        for first in (0, addresses):
            def work(i):
                for n in range(first + i, first + addresses, clients):
                    direct_sign_in(svc, f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}",
                                   f"user{n}", "wrong", token=token)

            run_threads(clients, work)
            figures.append(rss_kib(svc.process.pid))
        return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--addresses", type=int, default=100000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: that it runs")
    args = parser.parse_args()
    seconds, throttled, addresses = args.seconds, 2000, args.addresses
    if args.smoke:
        seconds, throttled, addresses = 0.3, 80, 400

    def report(name, make, user, password):
        with make() as svc:
            rate, cpu = sign_ins_per_second(svc, user, password, seconds, args.clients)
        print(f"sign-ins per second, {name}, {args.clients} clients, 4 workers: {rate:.0f} "
              f"(service CPU {cpu:.2f} ms each)")

    report("file (bcrypt cost 5)", file_service, "alice", "Alice-pass-1")
    report("pam (pam_matrix)", pam_service, "alice", "Alice-pass-1")
    with SlapdServer() as directory:
        report("ldap (slapd, StartTLS, DN template)", lambda: ldap_service(directory), "Alice",
               "alice-pw")
    print(f"service CPU per throttled attempt: {throttled_cost(throttled):.0f} us")
    start, first, second = memory_after(addresses)
    print(f"service memory: {start} KiB at start, {first} KiB after {addresses} failed attempts "
          f"from as many addresses, {second} KiB after {addresses} more")


if __name__ == "__main__":
    main()
