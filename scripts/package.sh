#!/usr/bin/env bash
# Builds the Debian packages qor-agent and qor-updater from the programs of a build directory.
#
# Usage: scripts/package.sh BUILD_DIR [--arch amd64|armhf] [--revision N] [--out DIR]
#
#   BUILD_DIR   a configured and built tree (build/bin/qor-agent, build/bin/qor-updater and the
#               generated build_info.cpp); build-armhf gives the armhf packages
#   --arch      the packages' architecture; by default the programs' own, and a mismatch fails
#   --revision  the Debian revision (default 1); a rebuilt package of the same programs
#   --out       where the .deb files go (default BUILD_DIR/packages)
#
# The package version is "<program version>-<revision>", the program version being the build's
# QOR_AGENT_VERSION / QOR_UPDATER_VERSION. A new version of both packages is a build with only
# those cache values changed (cmake -DQOR_AGENT_VERSION=... -DQOR_UPDATER_VERSION=...) packaged
# by this script. The script fails when a program does not carry the version its package gets.
#
# Each package's systemd unit is what the program's own "-s install" writes for its installed
# path (packaging/program_unit.sh, run in a private mount namespace); its dependencies come from
# dpkg-shlibdeps over the program. Prints the paths of the packages it wrote.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packaging=$root/packaging

die() {
  echo "package.sh: $*" >&2
  exit 1
}

build=""
arch=""
revision=1
out=""
while [ $# -gt 0 ]; do
  case "$1" in
  --arch) arch=${2:?--arch needs a value}; shift 2 ;;
  --revision) revision=${2:?--revision needs a value}; shift 2 ;;
  --out) out=${2:?--out needs a value}; shift 2 ;;
  -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
  -*) die "unknown option $1" ;;
  *) [ -z "$build" ] || die "one build directory only"; build=$1; shift ;;
  esac
done
[ -n "$build" ] || die "usage: package.sh BUILD_DIR [--arch amd64|armhf] [--revision N] [--out DIR]"
build=$(cd "$build" && pwd)
[[ $revision =~ ^[0-9][0-9a-z.+~]*$ ]] || die "bad revision '$revision'"
out=${out:-$build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)

info=$build/generated/qor/build_info.cpp
[ -f "$info" ] || die "$info is missing: configure the build first"
# The version constant that the program was built with, e.g. kAgentVersion.
build_value() {
  sed -n "s/.*$1 = \"\\([^\"]*\\)\";.*/\\1/p" "$info"
}

# The architecture a program was built for, in Debian's naming.
elf_arch() {
  local header
  header=$(LC_ALL=C readelf -h "$1") || die "$1 is not an ELF program"
  case "$header" in
  *"Advanced Micro Devices X86-64"*) echo amd64 ;;
  *"Machine:"*"ARM"*"hard-float"*) echo armhf ;;
  *) die "$1: no Debian architecture for this machine" ;;
  esac
}

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
maintainer=${QOR_PKG_MAINTAINER:-QOR Team <dev@qor.example>}
umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the namespace helper as root, or as root of a user namespace otherwise.
in_namespace() {
  if [ "$(id -u)" = 0 ]; then
    unshare -m --propagation private "$@"
  else
    unshare -Urm --propagation private "$@"
  fi
}

# build_package NAME VERSION_CONSTANT
build_package() {
  local name=$1 constant=$2
  local program=$build/bin/$name
  [ -x "$program" ] || die "$program is missing: build it first"

  local version
  version=$(build_value "$constant")
  [ -n "$version" ] || die "no $constant in $info"
  grep -qaF -- "$version" "$program" || die "$program does not carry version $version of $info: rebuild it"

  local program_arch
  program_arch=$(elf_arch "$program")
  [ -z "$arch" ] || [ "$arch" = "$program_arch" ] || die "$program is $program_arch, not $arch"
  local deb_arch=$program_arch

  local strip=strip emulator=""
  if [ "$deb_arch" = armhf ]; then
    strip=arm-linux-gnueabihf-strip
    emulator=$(command -v qemu-arm-static || command -v qemu-arm) || die "qemu-arm is needed to run the armhf programs"
  fi

  # shellcheck source=/dev/null
  . "$packaging/$name/package.conf"

  local dir=$work/$name
  local stage=$dir/debian/$name
  mkdir -p "$stage/DEBIAN" "$stage/usr/sbin" "$stage/lib/systemd/system" "$stage/usr/share/doc/$name" \
    "$stage/usr/share/man/man8" "$stage/usr/share/lintian/overrides"

  install -m 0755 "$program" "$stage/usr/sbin/$name"
  "$strip" --remove-section=.comment --remove-section=.note "$stage/usr/sbin/$name"

  # The unit, from the program itself.
  in_namespace "$packaging/program_unit.sh" "$dir/unit" "$stage/usr/sbin/$name" "/usr/sbin/$name" "$emulator"
  local unit=$dir/unit/out/$name.service
  grep -qx "ExecStart=/usr/sbin/$name" "$unit" || die "$name -s install wrote no unit for /usr/sbin/$name"
  install -m 0644 "$unit" "$stage/lib/systemd/system/$name.service"
  # The updater names its version in the start banner even for a service command.
  if [ "$name" = qor-updater ]; then
    grep -rqF "Обновление v.$version\"" "$dir/unit/out/log" || die "$name does not report version $version"
  fi

  install -m 0644 "$packaging/copyright" "$stage/usr/share/doc/$name/copyright"
  install -m 0644 "$packaging/lintian-overrides" "$stage/usr/share/lintian/overrides/$name"
  gzip -9n <"$packaging/$name/$name.8" >"$stage/usr/share/man/man8/$name.8.gz"
  chmod 0644 "$stage/usr/share/man/man8/$name.8.gz"
  local full_version=$version-$revision
  {
    echo "$name ($full_version) stable; urgency=medium"
    echo
    echo "  * Build of $name $version."
    echo
    echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$stage/usr/share/doc/$name/changelog.Debian.gz"
  chmod 0644 "$stage/usr/share/doc/$name/changelog.Debian.gz"

  local script
  for script in postinst prerm postrm; do
    sed -e "s|@PACKAGE@|$name|g" -e "s|@DIRS@|$PKG_DIRS|g" -e "s|@ON_UPGRADE@|$PKG_ON_UPGRADE|g" \
      -e "s|@REMOVE_DIRS@|$PKG_REMOVE_DIRS|g" -e "s|@PURGE_DIRS@|$PKG_PURGE_DIRS|g" \
      "$packaging/maintscripts/$script" >"$stage/DEBIAN/$script"
    chmod 0755 "$stage/DEBIAN/$script"
  done

  # Dependencies of the program, for its architecture.
  printf 'Source: qor\n\nPackage: %s\nArchitecture: any\n' "$name" >"$dir/debian/control"
  local shlibs
  shlibs=$(cd "$dir" && dpkg-architecture -a "$deb_arch" -f -c dpkg-shlibdeps -O "debian/$name/usr/sbin/$name" 2>"$dir/shlibdeps.err") ||
    { cat "$dir/shlibdeps.err" >&2; die "dpkg-shlibdeps failed for $name"; }
  local depends=${shlibs#shlibs:Depends=}
  [ -n "$depends" ] || die "no dependencies found for $name"
  [ -z "$PKG_DEPENDS_EXTRA" ] || depends="$depends, $PKG_DEPENDS_EXTRA"

  (cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
  local size
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  {
    echo "Package: $name"
    echo "Version: $full_version"
    echo "Architecture: $deb_arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    echo "Depends: $depends"
    echo "Section: admin"
    echo "Priority: optional"
    echo "Description: $PKG_SUMMARY"
    cat "$packaging/$name/description"
  } >"$stage/DEBIAN/control"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  find "$stage" -type d -exec chmod 0755 {} +

  local deb=$out/${name}_${full_version}_$deb_arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb"
}

build_package qor-agent kAgentVersion
build_package qor-updater kUpdaterVersion
