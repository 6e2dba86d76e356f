"""A real X server for tests of the configuration program: Xvfb on a display it picks itself,
openbox as the window manager, and xdotool to find windows and send key and pointer events
through the X server's XTEST extension, as a user's keyboard and mouse would."""

import os
import select
import shutil
import subprocess
import tempfile
import time

TOOLS = ("Xvfb", "openbox", "xdotool")


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


class XSession:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ostra-x11-")
        self.xvfb = None
        self.wm = None
        self.display = None

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.display, HOME=self.dir,
                   XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_CACHE_HOME=os.path.join(self.dir, "cache"))
        env.pop("QT_QPA_PLATFORM", None)
        env.update(extra)
        return env

    def start(self):
        os.chmod(self.dir, 0o700)
        read_end, write_end = os.pipe()
        with open(os.path.join(self.dir, "xvfb.log"), "w") as log:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=log, stderr=log)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.stop()
                raise AssertionError("Xvfb did not start: " + self.log("xvfb.log"))
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        with open(os.path.join(self.dir, "openbox.log"), "w") as log:
            self.wm = subprocess.Popen(["openbox"], env=self.env(), stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log)
        # The window manager is up once it answers for the desktops it manages.
        deadline = time.monotonic() + 30
        while self.xdotool("get_desktop", check=False).returncode != 0:
            if time.monotonic() > deadline or self.wm.poll() is not None:
                self.stop()
                raise AssertionError("openbox did not start: " + self.log("openbox.log"))
            time.sleep(0.1)
        return self

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True,
                              timeout=30, check=check)

    def active_title(self):
        done = self.xdotool("getactivewindow", "getwindowname", check=False)
        return done.stdout.strip() if done.returncode == 0 else ""

    def wait_for_window(self, title_pattern, timeout=30):
        """The id of a visible window whose title matches, once it is the active one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", title_pattern, check=False)
            ids = found.stdout.split()
            active = self.xdotool("getactivewindow", check=False).stdout.strip()
            if ids and active in ids:
                return active
            time.sleep(0.1)
        raise AssertionError("no active window titled %r" % title_pattern)

    def stop(self):
        for process in (self.wm, self.xvfb):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
