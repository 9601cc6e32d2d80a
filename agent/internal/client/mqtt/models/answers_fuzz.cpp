// Platform answers to registration and verification requests: decoding never crashes and a
// decoded answer yields its identifiers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/client/mqtt/models/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace agent::client::mqtt::models;
  if (auto r = DecodeAppRegResponse(text)) (void)AnswerIDs(*r);
  if (auto v = DecodeAppVerifyResponse(text)) (void)AnswerIDs(*v);
  return 0;
}
