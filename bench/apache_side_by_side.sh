#!/usr/bin/env bash
# Requests per second of one small static page through Apache on loopback, side by side in one
# run with interleaved rounds:
#   plain    Apache without any gate,
#   tkt      Apache with mod_auth_tkt and a valid ticket (Debian's libapache2-mod-auth-tkt),
#   filter   Apache with the filter and a valid session cookie (the full check on every request),
#   exempt   Apache with the filter on an exempt path (ExcludedPaths),
# each with its ratio to plain Apache. Requests per second are the median of the rounds; a ratio
# is taken within each round (the setup against plain Apache measured beside it, so that the
# machine's slow drifts cancel) and its median and range over the rounds are printed, with how
# many rounds reached the goal. Writes the figures as text and a bar chart (PNG, through gnuplot)
# beside them.
#
#   bash bench/apache_side_by_side.sh [build-dir]   (default: build; needs Ostragate.so and
#                                                    mod_isapi_filter.so in <build-dir>/bin)
#   ROUNDS (default 5), SECONDS_PER_ROUND (3), WRK_THREADS (2), WRK_CONNECTIONS (32),
#   OUT (default <build-dir>/apache_side_by_side: OUT.txt and OUT.png are written),
#   PIN=1 to run Apache on the last CPU and wrk on the others (steadier figures: the two do not
#   take turns on one CPU; WRK_THREADS then defaults to the number of the others)
#
# Its own set-up installs what it needs beyond scripts/setup.sh (mod_auth_tkt, gnuplot) with
# apt-get when missing. It is not part of the test command: it takes about
# 4 x ROUNDS x SECONDS_PER_ROUND seconds and wants a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_ROUND:-3}
threads=${WRK_THREADS:-2}
wrk_prefix=()
if [ -n "${PIN:-}" ]; then
  cpus=$(nproc)
  [ "$cpus" -ge 2 ] || { echo "side-by-side: PIN needs two CPUs or more" >&2; exit 1; }
  export BENCH_APACHE_CPUS=$((cpus - 1))
  wrk_prefix=(taskset -c "0-$((cpus - 2))")
  threads=${WRK_THREADS:-$((cpus - 1))}
fi
connections=${WRK_CONNECTIONS:-32}
out=${OUT:-$build/apache_side_by_side}

# ---- set-up: the packages this benchmark alone uses
missing=()
[ -e /usr/lib/apache2/modules/mod_auth_tkt.so ] || missing+=(libapache2-mod-auth-tkt)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
if [ ${#missing[@]} -gt 0 ]; then
  echo "side-by-side: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
for f in "$bin/Ostragate.so" "$bin/mod_isapi_filter.so" /usr/sbin/apache2 \
  /usr/lib/apache2/modules/mod_auth_tkt.so "$(command -v wrk)" "$(command -v gnuplot)"; do
  [ -e "$f" ] || { echo "side-by-side: missing $f" >&2; exit 1; }
done

bench_name=side-by-side
. bench/apache_common.sh
bench_work ostra-side

# The same small page under a protected and an exempt path.
bench_pages exchange public

# The filter: a session cookie that stays valid and outside the refresh window for the run (its
# expiry lies far beyond the idle time, so no request re-issues it).
bench_filter 300 /public
cookie=$(bench_cookie 6000)

# mod_auth_tkt: a ticket for the same user, MD5 as well, not bound to the client address.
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

start_apache() { # name, extra config lines; sets $port
  port=$(bench_free_port)
  bench_start_apache "$1" "$work/$1" "$port" "2 4" "authn_core authz_core authz_user mime" "$2"
}

start_apache plain ""
port_plain=$port
start_apache tkt "LoadModule auth_tkt_module /usr/lib/apache2/modules/mod_auth_tkt.so
TKTAuthSecret \"$tkt_secret\"
<Location \"/exchange\">
    AuthType None
    TKTAuthLoginURL http://127.0.0.1/login
    TKTAuthIgnoreIP on
    TKTAuthTimeout 2h
    Require valid-user
</Location>"
port_tkt=$port
start_apache filter "$(bench_filter_conf)"
port_filter=$port

# Every request must get the intended answer before it is measured; without a ticket or a
# cookie the gates must turn the request away.
url_plain="http://127.0.0.1:$port_plain/exchange/small.html"
url_tkt="http://127.0.0.1:$port_tkt/exchange/small.html"
url_filter="http://127.0.0.1:$port_filter/exchange/small.html"
url_exempt="http://127.0.0.1:$port_filter/public/small.html"
bench_check "$url_plain" 200
bench_check "$url_tkt" 307
bench_check "$url_tkt" 200 -H "Cookie: auth_tkt=$ticket"
bench_check "$url_filter" 302
bench_check "$url_filter" 200 -H "Cookie: CORVANE=$cookie"
bench_check "$url_exempt" 200

measure() { # label, url, wrk args...
  local label=$1 url=$2 result rps bad
  shift 2
  result=$("${wrk_prefix[@]}" wrk -t "$threads" -c "$connections" -d "${seconds}s" "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$result")
  if [ -n "$bad" ]; then
    echo "side-by-side: $label had $bad responses other than 200" >&2
    exit 1
  fi
  echo "$rps"
}

# One unmeasured second each first: every server has its workers started and its caches warm.
saved_seconds=$seconds
seconds=1
measure plain "$url_plain" >/dev/null
measure tkt "$url_tkt" -H "Cookie: auth_tkt=$ticket" >/dev/null
measure filter "$url_filter" -H "Cookie: CORVANE=$cookie" >/dev/null
measure exempt "$url_exempt" >/dev/null
seconds=$saved_seconds

labels=(plain tkt filter exempt)
declare -A figures ratios round_rps
echo "wrk -t $threads -c $connections, $rounds interleaved rounds of ${seconds}s each, loopback," \
  "static page of $((${#page} + 1)) bytes${PIN:+; Apache on CPU $BENCH_APACHE_CPUS, wrk on the others}"
for round in $(seq "$rounds"); do
  # Each round starts with another setup, so none is always first after a pause.
  line="round $round:"
  for i in 0 1 2 3; do
    label=${labels[$(((i + round - 1) % 4))]}
    case $label in
    plain) rps=$(measure plain "$url_plain") ;;
    tkt) rps=$(measure tkt "$url_tkt" -H "Cookie: auth_tkt=$ticket") ;;
    filter) rps=$(measure filter "$url_filter" -H "Cookie: CORVANE=$cookie") ;;
    exempt) rps=$(measure exempt "$url_exempt") ;;
    esac
    figures[$label]+="$rps "
    round_rps[$label]=$rps
    line+=" $label $rps"
  done
  # The ratios of this round.
  for label in "${labels[@]}"; do
    ratios[$label]+="$(awk -v a="${round_rps[$label]}" -v b="${round_rps[plain]}" 'BEGIN { printf "%.4f", a / b }') "
  done
  ratios[filter_tkt]+="$(awk -v a="${round_rps[filter]}" -v b="${round_rps[tkt]}" 'BEGIN { printf "%.4f", a / b }') "
  echo "$line"
done

median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
spread() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {printf "%.3f-%.3f", a[1], a[NR]}'; }
reached() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | awk -v g="$2" '$1 >= g {n++} END {printf "%d of %d", n, NR}'; }
{
  echo "setup                                      requests/s   ratio to plain (per round: median, range)"
  for label in "${labels[@]}"; do
    m=$(median "${figures[$label]}")
    r=$(median "${ratios[$label]}")
    case $label in
    plain) title="plain Apache, no gate" ;;
    tkt) title="mod_auth_tkt, valid ticket" ;;
    filter) title="filter, valid session cookie" ;;
    exempt) title="filter, exempt path" ;;
    esac
    range=""
    [ "$label" = plain ] || range="  $(spread "${ratios[$label]}")"
    awk -v t="$title" -v m="$m" -v r="$r" -v l="$label" -v range="$range" \
      'BEGIN { printf "%-42s %10.0f   %6.3f%s\n", t, m, r, range; printf "%s %.0f %.3f\n", l, m, r > "/dev/stderr" }'
  done
} 2>"$work/data" | tee "$out.txt"
awk '{print $1, $2, $3}' "$work/data" >"$work/chart.dat"
{
  echo "filter / mod_auth_tkt (per round): median $(awk -v x="$(median "${ratios[filter_tkt]}")" 'BEGIN { printf "%.3f", x }'), range $(spread "${ratios[filter_tkt]}")"
  echo "goal, filter >= 0.98 of plain: reached in $(reached "${ratios[filter]}" 0.98) rounds;" \
    "ahead of mod_auth_tkt in $(reached "${ratios[filter_tkt]}" 1) rounds"
} | tee -a "$out.txt"

gnuplot <<PLOT
set terminal pngcairo size 720,420 font "DejaVu Sans,10" noenhanced
set output "$out.png"
set title "Small static page through Apache, $rounds interleaved rounds (wrk -c $connections)\\nmedian requests/s; below it the median of the ratios to plain Apache within a round"
set ylabel "requests per second"
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set style fill solid 0.8 border -1
set boxwidth 0.6
set grid ytics
unset key
plot "$work/chart.dat" using 0:2:xtic(1) with boxes lc rgb "#4a7ab5", \
     "" using 0:2:(sprintf("%.0f\n%.3f", \$2, \$3)) with labels offset 0,1.6
PLOT
echo "chart: $out.png"
