#!/bin/sh
# Usage: make-dtb.sh LAYOUT OUTPUT   (LAYOUT: sockets or clusters)
# Compiles the device tree of a phone of 4 + 3 + 1 CPUs for the emulated machine of boot.sh: the
# virt machine's own tree (dumped by qemu-system-aarch64 with 8 CPUs, decompiled with dtc), with
# dt/phone-4-3-1.dtsi (clocks, operating points, idle states) and the CPU map of the layout,
# dt/cpu-map-LAYOUT.dtsi, laid over it. Also writes OUTPUT.dts, the source it compiled.
set -eu
layout=$1 output=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/machine.sh"
case "$layout" in
  sockets|clusters) ;;
  *) echo "make-dtb: unknown layout '$layout' (sockets or clusters)" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/cohprobe-dtb.XXXXXX")
trap 'rm -rf "$work"' EXIT

qemu-system-aarch64 -machine "$machine,dumpdtb=$work/virt.dtb" -cpu "$machine_cpu" -smp 8 \
  -m "$machine_memory" -nographic -nic none >/dev/null 2>&1 </dev/null || true
if [ ! -s "$work/virt.dtb" ]; then
  echo "make-dtb: qemu-system-aarch64 dumped no device tree" >&2
  exit 1
fi
dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb"
{
  cat "$work/virt.dts"
  cat "$here/dt/phone-4-3-1.dtsi" "$here/dt/cpu-map-$layout.dtsi"
} > "$output.dts"
# Warnings are about the virt machine's own nodes (unit names, interrupt providers), not ours.
dtc -q -I dts -O dtb -o "$output" "$output.dts"
