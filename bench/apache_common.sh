# Set-up shared by the Apache benchmarks (apache_wrk.sh, apache_side_by_side.sh,
# apache_profile.sh); sourced, not run. The caller sets `bench_name` (the prefix of its error
# messages) and `bin` (the folder with Ostragate.so and mod_isapi_filter.so) first.

# bench_work PREFIX: a fresh world-readable folder in $work (Apache's workers may run as
# www-data); every Apache started by bench_start_apache is stopped and the folder removed on exit
# (kept, to look into, when BENCH_KEEP is set).
bench_work() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 0755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"
}

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_pages DIR...: the same small page as $work/htdocs/DIR/small.html for each DIR.
page='<!DOCTYPE html><html><head><title>small</title></head><body><p>A small static page.</p></body></html>'
bench_pages() {
  local d
  for d in "$@"; do
    install -d -m 0755 "$work/htdocs/$d"
    printf '%s\n' "$page" >"$work/htdocs/$d/small.html"
    chmod 0644 "$work/htdocs/$d/small.html"
  done
}

# bench_filter IDLE_TIME [EXCLUDED_PATHS]: the filter and its config.xml in $work/filter, with
# the cookie secret in $secret: SECRET_BYTES characters (default 64, as many as start-up draws;
# a secret that fills whole MD5 blocks is absorbed once, a 63-byte one is digested anew with
# every signature). BENCH_REVOKED=N adds N revocations of other users than the bench's (in force),
# BENCH_ADDRESSES=N adds N excluded networks that do not hold the client, so that the cost of
# large lists can be measured; BENCH_ADDRESSES=seed adds the excluded addresses of the sample
# configuration (docs/screenshots/config.xml: 10.0.0.5;192.168.10.20;127.0.0.1), and the client of
# bench/apache_instructions.sh then comes from $bench_client, 127.0.0.2, which none of them names,
# so that every request tests every entry.
bench_client=127.0.0.1
[ "${BENCH_ADDRESSES:-0}" != seed ] || bench_client=127.0.0.2
secret_bytes=${SECRET_BYTES:-64}
[[ "$secret_bytes" =~ ^[1-9][0-9]{0,2}$ ]] || { echo "SECRET_BYTES must be 1 to 999" >&2; exit 1; }
secret='bench-secret-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789abcdefghijklmnopqrstuvwxyz'
while [ ${#secret} -lt "$secret_bytes" ]; do secret+=$secret; done
secret=${secret:0:$secret_bytes}
bench_filter() {
  local excluded=""
  [ -z "${2:-}" ] || excluded="
  <property name=\"ExcludedPaths\" value=\"$2\"/>"
  if [ "${BENCH_REVOKED:-0}" -gt 0 ]; then
    excluded+="
  <property name=\"RevokedSessions\" value=\"$(/usr/bin/python3 -c '
import sys, time
cut = int(time.time()) + 3600
print(";".join(f"user{i}:{cut}" for i in range(int(sys.argv[1]))))' "$BENCH_REVOKED")\"/>"
  fi
  if [ "${BENCH_ADDRESSES:-0}" = seed ]; then
    excluded+="
  <property name=\"ExcludedAddresses\" value=\"$(sed -n 's/.*name="ExcludedAddresses" value="\([^"]*\)".*/\1/p' docs/screenshots/config.xml)\"/>"
  elif [ "${BENCH_ADDRESSES:-0}" -gt 0 ]; then
    excluded+="
  <property name=\"ExcludedAddresses\" value=\"$(/usr/bin/python3 -c '
import sys
print(";".join(f"10.{i // 256}.{i % 256}.0/24" for i in range(int(sys.argv[1]))))' "$BENCH_ADDRESSES")\"/>"
  fi
  install -d -m 0755 "$work/filter"
  cp "$bin/Ostragate.so" "$work/filter/Ostragate.so"
  cat >"$work/filter/config.xml" <<XML
<?xml version="1.0"?>
<configuration><Corvane>
  <property name="CookieSecret" value="$secret"/>
  <property name="IdleTime" value="$1"/>
  <property name="UsernameHeader" value="X-User"/>$excluded
</Corvane></configuration>
XML
}

# bench_cookie SECONDS: a session cookie for user "bench" under $secret that expires SECONDS
# from now.
bench_cookie() {
  /usr/bin/python3 - "$secret" "$1" <<'PY'
import hashlib, sys, time
secret, user = sys.argv[1], "bench"
expiry = int(time.time()) + int(sys.argv[2])
inner = hashlib.md5((secret + str(expiry) + user).encode()).hexdigest()
print(hashlib.md5((secret + inner).encode()).hexdigest() + str(expiry) + user)
PY
}

# The filter's lines in httpd.conf.
bench_filter_conf() {
  printf 'LoadModule isapi_filter_module "%s"\nISAPIFilter "%s"' "$bin/mod_isapi_filter.so" \
    "$work/filter/Ostragate.so"
}

# bench_start_apache NAME DIR PORT "START_SERVERS SERVER_LIMIT" "MODULES" EXTRA: writes
# DIR/httpd.conf (event MPM with 32 threads a process, serving $work/htdocs on 127.0.0.1:PORT,
# loading mod_<m>.so for each m in MODULES, then the EXTRA lines), starts Apache in the
# foreground and waits until it answers.
bench_start_apache() {
  local name=$1 dir=$2 port=$3 extra=$6 start limit m modules="" user_lines=""
  read -r start limit <<<"$4"
  for m in $5; do modules+="LoadModule ${m}_module /usr/lib/apache2/modules/mod_$m.so"$'\n'; done
  if [ "$(id -u)" -eq 0 ]; then user_lines=$'User www-data\nGroup www-data'; fi
  install -d -m 0755 "$dir"
  cat >"$dir/httpd.conf" <<CONF
ServerRoot "$dir"
DefaultRuntimeDir "$dir"
PidFile "$dir/httpd.pid"
ServerName localhost
Listen 127.0.0.1:$port
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
${modules}$user_lines
StartServers $start
ServerLimit $limit
ThreadsPerChild 32
MaxRequestWorkers $((limit * 32))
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
  # BENCH_APACHE_CPUS: the CPUs Apache (and every child it starts) may run on; empty: any.
  ${BENCH_APACHE_CPUS:+taskset -c "$BENCH_APACHE_CPUS"} /usr/sbin/apache2 -f "$dir/httpd.conf" \
    -DFOREGROUND </dev/null >"$dir/output" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.1
  done
  echo "$bench_name: $name did not start:" >&2
  cat "$dir/output" "$dir/error.log" >&2 2>/dev/null || true
  exit 1
}

# bench_check URL STATUS [CURL_ARGS...]: the request must get STATUS before it is measured.
bench_check() {
  local url=$1 want=$2 got
  shift 2
  got=$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url")
  [ "$got" = "$want" ] || { echo "$bench_name: $url answered $got, expected $want" >&2; exit 1; }
}
