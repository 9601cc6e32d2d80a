/*
 * Checks the decoders and AnswerIDs on good, empty and malformed answers, and the exact JSON text
 * of the outgoing requests. Comparing whole strings fixes key names, key order and escaping
 * together, so reordering a field table fails here.
 */
#include "agent/internal/client/mqtt/models/answers.h"
#include "agent/internal/client/mqtt/models/registration.h"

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
  // In the first case the second result, "x", gives no identifier because AnswerIDs reads the
  // first result alone. A null inside the list becomes an empty result: the answer is accepted but
  // names nobody. The last two cases, plain text and an empty payload, fail as JSON.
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
    // A failed decode holds no record, so the identifiers and the error are compared for accepted
    // answers alone.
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
  // HasResult separates an answer without "result" from one with an empty list; AnswerIDs returns
  // nothing for both.
  EXPECT_FALSE(missing->HasResult);
  EXPECT_TRUE(AnswerIDs(*missing).empty());

  EXPECT_FALSE(DecodeAppVerifyResponse(R"({"result":[{"application":["APP1"]}]})"));
  EXPECT_FALSE(DecodeAppVerifyResponse(R"("APP1")"));
}

TEST(AnswersTest, PresenceAnswers) {
  auto ok = DecodeAppConnectionInitResponse(
      R"({"result":[{"appuid":"A1"},{"appuid":"A2","error":"нет"}],"external_id":"e-1","extra":1})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Result, (std::vector<ConnectionInitResult>{{"A1", ""}, {"A2", "нет"}}));
  EXPECT_EQ(ok->ExternalID, "e-1");
  // Wrong kinds at each level: the list, a field in an entry, a top-level field, the whole answer,
  // and last a cut-off object.
  for (const char* bad : {R"({"result":{"appuid":"A1"}})", R"({"result":[{"appuid":1}]})", R"({"external_id":[]})",
                          R"(["A1"])", "{"}) {
    EXPECT_FALSE(DecodeAppConnectionInitResponse(bad)) << bad;
  }
  EXPECT_EQ(DecodeAppConnectionInitResponse("null").value(), AppConnectionInitResponse{});
}

// The requests as the platform reads them: keys in order, "device_model" only when set, our
// peers' escapes.
TEST(RequestsTest, EncodedWithTheirKeysInOrder) {
  AppRegRequest reg;
  reg.Params.Applications.push_back({"temp_1", "DI Rover", "ВЕСК", "0.2.2.0"});
  EXPECT_EQ(helpers::EncodeJSON(reg).value(),
            R"({"params":{"applications":[{"temporary_id":"temp_1","name":"DI Rover","vendor":"ВЕСК","version":"0.2.2.0"}]}})");
  AppVerifyRequest verify;
  verify.Params.Applications.push_back({"APP1", "s<&>"});
  EXPECT_EQ(helpers::EncodeJSON(verify).value(),
            R"({"params":{"applications":[{"id":"APP1","secret":"s\u003c\u0026\u003e"}]}})");
  AppConnectionInitRequest init;
  // Values go in by member order. The final empty one is DeviceModel, so "device_model" is absent
  // from the text below.
  init.Params.Applications.push_back({"A1", "n", "v", "1", "linux", "12", "b", "Debian", "desktop", "armv7l", ""});
  init.Params.Agent.Version = "0.2.2.0";
  init.Params.Device.Timezone = "+03:00";
  init.ExternalID = "e-1";
  EXPECT_EQ(helpers::EncodeJSON(init).value(),
            R"({"params":{"applications":[{"appuid":"A1","name":"n","vendor":"v","version":"1","os_family":"linux",)"
            R"("os_version":"12","os_build_number":"b","os_distro":"Debian","device_platform":"desktop",)"
            R"("device_arch":"armv7l"}],"agent":{"version":"0.2.2.0"},"device":{"timezone":"+03:00"}},"external_id":"e-1"})");
  init.Params.Applications[0].DeviceModel = "POS-1";
  // The closing brace in the searched text also proves that "device_model" is the last key of the
  // application.
  EXPECT_NE(helpers::EncodeJSON(init).value().find(R"("device_arch":"armv7l","device_model":"POS-1"})"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::client::mqtt::models
