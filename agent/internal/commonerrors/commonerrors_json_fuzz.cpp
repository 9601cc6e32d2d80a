// Fuzz target: a coded error read from its JSON form (peers send them in answers and statuses).

#include <cstdint>
#include <string_view>

#include "agent/internal/commonerrors/custom_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::commonerrors::CustomError;
  const CustomError e = CustomError::FromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  // Its own JSON, also as the cause of another coded error, reads back as the same code and text.
  const CustomError wrapped = agent::commonerrors::ErrUnmarshal().Extend(e);
  const CustomError again = CustomError::FromJSON(e.MarshalJSON());
  if (again.Code != e.Code || again.Message != e.Message) __builtin_trap();
  const CustomError outer = CustomError::FromJSON(wrapped.MarshalJSON());
  if (outer.Code != wrapped.Code || outer.Message != wrapped.Message) __builtin_trap();
  (void)wrapped.Error();
  (void)agent::runtime::Error(wrapped).Text();
  return 0;
}
