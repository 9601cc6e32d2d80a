// Platform answers to registration, verification and presence notices: decoding never crashes,
// a decoded answer yields its identifiers and can be logged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/client/mqtt/models/answers.h"
#include "agent/internal/client/mqtt/models/registration.h"
#include "agent/pkg/helpers/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace agent::client::mqtt::models;
  if (auto r = DecodeAppRegResponse(text)) (void)AnswerIDs(*r);
  if (auto v = DecodeAppVerifyResponse(text)) (void)AnswerIDs(*v);
  // A decoded presence answer is logged masked and may be written back.
  if (auto c = DecodeAppConnectionInitResponse(text)) {
    (void)agent::helpers::MaskSensitiveFields(*c);
    (void)agent::helpers::EncodeJSON(*c);
  }
  return 0;
}
