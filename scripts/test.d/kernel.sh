#!/usr/bin/env bash
# vkupdate through a real Linux USB stack: boots Debian's own kernel under QEMU, with the
# simulated recorder served as a USB gadget on dummy_hcd (a host and a device controller in the
# same guest) and a real udevd, and runs every scenario of tests/gadget in that one boot.
# Prints each scenario's verdict and "N passed, M failed"; fails when a scenario fails or the
# guest does not come up. One scenario: bash scripts/test.d/kernel.sh SCENARIO (a gtest filter,
# for instance 'Kernel.Hotplug*').
# --build-only builds the stage's programs and stops; --built runs the stage with the programs as
# they are (the test command builds them first, and builds the rest of build/ meanwhile).
set -euo pipefail
cd "$(dirname "$0")/../.."
step=all
case ${1:-} in
  --build-only | --built)
    step=${1#--}
    shift
    ;;
esac
filter=${1:-}
build=build
work=build-kernel
cache=$work/cache
mkdir -p "$cache"

say() { echo "kernel: $*"; }
fail() {
  echo "kernel: $*" >&2
  exit 1
}

# --- The programs ------------------------------------------------------------------------------
if [ "$step" != built ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset debug >/dev/null
  fi
  if ! cmake --build "$build" -j 2 --target vkupdate vkupdate-sim vkupdate-gadget kernel_scenarios \
    >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    fail "the programs do not build"
  fi
fi
[ "$step" != build-only ] || exit 0

# --- What the stage needs from Debian: never the kernel itself on this machine ---------------
# The packages come from scripts/install-deps.sh; the kernel package is only downloaded.
packages=(qemu-system-x86 busybox-static udev cpio)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] ||
  fail "missing packages: ${missing[*]} (bash scripts/install-deps.sh installs them)"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
if [ -z "$kernel_package" ]; then
  "${sudo_cmd[@]}" apt-get update -qq
  kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
fi
[ -n "$kernel_package" ] || fail "no kernel package behind linux-image-amd64"
deb=$(ls "$cache/${kernel_package}"_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
  say "downloading $kernel_package"
  (cd "$cache" && apt-get download -q "$kernel_package" >/dev/null 2>&1) ||
    fail "cannot download $kernel_package"
  deb=$(ls "$cache/${kernel_package}"_*.deb | head -n1)
fi
unpacked=$cache/${kernel_package}
if [ ! -d "$unpacked/boot" ]; then
  rm -rf "$unpacked.tmp"
  dpkg-deb -x "$deb" "$unpacked.tmp"
  mv "$unpacked.tmp" "$unpacked"
fi
vmlinuz=$(ls "$unpacked"/boot/vmlinuz-* | head -n1)
modules=$(ls -d "$unpacked"/lib/modules/* | head -n1)

# --- The guest's initramfs: busybox, udevd, the programs and the libraries they link ----------
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib/modules,lib/systemd,etc/udev/rules.d,lib/udev/rules.d,proc,sys,dev,run,tmp,home/user}
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
programs=("$build/vkupdate" "$build/vkupdate-sim" "$build/tests/vkupdate-gadget"
  "$build/tests/kernel_scenarios")
binaries=(/lib/systemd/systemd-udevd /bin/udevadm "${programs[@]}")
cp /lib/systemd/systemd-udevd "$root/lib/systemd/"
cp /bin/udevadm "$root/usr/bin/"
cp "${programs[@]}" "$root/usr/bin/"
for library in $(ldd "${binaries[@]}" 2>/dev/null | grep -o '/[^ ]*\.so[^ ]*' | sort -u); do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
mkdir -p "$root/lib64"
cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
for module in usb-common usbcore udc-core dummy_hcd configfs libcomposite usb_f_fs; do
  file=$(find "$modules" -name "$module.ko*" | head -n1)
  [ -n "$file" ] || fail "the kernel package has no module $module"
  case "$file" in
    *.ko.xz) xz -dc "$file" >"$root/lib/modules/$module.ko" ;;
    *.ko.zst) zstd -qdc "$file" >"$root/lib/modules/$module.ko" ;;
    *) cp "$file" "$root/lib/modules/$module.ko" ;;
  esac
done
# udev as a Debian system has it for USB devices, and the rule that the package ships.
cp /lib/udev/rules.d/50-udev-default.rules "$root/lib/udev/rules.d/"
cp packaging/60-vkupdate.rules "$root/lib/udev/rules.d/"
printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/home/user:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nuser:x:1000:\nplugdev:x:46:\n' >"$root/etc/group"
cp tests/gadget/guest/init "$root/init"
chmod 755 "$root/init"
initrd=$work/initrd.cpio.gz
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd"

# --- One boot, every scenario ------------------------------------------------------------------
console=$work/console.txt
say "booting $(basename "$vmlinuz") under QEMU (no KVM: emulated, every timing is the guest's)"
start=$(date +%s)
qemu_pid=
stop_qemu() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
}
trap stop_qemu EXIT
# Ended from outside (the test command stopping early): the guest goes too.
trap 'exit 143' TERM INT
qemu-system-x86_64 -accel tcg -smp 1 -m 768 -nographic -no-reboot -nodefaults -serial stdio \
  -kernel "$vmlinuz" -initrd "$initrd" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 vkscenarios=$filter" \
  </dev/null >"$console" 2>&1 &
qemu_pid=$!
# A bound far above the scenarios' own, so that a hung guest cannot hold the test command.
limit=${KERNEL_STAGE_LIMIT_S:-600}
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ $(($(date +%s) - start)) -ge "$limit" ]; then
    say "the guest did not finish within $limit s"
    stop_qemu
    break
  fi
  sleep 1
done
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
elapsed=$(($(date +%s) - start))
tr -d '\r' <"$console" >"$console.clean"
mv "$console.clean" "$console"

grep -q '^guest: up' "$console" || {
  tail -n 40 "$console" >&2
  fail "the guest did not come up (console in $console)"
}
grep '^scenario ' "$console" || true
passed=$(grep -c '^scenario .*: passed' "$console" || true)
failed=$(grep -c '^scenario .*: failed' "$console" || true)
grep -q '^guest: scenarios ended' "$console" || {
  failed=$((failed + 1))
  say "the guest ended before its scenarios did (console in $console)"
}
[ "$passed" -gt 0 ] || [ "$failed" -gt 0 ] || failed=1
if [ "$failed" -gt 0 ]; then
  grep -v '^scenario ' "$console" | tail -n 200 >&2
fi
grep '^measure: ' "$console" | sed 's/^measure: /kernel: /' || true
say "one boot, $elapsed s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
