#!/bin/sh
# Usage: install-deps.sh [command|all]
# Installs the Debian packages that cohprobe needs, when any is missing:
#   command  what building and running the command needs: a C++ compiler, CMake and make;
#   all      (the default) also everything the test suite and its stages use.
# Safe to run again: it installs nothing when everything is there. Needs root for apt-get.
set -eu
what=${1:-all}

packages="cmake make g++"
case "$what" in
  command) ;;
  all)
    packages="$packages pkg-config libgtest-dev libfuse3-dev fuse3 binutils file git clang-format"
    # Cross build and emulation of the AArch64 target, and musl, the target's C library, for arm64
    # (the musl build of the arm64 kernel stage).
    packages="$packages g++-aarch64-linux-gnu qemu-user qemu-system-arm googletest musl-dev:arm64"
    # The arm64 machine's initramfs.
    packages="$packages cpio gzip"
    # The device trees of the arm64 machine, compiled from the virt machine's own tree.
    packages="$packages device-tree-compiler"
    # Sanitizer and fuzzing runtimes.
    packages="$packages clang libclang-rt-14-dev"
    # The manual page's test renders it.
    packages="$packages man-db groff-base"
    # The check of the arm64 .deb packages.
    packages="$packages lintian"
    # The runner's test checks its JSON against the schema.
    packages="$packages python3 python3-jsonschema"
    ;;
  *)
    echo "usage: $0 [command|all]" >&2
    exit 2
    ;;
esac
if [ -n "${COHPROBE_EXTRA_PACKAGES:-}" ]; then
  packages="$packages $COHPROBE_EXTRA_PACKAGES"
fi

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi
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
