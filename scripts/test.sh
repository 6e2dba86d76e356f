#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build (unit, end-to-end and benchmark
# smoke tests), then the unit tests under AddressSanitizer+UBSan and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

echo "== formatting"
bash scripts/check-format.sh

build() { # dir, extra cmake args... [--target TARGET]
  local dir=$1 target=()
  shift
  local args=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then target=(--target "$2"); shift 2; else args+=("$1"); shift; fi
  done
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${target[@]}"
}

echo "== build"
build build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitizer builds compile at -O1 with line tables only, as the sanitizers' own
# documentation advises: half the compile time of -O2 -g, with whole stack traces, and with
# assertions on.
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
  -DOSTRA_BUILD_BENCH=OFF -DOSTRA_BUILD_E2E=OFF)

echo "== AddressSanitizer and UBSan"
build build-asan -DOSTRA_SANITIZE=address,undefined "${sanitized[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzers, a short run each"
fuzzers=(fuzz_request_path fuzz_gate fuzz_gate_nginx fuzz_gate_decision fuzz_settings_load
  fuzz_signin_text)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOSTRA_BUILD_FUZZ=ON -DOSTRA_BUILD_BENCH=OFF \
  -DOSTRA_BUILD_E2E=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${fuzzers[@]}"
for f in "${fuzzers[@]}"; do
  corpus=$(mktemp -d)
  build-fuzz/bin/$f -max_total_time="${FUZZ_SECONDS:-15}" -print_final_stats=0 "$corpus" 2>&1 | tail -n 1
  rm -rf "$corpus"
done

echo "== ThreadSanitizer"
# The concurrency tests, and the window tests because Qt runs threads of its own. Debian's Qt and
# D-Bus libraries are not instrumented; tests/tsan.supp says what is suppressed for them and why.
# Only the programs of those tests are built (tests/CMakeLists.txt lists them).
tsan_labels="concurrency|gui"
build build-tsan -DOSTRA_SANITIZE=thread "${sanitized[@]}" --target thread_checked_tests
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L "$tsan_labels"
