// Fuzz target: the rollback state file read from any bytes. Whatever survives decoding must
// encode to a file that reads back as the same state, without complaint.

#include <cstdint>
#include <string>
#include <string_view>

#include "updater/internal/logic/rollback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace updater::logic;
  std::string problem;
  const RollbackState s = DecodeRollbackState(std::string_view(reinterpret_cast<const char*>(data), size), &problem);
  std::string again;
  if (DecodeRollbackState(EncodeRollbackState(s), &again) != s || !again.empty()) __builtin_trap();
  return 0;
}
