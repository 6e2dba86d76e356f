"""Runs a real nginx (Debian's) for end-to-end tests, the way apache_harness runs Apache.

Python 3 standard library only. Typical use:

    from apache_harness import EchoBackend, raw_exchange
    from nginx_harness import Nginx

    with EchoBackend() as backend, Nginx(filter_path=FILTER, server_config=f'''
            location /app/ {{ proxy_pass {backend.url}/; }}
            ''') as nginx:
        data, closed = raw_exchange(nginx.port, b"GET /x HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n")

What it does:
- `Nginx` writes an nginx.conf into a fresh temporary directory (readable by the user the workers
  switch to when running as root) with the document root `docroot/`, the error log `error.log`,
  the access log `access.log` (format: the request's X-Id header, the status and $uri), the pid
  file and nginx's temporary folders. Its one server listens on a free loopback port (`port`);
  with `tls=True` also on a second one (`tls_port`, TLS with a self-signed certificate, and
  HTTP/2 there when `http2=True`); with `http2=True` also on `h2c_port`, which speaks HTTP/2
  without TLS (prior knowledge, as nginx does). `server_config` goes into that server,
  `http_config` into the http block (more servers, upstreams), `main_config` at the top level.
  `isapi_filter` is configured when `filter_path` is given, the module loaded from `host_module`
  (default: $OSTRA_BIN_DIR/ngx_http_isapi_filter_module.so).
  `start()` runs /usr/sbin/nginx with its master in the foreground (daemon off) as a child
  process and waits until its workers run (or until it exits: `start(expect_failure=True)`
  returns its exit status), `reload()` makes it read its configuration again (change the
  configuration attributes first) and waits until the new workers run and the old ones have
  gone, `stop()` ends it, `test_config()` runs `nginx -t` on the configuration.
- `FcgiWrap`: Debian's fcgiwrap on a socket of its own (as the web server's user when running as
  root), which runs the CGI programs of its `cgi_dir` for nginx (fastcgi_pass unix:<socket>).
"""

import os
import pwd
import signal
import subprocess
import time

from apache_harness import ServerProcess, bin_dir, children_of, free_port

NGINX_BIN = "/usr/sbin/nginx"


class Nginx(ServerProcess):
    """One nginx instance in its own temporary directory (see the module docstring)."""

    def __init__(self, server_config="", *, filter_path=None, host_module=None, tls=False,
                 http2=False, log_level="warn", http_config="", main_config="", workers=1,
                 keepalive_timeout=20):
        super().__init__(
            "nginx", "nginx", folders=["temp"], filter_path=filter_path,
            host_module=host_module or os.path.join(bin_dir(), "ngx_http_isapi_filter_module.so"),
            tls=tls, http2=http2, log_level=log_level, keepalive_timeout=keepalive_timeout)
        self.server_config = server_config
        self.http_config = http_config
        self.main_config = main_config
        self.workers = workers
        self.serve_docroot = True  # the server's root is docroot/ (off: server_config sets one)
        self.h2c_port = None

    def _config_text(self):
        temp = os.path.join(self.root, "temp")
        lines = [
            "daemon off;",
            "master_process on;",
            f"worker_processes {self.workers};",
            f'pid "{self.pid_path}";',
            f'lock_file "{self.run_dir}/nginx.lock";',
            f'error_log "{self.error_log_path}" {self.log_level};',
        ]
        if os.geteuid() == 0:
            lines.append("user www-data www-data;")
        if self.filter_path is not None:
            lines.append(f'load_module "{self.host_module}";')
        lines += [
            self.main_config,
            "events { worker_connections 1024; }",
            "http {",
            "    include /etc/nginx/mime.types;",
            "    default_type application/octet-stream;",
            '    log_format ids "$http_x_id $status $uri";',
            f'    access_log "{self.access_log_path}" ids;',
            f"    keepalive_timeout {self.keepalive_timeout};",
        ]
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            lines.append(f'    {kind}_temp_path "{temp}/{kind}";')
        if self.filter_path is not None:
            lines.append(f'    isapi_filter "{self.filter_path}";')
        lines.append(self.http_config)
        lines += [
            "    server {",
            f"        listen 127.0.0.1:{self.port};",
        ]
        if self.tls:
            lines += [
                f"        listen 127.0.0.1:{self.tls_port} ssl{' http2' if self.http2 else ''};",
                f'        ssl_certificate "{self.cert}";',
                f'        ssl_certificate_key "{self.key}";',
            ]
        if self.http2:
            lines.append(f"        listen 127.0.0.1:{self.h2c_port} http2;")
        lines += [
            "        server_name localhost;",
            f'        root "{self.docroot}";' if self.serve_docroot else "",
            self.server_config,
            "    }",
            "}",
        ]
        return "\n".join(lines) + "\n"

    def write_config(self):
        """(Re)writes nginx.conf; call before start() or reload()."""
        if self.port is None:
            self.port = free_port()
        if self.tls and self.tls_port is None:
            self.tls_port = free_port()
        if self.http2 and self.h2c_port is None:
            self.h2c_port = free_port()
        with open(self.conf_path, "w") as f:
            f.write(self._config_text())

    def _command(self, *extra):
        return [NGINX_BIN, "-p", self.root, "-c", self.conf_path, "-e", self.error_log_path, *extra]

    # --- running -----------------------------------------------------------------------------

    NAME = "nginx"

    def _start_command(self):
        return self._command()

    def _ready(self, log_size):
        return len(self.workers_running()) >= self.workers

    def _forget_ports(self):
        self.port = self.tls_port = self.h2c_port = None

    def workers_running(self):
        """Process ids of the master's worker processes."""
        if self.process is None:
            return set()
        return children_of(self.process.pid)

    def reload(self, timeout=30, expect_failure=False):
        """Rewrites the configuration, signals a reload and waits until the new workers run and
        every old one has gone. With expect_failure, waits until nginx has logged that it keeps
        its running configuration instead (and returns the log lines written meanwhile)."""
        if self.process is None:
            raise AssertionError("nginx is not running")
        self.write_config()
        log_size = self._log_size()
        old = self.workers_running()
        os.kill(self.process.pid, signal.SIGHUP)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("nginx exited on reload:\n" + self.error_log())
            new_text = self.error_log()[log_size:]
            if expect_failure:
                if "[emerg]" in new_text:
                    return new_text
            elif "[emerg]" in new_text:
                raise AssertionError("reload failed:\n" + new_text)
            else:
                running = self.workers_running()
                if running and not (running & old) and len(running) >= self.workers:
                    return new_text
            time.sleep(0.02)
        raise AssertionError("reload did not complete:\n" + self.error_log())

    def test_config(self):
        """`nginx -t` on the configuration as written now: (exit status, its output)."""
        self.write_config()
        run = subprocess.run(self._command("-t"), capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

    def access_log(self):
        """[(id, status, uri)] of the access log, in order."""
        entries = []
        try:
            with open(self.access_log_path, encoding="latin-1") as f:
                for line in f:
                    ident, status, uri = line.rstrip("\n").split(" ", 2)
                    entries.append((ident, int(status), uri))
        except FileNotFoundError:
            pass
        return entries

    def url(self, path="/", tls=False, h2c=False):
        if tls:
            return f"https://localhost:{self.tls_port}{path}"
        if h2c:
            return f"http://127.0.0.1:{self.h2c_port}{path}"
        return f"http://127.0.0.1:{self.port}{path}"


class FcgiWrap:
    """fcgiwrap serving the CGI programs of `cgi_dir` on the unix socket `socket`."""

    def __init__(self, root, processes=2):
        self.dir = os.path.join(root, "fcgi")
        self.cgi_dir = os.path.join(root, "cgi-bin")
        for d in (self.dir, self.cgi_dir):
            os.makedirs(d, mode=0o755, exist_ok=True)
            os.chmod(d, 0o755)
        self.socket = os.path.join(self.dir, "fcgiwrap.sock")
        self.processes = processes
        self.process = None

    def write_cgi(self, name, text):
        """Writes an executable CGI program, run for <cgi_dir>/<name>."""
        path = os.path.join(self.cgi_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def start(self, timeout=20):
        command = ["/usr/sbin/fcgiwrap", "-c", str(self.processes), "-s", "unix:" + self.socket]
        if os.geteuid() == 0:
            user = pwd.getpwnam("www-data")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups",
                       *command]
        # A process group of its own: the processes it preforks outlive it unless stopped with it.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("fcgiwrap did not start")
            time.sleep(0.02)
        return self

    def stop(self):
        if self.process is None:
            return
        proc, self.process = self.process, None
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        # A stale socket would refuse the next start.
        try:
            os.unlink(self.socket)
        except FileNotFoundError:
            pass
