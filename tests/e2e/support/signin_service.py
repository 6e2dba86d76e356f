"""The sign-in service (ostra-signin) for end-to-end tests, alone or behind a real Apache or nginx
with the filter in front of the sample site. Holds no tests itself.

    with SigninSite("apache") as site:
        visitor = Visitor(site)
        status, headers, body = visitor.sign_in(DEMO_USER, DEMO_PASSWORD)

`SigninService` runs the program on a Unix socket of its own folder, with config.xml's folder
given; `log()` is its standard error (the audit lines). `SigninSite` is the sample site
(ProductSite or NginxSite) whose login pages go to the service through examples/apache/
signin.conf.in or examples/nginx/signin.conf.in, with CookieSecret and the Signin keys written
into config.xml before anything starts. `Visitor` is a client with cookies that follows the
sign-in as a browser does. `direct()` speaks to the service's socket as the front server does.
"""

import glob
import http.client
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

from apache_harness import StartsInWith, bin_dir, header_values, http_get, remove_folder, request_on
from nginx_product import NginxSite
from test_product_common import (DEMO_PASSWORD, DEMO_USER, SOURCE_DIR, ProductSite, config_xml,
                                 set_cookie_values)

VIRTUAL_WEB_PATH = "/exchweb/bin/auth"
LOGIN_PAGE = VIRTUAL_WEB_PATH + "/owalogon.asp"
SECRET = "e2e-signin-secret-0123456789abcdef"
CSP = ("default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
       "frame-ancestors 'none'; base-uri 'none'")
# More users of the password file, each with its own password.
USERS = {DEMO_USER: DEMO_PASSWORD, "alice": "Alice-pass-1", "bob": "Bob-pass-1",
         "carol": "Carol-pass-1", "dave": "Dave-pass-1", "erin": "Erin-pass-1"}


class SigninService(StartsInWith):
    """`socket_path`: where it listens (by default in its own folder), so that one front server
    can reach services started one after another. Set before it starts: `env`, more environment
    for the program; `journal`, the log file stands for systemd's journal (JOURNAL_STREAM names
    it)."""

    def __init__(self, config_dir, socket_path=None):
        self.config_dir = config_dir
        self.journal = False
        self.env = None
        self.folder = tempfile.mkdtemp(prefix="ostra-signin-")
        os.chmod(self.folder, 0o755)
        self.socket_path = socket_path or os.path.join(self.folder, "signin.sock")
        self.log_path = os.path.join(self.folder, "signin.log")
        self.control_path = os.path.join(self.folder, "control.sock")
        self.process = None

    def start(self, timeout=20):
        # The log is kept across restarts: only what this run writes says that it listens.
        before = len(self.log())
        log = open(self.log_path, "ab")
        env = {**os.environ, **(self.env or {})}
        env.pop("JOURNAL_STREAM", None)
        if self.journal:
            st = os.fstat(log.fileno())
            env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        self.process = subprocess.Popen(
            [os.path.join(bin_dir(), "ostra-signin"), "--config-dir", self.config_dir,
             "--listen", "unix:" + self.socket_path, "--control", self.control_path,
             "--workers", "4"],
            stdout=subprocess.DEVNULL, stderr=log, env=env)
        log.close()
        deadline = time.monotonic() + timeout
        while "listening on" not in self.log()[before:]:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("ostra-signin did not start:\n" + self.log())
            time.sleep(0.02)
        return self

    def stop(self, timeout=40):
        if self.process is None or self.process.poll() is not None:
            return None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def cleanup(self):
        remove_folder(self.folder)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def audit(self):
        """The audit lines so far, each as a dict of its fields."""
        return [audit_fields(line) for line in self.log().splitlines() if "audit: " in line]

    def direct(self, method, path, headers=(), body=None):
        """One request on the service's own socket; returns (status, headers, body)."""
        return request_on(UnixHTTPConnection(self.socket_path), method, path, headers, body)


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def audit_fields(line):
    """{"client": ..., "user": ..., "result": ...} of an audit line."""
    text = line.split("audit: ", 1)[1]
    return dict(field.split("=", 1) for field in text.split(" "))


def fill(template_path, **values):
    with open(template_path) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    return text


class SigninSite(StartsInWith):
    """The sample site behind `kind` ("apache" or "nginx") with its login pages served by the
    service. `signin` adds or overrides keys of config.xml (the Signin ones, say). With
    `socket_path` the site has no service of its own: its login pages go to whichever service
    listens there (`service` is None), one that has the site's CookieSecret (SECRET)."""

    def __init__(self, kind, signin=None, socket_path=None):
        self.kind = kind
        config = {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout",
                  "CookieSecret": SECRET, "SigninFailureDelay": "150"}
        if kind == "apache":
            self.site = ProductSite(config, write_config=False, debug=False)
        else:
            self.site = NginxSite(config)
        self.server = self.site.server
        with open(self.site.users_path, "w"):
            pass
        for user, password in USERS.items():
            subprocess.run(["htpasswd", "-bB", self.site.users_path, user, password], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        config["SigninPasswordFile"] = self.site.users_path
        config.update(signin or {})
        self.site.write_config(config)
        self.service = None
        if socket_path is None:
            self.service = SigninService(self.site.filter_dir)
            socket_path = self.service.socket_path
        if kind == "apache":
            snippet = fill(os.path.join(SOURCE_DIR, "examples", "apache", "signin.conf.in"),
                           SIGNIN_SOCKET=socket_path)
            self.server.extra_config += "\n" + snippet
        else:
            snippet = fill(os.path.join(SOURCE_DIR, "examples", "nginx", "signin.conf.in"),
                           SIGNIN_SOCKET=socket_path)
            self.server.server_config = self.site.mailbox_conf + "\n" + snippet

    def start(self):
        try:
            if self.service:
                self.service.start()
            self.site.start()
        except BaseException:
            self.cleanup()
            raise
        return self

    def cleanup(self):
        self.site.cleanup()
        if self.service:
            self.service.stop()
            self.service.cleanup()

    @property
    def port(self):
        return self.server.port

    def origin(self):
        return f"http://127.0.0.1:{self.port}"


FORM_TOKEN = re.compile(rb'name="csrf" value="([0-9a-f]*)"')


class Visitor:
    """A client with cookies, as a browser signs in through the front server."""

    def __init__(self, site):
        self.site = site
        self.cookies = {}

    def request(self, path, *, method="GET", headers=(), body=None):
        pairs = list(headers)
        if self.cookies:
            pairs.append(["Cookie", "; ".join(f"{k}={v}" for k, v in self.cookies.items())])
        status, response_headers, data = http_get(self.site.port, path, pairs, method=method,
                                                  body=body)
        for value in header_values(response_headers, "Set-Cookie"):
            name, _, rest = value.partition("=")
            cookie_value = rest.split(";", 1)[0]
            if "expires=Thu, 01 Jan 1970" in value:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = cookie_value
        return status, response_headers, data

    def form(self, path=LOGIN_PAGE):
        """GETs the form; returns its token."""
        status, _, body = self.request(path)
        assert status == 200, (status, body)
        return FORM_TOKEN.search(body).group(1).decode()

    def post(self, fields, *, path=LOGIN_PAGE, origin=True, headers=()):
        body = urllib.parse.urlencode(fields).encode()
        pairs = [["Content-Type", "application/x-www-form-urlencoded"], *headers]
        if origin is True:
            pairs.append(["Origin", self.site.origin()])
        elif origin:
            pairs.append(["Origin", origin])
        return self.request(path, method="POST", headers=pairs, body=body)

    def sign_in(self, user, password, **more):
        token = self.form()
        return self.post({"username": user, "password": password, "csrf": token}, **more)


def service_token(service, cookie):
    """The form token for pre-sign-in cookie `cookie`, from the service's own form page."""
    status, _, body = service.direct("GET", LOGIN_PAGE, [["Cookie", "CORVANE_PRE=" + cookie]])
    assert status == 200, (status, body)
    return FORM_TOKEN.search(body).group(1).decode()


def direct_sign_in(service, client, user, password, cookie="0123456789abcdef0123456789abcdef",
                   token=None):
    """A sign-in on the service's socket as the front server passes it for `client`; returns
    (status, headers, body, seconds)."""
    if token is None:
        token = service_token(service, cookie)
    body = urllib.parse.urlencode({"username": user, "password": password,
                                   "csrf": token}).encode()
    headers = [["Content-Type", "application/x-www-form-urlencoded"],
               ["Cookie", "CORVANE_PRE=" + cookie], ["X-Signin-Client", client],
               ["X-Signin-Scheme", "http"]]
    start = time.monotonic()
    status, response_headers, data = service.direct("POST", LOGIN_PAGE, headers, body)
    return status, response_headers, data, time.monotonic() - start


def session_cookies(headers):
    return set_cookie_values(headers, "CORVANE")


class StandaloneService(SigninService):
    """The service alone, with a config.xml and a password file of its own (`users`: name ->
    password, hashed with bcrypt at `cost`); `signin` adds keys to config.xml; `socket_path` as
    for SigninService."""

    def __init__(self, users=None, signin=None, cost=5, socket_path=None):
        self.config_dir = tempfile.mkdtemp(prefix="ostra-signin-config-")
        users_path = os.path.join(self.config_dir, "users.htpasswd")
        with open(users_path, "w"):
            pass
        for user, password in (users or USERS).items():
            subprocess.run(["htpasswd", "-bB", "-C", str(cost), users_path, user, password],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keys = {"CookieSecret": SECRET, "SigninPasswordFile": users_path, **(signin or {})}
        with open(os.path.join(self.config_dir, "config.xml"), "w") as f:
            f.write(config_xml(keys))
        super().__init__(self.config_dir, socket_path)

    def cleanup(self):
        self.stop()
        super().cleanup()
        remove_folder(self.config_dir)


def pam_matrix_service(passdb, signin=None):
    """The service with its pam back end on a PAM stack of pam_matrix, loaded through
    pam_wrapper into the service's process only: `passdb` maps user -> (password, the PAM
    service the user may use; "ostragate-e2e" is the service's own)."""
    wrapper = sorted(glob.glob("/usr/lib/*/libpam_wrapper.so*"))
    matrix = sorted(glob.glob("/usr/lib/*/pam_wrapper/pam_matrix.so"))
    if not wrapper or not matrix:
        raise AssertionError("pam_wrapper and pam_matrix needed (libpam-wrapper)")
    svc = StandaloneService({"alice": "Alice-pass-1"},
                            signin={"SigninBackend": "pam", "SigninPamService": "ostragate-e2e",
                                    **(signin or {})})
    services = os.path.join(svc.config_dir, "pam.d")
    os.mkdir(services)
    passdb_path = os.path.join(svc.config_dir, "passdb")
    with open(passdb_path, "w") as f:
        for user, (password, service) in passdb.items():
            f.write(f"{user}:{password}:{service}\n")
    with open(os.path.join(services, "ostragate-e2e"), "w") as f:
        f.write(f"auth required {matrix[0]} passdb={passdb_path}\n"
                f"account required {matrix[0]} passdb={passdb_path}\n")
    svc.env = {"LD_PRELOAD": wrapper[0], "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": services}
    return svc
