// Fuzz target: version comparison and extraction on any text. The input is split at its first
// NUL into two versions; the whole input is also read as a package-query line.

#include <cstdint>
#include <string_view>

#include "updater/pkg/helpers/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using updater::helpers::CompareVersions;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  const int ab = CompareVersions(a, b);
  if (ab < -1 || ab > 1) __builtin_trap();
  if (CompareVersions(b, a) != -ab) __builtin_trap();  // antisymmetric
  if (CompareVersions(a, a) != 0) __builtin_trap();
  if (auto v = updater::helpers::ExtractVersion(in)) {
    if (v->empty() || v->find('-') != std::string::npos || v->find('\t') != std::string::npos) __builtin_trap();
  }
  return 0;
}
