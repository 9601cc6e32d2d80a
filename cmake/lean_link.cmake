# qor_lean_link(<program>): the shipped programs carry gRPC, protobuf (its lite runtime), abseil, re2 and c-ares
# inside themselves instead of loading some fifty more shared libraries. Each shared library
# costs its own pages (relocated data, GOT, .bss, the loader's bookkeeping, the unused rest of
# its code around what is touched), and nothing else on a terminal maps these; linked in, only
# the archive members the program uses remain and their symbols are bound at link time. gRPC
# comes in its variant without TLS: both gRPC endpoints are plain ones. OpenSSL, zlib and libc
# stay shared, since libcurl and Paho load those copies anyway. Tests keep the shared libraries
# (faster links, the same code).
#
# The library targets that use these libraries (the generated gRPC code, the resolver's user)
# link the imported pkg-config targets; at the end of the configure those targets get a link
# interface that depends on the program being linked: static archives for a program marked here,
# the shared libraries for everything else.

include_guard(GLOBAL)

option(QOR_LEAN_LINK "Link gRPC, protobuf, abseil, re2 and c-ares into the programs" ON)

define_property(TARGET PROPERTY QOR_LEAN_LINK
                BRIEF_DOCS "Link gRPC, protobuf, abseil, re2 and c-ares statically"
                FULL_DOCS "Set by qor_lean_link; read by the imported library targets' link interface")

# UNCHECKED leaves out the check that the program carries protobuf's lite runtime and none of
# these libraries as shared ones (for a yardstick that uses no protobuf).
function(qor_lean_link program)
  cmake_parse_arguments(ARG "UNCHECKED" "" "" ${ARGN})
  if(NOT QOR_LEAN_LINK)
    return()
  endif()
  set_target_properties(${program} PROPERTIES QOR_LEAN_LINK ON)
  # Shared libraries that the program's code does not call are not loaded; unreferenced
  # sections go (about 120 KiB: Debian builds the archives with one text section per object,
  # so most of an archive member that is used stays).
  target_link_options(${program} PRIVATE LINKER:--as-needed LINKER:--gc-sections)
  if(QOR_BUILD_TESTS AND NOT QOR_FUZZ AND NOT ARG_UNCHECKED)
    # Fails when a new package links one of these libraries some other way than through the
    # imported targets below, so that the program would load the shared library after all.
    # It also fails when protobuf's full runtime is linked in (its descriptor pool comes with
    # any generated code that is not lite, and with any use of reflection or the text format).
    set(banned "lib(grpc|gpr|upb|address_sorting|protobuf|re2|cares|absl_)")
    add_test(NAME ${program}_lean_link
             COMMAND sh -c "out=$(\"$0\" -d \"$2\") || exit 2
                            needed=$(printf '%s\\n' \"$out\" | grep NEEDED)
                            printf '%s\\n' \"$needed\" | grep -q 'libc[.]so' || exit 2
                            ! printf '%s\\n' \"$needed\" | grep -E '${banned}' || exit 1
                            syms=$(\"$1\" \"$2\") || exit 2
                            printf '%s\\n' \"$syms\" | grep -q MessageLite || exit 2
                            ! printf '%s\\n' \"$syms\" | grep -m3 _ZN6google8protobuf14DescriptorPool"
                     ${CMAKE_READELF} ${CMAKE_NM} $<TARGET_FILE:${program}>)
    set_tests_properties(${program}_lean_link PROPERTIES LABELS unit)
  endif()
  get_property(scheduled GLOBAL PROPERTY QOR_LEAN_LINK_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY QOR_LEAN_LINK_SCHEDULED ON)
    # The imported targets are made while the package directories are read; patch them after.
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qor_lean_link_finish)
  endif()
endfunction()

# The static archives of the pkg-config modules, in link order (each library after its users).
# Libraries that stay shared are left out of the list; they come from the shared interface.
function(_qor_lean_archives out)
  set(shared ssl crypto z dl rt m pthread atomic)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${ARGN}
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qor_lean_link: pkg-config --static ${ARGN} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # pkg-config repeats libraries; the last place of each keeps every user in front of it.
  set(names)
  foreach(flag IN LISTS flags)
    string(REGEX REPLACE "^-l" "" name "${flag}")
    if(name IN_LIST shared)
      continue()
    endif()
    list(REMOVE_ITEM names ${name})
    list(APPEND names ${name})
  endforeach()
  set(archives)
  foreach(name IN LISTS names)
    string(MAKE_C_IDENTIFIER "QOR_LEAN_${name}" var)
    find_library(${var} NAMES lib${name}.a NO_CACHE)
    if(NOT ${var})
      message(FATAL_ERROR "qor_lean_link: no static lib${name}.a for ${CMAKE_LIBRARY_ARCHITECTURE}")
    endif()
    list(APPEND archives ${${var}})
  endforeach()
  set(${out} ${archives} PARENT_SCOPE)
endfunction()

# <imported>'s link interface: <archives> for lean programs, its own libraries for the rest.
function(_qor_lean_switch imported)
  set(lean "$<BOOL:$<TARGET_PROPERTY:QOR_LEAN_LINK>>")
  get_target_property(libs ${imported} INTERFACE_LINK_LIBRARIES)
  set(switched)
  foreach(lib IN LISTS libs)
    list(APPEND switched "$<$<NOT:${lean}>:${lib}>")
  endforeach()
  foreach(lib IN LISTS ARGN)
    list(APPEND switched "$<${lean}:${lib}>")
  endforeach()
  set_target_properties(${imported} PROPERTIES INTERFACE_LINK_LIBRARIES "${switched}")
endfunction()

function(_qor_lean_link_finish)
  _qor_lean_archives(archives grpc++_unsecure protobuf-lite)
  # The pkg-config file of the TLS-less gRPC leaves out its own dependencies below gpr.
  _qor_lean_archives(base re2 libcares)
  foreach(name upb address_sorting)
    find_library(QOR_LEAN_${name} NAMES lib${name}.a NO_CACHE REQUIRED)
    list(APPEND base ${QOR_LEAN_${name}})
  endforeach()
  # One target holds the archives, so a program that reaches it through several imported
  # targets links them once; a group, since abseil's archives refer to each other in circles.
  add_library(qor_lean_static INTERFACE)
  target_link_libraries(qor_lean_static INTERFACE -Wl,--start-group ${archives} ${base} -Wl,--end-group
                        OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt atomic)
  foreach(imported PkgConfig::QOR_GRPCPP PkgConfig::QOR_PROTOBUF PkgConfig::CARES)
    if(TARGET ${imported})
      _qor_lean_switch(${imported} qor_lean_static)
    endif()
  endforeach()
endfunction()
