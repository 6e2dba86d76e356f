"""The nginx host's loading of the filter module: at each reading of the configuration by the
master, its refusal to start, the filter's configuration check under `nginx -t` and before a
reload, `nginx -s reload`, the ports a filter registers for, and where its debug output goes."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from apache_harness import bin_dir, free_port, header_values, http_get
from host_cases import filter_called
from nginx_harness import NGINX_BIN, Nginx

PROBE_DIR = os.environ.get("OSTRA_PROBE_DIR", "")
PROBE = os.path.join(PROBE_DIR, "probe_filter.so")
PROBE_REFUSE = os.path.join(PROBE_DIR, "probe_filter_refuse.so")
PROBE_SECURE_ONLY = os.path.join(PROBE_DIR, "probe_filter_secure_only.so")
HOST = os.path.join(bin_dir(), "ngx_http_isapi_filter_module.so")

LOADS = re.compile(r"probe: GetFilterVersion in pid (\d+) uid (\d+) load (\S+)")
DESTROYED = re.compile(r"probe: filter object destroyed in pid (\d+)")


class CheckFile:
    """The probe's configuration check refuses while the file PROBE_CHECK_FILE names exists."""

    def __init__(self, test):
        directory = tempfile.mkdtemp(prefix="ostra-check-")
        test.addCleanup(shutil.rmtree, directory, True)
        self.path = os.path.join(directory, "check")
        saved = os.environ.get("PROBE_CHECK_FILE")
        os.environ["PROBE_CHECK_FILE"] = self.path
        test.addCleanup(lambda: os.environ.pop("PROBE_CHECK_FILE", None) if saved is None
                        else os.environ.__setitem__("PROBE_CHECK_FILE", saved))

    def refuse(self, reason):
        with open(self.path, "w") as f:
            f.write(reason + "\n")

    def accept(self):
        if os.path.exists(self.path):
            os.unlink(self.path)


class StartRefused(unittest.TestCase):
    def refused(self, nginx):
        try:
            status = nginx.start(expect_failure=True)
            return status, nginx.error_log() + nginx.stderr
        finally:
            nginx.cleanup()

    def test_false_from_get_filter_version_stops_nginx_with_the_reason(self):
        CheckFile(self)  # the refusing probe leaves its reason there for the host's question
        status, log = self.refused(Nginx(filter_path=PROBE_REFUSE))
        self.assertNotEqual(status, 0)
        self.assertIn(f"isapi_filter: GetFilterVersion of {PROBE_REFUSE} returned FALSE: the filter refused "
                      "to start: probe: refused at start-up, so this configuration is not used", log)

    def test_refusal_fails_the_daemon_start_command_itself(self):
        # nginx reads its configuration before it detaches: the command reports the failure.
        nginx = Nginx(filter_path=PROBE_REFUSE)
        try:
            nginx.write_config()
            with open(nginx.conf_path) as f:
                text = f.read().replace("daemon off;", "daemon on;")
            with open(nginx.conf_path, "w") as f:
                f.write(text)
            run = subprocess.run([NGINX_BIN, "-p", nginx.root, "-c", nginx.conf_path], capture_output=True,
                                 text=True, timeout=60)
            if run.returncode == 0:
                subprocess.run([NGINX_BIN, "-p", nginx.root, "-c", nginx.conf_path, "-s", "stop"], timeout=60)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("returned FALSE", run.stderr)
        finally:
            nginx.cleanup()

    def test_missing_or_foreign_module_stops_nginx(self):
        cases = [
            ("missing file", "/nonexistent/filter.so", "cannot load the filter module /nonexistent/filter.so"),
            # A loadable shared object that is no filter module: the host itself.
            ("not a filter", HOST, "is not a filter module"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                status, log = self.refused(Nginx(filter_path=path))
                self.assertNotEqual(status, 0)
                self.assertIn(message, log)

    def test_directive_is_http_wide_and_single(self):
        cases = [
            ("inside a server", dict(server_config=f"isapi_filter {PROBE};"), "directive is not allowed here"),
            ("given twice", dict(http_config=f"isapi_filter {PROBE};"), "is duplicate"),
        ]
        for name, config, message in cases:
            with self.subTest(name):
                status, log = self.refused(Nginx(filter_path=PROBE, **config))
                self.assertNotEqual(status, 0)
                self.assertIn(message, log)


class ConfigurationTest(unittest.TestCase):
    """`nginx -t` never starts the filter; it asks the module's CheckFilterConfiguration."""

    def setUp(self):
        self.check = CheckFile(self)
        self.nginx = Nginx(filter_path=PROBE, log_level="debug")
        self.addCleanup(self.nginx.cleanup)

    def test_a_failed_check_is_a_warning_of_the_test_with_the_reason_and_the_line(self):
        status, output = self.nginx.test_config()
        self.assertEqual(status, 0, output)
        self.assertIn("test is successful", output)
        self.assertEqual(LOADS.findall(self.nginx.error_log()), [], "the test started the filter")

        # The test passes, so that units that test first still start nginx: a warning names the
        # reason and the line.
        self.check.refuse("probe: the configuration is broken")
        status, output = self.nginx.test_config()
        self.assertEqual(status, 0, output)
        self.assertIn(f"[warn] isapi_filter: the filter module {PROBE} cannot start: "
                      "probe: the configuration is broken; ", output)
        self.assertIn(f" in {self.nginx.conf_path}:", output)
        self.assertIn("test is successful", output)

    def test_a_module_that_cannot_be_loaded_fails_the_test(self):
        self.nginx.filter_path = "/nonexistent/filter.so"
        status, output = self.nginx.test_config()
        self.assertNotEqual(status, 0)
        self.assertIn("cannot load the filter module /nonexistent/filter.so", output)

    def test_signalling_a_reload_reads_the_configuration_without_loading_the_filter(self):
        self.nginx.start()
        before = len(LOADS.findall(self.nginx.error_log()))
        run = subprocess.run([NGINX_BIN, "-p", self.nginx.root, "-c", self.nginx.conf_path, "-s", "reload"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        deadline = time.monotonic() + 20
        while len(LOADS.findall(self.nginx.error_log())) == before:
            self.assertLess(time.monotonic(), deadline, "the master did not reload")
            time.sleep(0.05)
        time.sleep(0.2)
        # One load, and it is the master's: the signalling command loaded nothing.
        loads = LOADS.findall(self.nginx.error_log())[before:]
        self.assertEqual([pid for pid, _, _ in loads], [str(self.nginx.pid)])


class ColdStartWithAFailedCheck(unittest.TestCase):
    def test_gated_servers_answer_503_and_the_others_serve(self):
        check = CheckFile(self)
        check.refuse("probe: broken before the start")
        port = free_port()
        nginx = Nginx(filter_path=PROBE, log_level="debug", http_config=f"""
    server {{
        listen 127.0.0.1:{port};
        root "{{docroot}}";
        isapi_filter_gate off;
    }}
""")
        nginx.http_config = nginx.http_config.replace("{docroot}", nginx.docroot)
        self.addCleanup(nginx.cleanup)
        nginx.start()
        log = nginx.error_log()
        self.assertEqual(LOADS.findall(log), [], "the filter was started")
        self.assertIn(f"[error] {nginx.pid}#{nginx.pid}: isapi_filter: the filter module {PROBE} "
                      "cannot start: probe: broken before the start; the servers it gates answer "
                      "503", log)
        for path in ("/index.html", "/", "/missing"):
            status, headers, body = http_get(nginx.port, path)
            self.assertEqual(status, 503, path)
            self.assertEqual(body, b"This site is unavailable at the moment.\r\n")
            self.assertEqual(header_values(headers, "X-Probe-URL"), [])
        status, _, _ = http_get(port, "/index.html")
        self.assertEqual(status, 200)

        # Mended, a reload starts the filter.
        check.accept()
        nginx.reload()
        status, headers, _ = http_get(nginx.port, "/index.html")
        self.assertEqual(status, 200)
        self.assertEqual(header_values(headers, "X-Probe-URL"), ["/index.html"])


class Reloading(unittest.TestCase):
    def setUp(self):
        self.check = CheckFile(self)
        self.nginx = Nginx(filter_path=PROBE, log_level="debug")
        self.addCleanup(self.nginx.cleanup)
        self.nginx.start()

    def load_token(self):
        _, headers, _ = http_get(self.nginx.port, "/index.html")
        return header_values(headers, "X-Probe-Load")[0]

    def test_reload_starts_a_fresh_filter_in_the_master(self):
        master = str(self.nginx.pid)
        token = self.load_token()
        loads = LOADS.findall(self.nginx.error_log())
        # One reading of the configuration, one load, in the master and as root.
        self.assertEqual(loads, [(master, str(os.geteuid()), token)])

        log_before = len(self.nginx.error_log())
        self.nginx.reload()
        new_token = self.load_token()
        self.assertNotEqual(new_token, token)
        text = self.nginx.error_log()[log_before:]
        self.assertEqual([t for _, _, t in LOADS.findall(text)], [new_token],
                         "GetFilterVersion once for the new configuration")
        # The old load is closed in the master first, which destroys its filter object.
        self.assertIn(master, DESTROYED.findall(text))
        self.assertNotIn("stayed loaded", text)
        self.assertIn(f"isapi_filter: loaded {PROBE}", text)

    def test_reload_with_a_failed_check_keeps_the_running_filter(self):
        token = self.load_token()
        self.check.refuse("probe: broken since the start")
        # The new configuration is used (its new workers run), with the filter that ran.
        text = self.nginx.reload()
        self.assertIn(f"[error] {self.nginx.pid}#{self.nginx.pid}: isapi_filter: the filter module "
                      f"{PROBE} cannot start again: probe: broken since the start; "
                      "the running filter goes on with the settings it started with", text)
        self.assertEqual(LOADS.findall(text), [], "the running filter was not restarted")
        self.assertNotIn(str(self.nginx.pid), DESTROYED.findall(text))
        self.assertEqual(self.load_token(), token)
        # Once the configuration is right again, a reload goes through.
        self.check.accept()
        self.nginx.reload()
        self.assertNotEqual(self.load_token(), token)

    def test_workers_exit_with_their_filter_object(self):
        workers = self.nginx.workers_running()
        self.nginx.reload()
        deadline = time.monotonic() + 10
        while not {str(p) for p in workers} <= set(DESTROYED.findall(self.nginx.error_log())):
            self.assertLess(time.monotonic(), deadline, "the old workers did not close the filter")
            time.sleep(0.05)

    def test_a_filter_that_fails_to_start_again_leaves_nothing_unchecked(self):
        # The module at the configured path is replaced by one whose start-up refuses (its
        # configuration check, asked before the restart, still passes): the reload fails, the
        # running workers keep their filter, and a worker the master starts for the running
        # configuration afterwards refuses every request instead of letting it through.
        directory = tempfile.mkdtemp(prefix="ostra-swap-")
        self.addCleanup(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "filter.so")
        shutil.copy2(PROBE, path)
        self.nginx.filter_path = path
        self.nginx.reload()
        token = self.load_token()
        os.unlink(path)  # the running module keeps its mapping
        shutil.copy2(PROBE_REFUSE, path)
        text = self.nginx.reload(expect_failure=True)
        self.assertIn("returned FALSE", text)
        self.assertEqual(self.load_token(), token)
        for worker in self.nginx.workers_running():
            os.kill(worker, signal.SIGKILL)
        deadline = time.monotonic() + 10
        while True:
            status, headers, _ = http_get(self.nginx.port, "/index.html")
            if status == 500:
                break
            self.assertLess(time.monotonic(), deadline, "no worker of the running configuration refused")
            time.sleep(0.05)
        self.assertEqual(header_values(headers, "X-Probe-Load"), [])
        self.assertIn("is not running; answering 500", self.nginx.error_log())

    def test_debug_output_only_at_debug_level(self):
        _, headers, _ = http_get(self.nginx.port, "/index.html?at=debug")
        self.assertEqual(header_values(headers, "X-Probe-Listening"), ["1"])
        self.assertRegex(self.nginx.error_log(), r"\[debug\] \d+#\d+: \*\d+ probe: request /index\.html\?at=debug\n")

        for level in ("warn", "info", "debug_core"):
            with self.subTest(level):
                self.nginx.log_level = level
                self.nginx.reload()
                _, headers, _ = http_get(self.nginx.port, f"/index.html?at={level}")
                self.assertEqual(header_values(headers, "X-Probe-Listening"), ["0"])
                self.assertNotIn(f"probe: request /index.html?at={level}", self.nginx.error_log())

        # The HTTP debug lines alone are enough.
        self.nginx.log_level = "debug_http"
        self.nginx.reload()
        _, headers, _ = http_get(self.nginx.port, "/index.html?at=debug_http")
        self.assertEqual(header_values(headers, "X-Probe-Listening"), ["1"])
        self.assertIn("probe: request /index.html?at=debug_http", self.nginx.error_log())

    def test_start_up_lines_go_to_the_configured_log(self):
        text = self.nginx.error_log()
        self.assertRegex(text, r"\[info\] \d+#\d+: isapi_filter: loaded .*probe_filter\.so \(\"Probe filter\", "
                               r"flags 0x00084003\)")


GATE_SWITCHES = {"on": "isapi_filter_gate on;", "off": "isapi_filter_gate off;", "unset": ""}


class GateSwitch(unittest.TestCase):
    """isapi_filter_gate on|off: where the filter applies, at http level and per server."""

    def test_table_http_level_by_server(self):
        port = free_port()
        nginx = Nginx(filter_path=PROBE)
        self.addCleanup(nginx.cleanup)
        servers = "".join(f"""
    server {{
        listen 127.0.0.1:{port};
        server_name {name}.test;
        root "{nginx.docroot}";
        {switch}
    }}
""" for name, switch in GATE_SWITCHES.items())
        seen = {}
        for http_level in ("unset", "on", "off"):
            nginx.http_config = GATE_SWITCHES[http_level] + servers
            if nginx.process is None:
                nginx.start()
            else:
                nginx.reload()
            seen[(http_level, "main server")] = filter_called(nginx.port, "localhost")
            for server in GATE_SWITCHES:
                seen[(http_level, server)] = filter_called(port, f"{server}.test")
        # A server's own switch wins; without one it has the http level's; with none anywhere
        # the gate is on, as without the directive.
        expected = {}
        for http_level in ("unset", "on", "off"):
            expected[(http_level, "main server")] = http_level != "off"
            for server in GATE_SWITCHES:
                expected[(http_level, server)] = server == "on" or (server == "unset" and http_level != "off")
        self.assertEqual(seen, expected)

    def test_switch_takes_on_or_off_and_only_at_http_or_server_level(self):
        cases = [
            ("another value", dict(http_config="isapi_filter_gate maybe;"), "it must be \"on\" or \"off\""),
            ("inside a location", dict(server_config="location / { isapi_filter_gate on; }"),
             "directive is not allowed here"),
        ]
        for name, config, message in cases:
            with self.subTest(name):
                nginx = Nginx(filter_path=PROBE, **config)
                try:
                    self.assertNotEqual(nginx.start(expect_failure=True), 0)
                    self.assertIn(message, nginx.error_log() + nginx.stderr)
                finally:
                    nginx.cleanup()

    def test_switch_without_a_filter_does_nothing(self):
        with Nginx(main_config=f'load_module "{HOST}";', http_config="isapi_filter_gate on;") as nginx:
            self.assertFalse(filter_called(nginx.port, "localhost"))


class Registration(unittest.TestCase):
    def test_filter_is_called_only_on_the_ports_it_registered_for(self):
        with Nginx(filter_path=PROBE_SECURE_ONLY, tls=True) as nginx:
            _, headers, _ = http_get(nginx.port, "/index.html")
            self.assertEqual(header_values(headers, "X-Probe-URL"), [])
            _, headers, _ = http_get(nginx.tls_port, "/index.html", tls=True)
            self.assertEqual(header_values(headers, "X-Probe-URL"), ["/index.html"])

    def test_without_the_directive_the_module_does_nothing(self):
        with Nginx(main_config=f'load_module "{HOST}";') as nginx:
            status, headers, _ = http_get(nginx.port, "/index.html?probe=deny")
            self.assertEqual(status, 200)
            self.assertEqual(header_values(headers, "X-Probe-URL"), [])


if __name__ == "__main__":
    unittest.main()
