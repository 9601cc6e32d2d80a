#include "agent/pkg/helpers/mask.h"

#include <algorithm>

#include <fmt/format.h>

namespace agent::helpers {

bool IsSensitiveField(std::string_view name) {
  return std::find(kSensitiveFields.begin(), kSensitiveFields.end(), name) != kSensitiveFields.end();
}

std::string MaskTopic(std::string_view topic) {
  auto slash = topic.rfind('/');
  if (slash == std::string_view::npos) return "****";
  return "****/" + std::string(topic.substr(slash + 1));
}

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back over continuation bytes (10xxxxxx) so that no character is split; a run longer than a
  // character can be is not UTF-8 anyway and is cut where it stands.
  for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = limit;
  return fmt::format("{}…[обрезано, всего {} байт]", text.substr(0, end), text.size());
}

}  // namespace agent::helpers
