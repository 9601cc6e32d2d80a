/*
 * Exercises the loading of the updater's settings from a YAML file, a dotenv file and environment
 * variables, and the writing of the result back to disk. The fixture unsets the QORU_ variables
 * around each of its tests and points all paths into a temporary directory, so cases share neither
 * process state nor files. Its tests go through NewYAMLConfig and look at the settings or the file
 * text or both. The plain TEST cases call DecodeYAML, EncodeYAML and ApplyEnvironment directly on
 * a Settings value, with no file involved.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/internal/config/config.h"

namespace updater::config {
namespace {

using namespace std::chrono_literals;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;

// SetUp unsets just the names listed here. A variable the config reads but this list lacks would
// leak in from the shell and upset the expected defaults.
const char* const kVars[] = {"QORU_LOG_DIR",        "QORU_LOG_LEVEL", "QORU_LOG_DEPTH_IN_DAYS", "QORU_LOG_DEPTH_IN_MB",
                             "QORU_AUTO_UPDATE",    "QORU_AGENT_HOST", "QORU_AGENT_PORT",       "QORU_OTA_URL",
                             "QORU_OTA_POLLING_INTERVAL", "QORU_ROLLBACK_PROBATION"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  // setenv changes the whole process, so the variables are dropped again afterwards for tests that
  // do not use this fixture, such as the ApplyEnvironment one.
  void TearDown() override { SetUp(); }
  // Filled by position: settings file, application directory, log directory, dotenv file. Swapping
  // two of them still compiles, as all are strings.
  Paths paths() const {
    return {(dir_ / "etc/config.yml").string(), (dir_ / "opt/bin").string(), (dir_ / "log").string(),
            (dir_ / ".env").string()};
  }
  TempDir dir_;
};

// The exact text expected on disk, so a changed indent, quote or field order fails the comparison.
// %LOG% stands for the temporary log directory, which differs in each run.
const char* const kDefaultFile =
    "settings:\n"
    "    logs:\n"
    "        dir: \"%LOG%\"\n"
    "        log_level: \"debug\"\n"
    "        log_depth_in_days: 0\n"
    "        log_depth_in_mb: 0\n"
    "    common:\n"
    "        autoUpdate: true\n"
    "    agent:\n"
    "        host: \"\"\n"
    "        port: 5051\n"
    "    ota:\n"
    "        url: \"https://ota.qor.example\"\n"
    "        pollingInterval: 5m0s\n";

TEST_F(ConfigTest, MissingFileGetsTheDefaultsWrittenAndTheDirectoriesMade) {
  auto cfg = NewYAMLConfig(paths());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const Settings& s = (*cfg)->GetSettings();
  EXPECT_EQ(s.Logs.Dir, paths().LogDir);
  EXPECT_EQ(s.Logs.LogLevel, "debug");
  EXPECT_TRUE(s.Common.AutoUpdate);
  EXPECT_EQ(s.Common.AppDir, paths().AppDir);
  EXPECT_EQ(s.Agent.Port, 5051);
  // The default host is empty; GRPCAddress puts the loopback address in its place.
  EXPECT_EQ(s.Agent.GRPCAddress(), "127.0.0.1:5051");
  EXPECT_EQ(s.OTA.PollingInterval, 5min);
  std::string want = kDefaultFile;
  // 5 is the length of "%LOG%".
  want.replace(want.find("%LOG%"), 5, paths().LogDir);
  EXPECT_EQ(ReadFile(paths().File), want);
  EXPECT_TRUE(std::filesystem::is_directory(paths().AppDir));
  EXPECT_TRUE(std::filesystem::is_directory(paths().LogDir));
}

TEST_F(ConfigTest, EmptyOrUndecodableFileIsReplacedByTheDefaults) {
  // Three ways to be unusable: no content, a list that is not closed, and well-formed YAML whose
  // port is not a number.
  for (const char* text : {"", "settings: [1, 2", "settings:\n  agent:\n    port: many\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFile(paths().File, text));
    auto cfg = NewYAMLConfig(paths());
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->GetSettings().Logs.Dir, paths().LogDir);
    EXPECT_EQ((*cfg)->GetSettings().Agent.Port, 5051);
    // The replacement has to reach the disk as well, not just the settings in memory.
    EXPECT_NE(ReadFile(paths().File).find("pollingInterval: 5m0s"), std::string::npos);
  }
}

TEST_F(ConfigTest, FileValuesAreKeptAndAnEmptyLogDirIsFilledIn) {
  // Leaves out both dir and autoUpdate. The log directory is filled in from the paths, while
  // autoUpdate reads as false although its default is true: defaults are not laid under a file
  // that decoded.
  ASSERT_TRUE(WriteFile(paths().File,
                        "settings:\n  logs:\n    log_level: info\n  agent:\n    host: 10.0.0.2\n    port: 6000\n"
                        "  ota:\n    url: https://ota.test\n    pollingInterval: 1m30s\n"));
  auto cfg = NewYAMLConfig(paths());
  ASSERT_TRUE(cfg);
  const Settings& s = (*cfg)->GetSettings();
  EXPECT_EQ(s.Logs.LogLevel, "info");
  EXPECT_EQ(s.Logs.Dir, paths().LogDir);
  EXPECT_FALSE(s.Common.AutoUpdate) << "a file that was read keeps its own values";
  EXPECT_EQ(s.Agent.GRPCAddress(), "10.0.0.2:6000");
  EXPECT_EQ(s.OTA.URL, "https://ota.test");
  EXPECT_EQ(s.OTA.PollingInterval, 90s);
}

TEST(DecodeYAML, FieldsBeforeABadOneStaySet) {
  Settings s;
  // The order of reading is the fixed one of the fields, not that of the text: log_level is still
  // set although it stands after the bad log_depth_in_days.
  EXPECT_FALSE(DecodeYAML(
      "settings:\n  logs:\n    log_depth_in_mb: 7\n    dir: /x\n    log_depth_in_days: lots\n    log_level: info\n", s));
  EXPECT_EQ(s.Logs.Dir, "/x");
  EXPECT_EQ(s.Logs.LogLevel, "info");
  EXPECT_EQ(s.Logs.LogMaxAge, 0) << "fields after the bad one are not read";
  EXPECT_FALSE(DecodeYAML("settings:\n  ota:\n    pollingInterval: soon\n", s));
  // A plain number where a mapping is expected is an error, not an empty group.
  EXPECT_FALSE(DecodeYAML("settings: 5\n", s));
  Settings round;
  // The two depths differ (3 and 4), so a round trip that swapped them would show.
  round.Logs = {"/var/log/x", "warn", 3, 4};
  round.Common.AutoUpdate = true;
  round.Agent = {"host", 1};
  round.OTA = {"u", 2h};
  Settings back;
  ASSERT_TRUE(DecodeYAML(EncodeYAML(round), back));
  EXPECT_EQ(back, round);
}

TEST_F(ConfigTest, EnvironmentOverridesAreAllOrNothingAndReachTheFile) {
  ::setenv("QORU_OTA_URL", "https://env.example", 1);
  ::setenv("QORU_OTA_POLLING_INTERVAL", "30s", 1);
  ::setenv("QORU_AUTO_UPDATE", "0", 1);
  {
    auto cfg = NewYAMLConfig(paths());
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->GetSettings().OTA.URL, "https://env.example");
    EXPECT_EQ((*cfg)->GetSettings().OTA.PollingInterval, 30s);
    EXPECT_FALSE((*cfg)->GetSettings().Common.AutoUpdate);
    EXPECT_NE(ReadFile(paths().File).find("url: \"https://env.example\""), std::string::npos);
  }
  // The first load wrote the overridden values into the file. Left in place, they would be read
  // back and hide whether the second load fell back to the defaults.
  std::filesystem::remove(paths().File);
  ::setenv("QORU_AGENT_PORT", "not-a-number", 1);
  auto cfg = NewYAMLConfig(paths());
  ASSERT_TRUE(cfg);
  // The address, interval and autoUpdate variables are still set and valid here; the bad port
  // alone brings the defaults back.
  EXPECT_EQ((*cfg)->GetSettings().OTA.URL, "https://ota.qor.example") << "one bad value cancels every override";
  EXPECT_EQ((*cfg)->GetSettings().Agent.Port, 5051);
  EXPECT_TRUE((*cfg)->GetSettings().Common.AutoUpdate);
}

TEST(ApplyEnvironment, EachKindOfBadValueCancelsTheRest) {
  // In turn: trailing text after a number, a number too large for a port, a word that is no
  // accepted boolean, a duration without a unit, and a fraction where a whole number is needed.
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"QORU_AGENT_PORT", "12x"},
           {"QORU_AGENT_PORT", "99999999999"},
           {"QORU_AUTO_UPDATE", "yes"},
           {"QORU_OTA_POLLING_INTERVAL", "5"},
           {"QORU_LOG_DEPTH_IN_MB", "1.5"}}) {
    SCOPED_TRACE(name);
    ::setenv("QORU_AGENT_HOST", "10.1.1.1", 1);
    ::setenv(name, value, 1);
    Settings s;
    EXPECT_FALSE(ApplyEnvironment(s));
    // The host is valid on its own. It must stay empty whichever variable is looked at first, so
    // nothing may be stored until all values have parsed.
    EXPECT_EQ(s.Agent.Host, "");
    ::unsetenv(name);
    ::unsetenv("QORU_AGENT_HOST");
  }
}

TEST_F(ConfigTest, RollbackProbationComesFromTheEnvironmentOnlyAndABadValueSpoilsNothingElse) {
  // A span must be above zero: "0s" and "-5s" parse as durations yet fall back to 10 minutes just
  // like "ten". The refused text is kept in Rejected, from which the main loop later writes its
  // warning.
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    const char* rejected;
  } cases[] = {
      {nullptr, 10min, ""}, {"45s", 45s, ""}, {"1h0m0s", 1h, ""}, {"0s", 10min, "0s"}, {"-5s", 10min, "-5s"}, {"ten", 10min, "ten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // Starting without a file makes the one written in this case comparable as a whole.
    std::filesystem::remove(paths().File);
    ::setenv("QORU_AGENT_HOST", "10.2.2.2", 1);
    if (c.value) ::setenv("QORU_ROLLBACK_PROBATION", c.value, 1);
    else ::unsetenv("QORU_ROLLBACK_PROBATION");
    auto cfg = NewYAMLConfig(paths());
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->GetSettings().Rollback.Probation, c.want);
    EXPECT_EQ((*cfg)->GetSettings().Rollback.Rejected, c.rejected);
    EXPECT_EQ((*cfg)->GetSettings().Agent.Host, "10.2.2.2") << "the other variables stay in force";
    std::string want = kDefaultFile;
    want.replace(want.find("%LOG%"), 5, paths().LogDir);
    // 8 is the length of the text host: "" with its two quotes.
    want.replace(want.find("host: \"\""), 8, "host: \"10.2.2.2\"");
    EXPECT_EQ(ReadFile(paths().File), want) << "the span is never written to the file";
  }
}

TEST_F(ConfigTest, DotenvFillsOnlyWhatTheEnvironmentLacks) {
  // Both names are offered here, but the log level is also set in the real environment, so "info"
  // wins over "warn" while the host comes from this file.
  ASSERT_TRUE(WriteFile(paths().DotEnv, "QORU_AGENT_HOST=10.9.9.9\nQORU_LOG_LEVEL=warn\n"));
  ::setenv("QORU_LOG_LEVEL", "info", 1);
  auto cfg = NewYAMLConfig(paths());
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->GetSettings().Agent.Host, "10.9.9.9");
  EXPECT_EQ((*cfg)->GetSettings().Logs.LogLevel, "info");
}

TEST_F(ConfigTest, SettingsThatCannotBeWrittenFailWithCodedError4) {
  // The settings path is a directory: it can be neither read nor replaced.
  std::filesystem::create_directories(paths().File);
  auto cfg = NewYAMLConfig(paths());
  ASSERT_FALSE(cfg);
  auto* coded = commonerrors::AsCustomError(cfg.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, 4);
}

}  // namespace
}  // namespace updater::config
