// Fuzz target: the strict Base64 decoder, the encoder it must agree with, and the shared
// decoder whose answers its fast path must give.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto shared = agent::helpers::DecodeBase64(text);
  auto decoded = DecodeBase64(text);
  if (decoded.has_value() != shared.has_value()) __builtin_trap();
  if (decoded ? *decoded != *shared : decoded.error().Text() != shared.error().Text()) __builtin_trap();
  if (decoded) {
    // Our own encoding of what was read decodes to the same bytes.
    auto again = DecodeBase64(EncodeBase64(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
    if (decoded->size() > text.size() / 4 * 3) __builtin_trap();
  } else if (decoded.error().Text().rfind("illegal base64 data at input byte ", 0) != 0) {
    __builtin_trap();
  }
  // Any bytes survive an encoding and a decoding.
  auto back = DecodeBase64(EncodeBase64(text));
  if (!back || *back != text) __builtin_trap();
  return 0;
}
