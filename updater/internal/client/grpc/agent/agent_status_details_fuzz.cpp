// The details of a failed call's status come from the agent: whatever bytes they hold, the
// conversion gives a coded error and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/internal/client/grpc/agent/client.h"
#include "updater/internal/commonerrors/commonerrors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string details(reinterpret_cast<const char*>(data), size);
  const auto err = updater::agentclient::parseError(::grpc::Status(::grpc::StatusCode::INTERNAL, "x", details));
  const auto* coded = updater::commonerrors::AsCustomError(err);
  if (coded == nullptr) __builtin_trap();
  if (err.Text() != coded->Error()) __builtin_trap();
  return 0;
}
