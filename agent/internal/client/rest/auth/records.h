#pragma once
// Records of the platform's registration API and their JSON forms. Answers are read
// leniently: unknown keys are ignored, missing keys and nulls stay zero or empty; a value of
// the wrong kind makes the answer undecodable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::rest::auth {

// Schedule values the agent accepts, in seconds (one year at most: no overflowed durations,
// no tight loops). Values outside are clamped.
inline constexpr int64_t kMaxScheduleSeconds = 31536000;

// The records' field tables give their log texts and JSON forms; key order is the API's.
struct CredsNewRequest {
  std::string AUID;
  std::string Secret;
  std::string Version;
  std::string AgentSessionID;

  static constexpr auto Fields() {
    return helpers::Table<CredsNewRequest>("auth.CredsNewRequest",
        helpers::Plain("AUID", "auid", &CredsNewRequest::AUID),
        helpers::Plain("Secret", "secret", &CredsNewRequest::Secret),
        helpers::Plain("Version", "version", &CredsNewRequest::Version),
        helpers::Plain("AgentSessionID", "agent_session_id", &CredsNewRequest::AgentSessionID));
  }
};

struct CredsUpdateRequest {
  std::string AUID;
  std::string Secret;
  std::string AgentSessionID;

  static constexpr auto Fields() {
    return helpers::Table<CredsUpdateRequest>("auth.CredsUpdateRequest",
        helpers::Plain("AUID", "auid", &CredsUpdateRequest::AUID),
        helpers::Plain("Secret", "secret", &CredsUpdateRequest::Secret),
        helpers::Plain("AgentSessionID", "agent_session_id", &CredsUpdateRequest::AgentSessionID));
  }
};

struct TimeoutRequest {
  std::string AUID;

  static constexpr auto Fields() {
    return helpers::Table<TimeoutRequest>("auth.TimeoutRequest",
        helpers::Plain("AUID", "auid", &TimeoutRequest::AUID));
  }
};

// The connection schedule, whole seconds.
struct TimeoutResponse {
  int64_t ConnectionTTL = 0;
  std::string MqttURL;
  int64_t NextConnection = 0;
  int64_t NextTimeoutUpdate = 0;

  // No field set at all: the server said nothing.
  bool Empty() const { return ConnectionTTL == 0 && MqttURL.empty() && NextConnection == 0 && NextTimeoutUpdate == 0; }

  static constexpr auto Fields() {
    return helpers::Table<TimeoutResponse>("auth.TimeoutResponse",
        helpers::Plain("ConnectionTTL", "connection_ttl", &TimeoutResponse::ConnectionTTL),
        helpers::Plain("MqttURL", "mqtt_url", &TimeoutResponse::MqttURL),
        helpers::Plain("NextConnection", "next_connection", &TimeoutResponse::NextConnection),
        helpers::Plain("NextTimeoutUpdate", "next_timeout_update", &TimeoutResponse::NextTimeoutUpdate));
  }
};

// The token, then the keys of the schedule.
struct CredsUpdateResponse : TimeoutResponse {
  std::string Token;

  static constexpr auto Fields() {
    return helpers::Table<CredsUpdateResponse>("auth.CredsUpdateResponse",
        helpers::Plain("Token", "token", &CredsUpdateResponse::Token),
        helpers::Embedded<CredsUpdateResponse, TimeoutResponse>("TimeoutResponse"));
  }
};

// The AUID, then the keys of CredsUpdateResponse.
struct CredsNewResponse : CredsUpdateResponse {
  std::string AUID;

  static constexpr auto Fields() {
    return helpers::Table<CredsNewResponse>("auth.CredsNewResponse",
        helpers::Plain("AUID", "auid", &CredsNewResponse::AUID),
        helpers::Embedded<CredsNewResponse, CredsUpdateResponse>("CredsUpdateResponse"));
  }
};

struct ErrorResponse {
  int64_t ErrorCode = 0;
  std::string ErrorDescription;

  static constexpr auto Fields() {
    return helpers::Table<ErrorResponse>("auth.ErrorResponse",
        helpers::Plain("ErrorCode", "error_code", &ErrorResponse::ErrorCode),
        helpers::Plain("ErrorDescription", "error_description", &ErrorResponse::ErrorDescription));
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
