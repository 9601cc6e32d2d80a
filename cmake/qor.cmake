# Shared build rules: warnings, sanitizers and one-line package/test/bench/fuzz helpers.

set(QOR_WARNINGS -Wall -Wextra)
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

# 64-bit file offsets and inode numbers on 32-bit targets too (a no-op on 64-bit ones). Without
# them stat() and readdir() fail with EOVERFLOW as soon as a size, an inode number or a
# directory offset does not fit into 32 bits: files over 2 GiB, inode numbers of large XFS or
# btrfs volumes, the 64-bit directory cookies of overlay and network file systems, and of ext4
# under qemu-user (every readdir of the armhf tests failed before).
# time_t stays the platform's: Debian 12's armhf libraries are built with a 32-bit time_t, and
# code must not assume a wider one.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(QOR_SANITIZER STREQUAL "address")
  # g++'s "undefined" leaves out float-cast-overflow (an out-of-range double converted to an
  # integer), which clang's includes; outside input reaches such conversions.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(QOR_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Native builds link with lld where it is installed: the sanitizer builds link some sixty large
# test binaries, and lld takes half the time of the default linker for each. Not in a
# cross-build, whose g++ looks for a target-prefixed lld that Debian does not ship.
option(QOR_LLD "Link with lld when it is installed (native builds)" ON)
if(QOR_LLD AND NOT CMAKE_CROSSCOMPILING)
  find_program(QOR_LD_LLD ld.lld)
  if(QOR_LD_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The fuzz build (scripts/fuzz.sh): clang with libFuzzer, ASan and UBSan. Every library gets
# the coverage instrumentation; only the fuzz targets link libFuzzer's main. Build the target
# qor_fuzz_targets to get just the fuzz targets and the libraries they use.
option(QOR_FUZZ "Build the libFuzzer targets (clang only) instead of the tests" OFF)
if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  if(QOR_SANITIZER)
    message(FATAL_ERROR "QOR_FUZZ brings its own sanitizers; leave QOR_SANITIZER empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(qor_fuzz_targets)
  # One line per target for scripts/fuzz.sh: name, binary, corpus directory.
  set(QOR_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.tsv)
  file(WRITE ${QOR_FUZZ_LIST} "")
endif()

# Test binaries of a cross-build run under CMAKE_CROSSCOMPILING_EMULATOR (qemu-user); a few
# things need a real kernel of the target. qor_test's NOQEMU and NOQEMU_CASES leave them to the
# native runs (see qor_test below).
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(QOR_EMULATED ON)
else()
  set(QOR_EMULATED OFF)
endif()

# Precompiled headers (g++ builds and the clang fuzz build). Much of a file's compile time
# went into the same few headers (the standard library, fmt, nlohmann/json, GoogleTest and
# GoogleMock), parsed again for each of our small sources in each of the five builds. One
# header set per kind of target (cmake/pch/library.h, test.h, grpc.h) is compiled once per
# build, into a target of its own, and every library, test or gRPC package reuses it
# (REUSE_FROM). A reused header is only
# valid for sources compiled with the same options and with the same macros that its headers
# look at, so the header targets take the consumers' options (warnings, test definitions) and
# the link dependencies whose usage requirements reach those headers (fmt's FMT_SHARED), and
# every consumer links the same ones. g++ falls back to parsing the headers (with an
# invalid-pch warning, kept visible but not fatal) if a consumer still differs; clang (the
# fuzz build) refuses such a header with an error. Other clang builds go without them.
#
# g++ 12 does not keep the "#pragma GCC diagnostic" state of a precompiled header, and
# libstdc++ 12 silences with such pragmas the false array-bounds, stringop-overflow and
# stringop-overread warnings that optimised std::string code raises where it is inlined into
# ours. Those three warnings are therefore off in targets that use the precompiled headers,
# unless QOR_PCH_KEEP_WARNINGS is on: CI's armhf build keeps them with its precompiled headers,
# since none of them is raised in our code there. Should libstdc++'s code raise one there one
# day, build that configuration with QOR_PCH=OFF to tell a false report from a real one.
option(QOR_PCH "Precompiled headers (g++ builds, clang fuzz build)" ON)
option(QOR_PCH_KEEP_WARNINGS "Keep array-bounds and stringop-* warnings with g++'s precompiled headers" OFF)
if(QOR_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QOR_FUZZ)
  set(QOR_USE_PCH ON)
  set(QOR_PCH_OPTIONS -Wno-error=invalid-pch)
  if(NOT QOR_PCH_KEEP_WARNINGS)
    list(APPEND QOR_PCH_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
elseif(QOR_PCH AND QOR_FUZZ)
  set(QOR_USE_PCH ON)
  set(QOR_PCH_OPTIONS)
else()
  set(QOR_USE_PCH OFF)
endif()
set(QOR_PCH_DEPS fmt::fmt nlohmann_json::nlohmann_json tl::expected Threads::Threads)
set(QOR_PCH_TEST_DEFINITIONS QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QOR_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The header targets, created on first use (the gRPC one needs the gRPC packages found).
function(_qor_pch_target target header)
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${QOR_WARNINGS} ${QOR_PCH_OPTIONS})
  target_link_libraries(${target} PRIVATE ${QOR_PCH_DEPS} ${ARGN})
  target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/${header})
  if(target MATCHES "^qor_pch_test")
    target_compile_definitions(${target} PRIVATE ${QOR_PCH_TEST_DEFINITIONS})
  endif()
endfunction()

# _qor_use_pch(<target> library|test|grpc|test_grpc): <target> compiles with that header set.
function(_qor_use_pch target kind)
  if(NOT QOR_USE_PCH)
    return()
  endif()
  if(kind MATCHES "grpc")
    _qor_find_grpc()
    set(grpc PkgConfig::QOR_GRPCPP PkgConfig::QOR_PROTOBUF)
    target_link_libraries(${target} PRIVATE ${grpc})
  endif()
  if(kind STREQUAL "test")
    _qor_pch_target(qor_pch_test cmake/pch/test.h GTest::gtest GTest::gmock)
  elseif(kind STREQUAL "test_grpc")
    _qor_pch_target(qor_pch_test_grpc cmake/pch/test_grpc.h GTest::gtest GTest::gmock ${grpc})
  elseif(kind STREQUAL "grpc")
    _qor_pch_target(qor_pch_grpc cmake/pch/grpc.h ${grpc})
  else()
    _qor_pch_target(qor_pch_library cmake/pch/library.h)
  endif()
  target_link_libraries(${target} PRIVATE ${QOR_PCH_DEPS})
  target_compile_options(${target} PRIVATE ${QOR_PCH_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM qor_pch_${kind})
endfunction()

# qor_library(<target> SOURCES ... DEPS ... [PCH_GRPC]): one library per package directory.
# The include root is the repository, so headers are included as "agent/pkg/logger/logger.h".
# PCH_GRPC: the package includes the gRPC and protobuf headers; it compiles with the
# precompiled set that has them.
function(qor_library target)
  cmake_parse_arguments(ARG "PCH_GRPC" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${QOR_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_PCH_GRPC)
    _qor_use_pch(${target} grpc)
  else()
    _qor_use_pch(${target} library)
  endif()
endfunction()

# qor_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT <s>] [NOQEMU] [NOQEMU_CASES <pattern>...]
#          [PCH_GRPC]): a GoogleTest binary registered with CTest (label "unit"). PCH_GRPC as
# for qor_library: the test includes the gRPC headers.
#
# Under qemu-user (the armhf run) a test cannot use what the emulator does not give: namespaces,
# ptys and terminal ioctls, exec of the test's own ARM binary (gtest's "threadsafe" death tests;
# without binfmt_misc the host kernel cannot run it), posix_spawn's report of a failed exec (qemu
# runs the vfork child as a plain fork, so the error never reaches the parent). NOQEMU labels the
# whole binary "noqemu"; NOQEMU_CASES names gtest patterns that are filtered out of the emulated
# run only. Say why in a comment at the call; the native runs keep every case.
function(qor_test name)
  if(NOT QOR_BUILD_TESTS OR QOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "NOQEMU;PCH_GRPC" "TIMEOUT" "SOURCES;DEPS;LABELS;NOQEMU_CASES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${QOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${QOR_PCH_TEST_DEFINITIONS})
  if(ARG_PCH_GRPC)
    _qor_use_pch(${name} test_grpc)
  else()
    _qor_use_pch(${name} test)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(args)
  if(QOR_EMULATED AND ARG_NOQEMU_CASES)
    list(JOIN ARG_NOQEMU_CASES ":" cases)
    set(args "--gtest_filter=-${cases}")
  endif()
  if(ARG_NOQEMU)
    list(APPEND ARG_LABELS noqemu)
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}")
endfunction()

# qor_spawn_path(<var> <target>): the path a test starts one of our own programs by (a helper
# process, the agent). Natively the program itself; in an emulated cross-build a small script
# that runs it under the emulator, since the host kernel cannot exec an ARM binary directly.
function(qor_spawn_path var target)
  if(QOR_EMULATED)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    set(wrapper ${CMAKE_BINARY_DIR}/tests/${target}.emulated)
    file(GENERATE OUTPUT ${wrapper}
         CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    set(${var} ${wrapper} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()

# qor_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary at build/bin/<name>.
function(qor_bench name)
  if(NOT QOR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qor_fuzz(<name> SOURCES ... DEPS ... [CORPUS <dir>]): a libFuzzer target beside the decoder it
# exercises, e.g. in agent/internal/config/CMakeLists.txt:
#
#   qor_fuzz(config_yaml_fuzz SOURCES config_yaml_fuzz.cpp DEPS agent_config)
#
# The source defines extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size),
# returns 0, and aborts (__builtin_trap, or a failed check) on anything wrong beyond a crash:
# a broken round trip, an impossible result. CORPUS defaults to testdata/fuzz/<name> of the
# package: a few small seed inputs, and every input that once failed (libFuzzer's crash-*,
# timeout-* or leak-* file, kept under its name as a regression case).
#
# - In the fuzz build (QOR_FUZZ=ON, scripts/fuzz.sh) it is a libFuzzer binary at
#   build-fuzz/fuzz/<name>, which CI first runs over the corpus and then lets fuzz for a fixed
#   time (FUZZ_SECONDS, 12 s); a failure fails CI and its input is copied into the corpus.
#   That build compiles the target's libraries with clang 14, which cannot capture a structured
#   binding in a lambda (copy the binding to a named variable first).
# - In every other build (plain, sanitizers, armhf under qemu) it is the unit test
#   <name>_replay, which feeds each file of the corpus to the same function once.
function(qor_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
  endif()
  if(NOT IS_DIRECTORY ${ARG_CORPUS})
    message(FATAL_ERROR "qor_fuzz(${name}): no corpus directory ${ARG_CORPUS}")
  endif()
  if(QOR_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_compile_options(${name} PRIVATE ${QOR_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    _qor_use_pch(${name} library)
    add_dependencies(qor_fuzz_targets ${name})
    file(APPEND ${QOR_FUZZ_LIST} "${name}\t${CMAKE_BINARY_DIR}/fuzz/${name}\t${ARG_CORPUS}\n")
  elseif(QOR_BUILD_TESTS)
    # The replay main is the same for every target: compiled once.
    if(NOT TARGET qor_fuzz_replay_main)
      add_library(qor_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
      target_compile_options(qor_fuzz_replay_main PRIVATE ${QOR_WARNINGS})
    endif()
    add_executable(${name}_replay ${ARG_SOURCES} $<TARGET_OBJECTS:qor_fuzz_replay_main>)
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(${name}_replay PRIVATE ${QOR_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    _qor_use_pch(${name}_replay library)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300 LABELS "unit;fuzz")
  endif()
endfunction()

# The gRPC and protobuf packages as imported targets: protobuf's lite runtime, which is all that
# code generated with "option optimize_for = LITE_RUNTIME;" needs (no descriptors, reflection or
# text format: over 1 MB less in each program). gRPC's headers still include some of the full
# runtime's headers, but its code and the code generated for the services use only MessageLite.
macro(_qor_find_grpc)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QOR_PROTOBUF REQUIRED IMPORTED_TARGET GLOBAL protobuf-lite)
  pkg_check_modules(QOR_GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
endmacro()

# qor_proto_wellknown(<target> TYPES <name>...): the well-known types our code uses
# (google.protobuf.Empty in the schemas, Any and StringValue in the status details), generated
# for the lite runtime: the copies compiled into libprotobuf are full messages. The lite copies
# are protoc's own .proto files with the lite option added; their headers
# (generated/google/protobuf/<name>.pb.h) come before the installed ones on every include path,
# and every qor_proto_library links <target>. One such target, in agent/proto/wellknown.
set(QOR_PROTO_WELLKNOWN agent_proto_wellknown)
set(QOR_PROTO_LITE_DIR ${CMAKE_BINARY_DIR}/proto_lite)
function(qor_proto_wellknown target)
  cmake_parse_arguments(ARG "" "" "TYPES" ${ARGN})
  find_program(QOR_PROTOC protoc REQUIRED)
  _qor_find_grpc()
  set(out ${CMAKE_BINARY_DIR}/generated)
  # protoc's own copies, of its version (the build machine's, also in a cross-build).
  get_filename_component(include ${QOR_PROTOC} DIRECTORY)
  get_filename_component(include ${include}/../include ABSOLUTE)
  set(protos)
  set(copies)
  set(outputs)
  foreach(name IN LISTS ARG_TYPES)
    set(installed ${include}/google/protobuf/${name}.proto)
    if(NOT EXISTS ${installed})
      message(FATAL_ERROR "qor_proto_wellknown: no ${installed}")
    endif()
    file(READ ${installed} text)
    string(REPLACE "package google.protobuf;" "package google.protobuf;\noption optimize_for = LITE_RUNTIME;"
           text "${text}")
    if(NOT text MATCHES "LITE_RUNTIME")
      message(FATAL_ERROR "qor_proto_wellknown: no package line in ${installed}")
    endif()
    # Rewritten only when it changes, so that a new configure regenerates nothing.
    set(copy ${QOR_PROTO_LITE_DIR}/google/protobuf/${name}.proto)
    set(old "")
    if(EXISTS ${copy})
      file(READ ${copy} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${copy} "${text}")
    endif()
    list(APPEND protos google/protobuf/${name}.proto)
    list(APPEND copies ${copy})
    list(APPEND outputs ${out}/google/protobuf/${name}.pb.cc ${out}/google/protobuf/${name}.pb.h)
  endforeach()
  add_custom_command(OUTPUT ${outputs}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
                     COMMAND ${QOR_PROTOC} --proto_path=${QOR_PROTO_LITE_DIR} --cpp_out=${out} ${protos}
                     WORKING_DIRECTORY ${QOR_PROTO_LITE_DIR}
                     DEPENDS ${QOR_PROTOC} ${copies}
                     COMMENT "Generating lite C++ for the well-known types" VERBATIM)
  add_library(${target} STATIC ${outputs})
  target_include_directories(${target} SYSTEM BEFORE PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::QOR_PROTOBUF)
endfunction()

# qor_proto_library(<target> PROTO <file.proto> [GRPC]): messages (and with GRPC the service
# stubs) generated at build time by the build machine's protoc and grpc_cpp_plugin, compiled
# into a static library. Generated headers are included as "<dir of the .proto relative to the
# repository>/<name>.pb.h", e.g. "agent/proto/updater_agent/updater_agent.grpc.pb.h". The schema
# must ask for the lite runtime (the only protobuf runtime the programs link).
function(qor_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "PROTO" "" ${ARGN})
  find_program(QOR_PROTOC protoc REQUIRED)
  _qor_find_grpc()
  get_filename_component(proto ${ARG_PROTO} ABSOLUTE)
  file(STRINGS ${proto} lite REGEX "^option optimize_for = LITE_RUNTIME;")
  if(NOT lite)
    message(FATAL_ERROR "qor_proto_library: ${ARG_PROTO} needs \"option optimize_for = LITE_RUNTIME;\"")
  endif()
  get_filename_component(name ${proto} NAME_WE)
  get_filename_component(dir ${proto} DIRECTORY)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(out ${CMAKE_BINARY_DIR}/generated/${rel})
  set(outputs ${out}/${name}.pb.cc ${out}/${name}.pb.h)
  # The lite well-known types first: imports of google/protobuf/*.proto resolve to them.
  set(args --proto_path=${QOR_PROTO_LITE_DIR} --proto_path=${CMAKE_SOURCE_DIR}
      --cpp_out=${CMAKE_BINARY_DIR}/generated)
  set(deps ${QOR_PROTO_WELLKNOWN} PkgConfig::QOR_PROTOBUF)
  if(ARG_GRPC)
    find_program(QOR_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
    list(APPEND outputs ${out}/${name}.grpc.pb.cc ${out}/${name}.grpc.pb.h)
    list(APPEND args --grpc_out=${CMAKE_BINARY_DIR}/generated
         --plugin=protoc-gen-grpc=${QOR_GRPC_CPP_PLUGIN})
    list(APPEND deps PkgConfig::QOR_GRPCPP)
  endif()
  add_custom_command(OUTPUT ${outputs}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
                     COMMAND ${QOR_PROTOC} ${args} ${proto}
                     DEPENDS ${proto} ${QOR_PROTOC} ${QOR_PROTO_WELLKNOWN}
                     COMMENT "Generating C++ from ${rel}/${name}.proto" VERBATIM)
  add_library(${target} STATIC ${outputs})
  # Generated code is not ours to keep warning-free.
  target_include_directories(${target} SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${deps})
  # Service code spends most of its compile time in the gRPC headers: it reuses the gRPC
  # packages' precompiled set (warning options need not match the header's, macros and code
  # generation options do, and are the same).
  if(ARG_GRPC)
    _qor_use_pch(${target} grpc)
  endif()
endfunction()

# qor_proto_text_form(<proto target> SOURCES ...): hand-written code beside a schema (the text
# form of the messages that are logged), compiled into the schema's library with our warnings.
function(qor_proto_text_form target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  target_sources(${target} PRIVATE ${ARG_SOURCES})
  set_source_files_properties(${ARG_SOURCES} PROPERTIES COMPILE_OPTIONS "${QOR_WARNINGS}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC agent_prototext)
endfunction()
