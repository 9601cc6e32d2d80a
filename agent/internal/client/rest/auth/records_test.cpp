/*
 * Checks the record encoders and decoders and the token reader on fixed inputs, with no network.
 * Token error texts are compared in full, so rewording a message in the reader breaks these tests.
 * The token helper builds three-segment tokens around a given payload, and the comments beside the
 * payloads show their JSON.
 */
#include "agent/internal/client/rest/auth/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/client/rest/auth/jwt.h"
#include "agent/pkg/helpers/mask.h"

namespace agent::client::rest::auth {
namespace {

TEST(RecordsTest, RequestsKeepTheAPIKeyOrder) {
  EXPECT_EQ(EncodeJSON(CredsNewRequest{"temp_1", "s<>&", "0.2.2.0", "sid"}),
            R"({"auid":"temp_1","secret":"s\u003c\u003e\u0026","version":"0.2.2.0","agent_session_id":"sid"})");
  EXPECT_EQ(EncodeJSON(CredsUpdateRequest{"a", "s", "sid"}), R"({"auid":"a","secret":"s","agent_session_id":"sid"})");
  EXPECT_EQ(EncodeJSON(TimeoutRequest{"a"}), R"({"auid":"a"})");
  // The log form masks the AUID and the secret, keeps the session id and drops the "auth." prefix
  // of the table's name.
  EXPECT_EQ(helpers::MaskSensitiveFields(CredsUpdateRequest{"a", "s", "sid"}),
            "CredsUpdateRequest{AUID: *****, Secret: *****, AgentSessionID: sid}");
}

TEST(RecordsTest, AnswersAreReadLeniently) {
  std::vector<std::string> clamped;
  // One body covers three lenient cases: a null, an unknown key with nested content, and keys
  // belonging to three levels of embedded records.
  auto r = DecodeCredsNewResponse(
      R"({"auid":"A","token":"T","connection_ttl":600,"mqtt_url":"mqtts://b:8883","next_connection":3600,)"
      R"("next_timeout_update":null,"extra":{"x":[1]}})",
      &clamped);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AUID, "A");
  EXPECT_EQ(r->Token, "T");
  EXPECT_EQ(r->ConnectionTTL, 600);
  EXPECT_EQ(r->MqttURL, "mqtts://b:8883");
  EXPECT_EQ(r->NextConnection, 3600);
  EXPECT_EQ(r->NextTimeoutUpdate, 0);
  // The null left its field at 0 without counting as clamped.
  EXPECT_TRUE(clamped.empty());

  auto empty = DecodeTimeoutResponse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
  auto er = DecodeErrorResponse(R"({"error_code":7,"error_description":"нет"})");
  ASSERT_TRUE(er);
  EXPECT_EQ(er->ErrorCode, 7);
  EXPECT_EQ(er->ErrorDescription, "нет");
}

TEST(RecordsTest, UndecodableAnswers) {
  // The first four bodies are not objects; the rest hold one value of a wrong kind. 1e3 fails
  // although it is a whole number, because JSON with an exponent is read as floating point.
  // 18446744073709551615 does not fit int64 and is refused instead of being clamped.
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"auid":5})",
      R"({"token":true})",
      R"({"connection_ttl":"600"})",
      R"({"connection_ttl":1.5})",
      R"({"next_connection":1e3})",
      R"({"next_timeout_update":18446744073709551615})",
      R"({"mqtt_url":{}})",
  };
  // EXPECT lets the loop go on after a failure, and the body is printed to show which one was
  // accepted.
  for (const char* b : bad) EXPECT_FALSE(DecodeCredsNewResponse(b)) << b;
  EXPECT_FALSE(DecodeErrorResponse(R"({"error_code":"7"})"));
}

TEST(RecordsTest, ScheduleIsClampedToOneYear) {
  std::vector<std::string> clamped;
  // One value below the range, one far above it and one exactly on the upper limit; the last stays
  // as it is, so its key is missing from the expected list.
  auto r = DecodeTimeoutResponse(
      R"({"connection_ttl":-1,"next_connection":9223372036854775807,"next_timeout_update":31536000})", &clamped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConnectionTTL, 0);
  EXPECT_EQ(r->NextConnection, kMaxScheduleSeconds);
  EXPECT_EQ(r->NextTimeoutUpdate, kMaxScheduleSeconds);
  EXPECT_EQ(clamped, (std::vector<std::string>{"connection_ttl", "next_connection"}));
}

TEST(RecordsTest, ValidAUID) {
  EXPECT_TRUE(ValidAUID("3f2a-01"));
  // The length 3 is needed for the last text: without it the string would end at the NUL and be a
  // plain "a", which is valid.
  for (std::string bad : {std::string(), std::string("a+"), std::string("#"), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidAUID(bad)) << bad;
  }
}

// header {"alg":"HS256","typ":"JWT"}
constexpr const char* kHead = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// The last segment only makes the count right; the reader does not decode it.
std::string token(const std::string& payloadB64) { return std::string(kHead) + "." + payloadB64 + ".c2ln"; }

TEST(JWTTest, Claims) {
  // {"sub":"a","iat":1700000000,"exp":1700003600,"aud":["x","y"]}
  auto c = ParseJWTClaims(token("eyJzdWIiOiJhIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjE3MDAwMDM2MDAsImF1ZCI6WyJ4IiwieSJdfQ"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Subject, "a");
  EXPECT_EQ(c->IssuedAt, 1700000000);
  EXPECT_EQ(c->ExpiresAt, 1700003600);
  EXPECT_EQ(c->Audience, (std::vector<std::string>{"x", "y"}));
  // The payload has no "iat", so IssuedAt must stay empty, and the half second must be dropped.
  auto t = GetJWTTimeInfo(token("eyJleHAiOjE3MDAwMDM2MDAuNX0"));  // {"exp":1700003600.5}
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->IssuedAt);
  EXPECT_EQ(t->ExpiresAt, std::chrono::system_clock::from_time_t(1700003600));
  // {"exp":1e300}: far future, kept at the clock's edge.
  auto far = GetJWTTimeInfo(token("eyJleHAiOjFlMzAwfQ"));
  ASSERT_TRUE(far);
  // Only a lower bound is tested, which leaves the exact edge, 9000000000 s in the reader, free to
  // change.
  EXPECT_GT(*far->ExpiresAt, std::chrono::system_clock::from_time_t(4000000000));
}

TEST(JWTTest, Errors) {
  struct Case {
    std::string token;
    std::string error;
  };
  // The cases follow the reader's own order: segment count, Base64, JSON, then the shape of the
  // claims. "!!" passes the reader's character test and is refused by the Base64 decoder, while
  // the "+" in "e30+" is caught by the test itself at index 3.
  const Case cases[] = {
      {"", "ошибка парсинга JWT: token is malformed: token contains an invalid number of segments"},
      {"a.b", "ошибка парсинга JWT: token is malformed: token contains an invalid number of segments"},
      {"a.b.c.d", "ошибка парсинга JWT: token is malformed: token contains an invalid number of segments"},
      {"!!.e30.x", "ошибка парсинга JWT: token is malformed: could not base64 decode header: illegal base64 data at input byte 0"},
      {token("e30+"), "ошибка парсинга JWT: token is malformed: could not base64 decode claim: illegal base64 data at input byte 3"},
      {token("bm90IGpzb24"), "ошибка парсинга JWT: token is malformed: could not JSON decode claim"},  // "not json"
      {token("WzFd"), "неверная структура claims"},                                                     // [1]
      {token("eyJleHAiOiJzb29uIn0"), "неверная структура claims"},                                      // {"exp":"soon"}
      {token("eyJhdWQiOlsxXX0"), "неверная структура claims"},                                          // {"aud":[1]}
  };
  for (const auto& c : cases) {
    // Called through GetJWTTimeInfo to show that it hands on the parser's errors unchanged.
    auto r = GetJWTTimeInfo(c.token);
    // ASSERT ends the test here, so error() is not read from a success.
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace agent::client::rest::auth
