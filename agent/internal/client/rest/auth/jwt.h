#pragma once
// Reading a bearer token's claims (RFC 7519) without checking its signature: the agent only
// needs to know when to ask for a new one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::client::rest::auth {

// The registered claims; absent ones stay empty.
struct JWTClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud": one text or a list
  std::optional<int64_t> ExpiresAt;   // "exp", seconds since the epoch
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"
};

// The claims of a compact JWS ("header.payload.signature"). Errors: "ошибка парсинга JWT: %v"
// when the token cannot be decoded, "неверная структура claims" when the claims are not an
// object or a registered claim has the wrong type.
runtime::Result<JWTClaims> ParseJWTClaims(std::string_view token);

struct JWTTimeInfo {
  std::optional<std::chrono::system_clock::time_point> IssuedAt;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
};

// The issue and expiry times of a token; a claim the token lacks stays empty.
runtime::Result<JWTTimeInfo> GetJWTTimeInfo(std::string_view token);

}  // namespace agent::client::rest::auth
