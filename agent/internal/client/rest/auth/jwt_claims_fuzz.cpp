// Fuzz target: the bearer token's claims decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/internal/client/rest/auth/jwt.h"

// Hands the raw bytes to both readers without copying. Results are discarded, so rejected input is
// fine and only crashes or hangs count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)agent::client::rest::auth::ParseJWTClaims(token);
  (void)agent::client::rest::auth::GetJWTTimeInfo(token);
  return 0;
}
