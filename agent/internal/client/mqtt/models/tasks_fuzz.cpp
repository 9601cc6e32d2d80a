// Platform task and update messages: decoding never crashes, and the kept text of "params" is the
// very value the parser sees under that key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/client/mqtt/models/tasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace agent::client::mqtt::models;
  if (auto t = DecodeTaskRequest(text)) {
    if (!t->Params.empty()) {
      const auto whole = nlohmann::json::parse(text);
      if (nlohmann::json::parse(t->Params) != whole["params"]) std::abort();
    }
    (void)MaskTaskRequest(*t);
  }
  (void)DecodeAppUpdateResponse(text);
  return 0;
}
