#!/bin/sh
# Usage: test.sh [STAGE...]
# The test suite in stages, the scripts of scripts/stages/ (NN-NAME.sh): every stage by default,
# else those named (NAME or NN-NAME), always in the order of their numbers. Installs the named
# stages' missing Debian packages first (scripts/install-deps.sh), and stops at the first stage
# that fails. A stage that needs what an earlier one makes (every stage after native needs the
# native build) says so and fails when it is missing. Run from anywhere; as root (the rig mounts
# an emulated sysfs). The native build is in COHPROBE_BUILD_DIR, else build/ of the source tree;
# each stage's own build sits beside it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${COHPROBE_BUILD_DIR:-$top/build}
stages_dir=$top/scripts/stages

names=""
for stage in "$stages_dir"/[0-9][0-9]-*.sh; do
  name=$(basename "$stage" .sh)
  names="$names ${name#[0-9][0-9]-}"
done
usage() {
  echo "usage: $0 [STAGE...]; stages, in their order:$names" >&2
  exit 2
}

chosen=""
for wanted do
  case "$wanted" in -h|--help) usage ;; esac
  found=""
  for stage in "$stages_dir"/[0-9][0-9]-*.sh; do
    name=$(basename "$stage" .sh)
    if [ "$wanted" = "$name" ] || [ "$wanted" = "${name#[0-9][0-9]-}" ]; then
      found=$name
    fi
  done
  [ -n "$found" ] || { echo "$0: no stage '$wanted'" >&2; usage; }
  chosen="$chosen $found"
done

run=""
for stage in "$stages_dir"/[0-9][0-9]-*.sh; do
  name=$(basename "$stage" .sh)
  case " $chosen " in
    "  ") ;;
    *" $name "*) ;;
    *) continue ;;
  esac
  run="$run $name"
done

# shellcheck disable=SC2086
"$top/scripts/install-deps.sh" $run
for name in $run; do
  echo "== $name"
  "$stages_dir/$name.sh" "$top" "$build"
done
if [ -z "$chosen" ]; then
  echo "all stages passed"
else
  echo "stages passed:$run"
fi
