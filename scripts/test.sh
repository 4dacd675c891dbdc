#!/usr/bin/env bash
# Sets up, builds every configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== build: debug"
cmake --preset debug >/dev/null
cmake --build build -j "$jobs"
# The kernel stage spends most of its time in its guest's own waits (restarts, timeouts): it runs
# beside the sanitizer build and the ctest runs, and its output follows theirs.
kernel_log=$(mktemp)
bash scripts/test.d/kernel.sh >"$kernel_log" 2>&1 &
kernel_pid=$!
stop_kernel_stage() {
  kill "$kernel_pid" 2>/dev/null || true
  wait "$kernel_pid" 2>/dev/null || true
  rm -f "$kernel_log"
}
trap stop_kernel_stage EXIT

echo "== build: address and undefined-behaviour sanitizers"
cmake --preset sanitizers >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests: debug"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== tests: sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== stage: kernel (ran beside the tests above)"
kernel_status=0
wait "$kernel_pid" || kernel_status=$?
cat "$kernel_log"
[ "$kernel_status" -eq 0 ]

# Further stages (the Windows build under Wine, fuzzing, packaging), one script each.
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  [ "$(basename "$stage")" = kernel.sh ] && continue
  echo "== stage: $(basename "$stage" .sh)"
  bash "$stage"
done
