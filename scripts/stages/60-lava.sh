#!/bin/sh
# Usage: 60-lava.sh [TOP [BUILD]]
# The LAVA test definition of lava/ run by LAVA's own dispatcher (lava-run from Debian's
# lava-dispatcher, no server) on an emulated arm64 device: Debian's arm64 kernel under
# qemu-system-aarch64 (the arm64 stage's cached package) with a busybox ramdisk that holds the
# musl bundle (BUILD-musl, made here when the arm64 stage has not made it). The device is the arm64
# stage's phone of 4 + 3 + 1 CPUs: its device tree made by scripts/arm64/make-dtb.sh (three
# clusters, no socket) and given to the emulator by LAVA as a deploy image, the kernel's cpufreq-dt
# module (from the same cache) loaded by the ramdisk's /init, so that the device has one cpufreq
# policy per cluster and psci idle states, and the pressure run really runs.
#
# One job runs the definition three times: the pair test on CPUs of two clusters, which must
# record its pair as a passed test case with a measurement; the pressure run, which must record
# its pairs and its sweep and restore as passed; and the pressure run again while the device lock
# is held (by a holder that the job starts before it and ends after it), which must record the one
# failed test case cohprobe and no pair. Each run's cases must be in the run's own test set. The
# stage fails otherwise, and when the job did not complete.
#
# LAVA takes a definition from a git repository. The job names one that the stage makes of the
# tree's lava/ as it stands, so that the definition tried is the one in TOP, also when TOP is a
# source archive without .git or has changes not committed yet.
#
# COHPROBE_LAVA_PROBE=1 preloads the fault probe into the pair test's processes (built here for
# musl), which damages the pair's buffer: the stage must then fail.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands lava-run git python3 cmake make aarch64-linux-gnu-gcc qemu-system-aarch64 dtc cpio gzip apt-get dpkg-deb
[ -e /usr/lib/aarch64-linux-musl/musl-gcc.specs ] ||
  stage_fail "no musl for arm64 (./scripts/install-deps.sh $stage installs it)"
mbuild=$build-musl
cache=$build/arm64-packages
work=$build/lava
started=$(date +%s)

"$top/scripts/arm64/fetch-packages.sh" "$cache"
echo "the arm64 packages ready after $(( $(date +%s) - started )) s"

bundle_archive=$("$top/scripts/arm64/make-musl-bundle.sh" "$top" "$mbuild")
bundle=$(basename "$bundle_archive" .tar.gz)

rm -rf "$work"
mkdir -p "$work"
# The phone's device tree fits only the machine it was dumped from: the same machine, CPUs and
# memory below.
. "$top/scripts/arm64/machine.sh"
"$top/scripts/arm64/make-dtb.sh" clusters "$work/phone.dtb"
# The definition's repository: lava/ of TOP, committed once.
definition=$work/definition
mkdir -p "$definition"
cp -R "$top/lava" "$definition/lava"
git -C "$definition" init -q
git -C "$definition" add lava
git -C "$definition" -c user.name="cohprobe stage" -c user.email=stage@localhost \
  commit -q -m "the LAVA definition under test"
mkdir -p "$work/root/bin" "$work/root/lib" "$work/root/etc" "$work/root/opt" "$work/root/proc" \
  "$work/root/sys" "$work/root/dev" "$work/root/tmp" "$work/root/run"
root=$work/root
cp "$cache/busybox" "$root/bin/busybox"
cp -R "$cache/modules" "$root/modules"
tar -xzf "$bundle_archive" -C "$root/opt"
cp -L /usr/lib/aarch64-linux-musl/libc.so "$root/lib/ld-musl-aarch64.so.1"
# musl's loader searches nothing but the run paths of the bundle's programs.
: > "$root/etc/ld-musl-aarch64.path"
runner=/opt/$bundle/bin/cohprobe-run
preload=""
if [ "${COHPROBE_LAVA_PROBE:-0}" = 1 ]; then
  aarch64-linux-gnu-gcc -specs=/usr/lib/aarch64-linux-musl/musl-gcc.specs -shared -fPIC -O1 \
    -o "$root/lib/pair_probe.so" "$top/tests/driver/pair_probe.c"
  preload="LD_PRELOAD=/lib/pair_probe.so COHPROBE_PROBE_CORRUPT=all"
fi
# The guest LAVA drives: a root shell on the console with a fixed prompt and busybox's applets;
# the runner and its libraries from the bundle.
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# cpufreq-dt finds the phone's operating points in the device tree: one policy per cluster.
while read -r module; do
  insmod "/modules/\$module" || echo "cohprobe-guest: module \$module not loaded"
done < /modules/order
export PATH=/bin:/opt/$bundle/bin
export PS1='cohprobe-guest# '
${preload:+export $preload}
exec setsid cttyhack sh
INIT
# Holds the device as another run does: "hold-device start" starts a pressure run of the command
# and returns once the run holds the device lock (its name is bound), "hold-device stop" ends that
# run by SIGTERM and waits until it has put the device back. Either fails when the holder is gone.
cat > "$root/bin/hold-device" <<'HOLD'
#!/bin/busybox sh
set -eu
held() {
  kill -0 "$(cat /run/hold-device.pid)" 2>/dev/null && grep -q '@cohprobe-device-lock$' /proc/net/unix
}
case "$1" in
  start)
    cohprobe 1 0 0 600 < /dev/null > /run/hold-device.log 2>&1 &
    echo $! > /run/hold-device.pid
    tries=0
    until held; do
      tries=$((tries + 1))
      [ "$tries" -lt 300 ] || { echo "hold-device: the holder took no lock" >&2; cat /run/hold-device.log >&2; exit 1; }
      sleep 0.1
    done
    echo "hold-device: the device is held by the run $(cat /run/hold-device.pid)"
    ;;
  stop)
    pid=$(cat /run/hold-device.pid)
    held || { echo "hold-device: the holder $pid is gone" >&2; exit 1; }
    kill -TERM "$pid"
    tries=0
    while kill -0 "$pid" 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 600 ] || { echo "hold-device: the holder $pid did not end" >&2; exit 1; }
      sleep 0.1
    done
    tail -n 3 /run/hold-device.log
    ;;
esac
HOLD
chmod 755 "$root/init" "$root/bin/busybox" "$root/bin/hold-device"
# LAVA adds its overlay to the ramdisk itself; it wants a gzip-compressed newc archive named .gz.
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$work/ramdisk.cpio.gz"

# The device as a LAVA server would render it from its qemu device type, with what lava-run needs
# and no more: the constants, the console, the emulator and its options.
cat > "$work/device.yaml" <<DEVICE
constants:
  kernel-start-message: "Linux version [0-9]"
  default-shell-prompt: "lava-test: # "
  shutdown-message: "The system is going down for reboot NOW"
  spawn_maxread: "4092"
  boot_retry: 1
  failure_retry: 1
  posix:
    lava_test_sh_cmd: /bin/sh
    lava_test_results_dir: /lava-%s
    lava_test_shell_file: ~/.bashrc
commands: {}
available_architectures:
  - arm64
actions:
  deploy:
    methods:
      image:
        parameters:
          guest:
            interface: virtio
            driveid: lavatest
  boot:
    connections:
      serial: null
    methods:
      qemu:
        parameters:
          command: qemu-system-aarch64
          boot_options:
            console: ttyAMA0,115200
          options:
            - -machine $machine
            - -cpu $machine_cpu
            - -smp 8
            - -m $machine_memory
            - -nographic
            - -nic none
timeouts:
  actions: {}
  connections: {}
DEVICE
# Without a default route the dispatcher cannot find its own address; nothing here needs one.
echo "dispatcher_ip: 127.0.0.1" > "$work/dispatcher.yaml"

# The definition under test, as a job names it: NAME MODE [PAIR], five seconds each.
run_definition() {
  cat <<DEFINITION
    - repository: $definition
      from: git
      path: lava/cohprobe-run.yaml
      name: $1
      parameters:
        MODE: $2
        PAIR: "${3:-0,1}"
        TIME: "5"
        COHPROBE_RUN: $runner
DEFINITION
}
# A step of the job's own between the runs: NAME COMMAND.
job_step() {
  cat <<STEP
    - repository:
        metadata: {format: Lava-Test Test Definition 1.0, name: $1, description: "$2"}
        run: {steps: ["$2"]}
      from: inline
      path: inline/$1.yaml
      name: $1
STEP
}
cat > "$work/job.yaml" <<JOB
device_type: qemu
job_name: cohprobe-run on an emulated arm64 device
timeouts:
  job: {minutes: 10}
  action: {minutes: 5}
  connection: {minutes: 2}
priority: medium
visibility: public
context:
  arch: arm64
actions:
- deploy:
    timeout: {minutes: 2}
    to: tmpfs
    images:
      kernel:
        image_arg: -kernel {kernel} -append "console=ttyAMA0 rdinit=/init"
        url: file://$cache/vmlinuz
      ramdisk:
        image_arg: -initrd {ramdisk}
        url: file://$work/ramdisk.cpio.gz
        format: cpio.newc
        compression: gz
        overlays:
          lava: true
      dtb:
        image_arg: -dtb {dtb}
        url: file://$work/phone.dtb
- boot:
    timeout: {minutes: 1}
    method: qemu
    media: tmpfs
    prompts:
    - "cohprobe-guest# "
- test:
    timeout: {minutes: 5}
    definitions:
$(run_definition cohprobe-pair pair 0,4)
$(run_definition cohprobe-pressure pressure)
$(job_step hold-device "hold-device start")
$(run_definition cohprobe-busy pressure)
$(job_step release-device "hold-device stop")
JOB

echo "bundle $bundle and ramdisk ready after $(( $(date +%s) - started )) s"
status=0
lava-run --job-id 1 --output-dir "$work/output" --device "$work/device.yaml" \
  --dispatcher "$work/dispatcher.yaml" "$work/job.yaml" > "$work/log.yaml" 2>&1 || status=$?
echo "lava-run ended with $status after $(( $(date +%s) - started )) s; its log: $work/log.yaml"

# Test cases are the log lines of level "results", one YAML mapping a line; the job's own verdict
# stays pass when a test case failed, so every case is looked at here.
"$top/scripts/lava-results.py" "$work/log.yaml"
echo "lava stage done after $(( $(date +%s) - started )) s"
