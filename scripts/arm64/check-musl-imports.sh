#!/bin/sh
# Usage: check-musl-imports.sh NM LIBRARY [MUSL_LIBC]
# The library is meant for an AArch64 musl system: every symbol it imports must be one that musl's
# C library defines, or one of the platform libraries' functions (the log and the bounds-checking
# library). Weak references that the toolchain's start-up code makes (and that may stay
# unresolved) are allowed. Prints the imports by origin; fails on any other import, such as a
# glibc-only function or a C++ runtime function.
set -eu
nm_tool=$1 library=$2
musl_libc=${3:-/usr/lib/x86_64-linux-musl/libc.so}
platform_functions="HiLogPrintDictNew snprintf_s sscanf_s memset_s"

if [ ! -e "$musl_libc" ]; then
  echo "check-musl-imports: no musl C library at $musl_libc (Debian package musl-dev)" >&2
  exit 1
fi
musl_symbols=$(nm -D --defined-only "$musl_libc" | awk '{print $NF}' | sort -u)
if [ "$(echo "$musl_symbols" | grep -cx -e printf -e fork -e sem_init)" != 3 ]; then
  echo "check-musl-imports: cannot read the symbols of $musl_libc" >&2
  exit 1
fi

from_musl="" from_platform="" weak="" other=""
for entry in $("$nm_tool" -D --undefined-only "$library" | awk '{print $1 ":" $NF}' | sed 's/@.*//'); do
  kind=${entry%%:*}
  name=${entry#*:}
  if echo "$platform_functions" | tr ' ' '\n' | grep -qx "$name"; then
    from_platform="$from_platform $name"
  elif echo "$musl_symbols" | grep -qx "$name"; then
    from_musl="$from_musl $name"
  elif [ "$kind" = w ] || [ "$kind" = v ]; then
    weak="$weak $name"
  else
    other="$other $name"
  fi
done
if [ -z "$from_musl" ]; then
  echo "check-musl-imports: no imports read from $library" >&2
  exit 1
fi
echo "imports of $(basename "$library") found in musl:$from_musl"
echo "imports from the platform libraries:$from_platform"
echo "weak references of the start-up code:${weak:- none}"
if [ -n "$other" ]; then
  echo "check-musl-imports: $library imports what musl does not provide:$other" >&2
  exit 1
fi
echo "check-musl-imports: every import of $(basename "$library") is provided by musl or the platform libraries"
