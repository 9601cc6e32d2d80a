#include "agent/internal/client/rest/auth/records.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/text.h"

namespace agent::client::rest::auth {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

// Go's decoder texts, so that the wrapped error reads as our peers' does.
runtime::Error typeError(std::string_view kind, std::string_view record, std::string_view key, std::string_view want) {
  return runtime::Error(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind, record, key, want));
}

std::string_view kindOf(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

runtime::Result<J> parseObject(std::string_view body) {
  J j = J::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) {
    // Go's texts for the two common cases; the details of others do not matter to anyone.
    if (body.empty()) return runtime::Fail("unexpected end of JSON input");
    return runtime::Fail("invalid character in JSON input");
  }
  if (!j.is_object() && !j.is_null()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", kindOf(j)));
  }
  return j;
}

runtime::Status readString(const J& obj, std::string_view record, const char* key, std::string& out) {
  if (!obj.is_object()) return runtime::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return runtime::Ok();
  if (!it->is_string()) return runtime::Fail(typeError(kindOf(*it), record, key, "string"));
  out = it->get<std::string>();
  return runtime::Ok();
}

runtime::Status readInt64(const J& obj, std::string_view record, const char* key, int64_t& out) {
  if (!obj.is_object()) return runtime::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return runtime::Ok();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return runtime::Fail(typeError("number " + it->dump(), record, key, "int64"));
    }
    out = it->get<int64_t>();
    return runtime::Ok();
  }
  if (it->is_number_float()) {
    // A whole number written with a fraction or exponent is not an int64 to Go either.
    return runtime::Fail(typeError("number " + runtime::FormatFloat(it->get<double>()), record, key, "int64"));
  }
  return runtime::Fail(typeError(kindOf(*it), record, key, "int64"));
}

void clamp(int64_t& v, const char* key, std::vector<std::string>* clamped) {
  int64_t c = v < 0 ? 0 : (v > kMaxScheduleSeconds ? kMaxScheduleSeconds : v);
  if (c != v) {
    v = c;
    if (clamped) clamped->emplace_back(key);
  }
}

runtime::Status readTimeout(const J& j, std::string_view record, TimeoutResponse& r, std::vector<std::string>* clamped) {
  if (auto st = readInt64(j, record, "connection_ttl", r.ConnectionTTL); !st) return st;
  if (auto st = readString(j, record, "mqtt_url", r.MqttURL); !st) return st;
  if (auto st = readInt64(j, record, "next_connection", r.NextConnection); !st) return st;
  if (auto st = readInt64(j, record, "next_timeout_update", r.NextTimeoutUpdate); !st) return st;
  clamp(r.ConnectionTTL, "connection_ttl", clamped);
  clamp(r.NextConnection, "next_connection", clamped);
  clamp(r.NextTimeoutUpdate, "next_timeout_update", clamped);
  return runtime::Ok();
}

}  // namespace

std::string EncodeJSON(const CredsNewRequest& r) {
  OJ j;
  j["auid"] = r.AUID;
  j["secret"] = r.Secret;
  j["version"] = r.Version;
  j["agent_session_id"] = r.AgentSessionID;
  return runtime::MarshalJSON(j);
}

std::string EncodeJSON(const CredsUpdateRequest& r) {
  OJ j;
  j["auid"] = r.AUID;
  j["secret"] = r.Secret;
  j["agent_session_id"] = r.AgentSessionID;
  return runtime::MarshalJSON(j);
}

std::string EncodeJSON(const TimeoutRequest& r) {
  OJ j;
  j["auid"] = r.AUID;
  return runtime::MarshalJSON(j);
}

runtime::Result<TimeoutResponse> DecodeTimeoutResponse(std::string_view body, std::vector<std::string>* clamped) {
  auto j = parseObject(body);
  if (!j) return runtime::Fail(j.error());
  TimeoutResponse r;
  if (auto st = readTimeout(*j, "TimeoutResponse", r, clamped); !st) return runtime::Fail(st.error());
  return r;
}

runtime::Result<CredsUpdateResponse> DecodeCredsUpdateResponse(std::string_view body,
                                                               std::vector<std::string>* clamped) {
  auto j = parseObject(body);
  if (!j) return runtime::Fail(j.error());
  CredsUpdateResponse r;
  if (auto st = readString(*j, "CredsUpdateResponse", "token", r.Token); !st) return runtime::Fail(st.error());
  if (auto st = readTimeout(*j, "CredsUpdateResponse", r, clamped); !st) return runtime::Fail(st.error());
  return r;
}

runtime::Result<CredsNewResponse> DecodeCredsNewResponse(std::string_view body, std::vector<std::string>* clamped) {
  auto j = parseObject(body);
  if (!j) return runtime::Fail(j.error());
  CredsNewResponse r;
  if (auto st = readString(*j, "CredsNewResponse", "auid", r.AUID); !st) return runtime::Fail(st.error());
  if (auto st = readString(*j, "CredsNewResponse", "token", r.Token); !st) return runtime::Fail(st.error());
  if (auto st = readTimeout(*j, "CredsNewResponse", r, clamped); !st) return runtime::Fail(st.error());
  return r;
}

runtime::Result<ErrorResponse> DecodeErrorResponse(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return runtime::Fail(j.error());
  ErrorResponse r;
  if (auto st = readInt64(*j, "ErrorResponse", "error_code", r.ErrorCode); !st) return runtime::Fail(st.error());
  if (auto st = readString(*j, "ErrorResponse", "error_description", r.ErrorDescription); !st) {
    return runtime::Fail(st.error());
  }
  return r;
}

bool ValidAUID(std::string_view auid) {
  return !auid.empty() && auid.find_first_of(std::string_view("+#/\0", 4)) == std::string_view::npos;
}

}  // namespace agent::client::rest::auth
