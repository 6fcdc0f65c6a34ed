#!/bin/sh
# Usage: boot.sh [--dtb FILE] [--pending FILE] KERNEL INITRAMFS LOG TIMEOUT_SECONDS EXPECTED_PACKAGES QEMU_SMP PLAN
# Boots the arm64 kernel with the initramfs on qemu-system-aarch64 (virt machine, GICv3 so that
# more than 8 CPUs are allowed, serial console only) and judges the console output: the kernel
# must report the expected physical package ids ("0,0,0,1,1,1,2,2,2"), every run of PLAN must
# have a PASS verdict, and /init must reach its end, all within the time-out. Exits 0 only then.
# With --dtb the machine boots with that device tree (made by make-dtb.sh) instead of its own.
# With --pending, FILE lists runs of PLAN ("NAME BEHAVIOUR...") that expect library behaviour not
# built yet: each still needs a verdict, and its verdict is shown, but a FAIL does not count.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/machine.sh"
dtb_option="" pending=/dev/null
while [ $# -gt 0 ]; do
  case "$1" in
    --dtb) dtb_option="-dtb $2"; shift 2 ;;
    --pending) pending=$2; shift 2 ;;
    *) break ;;
  esac
done
kernel=$1 initramfs=$2 log=$3 limit=$4 expected_packages=$5 smp=$6 plan=$7

status=0
timeout --foreground -k 5 "$limit" qemu-system-aarch64 \
  -machine "$machine" -cpu "$machine_cpu" -smp "$smp" -m "$machine_memory" \
  -nographic -nic none -no-reboot $dtb_option \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyAMA0 panic=-1 quiet" </dev/null >"$log" 2>&1 || status=$?
# Serial output ends lines with CR LF.
tr -d '\r' < "$log" > "$log.txt"

failed=0
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "boot -smp $smp: timed out after $limit s" >&2
  failed=1
elif [ "$status" != 0 ]; then
  echo "boot -smp $smp: qemu-system-aarch64 exited with $status" >&2
  failed=1
fi
topology=$(sed -n 's/^COHPROBE-TOPOLOGY //p' "$log.txt")
if [ "$topology" != "cpus=$(echo "$expected_packages" | tr ',' '\n' | wc -l) packages=$expected_packages" ]; then
  echo "boot -smp $smp: kernel topology '${topology:-none}', expected packages $expected_packages" >&2
  failed=1
else
  echo "boot -smp $smp: kernel topology $topology"
fi
# Every run of the plan must have exactly one verdict, and it must be PASS.
for name in $(grep -v '^#' "$plan" | awk 'NF {print $1}'); do
  verdict=$(sed -n "s/^COHPROBE-VERDICT $name //p" "$log.txt")
  waits_for=$(awk -v name="$name" '$1 == name {$1 = ""; print substr($0, 2)}' "$pending")
  case "$verdict" in
    "PASS 0") echo "boot -smp $smp: $name PASS${waits_for:+ (pending on $waits_for: it holds now)}" ;;
    "") echo "boot -smp $smp: $name has no verdict" >&2; failed=1 ;;
    *)
      if [ -n "$waits_for" ]; then
        echo "boot -smp $smp: $name $verdict, not counted: pending on $waits_for"
        sed -n "/^COHPROBE-RUN $name:/,/^COHPROBE-VERDICT $name /p" "$log.txt" | grep 'FAILED' | head -n 12 | sed 's/^/    /'
        continue
      fi
      echo "boot -smp $smp: $name $verdict" >&2
      failed=1
      # What the run printed: a check's comparisons, the kernel's state and what was expected.
      sed -n "/^COHPROBE-RUN $name:/,/^COHPROBE-VERDICT $name /p" "$log.txt" | head -n 80 | sed 's/^/    /' >&2
      ;;
  esac
done
if ! grep -qx "COHPROBE-END" "$log.txt"; then
  echo "boot -smp $smp: /init did not reach its end" >&2
  failed=1
fi
if [ "$failed" != 0 ]; then
  echo "---- console of the machine (-smp $smp), last 150 lines ----" >&2
  tail -n 150 "$log.txt" >&2
  exit 1
fi
