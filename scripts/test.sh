#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build (unit, end-to-end and benchmark
# smoke tests), then the unit tests under AddressSanitizer+UBSan and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build"
build build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer and UBSan"
build build-asan -DOSTRA_SANITIZE=address,undefined -DOSTRA_BUILD_BENCH=OFF -DOSTRA_BUILD_E2E=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
build build-tsan -DOSTRA_SANITIZE=thread -DOSTRA_BUILD_BENCH=OFF -DOSTRA_BUILD_E2E=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
