#!/bin/sh
# Usage: fetch-packages.sh CACHE_DIR
# Puts Debian's arm64 kernel image (CACHE_DIR/vmlinuz), the kernel's cpufreq-dt module and the
# modules it needs (CACHE_DIR/modules/, in load order in CACHE_DIR/modules/order) and a static
# arm64 busybox (CACHE_DIR/busybox) in the cache, from Debian's own package archive through apt.
# All are reused when present: the kernel package is large, and nothing here needs the newest one.
set -eu
cache=$1
mkdir -p "$cache"
if [ -s "$cache/vmlinuz" ] && [ -s "$cache/busybox" ] && [ -s "$cache/modules/order" ]; then
  echo "arm64 kernel and busybox from the cache: $(cat "$cache/kernel-package" 2>/dev/null || echo unknown)"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "fetching the arm64 packages needs root (dpkg --add-architecture, apt-get update)" >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -qq
fi
kernel_package=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
if [ -z "$kernel_package" ]; then
  apt-get update -qq
  kernel_package=$(apt-cache depends linux-image-arm64:arm64 | awk '/Depends: linux-image-/ {print $2; exit}')
fi
if [ -z "$kernel_package" ]; then
  echo "no arm64 kernel package found (apt-cache depends linux-image-arm64:arm64)" >&2
  exit 1
fi
kernel_package=${kernel_package%:arm64}

work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download sandbox user may not write into the build tree; the files are only unpacked.
(cd "$work" && apt-get download -q -o APT::Sandbox::User=root "$kernel_package:arm64" busybox-static:arm64)
kernel_deb=$(ls "$work"/linux-image-*_arm64.deb)
busybox_deb=$(ls "$work"/busybox-static_*_arm64.deb)

mkdir -p "$work/kernel" "$work/busybox"
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work/kernel" --wildcards './boot/vmlinuz-*' \
  './lib/modules/*/kernel/drivers/*'
# The package has no modules.dep (depmod makes it on installation): each module names what it
# needs in its own "depends=" entry, and those go first.
rm -rf "$cache/modules"
mkdir -p "$cache/modules"
add_module() { # module-name (as the kernel names it: underscores)
  file=$(find "$work/kernel/lib/modules" -name "*.ko" | while read -r candidate; do
    [ "$(basename "$candidate" .ko | tr - _)" = "$1" ] && echo "$candidate" && break
  done)
  if [ -z "$file" ]; then
    echo "the kernel package has no module $1" >&2
    exit 1
  fi
  grep -qx "$(basename "$file")" "$cache/modules/order" 2>/dev/null && return 0
  for needed in $(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p' | tr , ' '); do
    add_module "$needed"
  done
  cp "$file" "$cache/modules/"
  basename "$file" >> "$cache/modules/order"
}
add_module cpufreq_dt
dpkg-deb -x "$busybox_deb" "$work/busybox"
cp "$work"/kernel/boot/vmlinuz-* "$cache/vmlinuz.new"
cp "$work/busybox/bin/busybox" "$cache/busybox.new"
mv "$cache/vmlinuz.new" "$cache/vmlinuz"
mv "$cache/busybox.new" "$cache/busybox"
echo "$kernel_package $(dpkg-deb -f "$kernel_deb" Version)" > "$cache/kernel-package"
echo "fetched $(cat "$cache/kernel-package") and busybox-static $(dpkg-deb -f "$busybox_deb" Version)"
