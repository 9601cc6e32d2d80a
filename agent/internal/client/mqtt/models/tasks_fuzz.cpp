// Platform task and update messages: decoding never crashes, a decoded task keeps its "params"
// as a piece of the message and logs without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/client/mqtt/models/tasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace agent::client::mqtt::models;
  if (auto t = DecodeTaskRequest(text)) {
    if (!t->Params.empty() && text.find(t->Params) == std::string_view::npos) std::abort();
    (void)MaskTaskRequest(*t);
  }
  (void)DecodeAppUpdateResponse(text);
  return 0;
}
