// Fuzz target: the kernel's TCP socket tables (/proc/net/tcp, /proc/net/tcp6).

#include <cstdint>
#include <string_view>

#include "agent/pkg/sockowner/sockowner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::sockowner;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = ParseTable(text);
  if (!rows) return 0;
  // A row never has more lines behind it than the text has.
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (rows->size() > lines) __builtin_trap();
  for (const auto& r : *rows) {
    // Each row is found again by its own ends, unless no process holds it (inode 0) or
    // another row with the same ends names a different one.
    auto owner = FindOwner(*rows, r.local, r.remote);
    if (owner && r.inode != 0 && *owner != r.uid) __builtin_trap();
    if (!owner && r.inode != 0) {
      bool conflict = false;
      for (const auto& o : *rows) {
        conflict |= o.local == r.local && o.remote == r.remote && o.uid != r.uid && o.inode != 0;
      }
      if (!conflict) __builtin_trap();
    }
    // Its ends read back from their text.
    auto back = ParseEndpoint(FormatEndpoint(r.local));
    if (!back || !(*back == r.local)) __builtin_trap();
  }
  return 0;
}
