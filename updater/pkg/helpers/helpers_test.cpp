/*
 * Checks the version, package format and path helpers, mostly through tables of inputs and
 * expected results. Tool detection runs against FakePath, which replaces PATH with one temporary
 * directory so that the tools of the machine stay invisible. The path test works in a temporary
 * directory too, apart from three fixed locations that are only compared as text.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "updater/pkg/helpers/packages.h"
#include "updater/pkg/helpers/paths.h"
#include "updater/pkg/helpers/versions.h"

namespace updater::helpers {
namespace {

using tests::support::TempDir;
using tests::support::WriteFile;

TEST(CompareVersions, TableAndEachRowSwapped) {
  // Parts compare as numbers, so 10 beats 9, and a missing or empty part counts as 0. A version
  // with a suffix is older than the same one without. Letters go through the digit arithmetic: in
  // "1.2a" the second part is 2 * 10 + 49 = 69.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.2.10", "0.2.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.3-rc1", "1.2.3", -1},
      {"1.2.3-rc1", "1.2.3-rc2", -1},
      {"1.2.3-b", "1.2.3-a", 1},
      {"1.2.3-x", "1.2.3-x", 0},
      {"0.3.0", "0.2.9", 1},
      {"0.2.3.0", "0.2.3.0", 0},
      {"0.2.3.0", "0.2.3.1", -1},
      {"2", "10", -1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1..2", "1.0.2", 0},
      {"1.2.3-rc1-x", "1.2.3-rc1", 1},  // the suffix is everything after the first "-"
      {"1.2.4-rc1", "1.2.3", 1},          // numbers decide before suffixes
      {"1.a", "1.49", 0},                 // 'a' counts as 97 - 48
      {"1.2a", "1.69", 0},
      {"99999999999999999999", "1", 1},   // wraps, the same on every platform
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign, and equal rows stay 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

TEST(ExtractVersion, Table) {
  // The version is what follows the last tab, cut at the dash: "a\tb\t1.0-3" gives "1.0". A line
  // without a tab and a line with an empty version fail with different texts.
  struct Case {
    const char* line;
    const char* want;  // nullptr: error
    const char* err;
  } cases[] = {
      {"qor-agent\t0.2.2.0-1\n", "0.2.2.0", nullptr},
      {"qor-agent\t0.2.2.0\n", "0.2.2.0\n", nullptr},  // the caller strips the line feed
      {"a\tb\t1.0-3", "1.0", nullptr},
      {"qor-agent\t\n", "\n", nullptr},
      {"qor-agent\t", nullptr, "версия не найдена"},
      {"qor-agent\t-1", nullptr, "версия не найдена"},
      {"qor-agent 0.2.2.0", nullptr, "неверный формат строки"},
      {"", nullptr, "неверный формат строки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ExtractVersion(c.line);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(PackageFormat, FromTheAddressEnding) {
  // The ending must be the last thing in the link, with its dot and in lower case. A query after
  // it gives an empty string, which findInstanceByProduct cannot match to "deb" or "rpm".
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://ota.example/files/qor-agent_0.2.3_armhf.deb", "deb"},
      {"https://ota.example/files/qor-updater-0.2.4.armv7hl.rpm", "rpm"},
      {"pkg.deb", "deb"},
      {".rpm", "rpm"},
      {"https://ota.example/files/qor-agent.deb?sig=1", ""},
      {"https://ota.example/files/qor-agent.DEB", ""},
      {"https://ota.example/files/qor-agent.tar.zst", ""},
      {"https://ota.example/files/deb", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageFormatOf(c.link), c.want) << c.link;
}

TEST(PackageFormat, ChoiceIsDeterministic) {
  using M = std::map<std::string, std::string>;
  // A working dpkg gives "deb" even where only rpm was detected. Without it, rpm wins over deb
  // when both are present, and an empty map falls back to "deb".
  struct Case {
    M detected;
    bool dpkg;
    const char* want;
  } cases[] = {
      {{}, false, "deb"},
      {{{"apt", "deb"}, {"rpm", "rpm"}}, true, "deb"},
      {{{"apt", "deb"}, {"rpm", "rpm"}}, false, "rpm"},
      {{{"dnf", "rpm"}, {"yum", "rpm"}}, false, "rpm"},
      {{{"rpm", "rpm"}}, true, "deb"},
      {{{"apk", "apk"}, {"pacman", "zst"}}, false, "apk"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChoosePackageFormat(c.detected, c.dpkg), c.want);
}

// Stand-in tools first (and alone) on PATH.
class FakePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be assigned from null.
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", dir_.Str().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  void Tool(const std::string& name, int rc) {
    auto path = dir_ / name;
    ASSERT_TRUE(WriteFile(path, "#!/bin/sh\necho \"" + name + " 1.0\"\nexit " + std::to_string(rc) + "\n"));
    ::chmod(path.c_str(), 0755);
  }
  TempDir dir_;
  std::string saved_;
};

TEST_F(FakePath, DetectsToolsThatAnswerTheirVersionQuery) {
  Tool("apt-get", 1);  // present but broken
  Tool("rpm", 0);
  Tool("zypper", 0);
  auto got = DetectPackageManagers();
  ASSERT_TRUE(got);
  // apt-get exists but exits 1, so it is absent from the result, while rpm and zypper both map to
  // the rpm format.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"rpm", "rpm"}, {"zypper", "rpm"}}));
  EXPECT_FALSE(DpkgWorks());
  Tool("dpkg", 0);
  // The answer changes once the tool appears, so it is worked out at each call and not remembered.
  EXPECT_TRUE(DpkgWorks());
}

TEST(Paths, FixedAndCreatedWithTheirParents) {
  EXPECT_EQ(GetConfigDir(), "/etc/qor/updater");
  EXPECT_EQ(GetLogDir(), "/var/log/qor/updater");
  EXPECT_EQ(GetAppDir(), "/opt/qor/updater/bin");
  TempDir dir;
  // The b/.. part has to cancel out, since the file is looked up under a/c below.
  const std::string file = dir.Str() + "/a/b/../c/config.yml";
  auto made = CheckOrCreateFile(file, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  // false means the file was not there and has been created; the second call gives true for the
  // existing file.
  EXPECT_FALSE(*made);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/c/config.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((dir / "a/c").c_str(), &st), 0);
  // The file's mode 0600 must not carry over to its parents, which need the execute bit to be
  // entered.
  EXPECT_EQ(st.st_mode & 0700, 0700u) << "a directory must be searchable by its owner";
  auto again = CheckOrCreateFile(file, 0600);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);

  ASSERT_TRUE(WriteFile(dir / "plain", "x"));
  auto blocked = CheckOrCreateDir(dir.Str() + "/plain/sub", 0755);
  ASSERT_FALSE(blocked);
  // The error names the component that blocked the way, not the full path that was asked for.
  EXPECT_EQ(blocked.error().Text(), "mkdir " + dir.Str() + "/plain: not a directory");
}

}  // namespace
}  // namespace updater::helpers
