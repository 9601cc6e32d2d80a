/*
 * Turns the text of a platform answer into a typed record and picks out the identifiers that tie
 * it to a waiting request. The public decoders share one template, which parses, checks the outer
 * kind and then fills the record from its field table. Failures come back as error results, not
 * exceptions, and carry the record's name for the log. AnswerIDs runs on a decoded answer.
 */
#include "agent/internal/client/mqtt/models/answers.h"
#include "agent/internal/client/mqtt/models/registration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace agent::client::mqtt::models {

namespace {

using nlohmann::json;

// Reads an answer with its table; a value of the wrong kind anywhere fails the whole answer.
template <class R>
runtime::Result<R> decode(std::string_view payload, std::string_view type) {
  // The last argument turns exceptions off, so bad or empty text gives a discarded value.
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return runtime::Fail(fmt::format("invalid JSON in {}", type));
  // A bare null is let through and decodes to an empty record.
  if (!j.is_null() && !j.is_object()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into {}", helpers::JSONKind(j), type));
  }
  R r;
  if (auto e = helpers::ReadTypedJSON(j, r)) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into field {}.{}", e->Kind, e->Record, e->Key));
  }
  // Compiled just for records with this member; AppConnectionInitResponse has none.
  if constexpr (requires { r.HasResult; }) {
    // Read without a mismatch, a present non-null "result" was a list, possibly empty.
    r.HasResult = j.is_object() && j.contains("result") && !j["result"].is_null();
  }
  return r;
}

}  // namespace

runtime::Result<AppRegResponse> DecodeAppRegResponse(std::string_view payload) {
  return decode<AppRegResponse>(payload, "AppRegResponse");
}

runtime::Result<AppVerifyResponse> DecodeAppVerifyResponse(std::string_view payload) {
  return decode<AppVerifyResponse>(payload, "AppVerifyResponse");
}

runtime::Result<AppConnectionInitResponse> DecodeAppConnectionInitResponse(std::string_view payload) {
  return decode<AppConnectionInitResponse>(payload, "AppConnectionInitResponse");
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
