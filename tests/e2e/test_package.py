"""The Debian packages on this machine, as an administrator uses them.

Builds ostragate and ostragate-samples with scripts/package.sh from a clean build directory
(lintian included) and checks their files and control fields. Then, on a machine whose Apache
already serves a site: Debian's Apache with its enabled modules and configuration from
/etc/apache2 runs on a test port (not its own port 80: the machine's Apache configuration is
read, never changed) with two name-based virtual hosts, an existing site (Debian's default page
and a proxied application) and the webmail site (a proxied mailbox). The packages are installed
with dpkg while it runs: the module is enabled, config.xml's directory and its first config.xml
are made, and after a reload both hosts answer exactly as before (the gate is off). With the
README's switch in the webmail host, that host is gated and the other is not; the sample login
page signs a user in, whose name reaches the mailbox in X-User while a forged X-User does not.
Then the packages are removed and purged, and the machine is as it was before: the same files
under /etc/apache2, /var/lib/apache2 and the product's directories, and the Apache configuration
test passing as before.

Root only (skipped otherwise), and skipped when an ostragate package is installed already: the
test does not touch an administrator's installation. Runs of it on one machine take turns.
"""

import fcntl
import glob
import grp
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from apache_harness import EchoBackend, free_port, header_values

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("OSTRA_PACKAGE_BUILD_DIR") or os.path.join(SOURCE_DIR, "build-package")
LOCK = ("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()) + "/ostragate-package-test.lock"

VERSION = "1.2.0.1"
PACKAGES = ["ostragate", "ostragate-samples"]
PKGLIB = "/usr/lib/ostragate"
CONFIG_DIR = "/etc/ostragate"
APACHE_MODULES = "/usr/lib/apache2/modules"
NGINX_MODULES = "/usr/lib/nginx/modules"
LOGIN_PAGE = "/exchweb/bin/auth/owalogon.asp"
USER, PASSWORD = "admin-test", "Package-test-7"

# Everything the packages or their scripts may touch; compared before and after.
WATCHED = ["/etc/apache2", "/var/lib/apache2", APACHE_MODULES, CONFIG_DIR, PKGLIB,
           "/usr/share/doc/ostragate", "/usr/share/doc/ostragate-samples",
           "/usr/share/applications", "/usr/share/polkit-1/actions"]


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, **kw)


def snapshot():
    """Path -> (type, mode, owner, group, link target or content digest) under WATCHED, plus
    the dpkg state of the packages."""
    state = {}

    def entry(path):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = ("link", os.readlink(path))
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                what = ("file", hashlib.sha256(f.read()).hexdigest())
        else:
            what = ("dir" if stat.S_ISDIR(st.st_mode) else "other", None)
        state[path] = (what, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)

    for top in WATCHED:
        if not os.path.lexists(top):
            continue
        entry(top)
        for dirpath, dirs, files in os.walk(top):
            for name in dirs + files:
                entry(os.path.join(dirpath, name))
    for path in glob.glob("/var/lib/dpkg/info/ostragate*"):
        entry(path)
    return state


def dpkg_status(package):
    result = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return result.stdout.strip() if result.returncode == 0 else "unknown"


def installed(package):
    return dpkg_status(package).endswith(" installed")


def configtest():
    result = run("apache2ctl", "configtest", check=False)
    return result.returncode, result.stdout


def module_state():
    """a2query's exit status for the module: 0 enabled, 1 not found, 32 disabled by the
    administrator, 33 disabled by a package's script."""
    return run("a2query", "-m", "isapi_filter", check=False).returncode


def control_fields(deb):
    text = run("dpkg-deb", "-f", deb).stdout
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def file_list(deb):
    """Path -> (type letter, mode, link target) of every entry of a .deb, directories too."""
    entries = {}
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        m = re.match(r"^([dl-])([rwxsStT-]{9}) \S+\s+\d+ \S+ \S+ \./(\S*)(?: -> (\S+))?$", line)
        assert m, line
        kind, perms, path, target = m.groups()
        mode = 0
        for i, c in enumerate(perms):
            if c != "-":
                mode |= 1 << (8 - i)
        entries["/" + path.rstrip("/")] = (kind, mode, target)
    return entries


EXISTING_SITE = "site.test"
WEBMAIL = "webmail.test"
# The README's switch, in the webmail site's virtual host.
SWITCH = "ISAPIFilterGate On"


class PackagedApache:
    """Debian's apache2 with the modules and configuration that /etc/apache2 enables (where
    a2enmod puts the packaged module), plus a test port with two name-based virtual hosts: the
    site it already serves (Debian's default page, and an application behind a proxy) and the
    webmail site (the mailbox behind a proxy); its own run-time files in a temporary directory.
    The sample login pages are served when their package has put their configuration in place.
    """

    def __init__(self, backend_url):
        self.root = tempfile.mkdtemp(prefix="ostra-package-")
        os.chmod(self.root, 0o755)
        self.run_dir = os.path.join(self.root, "run")
        os.makedirs(self.run_dir, mode=0o755)
        self.error_log_path = os.path.join(self.root, "error.log")
        self.port = free_port()
        self.conf = os.path.join(self.root, "apache2.conf")
        self.backend_url = backend_url
        self.webmail_switch = ""
        self.write_config()
        self.process = None

    def write_config(self):
        r = self.root
        with open(self.conf, "w") as f:
            f.write(f"""ServerRoot "/etc/apache2"
DefaultRuntimeDir "{self.run_dir}"
PidFile "{self.run_dir}/apache2.pid"
Mutex file:{self.run_dir} default
ServerName localhost
User www-data
Group www-data
ErrorLog "{self.error_log_path}"
LogLevel warn
StartServers 1
# The machine's enabled modules and configuration, the packaged module's among them.
IncludeOptional mods-enabled/*.load
IncludeOptional mods-enabled/*.conf
IncludeOptional conf-enabled/*.conf
<IfModule isapi_filter_module>
    LogLevel warn isapi_filter:debug
</IfModule>
<IfModule !proxy_module>
    LoadModule proxy_module {APACHE_MODULES}/mod_proxy.so
</IfModule>
<IfModule !proxy_http_module>
    LoadModule proxy_http_module {APACHE_MODULES}/mod_proxy_http.so
</IfModule>
<IfModule !cgid_module>
    LoadModule cgid_module {APACHE_MODULES}/mod_cgid.so
</IfModule>
ScriptSock "{self.run_dir}/cgid.sock"
Listen 127.0.0.1:{self.port}
DocumentRoot "{r}"
<Directory />
    AllowOverride None
    Require all denied
</Directory>
# The installed sample login pages, once their package is there.
IncludeOptional /etc/apache2/conf-available/ostragate-samples.conf

# The site this server already serves.
<VirtualHost 127.0.0.1:{self.port}>
    ServerName {EXISTING_SITE}
    DocumentRoot /var/www/html
    <Directory /var/www/html>
        Require all granted
    </Directory>
    ProxyPass /app/ {self.backend_url}/app/
</VirtualHost>

# The webmail site.
<VirtualHost 127.0.0.1:{self.port}>
    ServerName {WEBMAIL}
    {self.webmail_switch}
    ProxyPass /exchange/ {self.backend_url}/exchange/
</VirtualHost>
""")

    def start(self, timeout=30):
        env = dict(os.environ, APACHE_LOG_DIR=self.root, APACHE_RUN_DIR=self.run_dir,
                   APACHE_LOCK_DIR=self.run_dir)
        self.process = subprocess.Popen(["/usr/sbin/apache2", "-f", self.conf, "-DFOREGROUND"],
                                        env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._await_generation(0, timeout)
        return self

    def reload(self, timeout=30):
        """A graceful restart with the configuration as it is now (what systemctl reload
        apache2 does): the machine's enabled modules are read again."""
        before = self.error_log().count("resuming normal operations")
        self.write_config()
        self.process.send_signal(signal.SIGUSR1)
        self._await_generation(before, timeout)
        time.sleep(0.5)  # the old generation's children finish their connections and go

    def _await_generation(self, before, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("Apache exited:\n" + self.error_log())
            if self.error_log().count("resuming normal operations") > before:
                return
            time.sleep(0.05)
        raise AssertionError("Apache did not (re)start:\n" + self.error_log())

    def request(self, host, path, headers=(), method="GET", body=None):
        """One request to the virtual host `host`; (status, [[name, value], ...], body)."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host)
            for name, value in headers:
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            response = conn.getresponse()
            return response.status, [list(kv) for kv in response.getheaders()], response.read()
        finally:
            conn.close()

    def error_log(self):
        try:
            with open(self.error_log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def comparable(response):
    """A response without what changes from one request to the next (its date)."""
    status, headers, body = response
    return status, [h for h in headers if h[0].lower() != "date"], body


class DebianPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs packages: root only")
        for tool in ("dpkg", "dpkg-deb", "a2query", "apache2ctl", "lintian", "cpack", "htpasswd"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup.sh installs it)")
        cls.lock = open(LOCK, "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)  # another run of this test takes its turn
        for p in PACKAGES:
            if dpkg_status(p) != "unknown" and "not-installed" not in dpkg_status(p):
                cls.lock.close()
                raise unittest.SkipTest(f"{p} is on this machine ({dpkg_status(p)}): left alone")
        result = run("bash", os.path.join(SOURCE_DIR, "scripts", "package.sh"), BUILD_DIR,
                     check=False, cwd=SOURCE_DIR)
        cls.package_output = result.stdout
        if result.returncode != 0:
            cls.lock.close()
            raise AssertionError("scripts/package.sh failed:\n" + result.stdout)
        cls.with_panel = os.path.exists(os.path.join(BUILD_DIR, "bin", "Ostrapanel"))
        arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.debs = {p: os.path.join(BUILD_DIR, "packages", f"{p}_{VERSION}_{arch}.deb")
                    for p in PACKAGES}
        cls.arch = arch

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    # --- the package files -----------------------------------------------------------------------

    # lintian warnings that are accepted, each for a reason (listed in the README as well).
    KNOWN_WARNINGS = {
        "non-standard-apache2-module-package-name":
            "the host module ships with the product it hosts, in the one package",
        "desktop-command-not-in-package":
            "the desktop entry starts the program as root through pkexec (Recommends: pkexec)",
    }

    def test_lintian_reports_no_error(self):
        lines = self.package_output.splitlines()
        self.assertEqual([l for l in lines if l.startswith("E: ")], [], self.package_output)
        warnings = {l.split()[2] for l in lines if l.startswith("W: ")}
        self.assertLessEqual(warnings, set(self.KNOWN_WARNINGS), self.package_output)
        self.assertIn("non-standard-apache2-module-package-name", warnings)

    def test_control_fields(self):
        product = control_fields(self.debs["ostragate"])
        samples = control_fields(self.debs["ostragate-samples"])
        for fields, name in ((product, "ostragate"), (samples, "ostragate-samples")):
            with self.subTest(package=name):
                self.assertEqual(fields["Package"], name)
                self.assertEqual(fields["Version"], VERSION)
                self.assertEqual(fields["Architecture"], self.arch)
                self.assertEqual(fields["Section"], "httpd")
                self.assertEqual(fields["Priority"], "optional")
                self.assertIn("<", fields["Maintainer"])
                self.assertTrue(fields["Description"])

        depends = [d.strip() for d in product["Depends"].split(",")]
        names = [d.split(" ")[0] for d in depends]
        # The Apache module's interface, then what dpkg-shlibdeps found in the binaries.
        with open("/usr/include/apache2/ap_mmn.h") as f:
            mmn = re.search(r"MODULE_MAGIC_NUMBER_MAJOR (\d+)", f.read()).group(1)
        self.assertIn(f"apache2-api-{mmn}", names)
        # The nginx module's interface is the other choice: the package installs beside either.
        with open("/usr/share/nginx/src/debian/libnginx-mod.abisubstvars") as f:
            abi = re.search(r"^nginx:abi=(\S+)$", f.read(), re.M).group(1)
        self.assertIn(f"apache2-api-{mmn} | {abi}", depends)
        self.assertEqual(product.get("Breaks"), "apache2-bin (<< 2.4.16)")
        for lib in ("libc6", "libstdc++6", "libssl3", "libpugixml1v5"):
            self.assertIn(lib, names)
        panel_libs = ("libqt6widgets6", "libqt6core6")
        for lib in panel_libs:
            self.assertEqual(lib in names, self.with_panel, (lib, depends))
        self.assertIn("libsystemd0", names)  # ostractl's reload, and the panel's restart
        for name in names:
            self.assertFalse(name.startswith("libqt") and not self.with_panel, name)
        self.assertEqual(product.get("Recommends") == "pkexec", self.with_panel)

        sample_depends = [d.strip() for d in samples["Depends"].split(",")]
        self.assertIn(f"ostragate (= {VERSION})", sample_depends)
        self.assertIn("libcrypt1", [d.split(" ")[0] for d in sample_depends])

        conffiles = run("dpkg-deb", "--info", self.debs["ostragate"], "conffiles").stdout.split()
        self.assertEqual(sorted(conffiles), ["/etc/apache2/mods-available/isapi_filter.conf",
                                             "/etc/apache2/mods-available/isapi_filter.load",
                                             "/etc/nginx/sites-available/ostragate"])
        conffiles = run("dpkg-deb", "--info", self.debs["ostragate-samples"], "conffiles").stdout
        self.assertEqual(conffiles.split(), ["/etc/apache2/conf-available/ostragate-samples.conf"])

    def test_file_lists(self):
        f, x = 0o644, 0o755
        product = {
            f"{PKGLIB}/Ostragate.so": ("-", f, None),
            f"{PKGLIB}/config.xml": ("l", 0o777, f"{CONFIG_DIR}/config.xml"),
            f"{APACHE_MODULES}/mod_isapi_filter.so": ("-", f, None),
            "/etc/apache2/mods-available/isapi_filter.load": ("-", f, None),
            "/etc/apache2/mods-available/isapi_filter.conf": ("-", f, None),
            f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so": ("-", f, None),
            "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf": ("-", f, None),
            "/etc/nginx/sites-available/ostragate": ("-", f, None),
            "/usr/share/doc/ostragate/copyright": ("-", f, None),
            "/usr/share/doc/ostragate/changelog.gz": ("-", f, None),
            f"{PKGLIB}/ostractl": ("-", x, None),
            "/usr/sbin/ostractl": ("l", 0o777, "../lib/ostragate/ostractl"),
            "/usr/share/man/man8/ostractl.8.gz": ("-", f, None),
            "/usr/share/bash-completion/completions/ostractl": ("-", f, None),
        }
        if self.with_panel:
            product[f"{PKGLIB}/Ostrapanel"] = ("-", x, None)
            data = os.path.join(SOURCE_DIR, "configtool", "data")
            for path in glob.glob(os.path.join(data, "*.desktop")) + glob.glob(
                    os.path.join(data, "*.desktop.in")):
                name = os.path.basename(path).removesuffix(".in")
                product[f"/usr/share/applications/{name}"] = ("-", f, None)
            for path in glob.glob(os.path.join(data, "*.policy")) + glob.glob(
                    os.path.join(data, "*.policy.in")):
                name = os.path.basename(path).removesuffix(".in")
                product[f"/usr/share/polkit-1/actions/{name}"] = ("-", f, None)
        samples = {
            f"{PKGLIB}/login/owalogon.asp": ("-", x, None),
            f"{PKGLIB}/login/corvane.css": ("-", f, None),
            f"{PKGLIB}/login/halvet-logo.gif": ("-", f, None),
            "/etc/apache2/conf-available/ostragate-samples.conf": ("-", f, None),
            "/usr/share/doc/ostragate-samples/copyright": ("-", f, None),
            "/usr/share/doc/ostragate-samples/changelog.gz": ("-", f, None),
        }
        for package, expected in (("ostragate", product), ("ostragate-samples", samples)):
            with self.subTest(package=package):
                entries = file_list(self.debs[package])
                files = {p: e for p, e in entries.items() if e[0] != "d"}
                self.assertEqual(files, expected)
                for path, (kind, mode, _) in entries.items():
                    if kind == "d":
                        self.assertEqual(mode, 0o755, path)
                        # Directories only on the way to the files: nothing under /etc/ostragate,
                        # which the postinst makes.
                        self.assertTrue(any(p.startswith(path + "/") for p in files), path)

    def test_binaries_are_stripped_and_qt_stays_out_of_the_filter(self):
        with tempfile.TemporaryDirectory() as d:
            run("dpkg-deb", "-x", self.debs["ostragate"], d)
            run("dpkg-deb", "-x", self.debs["ostragate-samples"], d)
            for path in (f"{PKGLIB}/Ostragate.so", f"{APACHE_MODULES}/mod_isapi_filter.so",
                         f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so",
                         f"{PKGLIB}/login/owalogon.asp", f"{PKGLIB}/ostractl"):
                with self.subTest(path=path):
                    sections = run("readelf", "-S", "-W", d + path).stdout
                    self.assertNotIn(".debug_info", sections)
                    self.assertNotIn(".symtab", sections)
                    dynamic = run("readelf", "-d", "-W", d + path).stdout
                    self.assertNotIn("RPATH", dynamic)
                    self.assertNotIn("RUNPATH", dynamic)
            needed = run("readelf", "-d", "-W", d + f"{PKGLIB}/Ostragate.so").stdout
            self.assertNotIn("Qt", needed)
            self.assertNotIn("libsystemd", needed)
            self.assertNotIn("Qt", run("readelf", "-d", "-W", d + f"{PKGLIB}/ostractl").stdout)

    # --- installed on this machine ---------------------------------------------------------------

    def test_install_use_remove_purge(self):
        before = snapshot()
        configtest_before = configtest()[0]
        system_pid = "/run/apache2/apache2.pid"
        system_apache_before = os.path.exists(system_pid)
        try:
            self.lifecycle(before)
        finally:
            # Whatever failed: the packages go, purged.
            for p in reversed(PACKAGES):
                if dpkg_status(p) != "unknown":
                    run("dpkg", "--purge", p, check=False)
            started = os.path.exists(system_pid) and not system_apache_before
            if started:  # the assertion below fails; the machine's Apache goes off again
                run("apache2ctl", "-k", "stop", check=False)
        self.assertEqual([p for p in PACKAGES if dpkg_status(p) != "unknown"], [])
        # a2enmod's own bookkeeping keeps a directory per state (enabled or disabled, by the
        # administrator or by a package) and leaves it behind empty once a module's entry is
        # purged. Only such directories may be new; they go again, as they were not there.
        after = snapshot()
        for path in sorted(set(after) - set(before), reverse=True):
            if (os.path.dirname(path) in ("/var/lib/apache2/module", "/var/lib/apache2/conf")
                    and after[path][0][0] == "dir" and not os.listdir(path)):
                os.rmdir(path)
        self.assertEqual(self.differences(before, snapshot()), [])
        self.assertEqual(configtest()[0], configtest_before, configtest()[1])
        self.assertFalse(started, "a maintainer script started the machine's Apache")

    @staticmethod
    def differences(before, after):
        changed = []
        for path in sorted(set(before) | set(after)):
            if before.get(path) != after.get(path):
                changed.append((path, before.get(path), after.get(path)))
        return changed

    # What the existing site and the webmail site answer; compared before and after.
    PROBES = [
        (EXISTING_SITE, "/", ()),
        (EXISTING_SITE, "/app/page?x=1", (("X-User", "forged"),)),
        (WEBMAIL, "/exchange/inbox?x=1", ()),
        (WEBMAIL, "/exchange/inbox", (("X-User", "forged"),)),
    ]

    def answers(self, apache, backend):
        """Every probe's response and what the backend received for it."""
        result = []
        for host, path, headers in self.PROBES:
            backend.received.clear()
            response = comparable(apache.request(host, path, headers))
            result.append((host, path, response, [dict(r, headers=[h for h in r["headers"]])
                                                  for r in backend.received]))
        return result

    def lifecycle(self, before):
        www = grp.getgrnam("www-data").gr_gid
        with EchoBackend() as backend:
            apache = PackagedApache(backend.url)
            try:
                apache.start()
                self.install_beside(apache, backend, www)
            finally:
                apache.stop()
                log = apache.error_log()
                apache.cleanup()
        self.assertIn("Ostragate: Virtual web path: \"/exchweb/bin/auth\"", log)
        self.assertIn("Ostragate: Idle time: \"300\", Cookie secret: \"xxxx\", Username header: "
                      "\"X-User\"", log)
        if self.with_panel:  # beside the filter and its config.xml, as installed
            self.program_starts()
        # ostractl from root's path reads the installed config.xml, with the filter's secret.
        shown = run("/usr/sbin/ostractl", "get", "CookieSecret").stdout
        self.assertEqual(shown, "xxxx\n")
        self.assertIn("ostractl", run("man", "-w", "ostractl").stdout)

        # The administrator disables the module; an upgrade (here: the same version again)
        # leaves it disabled, and config.xml as it is.
        config = os.path.realpath(f"{PKGLIB}/config.xml")
        with open(config, "rb") as f:
            config_bytes = f.read()
        run("a2dismod", "-q", "isapi_filter")
        self.assertEqual(module_state(), 32)
        out = run("dpkg", "-i", self.debs["ostragate"]).stdout
        self.assertEqual(module_state(), 32, out)
        self.assertFalse(os.path.lexists("/etc/apache2/mods-enabled/isapi_filter.load"))
        run("a2enmod", "-q", "isapi_filter")
        self.assertEqual(module_state(), 0)

        # Remove: the programs go, the module is disabled, /etc stays (config.xml too).
        run("dpkg", "--remove", "ostragate-samples", "ostragate")
        self.assertFalse(os.path.lexists(PKGLIB))
        self.assertFalse(os.path.exists(f"{APACHE_MODULES}/mod_isapi_filter.so"))
        self.assertFalse(os.path.lexists("/etc/apache2/mods-enabled/isapi_filter.load"))
        self.assertFalse(os.path.lexists("/etc/apache2/mods-enabled/isapi_filter.conf"))
        self.assertTrue(os.path.isfile(config))
        self.assertTrue(os.path.isfile("/etc/apache2/mods-available/isapi_filter.conf"))
        self.assertEqual(configtest()[0], 0, configtest()[1])

        # Installed again after a remove: enabled again, config.xml as it was, byte for byte.
        run("dpkg", "-i", self.debs["ostragate"])
        self.assertEqual(module_state(), 0)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), config_bytes)

        run("dpkg", "--purge", "ostragate")
        self.assertFalse(os.path.lexists(CONFIG_DIR))
        self.assertFalse(os.path.lexists("/etc/apache2/mods-available/isapi_filter.conf"))
        self.assertNotEqual(module_state(), 0)

    def install_beside(self, apache, backend, www):
        """The install on a server that already serves a site, its reload, the README's
        switch in the webmail host, and the use of the gated site."""
        before = self.answers(apache, backend)
        self.assertEqual(before[0][2][0], 200, apache.error_log())  # Debian's default page
        self.assertEqual([r["path"] for r in before[1][3]], ["/app/page?x=1"])
        self.assertEqual([r["path"] for r in before[2][3]], ["/exchange/inbox?x=1"])

        out = run("dpkg", "-i", self.debs["ostragate"], self.debs["ostragate-samples"]).stdout
        for p in PACKAGES:
            self.assertTrue(installed(p), (p, out))

        # Enabled on configure, config.xml's directory made for the web server's group, and
        # the first config.xml: the user name in X-User, nothing else.
        self.assertEqual(module_state(), 0, out)
        for name in ("isapi_filter.load", "isapi_filter.conf"):
            self.assertEqual(os.readlink(f"/etc/apache2/mods-enabled/{name}"),
                             f"../mods-available/{name}")
        st = os.stat(CONFIG_DIR)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o2750, 0, www))
        self.assertEqual(os.listdir(CONFIG_DIR), ["config.xml"])
        config = f"{CONFIG_DIR}/config.xml"
        st = os.lstat(config)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, www))
        self.assertEqual(self.properties(config), [("UsernameHeader", "X-User")])
        self.assertEqual(configtest()[0], 0, configtest()[1])
        with open("/etc/apache2/mods-available/isapi_filter.conf") as f:
            conf = f.read()
        self.assertIn("\tISAPIFilterGate Off\n", conf)
        self.assertIn(f"#     {SWITCH}\n", conf)

        # Installed and reloaded: the filter is loaded (it wrote its secret) and gates nothing.
        apache.reload()
        self.assertIn("ISAPIFilter: loaded", apache.error_log())
        self.assertEqual(self.answers(apache, backend), before)
        self.assertEqual([len(v) for k, v in self.properties(config) if k == "CookieSecret"], [64])
        st = os.stat(config)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, www))

        # An administrator's user for the sample login page.
        users = os.path.join(CONFIG_DIR, "users.htpasswd")
        run("htpasswd", "-cbB", users, USER, PASSWORD)
        os.chown(users, 0, www)
        os.chmod(users, 0o640)

        # The README's switch in the webmail site's virtual host.
        apache.webmail_switch = SWITCH
        apache.reload()
        after = self.answers(apache, backend)
        self.assertEqual(after[0], before[0])  # the existing site: as before
        self.assertEqual(after[1], before[1])  # ... its forged X-User is its own business
        for (host, path, response, received) in after[2:]:
            with self.subTest(gated=(host, path)):
                self.assertEqual(response[0], 302, apache.error_log())
                self.assertEqual(header_values(response[1], "Location"), [LOGIN_PAGE])
                self.assertEqual(received, [])
        self.use_site(apache, backend, www)

    @staticmethod
    def properties(path):
        return [(p.get("name"), p.get("value"))
                for p in ET.parse(path).getroot().iterfind("./Corvane/property")]

    def program_starts(self):
        """The installed program finds every library it needs and, run by root, opens its
        window and waits there (on an offscreen display here), until it is ended."""
        program = f"{PKGLIB}/Ostrapanel"
        self.assertNotIn("not found", run("ldd", program).stdout)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        proc = subprocess.Popen([program], cwd="/", env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            time.sleep(3)
            self.assertIsNone(proc.poll(), proc.stdout.read() if proc.poll() is not None else "")
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()

    def use_site(self, apache, backend, www):
        # The login path passes without a session: the sample page answers with its form.
        status, _, body = apache.request(WEBMAIL, LOGIN_PAGE)
        self.assertEqual(status, 200, apache.error_log())
        self.assertIn(b"<form", body)

        # config.xml through the link, in /etc/ostragate, readable by the web server's group.
        link = f"{PKGLIB}/config.xml"
        self.assertTrue(os.path.islink(link))

        # Signing in there mints a session (the page, as www-data, read the secret through the
        # link), with which the protected path reaches the proxied mailbox, carrying the user's
        # name in X-User and nothing of the client's forged copies.
        form = urllib.parse.urlencode({"username": USER, "password": PASSWORD}).encode()
        status, headers, body = apache.request(
            WEBMAIL, LOGIN_PAGE, [["Content-Type", "application/x-www-form-urlencoded"]],
            method="POST", body=form)
        self.assertEqual(status, 302, (body, apache.error_log()))
        cookies = [v.split(";", 1)[0] for v in header_values(headers, "Set-Cookie")
                   if v.startswith("CORVANE=")]
        self.assertEqual(len(cookies), 1, headers)
        backend.received.clear()
        status, headers, _ = apache.request(
            WEBMAIL, "/exchange/inbox",
            [["Cookie", cookies[0]], ["X-User", "forged"], ["X_User", "forged-too"]])
        self.assertEqual(status, 200, apache.error_log())
        self.assertEqual(header_values(headers, "X-Backend"), ["echo"])
        self.assertEqual([r["path"] for r in backend.received], ["/exchange/inbox"])
        sent = backend.received[0]["headers"]
        self.assertEqual([v for k, v in sent if k.lower().replace("_", "-") == "x-user"], [USER])

        # The same cookie on the other site: not gated, its application gets what was sent.
        backend.received.clear()
        status, _, _ = apache.request(EXISTING_SITE, "/app/page",
                                      [["Cookie", cookies[0]], ["X-User", "forged"]])
        self.assertEqual(status, 200)
        self.assertEqual(header_values(backend.received[0]["headers"], "X-User"), ["forged"])


if __name__ == "__main__":
    unittest.main()
