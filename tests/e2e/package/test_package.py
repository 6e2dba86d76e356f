"""The Debian packages, as an administrator uses them, on throw-away views of this machine.

Builds ostragate (the server's package), ostragate-signin (the sign-in service), ostragate-panel
(the desktop program) and ostragate-samples with scripts/package.sh from a clean build directory
(lintian included), and checks their files, control fields and the service's systemd unit.
Nothing is installed on this machine itself: every installation runs on a view of it in private
mount, network and process namespaces (see on_private_machine), which vanishes with its
processes; the machine is checked to be unchanged afterwards.

On a view without Qt and without a display (the Apache machine): first the server package and
the service beside Debian's Apache, which runs on a test port with the machine's enabled modules
and configuration and already serves a site and a webmail virtual host: both answer exactly as
before the install and its reload; with the guide's switch and the service's configuration in
the webmail host that host is gated and the other is not, a user signs in at the service and
their name reaches the mailbox in X-User while a forged X-User does not; the module disabled by
the administrator stays so over a reinstallation, the removal names a site that still uses the
directives, the purge keeps and names the administrator's user file, and the view is then as
before. Then, on the same view, the guide's Apache steps word for word, read out of its
installation section (the "without systemd" lines, the packages' paths, the mailbox's address
and htpasswd's password put in): config.xml is not readable by www-data, and at the start and
after a graceful restart the webmail site on port 443 is gated; users sign in and out through
it; with the guide's PAM steps a local user signs in and an expired, a must-change and a locked
one are refused with their messages; the guide's removal steps leave the view as before apart
from what the guide says stays.

On a view with nginx only and without Qt: the guide's nginx steps the same way, with sign-in
and sign-out. On a view with Qt: the previous version's packages (1.2.0.1-2, and the single
package of 1.2.0.1), made from the new packages' files under the old names and versions with the
old maintainer scripts from git history, are upgraded; config.xml keeps the web server's group,
ostractl check and the service's package say what to change; the desktop program starts.

Root only (skipped otherwise, and when a view cannot be made), and skipped when an ostragate
package is installed already. Runs of it on one machine take turns.
"""

import ctypes
import fcntl
import glob
import grp
import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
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

from apache_harness import EchoBackend, free_port, header_values, http_get, read_log
from signin_service import FORM_TOKEN, audit_fields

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
PACKAGES = ["ostragate", "ostragate-panel", "ostragate-samples", "ostragate-signin"]
# What a server installs: the gate and its login pages, no desktop program.
SERVER_PACKAGES = ["ostragate", "ostragate-signin"]
# The single package of 1.2.0.1, which held the desktop program too, and the packages of the
# previous version, whose config.xml belonged to the web server's group: the commits of their
# maintainer scripts.
SINGLE_VERSION, SINGLE_COMMIT = "1.2.0.1", "dd5b205"
PREVIOUS_VERSION, PREVIOUS_COMMIT = "1.2.0.1-2", "d394ca1"
SIGNIN = "ostra-signin"  # the service's program, unit, user and group
PKGLIB = "/usr/lib/ostragate"
CONFIG_DIR = "/etc/ostragate"
APACHE_MODULES = "/usr/lib/apache2/modules"
NGINX_MODULES = "/usr/lib/nginx/modules"
LOGIN_PAGE = "/exchweb/bin/auth/owalogon.asp"
USER, PASSWORD = "alice", "Package-test-7"
GUIDE = os.path.join(SOURCE_DIR, "docs", "install.md")
# The service's answers (English, as without Accept-Language).
BAD_CREDENTIALS = b"The user name or password is incorrect."
ACCOUNT_REFUSED = b"This account cannot sign in. Ask your administrator."
PASSWORD_EXPIRED = b"Your password has expired. Change it before you sign in."
# How the filter clears the session cookie (at sign-out), and the service its own cookies.
EXPIRED = "expires=Thursday, 01-Jan-70 00:00:00 GMT"

# Everything the packages or their scripts may touch; compared before and after.
WATCHED = ["/etc/apache2", "/var/lib/apache2", APACHE_MODULES, CONFIG_DIR, PKGLIB,
           "/etc/nginx", "/usr/share/nginx/modules-available", NGINX_MODULES,
           "/usr/share/doc/ostragate", "/usr/share/doc/ostragate-samples",
           "/usr/share/doc/ostragate-panel", "/usr/share/doc/ostragate-signin",
           "/usr/share/applications", "/usr/share/polkit-1/actions", "/etc/pam.d", "/etc/init.d",
           "/etc/logrotate.d", "/usr/lib/systemd/system", "/etc/systemd/system",
           "/var/lib/systemd/deb-systemd-helper-enabled", "/etc/rc2.d", "/etc/rc0.d",
           "/run/ostra-signin", "/var/log/ostra-signin.log"]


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
    for name, line in accounts().items():
        state["account " + name] = (("line", line), 0, 0, 0)
    return state


def accounts():
    """The users and groups of /etc/passwd and /etc/group: name -> line."""
    found = {}
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            for line in f:
                found[path + ":" + line.split(":", 1)[0]] = line.rstrip("\n")
    return found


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
# The guide's switch, in the webmail site's virtual host.
SWITCH = "ISAPIFilterGate On"


class PackagedApache:
    """Debian's apache2 with the modules and configuration that /etc/apache2 enables (where
    a2enmod puts the packaged module), plus a test port with two name-based virtual hosts: the
    site it already serves (Debian's default page, and an application behind a proxy) and the
    webmail site (the mailbox behind a proxy); its own run-time files in a temporary directory.
    `webmail_switch` holds the lines that the administrator adds to the webmail host.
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
<IfModule !headers_module>
    LoadModule headers_module {APACHE_MODULES}/mod_headers.so
</IfModule>
Listen 127.0.0.1:{self.port}
DocumentRoot "{r}"
<Directory />
    AllowOverride None
    Require all denied
</Directory>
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
    return http_get(port, path, headers, tls=tls, method=method, body=body, host=host)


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


def start_private_machine(function, timeout, files=()):
    """Starts function() on a throw-away view of this machine that vanishes with it, and returns
    at once; finish_private_machine() waits for it. Several views run side by side, each on its
    own (their reports are short and wait in their pipes). The view is a child process in mount,
    network and process namespaces of its own: overlays whose upper layers are in memory cover
    VIEW_OVERLAID, /run and /tmp are empty memory file systems, /proc shows the view's
    processes only, and its network is a loopback of its own (its nginx listens on ports 80
    and 443 that are its own). Its mounts are private: none reaches the machine. Every process
    started in it ends when its first process ends, and its mounts go with the last of them.
    `files` are copied into the view's VIEW_FILES first."""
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
                    code = reap_until(run_in_child(function, write_end, timeout))
                except ViewUnavailable as e:
                    os.write(write_end, f"unavailable: {e}".encode())
                except BaseException:
                    os.write(write_end, traceback.format_exc().encode())
                finally:
                    os._exit(code if code >= 0 else 5)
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
    return pid, read_end, scratch


def finish_private_machine(view):
    """Waits for the view that start_private_machine started to end; returns None, or the
    traceback of what failed there. Raises ViewUnavailable when the machine could not make the
    view."""
    pid, read_end, scratch = view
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


def run_in_child(function, report, timeout):
    """function() in a child process, whose traceback (if it fails) goes to the pipe `report`;
    returns the child's pid."""
    child = os.fork()
    if child == 0:
        code = 1
        try:
            signal.alarm(timeout)
            function()
            code = 0
        except BaseException:
            os.write(report, traceback.format_exc().encode())
        finally:
            os._exit(code)
    return child


def reap_until(child):
    """As the view's first process, reaps every process that ends there, as an init does (the
    daemons that the view's services start are orphaned to it; unreaped, a stopped one would
    stay a zombie, which init scripts wait for in vain), until `child` ends; its exit code."""
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == child:
            return os.waitstatus_to_exitcode(status)


def covered_folders():
    """This checkout's folders that lie where the view mounts empty file systems (a clone in
    /tmp, say), outermost only: the view binds them in again at their own paths, read-only, so
    that it still reads the guide, git history and the packages."""
    covered = ("/tmp", "/run")
    inside = [p for p in sorted({SOURCE_DIR, os.path.abspath(BUILD_DIR)})
              if any(p == c or p.startswith(c + "/") for c in covered)]
    return [p for p in inside if not any(p.startswith(q + "/") for q in inside)]


def make_view(scratch, files):
    """In the namespaces of on_private_machine: the mounts of the view, the files copied in,
    this checkout where the view would cover it, and its loopback up."""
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
    kept = covered_folders()
    holders = [f"{VIEW_FILES}/checkout{i}" for i in range(len(kept))]
    for path, holder in zip(kept, holders):
        os.mkdir(holder)
        run("mount", "--bind", path, holder)
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    os.mkdir("/run/lock")
    os.chmod("/run/lock", 0o1777)
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")  # covers scratch too
    for path, holder in zip(kept, holders):
        os.makedirs(path, exist_ok=True)
        run("mount", "--bind", holder, path)
        run("mount", "-o", "remount,bind,ro", path)
        run("umount", holder)
        os.rmdir(holder)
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


# --- the guide's steps -------------------------------------------------------------

def guide_blocks():
    """The code blocks of the guide's installation section, in order: each the list of its
    commands (indented lines; a line ending in a backslash joined with the next)."""
    with open(GUIDE) as f:
        text = f.read()
    start = text.index("\n## Installing on Debian\n")
    section = text[start:text.index("\n## ", start + 1)]
    blocks, current, previous = [], None, ""
    for line in section.split("\n"):
        if line.startswith("    ") and (current is not None or previous == ""):
            if current is None:
                current = []
                blocks.append(current)
            if current and current[-1].endswith("\\"):
                current[-1] = current[-1][:-1].rstrip() + " " + line.strip()
            else:
                current.append(line[4:].rstrip())
        else:
            current = None
        previous = line
    return section, blocks


def guide_block(blocks, *first_lines):
    """The one block whose first lines begin with `first_lines`."""
    found = [b for b in blocks if len(b) >= len(first_lines)
             and all(line.startswith(first) for line, first in zip(b, first_lines))]
    assert len(found) == 1, (first_lines, blocks)
    return found[0]


# What the guide says to run without systemd in place of its systemctl commands; each of them
# is in the guide's text.
WITHOUT_SYSTEMD = {
    "systemctl reload apache2": "apache2ctl graceful",
    "systemctl restart ostra-signin": "service ostra-signin restart",
    "systemctl reload nginx": "nginx -s reload",
}


class Browser:
    """A client with cookies for one site, as a browser signs in at the service through the
    front server (the form's token, its pre-sign-in cookie, the site's own Origin)."""

    def __init__(self, port, host, tls):
        self.port, self.host, self.tls = port, host, tls
        self.cookies = {}

    def request(self, path, headers=(), method="GET", body=None):
        pairs = list(headers)
        if self.cookies:
            pairs.append(["Cookie", "; ".join(f"{k}={v}" for k, v in self.cookies.items())])
        status, response_headers, data = http_request(self.port, self.host, path, pairs, method,
                                                      body, tls=self.tls)
        for value in header_values(response_headers, "Set-Cookie"):
            name, _, rest = value.partition("=")
            if EXPIRED in value or "expires=Thu, 01 Jan 1970" in value:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = rest.split(";", 1)[0]
        return status, response_headers, data

    def sign_in(self, user, password):
        status, _, body = self.request(LOGIN_PAGE)
        assert status == 200, (status, body)
        form = urllib.parse.urlencode({"username": user, "password": password,
                                       "csrf": FORM_TOKEN.search(body).group(1).decode()})
        origin = ("https://" if self.tls else "http://") + self.host
        return self.request(LOGIN_PAGE, [["Content-Type", "application/x-www-form-urlencoded"],
                                         ["Origin", origin]], "POST", form.encode())


def signin_log():
    try:
        with open("/var/log/ostra-signin.log", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def audit_results():
    """(user, result) of each audit line of the service's log."""
    audits = [audit_fields(line) for line in signin_log().splitlines() if "audit: " in line]
    return [(fields["user"], fields["result"]) for fields in audits]


def wait_for(condition, what, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s")
        time.sleep(0.1)


def can_read(user, path):
    return run("runuser", "-u", user, "--", "cat", path, check=False).returncode == 0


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
        start = time.monotonic()
        result = run("bash", os.path.join(SOURCE_DIR, "scripts", "package.sh"), BUILD_DIR,
                     check=False, cwd=SOURCE_DIR)
        print(f"\nthe packages took {time.monotonic() - start:.1f} s to build", file=sys.stderr)
        cls.package_output = result.stdout
        if result.returncode != 0:
            cls.lock.close()
            raise AssertionError("scripts/package.sh failed:\n" + result.stdout)
        cls.with_panel = os.path.exists(os.path.join(BUILD_DIR, "bin", "Ostrapanel"))
        arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.debs = {p: os.path.join(BUILD_DIR, "packages", f"{p}_{DEB_VERSION}_{arch}.deb")
                    for p in PACKAGES}
        cls.arch = arch
        cls.start_views()

    @classmethod
    def tearDownClass(cls):
        cls.finish_views()
        cls.lock.close()

    # --- the package files -----------------------------------------------------------------------

    # lintian warnings that are accepted, each for a reason (listed in the guide as well).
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
        signin = control_fields(self.debs["ostragate-signin"])
        for fields, name, section in ((product, "ostragate", "httpd"),
                                      (panel, "ostragate-panel", "admin"),
                                      (samples, "ostragate-samples", "httpd"),
                                      (signin, "ostragate-signin", "httpd")):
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
        self.assertIn("adduser", names)  # the postinst makes config.xml's group
        # The server's package: nothing of Qt or X, the desktop program and the service only
        # suggested.
        self.assertEqual([n for n in names if n.startswith(("libqt", "libx", "libgl"))], [])
        self.assertNotIn("Recommends", product)
        self.assertEqual(product.get("Suggests"), "ostragate-panel, ostragate-signin")

        # The desktop program's: the server of its own version, Qt, pkexec recommended, and it
        # takes the program's files over from the single package of 1.2.0.1.
        panel_depends = [d.strip() for d in panel["Depends"].split(",")]
        self.assertIn(f"ostragate (= {DEB_VERSION})", panel_depends)
        if self.with_panel:
            for lib in ("libqt6widgets6", "libqt6core6"):
                self.assertIn(lib, [d.split(" ")[0] for d in panel_depends])
        self.assertEqual(panel.get("Recommends"), "pkexec")
        self.assertEqual(panel.get("Breaks"), "ostragate (<< 1.2.0.1-2~)")
        self.assertEqual(panel.get("Replaces"), "ostragate (<< 1.2.0.1-2~)")
        self.assertTrue(run("dpkg", "--compare-versions", SINGLE_VERSION, "lt",
                            "1.2.0.1-2~").returncode == 0)

        sample_depends = [d.strip() for d in samples["Depends"].split(",")]
        self.assertIn(f"ostragate (= {DEB_VERSION})", sample_depends)
        self.assertIn("libcrypt1", [d.split(" ")[0] for d in sample_depends])

        # The service: the server of its own version (its keys are config.xml's), adduser for
        # its user, the libraries of its HTTP server and back ends, and the helpers that its
        # maintainer scripts call before anything is configured.
        signin_depends = [d.strip() for d in signin["Depends"].split(",")]
        signin_names = [d.split(" ")[0] for d in signin_depends]
        self.assertIn(f"ostragate (= {DEB_VERSION})", signin_depends)
        for name in ("adduser", "libmicrohttpd12", "libpam0g", "libldap-2.5-0", "libcrypt1"):
            self.assertIn(name, signin_names)
        self.assertEqual(signin.get("Pre-Depends"), "init-system-helpers (>= 1.54~)")
        self.assertEqual([n for n in signin_names if n.startswith(("libqt", "libx"))], [])

        conffiles = run("dpkg-deb", "--info", self.debs["ostragate"], "conffiles").stdout.split()
        self.assertEqual(sorted(conffiles), ["/etc/apache2/mods-available/isapi_filter.conf",
                                             "/etc/apache2/mods-available/isapi_filter.load",
                                             "/etc/nginx/sites-available/ostragate"])
        conffiles = run("dpkg-deb", "--info", self.debs["ostragate-samples"], "conffiles").stdout
        self.assertEqual(conffiles.split(), ["/etc/apache2/conf-available/ostragate-samples.conf"])
        conffiles = run("dpkg-deb", "--info", self.debs["ostragate-signin"], "conffiles").stdout
        self.assertEqual(sorted(conffiles.split()),
                         ["/etc/apache2/conf-available/ostragate-signin.conf",
                          "/etc/fail2ban/filter.d/ostra-signin.conf",
                          "/etc/fail2ban/jail.d/ostra-signin.conf",
                          "/etc/init.d/ostra-signin", "/etc/logrotate.d/ostra-signin",
                          "/etc/nginx/snippets/ostragate-signin.conf", "/etc/pam.d/ostragate"])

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
        signin = {
            f"{PKGLIB}/ostra-signin": ("-", x, None),
            "/usr/lib/systemd/system/ostra-signin.service": ("-", f, None),
            "/etc/init.d/ostra-signin": ("-", x, None),
            "/etc/logrotate.d/ostra-signin": ("-", f, None),
            "/etc/pam.d/ostragate": ("-", f, None),
            "/etc/apache2/conf-available/ostragate-signin.conf": ("-", f, None),
            "/etc/nginx/snippets/ostragate-signin.conf": ("-", f, None),
            "/etc/fail2ban/filter.d/ostra-signin.conf": ("-", f, None),
            "/etc/fail2ban/jail.d/ostra-signin.conf": ("-", f, None),
            "/usr/share/doc/ostragate-signin/copyright": ("-", f, None),
            "/usr/share/doc/ostragate-signin/changelog.Debian.gz": ("-", f, None),
            "/usr/share/doc/ostragate-signin/README.Debian": ("-", f, None),
        }
        for package, expected in (("ostragate", product), ("ostragate-panel", panel),
                                  ("ostragate-samples", samples), ("ostragate-signin", signin)):
            with self.subTest(package=package):
                entries = file_list(self.debs[package])
                files = {p: e for p, e in entries.items() if e[0] != "d"}
                self.assertEqual(files, expected)
                for path, (kind, mode, _) in entries.items():
                    if kind == "d":
                        self.assertEqual(mode, 0o755, path)
                        # Directories only on the way to the files: nothing under /etc/ostragate
                        # or /run, which the scripts make.
                        self.assertTrue(any(p.startswith(path + "/") for p in files), path)

    def test_binaries_are_stripped_and_qt_stays_out_of_the_filter(self):
        with tempfile.TemporaryDirectory() as d:
            for p in ("ostragate", "ostragate-samples", "ostragate-signin"):
                run("dpkg-deb", "-x", self.debs[p], d)
            for path in (f"{PKGLIB}/Ostragate.so", f"{APACHE_MODULES}/mod_isapi_filter.so",
                         f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so",
                         f"{PKGLIB}/login/owalogon.asp", f"{PKGLIB}/ostractl",
                         f"{PKGLIB}/ostra-signin"):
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
            self.assertNotIn("Qt", run("readelf", "-d", "-W", d + f"{PKGLIB}/ostra-signin").stdout)

    # Hardening of the service's unit that PAM allows, and what it must not have (see the unit's
    # comments: the groups ostra-signin and shadow, the ldap back end's network).
    UNIT_HARDENING = ["NoNewPrivileges=yes", "CapabilityBoundingSet=", "ProtectSystem=strict",
                      "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes",
                      "ProtectKernelTunables=yes", "ProtectKernelModules=yes",
                      "ProtectControlGroups=yes", "RestrictSUIDSGID=yes",
                      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                      "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=yes",
                      "RuntimeDirectory=ostra-signin", "RuntimeDirectoryMode=0750",
                      "User=ostra-signin", "Group=ostra-signin"]
    UNIT_ABSENT = ["PrivateUsers", "DynamicUser", "PrivateNetwork", "SupplementaryGroups"]

    def test_the_service_unit_is_hardened_and_valid(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is missing (scripts/setup.sh installs systemd)")
        with tempfile.TemporaryDirectory() as d:
            run("dpkg-deb", "-x", self.debs["ostragate-signin"], d)
            with open(d + "/usr/lib/systemd/system/ostra-signin.service") as f:
                unit = f.read()
            settings = [line for line in unit.splitlines() if line and not line.startswith("#")]
            for line in self.UNIT_HARDENING:
                self.assertIn(line, settings)
            for name in self.UNIT_ABSENT:
                self.assertEqual([l for l in settings if l.startswith(name + "=")], [])
            self.assertIn(f"ExecStart={PKGLIB}/ostra-signin --config-dir {CONFIG_DIR}", settings)
            # systemd's own checks of the unit, with the program where the unpacked package has
            # it; and its exposure as systemd rates it (0 best, 10 worst), printed.
            local = os.path.join(d, "ostra-signin.service")
            with open(local, "w") as f:
                f.write(unit.replace(f"ExecStart={PKGLIB}/", f"ExecStart={d}{PKGLIB}/"))
            verify = run("systemd-analyze", "verify", local, check=False)
            self.assertEqual((verify.returncode, verify.stdout), (0, ""))
            security = run("systemd-analyze", "security", "--offline=true", local,
                           check=False).stdout
            exposure = float(re.search(r"Overall exposure level for ostra-signin\.service: "
                                       r"([0-9.]+)", security).group(1))
            print(f"\nthe service's unit: exposure {exposure} (systemd-analyze security)",
                  file=sys.stderr)
            self.assertLess(exposure, 2.0, security)

    # --- on views of this machine ----------------------------------------------------------------

    # The views, each started by setUpClass once the packages are built, side by side: test
    # name -> (its name, the method that runs in it, the tools it needs).
    VIEWS = {
        "test_apache_machine": ("Apache machine", "apache_machine", ()),
        "test_nginx_only_machine": ("nginx-only machine", "nginx_only_machine",
                                    ("/usr/sbin/nginx", "/usr/sbin/make-ssl-cert",
                                     "/usr/bin/htpasswd", "/usr/sbin/service")),
        "test_upgrades_from_earlier_versions": ("upgrade machine", "upgrades", ()),
    }

    @classmethod
    def start_views(cls):
        """Every view on its way: the packages copied into it, where self.debs names the
        copies. A view whose tools are missing is not started (its test is skipped)."""
        cls.machine_before = cls.machine_state()
        cls.views, cls.view_reports = {}, {}
        cls.views_started = time.monotonic()
        for test, (name, method, tools) in cls.VIEWS.items():
            missing = [t for t in tools if not os.path.exists(t)]
            if missing:
                cls.view_reports[test] = ("skip", f"{missing[0]} is missing (scripts/setup.sh "
                                                  "installs it)")
                continue
            worker = cls(test)

            def in_view(worker=worker, method=method):
                worker.debs = {p: os.path.join(VIEW_FILES, os.path.basename(path))
                               for p, path in worker.debs.items()}
                getattr(worker, method)()

            cls.views[test] = start_private_machine(in_view, timeout=600,
                                                    files=[cls.debs[p] for p in PACKAGES])

    @classmethod
    def finish_views(cls):
        """Waits for every view to end (once), and checks that the machine is as before."""
        if not cls.views:
            return
        for test, view in cls.views.items():
            try:
                failure = finish_private_machine(view)
                cls.view_reports[test] = ("fail", failure) if failure else ("ok", None)
            except ViewUnavailable as e:
                cls.view_reports[test] = ("skip", "no private view of this machine can be made "
                                                  f"here: {e}")
        cls.views = {}
        print(f"\nthe views took {time.monotonic() - cls.views_started:.1f} s side by side",
              file=sys.stderr)
        cls.machine_after = cls.machine_state()

    def on_view(self):
        """The outcome of this test's view, which leaves the machine as it was."""
        self.finish_views()
        outcome, text = self.view_reports[self._testMethodName]
        if outcome == "skip":
            self.skipTest(text)
        self.assertEqual(self.machine_after, self.machine_before)
        if outcome == "fail":
            self.fail(f"on the {self.VIEWS[self._testMethodName][0]}:\n" + text)

    @staticmethod
    def machine_state():
        """What a view would change first if it leaked: the packages' states, nginx's and
        Apache's enabled parts, the product's directories and the service's, its user, the
        run-time files of Apache and nginx."""
        return (run("dpkg-query", "-W", "-f=${Package} ${Status}\n").stdout,
                sorted(os.listdir("/etc/nginx/modules-enabled")),
                sorted(os.listdir("/etc/nginx/sites-enabled")),
                sorted(os.listdir("/etc/apache2/mods-enabled")),
                sorted(os.listdir("/etc/apache2/sites-enabled")),
                [p for p in (CONFIG_DIR, PKGLIB, "/etc/nginx/sites-available/ostragate",
                             "/run/nginx.pid", "/run/apache2/apache2.pid", "/run/ostra-signin",
                             "/etc/init.d/ostra-signin", "/var/log/ostra-signin.log",
                             "/usr/sbin/apache2") if os.path.lexists(p)],
                [e for e in accounts() if e.endswith(":" + SIGNIN)])

    def view_step(self, command):
        status, out = view_sh(command)
        self.assertEqual(status, 0, f"{command}:\n{out}")
        return out

    def prepare_view(self, qt=False):
        """The view as a machine that installs packages: no policy-rc.d (a container's keeps
        services from starting; a machine has none), no manual index rebuilt (faster), apt's
        question answered; without Qt unless `qt`."""
        os.environ["DEBIAN_FRONTEND"] = "noninteractive"
        # apt's question "Do you want to continue?" answered yes, as the administrator does.
        with open("/etc/apt/apt.conf.d/99ostragate-package-test", "w") as f:
            f.write('APT::Get::Assume-Yes "true";\n')
        for path in ("/usr/sbin/policy-rc.d", "/var/lib/man-db/auto-update"):
            if os.path.exists(path):
                os.remove(path)
        if not qt:
            self.purge_qt()

    def purge_qt(self):
        """No Qt on the view, nor what needs it: the server's packages must not need it."""
        listing = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package}\n").stdout
        qt = [line.split()[1] for line in listing.splitlines()
              if line.startswith("ii") and re.match(r"(lib)?qt6|libqt", line.split()[1])]
        if qt:
            self.view_step("apt-get -y -q purge " + " ".join(qt))
        self.assertEqual(glob.glob("/usr/lib/*/libQt6Core.so*"), [])

    def forget_signin_user(self):
        """What the purge leaves, as the guide says: the service's system user and group."""
        self.view_step(f"deluser --system --quiet {SIGNIN}; if getent group {SIGNIN} >/dev/null; "
                       f"then delgroup --system --quiet {SIGNIN}; fi")
        self.assertEqual([k for k in accounts() if k.endswith(":" + SIGNIN)], [])

    @staticmethod
    def properties(path):
        return [(p.get("name"), p.get("value"))
                for p in ET.parse(path).getroot().iterfind("./Corvane/property")]

    def assert_as_before(self, before):
        """No package left, and the watched files and the accounts as they were."""
        self.assertEqual([p for p in PACKAGES if dpkg_status(p) != "unknown"], [])
        self.tidy_a2_state(before)
        self.assertEqual(self.differences(before, snapshot()), [])

    @staticmethod
    def tidy_a2_state(before):
        """a2enmod's own bookkeeping keeps a directory per state (enabled or disabled, by the
        administrator or by a package) and leaves it behind empty once a module's entry is
        purged. Only such directories may be new; they go again, as they were not there."""
        after = snapshot()
        for path in sorted(set(after) - set(before), reverse=True):
            if (os.path.dirname(path) in ("/var/lib/apache2/module", "/var/lib/apache2/conf")
                    and after[path][0][0] == "dir" and not os.listdir(path)):
                os.rmdir(path)

    @staticmethod
    def differences(before, after):
        changed = []
        for path in sorted(set(before) | set(after)):
            if before.get(path) != after.get(path):
                changed.append((path, before.get(path), after.get(path)))
        return changed

    # --- the Apache machine: beside a running Apache, then the guide's steps --------------------

    def test_apache_machine(self):
        self.on_view()

    def apache_machine(self):
        """In the view (no subTest here: its failures would stay in this process)."""
        self.prepare_view()
        self.beside_a_running_apache()
        self.guide_apache_steps()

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

    def beside_a_running_apache(self):
        before = snapshot()
        configtest_before = configtest()[0]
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

        # An enabled site that still uses the filter's directives and the service: the removal
        # names it (and Apache then refuses it, rather than serve it ungated).
        site = "/etc/apache2/sites-available/ostragate-package-test.conf"
        enabled = "/etc/apache2/sites-enabled/ostragate-package-test.conf"
        with open(site, "w") as f:
            f.write(f"<VirtualHost 127.0.0.1:1>\n    ServerName {WEBMAIL}\n    {SWITCH}\n"
                    "    Include conf-available/ostragate-signin.conf\n</VirtualHost>\n")
        os.symlink(site, enabled)
        try:
            # Remove: the programs go, the service stops, the module is disabled, /etc stays
            # (config.xml too).
            out = run("dpkg", "--remove", "ostragate-signin", "ostragate").stdout
            self.assertIn(f"still use the filter's directives:\n  {enabled}\n", out)
            self.assertIn(f"still send their login pages to the service:\n  {enabled}\n", out)
            self.assertNotEqual(configtest()[0], 0)
        finally:
            os.remove(enabled)
            os.remove(site)
        self.assertFalse(os.path.lexists(PKGLIB))
        self.assertFalse(os.path.exists(f"{APACHE_MODULES}/mod_isapi_filter.so"))
        self.assertFalse(os.path.lexists("/etc/apache2/mods-enabled/isapi_filter.load"))
        self.assertFalse(os.path.lexists("/etc/apache2/mods-enabled/isapi_filter.conf"))
        self.assertFalse(os.path.exists("/run/ostra-signin/signin.sock"))
        self.assertNotIn("ostra-signin", run("ps", "-eo", "comm=").stdout.split())
        self.assertTrue(os.path.isfile(config))
        self.assertTrue(os.path.isfile("/etc/apache2/mods-available/isapi_filter.conf"))
        self.assertEqual(configtest()[0], 0, configtest()[1])

        # Installed again after a remove: enabled again, config.xml as it was, byte for byte.
        run("dpkg", "-i", self.debs["ostragate"], self.debs["ostragate-signin"])
        self.assertEqual(module_state(), 0)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), config_bytes)

        # Purged: config.xml and the service's log go, the administrator's user file stays and
        # is named; the guide's steps remove it and the service's user.
        out = run("dpkg", "--purge", "ostragate-signin", "ostragate").stdout
        self.assertEqual(os.listdir(CONFIG_DIR), ["signin.htpasswd"])
        self.assertIn("these files in /etc/ostragate are not the package's and stay:\n"
                      "  signin.htpasswd\n", out)
        self.assertEqual(glob.glob("/var/log/ostra-signin.log*"), [])
        shutil.rmtree(CONFIG_DIR)
        self.forget_signin_user()
        self.assertFalse(os.path.lexists("/etc/apache2/mods-available/isapi_filter.conf"))
        self.assertNotEqual(module_state(), 0)
        self.assert_as_before(before)
        self.assertEqual(configtest()[0], configtest_before, configtest()[1])

    def install_beside(self, apache, backend, www):
        """The install on a server that already serves a site, its reload, the guide's
        switch in the webmail host, and the use of the gated site."""
        before = self.answers(apache, backend)
        self.assertEqual(before[0][2][0], 200, apache.error_log())  # Debian's default page
        self.assertEqual([r["path"] for r in before[1][3]], ["/app/page?x=1"])
        self.assertEqual([r["path"] for r in before[2][3]], ["/exchange/inbox?x=1"])

        out = run("dpkg", "-i", *(self.debs[p] for p in SERVER_PACKAGES)).stdout
        for p in SERVER_PACKAGES:
            self.assertTrue(installed(p), (p, out))

        # Enabled on configure, config.xml's directory made for the service's group, and the
        # first config.xml: the user name in X-User, sign-out under /exchange/logout.
        signin_gid = grp.getgrnam(SIGNIN).gr_gid
        self.assertEqual(pwd.getpwnam(SIGNIN).pw_gid, signin_gid)
        self.assertEqual(pwd.getpwnam(SIGNIN).pw_shell, "/usr/sbin/nologin")
        self.assertEqual(module_state(), 0, out)
        for name in ("isapi_filter.load", "isapi_filter.conf"):
            self.assertEqual(os.readlink(f"/etc/apache2/mods-enabled/{name}"),
                             f"../mods-available/{name}")
        st = os.stat(CONFIG_DIR)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o2750, 0, signin_gid))
        self.assertEqual(os.listdir(CONFIG_DIR), ["config.xml"])
        config = f"{CONFIG_DIR}/config.xml"
        st = os.lstat(config)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, signin_gid))
        self.assertEqual(self.properties(config), [("UsernameHeader", "X-User"),
                                                   ("LogoutPath", "/exchange/logout")])
        self.assertEqual(configtest()[0], 0, configtest()[1])
        with open("/etc/apache2/mods-available/isapi_filter.conf") as f:
            conf = f.read()
        self.assertIn("\tISAPIFilterGate Off\n", conf)
        self.assertIn(f"#     {SWITCH}\n", conf)
        # Enabled for systemd's next boot; without systemd its init script starts it.
        self.assertTrue(os.path.islink("/etc/systemd/system/multi-user.target.wants/"
                                       "ostra-signin.service"))
        self.assertEqual(len(glob.glob("/etc/rc2.d/S*ostra-signin")), 1)
        self.view_step("service ostra-signin start")
        wait_for(lambda: os.path.exists("/run/ostra-signin/signin.sock"), "the service's socket")
        st = os.stat("/run/ostra-signin")
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                         (0o750, pwd.getpwnam(SIGNIN).pw_uid, www))

        # Installed and reloaded: the filter is loaded (it wrote its secret) and gates nothing.
        apache.reload()
        self.assertIn("ISAPIFilter: loaded", apache.error_log())
        self.assertEqual(self.answers(apache, backend), before)
        self.assertEqual([len(v) for k, v in self.properties(config) if k == "CookieSecret"], [64])
        st = os.stat(config)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, signin_gid))
        # The secret: the service reads it, the web server's user does not.
        self.assertTrue(can_read(SIGNIN, config))
        self.assertFalse(can_read("www-data", config))

        # An administrator's user for the service.
        users = os.path.join(CONFIG_DIR, "signin.htpasswd")
        run("htpasswd", "-cbB", users, USER, PASSWORD)
        os.chown(users, 0, signin_gid)
        os.chmod(users, 0o640)

        # The guide's switch in the webmail site's virtual host, with the service's part.
        apache.webmail_switch = (SWITCH + "\n    Include /etc/apache2/conf-available/"
                                 "ostragate-signin.conf")
        apache.reload()
        after = self.answers(apache, backend)
        self.assertEqual(after[0], before[0])  # the existing site: as before
        self.assertEqual(after[1], before[1])  # ... its forged X-User is its own business
        for (host, path, response, received) in after[2:]:
            self.assertEqual(response[0], 302, apache.error_log())
            self.assertEqual(header_values(response[1], "Location"), [LOGIN_PAGE])
            self.assertEqual(received, [])
        self.use_site(apache, backend)

    def use_site(self, apache, backend):
        # The login path passes without a session, to the service in every letter case.
        browser = Browser(apache.port, WEBMAIL, tls=False)
        for path in (LOGIN_PAGE, LOGIN_PAGE.upper()):
            status, headers, body = browser.request(path)
            self.assertEqual(status, 200, (apache.error_log(), signin_log()))
            self.assertIn(b"<form", body)
            self.assertIn("frame-ancestors 'none'",
                          header_values(headers, "Content-Security-Policy")[0])

        # Signing in there mints a session (the service read the secret through its group),
        # with which the protected path reaches the proxied mailbox, carrying the user's name
        # in X-User and nothing of the client's forged copies.
        status, headers, body = browser.sign_in(USER, PASSWORD)
        self.assertEqual(status, 302, (body, signin_log()))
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
        self.assertIn((USER, "ok"), audit_results())

    # The guide's steps, as the Apache machine runs them.

    def guide_command(self, command, backend=None):
        """One command of the guide, as an administrator types it here: the packages' path is
        where the test has them, htpasswd takes the password on its command line instead of at
        its prompt, the snakeoil certificate is made only where the machine has none, systemctl
        (no systemd here) becomes the guide's command without it, and the nginx site copied is
        adapted (its proxy_pass points at the test's mailbox). ostractl check must find no
        error. Returns the output."""
        if command.startswith("bash scripts/"):
            return ""  # done: the test built the packages with scripts/package.sh
        if command.startswith("apt install ./build-package/packages/"):
            for deb in re.findall(r"\./build-package/packages/(\S+\.deb)", command):
                self.assertTrue(os.path.exists(os.path.join(VIEW_FILES, deb)), deb)
            command = command.replace("./build-package/packages/", VIEW_FILES + "/")
        if command.startswith("htpasswd -cB "):
            command = command.replace(" -cB ", " -cbB ") + f" '{PASSWORD}'"
        if command.startswith("make-ssl-cert ") and os.path.exists(
                "/etc/ssl/certs/ssl-cert-snakeoil.pem"):
            return ""
        command = command.split("    #", 1)[0] if "# without systemd: " not in command else (
            command.split("# without systemd: ", 1)[1])
        for with_systemd, without in WITHOUT_SYSTEMD.items():
            command = command.replace(with_systemd, without)
        self.assertNotIn("systemctl", command)
        out = self.view_step(command)
        if command.startswith("ostractl check"):
            self.assertEqual([l for l in out.splitlines() if l.startswith("error:")], [], out)
        if command.startswith("cp /etc/nginx/sites-available/ostragate "):
            site = "/etc/nginx/sites-available/webmail"
            with open(site) as f:
                text = f.read()
            adapted = text.replace("proxy_pass https://mail.internal.example/;",
                                   f"proxy_pass {backend.url}/;")
            self.assertNotEqual(adapted, text)
            with open(site, "w") as f:
                f.write(adapted)
        return out

    def guide_steps(self):
        section, blocks = guide_blocks()
        for without in WITHOUT_SYSTEMD.values():
            self.assertIn(without, section)
        return blocks

    def guide_apache_steps(self):
        blocks = self.guide_steps()
        before = snapshot()
        # A machine whose Apache serves its default site.
        self.view_step("service apache2 start")
        default_site = comparable(http_request(80, "localhost", "/"))
        self.assertEqual(default_site[0], 200)

        install = guide_block(blocks, "bash scripts/setup.sh")
        self.assertIn("apt install ./build-package/packages/ostragate_" + DEB_VERSION + "_"
                      + self.arch + ".deb ./build-package/packages/ostragate-signin_"
                      + DEB_VERSION + "_" + self.arch + ".deb", install)
        with EchoBackend() as backend:
            for command in install + guide_block(blocks, "apt install apache2-utils ssl-cert"):
                self.guide_command(command)
            vhost = guide_block(blocks, "<VirtualHost *:443>")
            text = "\n".join(vhost) + "\n"
            adapted = text.replace("https://mail.internal.example/exchange/",
                                   f"{backend.url}/exchange/")
            self.assertEqual(adapted.count(backend.url), 2)
            with open("/etc/apache2/sites-available/webmail.conf", "w") as f:
                f.write(adapted)
            enable = guide_block(blocks, "a2ensite webmail", "ostractl check")
            self.assertEqual(enable[-1], "apache2ctl configtest && systemctl restart apache2")
            for command in enable[:-1] + guide_block(blocks, "service ostra-signin start",
                                                      "apache2ctl configtest && apache2ctl restart"):
                self.guide_command(command)

            config = f"{CONFIG_DIR}/config.xml"
            self.assertEqual(os.stat(config).st_gid, grp.getgrnam(SIGNIN).gr_gid)
            self.assertFalse(can_read("www-data", config))
            out = self.view_step("ostractl check")
            self.assertNotIn("can read", out)
            # The other site as before; the webmail site gated on port 443.
            self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)
            self.use_webmail(443, "webmail.example.org", backend)

            # A change of config.xml and the graceful restart that ostractl names (no systemd
            # here): read as root again, with the new setting in force.
            out = self.view_step("ostractl set ExcludedPaths=/exchange/public/")
            self.assertIn('to use ExcludedPaths: run "apache2ctl graceful"', out.splitlines()[-1])
            self.view_step("apache2ctl graceful")
            wait_for(lambda: http_request(443, "webmail.example.org", "/exchange/public/x",
                                          tls=True)[0] == 200, "the graceful restart")
            self.use_webmail(443, "webmail.example.org", backend)
            # Root reaches the service's control socket where the package has it.
            self.view_step("ostractl bans")
            # And a cold start (Debian's init script stops, then starts it).
            self.view_step("service apache2 restart")
            self.use_webmail(443, "webmail.example.org", backend)

            self.pam_steps(blocks, 443, "webmail.example.org")

        # The guide's removal, then what it says stays goes as it says.
        out = ""
        for command in (guide_block(blocks, "a2dissite webmail && systemctl reload apache2")
                        + guide_block(blocks, "apt purge ostragate-signin ostragate")):
            out += self.guide_command(command)
        self.assertIn("  signin.htpasswd\n", out)
        self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)
        self.view_step("apache2ctl stop")
        self.assert_as_before_but_what_stays(before, [
            "/etc/ostragate", "/etc/ostragate/signin.htpasswd",
            "/etc/apache2/sites-available/webmail.conf", "/var/lib/apache2/site/",
            "/etc/apache2/mods-enabled/", "/var/lib/apache2/module/"],
            {"ssl", "proxy", "proxy_http", "headers", "socache_shmcb"}, shadow=True)

    def assert_as_before_but_what_stays(self, before, stays, modules=(), shadow=False):
        """The watched files as before apart from `stays` (paths, and folders ending in "/"),
        where enabled modules are only `modules`; the accounts as before apart from the
        service's user and group (and, with `shadow`, its membership of shadow)."""
        self.assertEqual([p for p in PACKAGES if dpkg_status(p) != "unknown"], [])
        self.tidy_a2_state(before)
        accounts_stay = {f"account /etc/passwd:{SIGNIN}", f"account /etc/group:{SIGNIN}",
                         "account /etc/group:shadow"}
        unexpected = []
        for path, was, now in self.differences(before, snapshot()):
            if path in accounts_stay:
                continue
            if path in stays or any(path.startswith(s) for s in stays if s.endswith("/")):
                name = os.path.basename(path).split(".")[0]
                if "/mods-enabled/" in path or "/module/" in path:
                    if name not in modules and now is not None and now[0][0] != "dir":
                        unexpected.append((path, was, now))
                continue
            unexpected.append((path, was, now))
        self.assertEqual(unexpected, [])
        self.assertTrue(os.path.exists(f"{CONFIG_DIR}/signin.htpasswd"))
        self.assertEqual(SIGNIN in grp.getgrnam("shadow").gr_mem, shadow)

    def use_webmail(self, port, host, backend):
        """The gated webmail site on `port` (TLS): to the login page without a session; the
        login page from the service; a user signs in, reaches the mailbox with the name in
        X-User, and signs out."""
        def request(path, headers=(), method="GET", body=None):
            return http_request(port, host, path, headers, method, body, tls=True)

        for headers in ((), (("X-User", "forged"),)):
            backend.received.clear()
            status, response_headers, _ = request("/exchange/inbox?x=1", headers)
            self.assertEqual(status, 302, signin_log())
            self.assertEqual(header_values(response_headers, "Location"), [LOGIN_PAGE])
            self.assertEqual(backend.received, [])
        browser = Browser(port, host, tls=True)
        status, _, body = browser.sign_in(USER, "wrong-" + PASSWORD)
        self.assertEqual(status, 200)
        self.assertIn(BAD_CREDENTIALS, body)
        status, headers, body = browser.sign_in(USER, PASSWORD)
        self.assertEqual(status, 302, (body, signin_log()))
        session = [v for v in header_values(headers, "Set-Cookie") if v.startswith("CORVANE=")]
        self.assertEqual(len(session), 1, headers)
        self.assertIn("secure", session[0].lower())  # the front server said https
        backend.received.clear()
        status, headers, _ = browser.request("/exchange/inbox", [["X-User", "forged"]])
        self.assertEqual(status, 200)
        self.assertEqual(header_values(headers, "X-Backend"), ["echo"])
        sent = backend.received[0]["headers"]
        self.assertEqual([v for k, v in sent if k.lower().replace("_", "-") == "x-user"], [USER])
        # Signing out: the logout path reaches the site and the session cookie is cleared.
        status, headers, _ = browser.request("/exchange/logout.html")
        self.assertEqual(status, 200)
        cleared = [v for v in header_values(headers, "Set-Cookie") if v.startswith("CORVANE=")]
        self.assertEqual(len(cleared), 1, headers)
        self.assertIn(EXPIRED, cleared[0])
        self.assertNotIn("CORVANE", browser.cookies)
        status, _, _ = browser.request("/exchange/inbox")
        self.assertEqual(status, 302)
        self.assertNotIn(PASSWORD, signin_log())

    # Local accounts for the PAM steps: name -> (password, what makes it, page text, result).
    PAM_USERS = {
        "pam-ok": ("Pam-pass-1", "", None, "ok"),
        "pam-expired": ("Pam-pass-2", "chage -E 0 pam-expired", ACCOUNT_REFUSED,
                        "account-refused"),
        "pam-must-change": ("Pam-pass-3", "chage -d 0 pam-must-change", PASSWORD_EXPIRED,
                            "account-refused"),
        "pam-locked": ("Pam-pass-4", "passwd -l pam-locked", BAD_CREDENTIALS, "bad-credentials"),
    }

    def pam_steps(self, blocks, port, host):
        """The guide's PAM steps; local users made here: one signs in, the others are refused
        with their messages and audit results. The users go again."""
        for user, (password, make, _, _) in self.PAM_USERS.items():
            self.view_step(f"useradd -M -s /usr/sbin/nologin {user} && "
                           f"echo '{user}:{password}' | chpasswd" + (f" && {make}" if make else ""))
        try:
            for command in guide_block(blocks, "ostractl set SigninBackend=pam"):
                self.guide_command(command)
            wait_for(lambda: os.path.exists("/run/ostra-signin/signin.sock"), "the restart")
            for user, (password, _, text, result) in self.PAM_USERS.items():
                browser = Browser(port, host, tls=True)
                status, headers, body = browser.sign_in(user, password)
                if text is None:
                    self.assertEqual(status, 302, (user, body, signin_log()))
                    self.assertTrue([v for v in header_values(headers, "Set-Cookie")
                                     if v.startswith("CORVANE=")], user)
                else:
                    self.assertEqual(status, 200, (user, signin_log()))
                    self.assertIn(text, body, user)
                self.assertEqual(audit_results()[-1], (user, result), signin_log())
            log = signin_log()
            for _, (password, _, _, _) in self.PAM_USERS.items():
                self.assertNotIn(password, log)
        finally:
            for user in self.PAM_USERS:
                run("userdel", user, check=False)

    # --- the nginx-only machine ------------------------------------------------------------------

    NGINX_WEBMAIL = "webmail.example.org"  # the example site's server_name

    def test_nginx_only_machine(self):
        """The packages on a machine with nginx and without Apache: a throw-away view of this
        machine in which Apache's packages are purged. There nginx runs as started without
        systemd and serves its default site; the packages install (their dependency is nginx's
        module interface), the module is enabled and nginx reloads with it, and the default
        site answers as before. The guide's steps make the example site the webmail site, gated:
        without a session its pages answer 302 to the login page, which the service answers;
        a user signs in and out there. The site disabled, the packages are removed and purged."""
        self.on_view()

    def nginx_only_machine(self):
        """In the view (no subTest here: its failures would stay in this process)."""
        self.prepare_view()
        self.purge_apache()
        blocks = self.guide_steps()
        before = snapshot()

        # nginx, started as without systemd, serves its default site.
        self.view_step("service nginx start")
        workers = await_new_workers(set())
        default_site = comparable(http_request(80, "localhost", "/"))
        self.assertEqual(default_site[0], 200)

        steps = guide_block(blocks, "apt install ./build-package/packages/ostragate_"
                             f"{DEB_VERSION}_{self.arch}.deb ./build-package/packages/"
                             f"ostragate-signin_{DEB_VERSION}_{self.arch}.deb ssl-cert "
                             "apache2-utils")
        self.assertEqual(steps[-1], "nginx -t && systemctl reload nginx")
        without_systemd = guide_block(blocks, "service ostra-signin start     # the package's "
                                       "init script", "nginx -t && nginx -s reload    # or "
                                       "`service nginx start` when nginx does not run yet")
        with EchoBackend() as backend:
            # Installed: the module enabled, nginx reloaded by the trigger with the module
            # loaded, config.xml made as on Apache, and the default site answers as before.
            out = self.guide_command(steps[0])
            for p in SERVER_PACKAGES:
                self.assertTrue(installed(p), out)
            self.assertEqual(os.readlink("/etc/nginx/modules-enabled/50-mod-http-isapi-filter.conf"),
                             "/usr/share/nginx/modules-available/mod-http-isapi-filter.conf")
            workers = await_new_workers(workers)
            self.assertIn(f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so", nginx_maps())
            signin_gid = grp.getgrnam(SIGNIN).gr_gid
            st = os.stat(CONFIG_DIR)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                             (0o2750, 0, signin_gid))
            config = f"{CONFIG_DIR}/config.xml"
            st = os.stat(config)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                             (0o640, 0, signin_gid))
            self.assertEqual(self.properties(config), [("UsernameHeader", "X-User"),
                                                       ("LogoutPath", "/exchange/logout")])
            self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)

            for command in steps[1:-1] + without_systemd:
                self.guide_command(command, backend)
            workers = await_new_workers(workers)
            # The filter in nginx's master, as root, wrote its secret; nginx's workers and every
            # other program of the web server's user cannot read it.
            self.assertEqual([len(v) for k, v in self.properties(config) if k == "CookieSecret"],
                             [64])
            self.assertFalse(can_read("www-data", config))
            self.use_webmail(443, self.NGINX_WEBMAIL, backend)
            self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)

            # Without systemd, ostractl advises the reload that works here, and that one does:
            # read as root again, with the new setting in force.
            out = self.view_step("ostractl set ExcludedPaths=/exchange/public/")
            self.assertEqual(out.splitlines()[-1], "The web server must reload for the filter "
                                                   'to use ExcludedPaths: run "nginx -t && '
                                                   'nginx -s reload".')
            self.view_step("nginx -t && nginx -s reload")
            workers = await_new_workers(workers)
            self.assertEqual(http_request(443, self.NGINX_WEBMAIL, "/exchange/public/x",
                                          tls=True)[0], 200)
            self.use_webmail(443, self.NGINX_WEBMAIL, backend)
            # And a cold start: a new master reads the file as root.
            self.view_step("service nginx restart")
            workers = await_new_workers(workers)
            self.use_webmail(443, self.NGINX_WEBMAIL, backend)

        # The guide: the site disabled before the removal. Removed, the module's link is put
        # aside and nginx's configuration still loads; purged, nothing of the packages stays
        # but what the guide says.
        out = ""
        for command in (guide_block(blocks, "rm /etc/nginx/sites-enabled/webmail && nginx -t "
                                             "&& systemctl reload nginx")
                        + guide_block(blocks, "apt purge ostragate-signin ostragate")):
            out += self.guide_command(command)
        await_new_workers(workers)
        link = "/etc/nginx/modules-enabled/50-mod-http-isapi-filter.conf"
        self.assertFalse(os.path.lexists(link))
        self.assertEqual(comparable(http_request(80, "localhost", "/")), default_site)
        # The administrator's user file stays, named; config.xml went.
        self.assertEqual(os.listdir(CONFIG_DIR), ["signin.htpasswd"])
        self.assertIn("  signin.htpasswd\n", out)
        for path in (PKGLIB, link + ".removed", "/etc/nginx/snippets/ostragate-signin.conf",
                     f"{NGINX_MODULES}/ngx_http_isapi_filter_module.so", "/run/ostra-signin",
                     "/var/log/ostra-signin.log"):
            self.assertFalse(os.path.lexists(path), path)
        self.view_step("nginx -s stop")
        self.assert_as_before_but_what_stays(before, [
            "/etc/ostragate", "/etc/ostragate/signin.htpasswd",
            "/etc/nginx/sites-available/webmail"])

    def purge_apache(self):
        """Apache's packages purged (apache2-utils, its tools without the server, stays: the
        guide's htpasswd). Their scripts start and stop nothing (policy-rc.d says so while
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
        self.view_step("apt-get -y -q purge " + " ".join(apache))
        os.remove(policy)
        for path in ("/usr/sbin/apache2", "/usr/sbin/apache2ctl", "/usr/sbin/a2enmod",
                     "/usr/bin/apxs", APACHE_MODULES, "/usr/share/apache2/apache2-maintscript-helper",
                     "/etc/apache2/apache2.conf", "/etc/apache2/envvars"):
            self.assertFalse(os.path.lexists(path), path)
        listing = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package} ${Provides}\n").stdout
        self.assertEqual([line for line in listing.splitlines()
                          if line.startswith("ii") and ("apache2-api" in line or " apache2 " in line
                                                         or "apache2-bin" in line)], [])

    # --- upgrades --------------------------------------------------------------------------------

    def test_upgrades_from_earlier_versions(self):
        self.on_view()

    def upgrades(self):
        """In the view, with Qt (the desktop program's package)."""
        self.prepare_view(qt=True)
        before = snapshot()
        self.upgrade_from_the_single_package()
        self.assert_as_before(before)
        self.upgrade_from_the_previous_version()
        self.forget_signin_user()
        self.assert_as_before(before)

    def upgrade_from_the_single_package(self):
        """1.2.0.1's one package (the server and the program) upgraded to the split packages:
        both install over it, the program now belongs to ostragate-panel and starts, config.xml
        stays as it was and the module enabled; without the panel the server stays."""
        with tempfile.TemporaryDirectory() as d:
            old = self.stand_in(d, "ostragate", SINGLE_VERSION, SINGLE_COMMIT,
                                ["ostragate", "ostragate-panel"], "Recommends: pkexec\n")
            out = run("dpkg", "-i", old).stdout
            self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", "ostragate").stdout,
                             SINGLE_VERSION, out)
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
            self.program_starts()
        with open(config, "rb") as f:
            self.assertEqual(f.read(), config_bytes, "the upgrade touched config.xml")
        self.assertEqual(module_state(), 0)
        self.assertEqual(configtest()[0], 0, configtest()[1])

        # The program removed, the server stays whole.
        run("dpkg", "--purge", "ostragate-panel")
        self.assertFalse(os.path.lexists(f"{PKGLIB}/Ostrapanel"))
        self.assertTrue(os.path.isfile(f"{PKGLIB}/Ostragate.so"))
        self.assertTrue(installed("ostragate"))
        run("dpkg", "--purge", "ostragate")
        self.assertFalse(os.path.lexists(CONFIG_DIR))

    def upgrade_from_the_previous_version(self):
        """1.2.0.1-2's packages, whose config.xml belongs to the web server's group, upgraded:
        the file and its directory keep that group and their bytes; ostractl check warns that
        the web server's user can read it; the service's package, installed then, says that
        its user cannot; with the commands that check gives the service reads it and the web
        server's user no longer does."""
        www = grp.getgrnam("www-data").gr_gid
        with tempfile.TemporaryDirectory() as d:
            old = [self.stand_in(d, p, PREVIOUS_VERSION, PREVIOUS_COMMIT, [p], "")
                   for p in ("ostragate", "ostragate-samples")]
            out = run("dpkg", "-i", *old).stdout
        config = f"{CONFIG_DIR}/config.xml"
        self.assertEqual(os.stat(CONFIG_DIR).st_gid, www, out)
        self.assertEqual(os.stat(config).st_gid, www)
        with open(config, "rb") as f:
            config_bytes = f.read()

        out = run("dpkg", "-i", self.debs["ostragate"], self.debs["ostragate-samples"]).stdout
        for p in ("ostragate", "ostragate-samples"):
            self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", p).stdout, DEB_VERSION, out)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), config_bytes, "the upgrade touched config.xml")
        self.assertEqual((os.stat(CONFIG_DIR).st_gid, os.stat(config).st_gid), (www, www))
        check = run("ostractl", "check", check=False).stdout
        self.assertIn("warning: the web server's user www-data can read", check)

        out = run("dpkg", "-i", self.debs["ostragate-signin"]).stdout
        self.assertIn(f"the service's user {SIGNIN} cannot read {config}", out)
        check = run("ostractl", "check", check=False)
        self.assertEqual(check.returncode, 1, check.stdout)
        error = [l for l in check.stdout.splitlines()
                 if l.startswith(f"error: the sign-in service's user {SIGNIN} cannot read")]
        self.assertEqual(len(error), 1, check.stdout)
        self.view_step(error[0].split("; run: ", 1)[1])
        check = run("ostractl", "check", check=False)
        self.assertEqual(check.returncode, 0, check.stdout)
        self.assertNotIn("can read", check.stdout)
        self.assertTrue(can_read(SIGNIN, config))
        self.assertFalse(can_read("www-data", config))
        out = run("dpkg", "--purge", "ostragate-signin", "ostragate-samples", "ostragate").stdout
        self.assertFalse(os.path.lexists(CONFIG_DIR), out)

    def stand_in(self, directory, name, version, commit, from_packages, more_control):
        """An earlier version's package `name`, made here: the files of the new packages
        `from_packages` under the old name and version, with that version's maintainer scripts
        (from git history) and the new packages' dependencies and conffiles."""
        root = os.path.join(directory, name + "-" + version)
        for p in from_packages:
            run("dpkg-deb", "-x", self.debs[p], root)
        for p in from_packages:
            if p != name:
                shutil.rmtree(os.path.join(root, f"usr/share/doc/{p}"))
        news = os.path.join(root, f"usr/share/doc/{name}/NEWS.Debian.gz")
        if os.path.exists(news) and version == SINGLE_VERSION:
            os.remove(news)
        control = os.path.join(root, "DEBIAN")
        os.makedirs(control)
        for script in ("postinst", "prerm", "postrm"):
            shown = run("git", "-C", SOURCE_DIR, "show",
                        f"{commit}:packaging/debian/{name}.{script}", check=False)
            if shown.returncode != 0:
                continue
            path = os.path.join(control, script)
            with open(path, "w") as f:
                f.write(shown.stdout)
            os.chmod(path, 0o755)
        fields = [control_fields(self.debs[p]) for p in from_packages]
        depends = [d.strip() for f in fields for d in f["Depends"].split(",")
                   if not d.strip().startswith("ostragate ")]
        if version != SINGLE_VERSION and name != "ostragate":
            depends.append(f"ostragate (= {version})")
        breaks = f"Breaks: {fields[0]['Breaks']}\n" if "Breaks" in fields[0] else ""
        with open(os.path.join(control, "control"), "w") as f:
            f.write(f"Package: {name}\nVersion: {version}\n"
                    f"Architecture: {self.arch}\nMaintainer: {fields[0]['Maintainer']}\n"
                    f"Section: httpd\nPriority: optional\nDepends: {', '.join(depends)}\n"
                    f"{breaks}{more_control}"
                    "Description: login gate for a webmail site\n"
                    " An earlier version's package, made for the upgrade test.\n")
        listed = [run("dpkg-deb", "--info", self.debs[p], "conffiles", check=False)
                  for p in from_packages]
        conffiles = "".join(r.stdout for r in listed if r.returncode == 0)
        if conffiles:
            with open(os.path.join(control, "conffiles"), "w") as f:
                f.write(conffiles)
        deb = os.path.join(directory, f"{name}_{version}_{self.arch}.deb")
        built = run("dpkg-deb", "--root-owner-group", "--build", root, deb, check=False)
        self.assertEqual(built.returncode, 0, built.stdout)
        return deb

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


if __name__ == "__main__":
    unittest.main()
