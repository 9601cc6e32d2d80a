#include "agent/pkg/prototext/prototext.h"

#include <gtest/gtest.h>

namespace agent::prototext {
namespace {

TEST(PrototextQuote, EscapesAsTheTextForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      // Russian text and other UTF-8 stay readable; the C1 controls do not.
      {"Задание №1 ✓ 😀", "\"Задание №1 ✓ 😀\""},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\x80\\x9f\xC2\xA0\""},
      // Bytes that are not UTF-8, one escape each: a stray continuation byte, a cut sequence,
      // an overlong form, a surrogate, a code point past U+10FFFF.
      {"a\x80z", R"("a\x80z")"},
      {"\xD0", R"("\xd0")"},
      {"\xD0" "A", R"("\xd0A")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xFF", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(PrototextWriter, LeavesOutZeroFieldsWithoutPresence) {
  EXPECT_EQ(Writer().String("s", "").Uint("n", 0).Bool("b", false).Enum("e", 0, "FIRST").Take(), "");
  EXPECT_EQ(Writer().String("s", "x").Uint("n", 42).Bool("b", true).Enum("e", 3, "DONE").Take(),
            R"(s:"x" n:42 b:true e:DONE)");
  EXPECT_EQ(Writer().Uint("big", UINT64_MAX).Take(), "big:18446744073709551615");
}

TEST(PrototextWriter, WritesSetFieldsWithPresenceEvenWhenZero) {
  EXPECT_EQ(Writer().String("id", true, "").String("gone", false, "x").Take(), R"(id:"")");
  // A set message field is written with its braces, also when nothing inside it is.
  EXPECT_EQ(Writer().Message("m", true, [](Writer&) {}).Message("absent", false, [](Writer& w) {
              w.Uint("n", 1);
            }).Take(),
            "m:{}");
}

TEST(PrototextWriter, NestsMessagesAndNamesUnknownEnumValuesByNumber) {
  auto text = Writer()
                  .String("task_id", true, "t-1")
                  .Message("task_status", true,
                           [](Writer& w) {
                             w.Enum("status", 4, "ERROR").Message("error", true, [](Writer& e) {
                               e.Uint("code", 1001).String("message", "сбой \"x\"");
                             });
                           })
                  .Enum("kind", 7, "")
                  .Take();
  EXPECT_EQ(text, R"(task_id:"t-1" task_status:{status:ERROR error:{code:1001 message:"сбой \"x\""}} kind:7)");
}

}  // namespace
}  // namespace agent::prototext
