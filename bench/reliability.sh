#!/usr/bin/env bash
# Reliability evidence for the request gate, run by hand (not in CI; it takes long):
#   1. each fuzzer for FUZZ_RUNS executions (default 10 million) under AddressSanitizer and
#      UBSan, from an empty corpus; any finding stops the script;
#   2. LOAD_SECONDS (default 60) of mixed load through a real Apache from LOAD_CONNECTIONS
#      (default 64) connections, every verdict checked (bench/gate_load.py).
#
#   bash bench/reliability.sh                 (FUZZERS="fuzz_gate fuzz_request_path" to pick;
#                                              FUZZ_PARALLEL=2 to run two at once, or
#                                              FUZZ_FORK=2 to run one in two processes;
#                                              SKIP_FUZZ=1 or SKIP_LOAD=1 to leave a part out)
# Needs the normal build in build/ (Ostragate.so, mod_isapi_filter.so, the sample site) and
# clang for the fuzzers, which it builds in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-10000000}
fuzzers=(${FUZZERS:-fuzz_request_path fuzz_gate fuzz_gate_decision fuzz_settings_load})

# One fuzzer: a fresh corpus started from its seeds (fuzz/seeds/NAME) and its dictionary
# (fuzz/NAME-without-fuzz_.dict) when there are any. Prints its figures; fails on any finding.
run_fuzzer() {
  local f=$1 corpus args=() start end status=0
  corpus=$(mktemp -d)
  if [ -d "fuzz/seeds/$f" ]; then cp fuzz/seeds/"$f"/* "$corpus"/; fi
  local dict="fuzz/${f#fuzz_}.dict"
  [ "$f" = fuzz_settings_load ] && dict=fuzz/settings.dict
  if [ -f "$dict" ]; then args+=("-dict=$dict"); fi
  if [ -n "${FUZZ_FORK:-}" ]; then args+=("-fork=$FUZZ_FORK"); fi
  start=$(date +%s)
  build-fuzz/bin/$f -runs="$runs" -print_final_stats=1 "${args[@]}" "$corpus" >"$corpus.log" 2>&1 || status=$?
  end=$(date +%s)
  {
    echo "== $f: $runs executions"
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb|ERROR|runtime error|violated' "$corpus.log" || true
    echo "   exit status $status, $((end - start)) s, corpus of $(ls "$corpus" | wc -l) inputs"
    if [ "$status" -ne 0 ]; then tail -n 40 "$corpus.log"; fi
  }
  rm -rf "$corpus"
  if [ "$status" -eq 0 ]; then rm -f "$corpus.log"; else echo "   log kept in $corpus.log"; fi
  return "$status"
}

if [ -z "${SKIP_FUZZ:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOSTRA_BUILD_FUZZ=ON -DOSTRA_BUILD_BENCH=OFF \
    -DOSTRA_BUILD_E2E=OFF >/dev/null
  cmake --build build-fuzz -j 2 --target "${fuzzers[@]}" >/dev/null
  # FUZZ_PARALLEL fuzzers at a time (default 1); each one's report is printed when it ends.
  failed=0
  pids=()
  for f in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "${FUZZ_PARALLEL:-1}" ]; do wait -n || failed=1; done
    run_fuzzer "$f" &
  done
  while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
  if [ "$failed" -ne 0 ]; then
    echo "a fuzzer found a fault"
    exit 1
  fi
fi

if [ -z "${SKIP_LOAD:-}" ]; then
  echo "== mixed load through Apache"
  /usr/bin/python3 bench/gate_load.py --seconds "${LOAD_SECONDS:-60}" --connections "${LOAD_CONNECTIONS:-64}"
fi
