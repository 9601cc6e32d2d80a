// Fuzz target: the settings file decoder. Whatever it accepts must survive a save and a reload
// unchanged, since the agent rewrites its settings file at every start (text that is not valid
// UTF-8 aside: it cannot be written as YAML, and the emitter replaces the offending bytes).

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/internal/config/atomic_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "MSK-3", 1);  // the same local offset on every machine
  ::tzset();
  return 0;
}

namespace {

// YAML is Unicode text: the emitter writes each byte that is not part of valid UTF-8 as U+FFFD.
// Valid means well-formed and in range: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool textSettingsValid(const agent::config::AgentConfig& c) {
  for (const std::string* s : {&c.Storage.FileName, &c.QORMqqtHost, &c.QORRegHost, &c.LogFileName, &c.LogLevel}) {
    if (!validUTF8(*s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::config;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeYAML(text);
  if (!decoded) return 0;
  auto saved = encodeYAML(*decoded);
  if (!saved) return 0;  // the emitter refuses some texts (invalid UTF-8); saving then reports it
  auto reloaded = decodeYAML(*saved);
  if (!reloaded || (textSettingsValid(*decoded) && !(*reloaded == *decoded))) {
    std::fprintf(stderr, "settings changed by a save and reload:\n%s\n", saved->c_str());
    __builtin_trap();
  }
  return 0;
}
