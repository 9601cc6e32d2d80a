/*
 * Pins down how a coded error prints, serialises, travels inside a runtime error and is read back
 * from JSON. Most tests walk a table of cases and compare whole strings, so wording, punctuation
 * and key order all count. The predefined errors are shared by the tests through references, which
 * is why the cases copy or extend them before setting a parameter.
 */
#include "agent/internal/commonerrors/custom_error.h"

#include <gtest/gtest.h>

namespace agent::commonerrors {
namespace {

TEST(CustomError, TextForms) {
  // Shared by the rows below. SetPrm on a named record changes that record, so the parameter rows
  // start from a copy or from the result of Extend.
  CustomError base(3, "сервер недоступен");
  runtime::Error io("dial tcp: connection refused");
  struct Case {
    CustomError err;
    std::string want;
  } cases[] = {
      {base, "error 3: сервер недоступен"},
      {CustomError(base).SetPrm("ota"), "error 3: сервер недоступен [param: ota]"},
      {base.Extend(io), "error 3: сервер недоступен: [extends: dial tcp: connection refused]"},
      {base.Extend(io).SetPrm("ota"),
       "error 3: сервер недоступен [param: ota]: [extends: dial tcp: connection refused]"},
      {base.Extend(ErrStat().Extend(io)),
       "error 3: сервер недоступен: [extends: error 1005: Ошибка получения статистики: [extends: dial tcp: "
       "connection refused]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Error(), c.want);
    // The three output paths must agree: the record's own text, the runtime error made from it,
    // and fmt.
    EXPECT_EQ(c.err.ToError().Text(), c.want);
    EXPECT_EQ(fmt::format("{}", c.err), c.want);
  }
}

// Extending starts a fresh record: the parameter "502" stays on withPrm and is absent from the
// result, while code 9 and the message carry over.
TEST(CustomError, ExtendMakesANewRecordWithoutTheParameter) {
  CustomError withPrm = CustomError(9, "неожиданный статус ответа от сервера").SetPrm("502");
  CustomError extended = withPrm.Extend(runtime::Error("boom"));
  EXPECT_EQ(extended.Code, 9);
  EXPECT_EQ(extended.Message, withPrm.Message);
  EXPECT_EQ(extended.Prm(), "");
  ASSERT_TRUE(extended.Unwrap());
  EXPECT_EQ(extended.Unwrap()->Text(), "boom");
  EXPECT_EQ(withPrm.Prm(), "502");
  EXPECT_FALSE(withPrm.Unwrap());

  // The process-wide constants stay as they are.
  (void)ErrStat().Extend(runtime::Error("x"));
  // The accessors return references, so an Extend that wrote into its receiver would show here as
  // an extra ": [extends: x]".
  EXPECT_EQ(ErrStat().Error(), "error 1005: Ошибка получения статистики");
  EXPECT_EQ(ErrConfig().Error(), "error 1001: Отсутствует или не может быть создан файл конфигурации");
  EXPECT_EQ(ErrUnmarshal().Error(), "error 1004: Некорректная структура данных, ошибка десериализации");
}

TEST(CustomError, JSONForms) {
  runtime::Error plain("no public fields");
  struct Case {
    CustomError err;
    std::string want;
  } cases[] = {
      {CustomError(4, "a<b>&c"), R"({"code":4,"message":"a\u003cb\u003e\u0026c","param":""})"},
      {CustomError(4, "m").SetPrm("p"), R"({"code":4,"message":"m","param":"p"})"},
      {CustomError(4, "m").Extend(plain), R"({"code":4,"message":"m","param":"","error":{}})"},
      // A wrapped coded error is a plain error too: only a direct coded cause nests.
      {CustomError(4, "m").Extend(runtime::Error::Wrap("ctx: {}", ErrStat().ToError())),
       R"({"code":4,"message":"m","param":"","error":{}})"},
      {CustomError(4, "m").Extend(CustomError(ErrStat()).SetPrm("dpkg").Extend(plain).SetPrm("q")),
       R"({"code":4,"message":"m","param":"","error":{"code":1005,"message":"Ошибка получения статистики",)"
       R"("param":"q","error":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.MarshalJSON(), c.want);
}

// Builds three levels: the outer text, the 1005 record and the read failure. The lookup has to
// pass the outer level, which carries no code.
TEST(CustomError, FoundAnywhereInAChain) {
  runtime::Error io("read failed");
  runtime::Error err = runtime::Error::Wrap("сбор: {}", ErrStat().Extend(io));
  const CustomError* found = err.As<CustomError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, 1005);
  // The cause stays in the chain below the coded error.
  EXPECT_EQ(err.Cause().Cause().Text(), "read failed");
  EXPECT_EQ(AsCustomError(runtime::Error("plain")), nullptr);

  // Returning through a Status must keep the payload as well as the text, or callers could not
  // tell 1004 from another failure.
  auto fn = []() -> runtime::Status { return runtime::Fail(ErrUnmarshal()); };
  auto st = fn();
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<CustomError>(), nullptr);
  EXPECT_EQ(st.error().As<CustomError>()->Code, 1004);
}

// A field of the wrong type is dropped alone: the string "5004" gives code 0 but still reads the
// message. Numbers are not rounded or wrapped: 1.5 and 2147483648, one above the int32 maximum,
// both give 0. The nested code 1 does not replace the outer 7.
TEST(CustomError, FromJSONReadsOnlyCodeAndMessage) {
  struct Case {
    std::string json;
    int code;
    std::string message;
  } cases[] = {
      {R"({"code":5004,"message":"x"})", 5004, "x"},
      {R"({"Code":7,"MESSAGE":"y","param":"p","error":{"code":1}})", 7, "y"},
      {R"({"code":"5004","message":"x"})", 0, "x"},
      {R"({"code":1.5,"message":3})", 0, ""},
      {R"({"code":18446744073709551615,"message":"x"})", 0, "x"},
      {R"({"code":2147483648,"message":"x"})", 0, "x"},
      {R"({"code":-5,"message":"x"})", -5, "x"},
      {"not json", 0, ""},
      {"[1,2]", 0, ""},
  };
  for (const auto& c : cases) {
    CustomError e = CustomError::FromJSON(c.json);
    EXPECT_EQ(e.Code, c.code) << c.json;
    EXPECT_EQ(e.Message, c.message) << c.json;
    EXPECT_EQ(e.Prm(), "") << c.json;
    EXPECT_FALSE(e.Unwrap()) << c.json;
  }
}

}  // namespace
}  // namespace agent::commonerrors
