#!/usr/bin/env bash
# Sets up, builds and runs the updater against a simulated recorder (boot loader 1.0, firmware
# 1.3, serial ABCDE12345). Extra arguments go to vkupdate-sim, for instance --boot-loader 2.0.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKUPDATE_TESTS=OFF >/dev/null
cmake --build build-release --target vkupdate-sim
exec ./build-release/vkupdate-sim "$@"
