# cmake -DQOR_ROOT=<repository> -P check_layering.cmake
#   fails when a file under agent/ or updater/ includes a header its package must not use.
# cmake -DQOR_SELFTEST_DIR=<scratch directory> -P check_layering.cmake
#   writes a small tree that breaks and keeps each rule and fails unless exactly the breaches
#   are reported, so a rule that stops matching cannot pass unnoticed.

include(${CMAKE_CURRENT_LIST_DIR}/layering.cmake)

if(DEFINED QOR_SELFTEST_DIR)
  set(root "${QOR_SELFTEST_DIR}/tree")
  file(REMOVE_RECURSE "${root}")
  # file -> included header
  set(cases
    "agent/pkg/service/service.cpp|agent/internal/common/paths.h|bad"
    "agent/pkg/helpers/h.h|agent/pkg/runtime/error.h|good"
    "agent/internal/bus/records.h|agent/pkg/helpers/describe.h|good"
    "agent/internal/app/a.cpp|updater/internal/logic/l.h|bad"
    "updater/internal/app/a.cpp|agent/internal/bus/hub.h|bad"
    "updater/internal/app/b.cpp|agent/internal/storage/storage.h|bad"
    "updater/internal/app/c.cpp|agent/internal/common/paths.h|good"
    "updater/internal/app/i.cpp|agent/internal/common/crash.h|bad"
    "updater/internal/app/d.cpp|agent/internal/commonerrorsx/x.h|bad"
    "updater/internal/app/e.cpp|agent/internal/common/sentry.h|good"
    "updater/internal/app/f.cpp|agent/internal/commonerrors/custom_error.h|good"
    "updater/internal/app/g.cpp|agent/pkg/logger/logger.h|good"
    "updater/internal/app/h.cpp|updater/internal/config/config.h|good"
  )
  set(want "")
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 file)
    list(GET parts 1 inc)
    list(GET parts 2 verdict)
    file(WRITE "${root}/${file}" "#pragma once\n  #  include \"${inc}\"\n#include <vector>\n")
    if(verdict STREQUAL "bad")
      list(APPEND want "${file}: includes ${inc}")
    endif()
  endforeach()
  qor_check_includes("${root}" got)
  set(got_short "")
  foreach(g IN LISTS got)
    string(REGEX REPLACE " \\(rule .*$" "" g "${g}")
    list(APPEND got_short "${g}")
  endforeach()
  list(SORT want)
  list(SORT got_short)
  if(NOT want STREQUAL got_short)
    list(JOIN want "\n  " w)
    list(JOIN got_short "\n  " g)
    message(FATAL_ERROR "layering self-test: expected\n  ${w}\nbut the check reported\n  ${g}")
  endif()
  list(LENGTH want n)
  message(STATUS "layering self-test: ${n} breaches found, none invented")
  return()
endif()

if(NOT DEFINED QOR_ROOT)
  message(FATAL_ERROR "set QOR_ROOT to the repository")
endif()
qor_check_includes("${QOR_ROOT}" violations)
qor_layering_fail("includes" "${violations}")
message(STATUS "layering: includes follow the rules")
