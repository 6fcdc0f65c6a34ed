#!/bin/sh
# Usage: 50-install-example.sh [TOP [BUILD]]
# Installs the native build into a fresh prefix (which must hold no library under a platform
# library's name), builds the example host program of examples/ against the installed package
# with the README's own two lines (CMake's exported targets, and pkg-config) and runs both
# builds, and the installed command, inside the rig on the phone_4_3_1 board. Also checks the
# CMake package's version file and its imported command.
set -eu
. "$(dirname "$0")/../stage-env.sh"
need_commands cmake make cc pkg-config
rig=$build/tests/rig/rig
need_made_by native "$rig" "$build/cohprobe" "$build/libcohprobe.so"
work=$build/install-example
prefix=$work/prefix
started=$(date +%s)
fixtures=$top/tests/fixtures

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir=$(cd "$prefix" && dirname "$(find . -name 'libcohprobe.so' | head -n 1)")
libdir=${libdir#./}
for installed in "$libdir/libcohprobe.so" include/cohprobe.h bin/cohprobe share/man/man1/cohprobe.1.gz \
                 share/doc/cohprobe/LICENSE "$libdir/pkgconfig/cohprobe.pc" \
                 "$libdir/cmake/cohprobe/cohprobeConfig.cmake" "$libdir/cmake/cohprobe/cohprobeConfigVersion.cmake" \
                 "$libdir/cmake/cohprobe/cohprobeTargets.cmake"; do
  if [ ! -e "$prefix/$installed" ]; then
    echo "install: $installed is missing from the installed tree" >&2
    exit 1
  fi
done
# The stand-ins are inside libcohprobe.so: nothing may take the platform libraries' names.
platform_named=$(cd "$prefix" && find . -name 'libhilog*' -o -name 'libsec_shared*')
if [ -n "$platform_named" ]; then
  echo "install: files under a platform library's name: $platform_named" >&2
  exit 1
fi
echo "installed into $prefix: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"

# The README's lines that build the example, run as written from a folder that has the
# examples beside it; only the search paths point at this prefix instead of /usr/local. The
# source tree is on no search path.
readme_lines=$work/readme-lines.sh
grep -e '^    cmake -S examples -B build-example ' -e '^    cc .* examples/cohprobe_example.c ' "$top/README.md" |
  sed 's/^    //' > "$readme_lines"
if [ "$(wc -l < "$readme_lines")" != 2 ]; then
  echo "install: the README's two example build lines not found, got: $(cat "$readme_lines")" >&2
  exit 1
fi
mkdir "$work/readme"
ln -s "$top/examples" "$work/readme/examples"
(cd "$work/readme" && CMAKE_PREFIX_PATH=$prefix PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig sh -eu "$readme_lines") \
  > "$work/readme-build.log" 2>&1 || {
  cat "$work/readme-build.log" >&2
  echo "install: the README's example build lines failed" >&2
  exit 1
}

# The CMake package: the command as an imported executable at its installed place, and a version
# of another major number refused by the version file.
mkdir "$work/package-check"
cat > "$work/package-check/CMakeLists.txt" <<'CHECK'
cmake_minimum_required(VERSION 3.20)
project(package_check NONE)
find_package(cohprobe ${WANTED} REQUIRED)
get_target_property(command cohprobe::command LOCATION)
get_target_property(library_type cohprobe::cohprobe TYPE)
file(WRITE ${CMAKE_BINARY_DIR}/found "${library_type} ${command}\n")
CHECK
cmake -S "$work/package-check" -B "$work/package-check/same" -DWANTED=0.1 -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
found=$(cat "$work/package-check/same/found")
if [ "$found" != "SHARED_LIBRARY $(cd "$prefix/bin" && pwd -P)/cohprobe" ]; then
  echo "install: the CMake package gives '$found', expected the shared library and $prefix/bin/cohprobe" >&2
  exit 1
fi
if cmake -S "$work/package-check" -B "$work/package-check/other" -DWANTED=1.0 -DCMAKE_PREFIX_PATH="$prefix" \
    > "$work/package-check/other.log" 2>&1; then
  echo "install: find_package(cohprobe 1.0) accepted the installed package of another major version" >&2
  exit 1
fi

run_in_rig() { # name program args...
  name=$1
  shift
  status=0
  "$rig" --fixture "$fixtures/phone_4_3_1" --fixtures-root "$fixtures" -- "$@" > "$work/$name.out" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    cat "$work/$name.out" >&2
    echo "$name exited with $status" >&2
    exit 1
  fi
  grep '^example:' "$work/$name.out" || true
}
run_in_rig example-cmake "$work/readme/build-example/cohprobe_example"
run_in_rig example-pkgconfig "$work/readme/build-example/cohprobe_example_pc"
run_in_rig installed-command "$prefix/bin/cohprobe" 0 0 1 1
tail -n 1 "$work/installed-command.out"
echo "install and example stage passed in $(( $(date +%s) - started )) s"
