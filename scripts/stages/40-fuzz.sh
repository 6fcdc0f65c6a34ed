#!/bin/sh
# Usage: 40-fuzz.sh [TOP [BUILD]]
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (BUILD-fuzz) and runs each for a bounded time, starting from its seed corpus and its recorded
# regression inputs. A crash, a sanitizer report or a broken check fails the stage; the input is
# kept under BUILD-fuzz/artifacts/<target>/ and belongs, once the fault is fixed, in
# fuzz/regressions/<target>/, where the test suite replays it on every run.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands cmake make "clang-$clang_version" "clang++-$clang_version"
runtime_dir=$("clang++-$clang_version" --print-runtime-dir)
set -- "$runtime_dir"/libclang_rt.fuzzer-*.a
[ -e "$1" ] || stage_fail "no libFuzzer runtime in $runtime_dir (./scripts/install-deps.sh $stage installs it)"
fbuild=$build-fuzz
seconds=${COHPROBE_FUZZ_SECONDS:-15}
started=$(date +%s)

CC=clang-$clang_version CXX=clang++-$clang_version cmake -S "$top" -B "$fbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCOHPROBE_BUILD_FUZZ=ON -DCOHPROBE_SANITIZE=ON -DCOHPROBE_BUILD_TESTS=OFF \
  -DCOHPROBE_BUILD_BENCH=OFF >/dev/null
cmake --build "$fbuild" -j "$jobs" --target cohprobe_fuzz_all
echo "fuzz build done in $(( $(date +%s) - started )) s"

rm -rf "$fbuild/artifacts"
# The build writes its list of targets; an empty list would pass the stage without fuzzing.
targets=$(cat "$fbuild/fuzz/fuzz-targets.txt")
if [ -z "$targets" ]; then
  echo "fuzz stage: no targets listed in $fbuild/fuzz/fuzz-targets.txt" >&2
  exit 1
fi
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() { # target
  target=$1
  corpus=$fbuild/corpus/$target
  artifacts=$fbuild/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  inputs=$top/fuzz/corpus/$target
  [ -d "$top/fuzz/regressions/$target" ] && inputs="$inputs $top/fuzz/regressions/$target"
  # The working corpus grows in the build tree; the seeds in the source tree stay as they are.
  # Standard output is closed: the library's error lines for bad input are expected by the
  # thousand. -timeout catches a parser that loops on some input.
  # shellcheck disable=SC2086
  "$fbuild/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" $inputs > "$fbuild/$target.log" 2>&1
}

# Every target runs for the same time, so batches of one target per CPU keep the CPUs busy.
status=0
batch=""
count=0
for target in $targets; do
  run_target "$target" &
  batch="$batch $!:$target"
  count=$((count + 1))
  if [ "$count" -ge "$jobs" ]; then
    for entry in $batch; do
      wait "${entry%%:*}" || { echo "fuzz target ${entry#*:} failed" >&2; status=1; }
    done
    batch=""
    count=0
  fi
done
for entry in $batch; do
  wait "${entry%%:*}" || { echo "fuzz target ${entry#*:} failed" >&2; status=1; }
done

for target in $targets; do
  summary=$(grep -E '^stat::number_of_executed_units' "$fbuild/$target.log" | awk '{print $2}')
  crashes=$(find "$fbuild/artifacts/$target" -type f | wc -l)
  echo "$target: ${summary:-?} runs, $crashes crash input(s)"
  if [ "$crashes" != 0 ]; then
    status=1
    echo "---- $target log (tail) ----" >&2
    tail -n 60 "$fbuild/$target.log" >&2
    for artifact in "$fbuild/artifacts/$target"/*; do
      echo "keep it as a regression input: mkdir -p fuzz/regressions/$target && cp '$artifact' fuzz/regressions/$target/" >&2
    done
  fi
done
if [ "$status" != 0 ]; then
  echo "fuzz stage failed" >&2
  exit 1
fi
echo "fuzz stage passed in $(( $(date +%s) - started )) s ($seconds s per target)"
