# Sourced by the test command and its stages: how many jobs to run at once.
# jobs: compilers and fuzzers, one per CPU. test_jobs: most test programs spend their time waiting
# (time limits, settle times), not computing, so twice as many at once as there are CPUs, and at
# least four.
jobs=$(nproc 2>/dev/null || echo 2)
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
