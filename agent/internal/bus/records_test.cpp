#include <gtest/gtest.h>

#include <set>
#include <typeindex>

#include "agent/internal/bus/records.h"
#include "agent/internal/bus/topics.h"
#include "agent/pkg/helpers/describe.h"

using namespace agent;
using namespace agent::bus;

namespace {

// A failed encoding is recorded but does not stop the test; the empty string returned then also
// fails the caller's comparison, which shows the expected text.
template <class T>
std::string encode(const T& v) {
  auto s = EncodeJSON(v);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : std::string();
}

// The stated bytes, and back again to an equal record.
template <class T>
void expectForm(const T& v, const std::string& want) {
  EXPECT_EQ(encode(v), want);
  auto back = DecodeJSON<T>(want);
  // The assertion must come before the dereference below. It leaves only this helper, so the
  // remaining forms of the calling test are still checked.
  ASSERT_TRUE(back) << back.error().Text();
  // Equality covers every member, including those JSON skips, so v must hold defaults there: a
  // BusinessApp with a Secret would encode well and still fail here.
  EXPECT_TRUE(*back == v) << want;
}

CommonRequest common() { return CommonRequest{"app-1", "plt.config", "config_export"}; }

}  // namespace

TEST(RecordJSON, StatedKeysOrderAndOmissions) {
  expectForm(Session{.SID = "s1"}, R"({"session_id":"s1"})");
  expectForm(Session{"s1", "i1", "Касса", "1.0"}, R"({"session_id":"s1","id":"i1","app_name":"Касса","version":"1.0"})");
  expectForm(BusinessApp{}, "{}");
  expectForm(BusinessApp{"s", "i", "u", "n", true, "v", ""},
             R"({"session_id":"s","id":"i","app_uid":"u","app_name":"n","verify":true,"version":"v"})");
  expectForm(Application{"u", "n", "ВЕСК", "2"}, R"({"appuid":"u","name":"n","vendor":"ВЕСК","version":"2"})");
  expectForm(common(), R"({"AppID":"app-1","Service":"plt.config","TaskName":"config_export"})");
  expectForm(IDRequest{"x"}, R"({"ID":"x"})");
  expectForm(PendingTask{"t"}, R"({"ID":"t"})");
  expectForm(TaskStatusInternal{"done", "s", "t"}, R"({"Status":"done","SID":"s","ID":"t"})");
  expectForm(Task{"t1", "accepted", "", 1, ToBytes("{\"a\":1}")},
             R"({"ID":"t1","Status":"accepted","SID":"","TaskType":1,"Data":"eyJhIjoxfQ=="})");
  expectForm(Task{.ID = "t2"}, R"({"ID":"t2","Status":"","SID":"","TaskType":0,"Data":null})");
  // The platform's task and the final report, only where a task has them: other tasks keep
  // the form older agents wrote and read.
  expectForm(Task{.ID = "t3", .TaskType = 1, .PlatformTaskID = "p1", .Reported = "error"},
             R"({"ID":"t3","Status":"","SID":"","TaskType":1,"Data":null,"PlatformTaskID":"p1","Reported":"error"})");
  expectForm(TaskStatusInternal{"DONE", "s", "t", "done"}, R"({"Status":"DONE","SID":"s","ID":"t","Reported":"done"})");
  // Embedded addressing part: its keys at the top level, first.
  expectForm(Update{common(), "op", ToBytes("ab")},
             R"({"AppID":"app-1","Service":"plt.config","TaskName":"config_export","OperationID":"op","Data":"YWI="})");
  expectForm(Config{common(), "t", "au", ToBytes("{}")},
             R"({"AppID":"app-1","Service":"plt.config","TaskName":"config_export","TaskID":"t","AUID":"au","Config":"e30="})");
  expectForm(ConfigTemplate{common(), "t", "au", ToBytes("x")},
             R"({"AppID":"app-1","Service":"plt.config","TaskName":"config_export","TaskID":"t","AUID":"au","Template":"eA=="})");
  expectForm(Param{"verified", true}, R"({"key":"verified","value":true})");
  expectForm(Param{"n", 3.5}, R"({"key":"n","value":3.5})");
  expectForm(Param{"k", nullptr}, R"({"key":"k","value":null})");
  expectForm(Param{"obj", {{"b", 1}, {"a", "<&>"}}}, R"({"key":"obj","value":{"a":"\u003c\u0026\u003e","b":1}})");
}

TEST(RecordJSON, StatusAndStartReportLeaveRoutingOutAndEmbedRawResult) {
  // Result and Error are left empty here, so neither key appears in the first expected text.
  TaskStatus st{common(), "status_update", "t1", "done", {}, ""};
  EXPECT_EQ(encode(st), R"({"type":"status_update","task":"t1","status":"done"})");

  // The raw result keeps its own key order; the error follows it.
  st.Result = ToBytes(R"({"z":1, "a":{"y":[1,2]}})");
  st.Error = "ошибка";
  // Embedding drops the blank after the comma in the raw result but keeps z before a; parsing into
  // a sorted object would have swapped them.
  EXPECT_EQ(encode(st), R"({"type":"status_update","task":"t1","status":"done","result":{"z":1,"a":{"y":[1,2]}},"error":"ошибка"})");
  auto back = DecodeJSON<TaskStatus>(encode(st));
  ASSERT_TRUE(back);
  EXPECT_EQ(ToString(back->Result), R"({"z":1,"a":{"y":[1,2]}})");
  // The addressing part is not in the JSON, so a decoded status has lost its route; code that
  // needs it must carry it separately.
  EXPECT_EQ(back->CommonRequest, CommonRequest{});

  StartResponse sr{common(), "0.2.2.0", Application{"u", "DI Rover", "ВЕСК", "0.2.2.0"}, "done", "config_export", {}, ""};
  EXPECT_EQ(encode(sr),
            R"({"agent_version":"0.2.2.0","application":{"appuid":"u","name":"DI Rover","vendor":"ВЕСК","version":"0.2.2.0"},)"
            R"("status":"done","operation":"config_export"})");
  sr.Result = ToBytes("[1]");
  sr.Error = "e";
  EXPECT_NE(encode(sr).find(R"("operation":"config_export","result":[1],"error":"e"})"), std::string::npos);

  // A raw field that is not valid JSON fails the whole encoding, so callers must check the result
  // even for records they built themselves.
  sr.Result = ToBytes("{broken");
  EXPECT_FALSE(EncodeJSON(sr));
}

TEST(RecordJSON, SecretNeverLeavesTheProcess) {
  BusinessApp app{.ID = "i", .Secret = "s3cr3t"};
  EXPECT_EQ(encode(app), R"({"id":"i"})");
  // Neither spelling of the key may fill the field: skipping works in both directions, and unknown
  // keys are ignored.
  auto back = DecodeJSON<BusinessApp>(R"({"id":"i","Secret":"x","secret":"y"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Secret, "");
}

TEST(RecordJSON, DecodingIsLenientButRejectsWrongKinds) {
  // Missing keys keep their defaults, null bytes read as empty and the unknown key is passed over;
  // only a wrong kind or broken text is an error.
  auto partial = DecodeJSON<Task>(R"({"ID":"t","Data":null,"Extra":5})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ID, "t");
  EXPECT_TRUE(partial->Data.empty());

  struct Case {
    const char* json;
    const char* wantText;  // empty: any error
  } bad[] = {
      {R"({"ID":"t","Data":"@@@@"})", "illegal base64 data at input byte 0"},
      {R"({"ID":7})", ""},
      {R"([1,2])", ""},
      {R"({"ID":)", ""},
  };
  for (const auto& c : bad) {
    auto r = DecodeJSON<Task>(std::string(c.json));
    ASSERT_FALSE(r) << c.json;
    if (*c.wantText) {
      EXPECT_EQ(r.error().Text(), c.wantText);
    }
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="}};
  // The last two cases reach the signs that differ from the URL-safe alphabet: bytes fb ff split
  // into the values 62, 63 and 60, giving +, / and 8, plus one padding sign.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(ToBytes(c.plain)), c.coded);
    auto d = DecodeBase64(c.coded);
    ASSERT_TRUE(d) << c.coded;
    EXPECT_EQ(ToString(*d), c.plain);
  }
  struct Bad {
    std::string coded, err;
  } bad[] = {{"Zg", "illegal base64 data at input byte 0"},
             {"Zg=x", "illegal base64 data at input byte 2"},
             {"Zg=", "illegal base64 data at input byte 3"},
             {"Z===", "illegal base64 data at input byte 1"},
             {"Zm9v!", "illegal base64 data at input byte 4"},
             {"Zg==Zg==", "illegal base64 data at input byte 4"},
             {"Zm9vY", "illegal base64 data at input byte 4"},
             {"Zm-v", "illegal base64 data at input byte 2"}};
  // The reported offset depends on the fault. An unfinished group without padding gives its start
  // (4 for Zm9vY), missing second padding gives the text length (3 for Zg=), and data after
  // complete padding gives the first extra byte.
  for (const auto& b : bad) {
    auto d = DecodeBase64(b.coded);
    ASSERT_FALSE(d) << b.coded;
    EXPECT_EQ(d.error().Text(), b.err) << b.coded;
  }
  // Line breaks inside the text are skipped, so wrapped Base64 decodes like the unwrapped form.
  EXPECT_EQ(ToString(*DecodeBase64("Zm9v\r\nYg==")), "foob");
}

TEST(RecordDescribe, GoFieldFormWithEmbeddedParts) {
  // The log text shows fields that JSON skips, Secret included, so a described record must be
  // handled as carrying it.
  EXPECT_EQ(helpers::Describe(BusinessApp{.ID = "i", .Verify = true, .Secret = "s"}),
            "{SID: ID:i AppUID: AppName: Verify:true Version: Secret:s}");
  // Here the addressing part stays nested under its own name, and bytes appear as decimal numbers:
  // the character 1 is 49.
  EXPECT_EQ(helpers::Describe(TaskStatus{common(), "status_update", "t", "done", ToBytes("1"), ""}),
            "{CommonRequest:{AppID:app-1 Service:plt.config TaskName:config_export} TaskType:status_update TaskID:t "
            "Status:done Result:[49] Error:}");
  EXPECT_EQ(helpers::Describe(std::optional<Task>()), "<nil>");
}

TEST(Catalogue, NamesAreUniqueAndSpelledExactly) {
  std::set<std::string_view> names(std::begin(kAllTopicNames), std::end(kAllTopicNames));
  EXPECT_EQ(names.size(), std::size(kAllTopicNames));
  EXPECT_EQ(names.size(), 49u);
  // The spellings that are easy to get wrong.
  std::pair<std::string_view, std::string_view> tricky[] = {
      {kAppAppCngResponse.Name, "app.app.cng.response"},
      {kAppAppCnfRequest.Name, "app.app.cnf.request"},
      {kAppAgentAppByIDRequest.Name, "app.agent.appByID.request"},
      {kAppAgentConnectedVerifiedRequest.Name, "app.agent.connectedVerified.request"},
      {kAppAppTaskStatusResponse.Name, "app.app.taskStatus.response"},
      {kAppAppPendingTaskRequest.Name, "app.app.pendingTask.request"},
      {kCloudRegAppRegisterResponse.Name, "cloudReg.app.register.response"},
      {kAppCloudRegRegisterRetryRequest.Name, "app.cloudReg.registerRetry.request"},
      {kAppCloudVerifyRetryRequest.Name, "app.cloud.verifyRetry.request"},
      {kAppCloudConnInitRequest.Name, "app.cloud.connInit.request"},
      {kCloudAppConnCloseResponse.Name, "cloud.app.connClose.response"},
      {kAnyAppParamWrite.Name, "any.app.param.write"},
      {kAgentCloudConfigTemplateReportResponse.Name, "agent.cloud.config.template.report.response"},
  };
  for (const auto& [got, want] : tricky) EXPECT_EQ(got, want);
  // Shared answer topics carry one type for all their requests.
  static_assert(std::is_same_v<decltype(kAgentAppAppResponse)::Record, BusinessApp>);
  static_assert(std::is_same_v<decltype(kAgentAppAppDone)::Record, bool>);
  static_assert(std::is_same_v<decltype(kAppAppTaskStatusResponse)::Record, std::optional<Task>>);
  static_assert(std::is_same_v<decltype(kAppCloudConnCloseRequest)::Record, std::vector<BusinessApp>>);
}

TEST(Catalogue, AnswersWithoutIdentifierMatchTheirRequest) {
  EXPECT_TRUE(ResponseMatches(Param{"appuid", {}}, Param{"appuid", "x"}));
  // Only the key decides; the value plays no part, so an answer for another parameter is left for
  // its own request.
  EXPECT_FALSE(ResponseMatches(Param{"appuid", {}}, Param{"verified", true}));
  EXPECT_TRUE(ResponseMatches(IDRequest{"tok"}, Session{.SID = "tok"}));
  // An empty record fits whatever identifier was asked for, so it cannot tell two simultaneous
  // lookups apart.
  EXPECT_TRUE(ResponseMatches(IDRequest{"tok"}, Session{}));  // not found
  EXPECT_FALSE(ResponseMatches(IDRequest{"tok"}, Session{.SID = "other"}));
  // The record's own ID differs, but a lookup may also be made by AppUID, and either one is
  // enough.
  EXPECT_TRUE(ResponseMatches(IDRequest{"u1"}, BusinessApp{.ID = "r", .AppUID = "u1"}));
  EXPECT_FALSE(ResponseMatches(IDRequest{"u1"}, BusinessApp{.ID = "r", .AppUID = "u2"}));
  // Registration answers name the temporary ID, verification answers the AppUID.
  EXPECT_TRUE(ResponseMatches(BusinessApp{.ID = "temp_1"}, BusinessApp{.ID = "temp_1", .AppUID = "new"}));
  // The answer's ID is compared with both identifiers of the request: u equals the AppUID here,
  // while v below equals neither r nor u and is refused.
  EXPECT_TRUE(ResponseMatches(BusinessApp{.ID = "r", .AppUID = "u"}, BusinessApp{.ID = "u", .Verify = true}));
  EXPECT_FALSE(ResponseMatches(BusinessApp{.ID = "r", .AppUID = "u"}, BusinessApp{.ID = "v", .Verify = true}));
}
