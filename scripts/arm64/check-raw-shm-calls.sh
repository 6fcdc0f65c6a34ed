#!/bin/sh
# Usage: check-raw-shm-calls.sh LIBRARY
# The AArch64 library must not import shmget or shmat from the C library: the pair test issues
# them as raw system calls (194 and 196 on AArch64), so it does not depend on a C library that
# provides them. The undefined dynamic symbols must hold neither; the list must not be empty
# (a broken tool would pass any test on it), and the library's code must load both numbers.
set -eu
library=$1
nm_tool=aarch64-linux-gnu-nm
objdump_tool=aarch64-linux-gnu-objdump

imports=$("$nm_tool" -D --undefined-only "$library" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
if [ -z "$imports" ] || ! echo "$imports" | grep -qx fork; then
  echo "check-raw-shm-calls: no usable import list for $library" >&2
  exit 1
fi
bad=$(echo "$imports" | grep -x -e shmget -e shmat || true)
if [ -n "$bad" ]; then
  echo "check-raw-shm-calls: $library imports $(echo "$bad" | tr '\n' ' ')" >&2
  exit 1
fi
code=$("$objdump_tool" -d --no-show-raw-insn "$library")
for number in 0xc2 0xc4; do
  if ! echo "$code" | grep -Eq "mov[[:space:]]+[wx][0-9]+, #$number\b"; then
    echo "check-raw-shm-calls: no load of system call number $number in $library" >&2
    exit 1
  fi
done
echo "check-raw-shm-calls: $library imports neither shmget nor shmat and loads system call numbers 194 and 196"
