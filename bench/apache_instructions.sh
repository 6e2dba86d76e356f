#!/usr/bin/env bash
# User-space instructions per request through Apache and nginx, counted by valgrind's callgrind,
# side by side in one run: a small static page served by
#   plain      Apache without any gate (once for each of the two pages below),
#   tkt        Apache with mod_auth_tkt and a valid ticket (no refresh),
#   cookie     Apache with the filter and a valid session cookie (not re-issued),
#   reissue    Apache with the filter and a valid session cookie that it re-issues,
#   exempt     Apache with the filter on its login page (exempt: no cookie check),
#   nginx_*    the same through nginx: plain nginx (both pages), and nginx with the filter through
#              ngx_http_isapi_filter_module (cookie, reissue, exempt),
# each with its difference to the plain server on the same page and, for the filter, its goal:
# through Apache a fixed count, through nginx no more than the same setup adds through Apache.
# Every setup gets the same request bytes (a browser's headers and a Cookie header with both the
# ticket and the session cookie), so that a difference is what the gate costs. Every Apache setup
# runs in `apache2 -X` (one process, one thread, the prefork MPM, debug output off), every nginx
# setup in nginx with master_process off (one process), under callgrind
# twice, with REQUESTS_LOW and REQUESTS_HIGH requests on one keep-alive connection; the
# difference of the two totals divided by the difference of the requests is the figure, so that
# start-up, the first request's one-time work and shutdown cancel out. Counts hardly move from
# run to run (a few tens of instructions a request) as times do on a shared or virtual machine;
# they say nothing of cache misses or stalls. Every response is checked (status 200; a
# Set-Cookie exactly when the setup re-issues).
#
# It prints the table and, per filter setup, where its instructions go (callgrind's inclusive
# counts, as callgrind_annotate --inclusive=yes gives them, per request from the same
# difference; bench/callgrind_functions.py): the host's hook split into the filter's share and
# the host's, the top functions of each, the filter's calls of the server operations by the line
# they are made from, and the host's calls into Apache, APR and the C library. It writes the
# figures as text and a bar chart (PNG, through gnuplot) beside them.
#
#   bash bench/apache_instructions.sh [build-dir]  (default: build; needs Ostragate.so,
#                                                   mod_isapi_filter.so and
#                                                   ngx_http_isapi_filter_module.so in
#                                                   <build-dir>/bin)
#   REQUESTS_LOW (default 200), REQUESTS_HIGH (2200), TOP (12), SETUPS (default: all; for
#   example "cookie exempt": only those and the plain Apache they are compared with),
#   SECRET_BYTES (default 64, the length of the secret start-up draws; 63 for a secret that
#   does not fill an MD5 block), BENCH_KEEP=1 to keep the work folder with the profiles, APACHE_LOG_LEVEL (default "warn";
#   "warn isapi_filter:info" writes the filter's audit lines in the setups with the filter, to
#   count what they cost),
#   OUT (default <build-dir>/apache_instructions: OUT.txt and OUT.png are written),
#   BENCH_REVOKED and BENCH_ADDRESSES (default 0: that many revocations and excluded networks
#   in config.xml, none of them the bench's user or client; BENCH_ADDRESSES=seed: the sample
#   configuration's excluded addresses, the client at 127.0.0.2; bench/apache_common.sh)
#
# Its own set-up installs what it needs beyond scripts/setup.sh (valgrind, mod_auth_tkt,
# gnuplot) with apt-get when missing. It is not part of the test command; it takes about two
# minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
low=${REQUESTS_LOW:-200}
high=${REQUESTS_HIGH:-2200}
top=${TOP:-12}
out=${OUT:-$build/apache_instructions}
[ "$high" -gt "$low" ] || { echo "apache_instructions: REQUESTS_HIGH must exceed REQUESTS_LOW" >&2; exit 1; }

# ---- set-up: the packages this benchmark alone uses
missing=()
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null || missing+=(valgrind)
[ -e /usr/lib/apache2/modules/mod_auth_tkt.so ] || missing+=(libapache2-mod-auth-tkt)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
if [ ${#missing[@]} -gt 0 ]; then
  echo "apache_instructions: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
for f in "$bin/Ostragate.so" "$bin/mod_isapi_filter.so" "$bin/ngx_http_isapi_filter_module.so" \
  /usr/sbin/apache2 /usr/sbin/nginx \
  /usr/lib/apache2/modules/mod_mpm_prefork.so /usr/lib/apache2/modules/mod_auth_tkt.so \
  "$(command -v valgrind)" "$(command -v callgrind_annotate)" "$(command -v gnuplot)"; do
  [ -e "$f" ] || { echo "apache_instructions: missing $f" >&2; exit 1; }
done

bench_name=apache_instructions
. bench/apache_common.sh
bench_work ostra-instructions
install -d -m 0777 "$work/profiles"
# Apache reads its configuration twice at start and unloads every module in between (the host
# the filter module too); the second pass maps other code where the first had some, and callgrind
# then names request-time functions after what lay there before. With dlclose made a no-op the
# second pass gets the same mappings back: nothing changes per request, every name is right.
printf 'int dlclose(void *handle) { (void)handle; return 0; }\n' >"$work/keep_loaded.c"
cc -shared -fPIC -O2 -o "$work/keep_loaded.so" "$work/keep_loaded.c"
chmod 0755 "$work/keep_loaded.so"

# The protected page, and the same page as the filter's login page (a login-process path with
# the default virtual web path).
bench_pages exchange exchweb/bin/auth
mv "$work/htdocs/exchweb/bin/auth/small.html" "$work/htdocs/exchweb/bin/auth/owalogon.asp"
page_protected=/exchange/small.html
page_login=/exchweb/bin/auth/owalogon.asp

# The filter: with an idle time of an hour, a cookie that expires in two hours is never
# re-issued, one that expires in half an hour is re-issued on every request; both stay valid for
# the whole run.
bench_filter 3600
cookie_keep=$(bench_cookie 7200)
cookie_reissue=$(bench_cookie 1800)

# mod_auth_tkt: a ticket for the same user, MD5 as well, not bound to the client address; it
# was minted now and times out in two hours, so it is not refreshed during the run.
tkt_secret='tkt-secret-0123456789-abcdefghijklmnopqrstuvwxyz'
ticket=$(/usr/bin/python3 - "$tkt_secret" <<'PY'
import base64, hashlib, struct, sys, time
secret, user, tokens, data = sys.argv[1], "bench", "", ""
ts = int(time.time())
ipts = bytes(4) + struct.pack(">I", ts)  # address 0.0.0.0 (TKTAuthIgnoreIP)
d0 = hashlib.md5(ipts + (secret + user + "\0" + tokens + "\0" + data).encode()).hexdigest()
d = hashlib.md5((d0 + secret).encode()).hexdigest()
value = "%s%08x%s!%s" % (d, ts, user, data)
print(base64.b64encode(value.encode()).decode())
PY
)
tkt_conf="LoadModule auth_tkt_module /usr/lib/apache2/modules/mod_auth_tkt.so
TKTAuthSecret \"$tkt_secret\"
<Location \"/exchange\">
    AuthType None
    TKTAuthLoginURL http://127.0.0.1/login
    TKTAuthIgnoreIP on
    TKTAuthTimeout 2h
    Require valid-user
</Location>"

# Every setup gets the same request bytes (a browser's headers, and a Cookie header with both
# the ticket and the session cookie), so that a difference to plain Apache is what the gate
# costs, not what reading another header costs; only the re-issued setup's session cookie has
# another expiry (and signature) of the same length.
cookies="auth_tkt=$ticket; CORVANE=$cookie_keep"
cookies_reissue="auth_tkt=$ticket; CORVANE=$cookie_reissue"

# The setups: label, title, page, Cookie header, whether each response carries a Set-Cookie,
# the configuration lines beyond plain Apache.
labels=(plain plain_login tkt cookie reissue exempt nginx_plain nginx_plain_login nginx_cookie nginx_reissue
  nginx_exempt)
declare -A title path_of cookie_of setcookie conf
title[plain]="plain Apache"
title[plain_login]="plain Apache, the login page"
title[tkt]="mod_auth_tkt, valid ticket, no refresh"
title[cookie]="filter, valid cookie, no re-issue"
title[reissue]="filter, valid cookie, re-issued"
title[exempt]="filter, exempt login page"
path_of=([plain]=$page_protected [plain_login]=$page_login [tkt]=$page_protected
  [cookie]=$page_protected [reissue]=$page_protected [exempt]=$page_login)
cookie_of=([plain]=$cookies [plain_login]=$cookies [tkt]=$cookies [cookie]=$cookies
  [reissue]=$cookies_reissue [exempt]=$cookies)
setcookie=([plain]=0 [plain_login]=0 [tkt]=0 [cookie]=0 [reissue]=1 [exempt]=0)
conf=([plain]="" [plain_login]="" [tkt]=$tkt_conf [cookie]=$(bench_filter_conf)
  [reissue]=$(bench_filter_conf) [exempt]=$(bench_filter_conf))
# The same setups through nginx: the lines of its http block.
nginx_filter_conf="isapi_filter \"$work/filter/Ostragate.so\";"
for label in plain plain_login cookie reissue exempt; do
  if [[ "${title[$label]}" == "plain Apache"* ]]; then
    title[nginx_$label]=${title[$label]/plain Apache/plain nginx}
  else
    title[nginx_$label]="nginx, ${title[$label]}"
  fi
  path_of[nginx_$label]=${path_of[$label]}
  cookie_of[nginx_$label]=${cookie_of[$label]}
  setcookie[nginx_$label]=${setcookie[$label]}
  conf[nginx_$label]=$([ -n "${conf[$label]}" ] && echo "$nginx_filter_conf" || true)
done
# The baseline of each setup: the plain server on the same page.
declare -A baseline=([tkt]=plain [cookie]=plain [reissue]=plain [exempt]=plain_login
  [nginx_cookie]=nginx_plain [nginx_reissue]=nginx_plain [nginx_exempt]=nginx_plain_login)

# start_apache LABEL REQUESTS DIR PORT: Apache under callgrind, in the background (its pid in
# $server); start_nginx the same for nginx.
start_apache() {
  local label=$1 requests=$2 dir=$3 port=$4 user_lines="" level=${APACHE_LOG_LEVEL:-warn}
  if [ "$(id -u)" -eq 0 ]; then user_lines=$'User www-data\nGroup www-data'; fi
  # A module's level needs the module: the setups without the filter keep "warn".
  [[ "${conf[$label]}" == *ISAPIFilter* ]] || level=warn
  cat >"$dir/httpd.conf" <<CONF
ServerRoot "$dir"
DefaultRuntimeDir "$dir"
PidFile "$dir/httpd.pid"
ServerName localhost
Listen 127.0.0.1:$port
LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so
LoadModule authn_core_module /usr/lib/apache2/modules/mod_authn_core.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_user_module /usr/lib/apache2/modules/mod_authz_user.so
LoadModule mime_module /usr/lib/apache2/modules/mod_mime.so
$user_lines
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 300
TypesConfig /etc/mime.types
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
    Require all granted
</Directory>
ErrorLog "$dir/error.log"
LogLevel $level
${conf[$label]}
CONF
  LD_PRELOAD="$work/keep_loaded.so" valgrind --tool=callgrind --callgrind-out-file="$work/profiles/$label-$requests.out" \
    /usr/sbin/apache2 -X -f "$dir/httpd.conf" </dev/null >"$dir/output" 2>&1 &
  server=$!
}
start_nginx() {
  local label=$1 requests=$2 dir=$3 port=$4 module_line=""
  [ -z "${conf[$label]}" ] || module_line="load_module \"$bin/ngx_http_isapi_filter_module.so\";"
  install -d -m 0755 "$dir/temp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid "$dir/nginx.pid";
lock_file "$dir/nginx.lock";
error_log "$dir/error.log" warn;
$module_line
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 300;
    client_body_temp_path "$dir/temp/client_body";
    proxy_temp_path "$dir/temp/proxy";
    fastcgi_temp_path "$dir/temp/fastcgi";
    uwsgi_temp_path "$dir/temp/uwsgi";
    scgi_temp_path "$dir/temp/scgi";
    ${conf[$label]}
    server {
        listen 127.0.0.1:$port;
        server_name localhost;
        root "$work/htdocs";
    }
}
CONF
  valgrind --tool=callgrind --callgrind-out-file="$work/profiles/$label-$requests.out" \
    /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >"$dir/output" 2>&1 &
  server=$!
}

# run_counted LABEL REQUESTS: one server under callgrind serving REQUESTS requests; leaves the
# profile in $work/profiles/LABEL-REQUESTS.out.
run_counted() {
  local label=$1 requests=$2 dir="$work/$1-$2" port i server
  port=$(bench_free_port)
  install -d -m 0755 "$dir"
  # callgrind creates its profile at start, as root, and writes it when the server ends, after a
  # switch to the server's user: made beforehand, writable by that user.
  install -m 0666 /dev/null "$work/profiles/$label-$requests.out"
  if [[ "$label" == nginx_* ]]; then
    start_nginx "$label" "$requests" "$dir" "$port"
  else
    start_apache "$label" "$requests" "$dir" "$port"
  fi
  local apache=$server
  pids+=("$apache")
  # Wait for the listening socket without connecting: the client's one connection waits in the
  # backlog until Apache accepts it, so nothing but the counted requests reaches Apache.
  for i in $(seq 600); do
    if ss -Hltn "sport = :$port" | grep -q .; then break; fi
    if ! kill -0 "$apache" 2>/dev/null || [ "$i" = 600 ]; then
      echo "$bench_name: the server for $label did not start:" >&2
      cat "$dir/output" "$dir/error.log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  /usr/bin/python3 - "$port" "${path_of[$label]}" "${cookie_of[$label]}" "$requests" \
    "${setcookie[$label]}" "$bench_client" <<'PY' || { cat "$dir/error.log" >&2; exit 1; }
# One keep-alive connection, the requests one after another as a browser sends them; every
# response must be a 200 with the page, with a Set-Cookie exactly when the setup re-issues.
import socket, sys
port, path, cookie, count, want_set_cookie, client = sys.argv[1:]
lines = [f"GET {path} HTTP/1.1", "Host: localhost",
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
         "Accept-Language: en-GB,en;q=0.5", "Accept-Encoding: gzip, deflate",
         "Connection: keep-alive"]
lines.append("Cookie: " + cookie)
request = ("\r\n".join(lines) + "\r\n\r\n").encode()
s = socket.create_connection(("127.0.0.1", int(port)), timeout=120, source_address=(client, 0))
buffered = b""
for n in range(int(count)):
    s.sendall(request)
    while b"\r\n\r\n" not in buffered:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(f"apache_instructions: connection closed after {n} responses")
        buffered += chunk
    head, buffered = buffered.split(b"\r\n\r\n", 1)
    head = head.decode("latin-1").split("\r\n")
    headers = [h.split(":", 1)[0].strip().lower() for h in head[1:]]
    length = next(int(h.split(":", 1)[1]) for h in head[1:] if h.lower().startswith("content-length:"))
    while len(buffered) < length:
        buffered += s.recv(65536)
    buffered = buffered[length:]
    status = head[0].split(" ")[1]
    if status != "200" or ("set-cookie" in headers) != (want_set_cookie == "1"):
        sys.exit(f"apache_instructions: {path}: response {n + 1}: {head}")
s.close()
PY
  # Apache in one process acts on SIGTERM when it is back waiting for a connection (a signal that
  # comes while it still closes the last one is only noted): wait for that, then ask again until
  # it has gone. (nginx waits in epoll instead, and ends at once.)
  for i in $(seq 100); do
    [[ "$label" == nginx_* ]] && break
    [ "$(cat "/proc/$apache/wchan" 2>/dev/null)" = inet_csk_accept ] && break
    sleep 0.1
  done
  while kill -TERM "$apache" 2>/dev/null; do
    for i in $(seq 50); do
      kill -0 "$apache" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$apache" || true
  [ -s "$work/profiles/$label-$requests.out" ] || {
    echo "$bench_name: no profile for $label" >&2
    cat "$dir/output" >&2
    exit 1
  }
}

total() { # profile: the total instructions it counted
  awk '/^(summary|totals):/ {print $2; exit}' "$1"
}

echo "callgrind on apache2 -X (prefork, one process) and nginx (master_process off), $low and $high" \
  "requests on one keep-alive connection per setup; small static page of $((${#page} + 1)) bytes"
# SETUPS: only these setups (and the plain Apache each is compared with), in the table's order.
if [ -n "${SETUPS:-}" ]; then
  chosen=()
  for label in "${labels[@]}"; do
    for want in $SETUPS; do
      if [ "$want" = "$label" ] || [ "${baseline[$want]:-}" = "$label" ]; then
        chosen+=("$label")
        break
      fi
    done
  done
  labels=("${chosen[@]}")
fi
declare -A per_request
for label in "${labels[@]}"; do
  run_counted "$label" "$low"
  run_counted "$label" "$high"
  per_request[$label]=$(awk -v a="$(total "$work/profiles/$label-$low.out")" \
    -v b="$(total "$work/profiles/$label-$high.out")" -v n=$((high - low)) \
    'BEGIN { printf "%.0f", (b - a) / n }')
done

# ---- the table, with the goals of the filter (instructions over the plain server): through
# Apache fixed counts, through nginx what the same setup adds through Apache (when it was run).
declare -A goal=([cookie]=4000 [reissue]=7500 [exempt]=1400)
declare -A over_of
for label in "${labels[@]}"; do
  [ -z "${baseline[$label]:-}" ] || over_of[$label]=$((per_request[$label] - per_request[${baseline[$label]}]))
done
for label in cookie reissue exempt; do
  [ -z "${over_of[$label]:-}" ] || goal[nginx_$label]=${over_of[$label]}
done
{
  printf '%-46s %-32s %10s %11s  %s\n' setup page "instr/req" "over plain" goal
  for label in "${labels[@]}"; do
    over="—" over_n=0 verdict=""
    if [ -n "${baseline[$label]:-}" ]; then
      over_n=${over_of[$label]}
      over=$(printf '%+d' "$over_n")
    fi
    if [ -n "${goal[$label]:-}" ]; then
      verdict="<= +${goal[$label]}$([[ "$label" == nginx_* ]] && echo " (Apache's)"): $([ "$over_n" -le "${goal[$label]}" ] && echo met || echo "NOT met")"
    fi
    printf '%-46s %-32s %10s %11s  %s\n' "${title[$label]}" "${path_of[$label]}" \
      "${per_request[$label]}" "$over" "$verdict"
    # For the chart: the setup, its count, its baseline's count, its goal's count ("-": none).
    base=${per_request[${baseline[$label]:-$label}]}
    printf '%s %s %s %s\n' "$label" "${per_request[$label]}" "$base" \
      "$([ -n "${goal[$label]:-}" ] && echo $((base + goal[$label])) || echo -)" >&2
  done
} 2>"$work/chart.dat" | tee "$out.txt"

# ---- where the filter setups spend it: the host's hook and the filter's entry point, the top
# functions of the two modules, inclusive (what they and everything they call cost), and the
# host's calls into Apache, APR and the C library; per request from the same difference of the
# two profiles (bench/callgrind_functions.py, which reads what callgrind_annotate reads).
for label in "${labels[@]}"; do
  [ -n "${setcookie[$label]}" ] && [[ "${conf[$label]}" == *ISAPIFilter* || "${conf[$label]}" == *isapi_filter* ]] || continue
  host=apache
  [[ "$label" != nginx_* ]] || host=nginx
  {
    echo
    echo "== ${title[$label]}: instructions per request"
    /usr/bin/python3 bench/callgrind_functions.py "$work/profiles/$label-$low.out" \
      "$work/profiles/$label-$high.out" $((high - low)) "$top" "$host"
  } | tee -a "$out.txt"
done

# ---- the chart: each bar is plain Apache on the same page (blue) and what the gate adds to it
# (orange), with the filter's goals as dashed marks; a bar's figures stand above its goal, a
# plain server's single figure just above its bar.
declare -A tic=([plain]="plain Apache" [plain_login]="plain Apache,\\nlogin page"
  [tkt]="mod_auth_tkt,\\nvalid ticket" [cookie]="filter,\\nvalid cookie"
  [reissue]="filter, cookie\\nre-issued" [exempt]="filter, exempt\\nlogin page"
  [nginx_plain]="plain nginx" [nginx_plain_login]="plain nginx,\\nlogin page"
  [nginx_cookie]="nginx filter,\\nvalid cookie" [nginx_reissue]="nginx filter,\\ncookie re-issued"
  [nginx_exempt]="nginx filter,\\nexempt login")
tics=""
for i in "${!labels[@]}"; do tics+="${tics:+, }\"${tic[${labels[$i]}]}\" $i"; done
gnuplot <<PLOT
set terminal pngcairo size $((300 + 95 * ${#labels[@]})),500 font "DejaVu Sans,10" noenhanced
set bmargin 4
set output "$out.png"
set title "User-space instructions per request through Apache and nginx (callgrind, one process, small static page)\\nblue: the plain server on the same page, orange: what the gate adds, dashed: the filter's goal"
set ylabel "instructions per request"
set yrange [0:*]
set offsets 0.2, 0.2, graph 0.14, 0
set style fill solid 0.85 border -1
set boxwidth 0.6
set grid ytics
set xtics ($tics)
set datafile missing "-"
unset key
plot "$work/chart.dat" using 0:2 with boxes lc rgb "#e08a3c", \
     "" using 0:3 with boxes lc rgb "#4a7ab5", \
     "" using (\$0 - 0.38):4:(0.76):(0) with vectors nohead dashtype 2 lw 2 lc rgb "black", \
     "" using 0:((valid(4) && \$4 > \$2) ? \$4 : \$2):(\$2 > \$3 ? sprintf("%.0f\\n+%.0f", \$2, \$2 - \$3) : "") with labels offset 0,2.1, \
     "" using 0:2:(\$2 > \$3 ? "" : sprintf("%.0f", \$2)) with labels offset 0,1.1
PLOT
echo "chart: $out.png"
