#!/bin/sh
# Usage: make-initramfs.sh [--musl-bundle DIR] [--musl-program FILE]... OUTPUT CACHE_DIR CROSS_BUILD_DIR PLAN [TEST_PROGRAM...]
# Builds a gzip-compressed cpio (newc) initramfs for the arm64 kernel under emulation: busybox,
# the /init of this directory with PLAN as /plan (what /init runs), the cohprobe command with
# libcohprobe.so and the stand-in libraries from the cross build, the given test programs under
# /tests, and every shared library they need from the AArch64 runtime
# (/usr/aarch64-linux-gnu/lib), the kernel modules of the cache (CACHE_DIR/modules, loaded by /init
# in the order of its file "order") and the check script kernel-check. Nothing else is in it: the
# machine needs no disk and no network.
#
# With --musl-bundle, the unpacked bundle DIR of the musl build goes under /opt as it is, with
# musl's loader at /lib/ld-musl-aarch64.so.1 and an empty /etc/ld-musl-aarch64.path: musl's
# default search path then holds nothing, in particular not /lib, where the glibc runtime lives,
# so the bundle's programs find their libraries through their own run paths or not at all. Each
# --musl-program FILE (a host program built against the bundle) goes to /opt/musl-programs.
set -eu
musl_bundle="" musl_programs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --musl-bundle) musl_bundle=$2; shift 2 ;;
    --musl-program) musl_programs="$musl_programs $2"; shift 2 ;;
    *) break ;;
  esac
done
output=$1 cache=$2 cross=$3 plan=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
sysroot_lib=/usr/aarch64-linux-gnu/lib
musl_libc=/usr/lib/aarch64-linux-musl/libc.so
strip_tool=aarch64-linux-gnu-strip
readelf_tool=aarch64-linux-gnu-readelf

root=$(mktemp -d "${TMPDIR:-/tmp}/cohprobe-initramfs.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/lib" "$root/tests" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/run"

cp "$cache/busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$plan" "$root/plan"
# mktemp makes the root 0700: in the guest, a test that drops to an unprivileged user (the full
# signal queue) could then resolve no path at all.
chmod 755 "$root" "$root/init" "$root/bin/busybox"

# Programs are stripped: the machine has no debugger, and a smaller image boots faster.
add_program() { # source destination
  cp "$1" "$2"
  "$strip_tool" --strip-debug "$2"
}
add_program "$cross/cohprobe" "$root/bin/cohprobe"
# The runner, for the checks that go through it (its self-check).
[ ! -e "$cross/cohprobe-run" ] || add_program "$cross/cohprobe-run" "$root/bin/cohprobe-run"
for library in "$cross"/libcohprobe.so* "$cross"/compat/libhilog.so* "$cross"/compat/libsec_shared.so*; do
  [ -e "$library" ] || continue
  if [ -L "$library" ]; then
    cp -P "$library" "$root/lib/"
  else
    add_program "$library" "$root/lib/$(basename "$library")"
  fi
done
for program in "$@"; do
  add_program "$program" "$root/tests/$(basename "$program")"
done

# Every library that a program or library needs, found in the runtime of the target; the loader
# itself is found the same way through the programs' interpreter.
needed_of() {
  "$readelf_tool" -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
changed=1
while [ "$changed" = 1 ]; do
  changed=0
  for object in "$root"/bin/cohprobe "$root"/bin/cohprobe-run "$root"/tests/* "$root"/lib/*; do
    [ -f "$object" ] || continue
    for library in $(needed_of "$object"); do
      [ -e "$root/lib/$library" ] && continue
      if [ -e "$sysroot_lib/$library" ]; then
        cp -L "$sysroot_lib/$library" "$root/lib/$library"
        changed=1
      else
        echo "make-initramfs: $object needs $library, which is neither built nor in $sysroot_lib" >&2
        exit 1
      fi
    done
  done
done
interpreter=$("$readelf_tool" -l "$root/bin/cohprobe" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
case "$interpreter" in
  /lib/*) cp -L "$sysroot_lib/$(basename "$interpreter")" "$root$interpreter" ;;
  *) echo "make-initramfs: unexpected program interpreter '$interpreter'" >&2; exit 1 ;;
esac

for script in with-thermal-zones kernel-check; do
  cp "$here/$script" "$root/bin/$script"
  chmod 755 "$root/bin/$script"
done
if [ -d "$cache/modules" ]; then
  cp -r "$cache/modules" "$root/modules"
fi
if [ -n "$musl_bundle" ]; then
  mkdir -p "$root/opt/musl-programs" "$root/etc"
  cp -a "$musl_bundle" "$root/opt/"
  cp -L "$musl_libc" "$root/lib/ld-musl-aarch64.so.1"
  : > "$root/etc/ld-musl-aarch64.path"
  for program in $musl_programs; do
    cp "$program" "$root/opt/musl-programs/"
  done
fi

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$output.tmp"
mv "$output.tmp" "$output"
echo "initramfs $output: $(du -k "$output" | cut -f1) KiB, tests: $(cd "$root/tests" && ls | tr '\n' ' ')"
