#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <regex>

#include "agent/pkg/helpers/digest.h"
#include "agent/pkg/helpers/dotenv.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/helpers/retry.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/helpers/trust.h"
#include "agent/pkg/runtime/text.h"
#include "tests/support/test_support.h"

namespace agent::helpers {
namespace {

using namespace std::chrono_literals;

// Registers itself through kTypeName and VisitFields instead of a field table. The names passed to
// the visitor, not the member names, decide what is masked, and their order is the order of the
// text.
struct CredsNewRequest {
  static constexpr std::string_view kTypeName = "CredsNewRequest";
  std::string AUID = "auid-1";
  std::string Secret = "s3cr3t";
  std::string Version = "0.2.2.0";
  std::string AgentSessionID = "sess-9";
  template <class V>
  void VisitFields(V&& v) const {
    v("AUID", AUID);
    v("Secret", Secret);
    v("Version", Version);
    v("AgentSessionID", AgentSessionID);
  }
};

// A field that isn't passed to the visitor leaves no trace, not even a mask, so the text is just
// Hidden{}.
struct Hidden {
  static constexpr std::string_view kTypeName = "Hidden";
  std::string secret = "x";  // unexported: not visited
  template <class V>
  void VisitFields(V&&) const {}
};

// Two names that differ only in case prove the comparison is exact: Token is masked, token is
// printed.
struct Inner {
  static constexpr std::string_view kTypeName = "Inner";
  std::string Token = "tok";
  std::string token = "lower";  // another case: not sensitive
  int64_t Count = 3;
  template <class V>
  void VisitFields(V&& v) const {
    v("Token", Token);
    v("token", token);
    v("Count", Count);
  }
};

// Brings the branches of the masking code together in one record: a nested record, a set and an
// empty pointer, lists of records and of strings, a map, a JSON value and a flag.
struct Outer {
  static constexpr std::string_view kTypeName = "Outer";
  std::string ID = "id-1";
  Inner In;
  std::shared_ptr<Inner> Ptr;
  std::shared_ptr<Inner> Empty;
  std::vector<Inner> List;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  nlohmann::json Payload;
  bool Flag = true;
  template <class V>
  void VisitFields(V&& v) const {
    v("ID", ID);
    v("In", In);
    v("Ptr", Ptr);
    v("Empty", Empty);
    v("List", List);
    v("Names", Names);
    v("Labels", Labels);
    v("Payload", Payload);
    v("Flag", Flag);
  }
};

TEST(MaskSensitiveFields, RecordFromRegistration) {
  EXPECT_EQ(MaskSensitiveFields(CredsNewRequest{}),
            "CredsNewRequest{AUID: *****, Secret: *****, Version: 0.2.2.0, AgentSessionID: sess-9}");
}

TEST(MaskSensitiveFields, NestedReferencesListsAndUnmaskedContainers) {
  Outer o;
  o.Ptr = std::make_shared<Inner>();
  o.List = {Inner{}, Inner{}};
  o.Names = {"a", "b"};
  // Masking goes by record field names, so a map key or JSON key called Token or Secret is printed
  // with its value. Callers must not count on such containers being masked.
  o.Labels = {{"Token", "visible"}};
  o.Payload = {{"Secret", "visible-too"}};
  EXPECT_EQ(MaskSensitiveFields(o),
            "Outer{ID: *****, In: Inner{Token: *****, token: lower, Count: 3}, "
            "Ptr: Inner{Token: *****, token: lower, Count: 3}, Empty: <nil>, "
            "List: [Inner{Token: *****, token: lower, Count: 3}, Inner{Token: *****, token: lower, Count: 3}], "
            "Names: [a, b], Labels: map[Token:visible], Payload: {\"Secret\":\"visible-too\"}, Flag: true}");
}

TEST(MaskSensitiveFields, TopLevelForms) {
  std::shared_ptr<CredsNewRequest> none;
  const CredsNewRequest* raw = nullptr;
  EXPECT_EQ(MaskSensitiveFields(none), "<nil>");
  EXPECT_EQ(MaskSensitiveFields(raw), "<nil>");
  EXPECT_EQ(MaskSensitiveFields(nullptr), "<nil>");
  EXPECT_EQ(MaskSensitiveFields(std::optional<Inner>{}), "<nil>");
  EXPECT_EQ(MaskSensitiveFields(std::vector<Inner>{}), "[]");
  EXPECT_EQ(MaskSensitiveFields(Hidden{}), "Hidden{}");
  // A pointer is followed, so it gives the same text as the record itself.
  CredsNewRequest req;
  EXPECT_EQ(MaskSensitiveFields(&req), MaskSensitiveFields(req));
  EXPECT_EQ(MaskSensitiveFields(std::string("plain")), "plain");
  EXPECT_EQ(MaskSensitiveFields(42), "42");
  EXPECT_EQ(MaskSensitiveFields(std::chrono::minutes(90)), "1h30m0s");
  // A null C string has to be caught before it is turned into a string_view, which would read
  // through the null pointer.
  const char* noText = nullptr;
  EXPECT_EQ(MaskSensitiveFields(noText), "<nil>");
  EXPECT_EQ(Describe(noText), "<nil>");
}

TEST(MaskTopic, Forms) {
  struct Case {
    std::string topic, want;
  } cases[] = {
      {"abc", "****"},       {"", "****"},        {"a/b", "****/b"},
      {"a/b/c", "****/c"},   {"a/b/", "****/"},   {"/", "****/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskTopic(c.topic), c.want) << c.topic;
  EXPECT_EQ(MaskText(std::string("client-1")), "******");
  EXPECT_EQ(MaskText(""), "******");
}

TEST(CutText, KeepsWhatFitsAndCutsOnACharacterBoundaryWithTheWholeSize) {
  const std::string zh = "ж";  // two bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…[обрезано, всего 5 байт]"},
      {times(zh, 3), 4, times(zh, 2) + "…[обрезано, всего 6 байт]"},
      {"a" + times(zh, 3), 4, "a" + zh + "…[обрезано, всего 7 байт]"},  // no half of a character
      {"ab€€", 4, "ab…[обрезано, всего 8 байт]"},                         // three-byte character
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80…[обрезано, всего 6 байт]"},  // not UTF-8: cut where it stands
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.limit), c.want) << c.in;
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(CutText(big), std::string(kLogTextLimit, 'x') + "…[обрезано, всего 3145728 байт]");
}

// Repeats the given bytes until n are filled, so {0xff} stands for a buffer of any length. The
// list must not be empty, since its size is the divisor. The lambda keeps its own copy, so the
// source outlives the argument.
RandomSource fixedBytes(std::vector<uint8_t> bytes) {
  return [bytes](uint8_t* out, size_t n) -> runtime::Status {
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i % bytes.size()];
    return runtime::Ok();
  };
}

// Lengths are fixed by padding, so a short token here would mean lost leading zeros. The results
// are tested before they are dereferenced.
TEST(Tokens, AlphabetsAndLengthsFromTheSystemSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto b36 = GenerateBase36Token();
    auto b62 = GenerateBase62Token();
    ASSERT_TRUE(b36 && b62);
    ASSERT_EQ(b36->size(), 8u);
    ASSERT_EQ(b62->size(), 22u);
    EXPECT_EQ(b36->find_first_not_of(kBase36Alphabet), std::string::npos) << *b36;
    EXPECT_EQ(b62->find_first_not_of(kBase62Alphabet), std::string::npos) << *b62;
    seen.insert(*b62);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The base 36 draw reads eight bytes as one number and takes it modulo 36^8 - 1. The bytes 02 90
// d7 41 00 00 are 36^8 = 2821109907456, so ending in 40 ff ff gives the modulus itself and the
// token of zeros.
TEST(Tokens, KnownDraws) {
  // All zero bytes: padded zeros.
  EXPECT_EQ(*GenerateBase36Token(fixedBytes({0})), "00000000");
  // Sixteen bytes need up to 22 digits, because 2^128 lies between 62^21 and 62^22; smaller values
  // are padded on the left.
  EXPECT_EQ(*GenerateBase62Token(fixedBytes({0})), std::string(22, '0'));
  // 36^8 - 1 (the text "zzzzzzzz") is the modulus, so it maps to zero.
  EXPECT_EQ(*GenerateBase36Token(fixedBytes({0, 0, 0x02, 0x90, 0xd7, 0x40, 0xff, 0xff})), "00000000");
  // 36^8 - 2 is the largest value that can come out.
  EXPECT_EQ(*GenerateBase36Token(fixedBytes({0, 0, 0x02, 0x90, 0xd7, 0x40, 0xff, 0xfe})), "zzzzzzzy");
  // Big-endian reading: the value 36 is "00000010".
  EXPECT_EQ(*GenerateBase36Token(fixedBytes({0, 0, 0, 0, 0, 0, 0, 36})), "00000010");
  // 2^128 - 1 in base 62, and 62 (all limbs take part in the division).
  EXPECT_EQ(*GenerateBase62Token(fixedBytes({0xff})), "7N42dgm5tFLK9N8MT7fHC7");
  // The value 62 is one full base, hence the digits 10 after twenty zeros.
  EXPECT_EQ(*GenerateBase62Token(fixedBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 62})),
            std::string(20, '0') + "10");
}

// A failing source must surface as an error, never as a token made from an unfilled buffer. Each
// generator puts its own text in front of the source's.
TEST(Tokens, RandomSourceFailure) {
  RandomSource broken = [](uint8_t*, size_t) -> runtime::Status { return runtime::Fail("entropy gone"); };
  auto b36 = GenerateBase36Token(broken);
  auto b62 = GenerateBase62Token(broken);
  ASSERT_FALSE(b36);
  ASSERT_FALSE(b62);
  EXPECT_EQ(b36.error().Text(), "не удалось сгенерировать случайное число: entropy gone");
  EXPECT_EQ(b62.error().Text(), "ошибка генерации случайных чисел: entropy gone");
}

// The delay grows from 5s by the fifth root of 720, about 3.728, per attempt: 5s, 18.6s, 69.5s and
// so on, reaching 3600s at attempt 5. Attempts below zero count as zero, and large ones such as
// 1000 stay at the hour instead of overflowing. The nanosecond values also pin the rounding.
TEST(RetryTimeout, Curve) {
  struct Case {
    int attempt;
    std::chrono::nanoseconds want;
  } cases[] = {
      {-3, 5s},
      {0, 5s},
      {1, 18639596365ns},
      {2, 69486910537ns},
      {3, 259041593025ns},
      {4, 965686147199ns},
      {5, 3600s},
      {6, 3600s},
      {1000, 3600s},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryTimeout(c.attempt), c.want) << c.attempt;
  EXPECT_EQ(runtime::FormatDuration(RetryTimeout(1)), "18.639596365s");
}

TEST(NewUUID4, CanonicalVersionFourAndDistinct) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
  // variant bits. Upper-case hex digits don't match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = agent::helpers::NewUUID4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A # starts a comment only after a space, so x#y stays whole. Single quotes keep everything
// literal, while double quotes process escapes and may span lines. Variables refer to earlier
// pairs: with A=1, the value ${A}-$A-\$A becomes 1-1-$A.
TEST(Dotenv, Parse) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    // No value means the whole text is refused: one bad line also discards the good pairs before
    // it. Pairs are compared in file order.
    std::optional<Pairs> want;
  } cases[] = {
      {"A=1\nB = two \n", Pairs{{"A", "1"}, {"B", "two"}}},
      {"# comment\n\n  export A=1\r\n", Pairs{{"A", "1"}}},
      {"A=x # note\nB=x#y\n", Pairs{{"A", "x"}, {"B", "x#y"}}},
      {"A='a $B # \\n'\n", Pairs{{"A", "a $B # \\n"}}},
      {"A=\"l1\\nl2 \\\"q\\\"\" # c\n", Pairs{{"A", "l1\nl2 \"q\""}}},
      {"A=\"multi\nline\"\nB=2", Pairs{{"A", "multi\nline"}, {"B", "2"}}},
      {"A=1\nB=${A}-$A-\\$A\n", Pairs{{"A", "1"}, {"B", "1-1-$A"}}},
      {"A: yaml-like\n", Pairs{{"A", "yaml-like"}}},
      {"A=\n", Pairs{{"A", ""}}},
      {"A=1\nnot a line\n", std::nullopt},
      {"A=\"unterminated\n", std::nullopt},
      {"=value\n", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseDotenv(tc.text), tc.want);
  }
}

TEST(FileDigest, Md5AndSha256OfAFileInLowerHex) {
  // mkstemp writes the chosen name into this array, so it must be writable, and the later uses of
  // tmpl refer to the real file.
  char tmpl[] = "/tmp/qor-digest-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  EXPECT_EQ(FileDigestHex(tmpl, DigestKind::MD5), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(FileDigestHex(tmpl, DigestKind::SHA256),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::unlink(tmpl);
  // The file has just been removed, so the same path now tests the error for a file that can't be
  // opened.
  auto missing = FileDigestHex(tmpl, DigestKind::MD5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), std::string("open ") + tmpl + ": no such file or directory");
}

}  // namespace
}  // namespace agent::helpers

// The hashed directory replaces the defaults only when nothing in the environment names roots
// and the directory can really be looked up in.
TEST(SystemTrustDir, OnlyAHashedDirectoryWithoutTrustVariables) {
  // The directory called plain stays empty and also serves as the parent of a path that doesn't
  // exist.
  tests::support::TempDir hashed, plain, withBundleOnly;
  // A hashed name is eight hex digits, a dot and a number, the form OpenSSL looks up. One such
  // file is enough, even next to a plain ca.pem.
  ASSERT_TRUE(tests::support::WriteFile(hashed / "9d520b7d.0", "pem"));
  ASSERT_TRUE(tests::support::WriteFile(hashed / "ca.pem", "pem"));
  ASSERT_TRUE(tests::support::WriteFile(withBundleOnly / "ca-certificates.crt", "pem"));
  // These two are near misses: the right digits with the wrong ending, and the right ending with
  // only seven digits.
  ASSERT_TRUE(tests::support::WriteFile(withBundleOnly / "9d520b7d.pem", "pem"));
  ASSERT_TRUE(tests::support::WriteFile(withBundleOnly / "9d520b7.0", "pem"));
  // Keeps the variables as they were and restores them in the destructor, so that later tests see
  // the old environment even if a check leaves this one early.
  struct Saved {
    std::optional<std::string> file, dir;
    Saved() {
      // The value is copied, because the pointer from getenv may not survive the later setenv
      // calls.
      if (const char* f = std::getenv("SSL_CERT_FILE")) file = f;
      if (const char* d = std::getenv("SSL_CERT_DIR")) dir = d;
    }
    ~Saved() {
      restore("SSL_CERT_FILE", file);
      restore("SSL_CERT_DIR", dir);
    }
    // An absent value unsets the variable, which keeps unset distinct from set but empty. It is
    // static so the loop below can use it to prepare each case.
    static void restore(const char* name, const std::optional<std::string>& v) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    }
  } saved;
  struct Case {
    const char* name;
    const char* file;  // nullptr: unset
    const char* dir;
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"hashed", nullptr, nullptr, hashed.Str(), hashed.Str()},
      {"empty variables count as unset", "", "", hashed.Str(), hashed.Str()},
      {"bundle file named", "/x/ca.pem", nullptr, hashed.Str(), std::nullopt},
      {"directory named", nullptr, "/x/certs", hashed.Str(), std::nullopt},
      {"no hashed names", nullptr, nullptr, withBundleOnly.Str(), std::nullopt},
      {"nothing there", nullptr, nullptr, plain.Str(), std::nullopt},
      {"missing", nullptr, nullptr, (plain / "none").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are written for each case, so nothing carries over from the one before.
    Saved::restore("SSL_CERT_FILE", c.file ? std::optional<std::string>(c.file) : std::nullopt);
    Saved::restore("SSL_CERT_DIR", c.dir ? std::optional<std::string>(c.dir) : std::nullopt);
    EXPECT_EQ(agent::helpers::SystemTrustDir(c.in), c.want) << c.name;
  }
}

