#!/usr/bin/env bash
# Runs a built program's own "-s install" with the program at its installed path and keeps what
# it wrote: the packaged unit is then the text the program installs, by construction. Runs in a
# private mount namespace (root: unshare -m; otherwise unshare -Urm) with /etc behind an overlay
# and empty /var/log, /opt and installation directory, so the host is not touched; systemctl is a
# stand-in that records its calls.
#
# Usage: unshare -m --propagation private program_unit.sh WORK PROGRAM INSTALLED_PATH [EMULATOR]
# Leaves WORK/out/<name>.service, WORK/out/systemctl.log and WORK/out/log (the program's logs).
set -euo pipefail
work=$1
program=$2
installed=$3
emulator=${4:-}
name=$(basename "$installed")

mkdir -p "$work/etc-upper" "$work/etc-work" "$work/fakebin" "$work/cwd" "$work/out"
cat >"$work/fakebin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
EOF
chmod 0755 "$work/fakebin/systemctl"

mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mkdir -p /etc/systemd/system
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs "$(dirname "$installed")"
cp "$program" "$installed"
chmod 0755 "$installed"

cd "$work/cwd"
# shellcheck disable=SC2086 # the emulator is one word or none
env -i PATH="$work/fakebin:/usr/bin:/bin" HOME=/root FAKE_SYSTEMCTL_LOG="$work/out/systemctl.log" \
  QORA_SENTRY_DSN= QORU_SENTRY_DSN= $emulator "$installed" -s install >"$work/out/stdout" 2>&1 || {
  cat "$work/out/stdout" >&2
  exit 1
}
cp "/etc/systemd/system/$name.service" "$work/out/$name.service"
cp -r /var/log "$work/out/log"
