#!/usr/bin/python3
"""A small stand-in for systemd's D-Bus interface, for tests on a private dbus-daemon.

Run with Debian's /usr/bin/python3 (python3-dbus, python3-gi):

    fake_systemd.py ADDRESS [UNITS_JSON]

It connects to the bus at ADDRESS, takes the name org.freedesktop.systemd1 and serves:

- /org/freedesktop/systemd1, org.freedesktop.systemd1.Manager: GetUnit, LoadUnit, StartUnit,
  StopUnit, ReloadUnit (job mode "replace" or "fail"), Subscribe, as systemd answers them, and
  the signal JobRemoved (id, job, unit, result "done" or "failed") when a job ends;
- one object per unit with the properties Id, LoadState, ActiveState, SubState, FreezerState and
  Job of org.freedesktop.systemd1.Unit; one object per pending job (Id, Unit, JobType, State);
- /test/control, interface test.FakeSystemd.Control, for the test:
  SetUnit(name, json)  adds or changes a unit; keys (all optional): load_state ("loaded";
                       "not-found" makes GetUnit/LoadUnit behave as for a missing unit),
                       active_state ("active"), freezer_state ("running"), stop_delay and
                       start_delay (seconds the unit stays deactivating/activating; a negative
                       delay: for ever), reload_delay (seconds the unit stays "reloading"),
                       refuse_stop, refuse_start and refuse_reload (the request is refused
                       as polkit refuses it), loaded_in_memory (true: GetUnit finds it; false:
                       only LoadUnit does), stop_command, start_command and reload_command
                       (argument lists run when a stop, start or reload job runs; the unit
                       settles when the command exits: "failed" when a stop or start command
                       exits non-zero; after a reload command that fails, the unit stays
                       "active" and the job's result is "failed", as systemd keeps a service
                       whose ExecReload failed running);
  Unit(name) -> json   the unit's current settings and state;
  Log() -> as          every call of the Manager and Properties interfaces so far, one text
                       each: "GetUnit apache2.service", "StopUnit apache2.service replace",
                       "GetAll apache2.service", "Get apache2.service LoadState", ...;
  ClearLog(), Quit().

UNITS_JSON, when given, is a JSON object {name: settings} of units to start with. The process
prints "ready" on standard output once it owns its name.
"""

import json
import subprocess
import sys

import dbus
import dbus.bus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SYSTEMD = "org.freedesktop.systemd1"
MANAGER_PATH = "/org/freedesktop/systemd1"
MANAGER_IFACE = "org.freedesktop.systemd1.Manager"
UNIT_IFACE = "org.freedesktop.systemd1.Unit"
JOB_IFACE = "org.freedesktop.systemd1.Job"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
CONTROL_IFACE = "test.FakeSystemd.Control"

LOG = []


class NoSuchUnit(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"


class AccessDenied(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class UnitInactive(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.UnitInactive"


class InvalidArgs(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class UnknownProperty(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownProperty"


def escape_unit(name):
    """systemd's object path form of a unit name: bytes outside [A-Za-z0-9] as _xx."""
    out = []
    for i, ch in enumerate(name.encode()):
        c = chr(ch)
        if c.isalnum() and c.isascii() and not (i == 0 and c.isdigit()):
            out.append(c)
        else:
            out.append("_%02x" % ch)
    return "".join(out)


class Job(dbus.service.Object):
    next_id = 1

    def __init__(self, bus, unit, job_type):
        self.id = Job.next_id
        Job.next_id += 1
        self.path = "/org/freedesktop/systemd1/job/%d" % self.id
        self.unit = unit
        self.job_type = job_type
        super().__init__(bus, self.path)

    def props(self):
        return {"Id": dbus.UInt32(self.id),
                "Unit": dbus.Struct((self.unit.name, dbus.ObjectPath(self.unit.path)),
                                    signature="so"),
                "JobType": self.job_type, "State": "running"}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        LOG.append("Get job %s" % name)
        props = self.props()
        if interface != JOB_IFACE or name not in props:
            raise UnknownProperty(name)
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        LOG.append("GetAll job")
        return self.props() if interface == JOB_IFACE else {}


class Unit(dbus.service.Object):
    DEFAULTS = {"load_state": "loaded", "active_state": "active", "freezer_state": "running",
                "stop_delay": 0, "start_delay": 0, "reload_delay": 0, "refuse_stop": False,
                "refuse_start": False, "refuse_reload": False, "loaded_in_memory": True,
                "stop_command": None, "start_command": None, "reload_command": None}

    def __init__(self, bus, name, settings, manager=None):
        self.manager = manager
        self.bus = bus
        self.name = name
        self.path = "/org/freedesktop/systemd1/unit/" + escape_unit(name)
        self.settings = dict(Unit.DEFAULTS)
        self.settings.update(settings)
        self.job = None
        self.timer = None
        self.process = None
        super().__init__(bus, self.path)

    # --- state -----------------------------------------------------------------------------

    def state(self):
        return self.settings["active_state"]

    def props(self):
        s = self.settings
        active = s["active_state"]
        sub = {"active": "running", "inactive": "dead", "failed": "failed",
               "activating": "start", "deactivating": "stop",
               "reloading": "reload"}.get(active, active)
        job = self.job
        return {"Id": self.name, "LoadState": s["load_state"], "ActiveState": active,
                "SubState": sub, "FreezerState": s["freezer_state"],
                "Job": dbus.Struct((dbus.UInt32(job.id if job else 0),
                                    dbus.ObjectPath(job.path if job else "/")), signature="uo")}

    def _cancel(self, result="canceled"):
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None
        if self.job is not None:
            job, self.job = self.job, None
            job.remove_from_connection()
            if self.manager is not None:
                self.manager.JobRemoved(dbus.UInt32(job.id), dbus.ObjectPath(job.path),
                                        self.name, result)

    def _settle(self, state, result="done"):
        self.settings["active_state"] = state
        self._cancel(result)
        return False

    def _timeout(self, final):
        self.timer = None
        return self._settle(final)

    def _run(self, kind, final):
        """Starts a stop, start or reload job: the transitional state, then `final` after the
        delay or when the command exits. Returns the job's path."""
        self._cancel()
        job = Job(self.bus, self, kind)
        self.job = job
        command = self.settings[kind + "_command"]
        delay = self.settings[kind + "_delay"]
        self.settings["active_state"] = {"stop": "deactivating", "start": "activating",
                                         "reload": "reloading"}[kind]
        if command:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)

            def poll():
                status = self.process.poll()
                if status is None:
                    return True
                self.timer = None
                if status == 0:
                    self._settle(final)
                elif kind == "reload":
                    self._settle(final, "failed")
                else:
                    self._settle("failed", "failed")
                return False

            self.timer = GLib.timeout_add(20, poll)
        elif delay == 0:
            self._settle(final)
        elif delay > 0:
            self.timer = GLib.timeout_add(int(delay * 1000), self._timeout, final)
        return dbus.ObjectPath(job.path)

    @staticmethod
    def _done_job():
        """The path of a job that finished at once (systemd's vanishes before it is read)."""
        path = "/org/freedesktop/systemd1/job/%d" % Job.next_id
        Job.next_id += 1
        return dbus.ObjectPath(path)

    def stop(self):
        if self.settings["refuse_stop"]:
            raise AccessDenied("Access denied")
        if self.state() in ("inactive", "failed"):
            return self._done_job()  # nothing to do
        self.settings["freezer_state"] = "running"
        return self._run("stop", "inactive")

    def start(self):
        if self.settings["refuse_start"]:
            raise AccessDenied("Access denied")
        if self.state() == "active":
            return self._done_job()
        return self._run("start", "active")

    def reload(self):
        if self.settings["refuse_reload"]:
            raise AccessDenied("Access denied")
        if self.state() not in ("active", "reloading"):
            raise UnitInactive("Unit %s is not active, cannot reload." % self.name)
        return self._run("reload", "active")

    # --- properties --------------------------------------------------------------------------

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        LOG.append("Get %s %s" % (self.name, name))
        props = self.props()
        if interface != UNIT_IFACE or name not in props:
            raise UnknownProperty(name)
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        LOG.append("GetAll %s" % self.name)
        if interface != UNIT_IFACE:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.props(), signature="sv")


class Manager(dbus.service.Object):
    def __init__(self, bus, units):
        super().__init__(bus, MANAGER_PATH)
        self.bus = bus
        self.units = {}
        for name, settings in units.items():
            self.set_unit(name, settings)

    def set_unit(self, name, settings):
        unit = self.units.get(name)
        if unit is None:
            self.units[name] = Unit(self.bus, name, settings, self)
        else:
            unit.settings.update(settings)

    def _find(self, name, from_disk):
        unit = self.units.get(name)
        if unit is None:
            if from_disk:  # systemd answers LoadUnit for a missing file with a not-found unit
                unit = Unit(self.bus, name, {"load_state": "not-found",
                                             "active_state": "inactive",
                                             "loaded_in_memory": True}, self)
                self.units[name] = unit
                return unit
            raise NoSuchUnit("Unit %s not loaded." % name)
        if not from_disk and not unit.settings["loaded_in_memory"]:
            raise NoSuchUnit("Unit %s not loaded." % name)
        unit.settings["loaded_in_memory"] = True
        return unit

    @dbus.service.method(MANAGER_IFACE, in_signature="s", out_signature="o")
    def GetUnit(self, name):
        LOG.append("GetUnit " + name)
        return dbus.ObjectPath(self._find(name, False).path)

    @dbus.service.method(MANAGER_IFACE, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        LOG.append("LoadUnit " + name)
        return dbus.ObjectPath(self._find(name, True).path)

    def _loaded(self, name):
        unit = self.units.get(name)
        if unit is None or unit.settings["load_state"] != "loaded":
            raise NoSuchUnit("Unit %s not found." % name)
        return unit

    @staticmethod
    def _check_mode(mode):
        if mode not in ("replace", "fail", "isolate", "ignore-dependencies",
                        "ignore-requirements"):
            raise InvalidArgs("Job mode %s invalid." % mode)

    @dbus.service.method(MANAGER_IFACE, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        LOG.append("StopUnit %s %s" % (name, mode))
        self._check_mode(mode)
        return self._loaded(name).stop()

    @dbus.service.method(MANAGER_IFACE, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        LOG.append("StartUnit %s %s" % (name, mode))
        self._check_mode(mode)
        return self._loaded(name).start()

    @dbus.service.method(MANAGER_IFACE, in_signature="ss", out_signature="o")
    def ReloadUnit(self, name, mode):
        LOG.append("ReloadUnit %s %s" % (name, mode))
        self._check_mode(mode)
        return self._loaded(name).reload()

    @dbus.service.method(MANAGER_IFACE, in_signature="", out_signature="")
    def Subscribe(self):
        LOG.append("Subscribe")

    @dbus.service.signal(MANAGER_IFACE, signature="uoss")
    def JobRemoved(self, job_id, job_path, unit, result):
        pass

    def unit_json(self, name):
        unit = self.units.get(name)
        if unit is None:
            return "null"
        return json.dumps(dict(unit.settings, job=unit.job.job_type if unit.job else None))


class Control(dbus.service.Object):
    """The test's side: sets units up and reads what was asked of the manager."""

    def __init__(self, bus, manager):
        super().__init__(bus, "/test/control")
        self.manager = manager

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="")
    def SetUnit(self, name, settings):
        self.manager.set_unit(str(name), json.loads(settings))

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="s")
    def Unit(self, name):
        return self.manager.unit_json(str(name))

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="as")
    def Log(self):
        return dbus.Array(LOG, signature="s")

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def ClearLog(self):
        del LOG[:]

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(LOOP.quit)


LOOP = None


def main():
    global LOOP
    DBusGMainLoop(set_as_default=True)
    address = sys.argv[1]
    units = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    bus = dbus.bus.BusConnection(address)
    bus.set_exit_on_disconnect(False)
    # The bus goes away with the test that started it; so does this process.
    bus.add_signal_receiver(lambda: LOOP.quit(), signal_name="Disconnected",
                            dbus_interface="org.freedesktop.DBus.Local",
                            path="/org/freedesktop/DBus/Local")
    manager = Manager(bus, units)
    Control(bus, manager)
    bus.request_name(SYSTEMD, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    LOOP = GLib.MainLoop()
    print("ready", flush=True)
    LOOP.run()
    for unit in manager.units.values():
        if unit.process is not None and unit.process.poll() is None:
            unit.process.wait(30)


if __name__ == "__main__":
    main()
