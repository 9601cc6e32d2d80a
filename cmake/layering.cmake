# Which package may use which: the one list of layering rules, checked on includes (every source
# and header under agent/ and updater/) and on the link dependencies of every target.
#
# A rule reads "<directory> FORBID <prefix>... [ALLOW <prefix>...]": a file under <directory>
# must not include a header under a FORBID prefix unless the header is under an ALLOW prefix of
# the same rule. Every rule whose directory holds the file applies. Prefixes are whole path
# components ("agent/internal/common" is not "agent/internal/commonerrors"); a prefix may name a
# single header. At link level a header prefix stands for its package directory.
set(QOR_LAYERING_RULES
  # Generic pieces know nothing of the agent's own packages or of the updater.
  "agent/pkg FORBID agent/internal agent/cmd updater"
  # The agent never builds on the updater.
  "agent FORBID updater"
  # The updater shares only logging, coded errors, crash reports, the service and path helpers
  # (root check, executable path), the HTTP transfer (its header alone, not the agent's own
  # clients), the updater protocol with the protobuf types it uses, and the runtime they need.
  "updater FORBID agent ALLOW agent/pkg agent/internal/commonerrors agent/internal/common/sentry.h agent/internal/common/paths.h agent/internal/client/rest/http.h agent/proto/updater_agent agent/proto/wellknown"
)

# Parses one rule into <prefix>_DIR, <prefix>_FORBID and <prefix>_ALLOW.
function(_qor_layer_parse rule prefix)
  string(REGEX REPLACE "[ \t]+" ";" words "${rule}")
  list(POP_FRONT words dir)
  set(mode "")
  set(forbid "")
  set(allow "")
  foreach(w IN LISTS words)
    if(w STREQUAL "FORBID" OR w STREQUAL "ALLOW")
      set(mode ${w})
    elseif(mode STREQUAL "FORBID")
      list(APPEND forbid ${w})
    elseif(mode STREQUAL "ALLOW")
      list(APPEND allow ${w})
    else()
      message(FATAL_ERROR "layering rule without FORBID: ${rule}")
    endif()
  endforeach()
  set(${prefix}_DIR ${dir} PARENT_SCOPE)
  set(${prefix}_FORBID ${forbid} PARENT_SCOPE)
  set(${prefix}_ALLOW ${allow} PARENT_SCOPE)
endfunction()

# True in <out> when <path> is <prefix> or lies under it.
function(_qor_under path prefix out)
  string(LENGTH "${prefix}/" n)
  string(SUBSTRING "${path}" 0 ${n} head)
  if(path STREQUAL prefix OR head STREQUAL "${prefix}/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The rule text that <from> (a file or directory) breaks by using <to>, or "" in <out>.
# With AS_DIRS, header ALLOW prefixes count as their directory (link level).
function(_qor_layer_violation from to out)
  cmake_parse_arguments(ARG "AS_DIRS" "" "" ${ARGN})
  foreach(rule IN LISTS QOR_LAYERING_RULES)
    _qor_layer_parse("${rule}" r)
    _qor_under("${from}" "${r_DIR}" applies)
    if(NOT applies)
      continue()
    endif()
    set(forbidden FALSE)
    foreach(f IN LISTS r_FORBID)
      _qor_under("${to}" "${f}" hit)
      if(hit)
        set(forbidden TRUE)
      endif()
    endforeach()
    foreach(a IN LISTS r_ALLOW)
      if(ARG_AS_DIRS AND a MATCHES "\\.h$")
        get_filename_component(a "${a}" DIRECTORY)
      endif()
      _qor_under("${to}" "${a}" hit)
      if(hit)
        set(forbidden FALSE)
      endif()
    endforeach()
    if(forbidden)
      set(${out} "${rule}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Every forbidden include under <root>/agent and <root>/updater, one "file: include (rule)" entry
# per include, in <out>.
function(qor_check_includes root out)
  file(GLOB_RECURSE files RELATIVE "${root}"
    "${root}/agent/*.h" "${root}/agent/*.hpp" "${root}/agent/*.cpp" "${root}/agent/*.cc"
    "${root}/updater/*.h" "${root}/updater/*.hpp" "${root}/updater/*.cpp" "${root}/updater/*.cc")
  list(SORT files)
  set(found "")
  foreach(f IN LISTS files)
    file(STRINGS "${root}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](agent|updater)/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" inc "${line}")
      _qor_layer_violation("${f}" "${inc}" rule)
      if(rule)
        list(APPEND found "${f}: includes ${inc} (rule \"${rule}\")")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every forbidden link dependency (direct or transitive) among the targets of the package
# directories, in <out>. Call after all packages are added.
function(qor_check_links root out)
  file(GLOB_RECURSE lists RELATIVE "${root}" "${root}/agent/*/CMakeLists.txt" "${root}/updater/*/CMakeLists.txt")
  set(targets "")
  foreach(l IN LISTS lists)
    get_filename_component(dir "${l}" DIRECTORY)
    get_property(ts DIRECTORY "${root}/${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${ts})
  endforeach()
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(from_dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH from "${root}" "${from_dir}")
    # Transitive closure over our own targets.
    set(queue ${t})
    set(seen "")
    while(queue)
      list(POP_FRONT queue cur)
      get_target_property(deps ${cur} LINK_LIBRARIES)
      get_target_property(ideps ${cur} INTERFACE_LINK_LIBRARIES)
      foreach(d IN LISTS deps ideps)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
        if(NOT TARGET "${d}" OR d IN_LIST seen)
          continue()
        endif()
        get_target_property(imported ${d} IMPORTED)
        if(imported)
          continue()
        endif()
        list(APPEND seen ${d})
        list(APPEND queue ${d})
        get_target_property(to_dir ${d} SOURCE_DIR)
        file(RELATIVE_PATH to "${root}" "${to_dir}")
        _qor_layer_violation("${from}" "${to}" rule AS_DIRS)
        if(rule)
          list(APPEND found "${t} (${from}) links ${d} (${to}) (rule \"${rule}\")")
        endif()
      endforeach()
    endwhile()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Fails with the list when <violations> is not empty.
function(qor_layering_fail what violations)
  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layering: forbidden ${what}:\n  ${text}\n(rules in cmake/layering.cmake)")
  endif()
endfunction()
