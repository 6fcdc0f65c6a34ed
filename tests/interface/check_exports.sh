#!/bin/sh
# Usage: check_exports.sh NM LIBRARY EXPECTED_LIST
# The library's dynamic symbol table must define exactly the symbols of the list: nothing missing,
# nothing extra (internal helpers and the platform stand-ins stay hidden).
set -eu
nm_tool=$1 library=$2 expected=$3
actual=$(mktemp) wanted=$(mktemp)
trap 'rm -f "$actual" "$wanted"' EXIT
"$nm_tool" -D --defined-only "$library" | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$actual"
grep -v '^#' "$expected" | sed '/^$/d' | sort -u > "$wanted"
if ! diff -u "$wanted" "$actual"; then
  echo "exported symbols differ from $expected (- expected, + exported)" >&2
  exit 1
fi
echo "exported symbols match ($(wc -l < "$wanted") symbols)"
