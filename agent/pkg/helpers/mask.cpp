/*
 * Decides by exact comparison which field names are masked, and cuts a topic down to the part
 * after its last slash.
 */
#include "agent/pkg/helpers/mask.h"

#include <algorithm>

namespace agent::helpers {

bool IsSensitiveField(std::string_view name) {
  return std::find(kSensitiveFields.begin(), kSensitiveFields.end(), name) != kSensitiveFields.end();
}

std::string MaskTopic(std::string_view topic) {
  auto slash = topic.rfind('/');
  if (slash == std::string_view::npos) return "****";
  return "****/" + std::string(topic.substr(slash + 1));
}

}  // namespace agent::helpers
