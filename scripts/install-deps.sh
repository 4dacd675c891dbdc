#!/usr/bin/env bash
# Installs what building and testing the updater needs, from Debian's packages: every package that
# any stage of the test command uses (the stages only check that theirs are there).
# bash scripts/install-deps.sh [--builds|--later]: all of them, or one of the two groups below (the
# test command installs the later group beside the builds).
set -euo pipefail
# The builds, their ctest runs (Wine's cases are listed at configure time) and the static analysis.
builds=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev nettle-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  libusb-1.0-0-dev umockdev libumockdev-dev
  g++-mingw-w64-x86-64
  python3 python3-pexpect clang-tidy
)
# What only later stages run: Wine, the package's check, the kernel stage's guest, the benchmarks.
later=(
  wine64 xvfb lintian
  qemu-system-x86 busybox-static udev cpio
  valgrind
)
case ${1:-} in
  --builds) packages=("${builds[@]}") ;;
  --later) packages=("${later[@]}") ;;
  "") packages=("${builds[@]}" "${later[@]}") ;;
  *)
    echo "usage: bash scripts/install-deps.sh [--builds|--later]" >&2
    exit 2
    ;;
esac
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
