#pragma once
// The platform's answers to registration and verification requests, as the listener reads
// them. Decoding follows the platform's JSON: unknown keys are ignored, missing keys and nulls
// stay empty, a value of the wrong type fails the whole answer.

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt::models {

struct RegResult {
  std::string TemporaryID{};
  std::string ID{};
  std::string Error{};

  static constexpr auto Fields() {
    return helpers::Table<RegResult>("models.RegResult",
        helpers::Plain("TemporaryID", "temporary_id", &RegResult::TemporaryID),
        helpers::Plain("ID", "id", &RegResult::ID),
        helpers::Plain("Error", "error", &RegResult::Error));
  }
  bool operator==(const RegResult&) const = default;
};

struct AppRegResponse {
  std::vector<RegResult> Result{};
  bool HasResult = false;  // "result" present and not null
  std::string Error{};

  static constexpr auto Fields() {
    return helpers::Table<AppRegResponse>("models.AppRegResponse",
        helpers::Plain("Result", "result", &AppRegResponse::Result),
        helpers::Internal("HasResult", &AppRegResponse::HasResult),
        helpers::Plain("Error", "error", &AppRegResponse::Error));
  }
  bool operator==(const AppRegResponse&) const = default;
};

struct VerifyResult {
  std::string AppUID{};
  std::string Error{};

  static constexpr auto Fields() {
    return helpers::Table<VerifyResult>("models.VerifyResult",
        helpers::Plain("AppUID", "application", &VerifyResult::AppUID),
        helpers::Plain("Error", "error", &VerifyResult::Error));
  }
  bool operator==(const VerifyResult&) const = default;
};

struct AppVerifyResponse {
  std::vector<VerifyResult> Result{};
  bool HasResult = false;  // "result" present and not null
  std::string Error{};

  static constexpr auto Fields() {
    return helpers::Table<AppVerifyResponse>("models.AppVerifyResponse",
        helpers::Plain("Result", "result", &AppVerifyResponse::Result),
        helpers::Internal("HasResult", &AppVerifyResponse::HasResult),
        helpers::Plain("Error", "error", &AppVerifyResponse::Error));
  }
  bool operator==(const AppVerifyResponse&) const = default;
};

runtime::Result<AppRegResponse> DecodeAppRegResponse(std::string_view payload);
runtime::Result<AppVerifyResponse> DecodeAppVerifyResponse(std::string_view payload);

// The identifiers of an answer's first result that name a waiting request, in the order they
// are looked up: TemporaryID, ID, AppUID (non-empty ones only).
std::vector<std::string> AnswerIDs(const AppRegResponse& r);
std::vector<std::string> AnswerIDs(const AppVerifyResponse& r);

}  // namespace agent::client::mqtt::models
