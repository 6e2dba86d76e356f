#!/usr/bin/python3
"""Start and stop commands that make a real Apache the unit of the fake systemd.

    apache_unit.py start CONF PIDFILE    starts Apache as a daemon and returns once it has
                                         finished reading its configuration and answers
    apache_unit.py stop CONF PIDFILE     ends it and returns once its processes have gone
    apache_unit.py reload CONF PIDFILE   tests the configuration as apachectl graceful does
                                         (failing without a signal when the test fails),
                                         restarts it gracefully and returns once the new
                                         generation has read its configuration and answers

Exit status 0 on success, 1 otherwise (the fake marks the unit "failed").
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

APACHE_BIN = "/usr/sbin/apache2"


def read_pid(pidfile):
    try:
        with open(pidfile) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too; its parent (not us) has yet to reap it.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def config_value(conf, directive):
    with open(conf) as f:
        for line in f:
            m = re.match(r"\s*%s\s+\"?([^\"\s]+)" % directive, line)
            if m:
                return m.group(1)
    return None


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def start(conf, pidfile, timeout=30):
    error_log = config_value(conf, "ErrorLog")
    listen = config_value(conf, "Listen")
    port = int(listen.rsplit(":", 1)[1])
    before = 0
    if error_log and os.path.exists(error_log):
        with open(error_log, errors="replace") as f:
            before = f.read().count("resuming normal operations")
    status = subprocess.run([APACHE_BIN, "-f", conf, "-k", "start"], stdin=subprocess.DEVNULL)
    if status.returncode != 0:
        return 1
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid = read_pid(pidfile)
        if pid and alive(pid) and answers(port):
            with open(error_log, errors="replace") as f:
                if f.read().count("resuming normal operations") > before:
                    return 0
        time.sleep(0.05)
    return 1


def stop(conf, pidfile, timeout=30):
    pid = read_pid(pidfile)
    if pid is None or not alive(pid):
        return 0
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            return 0
        time.sleep(0.05)
    return 1


def reload(conf, pidfile, timeout=30):
    pid = read_pid(pidfile)
    if pid is None or not alive(pid):
        return 1
    test = subprocess.run([APACHE_BIN, "-f", conf, "-t"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if test.returncode != 0:
        sys.stderr.write(test.stderr)
        return 1
    error_log = config_value(conf, "ErrorLog")
    port = int(config_value(conf, "Listen").rsplit(":", 1)[1])
    with open(error_log, errors="replace") as f:
        before = f.read().count("resuming normal operations")
    os.kill(pid, signal.SIGUSR1)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            return 1
        with open(error_log, errors="replace") as f:
            if f.read().count("resuming normal operations") > before and answers(port):
                return 0
        time.sleep(0.05)
    return 1


def main():
    action, conf, pidfile = sys.argv[1:4]
    return {"start": start, "stop": stop, "reload": reload}[action](conf, pidfile)


if __name__ == "__main__":
    sys.exit(main())
