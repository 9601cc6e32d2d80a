#!/usr/bin/env bash
# Runs a command in a private copy of this system for the package tests: /etc, /usr (with /lib and
# /sbin, which point into it) and the dpkg database behind overlays, so the host's installed
# packages satisfy dependencies and every write stays in WORK; empty /var/log, /opt and /run.
# With SYSTEMD_RUNNING=1, /run/systemd/system exists as on a system that runs systemd.
# Usage (as root): unshare -m --propagation private package_root.sh WORK CMD...
set -euo pipefail
work=$1
shift
layer() {
  mkdir -p "$work/$2-upper" "$work/$2-work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$work/$2-upper,workdir=$work/$2-work" "$1"
}
layer /etc etc
layer /usr usr
layer /var/lib/dpkg dpkg
mkdir -p "$work/varlog" "$work/opt"
mount --bind "$work/varlog" /var/log
mount --bind "$work/opt" /opt
mount -t tmpfs tmpfs /run
if [ "${SYSTEMD_RUNNING:-0}" = 1 ]; then
  mkdir -p /run/systemd/system
fi
exec "$@"
