#pragma once
// Coded errors: a number, a Russian message, an optional parameter and an optional cause.
// Converted to runtime::Error they travel as the error's payload, so callers find them anywhere
// in a chain with err.As<CustomError>().

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/error.h"

namespace agent::commonerrors {

class CustomError : public runtime::Error::Payload {
 public:
  CustomError() = default;
  CustomError(int code, std::string message) : Code(code), Message(std::move(message)) {}

  int Code = 0;
  std::string Message;
  std::optional<runtime::Error> Err;  // the wrapped cause

  // "error %d: %s", then " [param: %s]" when a parameter is set, then ": [extends: %v]" with
  // the cause's text when there is one.
  std::string Error() const;

  // A new record with the same code and message and this cause; the parameter is not carried
  // over and the receiver is unchanged.
  CustomError Extend(const runtime::Error& cause) const;
  CustomError Extend(const CustomError& cause) const;

  // Sets the parameter on this record and returns it.
  CustomError& SetPrm(std::string prm) &;
  CustomError&& SetPrm(std::string prm) &&;
  const std::string& Prm() const { return prm_; }

  // {"code":..,"message":..,"param":..[,"error":..]}: "param" always present, "error" only
  // with a cause; a coded cause nests in the same shape, any other cause is {}.
  nlohmann::ordered_json ToJSON() const;
  std::string MarshalJSON() const;
  // Reads "code" and "message" (key case ignored) and nothing else; what cannot be decoded is
  // left empty, decoding errors included.
  static CustomError FromJSON(std::string_view text);

  std::optional<runtime::Error> Unwrap() const { return Err; }

  // The runtime error: this record's text, the record as payload and the cause as cause.
  runtime::Error ToError() const;
  operator runtime::Error() const { return ToError(); }  // NOLINT: used wherever an error is returned

 private:
  std::string prm_;
};

inline runtime::Error ToError(const CustomError& e) { return e.ToError(); }

// The coded error carried by err or any of its causes, or nullptr.
inline const CustomError* AsCustomError(const runtime::Error& err) { return err.As<CustomError>(); }

// The agent's predefined errors. Never changed in place: Extend or copy them.
const CustomError& ErrConfig();     // 1001
const CustomError& ErrUnmarshal();  // 1004
const CustomError& ErrStat();       // 1005

}  // namespace agent::commonerrors

template <>
struct fmt::formatter<agent::commonerrors::CustomError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const agent::commonerrors::CustomError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Error(), ctx);
  }
};
