#!/bin/sh
# Usage: 00-native.sh [TOP [BUILD]]
# The native build of library, command, tests, rig and benchmarks in BUILD, and its whole test
# suite under ctest. Every later stage needs it: the rig they run their programs in, and the
# build they install or compare with.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands cmake make g++ pkg-config
started=$(date +%s)

# Every option the suite needs is set here: a build directory left by the quick start keeps
# BUILD_TESTING=OFF in its cache, and ctest there would find nothing to run.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCOHPROBE_BUILD_TESTS=ON -DCOHPROBE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$test_jobs"
echo "native stage passed in $(( $(date +%s) - started )) s"
