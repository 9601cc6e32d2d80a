/*
 * Builds the topics of both directions and takes a received one apart again. The agent level comes
 * first in incoming topics and the service level first in outgoing ones; the parser looks for the
 * markers instead of fixed positions, so it reads either form.
 */
#include "agent/internal/client/mqtt/topics.h"

#include <vector>

#include <fmt/format.h>

namespace agent::client::mqtt {

std::string IncomingTopic(std::string_view auid, std::string_view service, std::string_view operation) {
  return fmt::format("external/agent:{}/svc:{}/{}", auid, service, operation);
}

std::string OutgoingTopic(std::string_view service, std::string_view auid, std::string_view operation) {
  return fmt::format("external/svc:{}/agent:{}/{}", service, auid, operation);
}

namespace {

// In the first level that holds the marker: the text after it, up to its next occurrence.
std::string valueAfter(const std::vector<std::string_view>& levels, std::string_view marker) {
  for (auto level : levels) {
    auto at = level.find(marker);
    if (at == std::string_view::npos) continue;
    auto rest = level.substr(at + marker.size());
    // Without a second marker find gives npos and substr keeps the whole rest.
    return std::string(rest.substr(0, rest.find(marker)));
  }
  return {};
}

}  // namespace

runtime::Result<TopicComponents> extractComponents(std::string_view topic) {
  std::vector<std::string_view> levels;
  size_t from = 0;
  for (;;) {
    auto slash = topic.find('/', from);
    // Empty levels are kept and count towards the minimum of three, so a trailing slash makes the
    // operation empty.
    levels.push_back(topic.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (levels.size() < 3) return runtime::Fail("invalid input format");
  TopicComponents c;
  c.AgentID = valueAfter(levels, "agent:");
  if (c.AgentID.empty()) return runtime::Fail("agent prefix not found");
  c.Service = valueAfter(levels, "svc:");
  if (c.Service.empty()) return runtime::Fail("service prefix not found");
  c.Operation = std::string(levels.back());
  return c;
}

}  // namespace agent::client::mqtt
