#!/bin/sh
# The pressure run of the kselftest collection "cohprobe": cohprobe-run in KTAP for 20 s, every
# cluster pair at once beside the frequency sweep; it needs root, and is skipped without cpufreq.
# COHPROBE_RUN names the runner when it is not the one on PATH.
#
# The runner is exec'd: kselftest's runner ends a test that outlives its timeout with SIGTERM, and
# the runner itself must get it to put the device back and print its figures marked as stopped.
exec "${COHPROBE_RUN:-cohprobe-run}" --format ktap --pressure --time 20
