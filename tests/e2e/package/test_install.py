"""`cmake --install` of the build tree into a staging directory (DESTDIR), for two prefixes:
the files land where Debian's Apache and nginx expect them, their configuration names the filter
where it was installed, config.xml is a link into /etc/ostragate, and the components split the
product from the samples. Needs no root: nothing outside the staging directory is touched.
"""

import os
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("OSTRA_BUILD_DIR", "")
MODULE_DIR = subprocess.run(["apxs", "-q", "LIBEXECDIR"], text=True, stdout=subprocess.PIPE,
                            check=True).stdout.strip()


def install(destdir, prefix, component=None):
    args = ["cmake", "--install", BUILD_DIR, "--prefix", prefix]
    if component:
        args += ["--component", component]
    result = subprocess.run(args, env=dict(os.environ, DESTDIR=destdir), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert result.returncode == 0, result.stdout
    return result.stdout


def tree(root):
    """Relative paths of the files and links under root (directories left out)."""
    found = set()
    for dirpath, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(dirpath, d))]:
            found.add("/" + os.path.relpath(os.path.join(dirpath, name), root))
    return found


class InstallRulesTest(unittest.TestCase):

    def setUp(self):
        if not os.path.isfile(os.path.join(BUILD_DIR, "bin", "mod_isapi_filter.so")):
            self.skipTest("no Apache host module in this build")
        self.panel = os.path.isfile(os.path.join(BUILD_DIR, "bin", "Ostrapanel"))
        self.nginx = os.path.isfile(os.path.join(BUILD_DIR, "bin", "ngx_http_isapi_filter_module.so"))
        self.samples = os.path.isfile(os.path.join(BUILD_DIR, "examples", "bin", "owalogon"))

    def test_layout_for_each_prefix(self):
        for prefix in ("/usr/local", "/opt/ostragate"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as d:
                install(d, prefix)
                lib = f"{prefix}/lib/ostragate"
                files = tree(d)
                expected = {
                    f"{lib}/Ostragate.so", f"{lib}/config.xml", f"{MODULE_DIR}/mod_isapi_filter.so",
                    "/etc/apache2/mods-available/isapi_filter.load",
                    "/etc/apache2/mods-available/isapi_filter.conf",
                    f"{prefix}/share/doc/ostragate/copyright",
                    f"{prefix}/share/doc/ostragate/changelog.Debian.gz",
                    f"{prefix}/share/doc/ostragate/NEWS.Debian.gz",
                    f"{prefix}/share/doc/ostragate-panel/copyright",
                    f"{prefix}/share/doc/ostragate-panel/changelog.Debian.gz",
                    f"{prefix}/share/doc/ostragate-samples/copyright",
                    f"{prefix}/share/doc/ostragate-samples/changelog.Debian.gz",
                    f"{prefix}/share/doc/ostragate-signin/copyright",
                    f"{prefix}/share/doc/ostragate-signin/changelog.Debian.gz",
                    f"{prefix}/share/doc/ostragate-signin/README.Debian",
                    f"{lib}/ostra-signin", "/usr/lib/systemd/system/ostra-signin.service",
                    "/etc/init.d/ostra-signin", "/etc/logrotate.d/ostra-signin",
                    "/etc/pam.d/ostragate", "/etc/apache2/conf-available/ostragate-signin.conf",
                    "/etc/fail2ban/filter.d/ostra-signin.conf",
                    "/etc/fail2ban/jail.d/ostra-signin.conf",
                    f"{lib}/ostractl", f"{prefix}/sbin/ostractl",
                    f"{prefix}/share/man/man8/ostractl.8.gz",
                    f"{prefix}/share/bash-completion/completions/ostractl",
                }
                if self.panel:
                    expected.add(f"{lib}/Ostrapanel")
                if self.nginx:
                    expected |= {"/usr/lib/nginx/modules/ngx_http_isapi_filter_module.so",
                                 "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf",
                                 "/etc/nginx/sites-available/ostragate",
                                 "/etc/nginx/snippets/ostragate-signin.conf"}
                if self.samples:
                    expected |= {f"{lib}/login/owalogon.asp", f"{lib}/login/corvane.css",
                                 f"{lib}/login/halvet-logo.gif",
                                 "/etc/apache2/conf-available/ostragate-samples.conf"}
                # The program's desktop entry and polkit action come with it; nothing else.
                extra = {f for f in files - expected
                         if not (self.panel and (f.startswith(f"{prefix}/share/applications/")
                                 or f.startswith(f"{prefix}/share/polkit-1/actions/")))}
                self.assertEqual(expected - files, set())
                self.assertEqual(extra, set())

                self.assertEqual(os.readlink(d + f"{lib}/config.xml"), "/etc/ostragate/config.xml")
                self.assertEqual(os.readlink(d + f"{prefix}/sbin/ostractl"),
                                 "../lib/ostragate/ostractl")
                self.assertFalse(os.path.lexists(d + "/etc/ostragate"))  # left to the postinst
                with open(d + "/etc/apache2/mods-available/isapi_filter.load") as f:
                    self.assertIn(f"LoadModule isapi_filter_module {MODULE_DIR}/mod_isapi_filter.so",
                                  f.read())
                with open(d + "/etc/apache2/mods-available/isapi_filter.conf") as f:
                    conf = f.read()
                self.assertIn(f"\tISAPIFilter {lib}/Ostragate.so\n", conf)
                # Loaded with the gate off; the comment says how to switch it on in a site.
                self.assertIn("\tISAPIFilterGate Off\n", conf)
                self.assertIn("#     ISAPIFilterGate On\n", conf)
                self.assertIn("\t#LogLevel isapi_filter:debug\n", conf)
                if self.nginx:
                    with open(d + "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf") as f:
                        self.assertEqual(f.read(), "load_module modules/ngx_http_isapi_filter_module.so;\n")
                    with open(d + "/etc/nginx/sites-available/ostragate") as f:
                        site = f.read()
                    self.assertIn(f"\nisapi_filter {lib}/Ostragate.so;\n", site)
                    self.assertIn("\nisapi_filter_gate off;\n", site)
                    self.assertIn("\n    isapi_filter_gate on;\n", site)
                    # Its login pages go to the sign-in service, through the service's snippet.
                    self.assertIn("\n    include snippets/ostragate-signin.conf;\n", site)
                    self.assertNotIn("@", site)
                    with open(d + "/etc/nginx/snippets/ostragate-signin.conf") as f:
                        snippet = f.read()
                    self.assertIn("location ~* ^/exchweb/bin/auth/ {\n"
                                  "    proxy_pass http://unix:/run/ostra-signin/signin.sock:;\n",
                                  snippet)
                    self.assertNotIn("@", snippet)
                # The sign-in service's parts name the installed program and the packaged socket.
                with open(d + "/etc/apache2/conf-available/ostragate-signin.conf") as f:
                    conf = f.read()
                self.assertIn('ProxyPassMatch "(?i)^(/exchweb/bin/auth/.*)$" '
                              '"unix:/run/ostra-signin/signin.sock|http://signin$1"\n', conf)
                self.assertNotIn("@", conf)
                for unit in ("/usr/lib/systemd/system/ostra-signin.service",
                             "/etc/init.d/ostra-signin"):
                    with open(d + unit) as f:
                        text = f.read()
                    self.assertIn(f"{lib}/ostra-signin", text)
                    self.assertIn("--config-dir /etc/ostragate", text)
                    self.assertNotIn("@", text.replace("@system-service", "").replace(
                        "@privileged @resources", ""))
                self.assertTrue(os.access(d + "/etc/init.d/ostra-signin", os.X_OK))
                if self.samples:
                    with open(d + "/etc/apache2/conf-available/ostragate-samples.conf") as f:
                        conf = f.read()
                    self.assertIn(f"Alias /exchweb/bin/auth {lib}/login\n", conf)
                    self.assertIn(f"SetEnv OSTRAGATE_DIR {lib}\n", conf)
                    self.assertNotIn("@", conf)

    def test_components(self):
        with tempfile.TemporaryDirectory() as product, tempfile.TemporaryDirectory() as samples:
            install(product, "/usr", "product")
            install(samples, "/usr", "samples")
            self.assertIn("/usr/lib/ostragate/Ostragate.so", tree(product))
            self.assertFalse([f for f in tree(product) if "/login/" in f or "samples" in f])
            self.assertEqual({f for f in tree(samples) if "Ostragate.so" in f
                              or "isapi_filter" in f or "nginx" in f}, set())
            self.assertFalse([f for f in tree(product) if "signin" in f])
            if self.samples:
                self.assertIn("/usr/lib/ostragate/login/owalogon.asp", tree(samples))

    def test_the_server_component_holds_nothing_of_the_desktop_program(self):
        with tempfile.TemporaryDirectory() as product, tempfile.TemporaryDirectory() as panel:
            install(product, "/usr", "product")
            install(panel, "/usr", "panel")
            desktop = ("Ostrapanel", "/share/applications/", "/share/polkit-1/")
            self.assertEqual([f for f in tree(product) if any(d in f for d in desktop)], [])
            self.assertIn("/usr/lib/ostragate/ostractl", tree(product))
            if self.panel:
                files = tree(panel)
                self.assertIn("/usr/lib/ostragate/Ostrapanel", files)
                self.assertTrue([f for f in files if f.startswith("/usr/share/applications/")])
                self.assertTrue([f for f in files if f.startswith("/usr/share/polkit-1/actions/")])
                # Only the program and its documentation: the server's files are the server's.
                self.assertEqual({f for f in files if not any(d in f for d in desktop)},
                                 {"/usr/share/doc/ostragate-panel/copyright",
                                  "/usr/share/doc/ostragate-panel/changelog.Debian.gz"})


if __name__ == "__main__":
    unittest.main()
