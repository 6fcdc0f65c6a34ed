#!/bin/sh
# Usage: cohprobe-run.sh MODE PAIR TIME RUNNER [INSTALL]
# Runs the runner on the device in KTAP and records each of its test points as a LAVA test case:
# pair_X_Y (with its cycles per second as the measurement when it passed), sweep and restore; a
# run that gave no pair (refused, stopped before it began) as its one test point, cohprobe, failed,
# with the reason printed before it; a run skipped as a whole (KTAP's plan "1..0 # SKIP reason") as
# cohprobe, skipped, with its reason. The cases of one run form one LAVA test set, named after the
# run (cohprobe_pressure, cohprobe_pair_X_Y), so that a job that runs the definition more than once
# keeps each run's cases apart. Every case that did not simply pass (a skip, an error, a time-out)
# has its reason printed on the line before it, since a LAVA test case holds no text of its own.
#
# LAVA runs the steps of a definition under "sh -e", so the runner's exit status (1 for a failed
# pair) is caught here and its test points carry the verdict; a runner that gives none (a usage
# error, a crash) or that is not there is recorded as the one failed test case cohprobe-run.
#
# INSTALL names packages (or .deb files) to install with the device's package manager before the
# run (LAVA's lava-install-packages where the test shell has it, else apt-get), only when RUNNER is
# not found on the device: an image that already holds the runner is left as it is.
set -u
mode=$1 pair=$2 seconds=$3 runner=$4 install=${5:-}
output=${TMPDIR:-/tmp}/cohprobe-run.$$.ktap

case "$mode" in
  pressure)
    set -- --pressure
    test_set=cohprobe_pressure
    ;;
  pair)
    set -- --pair "$pair"
    test_set=cohprobe_pair_$(echo "$pair" | tr -c '0-9\n' _)
    ;;
  *)
    echo "cohprobe-run.sh: MODE is pressure or pair, not '$mode'" >&2
    exit 1
    ;;
esac

# Outside LAVA (trying the script by hand) the test cases and the set are printed instead.
in_lava() {
  command -v lava-test-case >/dev/null 2>&1
}
record() { # name result [measurement]
  if in_lava; then
    if [ -n "${3:-}" ]; then
      lava-test-case "$1" --result "$2" --measurement "$3" --units cycles/s
    else
      lava-test-case "$1" --result "$2"
    fi
  else
    echo "test case $1: $2 ${3:-}"
  fi
}
test_set() { # start NAME | stop
  if in_lava && command -v lava-test-set >/dev/null 2>&1; then
    lava-test-set "$@"
  else
    echo "test set $*"
  fi
}

test_set start "$test_set"
if command -v "$runner" >/dev/null 2>&1; then
  [ -z "$install" ] || echo "cohprobe-run.sh: $runner is on the device already, nothing installed"
elif [ -n "$install" ]; then
  echo "cohprobe-run.sh: $runner is not on the device: installing $install"
  installer=apt-get
  command -v lava-install-packages >/dev/null 2>&1 && installer=lava-install-packages
  # The list is split into its words on purpose: one package (or file) a word.
  # shellcheck disable=SC2086
  if [ "$installer" = apt-get ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $install
  else
    lava-install-packages $install
  fi || echo "cohprobe-run.sh: $installer $install ended with status $?"
fi
if ! command -v "$runner" >/dev/null 2>&1; then
  echo "cohprobe-run.sh: cohprobe-run: ERROR $runner is not on the device${install:+ (installing $install did not put it there)}"
  record cohprobe-run fail
  test_set stop
  exit 0
fi

status=0
"$runner" "$@" --time "$seconds" --format ktap > "$output" || status=$?
cat "$output"

recorded=0
rate=""
while IFS= read -r line; do
  case "$line" in
    "1..0 # SKIP"*)
      # A whole run with nothing to test, in kselftest's form of the plan.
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
      esac
      [ -z "$directive" ] || echo "cohprobe-run.sh: $name: $directive"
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
test_set stop
echo "cohprobe-run exit status $status, $recorded test points"
