/*
 * Checks that one field table per record drives JSON writing, JSON reading, the log text and the
 * masked text alike. The tests fill or parse a record, pass it through those functions and mostly
 * compare whole strings, so key order and omitted keys count as much as values. DecodeJSON is held
 * to lenient handling of nulls and unknown keys, ReadTypedJSON to a structured report of the first
 * mismatch. The tests share record types but no state.
 */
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
// Copies by the view's length, so zero bytes inside it are kept.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Used both flattened and as a list element, so its keys are tested at the parent's level and
// inside an object of their own.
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

  // The order here is the order of the JSON keys and of the log fields. OmitEmpty drops a key from
  // the JSON only: the log texts still print the empty value, as in Zip:0.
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
    // An empty Doc is written as null, and reading that back stores the four characters of the
    // word, not an empty list.
    if (want.Doc.empty()) want.Doc = bytesOf("null");  // a raw field keeps what it was given
    EXPECT_EQ(*back, want) << c.json;
  }
}

TEST(FieldTable, ReadingIsLenientButRejectsWrongKinds) {
  // A null leaves the string empty, and the skipped field can't be set from JSON under either
  // spelling of its name.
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
  // Raw bytes are checked on writing: text that isn't JSON fails the whole encoding instead of
  // landing in the output.
  broken.Doc = bytesOf("{nope");
  EXPECT_FALSE(EncodeJSON(broken));
}

TEST(FieldTable, LogTextsListEveryFieldIncludingSkippedOnes) {
  Sample s = full();
  s.Blob.clear();
  // A raw field is logged as a list of byte values, so the text 1 shows up as [49].
  s.Doc = bytesOf("1");
  s.Extra.clear();
  s.Any = nullptr;
  // Describe prints Secret as it stands; hiding it is the work of MaskSensitiveFields alone.
  EXPECT_EQ(Describe(s),
            "{Home:{City:Тула Zip:300000} Name:a<b Note:n On:true Blob:[] Doc:[49] Extra:[] Others:[{City:x Zip:0}] "
            "Any:null Secret:s3}");
  EXPECT_EQ(MaskSensitiveFields(s),
            "Sample{Home: Address{City: Тула, Zip: 300000}, Name: a<b, Note: n, On: true, Blob: [], Doc: [49], "
            "Extra: [], Others: [Address{City: x, Zip: 0}], Any: null, Secret: *****}");
}

// A record that extends another one: the base's fields are its own, after its first key.
struct Schedule {
  int64_t TTL = 0;
  std::string URL{};

  static constexpr auto Fields() {
    return helpers::Table<Schedule>("test.Schedule",
        helpers::Plain("TTL", "ttl", &Schedule::TTL),
        helpers::Plain("URL", "url", &Schedule::URL));
  }
};

struct Grant : Schedule {
  std::string Token{};
  std::vector<Address> Places{};
  bool Seen = false;  // derived by the reader

  // The place of Embedded in the list decides where the base's keys go: token first, then ttl and
  // url, then places.
  static constexpr auto Fields() {
    return helpers::Table<Grant>("test.Grant",
        helpers::Plain("Token", "token", &Grant::Token),
        helpers::Embedded<Grant, Schedule>("Schedule"),
        helpers::Plain("Places", "places", &Grant::Places),
        helpers::Internal("Seen", &Grant::Seen));
  }
};

TEST(FieldTable, EmbeddedBaseFieldsAreTheRecordsOwnAndInternalOnesAreNowhere) {
  Grant g;
  g.Token = "t";
  g.TTL = 5;
  g.URL = "u";
  g.Places = {Address{"x", 1}};
  // Set to true so that a leak into a text, or a value carried back by the reader, would fail the
  // checks below.
  g.Seen = true;
  auto text = EncodeJSON(g);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"token":"t","ttl":5,"url":"u","places":[{"city":"x","zip":1}]})");
  EXPECT_EQ(Describe(g), "{Token:t TTL:5 URL:u Places:[{City:x Zip:1}]}");
  EXPECT_EQ(MaskSensitiveFields(g), "Grant{Token: *****, TTL: 5, URL: u, Places: [Address{City: x, Zip: 1}]}");
  auto back = DecodeJSON<Grant>(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->TTL, 5);
  EXPECT_EQ(back->URL, "u");
  EXPECT_FALSE(back->Seen);
}

TEST(FieldTable, TypedReadingNamesTheFirstMismatchAsGoDoes) {
  Grant g;
  // Holds the lowest int64 and the highest int32, which must still be accepted. The null list
  // element has to yield a default Address, not be dropped, so Places has two entries.
  auto ok = nlohmann::json::parse(
      R"({"token":"t","ttl":-9223372036854775808,"url":null,"places":[null,{"city":"c","zip":2147483647}],"x":[1]})");
  // A result that tests true means a mismatch here, the reverse of DecodeJSON.
  ASSERT_FALSE(ReadTypedJSON(ok, g));
  EXPECT_EQ(g.Token, "t");
  EXPECT_EQ(g.TTL, INT64_MIN);
  ASSERT_EQ(g.Places.size(), 2u);
  EXPECT_EQ(g.Places[0], Address{});
  EXPECT_EQ(g.Places[1], (Address{"c", 2147483647}));

  // The record and key name the innermost named field: a bad zip is reported under Address, but a
  // bare true in the list under Grant and places. The number's own text is added only when an
  // integer was wanted. 1e3 is refused although it is whole, because it is parsed as a
  // floating-point value, and the range cases lie one step past a limit.
  struct Bad {
    const char* json;
    TypeError want;
  } bad[] = {
      {R"({"token":5,"ttl":"x"})", {"number", "Grant", "token", "string"}},
      {R"({"ttl":"600"})", {"string", "Grant", "ttl", "int64"}},
      {R"({"ttl":1.5})", {"number 1.5", "Grant", "ttl", "int64"}},
      {R"({"ttl":1e3})", {"number 1000", "Grant", "ttl", "int64"}},
      {R"({"ttl":9223372036854775808})", {"number 9223372036854775808", "Grant", "ttl", "int64"}},
      {R"({"url":{}})", {"object", "Grant", "url", "string"}},
      {R"({"places":{}})", {"object", "Grant", "places", "[]test.Address"}},
      {R"({"places":[true]})", {"bool", "Grant", "places", "test.Address"}},
      {R"({"places":[{"zip":2147483648}]})", {"number 2147483648", "Address", "zip", "int32"}},
      {R"({"places":[{"zip":-2147483649}]})", {"number -2147483649", "Address", "zip", "int32"}},
  };
  for (const auto& b : bad) {
    Grant r;
    auto e = ReadTypedJSON(nlohmann::json::parse(b.json), r);
    ASSERT_TRUE(e) << b.json;
    EXPECT_EQ(std::tie(e->Kind, e->Record, e->Key, e->Want), std::tie(b.want.Kind, b.want.Record, b.want.Key, b.want.Want))
        << b.json;
  }
}

}  // namespace
}  // namespace agent::helpers
