#pragma once
// The platform's topic scheme:
//   platform to agent: "external/agent:" + AUID + "/svc:" + service + "/" + operation
//   agent to platform: "external/svc:" + service + "/agent:" + AUID + "/" + operation

#include <string>
#include <string_view>

#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt {

inline constexpr std::string_view kServiceConfig = "plt.config";
inline constexpr std::string_view kServiceManagement = "plt.management";
inline constexpr std::string_view kServiceUpdate = "plt.update";
inline constexpr std::string_view kServiceStats = "qor.stats";

std::string IncomingTopic(std::string_view auid, std::string_view service, std::string_view operation);
std::string OutgoingTopic(std::string_view service, std::string_view auid, std::string_view operation);

struct TopicComponents {
  std::string AgentID;
  std::string Service;
  std::string Operation;  // the last level
  bool operator==(const TopicComponents&) const = default;
};

// Splits a topic of either direction into agent identifier, service and operation:
// "invalid input format" for fewer than 3 levels, "agent prefix not found" / "service prefix
// not found" when the level is missing or empty.
runtime::Result<TopicComponents> extractComponents(std::string_view topic);

}  // namespace agent::client::mqtt
