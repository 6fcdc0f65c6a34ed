#!/bin/sh
# Usage: make-musl-bundle.sh TOP MUSL_BUILD
# Builds the musl build of TOP in MUSL_BUILD (toolchain cmake/aarch64-linux-musl.cmake, no tests)
# and its cpack bundle, cohprobe-VERSION-aarch64-linux-musl.tar.gz, for the stages that put it on
# an arm64 machine. The build's own output goes to standard error; standard output is the one line
# of the bundle's path. An up-to-date build builds nothing again.
set -eu
top=$1 mbuild=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../parallelism.sh"
cmake -S "$top" -B "$mbuild" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-musl.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$mbuild" -j "$jobs" >&2
rm -f "$mbuild"/cohprobe-*.tar.gz
(cd "$mbuild" && cpack -G TGZ >/dev/null)
set -- "$mbuild"/cohprobe-*-aarch64-linux-musl.tar.gz
if [ $# != 1 ] || [ ! -s "$1" ]; then
  echo "make-musl-bundle: cpack made no single bundle in $mbuild: $*" >&2
  exit 1
fi
echo "$1"
