/*
 * Converts the API records to and from JSON through their field tables. Decoding goes through one
 * template: parse the body, fill the record, then clamp its schedule if it has one; the public
 * decoders only choose the record type. A failure at either of the first two steps returns a text
 * and no partly filled record.
 */
#include "agent/internal/client/rest/auth/records.h"

#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/text.h"

namespace agent::client::rest::auth {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

runtime::Result<J> parseObject(std::string_view body) {
  J j = J::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) {
    // Go's texts for the two common cases; the details of others do not matter to anyone.
    if (body.empty()) return runtime::Fail("unexpected end of JSON input");
    return runtime::Fail("invalid character in JSON input");
  }
  // A bare null passes along with objects; arrays, texts, numbers and booleans do not.
  if (!j.is_object() && !j.is_null()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", helpers::JSONKind(j)));
  }
  return j;
}

void clamp(int64_t& v, const char* key, std::vector<std::string>* clamped) {
  // Both limits are allowed values: 31536000 stays and is not reported, 31536001 becomes 31536000
  // and -1 becomes 0. The value is corrected even when there is no list to report to.
  int64_t c = v < 0 ? 0 : (v > kMaxScheduleSeconds ? kMaxScheduleSeconds : v);
  if (c != v) {
    v = c;
    if (clamped) clamped->emplace_back(key);
  }
}

// Reads a record with its table (the first value of a wrong kind fails it, in Go's words),
// then clamps the schedule it holds.
template <class R>
runtime::Result<R> decode(std::string_view body, std::vector<std::string>* clamped) {
  auto j = parseObject(body);
  if (!j) return runtime::Fail(j.error());
  R r;
  // A value here means a mismatch, the reverse of a Result's test.
  if (auto e = helpers::ReadTypedJSON(*j, r)) {
    return runtime::Fail(
        fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", e->Kind, e->Record, e->Key, e->Want));
  }
  // True for TimeoutResponse itself and the two records derived from it. ErrorResponse has no such
  // fields and compiles only because the branch is discarded for it.
  if constexpr (std::is_base_of_v<TimeoutResponse, R>) {
    clamp(r.ConnectionTTL, "connection_ttl", clamped);
    clamp(r.NextConnection, "next_connection", clamped);
    clamp(r.NextTimeoutUpdate, "next_timeout_update", clamped);
  }
  return r;
}

}  // namespace

// ordered_json keeps insertion order, whereas plain nlohmann::json would sort the keys by name.
std::string EncodeJSON(const CredsNewRequest& r) { return runtime::MarshalJSON(OJ(r)); }
std::string EncodeJSON(const CredsUpdateRequest& r) { return runtime::MarshalJSON(OJ(r)); }
std::string EncodeJSON(const TimeoutRequest& r) { return runtime::MarshalJSON(OJ(r)); }

runtime::Result<TimeoutResponse> DecodeTimeoutResponse(std::string_view body, std::vector<std::string>* clamped) {
  return decode<TimeoutResponse>(body, clamped);
}

runtime::Result<CredsUpdateResponse> DecodeCredsUpdateResponse(std::string_view body,
                                                               std::vector<std::string>* clamped) {
  return decode<CredsUpdateResponse>(body, clamped);
}

runtime::Result<CredsNewResponse> DecodeCredsNewResponse(std::string_view body, std::vector<std::string>* clamped) {
  return decode<CredsNewResponse>(body, clamped);
}

runtime::Result<ErrorResponse> DecodeErrorResponse(std::string_view body) { return decode<ErrorResponse>(body, nullptr); }

bool ValidAUID(std::string_view auid) {
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
  // stop after "/".
  return !auid.empty() && auid.find_first_of(std::string_view("+#/\0", 4)) == std::string_view::npos;
}

}  // namespace agent::client::rest::auth
