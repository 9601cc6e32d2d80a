// Fuzz target: the settings documents the platform sends (full and short form). Whatever is
// imported must come back unchanged through an export and a second import.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/internal/config/atomic_config.h"

namespace {

using agent::config::AgentConfig;
using agent::config::atomicConfig;

// Imports save the settings file; this path cannot be created, so every import ends at the save
// (with the record already replaced) and the target writes nothing.
constexpr const char* kUnwritable = "/dev/null/qor-fuzz/config.yml";

bool decoded(const agent::runtime::Status& st) {
  return st || st.error().Text().rfind(std::string("open ") + kUnwritable, 0) == 0;
}

void check(bool lite, std::string_view doc) {
  atomicConfig first(nullptr, kUnwritable);
  auto st = lite ? first.FromByteArrayLite(doc) : first.FromByteArray(doc);
  if (!decoded(st)) return;
  const AgentConfig imported = first.GetSettings();
  auto exported = lite ? first.AsByteArrayLite() : first.AsByteArray();
  if (!exported) __builtin_trap();
  atomicConfig second(nullptr, kUnwritable);
  auto again = lite ? second.FromByteArrayLite(*exported) : second.FromByteArray(*exported);
  AgentConfig reimported = second.GetSettings();
  reimported.Info = imported.Info;  // stamped with the time of each import
  if (!decoded(again) || !(reimported == imported)) {
    std::fprintf(stderr, "export of an import does not import the same settings:\n%s\n", exported->c_str());
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  check(false, doc);
  check(true, doc);
  return 0;
}
