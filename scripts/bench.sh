#!/usr/bin/env bash
# Builds the Release configuration and prints every performance figure of the updater: the
# benchmarks (medians of several repetitions), the exchanges of each update path with their time on
# a full-speed USB bus, the CPU time used while waiting, and instruction counts under callgrind; on
# the simulated recorder, and through libusb against the emulated USB device of the USB tests.
# Options: --quick takes fewer repetitions and shorter windows.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=5
runs=5
window_ms=2000
if [ "${1:-}" = "--quick" ]; then
  repetitions=3
  runs=3
  window_ms=1000
fi
bash scripts/install-deps.sh
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKUPDATE_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target benchmarks vkupdate-sim >/dev/null

echo "== exchanges of a whole update on the simulated recorder, and their full-speed wire time"
echo "   (control/bulk: transfers; *_data: payload bytes; +descr_ms: extra bus time if every"
echo "   descriptor read of the link's search went to the bus)"
"$build/bench/vk_wire_model"

echo
echo "== benchmarks (median of $repetitions repetitions)"
"$build/bench/vk_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_display_aggregates_only=true 2>/dev/null |
  grep -E '^(Benchmark|-+$)|_median' || true

echo
echo "== CPU while waiting"
"$build/bench/vk_wait_cpu" --program "$build/vkupdate-sim" --runs "$runs" --window-ms "$window_ms"

if [ -x build-mingw/vkupdate.exe ] || [ -f build-mingw/vkupdate.exe ]; then
  echo
  echo "== the Windows updater's waits under Wine (build-mingw; wake-ups include wineserver round trips)"
  python3 bench/wine_wait.py --windows-build "$PWD/build-mingw" --prefix "$PWD/$build/wine-prefix" \
    --windows "$runs" || true
fi

echo
echo "== instructions of one whole simulated update (callgrind, RunUpdater only)"
printf '%-14s %12s %12s %12s %9s\n' path total simulator updater vs_fw_only
declare -A updater
for path in firmware_only code_memory storage; do
  out=$(mktemp)
  LD_BIND_NOW=1 valgrind --tool=callgrind --collect-atstart=no --toggle-collect='RunUpdater()' \
    --callgrind-out-file="$out" "$build/bench/vk_wire_model" --path "$path" >/dev/null 2>&1
  total=$(awk '/^totals:/ {print $2}' "$out")
  # Inclusive cost of the simulated recorder's six driver steps: the model, not the updater.
  simulator=$(callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null |
    grep -E '::Sim(Open|ReadDescriptor|VendorRequest|BulkRead|BulkWrite|Close)\(' |
    awk '{gsub(",", "", $1); sum += $1} END {print sum + 0}')
  rm -f "$out"
  updater[$path]=$((total - simulator))
  ratio=$(awk -v a="${updater[$path]}" -v b="${updater[firmware_only]}" 'BEGIN {printf "%.2f", a / b}')
  printf '%-14s %12s %12s %12s %9s\n' "$path" "$total" "$simulator" "${updater[$path]}" "$ratio"
done

echo
echo "== through libusb against the emulated USB device (median of $repetitions repetitions)"
echo "   (Time: wall time of the whole run; off_bus_ms: the recorder off the bus while the program"
echo "   waited; on_bus_ms: the rest; program_cpu_ms: the program's user and system time; cpu_per_wire"
echo "   and on_bus_per_wire: against wire_ms; cpu_per_wall_s: CPU seconds per wall second of a wait)"
# The testbed's files go into the build tree.
TMPDIR="$PWD/$build/bench" "$build/bench/vk_bench_usb" --window_ms="$window_ms" \
  --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_counters_tabular=true 2>/dev/null |
  grep -E '^(Benchmark|-+$)|_median|ERROR' || true

echo
echo "== instructions of vkupdate in one whole update through libusb (callgrind), per library"
work=$(mktemp -d)
printf '#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file=%s/callgrind.out %s\n' \
  "$work" "$PWD/$build/vkupdate" >"$work/vkupdate"
chmod +x "$work/vkupdate"
printf '%-14s %10s %10s %10s %10s %10s %10s\n' path total vkupdate libusb libudev umockdev libc+ld
for path in firmware_only code_memory storage; do
  rm -f "$work/callgrind.out"
  TMPDIR="$PWD/$build/bench" "$build/bench/vk_bench_usb" --program="$work/vkupdate" \
    --benchmark_filter="WholeUpdate/$path/" >/dev/null 2>&1 || true
  if [ ! -s "$work/callgrind.out" ]; then
    echo "$path: no profile"
    continue
  fi
  # Self cost of every function, summed per shared object.
  callgrind_annotate --threshold=100 "$work/callgrind.out" 2>/dev/null |
    awk -v path="$path" '/^ *[0-9,]+ .*\]$/ {
        n = $1; gsub(",", "", n); o = $NF; sub(/^.*\//, "", o); sub(/\]$/, "", o); total += n
        if (o ~ /^vkupdate$/) a += n; else if (o ~ /^libusb/) b += n; else if (o ~ /^libudev/) c += n
        else if (o ~ /^libumockdev/) d += n; else if (o ~ /^(libc|ld-linux)/) e += n }
      END { printf "%-14s %10d %10d %10d %10d %10d %10d\n", path, total, a, b, c, d, e }'
done
rm -rf "$work"
