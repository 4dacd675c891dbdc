#!/usr/bin/env bash
# Installs what building and testing the updater needs, from Debian's packages: every package that
# any stage of the test command uses (the stages only check that theirs are there).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev nettle-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  nlohmann-json3-dev libcli11-dev
  libusb-1.0-0-dev umockdev libumockdev-dev
  g++-mingw-w64-x86-64 wine64 xvfb
  python3-pexpect lintian clang-tidy
  qemu-system-x86 busybox-static udev cpio
)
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
