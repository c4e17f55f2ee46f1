#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit and end-to-end
# tests), the tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the fuzz targets over their seeds, and the tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

echo "== layout (.clang-format)"
find src server tools bench cmake \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z |
  xargs -0 clang-format --dry-run --Werror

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

echo "== fuzz targets (clang, libFuzzer): every seed, then 5 seconds of fuzzing each"
bash scripts/fuzz.sh --smoke

echo "== build (thread sanitizer)"
# -Wno-tsan: Asio's fenced blocks use std::atomic_thread_fence, which GCC warns
# ThreadSanitizer does not model; Asio's queues are synchronised by mutexes too.
cmake -S . -B build-tsan -G Ninja -DBRENVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DBRENVO_SANITIZE=thread -DBRENVO_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build build-tsan -j "$jobs"

echo "== tests under thread sanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
