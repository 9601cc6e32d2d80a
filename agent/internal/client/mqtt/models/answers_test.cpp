#include "agent/internal/client/mqtt/models/answers.h"

#include <gtest/gtest.h>

namespace agent::client::mqtt::models {
namespace {

TEST(AnswersTest, RegistrationAnswers) {
  struct Case {
    const char* payload;
    bool ok;
    std::vector<std::string> ids;
    std::string error;
  };
  const Case cases[] = {
      {R"({"result":[{"temporary_id":"temp_1","id":"APP1"},{"temporary_id":"x"}]})", true, {"temp_1", "APP1"}, ""},
      {R"({"result":[{"id":"APP1","extra":{"a":1}}],"unknown":5})", true, {"APP1"}, ""},
      {R"({"result":[],"error":"всё плохо"})", true, {}, "всё плохо"},
      {R"({"result":null,"error":null})", true, {}, ""},
      {R"(null)", true, {}, ""},
      {R"({"result":[null]})", true, {}, ""},
      {R"({"result":"temp_1"})", false, {}, ""},
      {R"({"result":[{"temporary_id":7}]})", false, {}, ""},
      {R"({"result":[5]})", false, {}, ""},
      {R"({"error":{"code":1}})", false, {}, ""},
      {R"([{"temporary_id":"temp_1"}])", false, {}, ""},
      {R"(not json)", false, {}, ""},
      {R"()", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = DecodeAppRegResponse(c.payload);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!r) continue;
    EXPECT_EQ(AnswerIDs(*r), c.ids);
    EXPECT_EQ(r->Error, c.error);
  }
}

TEST(AnswersTest, VerificationAnswers) {
  auto ok = DecodeAppVerifyResponse(R"({"result":[{"application":"APP1","error":""}]})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->HasResult);
  EXPECT_EQ(AnswerIDs(*ok), std::vector<std::string>{"APP1"});

  auto missing = DecodeAppVerifyResponse(R"({"error":""})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->HasResult);
  EXPECT_TRUE(AnswerIDs(*missing).empty());

  EXPECT_FALSE(DecodeAppVerifyResponse(R"({"result":[{"application":["APP1"]}]})"));
  EXPECT_FALSE(DecodeAppVerifyResponse(R"("APP1")"));
}

}  // namespace
}  // namespace agent::client::mqtt::models
