#!/usr/bin/env bash
# Sets up, builds every configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, printed at the end whether the run passes or not.
stage_names=()
stage_times=()
stage_name="set-up"
stage_start=$SECONDS
begin_stage() {
  stage_names+=("$stage_name")
  stage_times+=($((SECONDS - stage_start)))
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1"
}
print_stage_times() {
  stage_names+=("$stage_name")
  stage_times+=($((SECONDS - stage_start)))
  echo "== stage times (wall seconds)"
  for i in "${!stage_names[@]}"; do
    printf '%6d  %s\n' "${stage_times[$i]}" "${stage_names[$i]}"
  done
  [ -z "${kernel_seconds:-}" ] || printf '%6d  %s\n' "$kernel_seconds" "kernel (beside the above)"
  printf '%6d  %s\n' "$SECONDS" "whole run"
}

bash scripts/install-deps.sh
jobs=$(nproc)

begin_stage "build: debug"
cmake --preset debug >/dev/null
cmake --build build -j "$jobs"
# The kernel stage spends most of its time in its guest's own waits (restarts, timeouts): it runs
# beside the sanitizer build and the ctest runs, and its output follows theirs.
kernel_log=$(mktemp)
kernel_started=$SECONDS
bash scripts/test.d/kernel.sh >"$kernel_log" 2>&1 &
kernel_pid=$!
stop_kernel_stage() {
  kill "$kernel_pid" 2>/dev/null || true
  wait "$kernel_pid" 2>/dev/null || true
  rm -f "$kernel_log"
  print_stage_times
}
trap stop_kernel_stage EXIT

begin_stage "build: address and undefined-behaviour sanitizers"
cmake --preset sanitizers >/dev/null
cmake --build build-asan -j "$jobs"

begin_stage "tests: debug"
ctest --test-dir build --output-on-failure -j "$jobs"
begin_stage "tests: sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

begin_stage "stage: kernel (waited for; it ran beside the stages above)"
kernel_status=0
wait "$kernel_pid" || kernel_status=$?
kernel_seconds=$((SECONDS - kernel_started))
cat "$kernel_log"
[ "$kernel_status" -eq 0 ]

# Further stages (the Windows build under Wine, fuzzing, packaging), one script each.
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  [ "$(basename "$stage")" = kernel.sh ] && continue
  begin_stage "stage: $(basename "$stage" .sh)"
  bash "$stage"
done
