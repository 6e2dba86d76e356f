"""A private dbus-daemon with the fake systemd (fake_systemd.py) on it, for Python tests run
with Debian's /usr/bin/python3 (python3-dbus).

    with FakeSystemdBus({"apache2.service": {"active_state": "inactive"}}) as bus:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        ...
        bus.set_unit("apache2.service", {"refuse_stop": True})
        bus.unit("apache2.service")["active_state"], bus.log()
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import dbus
import dbus.bus

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_systemd.py")
BUS_CONF = os.path.join(HERE, "bus.conf.in")


class FakeSystemdBus:
    def __init__(self, units=None):
        self.units = units or {}
        self.dir = None
        self.bus_process = None
        self.fake_process = None
        self.address = None
        self._connection = None

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="fake-systemd-")
        with open(BUS_CONF) as f:
            conf = f.read().replace("@SOCKET@", os.path.join(self.dir, "bus"))
        conf_path = os.path.join(self.dir, "bus.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        with open(os.path.join(self.dir, "bus.log"), "w") as log:
            self.bus_process = subprocess.Popen(
                ["/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                 "--config-file=" + conf_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.address = self.bus_process.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            raise AssertionError("dbus-daemon did not start")
        self.fake_process = subprocess.Popen(
            [sys.executable, "-B", FAKE, self.address, json.dumps(self.units)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if self.fake_process.stdout.readline().decode().strip() != "ready":
            self.stop()
            raise AssertionError("the fake systemd did not start")
        return self

    def _control(self):
        if self._connection is None:
            self._connection = dbus.bus.BusConnection(self.address)
        return dbus.Interface(self._connection.get_object("org.freedesktop.systemd1",
                                                          "/test/control"),
                              "test.FakeSystemd.Control")

    def set_unit(self, name, settings):
        self._control().SetUnit(name, json.dumps(settings))

    def unit(self, name):
        return json.loads(str(self._control().Unit(name)))

    def log(self):
        return [str(entry) for entry in self._control().Log()]

    def clear_log(self):
        self._control().ClearLog()

    def stop(self):
        if self.fake_process is not None:
            try:
                self._control().Quit()
                self.fake_process.wait(60)
            except Exception:
                self.fake_process.kill()
                self.fake_process.wait()
            self.fake_process.stdout.close()
            self.fake_process = None
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        if self.bus_process is not None:
            self.bus_process.terminate()
            self.bus_process.wait(30)
            self.bus_process.stdout.close()
            self.bus_process = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
