#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests (plain, ASan+UBSan, TSan,
# and cross-built for armhf under qemu-user), the fuzz targets (replay of their corpora, then a
# short fuzzing run each), and the end-to-end tests of the built programs. Run as root on
# Debian 12. QOR_SKIP_SANITIZERS=1, QOR_SKIP_ARMHF=1 and QOR_SKIP_FUZZ=1 leave parts out.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
stage() { echo "== $1 ($((SECONDS - started)) s so far)"; }
# No test takes a minute; a bound turns a hang into a failure instead of a stalled run. It also
# ends the wait for a test's output pipe that a stray child of the test still holds.
limit=(--timeout 600)

# Optimised builds without debug information and sanitizer builds with line tables only: full
# debug information nearly doubles the compile time of our heaviest files, and CI needs none.
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1")

stage "build (warnings are errors)"
bash scripts/setup.sh build -DQOR_WERROR=ON "${release[@]}"

stage "unit tests"
ctest --test-dir build --output-on-failure -j "$jobs" -L unit "${limit[@]}"

if [ "${QOR_SKIP_SANITIZERS:-0}" != 1 ]; then
  stage "unit tests under ASan+UBSan"
  cmake -S . -B build-asan -G Ninja -DQOR_WERROR=ON -DQOR_SANITIZER=address -DQOR_BUILD_BENCHMARKS=OFF "${sanitized[@]}"
  cmake --build build-asan --parallel "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan_suppressions.txt:print_suppressions=0 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit -LE nosan "${limit[@]}"

  stage "unit tests under TSan"
  cmake -S . -B build-tsan -G Ninja -DQOR_WERROR=ON -DQOR_SANITIZER=thread -DQOR_BUILD_BENCHMARKS=OFF "${sanitized[@]}"
  cmake --build build-tsan --parallel "$jobs"
  # TSan needs a fixed address layout on kernels with high mmap randomisation.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit -LE nosan "${limit[@]}"
fi

if [ "${QOR_SKIP_ARMHF:-0}" != 1 ]; then
  stage "armhf cross-build (warnings are errors)"
  # With precompiled headers, and with the three warnings that they turn off elsewhere
  # (cmake/qor.cmake) kept for every file of this build.
  cmake -S . -B build-armhf -G Ninja --toolchain cmake/arm-linux-gnueabihf.cmake -DQOR_WERROR=ON \
    -DQOR_BUILD_BENCHMARKS=OFF -DQOR_PCH_KEEP_WARNINGS=ON "${release[@]}"
  cmake --build build-armhf --parallel "$jobs"

  stage "unit tests for armhf under qemu-user"
  # Tests labelled noqemu need what the emulator cannot give; the native runs above have them.
  # A failed test runs once more here, and only here: qemu-user turns posix_spawn's vfork into a
  # plain fork, and a fork of a threaded program now and then leaves the child stuck inside the
  # emulator before it runs anything (seen once: the test's child never started). The native,
  # ASan and TSan runs above have no second try.
  ctest --test-dir build-armhf --output-on-failure -j "$jobs" -L unit -LE noqemu "${limit[@]}" --repeat until-pass:2

  stage "armhf sizes"
  bash scripts/sizes.sh build-armhf
fi

if [ "${QOR_SKIP_FUZZ:-0}" != 1 ]; then
  stage "fuzz targets (clang, ASan+UBSan)"
  bash scripts/fuzz.sh
fi

stage "stand-in platform and OTA server self-checks"
/usr/bin/python3 -m pytest -q tests/standin tests/ota_standin

stage "end-to-end tests"
# The tests mostly wait (for the programs' own random start delays), so they run side by side;
# each has its own sandbox, stand-in and ports.
QOR_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q -n 6 tests/e2e
stage "done"
