#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/helpers/describe.h"
#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/helpers/mask.h"

namespace agent::helpers {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Address {
  std::string City{};
  int32_t Zip = 0;

  static constexpr auto Fields() {
    return helpers::Table<Address>("test.Address",
        helpers::Plain("City", "city", &Address::City),
        helpers::Plain("Zip", "zip", &Address::Zip).OmitEmpty());
  }
  bool operator==(const Address&) const = default;
};

// One member of every rule.
struct Sample {
  Address Home{};
  std::string Name{};
  std::string Note{};
  bool On = false;
  Bytes Blob{};
  Bytes Doc{};
  Bytes Extra{};
  std::vector<Address> Others{};
  nlohmann::json Any{};
  std::string Secret{};

  static constexpr auto Fields() {
    return helpers::Table<Sample>("test.Sample",
        helpers::Flattened("Home", &Sample::Home),
        helpers::Plain("Name", "name", &Sample::Name),
        helpers::Plain("Note", "note", &Sample::Note).OmitEmpty(),
        helpers::Plain("On", "on", &Sample::On).OmitEmpty(),
        helpers::Base64("Blob", "blob", &Sample::Blob),
        helpers::RawJSON("Doc", "doc", &Sample::Doc),
        helpers::RawJSON("Extra", "extra", &Sample::Extra).OmitEmpty(),
        helpers::Plain("Others", "others", &Sample::Others),
        helpers::Plain("Any", "any", &Sample::Any),
        helpers::Skipped("Secret", &Sample::Secret));
  }
  bool operator==(const Sample&) const = default;
};

Sample full() {
  return Sample{Address{"Тула", 300000}, "a<b", "n", true, bytesOf(std::string("\x00\x01", 2)),
                bytesOf(R"({"z":1,"a":[]})"), bytesOf("[2]"), {Address{"x", 0}}, {{"k", "v"}}, "s3"};
}

TEST(FieldTable, WritesEveryRuleAndReadsItBack) {
  struct Case {
    Sample record;
    std::string json;
  } cases[] = {
      {Sample{}, R"({"city":"","name":"","blob":null,"doc":null,"others":null,"any":null})"},
      {full(),
       R"({"city":"Тула","zip":300000,"name":"a\u003cb","note":"n","on":true,"blob":"AAE=","doc":{"z":1,"a":[]},)"
       R"("extra":[2],"others":[{"city":"x"}],"any":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    auto text = EncodeJSON(c.record);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.json);
    auto back = DecodeJSON<Sample>(c.json);
    ASSERT_TRUE(back) << back.error().Text();
    Sample want = c.record;
    want.Secret.clear();  // never in JSON
    if (want.Doc.empty()) want.Doc = bytesOf("null");  // a raw field keeps what it was given
    EXPECT_EQ(*back, want) << c.json;
  }
}

TEST(FieldTable, ReadingIsLenientButRejectsWrongKinds) {
  auto loose = DecodeJSON<Sample>(R"({"name":null,"unknown":1,"Secret":"x","secret":"y","city":"c"})");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(loose->Home.City, "c");
  EXPECT_EQ(loose->Secret, "");
  EXPECT_TRUE(loose->Doc.empty());  // absent stays empty
  EXPECT_TRUE(DecodeJSON<Sample>("null"));

  struct Bad {
    const char* json;
    const char* error;  // empty: any error
  } bad[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type test.Sample"},
      {R"({"others":[5]})", "json: cannot unmarshal number into Go value of type test.Address"},
      {R"({"blob":"@@"})", "illegal base64 data at input byte 0"},
      {R"({"blob":5})", ""},
      {R"({"name":true})", ""},
      {R"({"zip":"x"})", ""},
  };
  for (const auto& b : bad) {
    auto r = DecodeJSON<Sample>(std::string(b.json));
    ASSERT_FALSE(r) << b.json;
    if (*b.error) {
      EXPECT_EQ(r.error().Text(), b.error);
    }
  }
  Sample broken;
  broken.Doc = bytesOf("{nope");
  EXPECT_FALSE(EncodeJSON(broken));
}

TEST(FieldTable, LogTextsListEveryFieldIncludingSkippedOnes) {
  Sample s = full();
  s.Blob.clear();
  s.Doc = bytesOf("1");
  s.Extra.clear();
  s.Any = nullptr;
  EXPECT_EQ(Describe(s),
            "{Home:{City:Тула Zip:300000} Name:a<b Note:n On:true Blob:[] Doc:[49] Extra:[] Others:[{City:x Zip:0}] "
            "Any:null Secret:s3}");
  EXPECT_EQ(MaskSensitiveFields(s),
            "Sample{Home: Address{City: Тула, Zip: 300000}, Name: a<b, Note: n, On: true, Blob: [], Doc: [49], "
            "Extra: [], Others: [Address{City: x, Zip: 0}], Any: null, Secret: *****}");
}

}  // namespace
}  // namespace agent::helpers
