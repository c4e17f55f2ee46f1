#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs them.
#
#   scripts/fuzz.sh [--seconds N] [--smoke] [--merge] [TARGET ...]
#
# Each target starts from its checked-in seeds (fuzz/corpus/TARGET, read only)
# and its dictionary (fuzz/dict/TARGET.dict, when there is one); what it finds
# goes to build-fuzz/fuzz-work/TARGET, and an input that fails is saved in
# build-fuzz/fuzz-artifacts/TARGET/. Without TARGET every target runs, one
# after another, N seconds each (default 60).
#   --smoke  every seed once and 5 seconds of fuzzing each, as CI runs them.
#   --merge  afterwards, replace the checked-in seeds by the smallest set that
#            covers what the seeds and the run together reached.
# Prints one line a target: executions, seconds, corpus size, coverage.
# Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --smoke) seconds=5; shift ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

all=(signal_fuzzer input_fuzzer files_fuzzer screen_fuzzer names_fuzzer hub_fuzzer url_fuzzer
     store_fuzzer proxy_fuzzer)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DBRENVO_FUZZ=ON -DBRENVO_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

failed=0
for t in "${targets[@]}"; do
  bin=$(find "$build" -name "$t" -type f -perm -u+x | head -1)
  seeds=fuzz/corpus/$t
  work=$build/fuzz-work/$t
  artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$work" "$artifacts"
  args=(-artifact_prefix="$artifacts/" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560
        -print_final_stats=1)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  log=$build/fuzz-work/$t.log
  start=$(date +%s)
  if "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed=1
  fi
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  corpus=$(find "$work" "$seeds" -type f | wc -l)
  printf '%-14s %-6s execs %-10s %5ss  corpus %-6s %s\n' "$t" "$result" "${execs:-?}" "$took" \
    "$corpus" "${cov:-}"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -8 | sed 's/^/    /' || true
  fi
  if [ "$merge" = 1 ] && [ "$result" = ok ]; then
    fresh=$build/fuzz-merge/$t
    rm -rf "$fresh" && mkdir -p "$fresh"
    "$bin" -merge=1 -rss_limit_mb=2560 "$fresh" "$seeds" "$work" >"$build/fuzz-work/$t.merge.log" 2>&1
    rm -rf "$seeds" && mv "$fresh" "$seeds"
    echo "    seeds merged: $(find "$seeds" -type f | wc -l) files"
  fi
done
exit $failed
