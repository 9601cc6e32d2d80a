/*
 * Checks file creation on a real temporary directory, and the exact texts and formats of the small
 * service functions, with log lines caught in a sink. The creation test changes the process-wide
 * umask and puts it back at its end.
 */
#include "agent/internal/common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/test_support.h"

namespace agent::common {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, leaving the permissions and the special bits for comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CheckOrCreateFile, CreatesMissingDirectoriesAndFileOnce) {
  tests::support::TempDir tmp("paths");
  const fs::path& root = tmp.Path();
  // A fixed umask makes the modes predictable: 022 removes only write permission for group and
  // others, which neither 0750 nor 0600 grants.
  const mode_t old = ::umask(022);
  fs::path file = root / "a" / "b" / "config.yml";

  auto created = CheckOrCreateFile(file.string());
  ASSERT_TRUE(created) << created.error().Text();
  // Two levels of result: the outer one says whether the call worked, the inner one whether the
  // file was there before.
  EXPECT_FALSE(*created);
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(root / "a"), 0750);  // every missing level, not just the last
  EXPECT_EQ(modeOf(root / "a" / "b"), 0750);

  auto again = CheckOrCreateFile(file.string());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);

  // A parent that is a regular file cannot hold the settings file.
  auto bad = CheckOrCreateFile((file / "x.yml").string());
  EXPECT_FALSE(bad);

  ::umask(old);
}

TEST(ServiceFunctions, TextsAndForms) {
  EXPECT_EQ(GetConfigDir(), "/etc/qor/agent");
  EXPECT_EQ(GetLogDir(), "/var/log/qor/agent");
  EXPECT_STREQ(kAgentVersion, "0.2.2.0");
  const std::string tz = GetLocalTimezone();  // "+03:00"
  ASSERT_EQ(tz.size(), 6u) << tz;
  EXPECT_TRUE((tz[0] == '+' || tz[0] == '-') && tz[3] == ':') << tz;
  // Skipping the sign, the first character that is not a digit must be the colon at index 3.
  EXPECT_EQ(tz.find_first_not_of("0123456789", 1), 3u) << tz;
  EXPECT_EQ(tz.find_first_not_of("0123456789", 4), std::string::npos) << tz;
  auto t = GetCurrentTimeSec();
  EXPECT_EQ(t, std::chrono::floor<std::chrono::seconds>(t));

  auto sink = std::make_shared<logger::CaptureSink>();
  auto log = logger::Logger::New({logger::Logger::WithSink(sink)});
  HandleServiceControlError(runtime::Error("Failed to stop QOR: Agent: Unknown action x"), log);
  HandleRunError(runtime::Error("boom"), log);
  EXPECT_EQ(sink->Messages("error"),
            (std::vector<std::string>{"Ошибка управления сервисом: Failed to stop QOR: Agent: Unknown action x",
                                      "Ошибка выполнения сервиса: boom"}));
}

}  // namespace
}  // namespace agent::common
