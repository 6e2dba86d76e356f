#!/usr/bin/env bash
# Reliability evidence for the request gate, run by hand (not in CI; it takes long):
#   1. each fuzzer for FUZZ_RUNS executions (default 10 million) under AddressSanitizer and
#      UBSan, from an empty corpus; any finding stops the script;
#   2. LOAD_SECONDS (default 60) of mixed load through a real Apache from LOAD_CONNECTIONS
#      (default 64) connections, every verdict checked (bench/gate_load.py).
#
#   bash bench/reliability.sh                 (FUZZERS="fuzz_gate fuzz_request_path" to pick;
#                                              SKIP_FUZZ=1 or SKIP_LOAD=1 to leave a part out)
# Needs the normal build in build/ (Ostragate.so, mod_isapi_filter.so, the sample site) and
# clang for the fuzzers, which it builds in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-10000000}
fuzzers=(${FUZZERS:-fuzz_request_path fuzz_gate fuzz_settings_load})

if [ -z "${SKIP_FUZZ:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOSTRA_BUILD_FUZZ=ON -DOSTRA_BUILD_BENCH=OFF \
    -DOSTRA_BUILD_E2E=OFF >/dev/null
  cmake --build build-fuzz -j 2 --target "${fuzzers[@]}" >/dev/null
  for f in "${fuzzers[@]}"; do
    corpus=$(mktemp -d)
    start=$(date +%s)
    echo "== $f: $runs executions"
    status=0
    build-fuzz/bin/$f -runs="$runs" -print_final_stats=1 "$corpus" >"$corpus.log" 2>&1 || status=$?
    end=$(date +%s)
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|ERROR|violated' "$corpus.log" || true
    echo "   exit status $status, $((end - start)) s, corpus of $(ls "$corpus" | wc -l) inputs"
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$corpus.log"
      exit 1
    fi
    rm -rf "$corpus" "$corpus.log"
  done
fi

if [ -z "${SKIP_LOAD:-}" ]; then
  echo "== mixed load through Apache"
  /usr/bin/python3 bench/gate_load.py --seconds "${LOAD_SECONDS:-60}" --connections "${LOAD_CONNECTIONS:-64}"
fi
