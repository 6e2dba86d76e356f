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

bench_name=apache_profile
. bench/apache_common.sh
bench_work ostra-profile

bench_pages exchange
bench_filter 300
cookie=$(bench_cookie 6000) # beyond the idle time: never re-issued during the run
port=$(bench_free_port)
bench_start_apache filter "$work" "$port" "1 1" "authz_core mime" "$(bench_filter_conf)"
apache=${pids[0]}
url="http://127.0.0.1:$port/exchange/small.html"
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
