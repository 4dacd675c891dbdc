#!/usr/bin/env bash
# Builds the Debian package of vkupdate as a user would (Release, cpack -G DEB) and checks what it
# holds: the program, the udev rule, the manual page, the changelog and copyright, and its
# dependency on libusb; the manual page, the changelog and the package name the program's version;
# lintian finds no error and no warning in it, and no hardening tag even when pedantic.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-package
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKUPDATE_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target vkupdate vkupdate_manpage vkupdate_changelog
rm -f "$dir"/vkupdate_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/vkupdate_*_*.deb)

fail() {
  echo "usb-package: $*" >&2
  exit 1
}

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
expected="./usr/bin/vkupdate ./usr/lib/udev/rules.d/60-vkupdate.rules ./usr/share/doc/vkupdate/changelog.gz ./usr/share/doc/vkupdate/copyright ./usr/share/man/man1/vkupdate.1.gz "
[ "$files" = "$expected" ] || fail "unexpected file list: $files"

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libusb-1.0-0' <<<"$depends" || fail "no dependency on libusb-1.0-0: $depends"
[ "$(dpkg-deb -f "$deb" Package)" = vkupdate ] || fail "wrong package name"

unpacked=$(mktemp -d "$dir/unpacked.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
cmp -s "$unpacked/usr/lib/udev/rules.d/60-vkupdate.rules" packaging/60-vkupdate.rules ||
  fail "the packaged udev rule differs from packaging/60-vkupdate.rules"
gunzip -c "$unpacked/usr/share/man/man1/vkupdate.1.gz" | cmp -s - "$dir/vkupdate.1" ||
  fail "the packaged manual page differs from the one made of packaging/vkupdate.1.in"
# The manual page, the changelog's latest entry and the package carry the version that the
# packaged program prints.
version=$("$unpacked/usr/bin/vkupdate" --version)
[ "$version" = "vkupdate $(dpkg-deb -f "$deb" Version)" ] ||
  fail "the package's version differs from the program's: $version"
title=$(gunzip -c "$unpacked/usr/share/man/man1/vkupdate.1.gz" | sed -n 1p)
grep -qF "\"$version\"" <<<"$title" || fail "the manual page's title does not name $version: $title"
latest=$(gunzip -c "$unpacked/usr/share/doc/vkupdate/changelog.gz" | sed -n 1p)
[[ "$latest" == "vkupdate (${version#vkupdate }) "* ]] ||
  fail "the changelog's latest entry is not for $version: $latest"
# The update images ride in the program file itself.
sections=$(objdump -h "$unpacked/usr/bin/vkupdate")
for image in FWC BRC BRC20; do
  grep -q "\.vkimage\.$image " <<<"$sections" || fail "the packaged program lacks the image $image"
done
if ! report=$(lintian --fail-on error,warning "$deb" 2>&1); then
  echo "$report" >&2
  fail "lintian finds errors or warnings in $deb"
fi
# Built with Debian's hardening flags: not even a pedantic or informational tag about them.
hardening=$(lintian --pedantic -I "$deb" 2>&1 | grep -i 'hardening' || true)
[ -z "$hardening" ] || fail "lintian finds the program built without hardening: $hardening"
# apt can install it as it stands (simulated: the machine is left as it is).
apt-get install -s -qq "./$deb" >/dev/null || fail "apt cannot install $deb"
echo "usb-package: $deb holds $files"
