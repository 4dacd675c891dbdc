#!/usr/bin/env bash
# The Windows programs: cross-built with mingw-w64 (vkupdate.exe, vkupdate-sim.exe, statically
# linked) and run under Wine by the wine test group of the debug build.
# bash scripts/test.d/windows.sh [build|test]: only the cross build, or only the Wine tests of
# the programs built before; both when no argument is given.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
what=${1:-all}

if [ "$what" != test ]; then
  echo "-- building the Windows programs (mingw-w64)"
  cmake -S . -B build-mingw -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake >/dev/null
  cmake --build build-mingw -j "$jobs"
fi

if [ "$what" != build ]; then
  echo "-- the Windows programs under Wine"
  # The cases are registered by the debug build's configuration; they need none of its programs.
  if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset debug >/dev/null
  fi
  # Run from build/tests, where they are registered: this ctest run keeps its temporary folder
  # (Testing/Temporary: the log, the test costs) there, apart from that of a run of the debug
  # tests in build/ (by hand, or a ctest run in build/ at the same time).
  ctest --test-dir build/tests --output-on-failure -j "$jobs" -L wine
fi
