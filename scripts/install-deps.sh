#!/bin/sh
# Usage: install-deps.sh [command|all|STAGE...]
# Installs the Debian packages that cohprobe needs, when any is missing:
#   command  what building and running the command needs: a C++ compiler, CMake and make;
#   STAGE    what that stage of scripts/test.sh uses (its name as test.sh takes it: native,
#            05-format, ...), the packages of the native build included where the stage works
#            with that build;
#   all      (the default) every stage's.
# Safe to run again: it installs nothing when everything is there. Needs root for apt-get.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/clang-version.sh"

usage() {
  echo "usage: $0 [command|all|STAGE...]; stages: $(ls "$here/stages" | sed -n 's/^[0-9][0-9]-\(.*\)\.sh$/\1/p' | tr '\n' ' ')" >&2
  exit 2
}

command_packages="cmake make g++"
# The native build with its tests, rig and benchmarks: GoogleTest, FUSE for the rig, nm for the
# export list, the manual page's rendering, the runner's JSON checked against its schema, its
# report opened in a real browser.
native_packages="$command_packages pkg-config libgtest-dev libfuse3-dev fuse3 binutils file gzip man-db groff-base"
native_packages="$native_packages python3 python3-jsonschema chromium"
# The AArch64 cross build for glibc, GoogleTest's sources to cross-build it, the emulator and the
# check of the arm64 .deb packages.
cross_packages="g++-aarch64-linux-gnu binutils-aarch64-linux-gnu googletest"
# musl, the target's C library, for arm64, and what the arm64 machines boot: the emulator, their
# initramfs and their device trees.
machine_packages="g++-aarch64-linux-gnu musl-dev:arm64 qemu-system-arm cpio gzip device-tree-compiler"

stage_packages() { # stage
  case "${1#[0-9][0-9]-}" in
    native) echo "$native_packages" ;;
    format) echo "clang-format-$clang_version git" ;;
    sanitizers) echo "$native_packages" ;;
    qemu-user) echo "$native_packages $cross_packages qemu-user lintian" ;;
    arm64-kernel) echo "$native_packages $cross_packages $machine_packages" ;;
    fuzz) echo "$command_packages clang-$clang_version libclang-rt-$clang_version-dev" ;;
    install-example) echo "$native_packages" ;;
    # The kernel's kselftest runner comes from the kernel source package, fetched by the stage.
    kselftest) echo "$native_packages xz-utils" ;;
    # lava-dispatcher comes from lava-install.sh, which keeps its service from starting.
    lava) echo "$machine_packages git python3 python3-yaml" ;;
    *) return 1 ;;
  esac
}

[ $# -gt 0 ] || set -- all
packages="" lava=0
for what do
  case "$what" in
    command) packages="$packages $command_packages" ;;
    all)
      for stage in "$here"/stages/[0-9][0-9]-*.sh; do
        name=$(basename "$stage" .sh)
        packages="$packages $(stage_packages "$name")" || usage
        [ "${name#[0-9][0-9]-}" != lava ] || lava=1
      done
      ;;
    -h|--help) usage ;;
    *)
      stage_list=$(stage_packages "$what") || { echo "$0: no stage '$what'" >&2; usage; }
      packages="$packages $stage_list"
      [ "${what#[0-9][0-9]-}" != lava ] || lava=1
      ;;
  esac
done
if [ -n "${COHPROBE_EXTRA_PACKAGES:-}" ]; then
  packages="$packages $COHPROBE_EXTRA_PACKAGES"
fi

missing=""
for package in $packages; do
  case " $missing " in *" $package "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  # Packages of the arm64 architecture need it added, and its package lists.
  case "$missing" in
    *:arm64*)
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        dpkg --add-architecture arm64
      fi
      ;;
  esac
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
if [ "$lava" = 1 ]; then
  "$here/lava-install.sh"
fi
