#!/bin/sh
# Usage: 55-kselftest.sh [TOP [BUILD]]
# The kselftest collection the packages ship (kselftest/, installed as share/cohprobe/kselftest)
# run by the kernel's own kselftest runner, run_kselftest.sh with kselftest/runner.sh, from
# Debian's kernel source package (its tarball read for those files only, kept in
# BUILD/kselftest-runner), inside the rig. The collection is put into a kselftest install tree as
# the README says, from an installation of BUILD. On the phone_4_3_1 board both tests must be "ok"
# with no directive, each with its own KTAP inside (the pair, the three pairs, the sweep and the
# restore all "ok"); on board_no_cpufreq the pressure run must be "ok", its pair "ok" and its
# sweep a skip with the library's reason; with the limits not writable it must be kselftest's
# skip. The settings'
# timeout must cover the longest test's time, the overdue bound and the start and end, and a
# pressure run one of whose pair processes is stopped (SIGSTOP) must come out with its own verdict,
# the stalled pair "not ok" and exit status 1, within it: not as kselftest's TIMEOUT. A pressure
# run that a tree with a timeout of 8 s cuts short must come out as kselftest's TIMEOUT with the
# runner's own KTAP inside: stopped by the SIGTERM, and the restore "ok". A whole-run skip is
# kselftest's own form, the plan "1..0 # SKIP <reason>"; COHPROBE_KSELFTEST_PENDING (empty by
# default) may name "whole-run-skip" to leave that line unasked.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands apt-get apt-cache dpkg-deb tar xz timeout cmake
rig=$build/tests/rig/rig
need_made_by native "$rig" "$build/cohprobe-run"
work=$build/kselftest
runner_cache=$build/kselftest-runner
fixtures=$top/tests/fixtures
pending_behaviours=${COHPROBE_KSELFTEST_PENDING-}
started=$(date +%s)

# The runner's timeout against what the longest wrapper asks: its --time, the 60 s past it after
# which a pair is given up as overdue, and 40 s for the start, a full sweep pass and the restore.
timeout_set=$(sed -n 's/^timeout=//p' "$top/kselftest/settings")
longest=$(sed -n 's/.*--time \([0-9][0-9]*\).*/\1/p' "$top"/kselftest/*.sh | sort -n | tail -n 1)
if [ -z "$timeout_set" ] || [ -z "$longest" ] || [ "$timeout_set" -lt $((longest + 60 + 40)) ]; then
  stage_fail "kselftest/settings: timeout '${timeout_set:-none}' does not cover the longest test" \
    "(${longest:-?} s) + 60 s overdue bound + 40 s start and end"
fi

if [ ! -x "$runner_cache/run_kselftest.sh" ] || [ ! -f "$runner_cache/kselftest/runner.sh" ]; then
  [ "$(id -u)" = 0 ] || stage_fail "fetching the kernel source package needs root (apt-get)"
  source_package=$(apt-cache depends linux-source 2>/dev/null | awk '/Depends: linux-source-/ {print $2; exit}')
  if [ -z "$source_package" ]; then
    apt-get update -qq
    source_package=$(apt-cache depends linux-source | awk '/Depends: linux-source-/ {print $2; exit}')
  fi
  [ -n "$source_package" ] || stage_fail "no kernel source package found (apt-cache depends linux-source)"
  fetch=$(mktemp -d "$build/kselftest-fetch.XXXXXX")
  # apt's download sandbox user may not write into the build tree; the file is only unpacked.
  (cd "$fetch" && apt-get download -q -o APT::Sandbox::User=root "$source_package")
  inner=${source_package}/tools/testing/selftests
  dpkg-deb --fsys-tarfile "$fetch"/"$source_package"_*_all.deb | tar -xO "./usr/src/$source_package.tar.xz" |
    tar -xJ -C "$fetch" "$inner/run_kselftest.sh" "$inner/kselftest/runner.sh" "$inner/kselftest/prefix.pl"
  rm -rf "$runner_cache"
  mkdir -p "$runner_cache"
  cp -R "$fetch/$inner/run_kselftest.sh" "$fetch/$inner/kselftest" "$runner_cache/"
  echo "$source_package $(dpkg-deb -f "$fetch"/"$source_package"_*_all.deb Version)" > "$runner_cache/source-package"
  rm -rf "$fetch"
fi
echo "kselftest runner of $(cat "$runner_cache/source-package") ready after $(( $(date +%s) - started )) s"

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
collection=$work/prefix/share/cohprobe/kselftest
# A kselftest install tree, and the collection put into it as the README says.
tree=$work/tree
mkdir -p "$tree"
cp -R "$runner_cache/run_kselftest.sh" "$runner_cache/kselftest" "$tree/"
cp -R "$collection" "$tree/cohprobe"
cat "$tree/cohprobe/kselftest-list.txt" >> "$tree/kselftest-list.txt"

# The installed runner on PATH, as on a device with the package. The output goes through a pipe:
# kselftest's runner writes the tests' lines through /dev/stdout opened once more for appending,
# which into a plain file would overwrite its own result lines.
run_collection() { # board output run_kselftest-arguments... ($fault: a rig fault rule, set first)
  board=$1 output=$2
  shift 2
  rm -f "$output.status"
  { "$rig" --fixture "$fixtures/$board" --fixtures-root "$fixtures" --timeout 400 -- \
      sh -c '[ -z "$1" ] || echo "fault $1" > /sys/.rig/control || exit 125; shift; exec "$@"' sh "${fault:-}" \
      env PATH="$work/prefix/bin:$PATH" "$tree/run_kselftest.sh" "$@" 2>&1 || echo "$?" > "$output.status"; } |
    cat > "$output"
  if [ -e "$output.status" ]; then
    cat "$output" >&2
    stage_fail "run_kselftest.sh $* on $board: the rig ended with $(cat "$output.status")"
  fi
}
# The lines of one test, from its header to its result line.
test_section() { # output test-name
  sed -n "/^# selftests: cohprobe: $2\$/,/^\(not \)\{0,1\}ok [0-9]* selftests: cohprobe: $2/p" "$1"
}
failures=0
expect_line() { # output test what pattern
  if ! test_section "$1" "$2" | grep -q -x -e "$4"; then
    echo "kselftest stage: $2: $3 not found (line '$4')" >&2
    failures=$((failures + 1))
  fi
}

run_collection phone_4_3_1 "$work/phone.out" -c cohprobe
cat "$work/phone.out"
if grep -q 'TIMEOUT' "$work/phone.out"; then
  echo "kselftest stage: the runner's timeout ended a test" >&2
  failures=$((failures + 1))
fi
expect_line "$work/phone.out" cohprobe_pair.sh "the result" "ok 1 selftests: cohprobe: cohprobe_pair.sh"
expect_line "$work/phone.out" cohprobe_pair.sh "the KTAP of the pair test" "# KTAP version 1"
expect_line "$work/phone.out" cohprobe_pair.sh "the pair of CPU 0 and the last CPU" "# ok 1 pair_0_7"
expect_line "$work/phone.out" cohprobe_pressure.sh "the result" "ok 2 selftests: cohprobe: cohprobe_pressure.sh"
expect_line "$work/phone.out" cohprobe_pressure.sh "the KTAP of the pressure run" "# 1\.\.5"
for point in "1 pair_0_4" "2 pair_4_7" "3 pair_7_0" "4 sweep" "5 restore"; do
  expect_line "$work/phone.out" cohprobe_pressure.sh "point $point" "# ok $point"
done

run_collection board_no_cpufreq "$work/no-cpufreq.out" -t cohprobe:cohprobe_pressure.sh
cat "$work/no-cpufreq.out"
expect_line "$work/no-cpufreq.out" cohprobe_pressure.sh "the pairs' verdict" \
  "ok 1 selftests: cohprobe: cohprobe_pressure.sh"
expect_line "$work/no-cpufreq.out" cohprobe_pressure.sh "the pair" "# ok 1 pair_0_4"
expect_line "$work/no-cpufreq.out" cohprobe_pressure.sh "the sweep skipped with its reason" \
  "# ok 2 sweep # SKIP cpufreq is not enabled, only the pairs ran"

fault="readonly devices/system/cpu/cpu4/cpufreq/scaling_max_freq" \
  run_collection phone_4_3_1 "$work/not-allowed.out" -t cohprobe:cohprobe_pressure.sh
cat "$work/not-allowed.out"
expect_line "$work/not-allowed.out" cohprobe_pressure.sh "kselftest's skip" \
  "ok 1 selftests: cohprobe: cohprobe_pressure.sh # SKIP"
case " $pending_behaviours " in
  *" whole-run-skip "*) echo "kselftest stage: the plan '1..0 # SKIP <reason>' of a whole-run skip not asked (pending)" ;;
  *) expect_line "$work/not-allowed.out" cohprobe_pressure.sh "the whole-run skip's plan" "# 1\.\.0 # SKIP .*[^ ]" ;;
esac

# A pressure run with a stalled pair: the runner on PATH, with the first of its pair processes (a
# child of the run that has a child of its own, the sub process) stopped once it is there.
cat > "$work/stall-a-pair" <<'STALL'
#!/bin/sh
cohprobe-run "$@" &
run=$!
stopped=""
while [ -z "$stopped" ] && kill -0 "$run" 2>/dev/null; do
  children=""
  read -r children < "/proc/$run/task/$run/children" 2>/dev/null
  for child in $children; do
    subs=""
    read -r subs < "/proc/$child/task/$child/children" 2>/dev/null
    if [ -n "$subs" ]; then
      kill -STOP "$child"
      stopped=$child
      echo "stall-a-pair: pair process $child stopped"
      break
    fi
  done
  sleep 0.1
done
wait "$run"
STALL
chmod +x "$work/stall-a-pair"
{ "$rig" --fixture "$fixtures/phone_4_3_1" --fixtures-root "$fixtures" --timeout 400 -- \
    env PATH="$work/prefix/bin:$PATH" COHPROBE_RUN="$work/stall-a-pair" "$tree/run_kselftest.sh" \
    -t cohprobe:cohprobe_pressure.sh 2>&1 || echo "the rig ended with $?"; } | cat > "$work/stall.out"
cat "$work/stall.out"
expect_line "$work/stall.out" cohprobe_pressure.sh "the stop of a pair process" "# stall-a-pair: pair process [0-9]* stopped"
expect_line "$work/stall.out" cohprobe_pressure.sh "the run's own failure" \
  "not ok 1 selftests: cohprobe: cohprobe_pressure.sh # exit=1"
expect_line "$work/stall.out" cohprobe_pressure.sh "the stalled pair's point" "# not ok [1-3] pair_[0-9]*_[0-9]* # TIMEOUT .*"
expect_line "$work/stall.out" cohprobe_pressure.sh "the restore" "# ok 5 restore"

# The same collection with a timeout shorter than the run.
cp -R "$tree" "$work/tree-cut"
echo timeout=8 > "$work/tree-cut/cohprobe/settings"
tree=$work/tree-cut
run_collection phone_4_3_1 "$work/cut.out" -t cohprobe:cohprobe_pressure.sh
cat "$work/cut.out"
expect_line "$work/cut.out" cohprobe_pressure.sh "the runner's timeout" \
  "not ok 1 selftests: cohprobe: cohprobe_pressure.sh # TIMEOUT 8 seconds"
expect_line "$work/cut.out" cohprobe_pressure.sh "the stop by the runner's SIGTERM" "# # stopped by signal 15"
expect_line "$work/cut.out" cohprobe_pressure.sh "the restore" "# ok 5 restore"

if [ "$failures" != 0 ]; then
  stage_fail "$failures expectation(s) not met (output in $work)"
fi
echo "kselftest stage passed in $(( $(date +%s) - started )) s"
