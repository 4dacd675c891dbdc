#!/usr/bin/env bash
# Static analysis: clang-tidy with the checks of .clang-tidy over the updater's own sources (the
# programs, their platform layers, the driver tables and the simulated recorder; the tests are
# left to their own runs). Any finding fails, with clang-tidy's report of it.
#   linux:   every such source of the Linux build, from the debug build's compile commands
#            (build/, configured by the debug preset when it is not yet)
#   windows: the sources that only the Windows programs compile, parsed for Windows with
#            mingw-w64's headers, from a configuration of the cross build of its own
#            (build-tidy-windows/, configured only: nothing is built)
# bash scripts/tidy.sh [linux|windows] (both when no argument is given). TIDY_JOBS sets how many
# files are checked at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TIDY_JOBS:-$(nproc)}
what=${1:-all}

# sources DIR REGEX: the sources in DIR's compile commands whose path below the root matches
# REGEX, the ones that take longest first (they include the option and JSON libraries), so that
# the parallel runs end together.
sources() {
  python3 - "$root" "$1/compile_commands.json" "$2" <<'EOF'
import json, re, sys
root, database, pattern = sys.argv[1], sys.argv[2], re.compile(sys.argv[3])
files = sorted({entry["file"] for entry in json.load(open(database))})
files = [f for f in files if f.startswith(root + "/") and pattern.fullmatch(f[len(root) + 1:])]
heavy = ("sim_options", "sim_option_values", "sim_state", "sim_report", "files")
files.sort(key=lambda f: not any(f"/{name}.cpp" in f for name in heavy))
print("\n".join(files))
EOF
}

# check DIR EXTRA_ARGUMENT... < FILES: clang-tidy on each file, JOBS at once.
check() {
  local dir=$1
  shift
  # The analyzer follows calls into the program's own functions, not into the methods of the
  # option and JSON libraries: their paths cost the most (a file of options, 40 s instead of 15)
  # and are not this program's to mend.
  local extra=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang
    --extra-arg=ipa=basic-inlining)
  for argument in "$@"; do extra+=("--extra-arg=$argument"); done
  # clang's count of the warnings it kept quiet (the libraries' headers) says nothing here.
  xargs -P "$jobs" -n 1 clang-tidy -p "$dir" --quiet "${extra[@]}" 2>&1 |
    { grep -v '^[0-9]* warnings\? generated\.$' || true; }
}

status=0
if [ "$what" != windows ]; then
  [ -f build/compile_commands.json ] || cmake --preset debug >/dev/null
  files=$(sources build '(app|link|platform|protocol|sim|update)/.*\.cpp')
  echo "-- clang-tidy: $(wc -l <<<"$files") sources of the Linux build"
  check build <<<"$files" || status=1
fi
if [ "$what" != linux ]; then
  dir=build-tidy-windows
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >/dev/null
  # clang finds mingw-w64's C headers by itself, its C++ library's where the cross compiler has
  # them.
  includes=()
  while read -r folder; do
    includes+=("-isystem$folder")
  done < <(x86_64-w64-mingw32-g++ -std=c++20 -E -x c++ -v - </dev/null 2>&1 |
    sed -n 's|^ \(/.*/include/c++[^ ]*\)$|\1|p')
  files=$(sources "$dir" '(platform/windows/.*|link/ezusb_steps|app/main_windows)\.cpp')
  echo "-- clang-tidy: $(wc -l <<<"$files") sources that only the Windows build compiles"
  check "$dir" "${includes[@]}" <<<"$files" || status=1
fi
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above (fix them, or suppress one with NOLINT(check) and its reason)"
  exit 1
fi
echo "clang-tidy: no findings"
