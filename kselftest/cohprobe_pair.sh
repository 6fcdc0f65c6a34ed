#!/bin/sh
# The pair test of the kselftest collection "cohprobe": cohprobe-run in KTAP for 10 s on CPU 0
# and the last online CPU (on a phone, the little cluster's first CPU and the big one's), or on
# COHPROBE_PAIR (X,Y). COHPROBE_RUN names the runner when it is not the one on PATH.
#
# The runner is exec'd: kselftest's runner ends a test that outlives its timeout with SIGTERM, and
# the runner itself must get it to put the device back and print its figures marked as stopped.
online=$(cat /sys/devices/system/cpu/online 2>/dev/null)
last=${online##*[-,]}
case "$last" in
  '' | 0 | *[!0-9]*) last=1 ;;
esac
exec "${COHPROBE_RUN:-cohprobe-run}" --format ktap --pair "${COHPROBE_PAIR:-0,$last}" --time 10
