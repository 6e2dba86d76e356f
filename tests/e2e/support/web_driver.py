"""Debian's chromium, headless, driven by chromedriver over the WebDriver HTTP protocol: the
handful of commands the browser tests need."""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time

from apache_harness import free_port

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriver:
    """The handful of WebDriver commands the flow needs, over http.client."""

    def __init__(self, accept_language=None):
        """`accept_language` ("de-DE,de") sets the browser's Accept-Language."""
        self.home = tempfile.mkdtemp(prefix="ostra-chromium-")
        self.port = free_port()
        env = dict(os.environ, HOME=self.home)
        self.process = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                if self._call("GET", "/status")["value"].get("ready"):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.close()
                raise AssertionError("chromedriver did not start")
            time.sleep(0.1)
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(self.home, "profile")]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        if accept_language:
            options = caps["capabilities"]["alwaysMatch"]["goog:chromeOptions"]
            options["prefs"] = {"intl.accept_languages": accept_language}
        reply = self._call("POST", "/session", caps, timeout=60)
        self.session = reply["value"]["sessionId"]

    def _call(self, method, path, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {} if data is None else {"Content-Type": "application/json"}
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            reply = json.loads(resp.read() or b"{}")
            if resp.status != 200:
                raise AssertionError(f"WebDriver {method} {path}: {resp.status} {reply}")
            return reply
        finally:
            conn.close()

    def cmd(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)["value"]

    def get(self, url):
        self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def find(self, css):
        """The element matching css, or None."""
        try:
            return self.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]
        except AssertionError:
            return None

    def wait_for(self, css, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            element = self.find(css)
            if element is not None:
                return element
            time.sleep(0.1)
        raise AssertionError(f"no {css} on {self.url()}:\n{self.cmd('GET', '/source')}")

    def text(self, element):
        return self.cmd("GET", f"/element/{element}/text")

    def type(self, css, text):
        element = self.wait_for(css)
        self.cmd("POST", f"/element/{element}/clear", {})
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def click(self, css):
        self.cmd("POST", f"/element/{self.wait_for(css)}/click", {})

    def script(self, source):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": []})

    def async_script(self, source, timeout=60):
        """Runs `source`, which calls its last argument with the result, and returns that."""
        self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.cmd("POST", "/execute/async", {"script": source, "args": []})

    def cookies(self):
        return {c["name"]: c["value"] for c in self.cmd("GET", "/cookie")}

    def delete_cookies(self):
        """Every cookie of the current page's host (whatever its port)."""
        self.cmd("DELETE", "/cookie")

    def close(self):
        try:
            if getattr(self, "session", None):
                self._call("DELETE", f"/session/{self.session}")
        except (OSError, AssertionError):
            pass
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)
