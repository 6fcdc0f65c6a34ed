#!/bin/sh
# Usage: 05-format.sh [TOP [BUILD]]
# Every C and C++ file of the source tree keeps the layout of .clang-format. Lists the files that
# do not and fails; `clang-format-N -i FILE` (N: scripts/clang-version.sh) puts one right. In a git
# checkout the files are those git tracks; in a tree without .git (a source archive) every such
# file under TOP outside build directories. A list that comes out empty fails: a pass must have
# checked something.
set -eu
. "$(dirname "$0")/../stage-env.sh"
formatter=clang-format-$clang_version
need_commands "$formatter"

list=$(mktemp "${TMPDIR:-/tmp}/cohprobe-format.XXXXXX")
trap 'rm -f "$list"' EXIT
if command -v git >/dev/null 2>&1 && [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  source_of_list="files git tracks"
  git -C "$top" ls-files '*.c' '*.cpp' '*.h' > "$list"
else
  # What .gitignore leaves out (build*/ and .helpers/ at the top), and any other CMake build tree.
  source_of_list="files of a tree without git"
  (cd "$top" && find . \( -path './build*' -o -path ./.helpers -o -path ./.git \
      -o -exec test -e '{}/CMakeCache.txt' ';' \) -prune \
    -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort) > "$list"
fi
count=$(wc -l < "$list")
if [ "$count" = 0 ]; then
  stage_fail "no C or C++ file found in $top ($source_of_list): nothing was checked"
fi
unformatted=""
while IFS= read -r file; do
  if ! (cd "$top" && "$formatter" --dry-run --Werror "$file") >/dev/null 2>&1; then
    unformatted="$unformatted $file"
  fi
done < "$list"
if [ -n "$unformatted" ]; then
  stage_fail "not laid out as .clang-format says:$unformatted"
fi
echo "format stage passed: $count files ($source_of_list, $formatter)"
