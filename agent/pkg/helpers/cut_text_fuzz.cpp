// Fuzz target: the cut of a caller's text before it is logged.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/helpers/mask.h"

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit, so that short inputs reach the cut too.
  const size_t limit = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = agent::helpers::CutText(text, limit);
  if (text.size() <= limit) {
    if (out != text) __builtin_trap();
    return 0;
  }
  const std::string marker = "…[обрезано, всего " + std::to_string(text.size()) + " байт]";
  if (out.size() < marker.size() || out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
    __builtin_trap();
  }
  const std::string_view head(out.data(), out.size() - marker.size());
  // A head of the text, at most limit bytes, at most a character's tail shorter.
  if (head.size() > limit || head.size() + 3 < limit || text.substr(0, head.size()) != head) __builtin_trap();
  // Valid text stays valid.
  if (validUTF8(text) && !validUTF8(head)) __builtin_trap();
  return 0;
}
