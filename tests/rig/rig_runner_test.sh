#!/bin/sh
# The runner's contract with its caller, one behaviour per case: exit statuses, processes left
# behind, the overall timeout, refusal without a usable fixture, isolation of the mount and of the
# network namespace, the log drained at the end, the journal file option, the CPU mapping.
# usage: rig_runner_test.sh RIG FIXTURES_DIR CASE [PROGRAM]
set -u
rig=$1
fixtures=$2
case=$3
program=${4:-}
board=$fixtures/phone_4_3_1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
    echo "FAIL: $case: $*" >&2
    if [ -s "$work/err" ]; then
        sed 's/^/  rig stderr: /' "$work/err" >&2
    fi
    exit 1
}

# run_rig ARGS...: the rig's exit status in $status, its standard error in $work/err.
run_rig() {
    "$rig" "$@" 2>"$work/err"
    status=$?
}

expect_status() {
    [ "$status" = "$1" ] || fail "expected exit status $1, got $status"
}

# unshare(1) sets the propagation of /, which fails where / is no mount point (in a chroot into a
# plain directory): the cases that build their world with it cannot run there.
skip_unless_root_is_a_mount_point() {
    if ! cut -d " " -f 5 /proc/self/mountinfo | grep -qx /; then
        echo "SKIP: $case needs / to be a mount point (this looks like a chroot)"
        exit 77
    fi
}

case $case in
exit_status_passes_through)
    for code in 0 1 7 42 123; do
        run_rig --fixture "$board" -- sh -c "exit $code"
        expect_status "$code"
    done
    ;;
signal_death_is_128_plus_signal)
    run_rig --fixture "$board" -- sh -c 'kill -TERM $$'
    expect_status 143
    grep -q '^rig: the command was killed by signal 15 (SIGTERM)' "$work/err" || fail "signal not reported"
    run_rig --fixture "$board" -- sh -c 'kill -KILL $$'
    expect_status 137
    grep -q 'signal 9 (SIGKILL)' "$work/err" || fail "signal not reported"
    ;;
leftover_process_fails_the_run)
    run_rig --timeout-leftover 1 --fixture "$board" -- sh -c 'sleep 300 & exit 0'
    expect_status 125
    pid=$(sed -n 's/^rig: leftover process \([0-9][0-9]*\) (sleep)$/\1/p' "$work/err")
    [ -n "$pid" ] || fail "leftover not reported as 'rig: leftover process PID (sleep)'"
    if kill -0 "$pid" 2>/dev/null && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ]; then
        fail "leftover $pid still runs"
    fi
    # A double fork does not escape either: the orphan is found under the rig.
    run_rig --timeout-leftover 1 --fixture "$board" -- sh -c '(setsid sleep 300 &) ; exit 0'
    expect_status 125
    grep -q '^rig: leftover process [0-9]* (sleep)$' "$work/err" || fail "orphaned leftover not reported"
    ;;
waits_for_descendants_that_finish)
    run_rig --timeout-leftover 20 --fixture "$board" -- sh -c '(sleep 1; echo finished >"$0") & exit 3' "$work/late"
    expect_status 3
    [ "$(cat "$work/late" 2>/dev/null)" = finished ] || fail "the rig returned before the background job ended"
    ;;
timeout_kills_the_command_group)
    run_rig --timeout 1 --fixture "$board" -- sh -c 'sleep 300 & sleep 300; exit 0'
    expect_status 124
    grep -q 'longer than 1 s' "$work/err" || fail "timeout not reported"
    ;;
fixture_is_required)
    run_rig -- touch "$work/ran"
    expect_status 125
    run_rig --fixture "$work/no-such-board" -- touch "$work/ran"
    expect_status 125
    mkdir -p "$work/bad/devices"
    echo "readonly" >"$work/bad/.rig-nodes"
    run_rig --fixture "$work/bad" -- touch "$work/ran"
    expect_status 125
    grep -q 'rig-nodes:1' "$work/err" || fail "bad rule file not named"
    [ ! -e "$work/ran" ] || fail "the command ran without a usable fixture"
    ;;
emulated_sysfs_is_private_to_the_run)
    # Inside: the emulated tree, not the host's (which has /sys/kernel).
    run_rig --fixture "$board" -- sh -c \
        'test -s /sys/.rig/marker && test -e /sys/devices/system/cpu/online && test ! -e /sys/kernel'
    expect_status 0
    # While a run goes on, the mount exists only in its namespace.
    "$rig" --fixture "$board" -- sh -c \
        'readlink /proc/self/ns/mnt >"$0.ns"; grep -c " - fuse.rig " /proc/self/mountinfo >"$0.mounts"; sleep 3' \
        "$work/inside" 2>"$work/err" &
    runner=$!
    tries=0
    while [ ! -s "$work/inside.mounts" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ "$(cat "$work/inside.mounts" 2>/dev/null)" = 1 ] || fail "the emulated sysfs is not mounted inside"
    [ "$(cat "$work/inside.ns")" != "$(readlink /proc/self/ns/mnt)" ] || fail "same mount namespace as the host"
    if grep -q " - fuse.rig " /proc/self/mountinfo; then
        fail "the emulated sysfs is visible in the host's mount table"
    fi
    wait "$runner" || fail "rig exited with $?"
    ;;
network_namespace_is_private_to_the_run)
    # Abstract socket names, which cohprobe's runs lock the device with, belong to the run.
    run_rig --fixture "$board" -- sh -c 'readlink /proc/self/ns/net >"$0"' "$work/inside.net"
    expect_status 0
    [ -s "$work/inside.net" ] || fail "the command did not run"
    [ "$(cat "$work/inside.net")" != "$(readlink /proc/self/ns/net)" ] || fail "same network namespace as the host"
    ;;
log_is_drained_after_the_command)
    run_rig --log "$work/log" --fixture "$board" -- sh -c \
        'i=1; while [ $i -le 40 ]; do logger -u /dev/log --socket-errors=on "record $i" || exit 9; i=$((i + 1)); done'
    expect_status 0
    i=1
    while [ $i -le 40 ]; do
        grep -q "record $i\$" "$work/log" || fail "record $i missing from the log"
        i=$((i + 1))
    done
    [ "$(wc -l <"$work/log")" -eq 40 ] || fail "expected 40 log lines, got $(wc -l <"$work/log")"
    ;;
journal_option_names_the_file)
    run_rig --journal "$work/journal" --fixture "$board" -- sh -c \
        'printf 1248000 >/sys/devices/system/cpu/cpu1/cpufreq/scaling_max_freq && test "$RIG_JOURNAL" = "$0"' \
        "$work/journal"
    expect_status 0
    grep -q '^[0-9]* [0-9]* /sys/devices/system/cpu/cpufreq/policy0/scaling_max_freq ok 1248000$' "$work/journal" ||
        fail "write not journaled: $(cat "$work/journal")"
    # The fixture itself is never written.
    [ "$(cat "$board/devices/system/cpu/cpufreq/policy0/scaling_max_freq")" = 1708800 ] || fail "fixture modified"
    ;;
rig_inside_a_rig_is_refused_as_not_isolated)
    # The inner rig's original namespace is the outer rig's, whose /sys has a marker.
    run_rig --fixture "$board" -- "$rig" --fixture "$board" -- touch "$work/ran"
    expect_status 125
    grep -q 'isolation not proven: /sys/.rig/marker is visible outside' "$work/err" || fail "not refused for isolation"
    [ ! -e "$work/ran" ] || fail "the inner command ran"
    ;;
client_outside_the_rig_refuses_to_run)
    # Outside the rig, yet with an empty /sys of its own, so that nothing here looks at the host's.
    skip_unless_root_is_a_mount_point
    unshare --mount --propagation private sh -c 'mount -t tmpfs rig-test /sys && exec "$0"' "$program" \
        >"$work/out" 2>"$work/err"
    status=$?
    expect_status 2
    grep -q '^not inside the rig: refusing to touch the host /sys$' "$work/err" || fail "refusal not printed"
    ;;
board_cpus_are_put_onto_the_named_machine_cpus)
    # On by default; RIG_MACHINE_CPUS names the machine CPUs. Board CPU 7 of the 8 is put onto
    # the one CPU named, CPU 99 is no CPU of the board.
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
    RIG_MACHINE_CPUS=$cpu run_rig --fixture "$board" -- sh -c \
        'taskset -c 7 sh -c "grep Cpus_allowed_list /proc/self/status" >"$0" && ! taskset -c 99 true' "$work/pinned"
    expect_status 0
    [ "$(cut -f 2 "$work/pinned")" = "$cpu" ] || fail "board cpu 7 not on machine cpu $cpu: $(cat "$work/pinned")"
    ;;
cpu_map_holds_with_every_board_cpu_on_one_machine_cpu)
    # The mapping's own test program once more, with the whole board put onto one machine CPU:
    # only what a process set itself tells its board CPUs apart.
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
    RIG_MACHINE_CPUS=$cpu run_rig --fixture "$board" --fixtures-root "$fixtures" -- "$program" >"$work/out"
    expect_status 0
    ;;
no_cpu_map_leaves_the_command_unmapped)
    run_rig --no-cpu-map --fixture "$board" -- sh -c \
        'test -z "${LD_PRELOAD:-}" && ! grep -q rig_cpu_map /proc/self/maps'
    expect_status 0
    ;;
command_not_found_is_127)
    run_rig --fixture "$board" -- "$work/no-such-program"
    expect_status 127
    ;;
runs_in_a_chroot_whose_root_is_no_mount_point)
    # A chroot into a plain directory, this root's own directories bound into it one by one: its
    # / is no mount point. The namespace around it shares its mounts, so that a mount the rig let
    # through to it would show up here.
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: $case needs root for the chroot"
        exit 77
    fi
    skip_unless_root_is_a_mount_point
    unshare --mount --propagation shared sh -c '
        set -eu
        rig=$1 board=$2 work=$3
        root=$work/root
        mkdir "$root" "$root/proc" "$root/dev" "$root/sys"
        for entry in /*; do
            name=${entry#/}
            case $name in proc | dev | sys) continue ;; esac
            if [ -L "$entry" ]; then
                cp -P "$entry" "$root/$name"
            elif [ -d "$entry" ]; then
                mkdir "$root/$name"
                mount --bind "$entry" "$root/$name"
            fi
        done
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        # Inside, a mount at / would be listed with the mount point /.
        if chroot "$root" cut -d " " -f 5 /proc/self/mountinfo | grep -qx /; then
            echo "the chroot root is a mount point" >"$work/err"
            exit 3
        fi
        grep -c . /proc/self/mountinfo >"$work/mounts-before"
        status=0
        chroot "$root" "$rig" --fixture "$board" -- cat /sys/devices/system/cpu/online >"$work/out" 2>"$work/err" ||
            status=$?
        grep -c . /proc/self/mountinfo >"$work/mounts-after"
        exit $status
    ' sh "$rig" "$board" "$work"
    status=$?
    expect_status 0
    [ "$(head -n 1 "$work/out")" = "$(cat "$board/devices/system/cpu/online")" ] ||
        fail "the command did not see the board: $(cat "$work/out")"
    cmp -s "$work/mounts-before" "$work/mounts-after" ||
        fail "mounts around the chroot went from $(cat "$work/mounts-before") to $(cat "$work/mounts-after")"
    ;;
*)
    fail "unknown case"
    ;;
esac
echo "PASS: $case"
