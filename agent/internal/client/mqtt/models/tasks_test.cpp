// Task and update messages from the platform: what is accepted, what fails and with which text,
// and "params" kept as the very bytes of the message.

#include "agent/internal/client/mqtt/models/tasks.h"

#include <gtest/gtest.h>

namespace agent::client::mqtt::models {
namespace {

// Runs DecodeTaskRequest over one table: a row with an error must fail with exactly that text, a
// row without one must give type "t", task "1" and the listed params text. Rows that fail leave
// params null because the loop skips that check for them.
TEST(TaskRequestTest, Decoding) {
  struct Case {
    const char* payload;
    const char* error;   // nullptr: decodes
    const char* params;  // the kept text of "params"
  };
  // The first row puts brackets and an escaped quote inside a string, so a scan that counted those
  // brackets, or ended the string at that quote, would cut the value short. The payload null reads
  // as an empty record and then fails on "task", because the required keys are checked in the
  // order task, type.
  const Case cases[] = {
      // Bytes, spacing, key order and number forms of the configuration stay as they came.
      {R"({"type":"t","task":"1","appuid":"A","params": {"z":1.50, "a":[1e2,"}]\""]} })", nullptr,
       R"({"z":1.50, "a":[1e2,"}]\""]})"},
      {R"({"type":"t","task":"1"})", nullptr, ""},
      {R"({"type":"t","task":"1","params":null})", nullptr, ""},
      {R"({"type":"t","task":"1","params":"text"})", nullptr, R"("text")"},
      {R"({"type":"t","task":"1","params":17 ,"x":0})", nullptr, "17"},
      // A repeated key: the last one counts, as for the parsed document.
      {R"({"params":1,"type":"t","task":"1","par\u0061ms":{"b":2}})", nullptr, R"({"b":2})"},
      {"\xEF\xBB\xBF{\"type\":\"t\",\"task\":\"1\",\"params\":[]}", nullptr, "[]"},
      {"not json", "invalid JSON in TaskRequest", nullptr},
      {"", "invalid JSON in TaskRequest", nullptr},
      {R"(["type","task"])", "json: cannot unmarshal array into Go value of type models.TaskRequest", nullptr},
      {R"({"type":"t"})", "в задании нет поля \"task\"", nullptr},
      {R"({"type":"t","task":""})", "в задании нет поля \"task\"", nullptr},
      {R"({"task":"1","type":null})", "в задании нет поля \"type\"", nullptr},
      {"null", "в задании нет поля \"task\"", nullptr},
      {R"({"type":"t","task":5})", "json: cannot unmarshal number into Go struct field TaskRequest.task of type string",
       nullptr},
      {R"({"type":true,"task":"1"})", "json: cannot unmarshal bool into Go struct field TaskRequest.type of type string",
       nullptr},
      {R"({"type":"t","task":"1","appuid":{}})",
       "json: cannot unmarshal object into Go struct field TaskRequest.appuid of type string", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = DecodeTaskRequest(c.payload);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // A failed result holds no record, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Type, "t");
    EXPECT_EQ(r->Task, "1");
    // An absent key and a null both give the empty string, while a params string keeps its quotes,
    // since the raw characters are kept and not the decoded value.
    EXPECT_EQ(r->Params, c.params);
  }
}

// Pins the whole log line. The size is that of the raw text {"password":"p4ss"}: 10 characters for
// the quoted key, 6 for the quoted value and 3 for the braces and colon make 19.
TEST(TaskRequestTest, LogHidesTheApplicationAndTheConfiguration) {
  auto r = DecodeTaskRequest(R"({"type":"config_import","task":"T1","appuid":"APP-SECRET","params":{"password":"p4ss"}})");
  ASSERT_TRUE(r);
  const auto text = MaskTaskRequest(*r);
  EXPECT_EQ(text, "TaskRequest{Type: config_import, Task: T1, AppUID: *****, Params: 19 байт}");
}

// The document also has the word params where it must not match: as a key inside "a" and within
// the string of "s". The expected value runs past the ] in the inner string to the bracket that
// closes the array, without the spaces around it.
TEST(RawMemberTest, FindsOnlyTopLevelMembers) {
  const std::string doc = R"({"a":{"params":1},"s":"\"params\":2","params" : [ {"x":"]"} ] })";
  EXPECT_EQ(RawMember(doc, "params").value_or("-"), R"([ {"x":"]"} ])");
  EXPECT_EQ(RawMember(doc, "a").value_or("-"), R"({"params":1})");
  // This key exists just inside the nested array, which the scan steps over as one value.
  EXPECT_FALSE(RawMember(doc, "x"));
  EXPECT_FALSE(RawMember("[1]", "params"));
  EXPECT_FALSE(RawMember(R"({"params":)", "params"));  // not JSON
}

TEST(AppUpdateResponseTest, Decoding) {
  auto full = DecodeAppUpdateResponse(
      R"({"params":{"appuid":"A1","name":"n","vendor":"v","version":"1","os_family":"linux","os_version":"12",)"
      R"("os_build_number":"b","os_distro":"debian","device_platform":"desktop","device_arch":"armv7",)"
      R"("update_package":{"version":"2","description":"d","is_full":true,"meta":{"k":[1]},"instr":"sh"},)"
      R"("operation_id":"op1"},"external_id":"e1"})");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_TRUE(full->HasParams);
  EXPECT_EQ(full->Params.AppUID, "A1");
  EXPECT_EQ(full->Params.DeviceArch, "armv7");
  EXPECT_EQ(full->Params.OperationID, "op1");
  EXPECT_TRUE(full->Params.UpdatePackage.IsFull);
  EXPECT_EQ(full->Params.UpdatePackage.Meta["k"][0], 1);
  EXPECT_EQ(full->Params.UpdatePackage.Instr, "sh");
  EXPECT_EQ(full->ExternalID, "e1");

  struct Case {
    const char* payload;
    const char* error;  // nullptr: decodes, without params
  };
  // A type error names the table that holds the key, hence UpdatePackage.is_full for a nested
  // field. Meta accepts any JSON while the table is read, so DecodeAppUpdateResponse checks its
  // kind afterwards and reports it with the path from the message root.
  const Case cases[] = {
      {R"({"external_id":"e"})", nullptr},
      {R"({"params":null})", nullptr},
      {"[]", "json: cannot unmarshal array into Go value of type models.AppUpdateResponse"},
      {"{", "invalid JSON in AppUpdateResponse"},
      {R"({"params":"x"})",
       "json: cannot unmarshal string into Go struct field AppUpdateResponse.params of type models.AppUpdateParams"},
      {R"({"params":{"update_package":{"is_full":"yes"}}})",
       "json: cannot unmarshal string into Go struct field UpdatePackage.is_full of type bool"},
      {R"({"params":{"operation_id":1}})",
       "json: cannot unmarshal number into Go struct field AppUpdateParams.operation_id of type string"},
      {R"({"params":{"update_package":{"meta":[1]}}})",
       "json: cannot unmarshal array into Go struct field AppUpdateResponse.params.update_package.meta of type "
       "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = DecodeAppUpdateResponse(c.payload);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      // Holds for the absent key and for the null alike: neither counts as present params.
      EXPECT_FALSE(r->HasParams);
    }
  }
}

}  // namespace
}  // namespace agent::client::mqtt::models
