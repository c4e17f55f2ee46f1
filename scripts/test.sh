#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit and end-to-end
# tests), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DBRENVO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build (address,undefined sanitizers)"
cmake -S . -B build-asan -G Ninja -DBRENVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DBRENVO_SANITIZE=address,undefined -DBRENVO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests under address,undefined sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
