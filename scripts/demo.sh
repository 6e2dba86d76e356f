#!/usr/bin/env bash
# The demo: on Debian 12 as root, installs what is missing, builds, and runs Apache on
# 127.0.0.1:8080 with the filter in front of the sample site, in the foreground until Ctrl-C.
#
#   OSTRA_DEMO_SERVER  the web server: apache (default) or nginx (with fcgiwrap for the sample's
#                      programs)
#   OSTRA_BUILD_DIR  build directory (default: build)
#   OSTRA_DEMO_DIR   where the demo's server root goes (default: /var/lib/ostragate-demo); it
#                    must lie where the web server user can reach it, so not under /root
#   OSTRA_DEMO_PORT  port on 127.0.0.1 (default: 8080)
#   OSTRA_DEMO_LOGIN the login pages: service (default: the sign-in service ostra-signin, behind
#                    the web server on a Unix socket) or cgi (the sample login program)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build_dir=${OSTRA_BUILD_DIR:-build}
state=${OSTRA_DEMO_DIR:-/var/lib/ostragate-demo}
port=${OSTRA_DEMO_PORT:-8080}
server=${OSTRA_DEMO_SERVER:-apache}
login=${OSTRA_DEMO_LOGIN:-service}
user=demo
case "$server" in
  apache) server_name=Apache host_target=mod_isapi_filter host_module=mod_isapi_filter.so ;;
  nginx) server_name=nginx host_target=ngx_http_isapi_filter_module host_module=ngx_http_isapi_filter_module.so ;;
  *) echo "demo: OSTRA_DEMO_SERVER is apache or nginx, not \"$server\"" >&2; exit 1 ;;
esac
case "$login" in
  service|cgi) ;;
  *) echo "demo: OSTRA_DEMO_LOGIN is service or cgi, not \"$login\"" >&2; exit 1 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run this as root (it installs packages and starts $server_name, which switches to www-data)" >&2
  exit 1
fi

bash scripts/setup.sh
echo "demo: building in $build_dir"
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target Ostragate "$host_target" examples_site ostra-signin

# A fresh server root: the filter, its configuration, the sample site and the user file.
for pid_file in "$state/run/httpd.pid" "$state/run/nginx.pid"; do
  if [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then
    echo "demo: a demo server is already running (pid $(cat "$pid_file"))" >&2
    exit 1
  fi
done
rm -rf "$state"
install -d -m 0755 "$state" "$state/run" "$state/filter" "$state/modules" "$state/temp"
install -d -m 0755 -o www-data -g www-data "$state/fcgi"
install -d -m 0755 "$state/signin"
install -m 0644 "$build_dir/bin/Ostragate.so" "$state/filter/Ostragate.so"
install -m 0644 "$build_dir/bin/$host_module" "$state/modules/$host_module"
cp -r "$build_dir/examples/htdocs" "$state/htdocs"
chmod -R a+rX "$state/htdocs"

# config.xml beside Ostragate.so. No CookieSecret: the filter draws one at its first start and
# saves it here, where the login page reads it. Readable by the web server's group only.
cat > "$state/filter/config.xml" <<XML
<?xml version="1.0"?>
<configuration>
  <Corvane>
    <property name="IdleTime" value="600"/>
    <property name="UsernameHeader" value="X-User"/>
    <property name="LogoutPath" value="/exchange/logout"/>
    <property name="VirtualWebPath" value="/exchweb/bin/auth"/>
    <property name="DefaultPath" value="/exchange/"/>
    <property name="SigninPasswordFile" value="$state/users.htpasswd"/>
  </Corvane>
</configuration>
XML
chown root:www-data "$state/filter/config.xml"
chmod 0640 "$state/filter/config.xml"

# The demo user, with a password made up for this run.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | head -c 12)
htpasswd -cbB "$state/users.htpasswd" "$user" "$password" 2>/dev/null
chown root:www-data "$state/users.htpasswd"
chmod 0640 "$state/users.htpasswd"

fill() { # template, output: replaces the @NAME@ placeholders
  sed -e "s|@STATE@|$state|g" -e "s|@HTDOCS@|$state/htdocs|g" -e "s|@FILTER_DIR@|$state/filter|g" \
      -e "s|@USERS@|$state/users.htpasswd|g" -e "s|@USER_HEADER@|X-User|g" \
      -e "s|@LISTEN@|127.0.0.1:$port|g" -e "s|@HOST_MODULE@|$state/modules/$host_module|g" \
      -e "s|@FCGI_SOCKET@|$state/fcgi/fcgiwrap.sock|g" -e "s|@SIGNIN_SOCKET@|$state/signin/signin.sock|g" \
      -e "s|@USER_LINES@|User www-data\nGroup www-data|g" "$1" > "$2"
}
helpers=()
if [ "$server" = apache ]; then
  fill "$source_dir/examples/apache/site.conf.in" "$state/site.conf"
  if [ "$login" = service ]; then
    fill "$source_dir/examples/apache/signin.conf.in" "$state/signin.conf"
    cat "$state/signin.conf" >> "$state/site.conf"
  fi
  fill "$source_dir/examples/apache/demo.conf.in" "$state/httpd.conf"
  /usr/sbin/apache2 -f "$state/httpd.conf" -DFOREGROUND &
  daemon=$!
  decisions="tail -f $state/error.log"
else
  fill "$source_dir/examples/nginx/site.conf.in" "$state/site.conf"
  fill "$source_dir/examples/nginx/$([ "$login" = service ] && echo signin || echo login-cgi).conf.in" \
    "$state/login.conf"
  cat "$state/login.conf" >> "$state/site.conf"
  fill "$source_dir/examples/nginx/demo.conf.in" "$state/nginx.conf"
  # nginx runs no CGI programs: fcgiwrap runs the sample's two, as the web server's user (one
  # process: it forks nothing that would outlive it).
  setpriv --reuid=www-data --regid=www-data --init-groups \
    /usr/sbin/fcgiwrap -s "unix:$state/fcgi/fcgiwrap.sock" </dev/null &
  helpers+=($!)
  /usr/sbin/nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" </dev/null &
  daemon=$!
  decisions="tail -f $state/error.log | grep -E 'Ostragate|[Pp]ath|authorised'"
fi
stop() {
  trap - INT TERM
  echo
  echo "demo: stopping $server_name"
  kill -TERM "$daemon" "${helpers[@]}" 2>/dev/null || true
  wait "$daemon" "${helpers[@]}" 2>/dev/null || true
  exit 0
}
trap stop INT TERM

for _ in $(seq 100); do
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "demo: $server_name did not start; its error log ($state/error.log):" >&2
    tail -n 20 "$state/error.log" >&2 || true
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

if [ "$login" = service ]; then
  # After the web server: the filter has drawn CookieSecret by now (the service would read it
  # when it appears in any case). Root here, for brevity: a real installation runs it as a
  # system user of its own, the only one besides root that reads config.xml.
  "$build_dir/bin/ostra-signin" --config-dir "$state/filter" --listen "unix:$state/signin/signin.sock" \
    --control "$state/signin/control.sock" \
    2>>"$state/signin.log" </dev/null &
  helpers+=($!)
  decisions="$decisions    (sign-ins: tail -f $state/signin.log)"
fi

cat <<TEXT

  Ostragate demo is running.

    Open        http://127.0.0.1:$port/exchange/
    User name   $user
    Password    $password

  The filter's decisions:  $decisions
  Its configuration:       $state/filter/config.xml
  Press Ctrl-C to stop.

TEXT
wait "$daemon"
