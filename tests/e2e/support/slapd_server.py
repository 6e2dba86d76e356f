"""The directory back end's throw-away slapd (tests/signin/ldap/Slapd.cpp) for end-to-end tests,
through the slapd_fixture program: loopback ports, StartTLS and ldaps with a CA made for it, the
memberof overlay, the users and groups of dc=example,dc=org (Slapd.cpp), and a log that shows
every bind and search filter it received. Holds no tests itself.

    with SlapdServer() as directory:
        mark = directory.log_mark()
        ...                              # sign-ins against directory.uri, with directory.ca_file
        log = directory.log_since(mark)
"""

import json
import os
import subprocess

from apache_harness import StartsInWith, bin_dir

PEOPLE = "ou=people,dc=example,dc=org"
GROUPS = "ou=groups,dc=example,dc=org"
# Some people of Slapd.cpp: Alice's uid is spelt with a capital; carol is a member of "inner",
# which is a member of "outer".
PASSWORDS = {"alice": "alice-pw", "bob": "bob-pw", "carol": "carol-pw"}
READER = ("cn=reader,dc=example,dc=org", "reader-pw")


class SlapdServer(StartsInWith):
    def __init__(self):
        self.process = None

    def start(self):
        self.process = subprocess.Popen([os.path.join(bin_dir(), "slapd_fixture")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("slapd_fixture did not start")
        info = json.loads(line)
        self.uri = info["uri"]          # ldap:// (StartTLS)
        self.tls_uri = info["tls_uri"]  # ldaps://
        self.ca_file = info["ca_file"]
        self.directory = info["directory"]
        self.log_path = info["log"]
        return self

    def command(self, name):
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        if reply != "ok":
            raise AssertionError(f"slapd_fixture {name}: {reply or 'ended'}")

    def stop_server(self):
        self.command("stop")

    def start_server(self):
        self.command("start")

    def log_mark(self):
        return os.path.getsize(self.log_path)

    def log_since(self, mark):
        """The log from `mark` on, with everything the server was sent until now in it."""
        self.command("sync")
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            return f.read().decode("utf-8", "replace")

    def password_file(self, password):
        """A file holding `password`, readable by its owner only (the service's account)."""
        path = os.path.join(self.directory, "reader.pw")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(password + "\n")
        return path

    def cleanup(self):
        if self.process is None:
            return
        # At the end of its input the program stops the server and removes its folder.
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process = None
