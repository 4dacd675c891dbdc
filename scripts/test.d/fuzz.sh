#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and the address and undefined-behaviour
# sanitizers, and runs each one for a bounded time from the committed seed corpus. Any finding
# (a crash, a sanitizer report, a broken invariant, a timeout) fails the stage.
# FUZZ_SECONDS sets the time of each target (default: about a minute in all).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="$root/build-fuzz"
declare -A seconds=([session]=30 [elf_resource]=15 [key_decoder]=10)

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# Built at a lower priority than tests that may run beside it; the fuzzing itself is not.
nice -n 15 cmake --build "$build" -j 2

total_runs=0
for target in session elf_resource key_decoder; do
  work="$build/work/$target"      # new inputs land here, never in the repository
  artifacts="$build/artifacts/$target/"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  log="$build/$target.log"
  time=${FUZZ_SECONDS:-${seconds[$target]}}
  echo "-- fuzzing $target for ${time}s"
  status=0
  "$build/${target}_fuzzer" "$work" "fuzz/corpus/$target" -max_total_time="$time" \
    -max_len=8192 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  grep -E '^(#[0-9]+ +DONE|Done)' "$log" | tail -1 || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    tail -n 60 "$log"
    echo "fuzz: $target found a fault; the input is in $artifacts"
    exit 1
  fi
  echo "fuzz: $target: ${runs:-0} executions, 0 findings"
  total_runs=$((total_runs + ${runs:-0}))
done
echo "fuzz: $total_runs executions in all, 0 findings"
