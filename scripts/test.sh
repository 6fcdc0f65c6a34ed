#!/bin/sh
# The whole test suite: installs what is missing, builds, and runs every stage. Exits non-zero on
# the first failing stage. Run from anywhere; as root (the rig mounts an emulated sysfs).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${COHPROBE_BUILD_DIR:-$top/build}
. "$top/scripts/parallelism.sh"

"$top/scripts/install-deps.sh"

echo "== native build and tests"
# Every option the suite needs is set here: a build directory left by the quick start keeps
# BUILD_TESTING=OFF in its cache, and ctest there would find nothing to run.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCOHPROBE_BUILD_TESTS=ON -DCOHPROBE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$test_jobs"

# Further stages (format, sanitizers, AArch64 under emulation and on an arm64 kernel, fuzzing, the
# installed package) live in scripts/stages/, each a script that takes the source tree (TOP) and
# the native build directory (BUILD) as its two arguments and fails loudly.
if [ -d "$top/scripts/stages" ]; then
  for stage in "$top"/scripts/stages/*.sh; do
    [ -e "$stage" ] || continue
    echo "== $(basename "$stage" .sh)"
    "$stage" "$top" "$build"
  done
fi
echo "all stages passed"
