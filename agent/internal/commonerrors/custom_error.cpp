#include "agent/internal/commonerrors/custom_error.h"

#include <cstdint>

#include <fmt/format.h>

#include "agent/pkg/runtime/text.h"

namespace agent::commonerrors {

std::string CustomError::Error() const {
  std::string text = fmt::format("error {}: {}", Code, Message);
  if (!prm_.empty()) text = fmt::format("{} [param: {}]", text, prm_);
  if (Err) text = fmt::format("{}: [extends: {}]", text, Err->Text());
  return text;
}

CustomError CustomError::Extend(const runtime::Error& cause) const {
  CustomError out(Code, Message);
  out.Err = cause;
  return out;
}

CustomError CustomError::Extend(const CustomError& cause) const { return Extend(cause.ToError()); }

CustomError& CustomError::SetPrm(std::string prm) & {
  prm_ = std::move(prm);
  return *this;
}

CustomError&& CustomError::SetPrm(std::string prm) && {
  prm_ = std::move(prm);
  return std::move(*this);
}

nlohmann::ordered_json CustomError::ToJSON() const {
  nlohmann::ordered_json j;
  j["code"] = Code;
  j["message"] = Message;
  j["param"] = prm_;
  if (Err) {
    // Only a cause that is itself a coded error has public fields to show.
    if (auto* nested = dynamic_cast<const CustomError*>(Err->payload())) {
      j["error"] = nested->ToJSON();
    } else {
      j["error"] = nlohmann::ordered_json::object();
    }
  }
  return j;
}

std::string CustomError::MarshalJSON() const { return runtime::MarshalJSON(ToJSON()); }

CustomError CustomError::FromJSON(std::string_view text) {
  CustomError out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  for (const auto& [key, value] : j.items()) {
    std::string k = lower(key);
    if (k == "code" && value.is_number_unsigned()) {
      // Read as int64, a number past its range would wrap into range.
      auto n = value.get<uint64_t>();
      if (n <= INT32_MAX) out.Code = static_cast<int>(n);
    } else if (k == "code" && value.is_number_integer()) {
      auto n = value.get<int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX) out.Code = static_cast<int>(n);
    } else if (k == "message" && value.is_string()) {
      out.Message = value.get<std::string>();
    }
  }
  return out;
}

runtime::Error CustomError::ToError() const {
  auto payload = std::make_shared<CustomError>(*this);
  if (Err) return runtime::Error(Error(), std::move(payload), *Err);
  return runtime::Error(Error(), std::move(payload));
}

const CustomError& ErrConfig() {
  static const CustomError e(1001, "Отсутствует или не может быть создан файл конфигурации");
  return e;
}

const CustomError& ErrUnmarshal() {
  static const CustomError e(1004, "Некорректная структура данных, ошибка десериализации");
  return e;
}

const CustomError& ErrStat() {
  static const CustomError e(1005, "Ошибка получения статистики");
  return e;
}

}  // namespace agent::commonerrors
