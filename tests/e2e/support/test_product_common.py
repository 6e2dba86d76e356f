"""The product on a real Apache: the filter module in front of the sample site, for the
end-to-end tests in test_product_*.py. Holds no tests itself.

    with ProductSite(config={"UsernameHeader": "X-User"}) as site:
        status, headers, body = site.get("/exchange/", cookie=site.login())

ProductSite copies Ostragate.so into a directory of its own beside which config.xml lies (group
www-data, 0640, as the login page must read CookieSecret), copies the sample document tree into
Apache's document root, writes the demo user file and fills in examples/apache/site.conf.in.
"""

import grp
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET

from apache_harness import Apache, StartsInWith, bin_dir, http_get, header_values

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SITE_TEMPLATE = os.path.join(SOURCE_DIR, "examples", "apache", "site.conf.in")

DEMO_USER = "demo"
DEMO_PASSWORD = "Corvane-demo-1"

LOGIN_PAGE = "/exchweb/bin/auth/owalogon.asp"


def htdocs_dir():
    """The sample document tree that the build assembled."""
    path = os.environ.get("OSTRA_EXAMPLES_HTDOCS")
    if not path:
        path = os.path.join(bin_dir(), "..", "examples", "htdocs")
    return os.path.abspath(path)


def web_group():
    try:
        return grp.getgrnam("www-data").gr_gid
    except KeyError:
        return None


def config_xml(properties):
    """A config.xml document with one property element per (name, value)."""
    root = ET.Element("configuration")
    corvane = ET.SubElement(root, "Corvane")
    for name, value in properties.items():
        ET.SubElement(corvane, "property", name=name, value=str(value))
    return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def read_property(path, name):
    """The value of a property of config.xml, or None."""
    tree = ET.parse(path)
    for prop in tree.getroot().iterfind("./Corvane/property"):
        if prop.get("name") == name:
            return prop.get("value")
    return None


def cookie_signature(secret, expiry, user):
    """The session cookie's signature, computed here independently of the product."""
    inner = hashlib.md5((secret + str(expiry) + user).encode("latin-1")).hexdigest()
    return hashlib.md5((secret + inner).encode("latin-1")).hexdigest()


def mint_cookie(secret, expiry, user):
    return cookie_signature(secret, expiry, user) + str(expiry) + urllib.parse.quote(user, safe="")


def set_cookie_values(headers, name):
    """Values of the Set-Cookie headers for cookie `name`, whole ("name=value; path=/;")."""
    return [v for v in header_values(headers, "Set-Cookie") if v.startswith(name + "=")]


def split_response(data):
    """(status line, [header lines], body) of raw response bytes."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def run_as_unit(apache, unit, add_cleanup, reload=True):
    """Starts `apache` as `unit` of a fake systemd on a private bus: the unit's start, stop (and
    reload) really start, stop (and gracefully restart) that Apache. `add_cleanup` registers the
    stop of both. Returns the bus and the command for an action ("start", "stop", "reload")."""
    from fake_bus import FakeSystemdBus  # python3-dbus: only the tests of the service need it

    def command(action):
        return [sys.executable, "-B", os.path.join(SOURCE_DIR, "tests", "service", "apache_unit.py"),
                action, apache.conf_path, apache.pid_path]

    add_cleanup(lambda: subprocess.run(command("stop"), check=False))
    commands = {"start_command": command("start"), "stop_command": command("stop")}
    if reload:
        commands["reload_command"] = command("reload")
    bus = FakeSystemdBus({unit: {"active_state": "inactive", **commands}}).start()
    add_cleanup(bus.stop)
    # The web server is running when the administrator comes.
    subprocess.run(command("start"), check=True, timeout=60)
    bus.set_unit(unit, {"active_state": "active"})
    return bus, command


def site_as_unit(add_cleanup, program, name, unit, reload=True):
    """A ProductSite for a test of a program that controls the web server through systemd: its
    Apache running as `unit` (see run_as_unit), a public page /public/info.html, and the program
    `program` copied beside the filter as `name`, so that both use the same config.xml;
    `add_cleanup` registers their end. Returns (the site, the program's copy, the bus)."""
    site = ProductSite()
    add_cleanup(site.cleanup)
    site.apache.write_config()
    site.apache.write_doc("public/info.html", "<html><body>public information</body></html>\n")
    copy = os.path.join(site.filter_dir, name)
    shutil.copy2(program, copy)
    bus, _ = run_as_unit(site.apache, unit, add_cleanup, reload=reload)
    return site, copy, bus


class SiteRequests(StartsInWith):
    """The sample site's files and requests to it, whichever web server serves it (`server`: the
    Apache or nginx harness)."""

    # --- files -------------------------------------------------------------------------------

    def prepare_site(self, server, config, write_config=True):
        """The filter module and its config.xml, the demo user and the sample tree, in `server`'s
        root; `config` (or the usual user-name header and logout path) written unless told not
        to."""
        self.filter_dir = os.path.join(server.root, "filter")
        os.makedirs(self.filter_dir, mode=0o755)
        os.chmod(self.filter_dir, 0o755)
        self.filter_path = os.path.join(self.filter_dir, "Ostragate.so")
        shutil.copy2(os.path.join(bin_dir(), "Ostragate.so"), self.filter_path)
        self.config_path = os.path.join(self.filter_dir, "config.xml")
        server.filter_path = self.filter_path

        self.users_path = os.path.join(server.root, "users.htpasswd")
        subprocess.run(["htpasswd", "-cbB", self.users_path, DEMO_USER, DEMO_PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.share_with_web_server(self.users_path)

        # The sample tree goes into the document root, with its programs executable.
        shutil.copytree(htdocs_dir(), server.docroot, dirs_exist_ok=True)
        for dirpath, dirnames, _ in os.walk(server.docroot):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)

        self.config = {"UsernameHeader": "X-User", "LogoutPath": "/exchange/logout"}
        if config is not None:
            self.config = dict(config)
        if write_config:
            self.write_config(self.config)

    def site_config(self, template, **more):
        """The site's part of the server configuration: `template` with its @NAME@ places
        filled in (the document root, the filter's folder, the users, the user-name header and
        `more`)."""
        with open(template) as f:
            text = f.read()
        values = {"HTDOCS": self.server.docroot, "FILTER_DIR": self.filter_dir,
                  "USERS": self.users_path,
                  "USER_HEADER": self.config.get("UsernameHeader") or "X-User", **more}
        for key, value in values.items():
            text = text.replace("@" + key + "@", value)
        return text

    @staticmethod
    def share_with_web_server(path):
        """0640 and the web server's group, as docs/install.md asks for config.xml."""
        gid = web_group()
        if gid is not None and os.geteuid() == 0:
            os.chown(path, 0, gid)
        os.chmod(path, 0o640)

    def write_config(self, properties):
        with open(self.config_path, "w") as f:
            f.write(config_xml(properties))
        self.share_with_web_server(self.config_path)

    def write_raw_config(self, text):
        with open(self.config_path, "w") as f:
            f.write(text)
        self.share_with_web_server(self.config_path)

    def secret(self):
        return read_property(self.config_path, "CookieSecret")


    @property
    def port(self):
        return self.server.port

    def error_log(self):
        return self.server.error_log()

    # --- requests ----------------------------------------------------------------------------

    def get(self, path, *, cookie=None, headers=None, tls=False, method="GET", body=None):
        """One request; returns (status, [[name, value], ...], body bytes)."""
        pairs = list(headers or [])
        if cookie is not None:
            pairs.append(["Cookie", cookie])
        port = self.apache.tls_port if tls else self.server.port
        return http_get(port, path, pairs, tls=tls, method=method, body=body)

    def post_login(self, user, password, *, return_cookie=None, tls=False):
        body = urllib.parse.urlencode({"username": user, "password": password}).encode()
        headers = [["Content-Type", "application/x-www-form-urlencoded"]]
        cookie = None if return_cookie is None else "CORVANE_URL=" + return_cookie
        return self.get(LOGIN_PAGE, method="POST", body=body, headers=headers, cookie=cookie, tls=tls)

    def login(self, user=DEMO_USER, password=DEMO_PASSWORD):
        """Signs in through the sample login page; returns "CORVANE=<value>"."""
        status, headers, body = self.post_login(user, password)
        assert status == 302, (status, headers, body)
        cookies = set_cookie_values(headers, "CORVANE")
        assert len(cookies) == 1, headers
        return cookies[0].split(";", 1)[0]

    def minted(self, user=DEMO_USER, expiry=None, secret=None):
        """A cookie minted here with the file's secret; "CORVANE=<value>"."""
        if expiry is None:
            expiry = int(time.time()) + 3600
        return "CORVANE=" + mint_cookie(secret if secret is not None else self.secret(), expiry, user)



class ProductSite(SiteRequests):
    """Apache with the filter in front of the sample site (see the module docstring)."""

    def __init__(self, config=None, *, extra_config="", write_config=True, tls=False, http2=False,
                 modules=None, debug=True, log_level=None):
        if log_level is None:
            log_level = "warn isapi_filter:debug" if debug else "warn"
        self.apache = Apache(tls=tls, http2=http2, modules=modules, log_level=log_level)
        self.prepare_site(self.apache, config, write_config)
        self.apache.extra_config = self.site_config(SITE_TEMPLATE) + "\n" + extra_config

    # --- running -----------------------------------------------------------------------------

    def start(self):
        before = self.apache.error_log().count("resuming normal operations")
        self.apache.start()
        # The port answers before the server has finished reading its configuration (and so
        # before the filter's start-up is done): wait for the server to say it is ready.
        deadline = time.monotonic() + 30
        while self.apache.error_log().count("resuming normal operations") <= before:
            if time.monotonic() > deadline:
                raise AssertionError("Apache did not finish starting:\n" + self.apache.error_log())
            time.sleep(0.02)
        # A config.xml that the filter created itself is 0640 root:root; let the login page in.
        if os.path.exists(self.config_path):
            self.share_with_web_server(self.config_path)
        return self

    @property
    def server(self):
        return self.apache

    def stop(self):
        return self.apache.stop()

    def cleanup(self):
        self.apache.cleanup()



def debug_lines(log_text, marker="Ostragate: "):
    """Error-log lines that carry `marker`."""
    return [line for line in log_text.splitlines() if marker in line]


def user_shown(body):
    """The user name that the sample mailbox page shows, or None."""
    m = re.search(rb'<strong id="user">([^<]*)</strong>', body)
    return m.group(1).decode() if m else None
