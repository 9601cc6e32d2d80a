#include "agent/internal/client/mqtt/models/answers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace agent::client::mqtt::models {

namespace {

using nlohmann::json;

const char* kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "invalid";
    default: return "number";
  }
}

runtime::Error typeError(const json& j, std::string_view field) {
  return runtime::Error(fmt::format("json: cannot unmarshal {} into field {}", kindOf(j), field));
}

// A string field: absent or null leaves it empty.
runtime::Status readString(const json& obj, const char* key, std::string_view field, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return runtime::Ok();
  if (!it->is_string()) return runtime::Fail(typeError(*it, field));
  out = it->get<std::string>();
  return runtime::Ok();
}

runtime::Result<json> parseObject(std::string_view payload, std::string_view type) {
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return runtime::Fail(fmt::format("invalid JSON in {}", type));
  if (!j.is_null() && !j.is_object()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into {}", kindOf(j), type));
  }
  return j;
}

// "result": a list of objects; each element is read by `readOne`.
template <class T, class F>
runtime::Status readResults(const json& obj, std::string_view type, std::vector<T>& out, bool& has, F readOne) {
  auto it = obj.find("result");
  if (it == obj.end() || it->is_null()) return runtime::Ok();
  if (!it->is_array()) return runtime::Fail(typeError(*it, fmt::format("{}.result", type)));
  has = true;
  for (const auto& el : *it) {
    T r;
    if (!el.is_null()) {
      if (!el.is_object()) return runtime::Fail(typeError(el, fmt::format("{}.result", type)));
      if (auto st = readOne(el, r); !st) return st;
    }
    out.push_back(std::move(r));
  }
  return runtime::Ok();
}

}  // namespace

runtime::Result<AppRegResponse> DecodeAppRegResponse(std::string_view payload) {
  auto j = parseObject(payload, "AppRegResponse");
  if (!j) return runtime::Fail(j.error());
  AppRegResponse r;
  if (j->is_null()) return r;
  auto st = readResults(*j, "AppRegResponse", r.Result, r.HasResult, [](const json& el, RegResult& out) {
    if (auto s = readString(el, "temporary_id", "RegResult.temporary_id", out.TemporaryID); !s) return s;
    if (auto s = readString(el, "id", "RegResult.id", out.ID); !s) return s;
    return readString(el, "error", "RegResult.error", out.Error);
  });
  if (!st) return runtime::Fail(st.error());
  if (auto s = readString(*j, "error", "AppRegResponse.error", r.Error); !s) return runtime::Fail(s.error());
  return r;
}

runtime::Result<AppVerifyResponse> DecodeAppVerifyResponse(std::string_view payload) {
  auto j = parseObject(payload, "AppVerifyResponse");
  if (!j) return runtime::Fail(j.error());
  AppVerifyResponse r;
  if (j->is_null()) return r;
  auto st = readResults(*j, "AppVerifyResponse", r.Result, r.HasResult, [](const json& el, VerifyResult& out) {
    if (auto s = readString(el, "application", "VerifyResult.application", out.AppUID); !s) return s;
    return readString(el, "error", "VerifyResult.error", out.Error);
  });
  if (!st) return runtime::Fail(st.error());
  if (auto s = readString(*j, "error", "AppVerifyResponse.error", r.Error); !s) return runtime::Fail(s.error());
  return r;
}

std::vector<std::string> AnswerIDs(const AppRegResponse& r) {
  std::vector<std::string> out;
  if (r.Result.empty()) return out;
  const auto& first = r.Result.front();
  if (!first.TemporaryID.empty()) out.push_back(first.TemporaryID);
  if (!first.ID.empty()) out.push_back(first.ID);
  return out;
}

std::vector<std::string> AnswerIDs(const AppVerifyResponse& r) {
  std::vector<std::string> out;
  if (r.Result.empty()) return out;
  if (!r.Result.front().AppUID.empty()) out.push_back(r.Result.front().AppUID);
  return out;
}

}  // namespace agent::client::mqtt::models
