// Topic parsing of incoming platform messages: never crashes, and a parsed topic's parts are
// pieces of the topic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/client/mqtt/topics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view topic(reinterpret_cast<const char*>(data), size);
  auto c = agent::client::mqtt::extractComponents(topic);
  if (c) {
    if (c->AgentID.empty() || c->Service.empty()) std::abort();
    if (topic.find(c->AgentID) == std::string_view::npos || topic.find(c->Operation) == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
