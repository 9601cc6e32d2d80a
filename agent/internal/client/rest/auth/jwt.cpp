/*
 * Splits a compact token at its two dots, decodes the first two segments from Base64 and JSON, and
 * copies the registered claims into JWTClaims. The header only has to be a JSON object, its fields
 * are not looked at, and the signature segment is not decoded. The parts are handled in token
 * order, so the first broken one decides the error text. GetJWTTimeInfo builds on ParseJWTClaims
 * and turns its seconds into clock times.
 */
#include "agent/internal/client/rest/auth/jwt.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/crypto/base64.h"

namespace agent::client::rest::auth {

namespace {

using J = nlohmann::json;

runtime::Error parseError(std::string_view cause) {
  return runtime::Error(fmt::format("ошибка парсинга JWT: {}", cause));
}

// Built once, on first use, which C++ makes thread-safe. Kept apart from parseError: here the
// token decoded, but its claims have the wrong shape.
const runtime::Error& claimsError() {
  static const runtime::Error e("неверная структура claims");
  return e;
}

// A segment in URL-safe Base64 without padding, as JWS writes it.
runtime::Result<std::string> decodeSegment(std::string_view seg) {
  // This local does not hide the namespace: lookup before :: ignores variables.
  std::string std;
  std.reserve(seg.size() + 3);
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    // Must be refused before the translation below, after which a '+' or '/' from the input would
    // look like a translated '-' or '_'.
    if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') {
      return runtime::Fail(fmt::format("illegal base64 data at input byte {}", i));
    }
    std += c == '-' ? '+' : (c == '_' ? '/' : c);
  }
  // One leftover character carries 6 bits, less than a byte, so 5 characters fail at byte 4. A
  // remainder of 2 gets "==", of 3 gets "=".
  if (std.size() % 4 == 1) return runtime::Fail(fmt::format("illegal base64 data at input byte {}", std.size() - 1));
  while (std.size() % 4 != 0) std += '=';
  return crypto::DecodeBase64(std);
}

// A NumericDate: a JSON number of seconds (fractions dropped), kept in the range of int64.
bool readDate(const J& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  // Absent and null both succeed and leave out untouched; false is kept for a wrong type or range.
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // Without this test 18446744073709551615 would become -1, turning a far future date into a
    // past one.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return false;
    // Converting a double outside int64 is undefined, so it is clamped first: 1e300 becomes 9e18,
    // while 1700003600.5 becomes 1700003600.
    out = static_cast<int64_t>(std::clamp(d, -9e18, 9e18));
    return true;
  }
  return false;
}

bool readText(const J& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

runtime::Result<JWTClaims> ParseJWTClaims(std::string_view token) {
  size_t a = token.find('.');
  // Without a first dot b stays npos; npos + 1 would wrap to 0 and search from the start.
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" fail, while an empty third segment passes.
  if (a == std::string_view::npos || b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return runtime::Fail(parseError("token is malformed: token contains an invalid number of segments"));
  }
  auto header = decodeSegment(token.substr(0, a));
  if (!header) return runtime::Fail(parseError("token is malformed: could not base64 decode header: " + header.error().Text()));
  // With exceptions switched off, bad JSON comes back as a discarded value.
  J h = J::parse(*header, nullptr, false);
  if (h.is_discarded() || !h.is_object()) {
    return runtime::Fail(parseError("token is malformed: could not JSON decode header"));
  }
  auto payload = decodeSegment(token.substr(a + 1, b - a - 1));
  if (!payload) {
    return runtime::Fail(parseError("token is malformed: could not base64 decode claim: " + payload.error().Text()));
  }
  J c = J::parse(*payload, nullptr, false);
  if (c.is_discarded()) return runtime::Fail(parseError("token is malformed: could not JSON decode claim"));
  if (!c.is_object()) return runtime::Fail(claimsError());

  JWTClaims out;
  if (!readText(c, "iss", out.Issuer) || !readText(c, "sub", out.Subject) || !readText(c, "jti", out.ID) ||
      !readDate(c, "exp", out.ExpiresAt) || !readDate(c, "nbf", out.NotBefore) || !readDate(c, "iat", out.IssuedAt)) {
    return runtime::Fail(claimsError());
  }
  if (auto it = c.find("aud"); it != c.end() && !it->is_null()) {
    if (it->is_string()) {
      out.Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      // One element that is not a string fails the whole token; an empty list leaves Audience
      // empty.
      for (const auto& e : *it) {
        if (!e.is_string()) return runtime::Fail(claimsError());
        out.Audience.push_back(e.get<std::string>());
      }
    } else {
      return runtime::Fail(claimsError());
    }
  }
  return out;
}

runtime::Result<JWTTimeInfo> GetJWTTimeInfo(std::string_view token) {
  auto claims = ParseJWTClaims(token);
  if (!claims) return runtime::Fail(claims.error());
  JWTTimeInfo info;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The clock counts nanoseconds in 64 bits (about +-292 years around 1970): dates beyond
  // are kept at its edge instead of overflowing.
  static constexpr int64_t kEdge = 9000000000;
  // Clamped before the conversion: 9000000000 s is 9e18 ns, just under the int64 limit of about
  // 9.22e18.
  auto at = [](int64_t s) { return system_clock::time_point(seconds(std::clamp<int64_t>(s, -kEdge, kEdge))); };
  if (claims->IssuedAt) info.IssuedAt = at(*claims->IssuedAt);
  if (claims->ExpiresAt) info.ExpiresAt = at(*claims->ExpiresAt);
  return info;
}

}  // namespace agent::client::rest::auth
