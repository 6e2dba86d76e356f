"""What another writer saves while the configuration program is open survives its OK: the real
Ostrapanel on a real X server (Xvfb, openbox) beside the real filter, in one directory with one
config.xml that holds no cookie secret yet. While the sheet is open, the filter starts (it writes
its secret) and another administrator's editor adds an excluded path; then the user types a new
server name into the sheet with real key events (Tab to the field, Ctrl+A, the letters) and
presses Enter for OK. The file then holds the secret, the excluded path and the typed server.
Where the editor also changed the server, the program's value is saved and a message box says so.

The program runs as root (it refuses others). Run with Debian's /usr/bin/python3. Set
OSTRA_X11_SHOTS to a directory to keep a screenshot (xwd) of the screen after each step.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from apache_harness import bin_dir
from panel_session import MESSAGE, SETTINGS, SHEET, start_x_session
from test_product_common import config_xml, read_property

# Starts the filter as the web server would: GetFilterVersion loads config.xml from the filter's
# own directory and, finding no cookie secret, generates one and saves it.
START_FILTER = r"""
import ctypes, sys
class Version(ctypes.Structure):
    _fields_ = [("dwServerFilterVersion", ctypes.c_uint32), ("dwFilterVersion", ctypes.c_uint32),
                ("lpszFilterDesc", ctypes.c_char * 257), ("dwFlags", ctypes.c_uint32)]
version = Version(dwServerFilterVersion=0x00060000)
sys.exit(0 if ctypes.CDLL(sys.argv[1]).GetFilterVersion(ctypes.byref(version)) else 1)
"""


class PanelConcurrentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = start_x_session()
        cls.shots = os.environ.get("OSTRA_X11_SHOTS")

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostra-concurrent-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name in ("Ostrapanel", "Ostragate.so"):
            shutil.copy2(os.path.join(bin_dir(), name), self.dir)
        self.config = os.path.join(self.dir, "config.xml")
        with open(self.config, "w") as f:
            f.write(config_xml(SETTINGS))
        self.steps = 0

    def shot(self, what):
        if not self.shots:
            return
        self.steps += 1
        os.makedirs(self.shots, exist_ok=True)
        name = "%s-%02d-%s.xwd" % (self._testMethodName, self.steps, what)
        with open(os.path.join(self.shots, name), "wb") as out:
            subprocess.run(["xwd", "-root", "-silent"], env=self.x.env(), stdout=out,
                           check=False)

    def start_program(self):
        log = open(os.path.join(self.dir, "program.log"), "w")
        self.addCleanup(log.close)
        program = subprocess.Popen([os.path.join(self.dir, "Ostrapanel")], env=self.x.env(),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop():
            if program.poll() is None:
                program.kill()
                program.wait()

        self.addCleanup(stop)
        self.x.wait_for_window(SHEET)
        self.shot("opened")
        return program

    def start_filter(self):
        subprocess.run([sys.executable, "-c", START_FILTER,
                        os.path.join(self.dir, "Ostragate.so")], check=True, timeout=60)
        secret = read_property(self.config, "CookieSecret")
        self.assertEqual(len(secret or ""), 64, "the filter wrote no secret")
        return secret

    def editor_sets(self, changes):
        """Another administrator's editor: reads the file, changes values, writes it anew."""
        tree = ET.parse(self.config)
        for prop in tree.getroot().iterfind("./Corvane/property"):
            if prop.get("name") in changes:
                prop.set("value", changes[prop.get("name")])
        temporary = self.config + ".edit"
        tree.write(temporary, encoding="unicode", xml_declaration=True)
        os.replace(temporary, self.config)

    def type_server_and_ok(self, server):
        # The sheet opens with the focus on its tab strip; Tab goes to the page's first field,
        # "Hostname/IP:".
        self.x.xdotool("key", "--clearmodifiers", "Tab")
        self.x.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.x.xdotool("type", "--delay", "20", server)
        self.shot("typed")
        self.x.xdotool("key", "Return")

    def wait_for_end(self, program):
        try:
            return program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.shot("still-open")
            raise AssertionError("the program did not end: " +
                                 open(os.path.join(self.dir, "program.log")).read())

    def test_other_writers_changes_and_the_typed_server_are_all_saved(self):
        program = self.start_program()
        secret = self.start_filter()
        self.editor_sets({"ExcludedPaths": "/public;/img"})
        self.type_server_and_ok("typed.example")
        self.wait_for_end(program)

        self.assertEqual(read_property(self.config, "Server"), "typed.example")
        self.assertEqual(read_property(self.config, "CookieSecret"), secret)
        self.assertEqual(read_property(self.config, "ExcludedPaths"), "/public;/img")
        for name, value in SETTINGS.items():
            if name not in ("Server", "ExcludedPaths"):
                self.assertEqual(read_property(self.config, name), value, name)

    def test_a_setting_changed_both_there_and_here_is_named(self):
        program = self.start_program()
        secret = self.start_filter()
        self.editor_sets({"ExcludedPaths": "/public;/img", "Server": "editor.example"})
        self.type_server_and_ok("typed.example")

        self.x.wait_for_window(MESSAGE)
        self.shot("message")
        time.sleep(0.2)
        self.x.xdotool("key", "Return")
        self.wait_for_end(program)

        self.assertEqual(read_property(self.config, "Server"), "typed.example")
        self.assertEqual(read_property(self.config, "CookieSecret"), secret)
        self.assertEqual(read_property(self.config, "ExcludedPaths"), "/public;/img")


if __name__ == "__main__":
    unittest.main()
