#!/bin/sh
# Usage: 30-arm64-kernel.sh TOP BUILD
# The pair tests and the command end to end on a real arm64 Linux kernel: Debian's arm64 kernel
# under qemu-system-aarch64, booted with an initramfs that holds busybox, the AArch64 programs of
# the cross build (BUILD-aarch64, made by the qemu-user stage) and their libraries. It boots
# twice, with three packages of three CPUs and with two packages of four; /init runs the engine
# tests, a single-pair run and a pressure run, each for a short time (emulated CPUs are slow),
# and the console must show a PASS verdict for each.
set -eu
top=$1 build=$2
xbuild=$build-aarch64
cache=$build/arm64-packages
work=$build/arm64-kernel
started=$(date +%s)

if [ ! -x "$xbuild/cohprobe" ] || [ ! -x "$xbuild/tests/engine/engine_test" ]; then
  echo "no cross build in $xbuild: the qemu-user stage must come first" >&2
  exit 1
fi
"$top/scripts/arm64/fetch-packages.sh" "$cache"

mkdir -p "$work"
# The engine tests whose sub process is lost wait out their time limits (ten seconds and more,
# half a minute in all); they run in the first machine only.
long_waits='LostSub.a_stopped_sub_is_given_up_after_ten_seconds_then_killed'
long_waits="$long_waits:LostSub.a_sub_that_ignores_sigquit_is_killed_after_the_polls_and_the_result_stands"
write_plan() { # file engine-test-arguments
  cat > "$1" <<PLAN
# NAME COMMAND ARGS... (run by /init of the test machine, one verdict each)
engine_test engine_test --gtest_brief=1 --gtest_color=no $2
single_pair cohprobe 0 0 3 2
pressure cohprobe 1 x y 2
PLAN
}
write_plan "$work/plan-3x3" ""
write_plan "$work/plan-2x4" "--gtest_filter=-$long_waits"
for shape in 3x3 2x4; do
  "$top/scripts/arm64/make-initramfs.sh" "$work/initramfs-$shape.cpio.gz" "$cache" "$xbuild" "$work/plan-$shape" \
    "$xbuild/tests/engine/engine_test"
done

status=0
"$top/scripts/arm64/boot.sh" "$cache/vmlinuz" "$work/initramfs-3x3.cpio.gz" "$work/console-3x3.log" 420 \
  0,0,0,1,1,1,2,2,2 9,sockets=3,cores=3 "$work/plan-3x3" || status=1
echo "machine with 3 packages of 3 CPUs done after $(( $(date +%s) - started )) s"
"$top/scripts/arm64/boot.sh" "$cache/vmlinuz" "$work/initramfs-2x4.cpio.gz" "$work/console-2x4.log" 420 \
  0,0,0,0,1,1,1,1 8,sockets=2,cores=4 "$work/plan-2x4" || status=1
if [ "$status" != 0 ]; then
  echo "arm64 kernel stage failed (consoles in $work)" >&2
  exit 1
fi
echo "arm64 kernel stage passed in $(( $(date +%s) - started )) s"
