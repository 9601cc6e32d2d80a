#pragma once
// The platform's answers to registration and verification requests, as the listener reads
// them. Decoding follows the platform's JSON: unknown keys are ignored, missing keys and nulls
// stay empty, a value of the wrong type fails the whole answer.

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt::models {

struct RegResult {
  static constexpr std::string_view kTypeName = "RegResult";
  std::string TemporaryID{};  // "temporary_id"
  std::string ID{};           // "id"
  std::string Error{};        // "error"

  template <class V>
  void VisitFields(V&& v) const {
    v("TemporaryID", TemporaryID);
    v("ID", ID);
    v("Error", Error);
  }
  bool operator==(const RegResult&) const = default;
};

struct AppRegResponse {
  static constexpr std::string_view kTypeName = "AppRegResponse";
  std::vector<RegResult> Result{};  // "result"
  bool HasResult = false;           // "result" present and not null
  std::string Error{};              // "error"

  template <class V>
  void VisitFields(V&& v) const {
    v("Result", Result);
    v("Error", Error);
  }
  bool operator==(const AppRegResponse&) const = default;
};

struct VerifyResult {
  static constexpr std::string_view kTypeName = "VerifyResult";
  std::string AppUID{};  // "application"
  std::string Error{};   // "error"

  template <class V>
  void VisitFields(V&& v) const {
    v("AppUID", AppUID);
    v("Error", Error);
  }
  bool operator==(const VerifyResult&) const = default;
};

struct AppVerifyResponse {
  static constexpr std::string_view kTypeName = "AppVerifyResponse";
  std::vector<VerifyResult> Result{};  // "result"
  bool HasResult = false;
  std::string Error{};

  template <class V>
  void VisitFields(V&& v) const {
    v("Result", Result);
    v("Error", Error);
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
