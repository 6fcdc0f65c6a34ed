#!/bin/sh
# Usage: lava_script_test.sh SCRIPT
# The LAVA definition's script (lava/cohprobe-run.sh) reading KTAP documents of the runner's kinds:
# a stand-in runner prints each document, a stand-in lava-test-case writes down what it is asked
# to record, and every case is compared with what the lab's database must hold.
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/lava-test-case" <<'CASE'
#!/bin/sh
echo "$*" >> "$RECORDED"
CASE
cat > "$work/runner" <<'RUNNER'
#!/bin/sh
cat "$DOCUMENT"
exit "$STATUS"
RUNNER
chmod +x "$work/bin/lava-test-case" "$work/runner"
failures=0

# check NAME STATUS EXPECTED-CASES [PRINTED-LINE]: the document in $work/NAME.ktap
check() {
  name=$1 status=$2 expected=$3 printed=${4:-}
  : > "$work/recorded"
  output=$(PATH="$work/bin:$PATH" RECORDED="$work/recorded" DOCUMENT="$work/$name.ktap" STATUS=$status \
    TMPDIR="$work" sh "$script" pressure 0,1 0 "$work/runner")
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
check refused 1 "cohprobe --result fail" "cohprobe-run.sh: cohprobe: ERROR another run holds the device, not started"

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
check pairs 1 "pair_0_4 --result fail
pair_4_7 --result pass --measurement 12400.0 --units cycles/s
sweep --result pass
restore --result skip"

cat > "$work/stopped.ktap" <<'KTAP'
KTAP version 1
1..1
# pair_0_4 cycles 20000 seconds 1.500000 cycles_per_second 13333.3
# pair_0_4 stopped: stopped by signal 15
not ok 1 pair_0_4 # ERROR stopped by signal 15
# stopped by signal 15
KTAP
check stopped 143 "pair_0_4 --result fail" "cohprobe-run.sh: pair_0_4: ERROR stopped by signal 15"

cat > "$work/skipped.ktap" <<'KTAP'
KTAP version 1
1..0 # SKIP no cpufreq frequency list for CPU 0, nothing to sweep
KTAP
check skipped 4 "cohprobe --result skip" "cohprobe-run.sh: cohprobe: SKIP no cpufreq frequency list for CPU 0, nothing to sweep"

cat > "$work/empty.ktap" <<'KTAP'
KTAP
: > "$work/empty.ktap"
check empty 2 "cohprobe-run --result fail"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "lava script: every document recorded as the lab's database must hold it"
