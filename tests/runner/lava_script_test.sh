#!/bin/sh
# Usage: lava_script_test.sh SCRIPT
# The LAVA definition's script (lava/cohprobe-run.sh) reading KTAP documents of the runner's kinds:
# a stand-in runner prints each document, stand-ins for lava-test-case and lava-test-set write down
# what they are asked to record, and every case is compared with what the lab's database must
# hold. Then the installation before a run, with a stand-in package manager.
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/lava-test-case" <<'CASE'
#!/bin/sh
echo "$*" >> "$RECORDED"
CASE
cat > "$work/bin/lava-test-set" <<'SET'
#!/bin/sh
echo "set $*" >> "$RECORDED"
SET
cat > "$work/runner" <<'RUNNER'
#!/bin/sh
cat "$DOCUMENT"
exit "$STATUS"
RUNNER
chmod +x "$work/bin/lava-test-case" "$work/bin/lava-test-set" "$work/runner"
failures=0

# check NAME STATUS EXPECTED-CASES [PRINTED-LINE]: the document in $work/NAME.ktap, given to the
# script as the output of a pressure run (or of the script's arguments in $arguments, words as the
# shell reads them: quotes keep a list of packages one argument)
check() {
  name=$1 status=$2 expected=$3 printed=${4:-}
  : > "$work/recorded"
  [ -n "${arguments:-}" ] || arguments="pressure 0,1 0 $work/runner"
  eval "set -- $arguments"
  output=$(PATH="$work/bin:$PATH" RECORDED="$work/recorded" DOCUMENT="$work/$name.ktap" STATUS=$status \
    TMPDIR="$work" sh "$script" "$@")
  arguments=""
  if [ "$(cat "$work/recorded")" != "$expected" ]; then
    echo "$name: recorded"; cat "$work/recorded"; echo "instead of"; echo "$expected"
    failures=$((failures + 1))
  fi
  if [ -n "$printed" ] && ! printf '%s\n' "$output" | grep -qxF "$printed"; then
    echo "$name: no line '$printed' in"; printf '%s\n' "$output"
    failures=$((failures + 1))
  fi
}

cat > "$work/refused.ktap" <<'KTAP'
KTAP version 1
1..1
# cohprobe-run 0.1.0, library 0.1.0, pressure run for 0 s
# cohprobe run refused
# cohprobe busy: another run holds the device, not started
not ok 1 cohprobe # ERROR another run holds the device, not started
KTAP
check refused 1 "set start cohprobe_pressure
cohprobe --result fail
set stop" "cohprobe-run.sh: cohprobe: ERROR another run holds the device, not started"

cat > "$work/pairs.ktap" <<'KTAP'
KTAP version 1
1..4
# pair_0_4 cycles 1 seconds 0.000502 cycles_per_second 1992.0
# pair_0_4 coherency: fail step 2, offset 0, expected 0x5a, read 0xa5
not ok 1 pair_0_4
# pair_4_7 cycles 12400 seconds 1.000000 cycles_per_second 12400.0
ok 2 pair_4_7
# sweep ran passes 1 refused_writes 0 0 0
ok 3 sweep
# restore not_needed
ok 4 restore # SKIP nothing to put back
KTAP
check pairs 1 "set start cohprobe_pressure
pair_0_4 --result fail
pair_4_7 --result pass --measurement 12400.0 --units cycles/s
sweep --result pass
restore --result skip
set stop" "cohprobe-run.sh: restore: SKIP nothing to put back"

cat > "$work/stopped.ktap" <<'KTAP'
KTAP version 1
1..1
# pair_0_4 cycles 20000 seconds 1.500000 cycles_per_second 13333.3
# pair_0_4 stopped: stopped by signal 15
not ok 1 pair_0_4 # ERROR stopped by signal 15
# stopped by signal 15
KTAP
check stopped 143 "set start cohprobe_pressure
pair_0_4 --result fail
set stop" "cohprobe-run.sh: pair_0_4: ERROR stopped by signal 15"

cat > "$work/skipped.ktap" <<'KTAP'
KTAP version 1
1..0 # SKIP no cpufreq frequency list for CPU 0, nothing to sweep
KTAP
check skipped 4 "set start cohprobe_pressure
cohprobe --result skip
set stop" "cohprobe-run.sh: cohprobe: SKIP no cpufreq frequency list for CPU 0, nothing to sweep"

cat > "$work/empty.ktap" <<'KTAP'
KTAP
: > "$work/empty.ktap"
check empty 2 "set start cohprobe_pressure
cohprobe-run --result fail
set stop"

# A pair test's cases are a set of their own, named after its pair.
cat > "$work/pair.ktap" <<'KTAP'
KTAP version 1
1..1
# pair_0_4 cycles 4000 seconds 2.000000 cycles_per_second 2000.0
ok 1 pair_0_4
KTAP
arguments="pair 0,4 2 $work/runner"
check pair 0 "set start cohprobe_pair_0_4
pair_0_4 --result pass --measurement 2000.0 --units cycles/s
set stop"

# A skipped run, as the runner's own point and in kselftest's form of the plan: the reason is said.
cat > "$work/skipped.ktap" <<'KTAP'
KTAP version 1
1..1
ok 1 cohprobe # SKIP no cpufreq frequency list on cpu0
KTAP
check skipped 4 "set start cohprobe_pressure
cohprobe --result skip
set stop" "cohprobe-run.sh: cohprobe: SKIP no cpufreq frequency list on cpu0"
cat > "$work/plan-skip.ktap" <<'KTAP'
KTAP version 1
1..0 # SKIP no cpufreq frequency list on cpu0
KTAP
check plan-skip 4 "set start cohprobe_pressure
cohprobe --result skip
set stop" "cohprobe-run.sh: cohprobe: SKIP no cpufreq frequency list on cpu0"

# The installation before a run: a stand-in package manager that writes down what it was asked
# and, for the package "cohprobe", puts a runner where the script looks for it.
mkdir "$work/installed"
cat > "$work/bin/lava-install-packages" <<'INSTALL'
#!/bin/sh
echo "install $*" >> "$RECORDED"
for package do
  [ "$package" != cohprobe ] || cp "$RUNNER" "$INSTALLED/cohprobe-run"
done
INSTALL
chmod +x "$work/bin/lava-install-packages"
export RUNNER="$work/runner" INSTALLED="$work/installed"
# The runner there already: nothing installed.
arguments="pair 0,4 2 $work/runner 'libcohprobe0 cohprobe'"
check pair 0 "set start cohprobe_pair_0_4
pair_0_4 --result pass --measurement 2000.0 --units cycles/s
set stop" "cohprobe-run.sh: $work/runner is on the device already, nothing installed"
# Not there: installed, then run.
arguments="pair 0,4 2 $work/installed/cohprobe-run 'libcohprobe0 cohprobe'"
check pair 0 "set start cohprobe_pair_0_4
install libcohprobe0 cohprobe
pair_0_4 --result pass --measurement 2000.0 --units cycles/s
set stop"
rm -f "$work/installed/cohprobe-run"
# Not there, and the installation does not bring it: one failed case that says so.
arguments="pair 0,4 2 $work/installed/cohprobe-run libcohprobe0"
check pair 0 "set start cohprobe_pair_0_4
install libcohprobe0
cohprobe-run --result fail
set stop" "cohprobe-run.sh: cohprobe-run: ERROR $work/installed/cohprobe-run is not on the device (installing libcohprobe0 did not put it there)"
# Not there and nothing to install.
arguments="pair 0,4 2 $work/installed/cohprobe-run"
check pair 0 "set start cohprobe_pair_0_4
cohprobe-run --result fail
set stop" "cohprobe-run.sh: cohprobe-run: ERROR $work/installed/cohprobe-run is not on the device"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "lava script: every document recorded as the lab's database must hold it"
