#!/bin/sh
# Usage: cohprobe-run.sh MODE PAIR TIME RUNNER
# Runs the runner on the device in KTAP and records each of its test points as a LAVA test case:
# pair_X_Y (with its cycles per second as the measurement when it passed), sweep and restore; a
# run that gave no pair (refused, stopped before it began) as its one test point, cohprobe, failed,
# with the reason printed before it; a run skipped as a whole (KTAP's plan "1..0 # SKIP reason") as
# cohprobe, skipped, with its reason. LAVA runs the steps of a definition under "sh -e", so the
# runner's exit status (1 for a failed pair) is caught here and its test points carry the verdict;
# a runner that gives none (a usage error, a crash) is recorded as the one failed test case
# cohprobe-run.
set -u
mode=$1 pair=$2 seconds=$3 runner=$4
output=${TMPDIR:-/tmp}/cohprobe-run.$$.ktap

case "$mode" in
  pressure) set -- --pressure ;;
  pair) set -- --pair "$pair" ;;
  *)
    echo "cohprobe-run.sh: MODE is pressure or pair, not '$mode'" >&2
    exit 1
    ;;
esac

# Outside LAVA (trying the script by hand) the test cases are printed instead.
record() { # name result [measurement]
  if command -v lava-test-case >/dev/null 2>&1; then
    if [ -n "${3:-}" ]; then
      lava-test-case "$1" --result "$2" --measurement "$3" --units cycles/s
    else
      lava-test-case "$1" --result "$2"
    fi
  else
    echo "test case $1: $2 ${3:-}"
  fi
}

status=0
"$runner" "$@" --time "$seconds" --format ktap > "$output" || status=$?
cat "$output"

recorded=0
rate=""
while IFS= read -r line; do
  case "$line" in
    "1..0 # SKIP"*)
      echo "cohprobe-run.sh: cohprobe: ${line#1..0 # }"
      record cohprobe skip
      recorded=$((recorded + 1))
      ;;
    "# pair_"*" cycles_per_second "*)
      rate=${line##* cycles_per_second }
      ;;
    "ok "* | "not ok "*)
      result=pass
      case "$line" in "not ok "*) result=fail ;; esac
      rest=${line#not ok }
      rest=${rest#ok }
      name=${rest#* }
      directive=""
      case "$name" in
        *" # "*)
          directive=${name#* # }
          name=${name%% # *}
          ;;
      esac
      case "$directive" in
        SKIP*) result=skip ;;
        ?*) echo "cohprobe-run.sh: $name: $directive" ;;
      esac
      case "$name:$result" in
        pair_*:pass) record "$name" "$result" "$rate" ;;
        *) record "$name" "$result" ;;
      esac
      rate=""
      recorded=$((recorded + 1))
      ;;
  esac
done < "$output"
rm -f "$output"

if [ "$recorded" = 0 ]; then
  echo "cohprobe-run.sh: the runner gave no test point (exit status $status)" >&2
  record cohprobe-run fail
fi
echo "cohprobe-run exit status $status, $recorded test points"
