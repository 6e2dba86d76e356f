"""The "URL" server variable through the host: the path exactly as Apache maps and serves it.

For a corpus of spellings (dot segments, escapes, doubled and encoded slashes, ";", ":",
blanks, case, absolute request lines) and each setting that changes Apache's reading
(MergeSlashes Off, AllowEncodedSlashes On and NoDecode), the probe filter's reading of the
variable is compared with r->uri as Apache logged it after the request (%<U): equal for every
request that Apache read, and unreadable only for a path that Apache refused itself."""

import os
import random
import unittest

from apache_harness import Apache, EchoBackend, free_port, raw_exchange

PROBE = os.path.join(os.environ.get("OSTRA_PROBE_DIR", ""), "probe_filter.so")

# One virtual host per reading of the path, each on a port of its own.
SETTINGS = {
    "default": "",
    "MergeSlashes Off": "MergeSlashes Off",
    "AllowEncodedSlashes On": "AllowEncodedSlashes On",
    "AllowEncodedSlashes NoDecode": "AllowEncodedSlashes NoDecode",
}

PIECES = ["a", "B", "x.dll", "bin", "auth", ".", "..", "...", "%2e", "%2E%2e", ".%2e", "%2f", "%2F",
          "%5c", "\\", "/", "//", "///", ";", "..;", ";x=1", ":", ":x", "%20", "%25", "%2541", "%41",
          "%3f", "%23", "%3b", "~", "%7e", "%7E", "%zz", "%", "%c3%a9", "%0a", "%00", "%252f"]

FIXED = [
    "/exchweb/bin/auth/%20/../bin/x.dll",
    "/exchweb/bin/auth/.../../bin/x.dll",
    "/exchweb/bin/auth/%2e%2e%2e/../bin/x.dll",
    "/exchweb/bin/auth/:x/../bin/x.dll",
    "/exchweb/bin/auth/owalogon.asp/%20/../../bin/x.dll",
    "http:/exchweb/bin/auth/bin/x.dll",
    "HTTPS:/exchweb/bin/auth/bin/x.dll",
    "http://localhost/exchweb/bin/auth/bin/x.dll?q=1",
    "http://localhost",
    "/exchange/inbox.asp///../../exchweb/bin/auth/owalogon.asp",
    "/exchange/inbox//../public/x",
    "//exchweb//bin/../x?y=/../..",
    "/a/%2e%2e/b",
    "/a/b%2f..%2f..%2fc",
    "/a/b%2f%2e%2e%2fc",
    "/a/..;/b",
]


def corpus(count, seed):
    rng = random.Random(seed)
    urls = list(FIXED)
    while len(urls) < count:
        url = "/" + "".join(rng.choice(PIECES) + rng.choice(["/", "/", "", "//"]) for _ in range(rng.randint(1, 7)))
        if rng.random() < 0.2:
            url += "?q=" + rng.choice(PIECES)
        urls.append(url)
    return urls


def log_escape(data):
    """Bytes as Apache's error and access logs write them (ap_escape_logitem)."""
    named = {8: "\\b", 9: "\\t", 10: "\\n", 11: "\\v", 13: "\\r", 0x22: '\\"', 0x5C: "\\\\"}
    out = []
    for b in data:
        if b in named:
            out.append(named[b])
        elif b < 0x20 or b >= 0x7F:
            out.append("\\x%02x" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def exchange(port, target, ident):
    """One request on its own connection; returns (status, served path bytes or None)."""
    request = f"GET {target} HTTP/1.1\r\nHost: localhost\r\nX-Id: {ident}\r\nConnection: close\r\n\r\n"
    data, _ = raw_exchange(port, request.encode("latin-1"))
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    status = int(head[0].split(" ")[1])
    served = None
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "x-probe-served-path":
            value = value.strip()
            served = None if value == "(failed)" else bytes.fromhex(value)
    return status, served


class ServedPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = EchoBackend().start()
        cls.addClassCleanup(cls.backend.stop)
        cls.ports = {name: free_port() for name in SETTINGS if name != "default"}
        root_log = "served.log"
        hosts = []
        for name, setting in SETTINGS.items():
            if name == "default":
                continue
            hosts.append(f"Listen 127.0.0.1:{cls.ports[name]}\n"
                         f"<VirtualHost 127.0.0.1:{cls.ports[name]}>\n"
                         f"    ServerName localhost\n    {setting}\n"
                         f"    ProxyPass / {cls.backend.url}/\n</VirtualHost>\n")
        cls.apache = Apache(f"""
LogFormat "%{{X-Id}}i %>s %<U" served
CustomLog "{root_log}" served
ProxyPass / {cls.backend.url}/
""" + "".join(hosts), filter_path=PROBE)
        cls.log_path = os.path.join(cls.apache.root, root_log)
        cls.addClassCleanup(cls.apache.cleanup)
        cls.apache.start()
        cls.ports["default"] = cls.apache.port

    def logged_paths(self):
        paths = {}
        with open(self.log_path, encoding="latin-1") as f:
            for line in f:
                ident, status, uri = line.rstrip("\n").split(" ", 2)
                paths[ident] = (int(status), uri)
        return paths

    def test_reading_is_the_path_apache_serves(self):
        urls = corpus(250, seed=8)
        answers = {}
        for name in SETTINGS:
            for i, url in enumerate(urls):
                ident = f"{name.replace(' ', '_')}-{i}"
                answers[ident] = (name, url, *exchange(self.ports[name], url, ident))
        # The log is written when each request ends; all have ended.
        logged = self.logged_paths()
        served = refused = 0
        for ident, (name, url, status, reading) in answers.items():
            with self.subTest(setting=name, url=url):
                if reading is not None:
                    # Apache got past its reading of the path (the proxy may still refuse to
                    # forward it, as it does a "%" left by NoDecode).
                    served += status == 200
                    self.assertEqual(logged[ident], (status, log_escape(reading)))
                else:
                    # Only a path Apache refuses itself has no reading.
                    refused += 1
                    self.assertIn(status, (400, 404))
                    self.assertNotEqual(logged[ident][0], 200)
        # The corpus exercises both sides.
        self.assertGreater(served, 400)
        self.assertGreater(refused, 50)


if __name__ == "__main__":
    unittest.main()
