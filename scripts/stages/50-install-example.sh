#!/bin/sh
# Usage: 50-install-example.sh TOP BUILD
# Installs the native build into a fresh prefix, builds the example host program of examples/
# against the installed package twice (CMake package cohprobe::cohprobe, and pkg-config
# cohprobe.pc) and runs both builds, and the installed command, inside the rig on the
# phone_4_3_1 board.
set -eu
top=$1 build=$2
work=$build/install-example
prefix=$work/prefix
started=$(date +%s)
rig=$build/tests/rig/rig
fixtures=$top/tests/fixtures

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir=$(cd "$prefix" && dirname "$(find . -name 'libcohprobe.so' | head -n 1)")
libdir=${libdir#./}
for installed in "$libdir/libcohprobe.so" include/cohprobe.h bin/cohprobe "$libdir/pkgconfig/cohprobe.pc" \
                 "$libdir/cmake/cohprobe/cohprobeConfig.cmake" "$libdir/cmake/cohprobe/cohprobeConfigVersion.cmake"; do
  if [ ! -e "$prefix/$installed" ]; then
    echo "install: $installed is missing from the installed tree" >&2
    exit 1
  fi
done
echo "installed into $prefix: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"

# With CMake, from the installed package only: the source tree is not on any search path.
cmake -S "$top/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake"
# With pkg-config: the library's run path comes from the .pc file's libdir.
pc_libdir=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --variable=libdir cohprobe)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/example-pkgconfig" "$top/examples/cohprobe_example.c" \
  $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs cohprobe) -Wl,-rpath,"$pc_libdir"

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
run_in_rig example-cmake "$work/example-cmake/cohprobe_example"
run_in_rig example-pkgconfig "$work/example-pkgconfig"
run_in_rig installed-command "$prefix/bin/cohprobe" 0 0 1 1
tail -n 1 "$work/installed-command.out"
echo "install and example stage passed in $(( $(date +%s) - started )) s"
