#!/usr/bin/env bash
# Reports the stripped size and the shared libraries of the two programs of a build, by default
# the armhf cross-build: build-armhf/bin/qor-agent and build-armhf/bin/qor-updater. A program
# that is not built yet is reported as such. Usage: scripts/sizes.sh [build-dir...]
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build-armhf)

# Where the dynamic loader of the binary's architecture finds the multiarch libraries.
libdirs_for() {
  case "$1" in
    ARM) echo /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf/lib ;;
    *) echo /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 ;;
  esac
}

needed() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

human() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }

report() {
  local bin=$1 machine strip tmp
  machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
  case "$machine" in
    ARM) strip=arm-linux-gnueabihf-strip ;;
    *) strip=strip ;;
  esac
  tmp=$(mktemp)
  "$strip" -o "$tmp" "$bin"
  local full stripped
  full=$(stat -c %s "$bin")
  stripped=$(stat -c %s "$tmp")
  rm -f "$tmp"
  echo "$bin ($machine): stripped $stripped bytes ($(human "$stripped")), unstripped $(human "$full")"
  echo "  needs: $(needed "$bin" | tr '\n' ' ')"
  # The whole closure the loader maps, with each library's file size.
  local -A seen=()
  local queue=() lib dir path total=0 missing=()
  mapfile -t queue < <(needed "$bin")
  read -r -a dirs_of_arch <<<"$(libdirs_for "$machine")"
  while [ ${#queue[@]} -gt 0 ]; do
    lib=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$lib]:-}" ] || continue
    path=
    for dir in "${dirs_of_arch[@]}"; do
      if [ -e "$dir/$lib" ]; then path=$(readlink -f "$dir/$lib"); break; fi
    done
    if [ -z "$path" ]; then
      seen[$lib]=missing
      missing+=("$lib")
      continue
    fi
    seen[$lib]=$path
    total=$((total + $(stat -c %s "$path")))
    mapfile -t -O "${#queue[@]}" queue < <(needed "$path")
  done
  echo "  loads ${#seen[@]} libraries, $(human "$total") on disk:"
  for lib in $(printf '%s\n' "${!seen[@]}" | sort); do
    [ "${seen[$lib]}" = missing ] && continue
    printf '    %-28s %10s\n' "$lib" "$(human "$(stat -c %s "${seen[$lib]}")")"
  done
  [ ${#missing[@]} -eq 0 ] || echo "  not found on this machine: ${missing[*]}"
}

for dir in "${dirs[@]}"; do
  for prog in qor-agent qor-updater; do
    if [ -x "$dir/bin/$prog" ]; then
      report "$dir/bin/$prog"
    else
      echo "$dir/bin/$prog: not built"
    fi
  done
done
