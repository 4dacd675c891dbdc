#!/usr/bin/env bash
# Sets up, builds every configuration and runs every test.
#
# What the builds need is installed first; what only later stages use (Wine, the kernel stage's
# guest, the package's check) installs beside the builds, and those stages await it.
# Every test that ctest runs is built once and runs once, in the address and undefined-behaviour
# sanitizer build. The debug build gives what the stages beside it need: the four programs that the
# kernel stage's guest runs, and the benchmark programs (built, not run). The Windows programs are
# cross-built, the fuzz targets and the package built by their own stages.
# The stages run in lanes side by side, so that the tests that mostly wait (terminals, restarts,
# time-outs, the kernel stage's guest, Wine) overlap the builds that compute:
#   1. build: sanitizers -> tests: sanitizers
#   2. build: the kernel stage's programs -> then side by side: the kernel stage, and
#      build: benchmarks -> fuzz -> package
#   3. build: Windows programs -> tests: Windows programs under Wine
#   4. static analysis (clang-tidy), at the lowest priority: it takes what the others leave
# Tests run at the normal priority, so a test's timing is the machine's, not the builds'. The
# builds that start stages of waiting come next, side by side: the sanitizer build (its tests), the
# kernel stage's programs (the guest) and the Windows programs (the Wine cases, which cost more than
# their own CPU time shows: the wineserver's). The builds that other stages have time to wait for
# (the benchmarks, the fuzz targets, the package) come last.
# Each stage's output is shown whole when it ends. At the end come each stage's start, wall time,
# CPU time and verdict, and the whole run's; the run fails when any stage fails.
#
# Every process that the run starts stays below it, whatever becomes of its parent (the command
# is a child subreaper, scripts/run_processes.py): the pseudo-terminal children, which start
# sessions of their own, and the wineservers too. Each stage runs in a session of its own. A run
# ended from outside (SIGTERM, SIGINT, SIGHUP) ends its stages and everything below them, and so
# does every run at its end, pass or fail; it signals each of its processes by PID, never a
# process group, so the caller's group is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${VKUPDATE_TEST_RUN:-}" != "$$" ]; then
  bash scripts/install-deps.sh --builds
  VKUPDATE_TEST_RUN=$$ exec python3 scripts/run_processes.py keep bash scripts/test.sh "$@"
fi
unset VKUPDATE_TEST_RUN
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# end_processes: ends whatever the run's stages started and is still running (a filter on its
# output would be one of them).
end_processes() {
  python3 scripts/run_processes.py end $$ 2>&1 || true
}
# Ended from outside: the stages and all below them go too, and the times so far are shown.
ended_from_outside() {
  trap - TERM INT HUP
  echo "== ended by SIG$1: ending every stage"
  end_processes
  print_times
  exit "$2"
}
trap 'ended_from_outside TERM 143' TERM
trap 'ended_from_outside INT 130' INT
trap 'ended_from_outside HUP 129' HUP
main_build_nice=5
side_build_nice=15
tidy_nice=19
run_start=$SECONDS

# stage NAME NICENESS COMMAND...: runs COMMAND at that priority in a session of its own, its
# output kept apart and shown whole when it ends, with its verdict. Where the kernel shares the CPU
# between sessions first (autogroup), the session's share gets the same priority, so that a
# build's session yields to the tests' as its processes do. Its CPU time is that of the processes
# that the stage's own shell waited for (a wineserver, which no stage waits for, is not counted).
stage() {
  local name=$1 niceness=$2
  shift 2
  local log="$logs/$(tr -c 'a-zA-Z0-9\n' '_' <<<"$name").log"
  local start=$((SECONDS - run_start)) status=0
  echo "== started: $name (at $start s)"
  setsid -w bash -c 'echo "$1" 2>/dev/null >/proc/self/autogroup
    nice -n "$1" "${@:3}"
    status=$?
    times >"$2"
    exit "$status"' stage "$niceness" "$log.cpu" "$@" >"$log" 2>&1 </dev/null || status=$?
  local end=$((SECONDS - run_start))
  # The second line of times: the children's user and system time, as 1m2.345s 0m6.789s.
  local cpu=$(awk -F'[ms ]' 'NR == 2 {printf "%d", $1 * 60 + $2 + $4 * 60 + $5 + 0.5}' "$log.cpu")
  printf '%s\t%s\t%s\t%s\t%s\n' "$start" "$end" "$status" "$cpu" "$name" >>"$logs/times"
  {
    flock 9
    echo "== $name: $([ "$status" -eq 0 ] && echo passed || echo "FAILED (exit $status)") in $((end - start)) s"
    cat "$log"
    echo "== end of $name"
  } 9>"$logs/print.lock"
  return "$status"
}

print_times() {
  echo "== stage times (seconds; wall times of different lanes overlap, CPU times add up)"
  printf '%6s %6s %6s  %s\n' start wall CPU stage
  [ -f "$logs/times" ] || touch "$logs/times"
  sort -n "$logs/times" | while IFS=$'\t' read -r start end status cpu name; do
    printf '%6d %6d %6d  %s%s\n' "$start" $((end - start)) "$cpu" "$name" \
      "$([ "$status" -eq 0 ] || echo " (FAILED)")"
  done
  printf '%6s %6d %6d  %s\n' "" $((SECONDS - run_start)) \
    "$(awk -F'\t' '{sum += $4} END {print sum + 0}' "$logs/times")" "whole run"
}

# The packages that only later stages use install beside the builds; those stages await them.
installs_lane() {
  local status=0
  stage "installs for the later stages" 0 bash scripts/install-deps.sh --later || status=$?
  echo "$status" >"$logs/installed.new"
  mv "$logs/installed.new" "$logs/installed"
  return "$status"
}
await_installs() {
  until [ -f "$logs/installed" ]; do sleep 1; done
  [ "$(cat "$logs/installed")" -eq 0 ]
}
sanitizer_lane() {
  stage "build: sanitizers" "$main_build_nice" cmake --build build-asan -j "$jobs" &&
    stage "tests: sanitizers" 0 \
      ctest --test-dir build-asan --output-on-failure -j "$((jobs + 1))"
}
debug_lane() {
  # The kernel stage's programs first: its guest, which mostly waits, runs beside the rest.
  stage "build: kernel stage programs" "$main_build_nice" \
    bash scripts/test.d/kernel.sh --build-only || return 1
  local status=0
  { await_installs && stage "kernel" 0 bash scripts/test.d/kernel.sh --built; } &
  local kernel=$!
  stage "build: benchmarks" "$side_build_nice" cmake --build build -j "$jobs" --target benchmarks ||
    status=1
  stage "fuzz" 0 bash scripts/test.d/fuzz.sh || status=1
  { await_installs && stage "package" "$side_build_nice" bash scripts/test.d/usb-package.sh; } ||
    status=1
  wait "$kernel" || status=1
  return "$status"
}
# clang-tidy needs only the configurations, not the builds; it takes what CPU the others leave.
tidy_lane() {
  stage "static analysis" "$tidy_nice" bash scripts/tidy.sh
}
windows_lane() {
  stage "build: Windows programs" "$main_build_nice" bash scripts/test.d/windows.sh build &&
    await_installs &&
    stage "tests: Windows programs under Wine" 0 bash scripts/test.d/windows.sh test
}

# Both Linux configurations come first: the Wine cases are registered in the debug one.
stage "configure" 0 bash -c 'cmake --preset debug >/dev/null && cmake --preset sanitizers >/dev/null' || {
  print_times
  exit 1
}
pids=()
for lane in installs_lane debug_lane sanitizer_lane windows_lane tidy_lane; do
  "$lane" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
# Whatever a stage left running (a program whose test was cut off, a wineserver) ends with the run.
end_processes
print_times
if [ "$failed" -ne 0 ]; then
  echo "== FAILED: $(awk -F'\t' '$3 != 0 {printf "%s%s", sep, $5; sep=", "}' "$logs/times")"
  exit 1
fi
echo "== every stage passed"
