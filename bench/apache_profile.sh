#!/usr/bin/env bash
# Where the time of an Apache worker goes while it serves a small static page through the filter
# with a valid session cookie: perf record on the worker processes under wrk, then the top
# entries by symbol (self time) and by shared object.
#
#   bash bench/apache_profile.sh [build-dir]    (needs Ostragate.so and mod_isapi_filter.so)
#   SECONDS_TO_RECORD (default 10), TOP (25), OUT (default <build-dir>/apache_profile)
#
# Needs perf (linux-perf) and a kernel that lets this user record other processes. Not part of
# the test command. Call chains are unwound from a copy of each sample's stack (56 KiB: the
# filter keeps its 4096-byte read buffers on the stack, and a shorter copy would lose the frames
# above it); sampling at 499 Hz keeps the recording to a few hundred MB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
seconds=${SECONDS_TO_RECORD:-10}
top=${TOP:-25}
out=${OUT:-$build/apache_profile}
for f in "$bin/Ostragate.so" "$bin/mod_isapi_filter.so" /usr/sbin/apache2 "$(command -v wrk)" \
  "$(command -v perf)"; do
  [ -e "$f" ] || { echo "apache_profile: missing $f" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ostra-profile-XXXXXX)
chmod 0755 "$work"
apache=""
cleanup() {
  [ -z "$apache" ] || { kill -TERM "$apache" 2>/dev/null || true; wait "$apache" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

page='<!DOCTYPE html><html><head><title>small</title></head><body><p>A small static page.</p></body></html>'
install -d -m 0755 "$work/htdocs/exchange" "$work/filter"
printf '%s\n' "$page" >"$work/htdocs/exchange/small.html"
chmod 0644 "$work/htdocs/exchange/small.html"
secret='bench-secret-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789ab'
cp "$bin/Ostragate.so" "$work/filter/Ostragate.so"
cat >"$work/filter/config.xml" <<XML
<?xml version="1.0"?>
<configuration><Corvane>
  <property name="CookieSecret" value="$secret"/>
  <property name="IdleTime" value="300"/>
  <property name="UsernameHeader" value="X-User"/>
</Corvane></configuration>
XML
cookie=$(/usr/bin/python3 - "$secret" <<'PY'
import hashlib, sys, time
secret, user = sys.argv[1], "bench"
expiry = int(time.time()) + 6000  # beyond the idle time: never re-issued during the run
inner = hashlib.md5((secret + str(expiry) + user).encode()).hexdigest()
print(hashlib.md5((secret + inner).encode()).hexdigest() + str(expiry) + user)
PY
)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_lines=""
if [ "$(id -u)" -eq 0 ]; then user_lines=$'User www-data\nGroup www-data'; fi
cat >"$work/httpd.conf" <<CONF
ServerRoot "$work"
DefaultRuntimeDir "$work"
PidFile "$work/httpd.pid"
ServerName localhost
Listen 127.0.0.1:$port
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so
$user_lines
StartServers 1
ServerLimit 1
ThreadsPerChild 32
MaxRequestWorkers 32
KeepAlive On
MaxKeepAliveRequests 0
TypesConfig /etc/mime.types
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
    Require all granted
</Directory>
ErrorLog "$work/error.log"
LogLevel warn
LoadModule isapi_filter_module "$bin/mod_isapi_filter.so"
ISAPIFilter "$work/filter/Ostragate.so"
CONF
/usr/sbin/apache2 -f "$work/httpd.conf" -DFOREGROUND </dev/null >"$work/output" 2>&1 &
apache=$!
url="http://127.0.0.1:$port/exchange/small.html"
for _ in $(seq 100); do
  curl -s -o /dev/null "$url" && break
  sleep 0.1
done
got=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: CORVANE=$cookie" "$url")
[ "$got" = 200 ] || { echo "apache_profile: answered $got" >&2; cat "$work/output" "$work/error.log" >&2; exit 1; }

workers=$(pgrep -P "$apache" | paste -sd, -)
wrk -t 2 -c 32 -d "$((seconds + 2))s" -H "Cookie: CORVANE=$cookie" "$url" >"$work/wrk.txt" &
wrk_pid=$!
sleep 1
perf record -q -F 499 --call-graph dwarf,57344 -o "$work/perf.data" -p "$workers" -- sleep "$seconds" 2>/dev/null
wait "$wrk_pid"
{
  echo "perf record -p <worker> for ${seconds}s under wrk -t 2 -c 32, valid session cookie"
  grep -E 'Requests/sec' "$work/wrk.txt"
  echo
  echo "== by shared object (self)"
  perf report -i "$work/perf.data" --no-children -g none --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -12 || true
  echo
  echo "== top $top symbols (self)"
  perf report -i "$work/perf.data" --no-children -g none --sort dso,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -"$top" || true
  echo
  echo "== the host's hook (the filter's notification and what the host does around it)"
  perf script -i "$work/perf.data" 2>/dev/null | /usr/bin/python3 bench/perf_hook_share.py "$top"
} | tee "$out.txt"
cp "$work/perf.data" "$out.data"
