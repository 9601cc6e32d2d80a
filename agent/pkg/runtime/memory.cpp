/*
 * Wraps two glibc heap controls, and reports false on other C libraries.
 */
#include "agent/pkg/runtime/memory.h"

#include <cstdlib>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace agent::runtime {

bool ReleaseFreedMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

bool FixMallocThresholds() {
#if defined(__GLIBC__)
  // Being set is enough, even to an empty value: the environment's choice is then left alone and
  // no threshold is changed.
  for (const char* v : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"}) {
    if (std::getenv(v) != nullptr) return false;
  }
  constexpr int kDefault = 128 * 1024;
  // Setting either one ends the adjustment of both.
  return mallopt(M_TRIM_THRESHOLD, kDefault) == 1 && mallopt(M_MMAP_THRESHOLD, kDefault) == 1;
#else
  return false;
#endif
}

}  // namespace agent::runtime
