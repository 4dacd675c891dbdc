#!/usr/bin/env bash
# Sets up, builds and runs the updater against a simulated recorder (boot loader 1.0, firmware
# 1.3, serial ABCDE12345). Extra arguments go to vkupdate-sim, for instance --boot-loader 2.0.
# At the end it shows the simulated recorder as the run left it, read from vkupdate-sim's report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKUPDATE_TESTS=OFF >/dev/null
cmake --build build-release --target vkupdate-sim

# The report goes where the arguments say, or to a file of the demo's own.
report=""
previous=""
for arg in "$@"; do
  [ "$previous" = "--report" ] && report=$arg
  case $arg in --report=*) report=${arg#--report=} ;; esac
  previous=$arg
done
args=("$@")
if [ -z "$report" ]; then
  report=$(mktemp "${TMPDIR:-/tmp}/vkupdate-demo.XXXXXX.json")
  trap 'rm -f "$report"' EXIT
  args+=(--report "$report")
fi

status=0
./build-release/vkupdate-sim "${args[@]}" || status=$?
if [ -s "$report" ]; then
  python3 - "$report" <<'PY'
import json, sys
recorder = json.load(open(sys.argv[1]))["recorder"]
# The serial's own bytes up to the first zero byte, each control byte shown as "?", as the
# updater shows it.
serial = bytes.fromhex(recorder["serialHex"]).split(b"\0")[0]
serial = bytes(b"?"[0] if b < 0x20 or 0x7F <= b <= 0x9F else b for b in serial)
out = sys.stdout.buffer
out.write(b"\nThe simulated recorder after the run:\n")
out.write(b"  boot loader %s, firmware %s, serial number %s%s\n" % (
    recorder["bootLoaderVersion"].encode(), recorder["firmwareVersion"].encode(), serial,
    b" (bricked: it no longer starts)" if recorder["bricked"] else b""))
PY
fi
exit "$status"
