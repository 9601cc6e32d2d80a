#!/usr/bin/env bash
# Runs a command in a clean clone of this repository inside a fresh Debian 12 root, as a
# newcomer's machine or a container would be: a debootstrap minbase root with only git,
# ca-certificates and sudo added, made the root of a private mount namespace (pivot_root, so
# /proc shows the paths a real machine shows), /proc, /sys and /dev from the host, an empty /tmp.
# Needs root, debootstrap (installed when missing) and the Debian archive. Not run by CI.
#
#   bash scripts/fresh-root-check.sh 'bash scripts/test.sh'
#
# Only committed work is seen (the clone is of HEAD's branch). Output goes to $FRESH_LOG (default
# $WORK/fresh-root-check.log); the exit status is the command's. WORK (default
# /var/tmp/qor-fresh-root) keeps the pristine root as a tar, reused by later runs, and each
# run's root, which is left for a look afterwards.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?usage: fresh-root-check.sh COMMAND}
work=${WORK:-/var/tmp/qor-fresh-root}
log=${FRESH_LOG:-$work/fresh-root-check.log}
pristine=$work/pristine.tar
mkdir -p "$work"
if [[ ! -f $pristine ]]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [[ -n $mirror ]] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)
  build=$(mktemp -d "$work/build.XXXXXX")
  debootstrap --variant=minbase bookworm "$build" "$mirror" >"$work/debootstrap.log" 2>&1
  chmod 0755 "$build"
  tar -C "$build" -cf "$pristine.part" . && mv "$pristine.part" "$pristine" && rm -rf "$build"
fi
root=$(mktemp -d "$work/root.XXXXXX")
tar -C "$root" -xf "$pristine"
# mktemp makes the directory, the new /, private to root (and the tar keeps that mode): a real
# machine's / is 0755, which the tests that run a program as an unprivileged user need.
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
git clone -q "$repo" "$root/root/project"
# A clean environment: nothing of the caller's (TMPDIR, say) may point outside the new root.
cat >"$root/root/run.sh" <<IN
set -e
apt-get update -qq && apt-get install -y -qq --no-install-recommends git ca-certificates sudo >/dev/null
cd /root/project
$cmd
IN
set +e
unshare -m --propagation private bash -c "
  mount --bind '$root' '$root' && mount -t proc proc '$root/proc' && mount --rbind /sys '$root/sys' &&
  mount --rbind /dev '$root/dev' && mount -t tmpfs tmpfs '$root/tmp' && mkdir -p '$root/.oldroot' &&
  cd '$root' && pivot_root . .oldroot &&
  exec chroot . env -i DEBIAN_FRONTEND=noninteractive HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'umount -l /.oldroot && rmdir /.oldroot && exec bash /root/run.sh'" >"$log" 2>&1
code=$?
set -e
tail -n 5 "$log"
echo "fresh-root-check: exit $code (log $log; root kept at $root, remove it with rm -rf)"
exit $code
