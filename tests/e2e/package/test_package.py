"""The Debian packages on this machine, as an administrator uses them.

Builds ostragate (the server's package), ostragate-panel (the desktop program) and
ostragate-samples with scripts/package.sh from a clean build directory (lintian included) and
checks their files and control fields. Then, on a machine whose Apache
already serves a site: Debian's Apache with its enabled modules and configuration from
/etc/apache2 runs on a test port (not its own port 80: the machine's Apache configuration is
read, never changed) with two name-based virtual hosts, an existing site (Debian's default page
and a proxied application) and the webmail site (a proxied mailbox). The packages are installed
with dpkg while it runs: the module is enabled, config.xml's directory and its first config.xml
are made, and after a reload both hosts answer exactly as before (the gate is off). With the
install guide's switch in the webmail host, that host is gated and the other is not; the sample
login page signs a user in, whose name reaches the mailbox in X-User while a forged X-User does
not. Then the packages are removed and purged, and the machine is as it was before (once the
administrator's own user file, which purge keeps and names, is removed as the install guide
says): the same files under /etc/apache2, /var/lib/apache2 and the product's directories, and the
Apache configuration test passing as before. An upgrade from the single package of the previous
version (1.2.0.1, which held the program too) to the split packages goes through.

On a machine with nginx only and without Qt, made as a throw-away view of this machine in
private namespaces (Apache's and Qt's packages purged there, the machine left as it is): the
server package and the samples install, nginx loads the module, the install guide's nginx steps
make the example site the gated webmail site, which answers
302 to the login page without a session and 200 with one signed in there; removed and purged.

Root only (skipped otherwise), and skipped when an ostragate package is installed already: the
test does not touch an administrator's installation. Runs of it on one machine take turns.
"""

import ctypes
import fcntl
import glob
import grp
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from apache_harness import EchoBackend, free_port, header_values, read_log

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD_DIR = os.environ.get("OSTRA_PACKAGE_BUILD_DIR") or os.path.join(SOURCE_DIR, "build-package")
LOCK = ("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()) + "/ostragate-package-test.lock"

def versions():
    """The product version (the CMake project's) and the Debian version (the changelog's newest
    entry: the product version and the packaging's revision)."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        product = re.search(r"^project\(Ostragate VERSION (\S+) ", f.read(), re.M).group(1)
    with open(os.path.join(SOURCE_DIR, "packaging", "debian", "changelog")) as f:
        debian = re.match(r"^ostragate \(([^)]+)\) ", f.readline()).group(1)
    return product, debian


VERSION, DEB_VERSION = versions()
PACKAGES = ["ostragate", "ostragate-panel", "ostragate-samples"]
# What a server installs: no desktop program.
SERVER_PACKAGES = ["ostragate", "ostragate-samples"]
# The single package of the previous version, which held the desktop program too.
PREVIOUS_VERSION = "1.2.0.1"
PREVIOUS_COMMIT = "dd5b205"
PKGLIB = "/usr/lib/ostragate"
CONFIG_DIR = "/etc/ostragate"
APACHE_MODULES = "/usr/lib/apache2/modules"
NGINX_MODULES = "/usr/lib/nginx/modules"
LOGIN_PAGE = "/exchweb/bin/auth/owalogon.asp"
USER, PASSWORD = "admin-test", "Package-test-7"

# Everything the packages or their scripts may touch; compared before and after.
WATCHED = ["/etc/apache2", "/var/lib/apache2", APACHE_MODULES, CONFIG_DIR, PKGLIB,
           "/usr/share/doc/ostragate", "/usr/share/doc/ostragate-samples",
           "/usr/share/doc/ostragate-panel",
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
# The install guide's switch, in the webmail site's virtual host.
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
        return http_request(self.port, host, path, headers, method, body)

    def error_log(self):
        return read_log(self.error_log_path)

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


def http_request(port, host, path, headers=(), method="GET", body=None, tls=False):
    """One request to 127.0.0.1:port for the virtual host `host` (over TLS without checking
    the certificate with tls); (status, [[name, value], ...], body)."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=15, context=context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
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


def comparable(response):
    """A response without what changes from one request to the next (its date)."""
    status, headers, body = response
    return status, [h for h in headers if h[0].lower() != "date"], body


# --- a machine with nginx only ---------------------------------------------------------------

CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWNET = 0x00020000, 0x20000000, 0x40000000
# What the packages, their scripts, dpkg, nginx and the administrator's steps write.
VIEW_OVERLAID = ["/etc", "/usr", "/var", "/root"]
VIEW_FILES = "/var/tmp/ostragate-packages"


class ViewUnavailable(Exception):
    """This machine cannot make the private view (no namespaces or no overlayfs here)."""


def on_private_machine(function, timeout, files=()):
    """Runs function() on a throw-away view of this machine that vanishes with it, and returns
    None, or the traceback of what failed there. The view is a child process in mount, network
    and process namespaces of its own: overlays whose upper layers are in memory cover
    VIEW_OVERLAID, /run and /tmp are empty memory file systems, /proc shows the view's
    processes only, and its network is a loopback of its own (its nginx listens on ports 80
    and 443 that are its own). Its mounts are private: none reaches the machine. Every process
    started in it ends when its first process ends, and its mounts go with the last of them.
    `files` are copied into the view's VIEW_FILES first. Raises ViewUnavailable when the machine
    cannot make the view."""
    libc = ctypes.CDLL(None, use_errno=True)
    scratch = tempfile.mkdtemp(prefix="ostra-machine-", dir="/tmp")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the parent of the view: makes the namespaces, waits for the view's end
        code = 2
        try:
            os.close(read_end)
            if libc.unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0:
                raise ViewUnavailable("unshare: " + os.strerror(ctypes.get_errno()))
            first = os.fork()
            if first == 0:  # the view's first process (pid 1)
                code = 3
                try:
                    signal.alarm(timeout)
                    make_view(scratch, files)
                    code = 1
                    function()
                    code = 0
                except ViewUnavailable as e:
                    os.write(write_end, f"unavailable: {e}".encode())
                except BaseException:
                    os.write(write_end, traceback.format_exc().encode())
                finally:
                    os._exit(code)
            _, status = os.waitpid(first, 0)
            code = os.waitstatus_to_exitcode(status)
            if code < 0:
                os.write(write_end, f"the view's first process ended by signal {-code}".encode())
        except ViewUnavailable as e:
            os.write(write_end, f"unavailable: {e}".encode())
        except BaseException:
            os.write(write_end, traceback.format_exc().encode())
        finally:
            os._exit(code if code >= 0 else 4)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    os.rmdir(scratch)  # its memory file system went with the view
    report = b"".join(chunks).decode(errors="replace")
    if report.startswith("unavailable: "):
        raise ViewUnavailable(report.removeprefix("unavailable: "))
    if os.waitstatus_to_exitcode(status) != 0:
        return report or f"the view ended with {os.waitstatus_to_exitcode(status)}"
    return None


def make_view(scratch, files):
    """In the namespaces of on_private_machine: the mounts of the view, the files copied in,
    and its loopback up."""
    run("mount", "--make-rprivate", "/")
    run("mount", "-t", "tmpfs", "-o", "mode=700", "tmpfs", scratch)
    for top in VIEW_OVERLAID:
        upper, work = scratch + "/upper" + top, scratch + "/work" + top
        os.makedirs(upper)
        os.makedirs(work)
        result = run("mount", "-t", "overlay", "overlay", "-o",
                     f"lowerdir={top},upperdir={upper},workdir={work}", top, check=False)
        if result.returncode != 0:
            raise ViewUnavailable(f"overlay on {top}: {result.stdout.strip()}")
    os.makedirs(VIEW_FILES)
    for path in files:
        shutil.copy(path, VIEW_FILES)
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    os.mkdir("/run/lock")
    os.chmod("/run/lock", 0o1777)
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")  # covers scratch too
    run("mount", "-t", "proc", "proc", "/proc")
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def view_sh(command):
    """A shell command in the view: (exit status, output). The output goes through a file, not
    a pipe, since a daemon that the command starts may keep it open."""
    with tempfile.TemporaryFile(mode="w+") as out:
        result = subprocess.run(["sh", "-c", command], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, text=True)
        out.seek(0)
        return result.returncode, out.read()


def nginx_master():
    with open("/run/nginx.pid") as f:
        return int(f.read())


def nginx_workers():
    """The pids of the processes that the running nginx master started."""
    master, children = nginx_master(), set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == master:
                children.add(int(entry))
    return children


def await_new_workers(old, timeout=15):
    """Waits until nginx runs workers and none of `old` (a reload or a start took effect)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            workers = nginx_workers()
        except (OSError, ValueError):
            workers = set()
        if workers and not workers & old:
            return workers
        time.sleep(0.05)
    raise AssertionError(f"nginx did not (re)start its workers (before: {sorted(old)})")


def nginx_maps():
    with open(f"/proc/{nginx_master()}/maps") as f:
        return f.read()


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
        cls.debs = {p: os.path.join(BUILD_DIR, "packages", f"{p}_{DEB_VERSION}_{arch}.deb")
                    for p in PACKAGES}
        cls.arch = arch

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    # --- the package files -----------------------------------------------------------------------

    # lintian warnings that are accepted, each for a reason (listed in the install guide as well).
    KNOWN_WARNINGS = {
        "non-standard-apache2-module-package-name":
            "the host module ships with the product it hosts, in the one package",
        "desktop-command-not-in-package":
            "the desktop entry starts the program as root through pkexec (ostragate-panel "
            "Recommends: pkexec)",
    }

    def test_lintian_reports_no_error(self):
        lines = self.package_output.splitlines()
        self.assertEqual([l for l in lines if l.startswith("E: ")], [], self.package_output)
        warnings = {l.split()[2] for l in lines if l.startswith("W: ")}
        self.assertLessEqual(warnings, set(self.KNOWN_WARNINGS), self.package_output)
        self.assertIn("non-standard-apache2-module-package-name", warnings)

    def test_control_fields(self):
        product = control_fields(self.debs["ostragate"])
        panel = control_fields(self.debs["ostragate-panel"])
        samples = control_fields(self.debs["ostragate-samples"])
        for fields, name, section in ((product, "ostragate", "httpd"),
                                      (panel, "ostragate-panel", "admin"),
                                      (samples, "ostragate-samples", "httpd")):
            with self.subTest(package=name):
                self.assertEqual(fields["Package"], name)
                # The product version with the packaging's revision.
                self.assertEqual(fields["Version"], DEB_VERSION)
                self.assertRegex(fields["Version"], "^" + re.escape(VERSION) + r"-[0-9][^-]*$")
                self.assertEqual(fields["Architecture"], self.arch)
                self.assertEqual(fields["Section"], section)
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
        self.assertIn("libsystemd0", names)  # ostractl's reload
        # The server's package: nothing of Qt or X, and the desktop program only suggested.
        self.assertEqual([n for n in names if n.startswith(("libqt", "libx", "libgl"))], [])
        self.assertNotIn("Recommends", product)
        self.assertEqual(product.get("Suggests"), "ostragate-panel")

        # The desktop program's: the server of its own version, Qt, pkexec recommended, and it
        # takes the program's files over from the single package of the previous version.
        panel_depends = [d.strip() for d in panel["Depends"].split(",")]
        self.assertIn(f"ostragate (= {DEB_VERSION})", panel_depends)
        if self.with_panel:
            for lib in ("libqt6widgets6", "libqt6core6"):
                self.assertIn(lib, [d.split(" ")[0] for d in panel_depends])
        self.assertEqual(panel.get("Recommends"), "pkexec")
        self.assertEqual(panel.get("Breaks"), "ostragate (<< 1.2.0.1-2~)")
        self.assertEqual(panel.get("Replaces"), "ostragate (<< 1.2.0.1-2~)")
        self.assertTrue(run("dpkg", "--compare-versions", PREVIOUS_VERSION, "lt",
                            "1.2.0.1-2~").returncode == 0)

        sample_depends = [d.strip() for d in samples["Depends"].split(",")]
        self.assertIn(f"ostragate (= {DEB_VERSION})", sample_depends)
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
            "/usr/share/doc/ostragate/changelog.Debian.gz": ("-", f, None),
            "/usr/share/doc/ostragate/NEWS.Debian.gz": ("-", f, None),
            f"{PKGLIB}/ostractl": ("-", x, None),
            "/usr/sbin/ostractl": ("l", 0o777, "../lib/ostragate/ostractl"),
            "/usr/share/man/man8/ostractl.8.gz": ("-", f, None),
            "/usr/share/bash-completion/completions/ostractl": ("-", f, None),
        }
        panel = {
            "/usr/share/doc/ostragate-panel/copyright": ("-", f, None),
            "/usr/share/doc/ostragate-panel/changelog.Debian.gz": ("-", f, None),
        }
        if self.with_panel:
            panel[f"{PKGLIB}/Ostrapanel"] = ("-", x, None)
            data = os.path.join(SOURCE_DIR, "configtool", "data")
            for path in glob.glob(os.path.join(data, "*.desktop")) + glob.glob(
                    os.path.join(data, "*.desktop.in")):
                name = os.path.basename(path).removesuffix(".in")
                panel[f"/usr/share/applications/{name}"] = ("-", f, None)
            for path in glob.glob(os.path.join(data, "*.policy")) + glob.glob(
                    os.path.join(data, "*.policy.in")):
                name = os.path.basename(path).removesuffix(".in")
                panel[f"/usr/share/polkit-1/actions/{name}"] = ("-", f, None)
        samples = {
            f"{PKGLIB}/login/owalogon.asp": ("-", x, None),
            f"{PKGLIB}/login/corvane.css": ("-", f, None),
            f"{PKGLIB}/login/halvet-logo.gif": ("-", f, None),
            "/etc/apache2/conf-available/ostragate-samples.conf": ("-", f, None),
            "/usr/share/doc/ostragate-samples/copyright": ("-", f, None),
            "/usr/share/doc/ostragate-samples/changelog.Debian.gz": ("-", f, None),
        }
        for package, expected in (("ostragate", product), ("ostragate-panel", panel),
                                  ("ostragate-samples", samples)):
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
        self.assert_as_before(before)
        self.assertEqual(configtest()[0], configtest_before, configtest()[1])
        self.assertFalse(started, "a maintainer script started the machine's Apache")

    def assert_as_before(self, before):
        """No package left, and the watched files as they were."""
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

    def test_upgrade_from_the_single_package_of_the_previous_version(self):
        """The previous version's one package (the server and the program) upgraded to the
        split packages: both install over it, the program now belongs to ostragate-panel,
        config.xml stays as it was and the module enabled; without the panel the server stays."""
        before = snapshot()
        try:
            with tempfile.TemporaryDirectory() as d:
                old = self.previous_package(d)
                out = run("dpkg", "-i", old).stdout
                self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", "ostragate").stdout,
                                 PREVIOUS_VERSION, out)
            config = f"{CONFIG_DIR}/config.xml"
            self.assertEqual(self.properties(config), [("UsernameHeader", "X-User")])
            with open(config, "rb") as f:
                config_bytes = f.read()
            self.assertEqual(module_state(), 0)

            out = run("dpkg", "-i", self.debs["ostragate"], self.debs["ostragate-panel"]).stdout
            for p in ("ostragate", "ostragate-panel"):
                self.assertTrue(installed(p), (p, out))
                self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", p).stdout, DEB_VERSION)
            if self.with_panel:
                owner = run("dpkg", "-S", f"{PKGLIB}/Ostrapanel").stdout
                self.assertEqual(owner, f"ostragate-panel: {PKGLIB}/Ostrapanel\n")
            with open(config, "rb") as f:
                self.assertEqual(f.read(), config_bytes, "the upgrade touched config.xml")
            self.assertEqual(module_state(), 0)
            self.assertEqual(configtest()[0], 0, configtest()[1])

            # The program removed, the server stays whole.
            run("dpkg", "--purge", "ostragate-panel")
            self.assertFalse(os.path.lexists(f"{PKGLIB}/Ostrapanel"))
            self.assertTrue(os.path.isfile(f"{PKGLIB}/Ostragate.so"))
            self.assertTrue(installed("ostragate"))
        finally:
            for p in reversed(PACKAGES):
                if dpkg_status(p) != "unknown":
                    run("dpkg", "--purge", p, check=False)
        self.assertFalse(os.path.lexists(CONFIG_DIR))
        self.assert_as_before(before)

    def previous_package(self, directory):
        """The previous version's single package, made here: the files of the server's and the
        program's packages under the old name and version, with the previous version's
        maintainer scripts (from git history) and its dependencies (the program's Qt among
        them) and Recommends: pkexec."""
        root = os.path.join(directory, "root")
        for p in ("ostragate", "ostragate-panel"):
            run("dpkg-deb", "-x", self.debs[p], root)
        shutil.rmtree(os.path.join(root, "usr/share/doc/ostragate-panel"))
        os.remove(os.path.join(root, "usr/share/doc/ostragate/NEWS.Debian.gz"))
        control = os.path.join(root, "DEBIAN")
        os.makedirs(control)
        for script in ("postinst", "prerm", "postrm"):
            text = run("git", "-C", SOURCE_DIR, "show",
                       f"{PREVIOUS_COMMIT}:packaging/debian/ostragate.{script}").stdout
            path = os.path.join(control, script)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        server = control_fields(self.debs["ostragate"])
        panel = control_fields(self.debs["ostragate-panel"])
        depends = [d.strip() for d in (server["Depends"] + "," + panel["Depends"]).split(",")
                   if not d.strip().startswith("ostragate ")]
        with open(os.path.join(control, "control"), "w") as f:
            f.write(f"Package: ostragate\nVersion: {PREVIOUS_VERSION}\n"
                    f"Architecture: {self.arch}\nMaintainer: {server['Maintainer']}\n"
                    f"Section: httpd\nPriority: optional\nDepends: {', '.join(depends)}\n"
                    f"Breaks: {server['Breaks']}\nRecommends: pkexec\n"
                    "Description: login gate for a webmail site, as an Apache httpd module\n"
                    " The previous version's single package, made for the upgrade test.\n")
        run("dpkg-deb", "--info", self.debs["ostragate"], "conffiles")
        with open(os.path.join(control, "conffiles"), "w") as f:
            f.write(run("dpkg-deb", "--info", self.debs["ostragate"], "conffiles").stdout)
        deb = os.path.join(directory, f"ostragate_{PREVIOUS_VERSION}_{self.arch}.deb")
        run("dpkg-deb", "--root-owner-group", "--build", root, deb)
        return deb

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
        # The desktop program's package, on top: beside the filter and its config.xml.
        out = run("dpkg", "-i", self.debs["ostragate-panel"]).stdout
        self.assertTrue(installed("ostragate-panel"), out)
        if self.with_panel:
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

        # An enabled site that still uses the filter's directives: the removal names it (and
        # Apache then refuses it, rather than serve it ungated).
        site = "/etc/apache2/sites-available/ostragate-package-test.conf"
        enabled = "/etc/apache2/sites-enabled/ostragate-package-test.conf"
        with open(site, "w") as f:
            f.write(f"<VirtualHost 127.0.0.1:1>\n    ServerName {WEBMAIL}\n    {SWITCH}\n"
                    "</VirtualHost>\n")
        os.symlink(site, enabled)
        try:
            # Remove: the programs go, the module is disabled, /etc stays (config.xml too).
            out = run("dpkg", "--remove", "ostragate-panel", "ostragate-samples", "ostragate").stdout
            self.assertIn(f"still use the filter's directives:\n  {enabled}\n", out)
            self.assertNotEqual(configtest()[0], 0)
        finally:
            os.remove(enabled)
            os.remove(site)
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

        # Purged: config.xml goes, the administrator's user file stays and is named; the
        # install guide's step removes it.
        out = run("dpkg", "--purge", "ostragate").stdout
        self.assertEqual(os.listdir(CONFIG_DIR), ["users.htpasswd"])
        self.assertIn("these files in /etc/ostragate are not the package's and stay:\n"
                      "  users.htpasswd\n", out)
        shutil.rmtree(CONFIG_DIR)
        self.assertFalse(os.path.lexists("/etc/apache2/mods-available/isapi_filter.conf"))
        self.assertNotEqual(module_state(), 0)

    def install_beside(self, apache, backend, www):
        """The install on a server that already serves a site, its reload, the install guide's
        switch in the webmail host, and the use of the gated site."""
        before = self.answers(apache, backend)
        self.assertEqual(before[0][2][0], 200, apache.error_log())  # Debian's default page
        self.assertEqual([r["path"] for r in before[1][3]], ["/app/page?x=1"])
        self.assertEqual([r["path"] for r in before[2][3]], ["/exchange/inbox?x=1"])

        out = run("dpkg", "-i", *(self.debs[p] for p in SERVER_PACKAGES)).stdout
        for p in SERVER_PACKAGES:
            self.assertTrue(installed(p), (p, out))

        # Enabled on configure, config.xml's directory made for the web server's group, and
        # the first config.xml: the user name in X-User, sign-out under /exchange/logout.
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
        self.assertEqual(self.properties(config), [("UsernameHeader", "X-User"),
                                                   ("LogoutPath", "/exchange/logout")])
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

        # The install guide's switch in the webmail site's virtual host.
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


    # --- on a machine with nginx only ------------------------------------------------------------

    # The install guide's steps for nginx once the packages are installed, run as written there,
    # in this order: htpasswd takes the password on its command line instead of at its prompt, the
    # copied site is adapted (its proxy_pass points at the test's mailbox), and the snakeoil
    # certificate is made only where the machine has none.
    GUIDE_NGINX_STEPS = [
        "htpasswd -cB /etc/ostragate/users.htpasswd alice",
        "chown root:www-data /etc/ostragate/users.htpasswd && chmod 0640 /etc/ostragate/users.htpasswd",
        "make-ssl-cert generate-default-snakeoil",
        "cp /etc/nginx/sites-available/ostragate /etc/nginx/sites-available/webmail",
        "ln -s /etc/nginx/sites-available/webmail /etc/nginx/sites-enabled/",
        "service fcgiwrap start",
        "nginx -t && nginx -s reload",
    ]
    NGINX_WEBMAIL = "webmail.example.org"  # the example site's server_name
    NGINX_USER = "alice"

    def test_nginx_only_machine(self):
        """The packages on a machine with nginx and without Apache: a throw-away view of this
        machine (see on_private_machine) in which Apache's packages are purged. There nginx runs
        as started without systemd and serves its default site; the packages install (their
        dependency is nginx's module interface), the module is enabled and nginx reloads with
        it, and the default site answers as before. The install guide's steps make the example site
        the webmail site, gated: without a session its pages answer 302 to the login page, which
        answers 200 and signs a user in, whose name reaches the mailbox. The site disabled, the
        packages are removed and purged. Nothing of it reaches the machine."""
        for tool in ("/usr/sbin/nginx", "/usr/sbin/fcgiwrap", "/usr/bin/spawn-fcgi",
                     "/usr/sbin/make-ssl-cert", "/usr/bin/htpasswd", "/usr/sbin/service"):
            if not os.path.exists(tool):
                self.skipTest(f"{tool} is missing (scripts/setup.sh installs it)")
        with open(os.path.join(SOURCE_DIR, "docs", "install.md")) as f:
            guide = f.read()
        for step in self.GUIDE_NGINX_STEPS:
            self.assertIn(step, guide)

        before = self.machine_state()
        start = time.monotonic()
        try:
            failure = on_private_machine(self.nginx_only_machine, timeout=120,
                                         files=[self.debs[p] for p in SERVER_PACKAGES])
        except ViewUnavailable as e:
            self.skipTest(f"no private view of this machine can be made here: {e}")
        print(f"\nthe nginx-only machine took {time.monotonic() - start:.1f} s", file=sys.stderr)
        after = self.machine_state()
        if failure:
            self.fail("on the nginx-only machine:\n" + failure)
        self.assertEqual(after, before)

    @staticmethod
    def machine_state():
        """What the view would change first if it leaked: the packages' states, nginx's enabled
        modules and sites, the product's directories, the run-time files of nginx and fcgiwrap."""
        return (run("dpkg-query", "-W", "-f=${Package} ${Status}\n").stdout,
                sorted(os.listdir("/etc/nginx/modules-enabled")),
                sorted(os.listdir("/etc/nginx/sites-enabled")),
                [p for p in (CONFIG_DIR, PKGLIB, "/etc/nginx/sites-available/ostragate",
                             "/run/nginx.pid", "/run/fcgiwrap.socket", "/usr/sbin/apache2")
                 if os.path.lexists(p)])

    def view_step(self, command):
        status, out = view_sh(command)
        self.assertEqual(status, 0, f"{command}:\n{out}")
        return out

    def nginx_only_machine(self):
        """In the view (no subTest here: its failures would stay in this process)."""
        os.environ["DEBIAN_FRONTEND"] = "noninteractive"
        debs = [os.path.join(VIEW_FILES, os.path.basename(self.debs[p])) for p in SERVER_PACKAGES]
        self.purge_apache()
        self.purge_qt()

        # nginx, started as without systemd, serves its default site.
        self.view_step("service nginx start")
        workers = await_new_workers(set())
        default_site = comparable(http_request(80, "localhost", "/"))
        self.assertEqual(default_site[0], 200)

        # Installed: the module enabled, nginx reloaded by the trigger with the module loaded,
        # config.xml made as on Apache, and the default site answers as before.
        out = self.view_step("dpkg -i " + " ".join(debs))
        for p in SERVER_PACKAGES:
            self.assertTrue(installed(p), out)
        self.assertEqual(os.readlink("/etc/nginx/modules-enabled/50-mod-http-isapi-filter.conf"),
                         "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf")
        workers = await_new_workers(workers)
        self.assertIn(f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so", nginx_maps())
        www = grp.getgrnam("www-data").gr_gid
        st = os.stat(CONFIG_DIR)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o2750, 0, www))
        config = f"{CONFIG_DIR}/config.xml"
        st = os.stat(config)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, www))
        self.assertEqual(self.properties(config), [("UsernameHeader", "X-User"),
                                                   ("LogoutPath", "/exchange/logout")])
        self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)

        with EchoBackend() as backend:
            self.readme_nginx_steps(backend)
            workers = await_new_workers(workers)
            self.assertEqual([len(v) for k, v in self.properties(config) if k == "CookieSecret"],
                             [64])
            self.use_nginx_site(backend, default_site)

        # Without systemd, ostractl advises the reload that works here, and that one does.
        out = self.view_step("ostractl set IdleTime=600")
        self.assertEqual(out.splitlines()[-1], "The web server must reload for the filter to use "
                                               'IdleTime: run "nginx -t && nginx -s reload".')
        self.view_step("nginx -t && nginx -s reload")
        workers = await_new_workers(workers)

        # The install guide: the site disabled before the removal. Removed, the module's link is put
        # aside and nginx's configuration still loads; purged, nothing of the packages stays.
        os.remove("/etc/nginx/sites-enabled/webmail")
        self.view_step("nginx -t && nginx -s reload")
        workers = await_new_workers(workers)
        self.view_step("dpkg --remove ostragate-samples ostragate")
        link = "/etc/nginx/modules-enabled/50-mod-http-isapi-filter.conf"
        self.assertFalse(os.path.lexists(link))
        self.assertTrue(os.path.islink(link + ".removed"))
        self.view_step("nginx -t && nginx -s reload")
        await_new_workers(workers)
        self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)
        out = self.view_step("dpkg --purge ostragate-samples ostragate")
        # The administrator's user file stays, named; config.xml went.
        self.assertEqual(os.listdir(CONFIG_DIR), ["users.htpasswd"])
        self.assertIn("  users.htpasswd\n", out)
        for path in (PKGLIB, link + ".removed",
                     f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so"):
            self.assertFalse(os.path.lexists(path), path)

    def purge_apache(self):
        """Apache's packages purged (apache2-utils, its tools without the server, stays: the
        install guide's htpasswd). Their scripts start and stop nothing (policy-rc.d says so while
        they run); then the view has no policy-rc.d, as a machine has none: invoke-rc.d acts, so
        the nginx package's trigger reloads a running nginx."""
        listing = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package}\n").stdout
        apache = [line.split()[1] for line in listing.splitlines()
                  if line.startswith("ii") and re.fullmatch(r"apache2(-(?!utils$).*)?|libapache2-.*",
                                                            line.split()[1])]
        self.assertIn("apache2-bin", apache)
        policy = "/usr/sbin/policy-rc.d"
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
        if os.path.exists("/var/lib/man-db/auto-update"):  # no manual index rebuilt: faster
            os.remove("/var/lib/man-db/auto-update")
        self.view_step("dpkg --purge --force-depends " + " ".join(apache))
        os.remove(policy)
        for path in ("/usr/sbin/apache2", "/usr/sbin/apache2ctl", "/usr/sbin/a2enmod",
                     "/usr/bin/apxs", APACHE_MODULES, "/usr/share/apache2/apache2-maintscript-helper",
                     "/etc/apache2/apache2.conf", "/etc/apache2/envvars"):
            self.assertFalse(os.path.lexists(path), path)
        listing = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package} ${Provides}\n").stdout
        self.assertEqual([line for line in listing.splitlines()
                          if line.startswith("ii") and ("apache2-api" in line or " apache2 " in line
                                                         or "apache2-bin" in line)], [])

    def purge_qt(self):
        """No Qt on the view either: the server's package must not need it."""
        listing = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package}\n").stdout
        qt = [line.split()[1] for line in listing.splitlines()
              if line.startswith("ii") and re.match(r"(lib)?qt6|libqt", line.split()[1])]
        if qt:
            self.view_step("dpkg --purge --force-depends " + " ".join(qt))
        self.assertEqual(glob.glob("/usr/lib/*/libQt6Core.so*"), [])

    def readme_nginx_steps(self, backend):
        steps = list(self.GUIDE_NGINX_STEPS)
        for step in steps:
            if step.startswith("htpasswd "):
                self.view_step(step.replace(" -cB ", " -cbB ") + f" '{PASSWORD}'")
            elif step.startswith("make-ssl-cert "):
                if not os.path.exists("/etc/ssl/certs/ssl-cert-snakeoil.pem"):
                    self.view_step(step)
            else:
                self.view_step(step)
            if step.startswith("cp "):
                site = "/etc/nginx/sites-available/webmail"
                with open(site) as f:
                    text = f.read()
                adapted = text.replace("proxy_pass https://mail.internal.example/;",
                                       f"proxy_pass {backend.url}/;")
                self.assertNotEqual(adapted, text)
                with open(site, "w") as f:
                    f.write(adapted)

    def use_nginx_site(self, backend, default_site):
        def request(path, headers=(), method="GET", body=None):
            return http_request(443, self.NGINX_WEBMAIL, path, headers, method, body, tls=True)

        # Without a session: 302 to the login page, nothing reaches the mailbox.
        for headers in ((), (("X-User", "forged"),)):
            backend.received.clear()
            status, response_headers, _ = request("/exchange/inbox?x=1", headers)
            self.assertEqual(status, 302, self.nginx_error_log())
            self.assertEqual(header_values(response_headers, "Location"), [LOGIN_PAGE])
            self.assertEqual(backend.received, [])

        # The login page: 200 with its form; signing in there mints the session.
        status, _, body = request(LOGIN_PAGE)
        self.assertEqual(status, 200, self.nginx_error_log())
        self.assertIn(b"<form", body)
        form = urllib.parse.urlencode({"username": self.NGINX_USER, "password": PASSWORD}).encode()
        status, headers, body = request(
            LOGIN_PAGE, [["Content-Type", "application/x-www-form-urlencoded"]], "POST", form)
        self.assertEqual(status, 302, (body, self.nginx_error_log()))
        cookies = [v.split(";", 1)[0] for v in header_values(headers, "Set-Cookie")
                   if v.startswith("CORVANE=")]
        self.assertEqual(len(cookies), 1, headers)

        # With it: 200 from the mailbox, which gets the user's name in X-User and no forged copy.
        backend.received.clear()
        status, headers, _ = request("/exchange/inbox",
                                     [["Cookie", cookies[0]], ["X-User", "forged"]])
        self.assertEqual(status, 200, self.nginx_error_log())
        self.assertEqual(header_values(headers, "X-Backend"), ["echo"])
        self.assertEqual([r["path"] for r in backend.received], ["/exchange/inbox"])
        sent = backend.received[0]["headers"]
        self.assertEqual([v for k, v in sent if k.lower().replace("_", "-") == "x-user"],
                         [self.NGINX_USER])

        # The default site: not gated, as before.
        self.assertEqual(comparable(http_request(80, "localhost", "/", [["Cookie", cookies[0]]])),
                         default_site)

    @staticmethod
    def nginx_error_log():
        return read_log("/var/log/nginx/error.log")[-4000:]


if __name__ == "__main__":
    unittest.main()
