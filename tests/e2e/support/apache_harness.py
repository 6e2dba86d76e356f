"""Runs a real Apache httpd for end-to-end tests, plus the small helpers such tests need.

Python 3 standard library only. Typical use:

    from apache_harness import Apache, EchoBackend, raw_exchange

    with EchoBackend() as backend, Apache(filter_path=FILTER, extra_config=f'''
            ProxyPass /app/ {backend.url}/
            ''', modules=Apache.DEFAULT_MODULES + ["proxy", "proxy_http"]) as apache:
        data, closed = raw_exchange(apache.port, b"GET /x HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n")

What it does:
- `Apache` writes an httpd.conf into a fresh temporary directory (readable by the user the
  children switch to when running as root), with the document root `docroot/`, a CGI folder
  `cgi-bin/` served at /cgi-bin/, the error log `error.log`, the pid file and the run-time
  files. It listens on a free loopback port (`port`) and, with `tls=True`, on a second one
  (`tls_port`) with mod_ssl and a self-signed certificate made with `openssl req`. With
  `http2=True` it loads mod_http2 and speaks h2 (TLS) and h2c (cleartext).
  `ISAPIFilter` is configured when `filter_path` is given, and the host module is loaded from
  `host_module` (default: $OSTRA_BIN_DIR/mod_isapi_filter.so).
  `start()` runs /usr/sbin/apache2 in the foreground as a child process and waits until it
  answers (or until it exits: `start(expect_failure=True)` returns its exit status),
  `graceful()` makes it read its configuration again (change `extra_config` first to change
  it) and waits until the new generation answers and the old one has gone, `stop()` ends it.
  `error_log()` returns the error log's text. `extra_config` goes at the end of the main
  server's configuration, which the TLS virtual host inherits; `global_config` comes before it
  and may override the small MPM settings (StartServers, ThreadsPerChild, ...).
- `EchoBackend`: an HTTP server in a thread that answers every request with a JSON document
  of what it received: method, path, and the header lines in order as [name, value] pairs;
  `received` lists those documents.
- `raw_exchange()`: sends bytes over a plain or TLS socket and reads until the server closes
  the connection or the timeout passes; returns the bytes and whether the server closed.
- `curl()`: runs the curl program (for HTTP/2) and returns status, header pairs and body.
"""

import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

APACHE_BIN = "/usr/sbin/apache2"
APACHE_MODULES_DIR = "/usr/lib/apache2/modules"


def bin_dir():
    """Folder of the built deliverables (build/bin), as the test runner passes it."""
    path = os.environ.get("OSTRA_BIN_DIR")
    if not path:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build", "bin")
    return os.path.abspath(path)


def free_port():
    """A loopback TCP port that nothing listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    """Process ids whose parent is pid."""
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks; the fields after its closing parenthesis do not.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid):
            pids.add(int(entry))
    return pids


def make_tls_material(directory, common_name="localhost"):
    """Writes a self-signed certificate and its key into directory; returns (cert, key)."""
    cert = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=" + common_name,
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o644)  # read by the parent as root; harmless for a throw-away test key
    return cert, key


def read_log(path):
    """A log file's text so far; empty while the server has not made it."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def remove_folder(root):
    """Removes a test's temporary folder, or keeps it and says where under OSTRA_KEEP_TEMP."""
    if os.environ.get("OSTRA_KEEP_TEMP"):
        print("kept", root)
    else:
        shutil.rmtree(root, ignore_errors=True)


class StartsInWith:
    """`with thing:` starts it (cleaning up when starting fails) and cleans it up at the end."""

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()
        return False


class ServerProcess(StartsInWith):
    """What the harnesses of both web servers share: a server started from its own temporary
    folder (`root`, with `docroot` and `error_log_path`) as the child process `process`."""

    def __init__(self, name, program, *, folders, filter_path, host_module, tls, http2, log_level,
                 keepalive_timeout):
        """The temporary folder `root` (ostra-<name>-...) with docroot/ (an index.html in it),
        run/ and `folders`, the paths of <program>.conf, the logs and run/<program>.pid, and the
        settings both servers take."""
        self.root = tempfile.mkdtemp(prefix=f"ostra-{name}-")
        os.chmod(self.root, 0o755)
        self.docroot = os.path.join(self.root, "docroot")
        self.run_dir = os.path.join(self.root, "run")
        for d in (self.docroot, self.run_dir, *(os.path.join(self.root, f) for f in folders)):
            os.makedirs(d, mode=0o755, exist_ok=True)
            os.chmod(d, 0o755)
        self.conf_path = os.path.join(self.root, f"{program}.conf")
        self.error_log_path = os.path.join(self.root, "error.log")
        self.access_log_path = os.path.join(self.root, "access.log")
        self.pid_path = os.path.join(self.run_dir, f"{program}.pid")
        self.filter_path = filter_path
        self.host_module = host_module
        self.tls = tls
        self.http2 = http2
        self.log_level = log_level
        self.keepalive_timeout = keepalive_timeout
        self.port = None
        self.tls_port = None
        self.process = None
        self.stderr = ""
        self.cert = self.key = None
        if tls:
            self.cert, self.key = make_tls_material(self.root)
        with open(os.path.join(self.docroot, "index.html"), "w") as f:
            f.write("<html><body>index</body></html>\n")

    def write_doc(self, relpath, text, mode=0o644):
        """Writes a file under the document root (folders are created)."""
        return self._write(os.path.join(self.docroot, relpath), text, mode)

    @staticmethod
    def _write(path, text, mode):
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "w" if isinstance(text, str) else "wb") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def _log_size(self):
        try:
            return len(self.error_log())
        except OSError:
            return 0

    # What a server class tells start(): its name, the command that runs it in the foreground,
    # whether it is ready (given the error log's size before it was started) and how to draw new
    # ports when another process took one meanwhile.
    NAME = "the server"

    def _start_command(self):
        raise NotImplementedError

    def _ready(self, log_size):
        raise NotImplementedError

    def _forget_ports(self):
        raise NotImplementedError

    def start(self, expect_failure=False, timeout=30):
        """Starts the server and waits until it is ready. With expect_failure, waits until it
        exits instead and returns its exit status (an AssertionError when it keeps running)."""
        for attempt in range(3):
            self.write_config()
            log_size = self._log_size()
            self.process = subprocess.Popen(self._start_command(), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if expect_failure:
                try:
                    status = self.process.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.stop()
                    raise AssertionError(self.NAME + " started although it was expected to refuse")
                self._collect_stderr()
                return status
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    break
                if self._ready(log_size):
                    return self
                time.sleep(0.02)
            if self.process.poll() is None:
                self.stop()
                raise AssertionError(self.NAME + " did not start in time:\n" + self.error_log())
            self._collect_stderr()
            text = self.error_log()[log_size:] + self.stderr
            if "Address already in use" in text and attempt < 2:
                self._forget_ports()  # someone took a port meanwhile: new ones
                continue
            raise AssertionError(self.NAME + " exited at start:\n" + text)
        return self

    def _collect_stderr(self):
        self.stderr = self.process.stderr.read().decode(errors="replace")
        self.process.stderr.close()
        self.process = None

    def stop(self, timeout=30):
        """Ends the server (SIGTERM to its parent, which stops the others) and waits for it."""
        if self.process is None:
            return None
        proc, self.process = self.process, None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stderr:
            self.stderr = proc.stderr.read().decode(errors="replace")
            proc.stderr.close()
        return proc.returncode

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def pid_in_file(self):
        """The process id that the server's pid file holds (also of a server started outside
        the harness)."""
        with open(self.pid_path) as f:
            return int(f.read().strip())

    def error_log(self):
        return read_log(self.error_log_path)

    def cleanup(self):
        self.stop()
        remove_folder(self.root)


class Apache(ServerProcess):
    """One Apache httpd instance in its own temporary directory (see the module docstring)."""

    # Modules loaded unless the caller passes its own list ("mpm_event" is always loaded).
    DEFAULT_MODULES = ["authz_core", "mime", "dir", "alias", "cgid", "headers", "remoteip",
                       "proxy", "proxy_http", "env", "setenvif"]

    def __init__(self, extra_config="", *, filter_path=None, host_module=None, tls=False,
                 http2=False, modules=None, log_level="warn", keepalive_timeout=20,
                 global_config=""):
        super().__init__("apache", "httpd", folders=["cgi-bin"], filter_path=filter_path,
                         host_module=host_module or os.path.join(bin_dir(), "mod_isapi_filter.so"),
                         tls=tls, http2=http2, log_level=log_level,
                         keepalive_timeout=keepalive_timeout)
        self.cgi_dir = os.path.join(self.root, "cgi-bin")
        self.extra_config = extra_config
        self.global_config = global_config
        self.modules = list(Apache.DEFAULT_MODULES if modules is None else modules)

    # --- files -------------------------------------------------------------------------------

    def write_cgi(self, name, text):
        """Writes an executable CGI program, served as /cgi-bin/<name>."""
        return self._write(os.path.join(self.cgi_dir, name), text, 0o755)

    def _config_text(self):
        lines = [
            f'ServerRoot "{self.root}"',
            f'DefaultRuntimeDir "{self.run_dir}"',
            f'PidFile "{self.pid_path}"',
            'ServerName localhost',
            f'ErrorLog "{self.error_log_path}"',
            f'LogLevel {self.log_level}',
            f'LoadModule mpm_event_module {APACHE_MODULES_DIR}/mod_mpm_event.so',
        ]
        modules = list(self.modules)
        if self.tls and "ssl" not in modules:
            modules += ["socache_shmcb", "ssl"]
        if self.http2 and "http2" not in modules:
            modules.append("http2")
        for m in modules:
            lines.append(f"LoadModule {m}_module {APACHE_MODULES_DIR}/mod_{m}.so")
        if os.geteuid() == 0:
            lines += ["User www-data", "Group www-data"]
        lines += [
            "StartServers 1", "ServerLimit 2", "ThreadsPerChild 8", "MaxRequestWorkers 16",
            "ThreadLimit 8",
            "KeepAlive On", f"KeepAliveTimeout {self.keepalive_timeout}", "Timeout 30",
            f"Listen 127.0.0.1:{self.port}",
        ]
        if "mime" in modules:
            lines.append("TypesConfig /etc/mime.types")
        if True:  # mod_log_config is built in
            lines += ['LogFormat "%h %l %u %t \\"%r\\" %>s %b" common',
                      f'CustomLog "{self.access_log_path}" common']
        if "cgid" in modules:
            lines.append(f'ScriptSock "{self.run_dir}/cgid.sock"')
        if "alias" in modules and ("cgid" in modules or "cgi" in modules):
            lines.append(f'ScriptAlias /cgi-bin/ "{self.cgi_dir}/"')
        if "dir" in modules:
            lines.append("DirectoryIndex index.html")
        lines += [
            f'DocumentRoot "{self.docroot}"',
            f'<Directory "{self.root}">',
            "    Require all granted",
            "</Directory>",
        ]
        if self.http2:
            lines.append("Protocols h2 h2c http/1.1")
        if self.filter_path is not None:
            lines.append(f'LoadModule isapi_filter_module "{self.host_module}"')
            lines.append(f'ISAPIFilter "{self.filter_path}"')
        lines.append(self.global_config)
        if self.tls:
            lines += [
                f"Listen 127.0.0.1:{self.tls_port}",
                f'SSLSessionCache "shmcb:{self.run_dir}/ssl_scache(512000)"',
                f"<VirtualHost 127.0.0.1:{self.tls_port}>",
                "    ServerName localhost",
                "    SSLEngine on",
                f'    SSLCertificateFile "{self.cert}"',
                f'    SSLCertificateKeyFile "{self.key}"',
                "</VirtualHost>",
            ]
        lines.append("Include " + self._extra_path())
        return "\n".join(lines) + "\n"

    def _extra_path(self):
        return os.path.join(self.root, "extra.conf")

    def write_config(self):
        """(Re)writes httpd.conf and extra.conf; call before start() or graceful()."""
        if self.port is None:
            self.port = free_port()
        if self.tls and self.tls_port is None:
            self.tls_port = free_port()
        with open(self._extra_path(), "w") as f:
            f.write(self.extra_config + "\n")
        with open(self.conf_path, "w") as f:
            f.write(self._config_text())

    # --- running -----------------------------------------------------------------------------

    NAME = "Apache"

    def _start_command(self):
        return [APACHE_BIN, "-f", self.conf_path, "-DFOREGROUND"]

    def _ready(self, log_size):
        # The port accepts before the second reading of the configuration (and the filter's
        # start-up in it) is done; the server says when it is ready.
        return self._answers() and "resuming normal operations" in self.error_log()[log_size:]

    def _forget_ports(self):
        self.port = self.tls_port = None

    def _answers(self):
        ports = [self.port] + ([self.tls_port] if self.tls else [])
        for port in ports:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    pass
            except OSError:
                return False
        return True

    def children(self):
        """Process ids of the parent's children (its worker processes, the CGI daemon)."""
        return set() if self.process is None else children_of(self.process.pid)

    def graceful(self, timeout=30):
        """Rewrites the configuration, sends the graceful-restart signal and waits until the
        new generation has read it (the filter is loaded again), answers, and every process of
        the old generation has gone, so that no later connection reaches an old child."""
        if self.process is None:
            raise AssertionError("Apache is not running")
        self.write_config()
        before = self.error_log().count("resuming normal operations")
        old_children = self.children()
        os.kill(self.process.pid, signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("Apache exited on graceful restart:\n" + self.error_log())
            if (self.error_log().count("resuming normal operations") > before
                    and not (old_children & self.children()) and self._answers()):
                return self
            time.sleep(0.05)
        raise AssertionError("graceful restart did not complete:\n" + self.error_log())

    def url(self, path="/", tls=False):
        if tls:
            return f"https://localhost:{self.tls_port}{path}"
        return f"http://127.0.0.1:{self.port}{path}"


# --- the backend behind mod_proxy ------------------------------------------------------------

class _EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body_in = self.rfile.read(length) if length else b""
        doc = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body": body_in.decode("latin-1"),
        }
        self.server.received.append(doc)
        body = json.dumps(doc).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Backend", "echo")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _answer

    def log_message(self, *args):
        pass


class EchoBackend:
    """HTTP server on a free loopback port that echoes each request as JSON (see above)."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _EchoHandler)
        self.server.daemon_threads = True
        self.server.received = []  # every request document, in arrival order
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def received(self):
        return self.server.received

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def header_values(headers, name):
    """Values of every [name, value] pair whose name matches, ignoring case."""
    return [v for k, v in headers if k.lower() == name.lower()]


# --- clients -------------------------------------------------------------------------------

def send_and_read_all(sock, data):
    """Sends `data` on the connected socket and returns every byte the peer sends before it
    closes the connection (the socket's own timeout bounds each read)."""
    sock.sendall(data)
    received = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(received)
        received += chunk


def raw_exchange(port, data, *, tls=False, host="127.0.0.1", timeout=10.0):
    """Sends data, then reads until the server closes the connection or `timeout` seconds pass
    without it. Returns (bytes received, True when the server closed the connection)."""
    sock = socket.create_connection((host, port), timeout=timeout)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        sock = ctx.wrap_socket(sock, server_hostname="localhost")
    received = bytearray()
    closed = False
    try:
        sock.sendall(data)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except ssl.SSLError as e:
                # A TLS peer that closes without close_notify still closed the connection.
                closed = "EOF" in str(e) or "UNEXPECTED_EOF" in str(e)
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            received += chunk
    finally:
        sock.close()
    return bytes(received), closed


def raw_status(port, target, headers=()):
    """The status of a GET of `target` as sent (with `headers`), on a connection of its own."""
    lines = [f"GET {target} HTTP/1.1", "Host: localhost", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    data, _ = raw_exchange(port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    return int(data.split(b" ", 2)[1])


def http_get(port, path, headers=None, *, tls=False, method="GET", body=None, timeout=15,
             host=None):
    """One request with http.client (see request_on); returns (status, [[name, value], ...],
    body bytes)."""
    import http.client
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=ctx)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    return request_on(conn, method, path, headers, body, host)


def request_on(conn, method, path, headers=(), body=None, host=None):
    """One request on the http.client connection `conn`, which it closes: `headers` as a dict or
    [name, value] pairs, with the Host header `host` in place of http.client's when given;
    returns (status, [[name, value], ...], body bytes)."""
    try:
        conn.putrequest(method, path, skip_host=host is not None, skip_accept_encoding=True)
        if host is not None:
            conn.putheader("Host", host)
        for k, v in (headers.items() if isinstance(headers, dict) else (headers or [])):
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, [list(kv) for kv in resp.getheaders()], data
    finally:
        conn.close()


def curl(url, *args, timeout=20):
    """Runs curl on url with extra arguments (for example "--http2-prior-knowledge") and
    returns (http version text, status, [[name, value], ...], body bytes) of the last
    response."""
    with tempfile.TemporaryDirectory() as d:
        head = os.path.join(d, "head")
        body = os.path.join(d, "body")
        subprocess.run(["curl", "-sS", "-k", "--max-time", str(timeout), "-D", head, "-o", body,
                        *args, url], check=True, stdout=subprocess.DEVNULL)
        with open(head, "rb") as f:
            head_text = f.read().decode("latin-1")
        with open(body, "rb") as f:
            data = f.read()
    blocks = [b for b in head_text.split("\r\n\r\n") if b.strip()]
    lines = blocks[-1].split("\r\n")
    version, status = lines[0].split(" ", 2)[:2]
    pairs = []
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            pairs.append([k.strip(), v.strip()])
    return version, int(status), pairs, data
