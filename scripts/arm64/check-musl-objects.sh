#!/bin/sh
# Usage: check-musl-objects.sh DIR...
# Every ELF object under the folders (programs and shared libraries of the musl build) must be
# one that musl's loader alone can load: it needs no library other than musl's libc.so and the
# objects checked with it, no symbol version (musl has none; glibc, libstdc++ and libgcc_s do),
# and a program asks for musl's loader. So no glibc library or object took part in its link.
# Fails on any other object, and when it finds no program at all (a wrong folder passes nothing).
set -eu
readelf_tool=aarch64-linux-gnu-readelf
musl_loader=/lib/ld-musl-aarch64.so.1

objects=""
for dir in "$@"; do
  for file in $(find "$dir" -type f | sort); do
    if "$readelf_tool" -h "$file" >/dev/null 2>&1; then
      objects="$objects $file"
    fi
  done
done
# Names a NEEDED entry may give: musl's C library, and every object and link checked here.
known="libc.so"
for dir in "$@"; do
  known="$known $(find "$dir" \( -type f -o -type l \) -exec basename {} \; | tr '\n' ' ')"
done

failed=0 programs=0
for object in $objects; do
  name=$(basename "$object")
  needed=$("$readelf_tool" -d "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
  for library in $needed; do
    if ! echo "$known" | tr ' ' '\n' | grep -qx "$library"; then
      echo "check-musl-objects: $name needs $library, which is neither musl's nor built with it" >&2
      failed=1
    fi
  done
  versions=$("$readelf_tool" -V "$object" | sed -n 's/.*Name: \([A-Z][A-Za-z_]*[0-9][0-9.]*\).*/\1/p' | sort -u | tr '\n' ' ' | sed 's/ $//')
  if "$readelf_tool" -V "$object" | grep -q "Version needs section"; then
    echo "check-musl-objects: $name needs symbol versions: $versions" >&2
    failed=1
  fi
  interpreter=$("$readelf_tool" -l "$object" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  if [ -n "$interpreter" ]; then
    programs=$((programs + 1))
    if [ "$interpreter" != "$musl_loader" ]; then
      echo "check-musl-objects: $name asks for the loader $interpreter, not $musl_loader" >&2
      failed=1
    fi
  fi
  echo "check-musl-objects: $name needs ${needed:-nothing}${interpreter:+, loader $interpreter}"
done
if [ "$programs" = 0 ]; then
  echo "check-musl-objects: no program found in $*" >&2
  exit 1
fi
if [ "$failed" != 0 ]; then
  exit 1
fi
echo "check-musl-objects: no glibc library, object or symbol version in $(echo "$objects" | wc -w) objects"
