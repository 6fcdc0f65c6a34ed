#!/bin/sh
# Installs the Debian packages that building and testing cohprobe needs, when any is missing.
# Safe to run again: it installs nothing when everything is there. Needs root for apt-get.
set -eu

packages="cmake make g++ pkg-config libgtest-dev libfuse3-dev fuse3 binutils file git clang-format"
# Cross build and emulation of the AArch64 target.
packages="$packages g++-aarch64-linux-gnu qemu-user qemu-system-arm googletest"
# The arm64 machine's initramfs, and the C library the target uses, for its symbol list.
packages="$packages cpio gzip musl-dev"
# Sanitizer and fuzzing runtimes.
packages="$packages clang libclang-rt-14-dev"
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
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
