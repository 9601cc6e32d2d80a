# yaml-cpp for the armhf cross-build when only the armhf runtime library (libyaml-cpp0.7:armhf)
# is installed: the headers are the amd64 libyaml-cpp-dev's (/usr/include/yaml-cpp, the same
# for every architecture), the library is linked by its full name since only the -dev package
# has the libyaml-cpp.so link. See cmake/arm-linux-gnueabihf.cmake.
set(_qor_yaml_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libyaml-cpp.so.0.7)
if(NOT EXISTS ${_qor_yaml_lib} OR NOT EXISTS /usr/include/yaml-cpp/yaml.h)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE
      "needs libyaml-cpp0.7:${CMAKE_LIBRARY_ARCHITECTURE} and the headers of libyaml-cpp-dev (scripts/setup.sh)")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${_qor_yaml_lib} IMPORTED_SONAME libyaml-cpp.so.0.7)
endif()
set(yaml-cpp_FOUND TRUE)
set(YAML_CPP_LIBRARIES yaml-cpp)
