#pragma once
// Records of the platform's registration API and their JSON forms. Answers are read
// leniently: unknown keys are ignored, missing keys and nulls stay zero or empty; a value of
// the wrong kind makes the answer undecodable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::client::rest::auth {

// Schedule values the agent accepts, in seconds (one year at most: no overflowed durations,
// no tight loops). Values outside are clamped.
inline constexpr int64_t kMaxScheduleSeconds = 31536000;

struct CredsNewRequest {
  static constexpr std::string_view kTypeName = "CredsNewRequest";
  std::string AUID;
  std::string Secret;
  std::string Version;
  std::string AgentSessionID;

  template <class V>
  void VisitFields(V&& v) const {
    v("AUID", AUID);
    v("Secret", Secret);
    v("Version", Version);
    v("AgentSessionID", AgentSessionID);
  }
};

struct CredsUpdateRequest {
  static constexpr std::string_view kTypeName = "CredsUpdateRequest";
  std::string AUID;
  std::string Secret;
  std::string AgentSessionID;

  template <class V>
  void VisitFields(V&& v) const {
    v("AUID", AUID);
    v("Secret", Secret);
    v("AgentSessionID", AgentSessionID);
  }
};

struct TimeoutRequest {
  static constexpr std::string_view kTypeName = "TimeoutRequest";
  std::string AUID;

  template <class V>
  void VisitFields(V&& v) const {
    v("AUID", AUID);
  }
};

// The connection schedule, whole seconds.
struct TimeoutResponse {
  static constexpr std::string_view kTypeName = "TimeoutResponse";
  int64_t ConnectionTTL = 0;
  std::string MqttURL;
  int64_t NextConnection = 0;
  int64_t NextTimeoutUpdate = 0;

  // No field set at all: the server said nothing.
  bool Empty() const { return ConnectionTTL == 0 && MqttURL.empty() && NextConnection == 0 && NextTimeoutUpdate == 0; }

  template <class V>
  void VisitFields(V&& v) const {
    v("ConnectionTTL", ConnectionTTL);
    v("MqttURL", MqttURL);
    v("NextConnection", NextConnection);
    v("NextTimeoutUpdate", NextTimeoutUpdate);
  }
};

struct CredsUpdateResponse : TimeoutResponse {
  static constexpr std::string_view kTypeName = "CredsUpdateResponse";
  std::string Token;

  template <class V>
  void VisitFields(V&& v) const {
    v("Token", Token);
    TimeoutResponse::VisitFields(v);
  }
};

struct CredsNewResponse : CredsUpdateResponse {
  static constexpr std::string_view kTypeName = "CredsNewResponse";
  std::string AUID;

  template <class V>
  void VisitFields(V&& v) const {
    v("AUID", AUID);
    CredsUpdateResponse::VisitFields(v);
  }
};

struct ErrorResponse {
  static constexpr std::string_view kTypeName = "ErrorResponse";
  int64_t ErrorCode = 0;
  std::string ErrorDescription;

  template <class V>
  void VisitFields(V&& v) const {
    v("ErrorCode", ErrorCode);
    v("ErrorDescription", ErrorDescription);
  }
};

// Compact JSON of the requests, keys in the API's order.
std::string EncodeJSON(const CredsNewRequest& r);
std::string EncodeJSON(const CredsUpdateRequest& r);
std::string EncodeJSON(const TimeoutRequest& r);

// Decoders of the server's answers. Schedule values outside 0..kMaxScheduleSeconds are
// clamped; the names of the clamped keys are appended to `clamped` when given.
runtime::Result<TimeoutResponse> DecodeTimeoutResponse(std::string_view body,
                                                       std::vector<std::string>* clamped = nullptr);
runtime::Result<CredsUpdateResponse> DecodeCredsUpdateResponse(std::string_view body,
                                                               std::vector<std::string>* clamped = nullptr);
runtime::Result<CredsNewResponse> DecodeCredsNewResponse(std::string_view body,
                                                         std::vector<std::string>* clamped = nullptr);
runtime::Result<ErrorResponse> DecodeErrorResponse(std::string_view body);

// Whether an AUID issued by the platform can be used: not empty, and none of the characters
// that would change a broker topic ("+", "#", "/") or cut a text (NUL).
bool ValidAUID(std::string_view auid);

}  // namespace agent::client::rest::auth
