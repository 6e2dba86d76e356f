#!/usr/bin/env bash
# Requests per second of a small static page through Apache on loopback, measured with wrk in
# one run:
#   (a) Apache without the filter,
#   (b) Apache with the filter and a valid session cookie (the full check on every request),
#   (c) Apache with the filter on an exempt path (ExcludedPaths),
# and the ratios of (b) and (c) to (a). Debug output is off, as in production.
#
#   bash bench/apache_wrk.sh [build-dir]      (default: build; needs Ostragate.so and
#                                              mod_isapi_filter.so in <build-dir>/bin)
#   WRK_DURATION (default 10s), WRK_THREADS (2), WRK_CONNECTIONS (32), WRK_ROUNDS (3)
# The three are measured in turn, WRK_ROUNDS times; each figure is the best of its rounds, so
# that a burst of other work on the machine does not count against one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build}/bin" && pwd)
duration=${WRK_DURATION:-10s}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-32}
rounds=${WRK_ROUNDS:-3}
for f in "$bin/Ostragate.so" "$bin/mod_isapi_filter.so" /usr/sbin/apache2 "$(command -v wrk)"; do
  [ -e "$f" ] || { echo "apache_wrk: missing $f" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ostra-wrk-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The same small page under a protected and an exempt path.
page='<!DOCTYPE html><html><head><title>small</title></head><body><p>A small static page.</p></body></html>'
install -d -m 0755 "$work/htdocs/exchange" "$work/htdocs/public" "$work/filter"
printf '%s\n' "$page" > "$work/htdocs/exchange/small.html"
printf '%s\n' "$page" > "$work/htdocs/public/small.html"
chmod 0644 "$work/htdocs"/*/small.html

secret='bench-secret-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789ab'
cp "$bin/Ostragate.so" "$work/filter/Ostragate.so"
cat > "$work/filter/config.xml" <<XML
<?xml version="1.0"?>
<configuration><Corvane>
  <property name="CookieSecret" value="$secret"/>
  <property name="IdleTime" value="3600"/>
  <property name="UsernameHeader" value="X-User"/>
  <property name="ExcludedPaths" value="/public"/>
</Corvane></configuration>
XML
# A cookie that stays valid and outside the refresh window for the whole run.
cookie=$(python3 - "$secret" <<'PY'
import hashlib, sys, time
secret, user = sys.argv[1], "bench"
expiry = int(time.time()) + 3000
inner = hashlib.md5((secret + str(expiry) + user).encode()).hexdigest()
print(hashlib.md5((secret + inner).encode()).hexdigest() + str(expiry) + user)
PY
)

start_apache() { # name, port, extra config lines
  local name=$1 port=$2 extra=$3 dir="$work/$1"
  install -d -m 0755 "$dir"
  local user_lines=""
  if [ "$(id -u)" -eq 0 ]; then user_lines=$'User www-data\nGroup www-data'; fi
  cat > "$dir/httpd.conf" <<CONF
ServerRoot "$dir"
DefaultRuntimeDir "$dir"
PidFile "$dir/httpd.pid"
ServerName localhost
Listen 127.0.0.1:$port
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so
$user_lines
StartServers 2
ServerLimit 4
ThreadsPerChild 32
MaxRequestWorkers 128
KeepAlive On
MaxKeepAliveRequests 0
TypesConfig /etc/mime.types
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
    Require all granted
</Directory>
ErrorLog "$dir/error.log"
LogLevel warn
$extra
CONF
  /usr/sbin/apache2 -f "$dir/httpd.conf" -DFOREGROUND &
  pids+=($!)
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.1
  done
  echo "apache_wrk: $name did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

port_plain=$(free_port)
start_apache plain "$port_plain" ""
port_filter=$(free_port)
start_apache filter "$port_filter" "LoadModule isapi_filter_module \"$bin/mod_isapi_filter.so\"
ISAPIFilter \"$work/filter/Ostragate.so\""

# The three requests must succeed as intended before they are measured.
check() { # url, expected status, curl args...
  local url=$1 want=$2; shift 2
  local got
  got=$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url")
  [ "$got" = "$want" ] || { echo "apache_wrk: $url answered $got, expected $want" >&2; exit 1; }
}
check "http://127.0.0.1:$port_plain/exchange/small.html" 200
check "http://127.0.0.1:$port_filter/exchange/small.html" 302
check "http://127.0.0.1:$port_filter/exchange/small.html" 200 -H "Cookie: CORVANE=$cookie"
check "http://127.0.0.1:$port_filter/public/small.html" 200

measure() { # label, url, wrk args...
  local label=$1 url=$2; shift 2
  local out rps
  out=$(wrk -t "$threads" -c "$connections" -d "$duration" "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  if [ -n "$non2xx" ]; then echo "apache_wrk: $label had $non2xx failed responses" >&2; exit 1; fi
  echo "$rps"
}

best() { awk -v x="$1" -v y="$2" 'BEGIN { print (x > y ? x : y) }'; }
echo "wrk -t $threads -c $connections -d $duration, best of $rounds rounds, loopback, static page of $(( ${#page} + 1 )) bytes"
a=0 b=0 c=0
for round in $(seq "$rounds"); do
  ra=$(measure "a" "http://127.0.0.1:$port_plain/exchange/small.html")
  rb=$(measure "b" "http://127.0.0.1:$port_filter/exchange/small.html" -H "Cookie: CORVANE=$cookie")
  rc=$(measure "c" "http://127.0.0.1:$port_filter/public/small.html")
  echo "round $round: (a) $ra  (b) $rb  (c) $rc"
  a=$(best "$a" "$ra") b=$(best "$b" "$rb") c=$(best "$c" "$rc")
done
awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN {
  printf "(a) without the filter          %10.0f requests/s\n", a
  printf "(b) filter, valid session cookie %10.0f requests/s  %5.3f of (a)\n", b, b / a
  printf "(c) filter, exempt path          %10.0f requests/s  %5.3f of (a)\n", c, c / a
}'
