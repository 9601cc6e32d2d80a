#!/usr/bin/env bash
# Hunts flaky tests: runs one suite RUNS times on a few pinned cores that a CPU burner keeps busy
# at the same time (as a loaded CI machine would be), and reports runs and failures per test.
# Not run by CI. Run as root (the end-to-end tests need it), from any directory:
#
#   scripts/stress.sh [-n RUNS] [-c CORES] [-o DIR] unit BUILD_DIR   unit tests of a build (plain,
#                                                                    ASan or TSan: read from its cache)
#   scripts/stress.sh [-n RUNS] [-c CORES] [-o DIR] e2e BUILD_DIR    end-to-end tests of a build
#
# -n RUNS (20), -c CORES: a taskset list (0,1), -o DIR: logs and results (BUILD_DIR/stress-<suite>).
# The suite runs with as many jobs as it has cores, as scripts/test.sh does. Each run's output is
# kept in DIR/run-<i>.log; the table is printed after every run, so a run cut short still reports.
# Run the end-to-end suite in a network namespace of its own when other loopback servers may be
# about: unshare -n bash -c 'ip link set lo up && scripts/stress.sh e2e build'.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=20
cores=0,1
out=
while getopts "n:c:o:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    c) cores=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
suite=${1:?usage: stress.sh [-n RUNS] [-c CORES] [-o DIR] unit|e2e BUILD_DIR}
build=$(cd "${2:?build directory}" && pwd)
out=${out:-$build/stress-$suite}
mkdir -p "$out"
rm -f "$out"/result-*.xml "$out"/run-*.log
ncores=$(taskset -c "$cores" nproc)

# The burner: one busy loop per pinned core, so the suite shares its cores with work that never
# waits. Ended with the script.
burners=()
stop_burners() { [ ${#burners[@]} -eq 0 ] || kill "${burners[@]}" 2>/dev/null || true; }
trap stop_burners EXIT
for _ in $(seq "$ncores"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  burners+=($!)
done

run_unit() {
  local i=$1 sanitizer env=() wrap=()
  sanitizer=$(sed -n 's/^QOR_SANITIZER:[A-Z]*=//p' "$build/CMakeCache.txt")
  local filter=()
  case $sanitizer in
    address)
      env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
           "LSAN_OPTIONS=suppressions=$repo/tests/support/lsan_suppressions.txt:print_suppressions=0")
      filter=(-LE nosan) ;;
    thread)
      env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
      wrap=(setarch "$(uname -m)" -R)
      filter=(-LE nosan) ;;
  esac
  env "${env[@]}" taskset -c "$cores" "${wrap[@]}" ctest --test-dir "$build" --output-on-failure -j "$ncores" \
    -L unit "${filter[@]}" --timeout 600 --output-junit "$out/result-$i.xml"
}

run_e2e() {
  local i=$1
  cd "$repo" && QOR_BUILD_DIR=$build taskset -c "$cores" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$ncores" \
    "$repo/tests/e2e" --junitxml "$out/result-$i.xml"
}

# Tests seen, runs and failures of each, from the JUnit files of the runs so far.
report() {
  /usr/bin/python3 - "$out" <<'EOF'
import collections, glob, sys, xml.etree.ElementTree as ET
runs, fails = collections.Counter(), collections.Counter()
files = sorted(glob.glob(sys.argv[1] + "/result-*.xml"))
for f in files:
    try:
        root = ET.parse(f).getroot()
    except ET.ParseError:
        continue
    for case in root.iter("testcase"):
        cls, name = case.get("classname", ""), case.get("name", "")
        name = name if cls in ("", name) else f"{cls}::{name}"
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            continue
        runs[name] += 1
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            fails[name] += 1
print(f"{len(files)} runs, {len(runs)} tests, {sum(runs.values())} test runs, {sum(fails.values())} failures")
for name in sorted(fails):
    print(f"  {name}: {fails[name]} of {runs[name]} runs failed")
EOF
}

failed_runs=0
for i in $(seq "$runs"); do
  start=$SECONDS
  if "run_$suite" "$i" >"$out/run-$i.log" 2>&1; then status=ok; else status=FAILED; failed_runs=$((failed_runs + 1)); fi
  echo "== run $i of $runs: $status in $((SECONDS - start)) s (log $out/run-$i.log)"
  report | tee "$out/summary.txt"
done
[ "$failed_runs" = 0 ]
