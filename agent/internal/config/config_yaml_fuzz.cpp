// Fuzz target: the settings file decoder. Whatever it accepts must survive a save and a reload
// unchanged, since the agent rewrites its settings file at every start.

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/internal/config/atomic_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "MSK-3", 1);  // the same local offset on every machine
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::config;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeYAML(text);
  if (!decoded) return 0;
  auto saved = encodeYAML(*decoded);
  if (!saved) return 0;  // the emitter refuses some texts (invalid UTF-8); saving then reports it
  auto reloaded = decodeYAML(*saved);
  if (!reloaded || !(*reloaded == *decoded)) {
    std::fprintf(stderr, "settings changed by a save and reload:\n%s\n", saved->c_str());
    __builtin_trap();
  }
  return 0;
}
