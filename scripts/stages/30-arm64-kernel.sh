#!/bin/sh
# Usage: 30-arm64-kernel.sh [TOP [BUILD]]
# The pair tests and the command end to end on a real arm64 Linux kernel: Debian's arm64 kernel
# under qemu-system-aarch64, booted with an initramfs that holds busybox, the AArch64 programs of
# the cross build (BUILD-aarch64, made by the qemu-user stage) and their libraries. It boots
# twice, with three packages of three CPUs and with two packages of four; /init runs the engine
# tests, a single-pair run and a pressure run, each for a short time (emulated CPUs are slow),
# and the console must show a PASS verdict for each.
#
# The same boots run the musl build (BUILD-musl, toolchain cmake/aarch64-linux-musl.cmake): its
# cpack bundle, unpacked into a folder of its own, with musl's loader and no glibc library on its
# search path. Its command runs a single-pair run and a pressure run, the example host program
# built against the unpacked bundle runs, and the loader lists where every library came from; each
# needs its PASS verdict. On the build machine every musl-built object is checked first: it needs
# no glibc library or symbol version and asks for musl's loader.
#
# Then the machine becomes a phone of 4 + 3 + 1 CPUs: device trees made by scripts/arm64/make-dtb.sh
# from the virt machine's own tree, in two layouts (each cluster a socket of its own; three
# clusters and no socket), give it the kernel's own cpufreq (the cpufreq-dt module of the kernel
# package: one policy per cluster), cpuidle (psci idle states, three, two and one per cluster) and
# hotplug. In one boot of each layout, scripts/arm64/kernel-check runs the command of each build
# (and the host calls of scripts/arm64/host-calls.c) and compares the kernel's own state, read back
# from sysfs and /proc, with what a run must do and leave; the layout without sockets also runs the
# runner's DVFS storm, judged by each policy's stats/trans_table and its restore, and prints the
# kernel's transitions a second in it and in a default pressure run. Two more phones boot as most
# phones of recent years describe themselves, all eight CPUs one cluster of the CPU map: the same three
# frequency domains 0-3, 4-6 and 7, and four domains 0-1, 2-4, 5-6 and 7. On them kernel-check
# looks at the pairs of a pressure run, every policy locked during it, the exact restore, a cap
# set before a run and a run killed with its guardian in its idle-state writes.
#
# Some of those checks expect library behaviour that is not built yet; pending_behaviours below
# names it, and boot.sh shows the verdict of a check that needs it without counting a failure.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands cmake make aarch64-linux-gnu-gcc aarch64-linux-gnu-readelf qemu-system-aarch64 dtc cpio gzip \
  apt-get dpkg-deb
xbuild=$build-aarch64
mbuild=$build-musl
cache=$build/arm64-packages
work=$build/arm64-kernel
need_made_by qemu-user "$xbuild/cohprobe" "$xbuild/tests/engine/engine_test"
[ -e /usr/lib/aarch64-linux-musl/musl-gcc.specs ] ||
  stage_fail "no musl for arm64 (./scripts/install-deps.sh $stage installs it)"
# Library behaviour that some checks of the phones expect and that is still being built. A check
# that needs a behaviour of this list runs and shows its verdict ("pending on ..."), but its
# failure does not fail the stage; once the library has a behaviour, its name leaves the list and
# its checks count. COHPROBE_ARM64_PENDING replaces the list (empty: every check counts).
#   clusters-from-policies  where the CPU map gives one cluster, the clusters of the cpufreq
#                           policies (one-cluster phone: pairs 0-4, 4-7, 7-0)
#   every-policy-swept      every policy of a cluster locked and restored (four-domain phone: the
#                           policies 2 and 5 of its mid cluster)
#   limits-as-found         the run's end gives each limit back as it found it: a cap stays
#   run-record              the record of a run's changes, by which "cohprobe 1 0 0 0" puts back a
#                           run killed together with its guardian
known_behaviours="clusters-from-policies every-policy-swept limits-as-found run-record"
# Every behaviour is built: each check counts. COHPROBE_ARM64_PENDING names some again, to see a
# check's verdict without counting it.
pending_behaviours=${COHPROBE_ARM64_PENDING-}
for behaviour in $pending_behaviours; do
  case " $known_behaviours " in
    *" $behaviour "*) ;;
    *) stage_fail "no behaviour '$behaviour' among: $known_behaviours" ;;
  esac
done
started=$(date +%s)
"$top/scripts/arm64/fetch-packages.sh" "$cache"
mkdir -p "$work"

# The musl build and its bundle, unpacked as a user would unpack it, and the example host program
# built against that unpacked bundle. On the machine the bundle lives under /opt.
bundle_archive=$("$top/scripts/arm64/make-musl-bundle.sh" "$top" "$mbuild")
bundle=$(basename "$bundle_archive" .tar.gz)
rm -rf "$work/musl" "$work/musl-example"
mkdir -p "$work/musl"
tar -xzf "$bundle_archive" -C "$work/musl"
cmake -S "$top/examples" -B "$work/musl-example" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-musl.cmake" \
  -Dcohprobe_DIR="$work/musl/$bundle/lib/cmake/cohprobe" -DCMAKE_BUILD_RPATH="/opt/$bundle/lib" >/dev/null
cmake --build "$work/musl-example"
# The host calls program, against each build's library as a host links it.
aarch64-linux-gnu-gcc -std=c99 -Wall -Wextra -Werror -O2 -I"$top/include" -o "$work/cohprobe_host_calls" \
  "$top/scripts/arm64/host-calls.c" -L"$xbuild" -lcohprobe
mkdir -p "$work/musl-host-calls"
aarch64-linux-gnu-gcc -specs=/usr/lib/aarch64-linux-musl/musl-gcc.specs -std=c99 -Wall -Wextra -Werror -O2 \
  -I"$work/musl/$bundle/include" -o "$work/musl-host-calls/cohprobe_host_calls" "$top/scripts/arm64/host-calls.c" \
  -L"$work/musl/$bundle/lib" -lcohprobe -Wl,-rpath-link,"$work/musl/$bundle/lib" -Wl,-rpath,"/opt/$bundle/lib"
"$top/scripts/arm64/check-musl-objects.sh" "$work/musl/$bundle" "$work/musl-example/cohprobe_example" \
  "$work/musl-host-calls/cohprobe_host_calls"
echo "musl build, bundle $bundle, example and host calls done after $(( $(date +%s) - started )) s"
for layout in sockets clusters one-cluster four-domain; do
  "$top/scripts/arm64/make-dtb.sh" "$layout" "$work/phone-$layout.dtb"
done
# The engine tests whose sub process is lost or whose side stalls wait out their time limits (ten
# seconds and more, a minute in all); they run in the first machine only.
long_waits='LostSub.a_stopped_sub_is_given_up_after_ten_seconds_then_killed'
long_waits="$long_waits:LostSub.a_sub_that_ignores_sigquit_is_killed_after_the_polls_and_the_result_stands"
long_waits="$long_waits:Engine/StalledSide.*"
write_plan() { # file engine-test-arguments
  cat > "$1" <<PLAN
# NAME COMMAND ARGS... (run by /init of the test machine, one verdict each)
engine_test engine_test --gtest_brief=1 --gtest_color=no $2
single_pair cohprobe 0 0 3 2
pressure cohprobe 1 x y 2
musl_libraries env -u LD_LIBRARY_PATH /lib/ld-musl-aarch64.so.1 --list /opt/$bundle/bin/cohprobe
musl_single_pair env -u LD_LIBRARY_PATH /opt/$bundle/bin/cohprobe 0 0 3 2
musl_pressure env -u LD_LIBRARY_PATH /opt/$bundle/bin/cohprobe 1 x y 2
musl_example_libraries env -u LD_LIBRARY_PATH /lib/ld-musl-aarch64.so.1 --list /opt/musl-programs/cohprobe_example
musl_example env -u LD_LIBRARY_PATH with-thermal-zones /opt/musl-programs/cohprobe_example
PLAN
}
# What musl's loader listed for a program: every library from the bundle, or the loader itself.
check_musl_search() { # console run-name
  listed=$(sed -n "/^COHPROBE-RUN $2:/,/^COHPROBE-VERDICT $2 /p" "$1" | grep ' => ' || true)
  stray=$(echo "$listed" | grep -v -e " => /opt/$bundle/" -e " => /lib/ld-musl-aarch64.so.1 " || true)
  if [ "$(echo "$listed" | grep -c ' => ')" -lt 2 ] || [ -n "$stray" ]; then
    echo "$2 in $1: libraries not all from the bundle and musl:" >&2
    echo "${listed:-(none listed)}" >&2
    return 1
  fi
  echo "$2: $(echo "$listed" | awk '{print $1 "=>" $3}' | tr '\n' ' ')"
}
write_plan "$work/plan-3x3" ""
write_plan "$work/plan-2x4" "--gtest_filter=-$long_waits"
# A line of a plan whose check needs the behaviours named (comma-separated, or "-"); a check that
# needs a pending one is listed in PLAN.pending for boot.sh.
plan_check() { # plan name needs command...
  plan=$1 name=$2 needs=$3
  shift 3
  echo "$name $*" >> "$plan"
  waits=""
  for behaviour in $(echo "$needs" | tr , ' '); do
    [ "$behaviour" = - ] && continue
    case " $known_behaviours " in
      *" $behaviour "*) ;;
      *) stage_fail "the check $name needs an unknown behaviour '$behaviour'" ;;
    esac
    case " $pending_behaviours " in
      *" $behaviour "*) waits="$waits $behaviour" ;;
    esac
  done
  [ -z "$waits" ] || echo "$name$waits" >> "$plan.pending"
}
musl_command="env -u LD_LIBRARY_PATH /opt/$bundle/bin/cohprobe"
# The checks of the 4 + 3 + 1 phones, for each build (kernel-check says what each compares).
write_phone_plan() { # file
  : > "$1"
  : > "$1.pending"
  for check in discovery pair-affinity "pressure --pairs 0:4,4:7,7:0" sigkill offline-in-run offline-at-start; do
    name=${check%% *}
    plan_check "$1" "$name" - kernel-check $check cohprobe
    plan_check "$1" "musl_$name" - kernel-check $check $musl_command
  done
  plan_check "$1" host-calls - kernel-check host-calls cohprobe_host_calls
  plan_check "$1" musl_host-calls - kernel-check host-calls env -u LD_LIBRARY_PATH /opt/musl-programs/cohprobe_host_calls
  plan_check "$1" cap limits-as-found kernel-check cap policy4 cohprobe
  plan_check "$1" idle-kill run-record kernel-check idle-kill cohprobe
  # The checker can fail on this kernel: every fault the library makes is caught where it was made.
  plan_check "$1" self-check - cohprobe-run --self-check --time 1 --format ktap
}
# The phone plan with the runner's DVFS storm beside a default pressure run (about 15 s): one of
# the two 4 + 3 + 1 layouts runs it, as the layouts' policies are the same.
write_storm_phone_plan() { # file phone-plan
  cp "$2" "$1"
  cp "$2.pending" "$1.pending"
  plan_check "$1" storm - kernel-check storm cohprobe-run
}
# The phones whose CPU map is one cluster of eight: PAIRS the pairs of their clusters by
# frequency domain, CAPPED the policy capped before a run, NEEDS what their sweep needs.
write_one_cluster_plan() { # file pairs capped needs
  : > "$1"
  : > "$1.pending"
  plan_check "$1" restore - kernel-check restore cohprobe
  plan_check "$1" pressure "$4" kernel-check pressure --pairs "$2" cohprobe
  plan_check "$1" cap "$4,limits-as-found" kernel-check cap "$3" cohprobe
  plan_check "$1" idle-kill run-record kernel-check idle-kill cohprobe
}
for shape in 3x3 2x4; do
  "$top/scripts/arm64/make-initramfs.sh" --musl-bundle "$work/musl/$bundle" \
    --musl-program "$work/musl-example/cohprobe_example" \
    "$work/initramfs-$shape.cpio.gz" "$cache" "$xbuild" "$work/plan-$shape" "$xbuild/tests/engine/engine_test"
done
write_phone_plan "$work/plan-phone"
write_storm_phone_plan "$work/plan-phone-storm" "$work/plan-phone"
write_one_cluster_plan "$work/plan-phone-one-cluster" 0:4,4:7,7:0 policy4 clusters-from-policies
write_one_cluster_plan "$work/plan-phone-four-domain" 0:2,2:7,7:0 policy5 clusters-from-policies,every-policy-swept
for phone in phone phone-storm phone-one-cluster phone-four-domain; do
  "$top/scripts/arm64/make-initramfs.sh" --musl-bundle "$work/musl/$bundle" \
    --musl-program "$work/musl-host-calls/cohprobe_host_calls" \
    "$work/initramfs-$phone.cpio.gz" "$cache" "$xbuild" "$work/plan-$phone" "$work/cohprobe_host_calls"
done

status=0
"$top/scripts/arm64/boot.sh" "$cache/vmlinuz" "$work/initramfs-3x3.cpio.gz" "$work/console-3x3.log" 420 \
  0,0,0,1,1,1,2,2,2 9,sockets=3,cores=3 "$work/plan-3x3" || status=1
echo "machine with 3 packages of 3 CPUs done after $(( $(date +%s) - started )) s"
"$top/scripts/arm64/boot.sh" "$cache/vmlinuz" "$work/initramfs-2x4.cpio.gz" "$work/console-2x4.log" 420 \
  0,0,0,0,1,1,1,1 8,sockets=2,cores=4 "$work/plan-2x4" || status=1
echo "machine with 2 packages of 4 CPUs done after $(( $(date +%s) - started )) s"
"$top/scripts/arm64/boot.sh" --dtb "$work/phone-sockets.dtb" --pending "$work/plan-phone.pending" "$cache/vmlinuz" \
  "$work/initramfs-phone.cpio.gz" "$work/console-phone-sockets.log" 420 0,0,0,0,1,1,1,2 8 "$work/plan-phone" || status=1
echo "phone with its clusters in sockets done after $(( $(date +%s) - started )) s"
"$top/scripts/arm64/boot.sh" --dtb "$work/phone-clusters.dtb" --pending "$work/plan-phone-storm.pending" \
  "$cache/vmlinuz" "$work/initramfs-phone-storm.cpio.gz" "$work/console-phone-clusters.log" 420 0,0,0,0,0,0,0,0 8 \
  "$work/plan-phone-storm" || status=1
echo "phone with three clusters and no socket done after $(( $(date +%s) - started )) s"
for phone in one-cluster four-domain; do
  "$top/scripts/arm64/boot.sh" --dtb "$work/phone-$phone.dtb" --pending "$work/plan-phone-$phone.pending" \
    "$cache/vmlinuz" "$work/initramfs-phone-$phone.cpio.gz" "$work/console-phone-$phone.log" 420 \
    0,0,0,0,0,0,0,0 8 "$work/plan-phone-$phone" || status=1
  echo "phone with one cluster in the CPU map ($phone) done after $(( $(date +%s) - started )) s"
done
for shape in 3x3 2x4; do
  for name in musl_libraries musl_example_libraries; do
    check_musl_search "$work/console-$shape.log.txt" "$name" || status=1
  done
done
if [ "$status" != 0 ]; then
  echo "arm64 kernel stage failed (consoles in $work)" >&2
  exit 1
fi
echo "arm64 kernel stage passed in $(( $(date +%s) - started )) s"
