"""ostractl check on fixtures: each finding it reports, with its level and the exit status.

Each case writes a config.xml (and, for the web server's part, an Apache configuration
directory of Debian's layout) and runs the program as a separate process.

Run with Debian's /usr/bin/python3 as root. OSTRA_BIN_DIR names the folder of the built programs.
"""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_ostractl import GOOD, NOBODY, CtlTestCase, web_gid  # noqa: E402

# A file without findings also has a sign-out path.
GOOD = dict(GOOD, LogoutPath="/exchange/logout")
# The sign-in service's user in these cases, whatever the machine has: nobody, in the group
# nogroup, which the files belong to (the web server's user does not read them).
SIGNIN_USER, SIGNIN_GID = "nobody", NOBODY


class CheckTest(CtlTestCase):
    def setUp(self):
        super().setUp()
        if web_gid() is None:
            self.skipTest("no group www-data")
        # No Apache and no nginx unless a case makes one.
        self.apache = os.path.join(self.ctl.dir, "no-apache")
        self.nginx = os.path.join(self.ctl.dir, "no-nginx")
        self.ctl.default_group = SIGNIN_GID

    def check(self, *args, user=None):
        if "--signin-user" not in args:
            args = ("--signin-user", SIGNIN_USER, *args)
        status, out, err = self.ctl.run("check", "--apache-dir", self.apache, "--nginx-dir",
                                        self.nginx, *args, user=user)
        lines = out.splitlines()
        return status, lines, err

    def findings(self, lines, level):
        return [line for line in lines if line.startswith(level + ": ")]

    def assert_only(self, lines, level, *parts):
        """Exactly one finding besides the summary, of `level`, holding each of `parts`."""
        found = [line for line in lines[:-1]]
        self.assertEqual(len(found), 1, lines)
        self.assertTrue(found[0].startswith(level + ": "), found)
        for part in parts:
            self.assertIn(part, found[0])

    def test_a_good_file_has_no_finding(self):
        self.ctl.write(GOOD)
        status, lines, err = self.check()
        self.assertEqual(status, 0, (lines, err))
        self.assertEqual(lines, [self.ctl.config + ": 0 errors, 0 warnings"])

    def test_a_file_that_cannot_be_read_is_an_error(self):
        for text in ['<?xml version="1.0"?>\n<configuration><Corvane><property name="Id',
                     "", '<?xml version="1.0"?>\n<other/>\n']:
            with self.subTest(text=text):
                self.ctl.write_raw(text)
                status, lines, _ = self.check()
                self.assertEqual(status, 1)
                self.assert_only(lines, "error", self.ctl.config, "cannot be read")
                self.assertEqual(lines[-1], self.ctl.config + ": 1 error, 0 warnings")
        os.remove(self.ctl.config)
        os.mkdir(self.ctl.config)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", "cannot be read", "directory")

    def test_no_file_and_no_secret_are_notes(self):
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assertIn("note: there is no " + self.ctl.config + " yet", lines[0])
        self.ctl.write({k: v for k, v in GOOD.items() if k != "CookieSecret"})
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "note", "no CookieSecret yet")

    def test_a_file_readable_by_everyone_is_an_error(self):
        self.ctl.write(GOOD, mode=0o644)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", "readable by every user (mode 0644)", "CookieSecret")
        self.ctl.write(GOOD, mode=0o642)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", "writable by every user (mode 0642)")

    def test_the_sign_in_services_user_must_read_it(self):
        self.ctl.write(GOOD, mode=0o600)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", f"the sign-in service's user {SIGNIN_USER} cannot read",
                         "(root:nogroup, mode 0600)", "it mints no session cookie",
                         f"run: chgrp root {self.ctl.dir} {self.ctl.config} && chmod 0640")
        self.ctl.write(GOOD, mode=0o640, group=0)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", f"{SIGNIN_USER} cannot read", "(root:root, mode 0640)")
        # A directory on the way that does not let it through.
        self.ctl.write(GOOD)
        os.chmod(self.ctl.dir, 0o700)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", f"{SIGNIN_USER} cannot read",
                         "the directory " + self.ctl.dir, "does not let it through")

    def test_a_sign_in_user_that_does_not_exist_is_not_checked(self):
        self.ctl.write(GOOD, mode=0o640, group=0)
        status, lines, _ = self.check("--signin-user", "ostra-signin-nobody-has")
        self.assertEqual((status, lines[:-1]), (0, []))

    def test_the_web_servers_user_reading_it_is_a_warning(self):
        # As installations before the sign-in service's package made it: root:www-data.
        self.ctl.write(GOOD, group=web_gid())
        status, lines, _ = self.check("--signin-user", "ostra-signin-nobody-has")
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "the web server's user www-data can read",
                         "(root:www-data, mode 0640)", "every CGI or PHP program",
                         f"run: chgrp root {self.ctl.dir} {self.ctl.config} && chmod 0640 "
                         f"{self.ctl.config}")
        # Not through a directory that keeps the web server out.
        os.chmod(self.ctl.dir, 0o700)
        status, lines, _ = self.check("--signin-user", "ostra-signin-nobody-has")
        self.assertEqual((status, lines[:-1]), (0, []))

    def test_the_sample_pages_need_the_web_servers_user(self):
        # The sample login pages enabled (their configuration names config.xml's directory):
        # they run as the web server's user, which must read the file then, and may.
        self.make_apache()
        os.mkdir(os.path.join(self.apache, "conf-enabled"))
        with open(os.path.join(self.apache, "conf-enabled", "ostragate-samples.conf"), "w") as f:
            f.write(f"<Directory /usr/lib/ostragate/login>\n\tSetEnv OSTRAGATE_DIR "
                    f"{self.ctl.dir}\n</Directory>\n")
        self.ctl.write(GOOD)
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "the sample login pages (ostragate-samples) are enabled",
                         "www-data, which cannot read", "adduser www-data root",
                         "ostragate-signin")
        self.ctl.write(GOOD, group=web_gid())
        status, lines, _ = self.check("--signin-user", "ostra-signin-nobody-has")
        self.assertEqual((status, lines[:-1]), (0, []))
        # The same on nginx, through fcgiwrap's parameter.
        os.remove(os.path.join(self.apache, "conf-enabled", "ostragate-samples.conf"))
        self.make_nginx(server_lines=[f"fastcgi_param OSTRAGATE_DIR {self.ctl.dir};"])
        self.ctl.write(GOOD)
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "the sample login pages (ostragate-samples) are enabled")

    def test_an_empty_user_name_header_is_a_warning(self):
        self.ctl.write(dict(GOOD, UsernameHeader=""))
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "UsernameHeader is empty")

    def test_an_empty_logout_path_is_a_warning(self):
        self.ctl.write(dict(GOOD, LogoutPath=""))
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "LogoutPath is empty", "LogoutPath=/exchange/logout")

    def test_excluded_paths_ignored_beside_included_paths(self):
        self.ctl.write(dict(GOOD, IncludedPaths="/exchange", ExcludedPaths="/exchange/public"))
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "ExcludedPaths is ignored while IncludedPaths is set")

    def test_list_entries_the_gate_never_matches(self):
        rows = [
            ({"ExcludedPaths": "public"}, "warning", 'ExcludedPaths entry "public" never matches'),
            ({"ExcludedPaths": "/a; /b"}, "warning", 'ExcludedPaths entry " /b" never matches'),
            ({"ExcludedPaths": "/a;;/b"}, "warning", "has an empty entry"),
            ({"ExcludedPaths": "/a;"}, "warning", "has an empty entry"),
            ({"ExcludedAddresses": "10.0.0.0/8"}, "warning",
             'entry "10.0.0.0/8" means something else since this version: it used to match no '
             'client address'),
            ({"ExcludedAddresses": "10.1.2.3"}, "warning",
             'entry "10.1.2.3" means something else since this version: it used to cover every '
             'address that begins with it as text (10.1.2.30, ...); it now covers that address '
             'only'),
            ({"ExcludedAddresses": "2001:db8::"}, "warning",
             'entry "2001:db8::" means something else since this version'),
            ({"ExcludedAddresses": "10.0.*"}, "warning",
             'entry "10.0.*" is neither an IPv4 or IPv6 address'),
            ({"ExcludedAddresses": "10.0.0.1/8"}, "warning",
             'entry "10.0.0.1/8" is a network with host bits set (write the network\'s first '
             'address): the filter skips it'),
            ({"IncludedPaths": "exchange"}, "error", "are not protected"),
        ]
        for properties, level, part in rows:
            with self.subTest(properties=properties):
                self.ctl.write({**GOOD, "ExcludedPaths": "", **properties})
                status, lines, _ = self.check()
                self.assertEqual(status, 1 if level == "error" else 0, lines)
                self.assert_only(lines, level, part)

    def test_address_entries_whose_meaning_stayed_give_no_finding(self):
        for entries in ("192.168.;10.1.2.99", "10.1.2.26;2001:db8::1234", "10.;172.16.5."):
            with self.subTest(entries=entries):
                self.ctl.write(dict(GOOD, ExcludedAddresses=entries))
                status, lines, _ = self.check()
                self.assertEqual(status, 0)
                self.assertEqual([line for line in lines if "ExcludedAddresses" in line], [])

    def test_values_the_pages_refuse_are_warnings(self):
        self.ctl.write(dict(GOOD, Port="0"))
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", 'Port "0": must be a whole number from 1 to 65535')

    def test_a_user_who_cannot_read_the_file_gets_status_3(self):
        self.ctl.write(GOOD, group=0)
        status, lines, err = self.check(user=NOBODY)
        self.assertEqual((status, lines), (3, []))
        self.assertIn("cannot be read by this user", err)

    # --- the web server's part --------------------------------------------------------------

    def make_apache(self, load=True, filter_dir=None, gate_lines=()):
        self.apache = tempfile.mkdtemp(prefix="ostractl-apache-")
        self.addCleanup(shutil.rmtree, self.apache, True)
        for sub in ("mods-available", "mods-enabled", "sites-enabled"):
            os.mkdir(os.path.join(self.apache, sub))
        with open(os.path.join(self.apache, "apache2.conf"), "w") as f:
            f.write("IncludeOptional mods-enabled/*.load\nIncludeOptional mods-enabled/*.conf\n")
        filter_dir = filter_dir or self.ctl.dir
        available = os.path.join(self.apache, "mods-available")
        with open(os.path.join(available, "isapi_filter.load"), "w") as f:
            f.write("LoadModule isapi_filter_module /usr/lib/apache2/modules/"
                    "mod_isapi_filter.so\n")
        with open(os.path.join(available, "isapi_filter.conf"), "w") as f:
            f.write("<IfModule isapi_filter_module>\n"
                    "    # ISAPIFilter /somewhere/else/Ostragate.so\n"
                    f'    ISAPIFilter "{filter_dir}/Ostragate.so"\n'
                    + "".join("    " + line + "\n" for line in gate_lines)
                    + "</IfModule>\n")
        if load:
            for name in ("isapi_filter.load", "isapi_filter.conf"):
                os.symlink("../mods-available/" + name,
                           os.path.join(self.apache, "mods-enabled", name))

    def test_apache_with_the_module_enabled_for_this_filter(self):
        self.ctl.write(GOOD)
        self.make_apache()
        status, lines, _ = self.check()
        self.assertEqual((status, len(lines)), (0, 1), lines)

    def test_apache_without_the_module_enabled(self):
        self.ctl.write(GOOD)
        self.make_apache(load=False)
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "isapi_filter is not enabled", "a2enmod isapi_filter")

    def test_apache_loading_another_filter(self):
        self.ctl.write(GOOD)
        other = tempfile.mkdtemp(prefix="ostractl-other-")
        self.addCleanup(shutil.rmtree, other, True)
        self.make_apache(filter_dir=other)
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", "Apache loads the filter " + other + "/Ostragate.so",
                         "not " + self.ctl.config)

    def test_apache_with_the_module_but_no_filter_line(self):
        self.ctl.write(GOOD)
        self.make_apache()
        os.remove(os.path.join(self.apache, "mods-enabled", "isapi_filter.conf"))
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "isapi_filter is enabled, but no ISAPIFilter line")

    def test_apache_with_the_gate_switched_off_everywhere(self):
        self.ctl.write(GOOD)
        self.make_apache(gate_lines=["ISAPIFilterGate Off"])
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "gate switched off", "nothing is protected")
        with open(os.path.join(self.apache, "sites-enabled", "webmail.conf"), "w") as f:
            f.write("<VirtualHost *:443>\n    ISAPIFilterGate On\n</VirtualHost>\n")
        status, lines, _ = self.check()
        self.assertEqual((status, len(lines)), (0, 1), lines)

    def make_nginx(self, load=True, http_lines=(), server_lines=()):
        """An nginx configuration directory of Debian's layout: the module's snippet linked into
        modules-enabled when `load`, and a site with `http_lines` outside its server block."""
        self.nginx = tempfile.mkdtemp(prefix="ostractl-nginx-")
        self.addCleanup(shutil.rmtree, self.nginx, True)
        for sub in ("modules-available", "modules-enabled", "conf.d", "sites-available",
                    "sites-enabled"):
            os.mkdir(os.path.join(self.nginx, sub))
        with open(os.path.join(self.nginx, "nginx.conf"), "w") as f:
            f.write("include /etc/nginx/modules-enabled/*.conf;\nevents {}\nhttp {\n"
                    "    include /etc/nginx/conf.d/*.conf;\n"
                    "    include /etc/nginx/sites-enabled/*;\n}\n")
        snippet = os.path.join(self.nginx, "modules-available", "mod-http-isapi-filter.conf")
        with open(snippet, "w") as f:
            f.write("load_module modules/ngx_http_isapi_filter_module.so;\n")
        if load:
            os.symlink(snippet, os.path.join(self.nginx, "modules-enabled",
                                             "50-mod-http-isapi-filter.conf"))
        if http_lines or server_lines:
            with open(os.path.join(self.nginx, "sites-enabled", "webmail"), "w") as f:
                f.write("# isapi_filter /somewhere/else/Ostragate.so;\n"
                        + "".join(line + "\n" for line in http_lines)
                        + "server {\n    listen 80;\n"
                        + "".join("    " + line + "\n" for line in server_lines) + "}\n")

    def filter_line(self, directory=None):
        return f"isapi_filter {directory or self.ctl.dir}/Ostragate.so;"

    def test_nginx_with_the_module_loaded_for_this_filter(self):
        self.ctl.write(GOOD)
        self.make_nginx(http_lines=[self.filter_line(), "isapi_filter_gate off;"],
                        server_lines=["isapi_filter_gate on;"])
        status, lines, _ = self.check()
        self.assertEqual((status, len(lines)), (0, 1), lines)

    def test_nginx_without_the_module_loaded(self):
        self.ctl.write(GOOD)
        self.make_nginx(load=False)
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "ngx_http_isapi_filter_module is not loaded",
                         "ln -s /usr/share/nginx/modules-available/mod-http-isapi-filter.conf")
        # The directive without the module: nginx refuses the configuration.
        self.make_nginx(load=False, http_lines=[self.filter_line()])
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", "says isapi_filter", "is not loaded")

    def test_nginx_with_the_module_but_no_filter_line(self):
        self.ctl.write(GOOD)
        self.make_nginx()
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "no isapi_filter line loads the filter")

    def test_nginx_loading_another_filter(self):
        self.ctl.write(GOOD)
        other = tempfile.mkdtemp(prefix="ostractl-other-")
        self.addCleanup(shutil.rmtree, other, True)
        self.make_nginx(http_lines=[self.filter_line(other)])
        status, lines, _ = self.check()
        self.assertEqual(status, 1)
        self.assert_only(lines, "error", "nginx loads the filter " + other + "/Ostragate.so",
                         "not " + self.ctl.config)

    def test_nginx_with_the_gate_switched_off_everywhere(self):
        self.ctl.write(GOOD)
        self.make_nginx(http_lines=[self.filter_line(), "isapi_filter_gate off;"])
        status, lines, _ = self.check()
        self.assertEqual(status, 0)
        self.assert_only(lines, "warning", "gate switched off (isapi_filter_gate off)",
                         "nothing is protected")

    def test_one_web_server_running_the_filter_is_enough(self):
        # Both installed, as the package leaves them: only one of them runs the filter.
        self.ctl.write(GOOD)
        self.make_apache()
        self.make_nginx()
        status, lines, _ = self.check()
        self.assertEqual((status, len(lines)), (0, 1), lines)
        self.make_apache(load=False)
        self.make_nginx(http_lines=[self.filter_line()])
        status, lines, _ = self.check()
        self.assertEqual((status, len(lines)), (0, 1), lines)


if __name__ == "__main__":
    unittest.main()
