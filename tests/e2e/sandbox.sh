#!/usr/bin/env bash
# Runs a command with the host's /etc behind a private overlay and empty /var/log and /opt, so
# that programs under test can write their real paths without touching the host.
# Usage (as root): unshare -m --propagation private sandbox.sh WORKDIR CMD...
set -euo pipefail
work=$1
shift
mkdir -p "$work/etc-upper" "$work/etc-work" "$work/varlog" "$work/opt"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount --bind "$work/varlog" /var/log
mount --bind "$work/opt" /opt
exec "$@"
