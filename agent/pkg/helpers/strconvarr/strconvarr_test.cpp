/*
 * Checks the conversion at both ends of the 64-bit range and the exact error text for malformed
 * and oversized input. Expected errors are compared whole, so the quoting of the input is covered
 * as well.
 */
#include "agent/pkg/helpers/strconvarr/strconvarr.h"

#include <limits>

#include <gtest/gtest.h>

namespace agent::helpers::strconvarr {
namespace {

TEST(Atoi, ConvertsAList) {
  auto r = Atoi({"0", "42", "-7", "+8", "007", "9223372036854775807", "-9223372036854775808"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<int64_t>{0, 42, -7, 8, 7, std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<int64_t>::min()}));
  // An empty list is a success with no numbers, not an error.
  auto empty = Atoi({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Atoi, ErrorsOfTheFirstBadText) {
  // The range cases fail at different points: 9223372036854775808 is 2^63, which fits the unsigned
  // accumulator and fails the signed limit after the loop, while twenty nines overflow the
  // accumulator itself.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"x", R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {" 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"1.5", R"(strconv.Atoi: parsing "1.5": invalid syntax)"},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      // Overflow is found before the bad character that follows it.
      {"99999999999999999999x", R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"a\"b\n", R"(strconv.Atoi: parsing "a\"b\n": invalid syntax)"},
      {"число", R"(strconv.Atoi: parsing "число": invalid syntax)"},
      {"\xff", R"(strconv.Atoi: parsing "\xff": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // The bad text sits between a good one and another bad one, so the error has to name the
    // second element and not the last.
    auto r = Atoi({"1", c.text, "also-bad"});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace agent::helpers::strconvarr
