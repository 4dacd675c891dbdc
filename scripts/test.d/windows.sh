#!/usr/bin/env bash
# The Windows programs: cross-built with mingw-w64 (vkupdate.exe, vkupdate-sim.exe, statically
# linked) and run under Wine by the wine test group of the debug build.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

echo "== build: Windows programs (mingw-w64)"
cmake -S . -B build-mingw -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake >/dev/null
cmake --build build-mingw -j "$jobs"

echo "== tests: Windows programs under Wine"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVKUPDATE_WINDOWS_BUILD_DIR="$PWD/build-mingw" >/dev/null
cmake --build build -j "$jobs" --target windows_key_events_test
ctest --test-dir build --output-on-failure -j "$jobs" -L wine
