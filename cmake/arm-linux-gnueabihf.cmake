# Cross-build for the terminals (32-bit ARMv7, hard float, glibc) with Debian's multiarch
# packages: the cross compilers of crossbuild-essential-armhf, the libraries' armhf -dev packages
# installed beside the amd64 ones (headers in /usr/include, libraries and their CMake and
# pkg-config files in /usr/lib/arm-linux-gnueabihf), and code generators (protoc,
# grpc_cpp_plugin) from the build machine. scripts/setup.sh installs all of it.
#
#   cmake -S . -B build-armhf -G Ninja --toolchain cmake/arm-linux-gnueabihf.cmake
#
# ctest runs the test binaries through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR) against the
# multiarch root: libc6:armhf puts the armhf loader at /lib/ld-linux-armhf.so.3 and the
# libraries under /usr/lib/arm-linux-gnueabihf, so qemu needs no -L prefix. (A prefix such as
# /usr/arm-linux-gnueabihf would hold only the cross C and C++ runtimes, not the other
# libraries, and qemu would look every absolute path the tests open up under it first.)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QOR_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${QOR_TARGET_TRIPLET})

set(CMAKE_C_COMPILER ${QOR_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QOR_TARGET_TRIPLET}-g++)
# g++ notes every function whose argument passing changed in GCC 7.1; everything here is built
# by one compiler, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries, headers and packages of the target only; programs (protoc, grpc_cpp_plugin,
# pkg-config) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QOR_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the target's .pc files (the wrapper of pkgconf reads the armhf directories).
find_program(QOR_CROSS_PKG_CONFIG ${QOR_TARGET_TRIPLET}-pkg-config)
if(QOR_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${QOR_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config of the target")
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QOR_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
endif()

# libyaml-cpp-dev is not multiarch-installable beside its amd64 twin (it is not "Multi-Arch:
# same"), so the set-up installs only the armhf runtime library and the build uses the amd64
# package's headers, which are the same for every architecture. A small package file stands in
# for the missing armhf CMake files; a real armhf libyaml-cpp-dev, where installed, wins.
if(NOT EXISTS /usr/lib/${QOR_TARGET_TRIPLET}/cmake/yaml-cpp/yaml-cpp-config.cmake)
  set(yaml-cpp_DIR ${CMAKE_CURRENT_LIST_DIR}/armhf/yaml-cpp CACHE PATH "yaml-cpp for the target")
endif()

find_program(QOR_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(QOR_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QOR_QEMU_ARM})
endif()
