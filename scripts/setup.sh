#!/usr/bin/env bash
# Installs every Debian package the builds and the tests need (native, armhf cross-build under
# qemu-user, fuzzing with clang), then configures and builds. Idempotent; run as root on
# Debian 12. Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libpaho-mqttpp-dev libpaho-mqtt-dev liblmdb-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libc-ares-dev libssl-dev libexpected-dev libcli11-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients openssl ca-certificates util-linux iproute2 procps
  python3 python3-pytest python3-pytest-xdist python3-paho-mqtt python3-grpcio python3-protobuf
  # the packages' checks (tests/e2e/test_packages.py, test_self_update.py): lintian, and what the
  # packages depend on beyond their libraries, for real dpkg to install them into a copy of this
  # system. systemd is Multi-Arch: foreign and serves the armhf packages too; sudo is not, and
  # cannot be installed for two architectures: the armhf test gives its private root an armhf one.
  lintian sudo systemd
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # armhf cross-build (cmake/arm-linux-gnueabihf.cmake) and its test runs; protoc and
  # grpc_cpp_plugin above serve both builds
  crossbuild-essential-armhf qemu-user-static binutils-arm-linux-gnueabihf
)

# The libraries for armhf, installed beside the amd64 ones (multiarch). The header-only -dev
# packages (nlohmann-json3-dev, libexpected-dev, libcli11-dev) are "Architecture: all" and serve
# both builds as they are. libyaml-cpp-dev cannot be installed for two architectures at once
# (it is not "Multi-Arch: same": its CMake files differ per architecture), so armhf gets only
# the library, libyaml-cpp0.7:armhf; the cross-build takes the headers of the amd64 -dev
# package (the same for every architecture) and its package file from
# cmake/armhf/yaml-cpp.
ARMHF_PACKAGES=(
  libgrpc++-dev libprotobuf-dev libpaho-mqttpp-dev libpaho-mqtt-dev liblmdb-dev libyaml-cpp0.7
  libfmt-dev libcurl4-openssl-dev libc-ares-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${ARMHF_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p:armhf" 2>/dev/null | grep -q "install ok installed" || missing+=("$p:armhf")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  apt-get update
  # The armhf libraries must match their amd64 twins' versions exactly, so this may also
  # upgrade some amd64 libraries to the archive's current versions.
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${1:-build}
shift || true
cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
