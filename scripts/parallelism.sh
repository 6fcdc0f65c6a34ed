# Sourced by the test command and its stages: how many jobs to run at once.
# jobs: compilers and fuzzers, one per CPU (COHPROBE_JOBS sets it, on a machine shared with other
# work). test_jobs: most test programs spend their time waiting (time limits, settle times), not
# computing, so twice as many at once as there are CPUs, and at least four.
jobs=${COHPROBE_JOBS:-$(nproc 2>/dev/null || echo 2)}
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
