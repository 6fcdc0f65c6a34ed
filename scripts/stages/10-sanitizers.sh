#!/bin/sh
# Usage: 10-sanitizers.sh [TOP [BUILD]]
# The native suite once more with AddressSanitizer and UndefinedBehaviorSanitizer in library and
# tests (BUILD-sanitize). Any sanitizer report fails the stage, also one made in a forked pair
# process, a program the tests start or the rig's file-system daemon: every report is written to
# a log file as well, and the stage fails when one exists, whatever the test's own verdict was.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands cmake make g++ pkg-config
sbuild=$build-sanitize
started=$(date +%s)

# Unoptimised: it builds in a third of the time, and the reports name exact lines.
cmake -S "$top" -B "$sbuild" -DCMAKE_BUILD_TYPE=Debug -DCOHPROBE_SANITIZE=ON \
  -DBUILD_TESTING=ON -DCOHPROBE_BUILD_TESTS=ON -DCOHPROBE_BUILD_BENCH=OFF >/dev/null
cmake --build "$sbuild" -j "$jobs"

reports=$sbuild/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error/abort_on_error: a report ends the process with a failure. LeakSanitizer stays
# on; processes that end with _exit (the pair processes) are not checked for leaks by it.
# Some tests preload a probe library into the programs they start, ahead of the ASan runtime;
# the probe is built with ASan too, so the runtime's load-order check is turned off. The rig's
# CPU-mapping probe, preloaded into every command it runs, is not instrumented (the rig turns the
# check off for its commands itself).
common="log_path=$reports/report:log_exe_name=1:abort_on_error=1:halt_on_error=1"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export LSAN_OPTIONS="$common"

status=0
ctest --test-dir "$sbuild" --no-tests=error --output-on-failure -j "$test_jobs" || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for report in $found; do
    echo "==== sanitizer report $report" >&2
    cat "$report" >&2
  done
  echo "sanitizer stage: $(echo "$found" | wc -l) report file(s)" >&2
  status=1
fi
if [ "$status" != 0 ]; then
  echo "sanitizer stage failed" >&2
  exit 1
fi
echo "sanitizer stage passed in $(( $(date +%s) - started )) s"
