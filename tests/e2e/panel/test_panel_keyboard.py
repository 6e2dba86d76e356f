"""The configuration program worked with the keyboard alone, as a keyboard user works it: the real
Ostrapanel on a real X server (Xvfb) with a window manager (openbox), driven by key events that
xdotool sends through the X server's XTEST extension.

Where the focus is, is seen by what the keys do: text typed goes into the control that has the
focus, Space presses the focused button or toggles the focused check box, the arrow keys on the
tab strip change pages; after OK the test reads config.xml and, for the restart question, the
calls that reached the fake systemd on its private bus.

The program runs as root (it refuses others) from a temporary copy of build/bin beside its own
config.xml. Run with Debian's /usr/bin/python3 (python3-dbus). Set OSTRA_KEYBOARD_SHOTS to a
directory to keep a screenshot of the screen after each step (xwd files, and PNG files beside
them where ImageMagick's convert is installed).
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from fake_bus import FakeSystemdBus
from panel_session import MESSAGE, SETTINGS, SHEET, start_x_session
from test_product_common import config_xml, read_property

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = "apache2.service"
RESTART = r"^Restart WWW Pubishing Service\?$"


def program_path():
    path = os.environ.get("OSTRA_PANEL")
    if not path:
        path = os.path.join(HERE, "..", "..", "..", "build", "bin", "Ostrapanel")
    return os.path.abspath(path)


class PanelKeyboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = start_x_session()
        # Restart must never reach the machine's own systemd: the program talks to a fake one.
        cls.bus = FakeSystemdBus({UNIT: {"active_state": "active"}}).start()
        cls.shots = os.environ.get("OSTRA_KEYBOARD_SHOTS")

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        cls.x.stop()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrapanel-keys-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.program = os.path.join(self.dir, "Ostrapanel")
        shutil.copy2(program_path(), self.program)
        self.config = os.path.join(self.dir, "config.xml")
        with open(self.config, "w") as f:
            f.write(config_xml(SETTINGS))
        self.bus.clear_log()
        self.process = None
        self.step = 0

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    # --- driving the program -----------------------------------------------------------------

    def start_program(self):
        self.output = open(os.path.join(self.dir, "output.log"), "w+")
        self.addCleanup(self.output.close)
        self.process = subprocess.Popen(
            [self.program], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT,
            env=self.x.env(QT_QPA_PLATFORM="xcb", DBUS_SYSTEM_BUS_ADDRESS=self.bus.address))
        self.wait_for(SHEET)

    def wait_for(self, title):
        """Waits until the window titled `title` (a pattern) is the active one."""
        deadline = time.monotonic() + 30
        while not re.search(title, self.x.active_title()):
            if self.process.poll() is not None:
                self.fail("the program ended (%s) while waiting for %r: %s"
                          % (self.process.returncode, title, self.program_output()))
            if time.monotonic() > deadline:
                self.fail("no active window %r; active: %r" % (title, self.x.active_title()))
            time.sleep(0.05)
        self.shot()

    def keys(self, *keys):
        """Presses each key (xdotool's names: Tab, shift+Tab, ctrl+Next, space, ...)."""
        for key in keys:
            self.x.xdotool("key", "--clearmodifiers", key)
        self.settle()

    def type(self, text):
        self.x.xdotool("type", "--delay", "20", text)
        self.settle()

    def settle(self):
        # The X server has delivered the keys; give the program a moment to act on them.
        self.x.xdotool("sync", check=False)
        time.sleep(0.2)
        self.shot()

    def shot(self):
        if not self.shots:
            return
        self.step += 1
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, "%s-%02d" % (self._testMethodName, self.step))
        subprocess.run(["xwd", "-root", "-silent", "-out", path + ".xwd"], env=self.x.env(),
                       check=False, timeout=30)
        if shutil.which("convert"):
            subprocess.run(["convert", path + ".xwd", path + ".png"], check=False, timeout=30)

    def wait_for_end(self):
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the program is still running; active window: %r" % self.x.active_title())
        self.assertEqual(self.process.returncode, 0, self.program_output())

    def program_output(self):
        self.output.flush()
        self.output.seek(0)
        return self.output.read()

    def setting(self, name):
        return read_property(self.config, name)

    def assert_settings(self, expected):
        changed = {name: self.setting(name) for name in SETTINGS}
        wanted = dict(SETTINGS, **expected)
        self.assertEqual(changed, wanted)

    def restarts(self):
        return [entry for entry in self.bus.log()
                if entry.startswith(("StopUnit", "StartUnit"))]

    # --- the tests ---------------------------------------------------------------------------

    def test_the_sheet_opens_with_the_focus_on_the_tab_strip(self):
        self.start_program()
        # The arrow key changes pages only where the tab strip has the focus; one Tab from there
        # reaches the first control of the page ("Idle time (s):", its text selected).
        self.keys("Right", "Tab")
        self.type("1234")
        self.keys("Return")
        # The idle time needs the web server to load the filter again: the restart question
        # opens with the focus on "Restart"; Tab moves it to "Skip", and Space presses that.
        self.wait_for(RESTART)
        self.keys("Tab", "space")
        self.wait_for_end()
        self.assert_settings({"IdleTime": "1234"})
        self.assertEqual(self.restarts(), [])

    def test_tab_walks_the_page_in_template_order_to_ok(self):
        self.start_program()
        self.keys("Tab")
        self.type("host.example")
        self.keys("Tab")
        self.type("8081")
        self.keys("Tab")
        self.type("ctx")
        self.keys("Tab")
        self.type("topsecret")
        self.keys("Tab", "space", "Tab", "space")  # both check boxes
        self.keys("Tab", "space")  # OK
        self.wait_for_end()
        # No setting of this page needs a restart: the program ends without the question.
        self.assert_settings({"Server": "host.example", "Port": "8081", "Context": "ctx",
                              "Secret": "topsecret", "SSL": "false",
                              "PermitSelfSignedSSL": "true"})
        self.assertEqual(self.restarts(), [])

    def test_after_ok_cancel_and_apply_tab_comes_back_to_the_tab_strip(self):
        self.start_program()
        self.keys("Tab")
        self.type("h2")  # a change: Apply is enabled and takes its place in the ring
        self.keys(*["Tab"] * 5)  # Port, Context, Secret, SSL enabled, Permit self-signed
        self.keys("Tab", "Tab", "Tab")  # OK, Cancel, Apply
        self.keys("Tab", "Right")  # the tab strip: the next page
        self.keys("Tab")
        self.type("77")
        self.keys("Return")
        # The restart question has the focus on "Restart": Space presses it.
        self.wait_for(RESTART)
        self.keys("space")
        # The outcome's message box has the focus on its OK button.
        self.wait_for(MESSAGE)
        self.keys("space")
        self.wait_for_end()
        self.assert_settings({"Server": "h2", "IdleTime": "77"})
        self.assertEqual(self.restarts(), [f"StopUnit {UNIT} replace", f"StartUnit {UNIT} replace"])

    def test_shift_tab_goes_back_from_the_tab_strip(self):
        self.start_program()
        # Apply is disabled: from the tab strip back to Cancel, OK, then the page's last control.
        self.keys("shift+Tab", "shift+Tab", "shift+Tab", "space")
        self.keys("shift+Tab", "shift+Tab")  # "SSL enabled", then the secret
        self.type("back")
        self.keys("Return")
        self.wait_for_end()
        self.assert_settings({"PermitSelfSignedSSL": "true", "Secret": "back"})

    def test_ctrl_tab_and_ctrl_page_keys_change_pages(self):
        self.start_program()
        self.keys("ctrl+Tab", "ctrl+Next")  # Authentication, Exclusions
        self.keys("Tab")  # "Excluded addresses", a multi-line box
        self.type("10.9.9.9")
        # From inside the box: Inclusions, back to Exclusions, Authentication, Corvane Server,
        # and past the first page to the last one, Misc.
        self.keys("ctrl+Next", "ctrl+Prior", "ctrl+shift+Tab", "ctrl+Prior", "ctrl+Prior")
        self.keys("Tab")  # "Default path:"
        self.type("/owa")
        self.keys("ctrl+Tab")  # past the last page to the first; the focus on the tab strip
        self.keys("Tab")  # "Hostname/IP:"
        self.type("fromkeys")
        self.keys("Return")
        # The list pages were shown: the restart question; Esc is "Skip".
        self.wait_for(RESTART)
        self.keys("Escape")
        self.wait_for_end()
        self.assert_settings({"ExcludedAddresses": "10.9.9.9", "DefaultPath": "/owa",
                              "Server": "fromkeys"})
        self.assertEqual(self.restarts(), [])

    def test_a_refused_value_keeps_the_page_and_gives_the_focus_back(self):
        self.start_program()
        self.keys("Tab", "Tab")  # "Port:"
        self.type("0")
        self.keys("ctrl+Tab")
        # The validation message has the focus on its OK button; Space closes it and the
        # focus is back in the port box, its text selected.
        self.wait_for(MESSAGE)
        self.keys("space")
        self.wait_for(SHEET)
        self.type("8082")
        self.keys("Return")
        self.wait_for_end()
        self.assert_settings({"Port": "8082"})


if __name__ == "__main__":
    unittest.main()
