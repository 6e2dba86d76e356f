"""ISAPIFilterGate On|Off: where the filter applies. One Apache whose main server listens on one
port and three name-based virtual hosts on another (gate On, Off, not given); the main server's
switch is set to On, Off and not given in turn by graceful restarts. The probe filter says in a
response header that it was called."""

import os
import unittest

from apache_harness import Apache, bin_dir, free_port
from host_cases import PROBE, filter_called

HOST = os.path.join(bin_dir(), "mod_isapi_filter.so")

SWITCHES = {"on": "ISAPIFilterGate On\n", "off": "ISAPIFilterGate Off\n", "unset": ""}


class GateSwitch(unittest.TestCase):
    def test_table_main_server_by_virtual_host(self):
        vhost_port = free_port()
        vhosts = "".join(f"""<VirtualHost 127.0.0.1:{vhost_port}>
    ServerName {name}.test
    {switch}</VirtualHost>
""" for name, switch in SWITCHES.items())

        def config(main):
            return f"{SWITCHES[main]}Listen 127.0.0.1:{vhost_port}\n{vhosts}"

        apache = Apache(config("unset"), filter_path=PROBE)
        try:
            apache.start()
            seen = {}
            for main in ("unset", "on", "off"):
                apache.extra_config = config(main)
                apache.graceful()
                seen[(main, "main server")] = filter_called(apache.port, "localhost")
                for vhost in SWITCHES:
                    seen[(main, vhost)] = filter_called(vhost_port, f"{vhost}.test")
            # A virtual host's own switch wins; without one it has the main server's; with
            # none anywhere the gate is on, as without the directive.
            expected = {}
            for main in ("unset", "on", "off"):
                expected[(main, "main server")] = main != "off"
                for vhost in SWITCHES:
                    expected[(main, vhost)] = vhost == "on" or (vhost == "unset" and main != "off")
            self.assertEqual(seen, expected)
        finally:
            apache.cleanup()

    def test_directive_takes_on_or_off_and_only_in_server_or_virtual_host(self):
        cases = [
            ("another value", "ISAPIFilterGate maybe\n", "must be On or Off"),
            ("inside a directory", "<Directory />\n  ISAPIFilterGate On\n</Directory>\n",
             "ISAPIFilterGate not allowed in <Directory> context"),
        ]
        for name, extra, message in cases:
            with self.subTest(name):
                apache = Apache(extra, filter_path=PROBE)
                try:
                    status = apache.start(expect_failure=True)
                    self.assertNotEqual(status, 0)
                    self.assertIn(message, apache.error_log() + apache.stderr)
                finally:
                    apache.cleanup()

    def test_switch_without_a_filter_does_nothing(self):
        with Apache("ISAPIFilterGate On\n",
                    global_config=f"LoadModule isapi_filter_module {HOST}") as apache:
            self.assertFalse(filter_called(apache.port, "localhost"))


if __name__ == "__main__":
    unittest.main()
