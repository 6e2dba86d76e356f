#!/usr/bin/env bash
# Instructions per request of the gate, counted by valgrind's callgrind from bench_gate's own
# cases: each kind of request through the test host and decided alone, and the digest floor
# (one signature), each with a 64-byte secret (as start-up draws it) and a 63-byte one; and
# two MD5 block transforms alone, the least a signature costs, beside the goals' ratios. The
# valid cookie decided alone is set beside its signature for a site without excluded addresses
# (as the web servers are counted) and for bench_gate's site, which excludes two.
# A count does not vary from run to run as times do on a busy or virtual machine, so it shows
# what a change gained or cost where `bench_gate`'s nanoseconds cannot; it says nothing of
# cache misses or stalls, so the times stay the figures to judge goals by.
#
#   bash bench/gate_instructions.sh [build-dir]    (default: build; needs <build-dir>/bin/bench_gate)
#
# Its own set-up installs valgrind with apt-get when it is missing. Not part of the test command;
# it takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
bench="$build/bin/bench_gate"
[ -x "$bench" ] || { echo "gate_instructions: missing $bench" >&2; exit 1; }
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "gate_instructions: installing valgrind"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends valgrind >/dev/null
fi

work=$(mktemp -d /tmp/ostra-instructions.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Inclusive instructions of `function` divided by its calls, in one benchmark run under callgrind.
per_call() { # benchmark-regex function
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$bench" \
    --benchmark_filter="$1" --benchmark_min_time=0.02 >/dev/null 2>&1
  callgrind_annotate --inclusive=yes --tree=caller "$work/out" 2>/dev/null |
    /usr/bin/python3 -c '
import re, sys
function = sys.argv[1]
for block in sys.stdin.read().split("\n\n"):
    lines = block.strip().splitlines()
    own = [l for l in lines if re.match(r"\s*[\d,]+ \([^)]*\)\s+\*\s", l)]
    if not own or function not in own[0]:
        continue
    cost = int(re.match(r"\s*([\d,]+)", own[0]).group(1).replace(",", ""))
    calls = sum(int(m.group(1).replace(",", "")) for l in lines if " < " in l
                for m in [re.search(r"\(([\d,]+)x\)", l)] if m)
    if calls:
        print("%.0f" % (cost / calls))
        sys.exit(0)
print("-")
' "$2"
}

host='CTestHost::Run(CHttpFilter&'
alone=':DecideGate('
# Two block transforms alone, the least a signature from a secret of whole blocks costs.
block=$(per_call '^BM_TwoMd5Blocks$' 'MD5_Transform')
blocks=$((2 * block))
echo "instructions per request (callgrind), debug output off"
# First with a secret of the length start-up draws (64 bytes: one block, absorbed once), then
# with a 63-byte one, which every signature digests anew.
for bytes in 64 63; do
  export BENCH_SECRET_BYTES=$bytes
  floor=$(per_call '^BM_DigestFloor$' ':MakeCookieSignature(')
  echo
  echo "secret of $bytes bytes"
  printf '%-32s %14s %14s\n' request "test host" "decided alone"
  for kind in exempt_login_page valid_cookie valid_cookie_refresh no_cookie_redirect; do
    a=$(per_call "^BM_Decision/$kind\$" "$alone")
    printf '%-32s %14s %14s\n' "$kind" "$(per_call "^BM_Gate/$kind/debug_off\$" "$host")" "$a"
    [ "$kind" != valid_cookie ] || valid=$a
  done
  # The same valid cookie on a site without excluded addresses (bench_gate's site has two, which
  # every request that may be exempt tests; the web servers are counted without any).
  bare=$(BENCH_EXCLUDED_ADDRESSES=none per_call '^BM_Decision/valid_cookie$' "$alone")
  printf '%-32s %14s %14s\n' "valid_cookie, no excl. address" "" "$bare"
  # Its share that the cookie's own check takes (found, read, signed and compared); the rest is
  # the path's reading, the rules and the verdict.
  check=$(BENCH_EXCLUDED_ADDRESSES=none per_call '^BM_Decision/valid_cookie$' ':ReadSessionCookie(')
  printf '%-32s %14s %14s\n' "  of it, the cookie check" "" "$check"
  printf '%-32s %14s\n' "digest floor (one signature)" "$floor"
  if [ "$floor" != - ] && [ "$valid" != - ] && [ "$bare" != - ]; then
    awk -v f="$floor" -v b="$blocks" -v v="$valid" -v n="$bare" 'BEGIN {
      printf "%-32s %14.2f  (goal <= 1.3)\n", "signature / two MD5 blocks", f / b
      printf "%-32s %14.2f  (goal <= 1.1)\n", "valid cookie alone / signature", n / f
      printf "%-32s %14.2f\n", "  the same, excluded addresses", v / f }'
  fi
done
echo
printf '%-32s %14s  (%s each)\n' "two MD5 block transforms alone" "$blocks" "$block"
