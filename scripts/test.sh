#!/usr/bin/env bash
# Sets up, builds every configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== build: debug"
cmake --preset debug >/dev/null
cmake --build build -j "$jobs"
echo "== build: address and undefined-behaviour sanitizers"
cmake --preset sanitizers >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests: debug"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== tests: sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Further stages (the Windows build under Wine, fuzzing, packaging), one script each.
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== stage: $(basename "$stage" .sh)"
  bash "$stage"
done
