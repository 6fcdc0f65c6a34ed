#!/bin/sh
# Usage: 05-format.sh TOP BUILD
# Every C and C++ file that git tracks keeps the layout of .clang-format. Lists the files that do
# not and fails; `clang-format -i FILE` puts one right.
set -eu
top=$1
cd "$top"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format stage: clang-format is missing (Debian package clang-format)" >&2
  exit 1
fi
unformatted=""
for file in $(git ls-files '*.c' '*.cpp' '*.h'); do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted="$unformatted $file"
  fi
done
if [ -n "$unformatted" ]; then
  echo "format stage: not laid out as .clang-format says:$unformatted" >&2
  exit 1
fi
echo "format stage passed: $(git ls-files '*.c' '*.cpp' '*.h' | wc -l) files"
