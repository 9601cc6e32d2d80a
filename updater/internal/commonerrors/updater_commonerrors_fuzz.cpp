// Fuzz target: a coded error of the updater read from its JSON form and described for a log.

#include <cstdint>
#include <string_view>

#include "updater/internal/commonerrors/commonerrors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace updater::commonerrors;
  CustomError e = CustomError::FromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string plain = Description(e);
  if (plain != e.Message) __builtin_trap();  // no parameter is ever decoded
  e.SetPrm(e.Message);
  (void)Description(e);
  const CustomError chained = ErrUnexpectedStatus().Extend(ErrServerUnavailable().Extend(e));
  const CustomError back = CustomError::FromJSON(chained.MarshalJSON());
  if (back.Code != chained.Code || back.Message != chained.Message) __builtin_trap();
  (void)chained.Error();
  return 0;
}
