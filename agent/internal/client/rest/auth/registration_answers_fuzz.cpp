// Fuzz target: the decoders of the registration server's answers.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/internal/client/rest/auth/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::client::rest::auth;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> clamped;
  if (auto r = DecodeCredsNewResponse(body, &clamped)) {
    // Whatever decodes keeps the schedule in range.
    for (int64_t v : {r->ConnectionTTL, r->NextConnection, r->NextTimeoutUpdate}) {
      if (v < 0 || v > kMaxScheduleSeconds) __builtin_trap();
    }
    (void)ValidAUID(r->AUID);
  }
  (void)DecodeCredsUpdateResponse(body);
  (void)DecodeTimeoutResponse(body);
  (void)DecodeErrorResponse(body);
  return 0;
}
