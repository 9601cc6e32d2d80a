#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan+UBSan, build-fuzz/) and runs each of them: first
# over its corpus once (seeds and kept failures), then fuzzing for FUZZ_SECONDS (12) seconds: a short run in CI, where 17 targets share the budget;
# run longer by hand (FUZZ_SECONDS=300 scripts/fuzz.sh <target>) after changing a decoder.
# Targets run FUZZ_JOBS (the number of cores) at a time. A failing input fails the script and
# is copied into the target's corpus directory under libFuzzer's name (crash-<sha1>, ...): commit
# it there as a regression case. Usage: scripts/fuzz.sh [target...] (default: every target).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-12}
jobs=${FUZZ_JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DQOR_FUZZ=ON -DQOR_BUILD_TESTS=OFF \
  -DQOR_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target qor_fuzz_targets

list="$BUILD_DIR/fuzz/targets.tsv"
run="$BUILD_DIR/fuzz/run"
rm -rf "$run"
mkdir -p "$run"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: replay, then fuzz. New inputs go to a scratch corpus, never into the source tree.
fuzz_one() {
  local name=$1 bin=$2 corpus=$3 dir="$run/$1"
  mkdir -p "$dir/new" "$dir/artifacts"
  local flags=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/artifacts/")
  if ! "$bin" "${flags[@]}" -runs=0 "$corpus" >"$dir/replay.log" 2>&1; then
    echo "FAIL $name: an input of its corpus fails (log: $dir/replay.log)"
    return 1
  fi
  if ! "$bin" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 "$dir/new" "$corpus" \
      >"$dir/fuzz.log" 2>&1; then
    echo "FAIL $name: the fuzzer found a failing input (log: $dir/fuzz.log)"
    return 1
  fi
  echo "ok   $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$') runs in ${seconds}s"
}

selected=("$@")
declare -A corpus_of
pids=()
names=()
while IFS=$'\t' read -r name bin corpus; do
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " =~ " $name " ]]; then continue; fi
  corpus_of[$name]=$corpus
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" "$bin" "$corpus" &
  pids+=($!)
  names+=("$name")
done <"$list"

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=1
    name=${names[$i]}
    tail -n 40 "$run/$name"/*.log
    for f in "$run/$name"/artifacts/*; do
      [ -f "$f" ] || continue
      cp "$f" "${corpus_of[$name]}/"
      echo "kept $(basename "$f") in ${corpus_of[$name]} (base64: $(base64 -w0 "$f" | head -c 4000))"
    done
  fi
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets matched" >&2
  exit 1
fi
[ "$failed" = 0 ] && echo "${#names[@]} fuzz targets ran clean" || exit 1
