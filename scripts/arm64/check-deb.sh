#!/bin/sh
# Usage: check-deb.sh DEB
# The .deb that cpack makes in the AArch64 glibc build: for arm64, holding the command, the
# libraries, the header and the manual page, and depending on a glibc at least as new as the
# newest symbol version that any of its programs and libraries needs (the dependency is written
# by hand in cmake/cohprobe-cpack.cmake, so a new glibc call must bring it up to date).
set -eu
deb=$1
readelf_tool=aarch64-linux-gnu-readelf

dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
failed=0
architecture=$(dpkg-deb -f "$deb" Architecture)
if [ "$architecture" != arm64 ]; then
  echo "check-deb: architecture '$architecture', expected arm64" >&2
  failed=1
fi
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/cohprobe ./usr/lib/libcohprobe.so.0 ./usr/lib/libhilog.so ./usr/lib/libsec_shared.so \
            ./usr/include/cohprobe.h ./usr/share/man/man1/cohprobe.1 ./usr/lib/pkgconfig/cohprobe.pc; do
  if ! echo "$contents" | grep -qx "$path"; then
    echo "check-deb: $path is not in the package" >&2
    failed=1
  fi
done

unpacked=$(mktemp -d "${TMPDIR:-/tmp}/cohprobe-deb.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
needed=$(find "$unpacked" -type f -exec "$readelf_tool" -V {} \; 2>/dev/null | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
stated=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
if [ -z "$needed" ] || [ -z "$stated" ]; then
  echo "check-deb: glibc version needed '${needed:-none found}', stated '${stated:-none}'" >&2
  failed=1
elif ! dpkg --compare-versions "$stated" ge "$needed"; then
  echo "check-deb: the programs need glibc $needed, the package depends on libc6 (>= $stated)" >&2
  failed=1
fi
if [ "$failed" != 0 ]; then
  exit 1
fi
echo "check-deb: $(basename "$deb") is for arm64, holds the command, libraries, header and manual page, and depends on libc6 (>= $stated), newest glibc symbol version needed $needed"
