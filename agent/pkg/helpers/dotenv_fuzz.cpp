// Fuzz target: the ".env" file parser.

#include <cstdint>
#include <string_view>

#include "agent/pkg/helpers/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pairs = agent::helpers::ParseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pairs) return 0;
  for (const auto& [key, value] : *pairs) {
    // setenv() is given every key: an empty one, or one with "=", would be refused or split.
    if (key.empty() || key.find('=') != std::string::npos) __builtin_trap();
    (void)value;
  }
  return 0;
}
