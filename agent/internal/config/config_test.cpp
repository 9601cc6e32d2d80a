/*
 * Exercises the settings holder end to end: a test prepares a file, a ".env" or process variables,
 * builds the holder through NewConfig or atomicConfig, then compares the record in memory with the
 * file decoded again by decodeYAML. Control follows the start-up order: file or provider defaults
 * first, the write back to disk next, environment overrides last and in memory alone. The later
 * tests cover how Save replaces a file, and one runs writers and readers in parallel to show that
 * neither memory nor disk exposes a half-written record.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/config/atomic_config.h"
#include "agent/internal/config/test_support.h"
#include "agent/pkg/helpers/describe.h"
#include "qor/build_info.h"

namespace agent::config {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using namespace std::chrono_literals;

// Path() names a file in the test's directory, which must also be the working directory, because
// the ".env" tests write there and NewConfig looks there. Tests set variables and leave them set,
// so each one depends on starting with a clean environment; a leftover bad QORA_PORT would cancel
// the overrides of the next test.
class ConfigTest : public testing::SettingsTest {};

// The built-in values every fallback must produce (Info.Modified aside).
void ExpectBuiltInDefaults(const AgentConfig& c) {
  // The expected values are literals here, not the header's constants, so changing a constant
  // fails the tests until this list is changed too.
  EXPECT_EQ(c.Storage.FileName, "/etc/qor/agent/storage.db");
  EXPECT_EQ(c.Storage.Secret, qor::build::kStorageSecret);
  EXPECT_EQ(c.SentryDSN, qor::build::kSentryDSN);
  EXPECT_EQ(c.QORAPort, 5050);
  EXPECT_EQ(c.QORUPort, 5051);
  EXPECT_EQ(c.Info.Product.Name, "QORA");
  EXPECT_EQ(c.Info.Version, "1.1.0");
  EXPECT_EQ(c.QORMqqtHost, qor::build::kDefaultMqttHost);
  EXPECT_EQ(c.QORMqqtPort, 8883);
  EXPECT_EQ(c.QORRegHost, qor::build::kDefaultRegHost);
  EXPECT_EQ(c.LogFileName, "/var/log/qor/agent/qora.log");
  EXPECT_EQ(c.LogLevel, "debug");
  // The 30 is the number of days and the 50 the megabytes, matching the file keys
  // log_depth_in_days and log_depth_in_mb rather than the field names.
  EXPECT_EQ(c.LogMaxSize, 30);
  EXPECT_EQ(c.LogMaxAge, 50);
  // Both are in seconds: 86400 is 24 hours and 1200 is 20 minutes.
  EXPECT_EQ(c.StaticTimeout, 86400);
  EXPECT_EQ(c.DynamicTimeout, 1200);
}

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaultsInKeyOrder) {
  const std::string path = Path("etc/agent/config.yml");
  // Floored because the stamp drops the fraction: a start at 10:00:05.7 is stamped 10:00:05, which
  // would otherwise lie before the lower bound.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto cfg = NewConfig(nullptr, path);
  auto after = std::chrono::system_clock::now();

  ExpectBuiltInDefaults(cfg->GetSettings());
  struct stat st {};
  ASSERT_EQ(::stat(Path("etc/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // created private, and saving keeps the mode

  const std::string text = ReadFile(path);
  const char* keys[] = {"storage:", "file:", "qora_port: 5050", "qoru_port: 5051", "info:", "modified:",
                        "qorconfig:", "qor_host:", "qor_port: 8883", "qor_reg_host:", "logconfig:", "file:",
                        "log_level:", "log_depth_in_days: 30", "log_depth_in_mb: 50", "monitoringconfig:",
                        "static_data_timeout_in_sec: 86400", "dynamic_data_timeout_in_sec: 1200"};
  // Each search starts just past the previous hit, so a key found only earlier in the text fails.
  // This also lets "file:" appear twice in the list, once for the storage section and once for the
  // log section.
  size_t pos = 0;
  for (const char* k : keys) {
    size_t at = text.find(k, pos);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in:\n" << text;
    pos = at + 1;
  }
  EXPECT_EQ(text.find(qor::build::kStorageSecret), std::string::npos);

  // The text search proves order but not nesting, so the parsed tree is asked for values inside
  // their sections.
  YAML::Node root = YAML::Load(text);
  EXPECT_EQ(root["qorconfig"]["qor_host"].as<std::string>(), qor::build::kDefaultMqttHost);
  EXPECT_EQ(root["logconfig"]["log_level"].as<std::string>(), "debug");
  const std::string modified = root["info"]["modified"].as<std::string>();
  // 19 characters of date and time plus 6 of offset, as in "2023-11-15T01:13:20+03:00". A fraction
  // would make it longer and a "Z" shorter.
  EXPECT_EQ(modified.size(), 25u) << modified;  // whole seconds, local offset
  // Holds only while the local time zone of the test process is three hours ahead of UTC.
  EXPECT_EQ(modified.substr(19), "+03:00");
  TimePoint t;
  ASSERT_TRUE(runtime::ParseRFC3339(modified, t));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(ConfigTest, UnusableFileIsReplacedWithDefaults) {
  // The cases go from no document at all, through broken syntax and a root that is not a map, to
  // single fields of the wrong type. 3000000000 is a valid number but exceeds the int32_t maximum
  // of 2147483647. One bad field discards the whole file, not just that field.
  const char* cases[] = {
      "",
      "# only a comment\n",
      "qora_port: [1\n",
      "just a scalar\n",
      "- a\n- b\n",
      "qora_port: abc\n",
      "qora_port: 3000000000\n",
      "info:\n  modified: yesterday\n",
      "qorconfig: 5\n",
      "logconfig:\n  log_level: [a]\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const std::string path = Path("config.yml");
    WriteFile(path, text);
    auto cfg = NewConfig(nullptr, path);
    ExpectBuiltInDefaults(cfg->GetSettings());
    // Decoding the file again shows that the defaults reached the disk and not only memory.
    auto rewritten = decodeYAML(ReadFile(path));
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->QORAPort, 5050);
    EXPECT_EQ(rewritten->LogLevel, "debug");
  }
}

TEST_F(ConfigTest, AnUndecodableFileWithContentIsKeptBesideItBeforeTheDefaultsReplaceIt) {
  const std::string path = Path("config.yml");
  const std::string broken = path + ".broken";
  // Gives 0 when the file cannot be examined, so a missing copy can never pass for one with mode
  // 0600.
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  struct Case {
    const char* text;
    // True when the text holds something besides blanks and comments, which is what makes a copy
    // worth keeping.
    bool kept;
  };
  const Case cases[] = {
      {"qora_port: [1\n", true},
      {"# ports\nqora_port: abc\n", true},
      {"- a\n- b\n", true},
      {"", false},
      {"# only a comment\n\n   # and another\n", false},
      {"  \n\t\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Removes the copy left by the previous case; otherwise the check that no copy exists would
    // fail for the blank files.
    std::filesystem::remove(broken);
    WriteFile(path, c.text);
    LoadReport report;
    auto cfg = NewConfig(nullptr, path, {}, &report);
    ExpectBuiltInDefaults(cfg->GetSettings());
    EXPECT_EQ(decodeYAML(ReadFile(path))->QORAPort, 5050) << "the defaults still replace the file";
    if (c.kept) {
      EXPECT_EQ(ReadFile(broken), c.text);
      EXPECT_EQ(modeOf(broken), 0600u);
      EXPECT_EQ(report.brokenCopy, broken);
      EXPECT_EQ(report.Warnings(),
                std::vector<std::string>{"Файл настроек " + path + " не удалось прочитать, сохранена копия " + broken});
    } else {
      EXPECT_FALSE(std::filesystem::exists(broken));
      EXPECT_TRUE(report.Warnings().empty());
    }
  }

  // An older copy is replaced, its mode included; a file that reads well needs none.
  WriteFile(broken, "older");
  // Gives the old copy a wider mode, so that the 0600 expected below cannot be met by merely
  // overwriting its contents.
  ASSERT_EQ(::chmod(broken.c_str(), 0644), 0);
  WriteFile(path, "qorconfig: 5\n");
  (void)NewConfig(nullptr, path);
  EXPECT_EQ(ReadFile(broken), "qorconfig: 5\n");
  EXPECT_EQ(modeOf(broken), 0600u);
  // The call before this one left good defaults in the file, so this start decodes it, reports
  // nothing and leaves the earlier copy alone.
  LoadReport fine;
  (void)NewConfig(nullptr, path, {}, &fine);
  EXPECT_TRUE(fine.Warnings().empty());
  EXPECT_EQ(ReadFile(broken), "qorconfig: 5\n");

  // A copy that cannot be made is told as well; the defaults replace the file all the same.
  std::filesystem::remove(broken);
  // A directory with an entry in it occupies the copy's name, so renaming a file onto it fails
  // even for root.
  std::filesystem::create_directory(broken);
  WriteFile(broken + "/keep", "x");
  WriteFile(path, "qorconfig: 5\n");
  LoadReport lost;
  auto cfg = NewConfig(nullptr, path, {}, &lost);
  ExpectBuiltInDefaults(cfg->GetSettings());
  ASSERT_EQ(lost.Warnings().size(), 1u);
  // rfind with position 0 tests for a prefix. The system's own error text follows it and is left
  // unchecked because it varies by platform.
  EXPECT_EQ(lost.Warnings()[0].rfind("Файл настроек " + path + " не удалось прочитать, сохранить копию не удалось: rename " +
                                         broken + ": ",
                                     0),
            0u)
      << lost.Warnings()[0];
}

TEST_F(ConfigTest, StampsComeFromTheGivenClock) {
  // The 700 ms must vanish from the stamps: 1700000000.7 is written as 1700000000, and after 90
  // seconds 1700000090.7 is written as 1700000090.
  auto clock = std::make_shared<runtime::ManualTime>(runtime::WallTime(1700000000s + 700ms));
  const std::string path = Path("config.yml");
  auto cfg = NewConfig(nullptr, path, Options{.time = clock});
  EXPECT_EQ(decodeYAML(ReadFile(path))->Info.Modified, TimePoint(1700000000s));
  clock->Advance(90s);
  ASSERT_TRUE(cfg->Save());
  EXPECT_EQ(decodeYAML(ReadFile(path))->Info.Modified, TimePoint(1700000090s));
  EXPECT_EQ(DefaultConfig(*clock).Info.Modified, TimePoint(1700000090s));
}

TEST_F(ConfigTest, FileWithOnlyOnePortKeepsZeroesAndGetsFileNames) {
  const std::string path = Path("config.yml");
  // A file that decodes is taken as it is: absent numbers stay 0 and absent strings stay empty
  // instead of taking the built-in defaults. Only the file names, the product details and the
  // environment-only keys are filled in.
  WriteFile(path, "qora_port: 6000\nunknown_key: 1\n");
  auto cfg = NewConfig(nullptr, path);
  AgentConfig c = cfg->GetSettings();
  EXPECT_EQ(c.QORAPort, 6000);
  EXPECT_EQ(c.QORUPort, 0);
  EXPECT_EQ(c.QORMqqtHost, "");
  EXPECT_EQ(c.QORMqqtPort, 0);
  EXPECT_EQ(c.QORRegHost, "");
  EXPECT_EQ(c.LogLevel, "");
  EXPECT_EQ(c.LogMaxSize, 0);
  EXPECT_EQ(c.StaticTimeout, 0);
  EXPECT_EQ(c.Info.Modified, TimePoint{});  // the file had none
  EXPECT_EQ(c.Info.Product.Name, "QORA");
  EXPECT_EQ(c.Storage.FileName, "/etc/qor/agent/storage.db");
  EXPECT_EQ(c.LogFileName, "/var/log/qor/agent/qora.log");
  // The environment-only keys are not in the file but must still be there.
  EXPECT_EQ(c.Storage.Secret, qor::build::kStorageSecret);
  EXPECT_EQ(c.SentryDSN, qor::build::kSentryDSN);

  // Loading also rewrites the file, which is why the unknown key is gone and the storage name that
  // was filled in can be read back.
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("qora_port: 6000"), std::string::npos) << text;
  EXPECT_EQ(text.find("qoru_port"), std::string::npos) << text;
  EXPECT_EQ(text.find("unknown_key"), std::string::npos) << text;
  auto back = decodeYAML(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Storage.FileName, "/etc/qor/agent/storage.db");
  EXPECT_EQ(back->QORMqqtPort, 0);
}

TEST_F(ConfigTest, ZeroPortsAndEmptyStorageAreLeftOutOfTheFile) {
  auto cfg = NewConfig(nullptr, Path("config.yml"));
  AgentConfig c = cfg->GetSettings();
  c.QORAPort = 0;
  c.QORUPort = 0;
  c.Storage.FileName.clear();
  // Neither UpdateSettings nor Save fills in empty file names, so the cleared name reaches the
  // writer and the whole storage section is dropped.
  cfg->UpdateSettings(c);
  ASSERT_TRUE(cfg->Save());
  const std::string text = ReadFile(Path("config.yml"));
  EXPECT_EQ(text.find("qora_port"), std::string::npos) << text;
  EXPECT_EQ(text.find("qoru_port"), std::string::npos) << text;
  EXPECT_EQ(text.find("storage"), std::string::npos) << text;
  EXPECT_NE(text.find("qor_port: 8883"), std::string::npos) << text;
}

TEST_F(ConfigTest, AwkwardStringsSurviveSaveAndLoad) {
  const std::string path = Path("config.yml");
  auto cfg = NewConfig(nullptr, path);
  AgentConfig c = cfg->GetSettings();
  // Unquoted, this word would be read back as a YAML null, and the "123" below as a number. The
  // URL adds ": ", " #", both kinds of quote and a backslash, each of which has a meaning in YAML.
  c.QORMqqtHost = "null";
  c.QORRegHost = "https://x.example/a: b #c 'q' \"dq\" \\";
  c.LogLevel = "123";
  c.LogFileName = "/var/log/журнал.log";
  c.Storage.FileName = "";
  c.QORMqqtPort = -1;
  c.Info.Modified = TimePoint{} + 1700000000s + 250ms;
  cfg->UpdateSettings(c);
  ASSERT_TRUE(cfg->Save());

  // A second holder has nothing but the file to read from, so the values compared below cannot
  // come from the first one's memory.
  atomicConfig again(nullptr, path);
  ASSERT_TRUE(again.Load());
  AgentConfig r = again.GetSettings();
  EXPECT_EQ(r.QORMqqtHost, c.QORMqqtHost);
  EXPECT_EQ(r.QORRegHost, c.QORRegHost);
  EXPECT_EQ(r.LogLevel, c.LogLevel);
  EXPECT_EQ(r.LogFileName, c.LogFileName);
  // Saved empty but loaded as the default: Load fills in the missing name.
  EXPECT_EQ(r.Storage.FileName, "/etc/qor/agent/storage.db");
  EXPECT_EQ(r.QORMqqtPort, -1);
  // Save stamps the file with its own time, whole seconds; the holder keeps its value.
  EXPECT_EQ(cfg->GetSettings().Info.Modified, c.Info.Modified);
  EXPECT_EQ(r.Info.Modified, std::chrono::floor<std::chrono::seconds>(r.Info.Modified));
  EXPECT_NE(r.Info.Modified, c.Info.Modified);
}

TEST_F(ConfigTest, EnvironmentOverridesMemoryButNotTheFile) {
  const std::string path = Path("config.yml");
  WriteFile(path, "qora_port: 6000\n");
  ::setenv("QORA_PORT", "7000", 1);
  ::setenv("QOR_MQTT_HOST", "mqtts://env.example", 1);
  ::setenv("QORA_LOG_DEPTH_IN_MB", "", 1);  // empty leaves the field alone
  auto cfg = NewConfig(nullptr, path);
  AgentConfig c = cfg->GetSettings();
  EXPECT_EQ(c.QORAPort, 7000);
  EXPECT_EQ(c.QORMqqtHost, "mqtts://env.example");
  // The result is 0 and not the default 50, because the file exists without this key and the empty
  // variable does not count as a value.
  EXPECT_EQ(c.LogMaxAge, 0);
  // The file was written back before the overrides were applied, so it still has port 6000 while
  // memory has 7000.
  auto onDisk = decodeYAML(ReadFile(path));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->QORAPort, 6000);
  EXPECT_EQ(onDisk->QORMqqtHost, "");
}

TEST_F(ConfigTest, OneBadNumberCancelsEveryOverride) {
  // Covers text, blanks on either side, one past each int32_t limit, a hexadecimal form, a digit
  // separator, a lone sign and a fraction. The whole string must be a decimal number in range.
  const char* bad[] = {"abc", "7000 ", " 7000", "2147483648", "-2147483649", "0x10", "7_000", "+", "1.5"};
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    ::setenv("QORA_LOG_LEVEL", "warn", 1);  // valid, listed before the bad one
    ::setenv("QORA_STORAGE_SECRET", "from-env", 1);
    ::setenv("QORA_PORT", value, 1);
    auto cfg = NewConfig(nullptr, Path("config.yml"));
    AgentConfig c = cfg->GetSettings();
    EXPECT_EQ(c.QORAPort, 5050);
    // The valid "warn" is dropped with the bad port: overrides apply all together or not at all.
    EXPECT_EQ(c.LogLevel, "debug");
    // The environment-only secret is not a setting of the platform's and is kept regardless.
    EXPECT_EQ(c.Storage.Secret, "from-env");
  }
}

TEST_F(ConfigTest, SignedAndBoundaryNumbersAreAccepted) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"+7000", 7000}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"007", 7}};
  // The two limits of int32_t are accepted exactly, as are a leading plus and leading zeros.
  // Overrides stay out of the file, so each round starts again from the same defaults on disk.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    ::setenv("QORU_PORT", tc.text, 1);
    auto cfg = NewConfig(nullptr, Path("config.yml"));
    EXPECT_EQ(cfg->GetSettings().QORUPort, tc.want);
  }
}

TEST_F(ConfigTest, DotenvFillsOnlyWhatTheEnvironmentLacks) {
  // The second line shows that a shell-style "export " prefix is accepted.
  WriteFile(Path(".env"), "QORA_LOG_LEVEL=warn\nexport QORA_DYNAMIC_DATA_TIMEOUT_IN_SEC=60\n");
  {
    auto cfg = NewConfig(nullptr, Path("a.yml"));
    EXPECT_EQ(cfg->GetSettings().LogLevel, "warn");
    EXPECT_EQ(cfg->GetSettings().DynamicTimeout, 60);
  }
  ::setenv("QORA_LOG_LEVEL", "info", 1);
  {
    // Merging is per key: the process variable wins for the log level, while the timeout still
    // comes from ".env". A new file name gives this block fresh defaults.
    auto cfg = NewConfig(nullptr, Path("b.yml"));
    EXPECT_EQ(cfg->GetSettings().LogLevel, "info");
    EXPECT_EQ(cfg->GetSettings().DynamicTimeout, 60);
  }
}

TEST_F(ConfigTest, DotenvWithABadNumberCancelsEveryOverride) {
  // The all-or-nothing rule spans the ".env" file too: its valid log level falls with its bad
  // port.
  WriteFile(Path(".env"), "QORA_LOG_LEVEL=warn\nQORA_PORT=abc\n");
  auto cfg = NewConfig(nullptr, Path("config.yml"));
  EXPECT_EQ(cfg->GetSettings().LogLevel, "debug");
  EXPECT_EQ(cfg->GetSettings().QORAPort, 5050);
}

TEST_F(ConfigTest, EnvironmentOnlyKeysAreNeverWrittenOrLogged) {
  ::setenv("QORA_STORAGE_SECRET", "very-secret-1", 1);
  ::setenv("QORA_SENTRY_DSN", "https://key@crash.example/1", 1);
  const std::string path = Path("config.yml");
  auto cfg = NewConfig(nullptr, path);
  AgentConfig c = cfg->GetSettings();
  EXPECT_EQ(c.Storage.Secret, "very-secret-1");
  EXPECT_EQ(c.SentryDSN, "https://key@crash.example/1");
  // This save matters because the one inside NewConfig runs before the environment is read; only
  // now does the record being written hold both keys.
  ASSERT_TRUE(cfg->Save());
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("very-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("crash.example"), std::string::npos);
  const std::string described = helpers::Describe(c);
  EXPECT_EQ(described.find("very-secret-1"), std::string::npos) << described;
  EXPECT_EQ(described.find("crash.example"), std::string::npos) << described;
  // Proves that the description has content, so the absence of the two keys above is not just an
  // empty string.
  EXPECT_NE(described.find("QORAPort:5050"), std::string::npos) << described;
}

// A provider's error does not surface from NewConfig; the built-in defaults take its place.
class FailingProvider : public Provider {
 public:
  runtime::Result<AgentConfig> GetConfig() override { return runtime::Fail("no defaults"); }
};

// Sets a single field, so anything else found in the result must have been added by NewConfig.
class FixedProvider : public Provider {
 public:
  runtime::Result<AgentConfig> GetConfig() override {
    AgentConfig c;
    c.QORAPort = 9000;
    return c;
  }
};

TEST_F(ConfigTest, ProvidersSupplyTheFallback) {
  auto failing = NewConfig(std::make_shared<FailingProvider>(), Path("a.yml"));
  ExpectBuiltInDefaults(failing->GetSettings());

  auto fixed = NewConfig(std::make_shared<FixedProvider>(), Path("b.yml"));
  AgentConfig c = fixed->GetSettings();
  EXPECT_EQ(c.QORAPort, 9000);
  // The provider's record is not merged with the built-in defaults: an unset port stays 0,
  // although the build-time secret is still filled in.
  EXPECT_EQ(c.QORUPort, 0);
  EXPECT_EQ(c.Storage.Secret, qor::build::kStorageSecret);
  EXPECT_EQ(decodeYAML(ReadFile(Path("b.yml")))->QORAPort, 9000);
}

TEST(AgentConfigTest, MqttAddress) {
  AgentConfig c;
  c.QORMqqtHost = "mqtts://broker.example";
  c.QORMqqtPort = 8883;
  // The scheme is part of the host field, and the port is simply appended after a colon.
  EXPECT_EQ(c.GetMqqtAddress(), "mqtts://broker.example:8883");
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndKeepsLinkAndMode) {
  const std::string real = Path("real.yml");
  const std::string link = Path("config.yml");
  WriteFile(real, "qora_port: 6000\n");
  // Differs from the 0600 given to a file created at start, so finding 0640 afterwards means the
  // mode was carried over.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // Only root may hand a file to another owner; elsewhere the owner is ours either way.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  // The target is relative and so resolves against the link's own directory, not the working
  // directory.
  std::filesystem::create_symlink("real.yml", link);

  auto cfg = NewConfig(nullptr, link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // The original text had no such section, so finding it here shows that the save went through the
  // link to the real file.
  EXPECT_NE(ReadFile(real).find("logconfig:"), std::string::npos);
  // No temporary files are left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Path(""))) ++entries;
  // The link and its target; a leftover temporary file would be a third entry.
  EXPECT_EQ(entries, 2u);
}

TEST_F(ConfigTest, NewFileModeFollowsTheCreationMask) {
  auto cfg = NewConfig(nullptr, Path("config.yml"));
  // NewConfig has already created the file with mode 0600, and Save would keep that. It has to be
  // gone for Save to choose a mode itself.
  std::filesystem::remove(Path("config.yml"));
  // Mask 027 turns a requested 0666 into 0640. The mask belongs to the whole process, so it is put
  // back before the first assertion that could leave the test early.
  mode_t old = ::umask(027);
  auto st = cfg->Save();
  ::umask(old);
  ASSERT_TRUE(st);
  struct stat sb {};
  ASSERT_EQ(::stat(Path("config.yml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST_F(ConfigTest, SaveReportsAnUnwritablePath) {
  auto cfg = NewConfig(nullptr, Path("config.yml"));
  // Built directly because NewConfig creates missing directories, whereas Save alone does not.
  atomicConfig broken(nullptr, Path("missing-dir/config.yml"));
  broken.UpdateSettings(cfg->GetSettings());
  auto st = broken.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("open " + Path("missing-dir/config.yml") + ": ", 0), 0u) << st.error().Text();
}

// Every record written by a writer has all of its fields derived from one number, so a torn
// or mixed record shows up as a mismatch.
AgentConfig Numbered(int32_t n) {
  AgentConfig c = DefaultConfig();
  c.QORAPort = n;
  c.QORUPort = n + 1;
  // The length varies with n so that a short record written over a longer one would leave a
  // visible tail: 103 % 7 is 5, giving 250 extra characters, while 105 gives none. n must not be
  // negative, or the cast would yield an enormous length.
  c.QORMqqtHost = "mqtts://h" + std::to_string(n) + std::string(static_cast<size_t>(n % 7) * 50, 'x');
  c.LogMaxSize = n * 2;
  c.DynamicTimeout = n * 3;
  return c;
}

bool Consistent(const AgentConfig& c) {
  // Takes the port as the number and rebuilds the record it should belong to; a field from another
  // writer's record then differs.
  AgentConfig want = Numbered(c.QORAPort);
  return c.QORUPort == want.QORUPort && c.QORMqqtHost == want.QORMqqtHost && c.LogMaxSize == want.LogMaxSize &&
         c.DynamicTimeout == want.DynamicTimeout;
}

TEST_F(ConfigTest, ConcurrentSavesAlwaysLeaveOneCompleteRecord) {
  const std::string path = Path("config.yml");
  auto cfg = NewConfig(nullptr, path);
  // A numbered record must be in memory and on disk before the readers start. The defaults would
  // count as mixed: port 5050 calls for a LogMaxSize of 10100, not 30.
  cfg->UpdateSettings(Numbered(1));
  ASSERT_TRUE(cfg->Save());

  std::atomic<bool> stop{false};
  std::atomic<int> badMemory{0}, badFile{0}, fileReads{0};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!stop.load()) {
      if (!Consistent(cfg->GetSettings())) badMemory++;
    }
  });
  readers.emplace_back([&] {
    while (!stop.load()) {
      // Reads without any coordination with the writers, so this passes only if the file is
      // swapped in one step and never seen empty or cut short.
      auto onDisk = decodeYAML(ReadFile(path));
      if (!onDisk || !Consistent(*onDisk)) badFile++;
      fileReads++;
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs; the
    // shared objects are captured by reference and outlive the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        // The writers' numbers do not overlap: the first uses 100 to 114, the last 600 to 614, so
        // a record mixed from two writers cannot look consistent.
        cfg->UpdateSettings(Numbered(100 * (w + 1) + i));
        if (!cfg->Save()) badFile++;
      }
    });
  }
  // The writers finish before the stop flag is raised, which keeps both readers running through
  // every save.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(badMemory.load(), 0);
  EXPECT_EQ(badFile.load(), 0);
  // Guards against a hollow pass in which the file reader never completed a read.
  EXPECT_GT(fileReads.load(), 0);
  // Every save copies the record it finds under the lock, so the last save writes the last record.
  auto onDisk = decodeYAML(ReadFile(path));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->QORAPort, cfg->GetSettings().QORAPort);
}

}  // namespace
}  // namespace agent::config
