#!/usr/bin/env bash
# Sets up, builds every configuration and runs every test.
#
# The stages run in four lanes side by side, so that the tests that mostly wait (terminals,
# restarts, timeouts, the kernel stage's guest, Wine) overlap the builds that compute. Builds run
# at a lower priority than tests, so a test's timing is the machine's, not the builds'.
#   1. build: debug -> build: sanitizers -> tests: sanitizers
#   2. (after build: debug) kernel stage
#   3. (after build: debug) tests: debug -> fuzz -> package
#   4. build: Windows programs -> tests: Windows programs under Wine
# Each stage's output is shown whole when it ends. At the end come each stage's start, wall time
# and verdict, and the whole run's time; the run fails when any stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Ended from outside: every lane goes too.
trap 'trap - TERM INT; kill 0' TERM INT
build_nice=10
run_start=$SECONDS

# stage NAME NICENESS COMMAND...: runs COMMAND at that priority, its output kept apart and shown
# whole when it ends, with its verdict.
stage() {
  local name=$1 niceness=$2
  shift 2
  local log="$logs/$(tr -c 'a-zA-Z0-9\n' '_' <<<"$name").log"
  local start=$((SECONDS - run_start)) status=0
  echo "== started: $name (at $start s)"
  nice -n "$niceness" "$@" >"$log" 2>&1 </dev/null || status=$?
  local end=$((SECONDS - run_start))
  printf '%s\t%s\t%s\t%s\n' "$start" "$end" "$status" "$name" >>"$logs/times"
  {
    flock 9
    echo "== $name: $([ "$status" -eq 0 ] && echo passed || echo "FAILED (exit $status)") in $((end - start)) s"
    cat "$log"
    echo "== end of $name"
  } 9>"$logs/print.lock"
  return "$status"
}

print_times() {
  echo "== stage times (wall seconds; stages of different lanes overlap)"
  printf '%6s %6s  %s\n' start wall stage
  sort -n "$logs/times" | while IFS=$'\t' read -r start end status name; do
    printf '%6d %6d  %s%s\n' "$start" $((end - start)) "$name" \
      "$([ "$status" -eq 0 ] || echo " (FAILED)")"
  done
  printf '%6s %6d  %s\n' "" $((SECONDS - run_start)) "whole run"
}

sanitizer_lane_rest() {
  stage "build: sanitizers" "$build_nice" \
    bash -c 'cmake --preset sanitizers >/dev/null && cmake --build build-asan -j "$1"' _ "$jobs" &&
    stage "tests: sanitizers" 0 \
      ctest --test-dir build-asan --output-on-failure -j "$((jobs + 1))"
}
debug_lane_rest() {
  local status=0
  # The Wine cases run in the Windows lane, once its programs are built.
  stage "tests: debug" 0 ctest --test-dir build --output-on-failure -j "$((jobs + 1))" -LE wine ||
    status=1
  stage "fuzz" 0 bash scripts/test.d/fuzz.sh || status=1
  stage "package" "$build_nice" bash scripts/test.d/usb-package.sh || status=1
  return "$status"
}
windows_lane() {
  stage "build: Windows programs" "$build_nice" bash scripts/test.d/windows.sh build &&
    stage "tests: Windows programs under Wine" 0 bash scripts/test.d/windows.sh test
}
# The debug build's configuration comes first: the Wine cases are registered there.
stage "configure: debug" 0 cmake --preset debug || {
  print_times
  exit 1
}
pids=()
windows_lane &
pids+=($!)

failed=0
if stage "build: debug" 0 cmake --build build -j "$jobs"; then
  stage "kernel" 0 bash scripts/test.d/kernel.sh &
  pids+=($!)
  debug_lane_rest &
  pids+=($!)
  sanitizer_lane_rest || failed=1
else
  failed=1
fi
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
print_times
if [ "$failed" -ne 0 ]; then
  echo "== FAILED: $(awk -F'\t' '$3 != 0 {printf "%s%s", sep, $4; sep=", "}' "$logs/times")"
  exit 1
fi
echo "== every stage passed"
