#!/bin/sh
# Usage: make-dtb.sh LAYOUT OUTPUT
# Compiles the device tree of a phone for the emulated machine of boot.sh: the virt machine's own
# tree (dumped by qemu-system-aarch64 with 8 CPUs, decompiled with dtc), with the idle states of
# dt/idle-states.dtsi, the phone's frequency domains (clocks, operating points, the CPUs' links)
# and a CPU map laid over it. LAYOUT is one of
#   sockets      4 + 3 + 1 CPUs (dt/phone-4-3-1.dtsi), each cluster a socket (dt/cpu-map-sockets.dtsi);
#   clusters     4 + 3 + 1 CPUs, three clusters and no socket (dt/cpu-map-clusters.dtsi);
#   one-cluster  4 + 3 + 1 CPUs in three frequency domains, one cluster of all eight in the CPU map
#                (dt/cpu-map-one-cluster.dtsi), as most phones of recent years describe theirs;
#   four-domain  four frequency domains of 2 + 3 + 2 + 1 CPUs (dt/phone-2-3-2-1.dtsi), one cluster
#                of all eight in the CPU map.
# Also writes OUTPUT.dts, the source it compiled.
set -eu
layout=$1 output=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/machine.sh"
case "$layout" in
  sockets|clusters) domains=phone-4-3-1 cpu_map=$layout ;;
  one-cluster) domains=phone-4-3-1 cpu_map=one-cluster ;;
  four-domain) domains=phone-2-3-2-1 cpu_map=one-cluster ;;
  *) echo "make-dtb: unknown layout '$layout' (sockets, clusters, one-cluster or four-domain)" >&2; exit 2 ;;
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
  cat "$here/dt/idle-states.dtsi" "$here/dt/$domains.dtsi" "$here/dt/cpu-map-$cpu_map.dtsi"
} > "$output.dts"
# Warnings are about the virt machine's own nodes (unit names, interrupt providers), not ours.
dtc -q -I dts -O dtb -o "$output" "$output.dts"
