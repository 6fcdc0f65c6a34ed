#!/bin/sh
# Installs LAVA's dispatcher (lava-run) from Debian when it is missing, without its recommended
# packages. The package enables and starts a lava-worker service, which would try to reach a LAVA
# server: nothing here needs it, so it is not started during the installation and is disabled
# where systemd runs.
set -eu
if command -v lava-run >/dev/null 2>&1; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "lava-run is missing: installing lava-dispatcher needs root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# A policy-rc.d that answers 101 keeps maintainer scripts from starting services.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  made_policy=1
fi
status=0
# Package lists that are old or missing are fetched once, then the installation is tried again.
apt-get install -y -qq --no-install-recommends lava-dispatcher ||
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends lava-dispatcher; } || status=$?
if [ "$made_policy" = 1 ]; then
  rm -f "$policy"
fi
[ "$status" = 0 ] || exit "$status"
if [ -d /run/systemd/system ]; then
  systemctl disable --now lava-worker.service >/dev/null 2>&1 || true
fi
command -v lava-run >/dev/null
