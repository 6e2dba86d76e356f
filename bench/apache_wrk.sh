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

bench_name=apache_wrk
. bench/apache_common.sh
bench_work ostra-wrk

# The same small page under a protected and an exempt path.
bench_pages exchange public
bench_filter 3600 /public
# A cookie that stays valid and outside the refresh window for the whole run.
cookie=$(bench_cookie 3000)

port_plain=$(bench_free_port)
bench_start_apache plain "$work/plain" "$port_plain" "2 4" "authz_core mime" ""
port_filter=$(bench_free_port)
bench_start_apache filter "$work/filter" "$port_filter" "2 4" "authz_core mime" "$(bench_filter_conf)"

# The three requests must succeed as intended before they are measured.
bench_check "http://127.0.0.1:$port_plain/exchange/small.html" 200
bench_check "http://127.0.0.1:$port_filter/exchange/small.html" 302
bench_check "http://127.0.0.1:$port_filter/exchange/small.html" 200 -H "Cookie: CORVANE=$cookie"
bench_check "http://127.0.0.1:$port_filter/public/small.html" 200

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
