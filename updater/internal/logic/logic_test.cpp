/*
 * Tests the update logic from its pure steps up to complete checks, installations and rollbacks.
 * LogicTest swaps the agent and OTA connectors for TestAgent and TestServer in memory and puts
 * shell scripts for sudo, dpkg, dpkg-query and systemctl first in PATH; the last three append
 * their command lines to calls.log, which tests compare with the expected calls. RollbackTest adds
 * a manual clock and real .deb files, so a probation of ten minutes passes without waiting. A
 * typical case calls logic(), getUpdates(), processUpdate() and then probationStep(), in that
 * order.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/pkg/helpers/digest.h"
#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/runtime/process.h"
#include "tests/support/test_support.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/internal/logic/logic.h"

namespace updater::logic {
namespace {

namespace fs = std::filesystem;
using agent::runtime::Context;
using otaclient::OtaInstance;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;

// Taken from the build, so that the default packages fit the machine the tests run on; "mips"
// plays the foreign architecture.
const std::string kArch = common::BuildArchitecture();
constexpr int64_t kMiB = 1048576;

// Level 0 lets debug lines through; the main loop test looks for one.
agent::logger::LoggerPtr newLog(const std::shared_ptr<agent::logger::CaptureSink>& sink) {
  return agent::logger::Logger::New({agent::logger::Logger::UpdaterFlavor(), agent::logger::Logger::WithLevel(0),
                                     agent::logger::Logger::WithSink(sink)});
}

// The closing quote is part of the search, so a message that merely begins with the text does not
// count. The text must be in its JSON form, with quotes inside it escaped.
bool logged(const std::shared_ptr<agent::logger::CaptureSink>& sink, const std::string& msg) {
  return sink->Text().find("\"msg\":\"" + msg + "\"") != std::string::npos;
}

// The default MD5 is 32 hex digits in mixed case and the default size is not zero, so such a
// package passes filterUpdates unless a test spoils one of them.
OtaInstance pkg(std::string name, std::string version, std::string link, std::vector<std::string> archs = {kArch},
                std::string md5 = "0123456789abcdef0123456789ABCDEF", int64_t size = 10) {
  OtaInstance p;
  p.PackageName = std::move(name);
  p.VersionName = std::move(version);
  p.Meta_.Media_.MediaLink = std::move(link);
  p.Meta_.Media_.Md5Hash = std::move(md5);
  p.Meta_.Media_.Size = size;
  p.Meta_.Media_.SupportedPlatforms = {{{"linux"}, {}, std::move(archs)}};
  return p;
}

TEST(Selection, KeyNamesTheKindWithSortedPlatformsAndFormat) {
  auto p = pkg("qora agent", "1", "https://x/a.deb");
  // The platform entries are merged before sorting: linux, android and aix become "aix android
  // linux", and arm, amd64 and arm64 become "amd64 arm arm64".
  p.Meta_.Media_.SupportedPlatforms = {{{"linux", "android"}, {}, {"arm", "amd64"}}, {{"aix"}, {}, {"arm64"}}};
  EXPECT_EQ(generateKey(p), "qora agent|[aix android linux]|[amd64 arm arm64]|deb");
  p.Meta_.Media_.SupportedPlatforms.clear();
  // A .zip is no known package format, which leaves the part after the last bar empty.
  p.Meta_.Media_.MediaLink = "https://x/a.zip";
  EXPECT_EQ(generateKey(p), "qora agent|[]|[]|");
}

TEST(Selection, NewestPerKindFirstOnTiesAndUnusableListingsSkipped) {
  auto sink = std::make_shared<agent::logger::CaptureSink>();
  auto log = newLog(sink);
  // 0.2.10 must beat 0.2.9, so versions are compared number by number and not as text.
  std::vector<OtaInstance> list{
      pkg("qora", "0.2.9", "https://x/a1.deb"),
      pkg("qora", "0.2.10", "https://x/a2.deb"),
      pkg("qora", "0.2.10", "https://x/a3.deb"),  // equal: the first stays
      pkg("qora", "0.3.0", "https://x/a.rpm"),    // another format is another kind
      pkg("qoru", "9.9.9", "https://x/u0.deb", {kArch}, ""),           // no MD5
      pkg("qoru", "9.9.8", "https://x/u1.deb", {kArch}, "xyz"),        // not hex
      pkg("qoru", "9.9.7", "https://x/u2.deb", {kArch}, std::string(32, 'a'), 0),  // no size
      pkg("qoru", "0.2.4", "https://x/u3.deb"),
  };
  auto kept = filterUpdates(list, log);
  // Eight listings shrink to three: the qora debs collapse into 0.2.10, the rpm stands alone as
  // its own kind, and of the four qoru entries just 0.2.4 has a usable MD5 and size.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Meta_.Media_.MediaLink, "https://x/a2.deb");
  EXPECT_EQ(kept[1].Meta_.Media_.MediaLink, "https://x/a.rpm");
  // Unusable listings must go before versions are compared. Otherwise 9.9.9 would win its kind
  // first and then be dropped, leaving the updater without an offer.
  EXPECT_EQ(kept[2].Meta_.Media_.MediaLink, "https://x/u3.deb") << "a broken newer listing hides no valid one";
  EXPECT_TRUE(logged(sink, "Пакет qoru версии 9.9.9 пропущен: MD5 \\\"\\\""));
  EXPECT_TRUE(logged(sink, "Пакет qoru версии 9.9.7 пропущен: размер 0"));
}

TEST(Selection, FindInstanceByProduct) {
  auto log = newLog(std::make_shared<agent::logger::CaptureSink>());
  const common::ProductInfo agent020{"", "linux", kArch, "0.2.0"};
  // A match needs the product, platform and format to fit and the offered version to be strictly
  // newer. In a.deb.zip the last extension counts, so it has no format.
  struct Case {
    const char* name;
    OtaInstance p;
    common::ProductInfo installed;
    bool want;
  } cases[] = {
      {"newer fits", pkg("qora", "0.2.1", "https://x/a.deb"), agent020, true},
      {"equal version", pkg("qora", "0.2.0", "https://x/a.deb"), agent020, false},
      {"older version", pkg("qora", "0.1.9", "https://x/a.deb"), {"", "linux", kArch, "0.3.0"}, false},
      {"other format", pkg("qora", "0.2.1", "https://x/a.rpm"), agent020, false},
      {"no format", pkg("qora", "0.2.1", "https://x/a.deb.zip"), agent020, false},
      {"other architecture", pkg("qora", "0.2.1", "https://x/a.deb", {"mips"}), agent020, false},
      {"other product", pkg("qoru", "0.2.1", "https://x/a.deb"), agent020, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findInstanceByProduct(c.p, kAgentKey, c.installed, "deb", log);
    EXPECT_EQ(got.has_value(), c.want);
    // The matches in this table offer version 0.2.1 with the default size of 10.
    if (got) {
      EXPECT_EQ(got->Meta.URL, c.p.Meta_.Media_.MediaLink);
      EXPECT_EQ(got->Meta.Size, 10);
      EXPECT_EQ(got->VersionName, "0.2.1");
    }
  }
  // The meta's type names the product too; media platforms win over the meta's.
  auto typed = pkg("agent package", "0.2.1", "https://x/a.deb", {"mips"});
  // The package name does not hold "qora", so the match has to come from this type.
  typed.Meta_.Type = "qora";
  typed.Meta_.SupportedPlatforms = {{{"linux"}, {}, {kArch}}};
  // The media list names just mips and hides the fitting list in the meta. Once it is cleared, the
  // meta's list counts and the same package matches.
  EXPECT_FALSE(findInstanceByProduct(typed, kAgentKey, agent020, "deb", log));
  typed.Meta_.Media_.SupportedPlatforms.clear();
  EXPECT_TRUE(findInstanceByProduct(typed, kAgentKey, agent020, "deb", log));
}

TEST(Download, FileNameIsCheckedAfterDecoding) {
  // Checks apply to the decoded name: %2E%2E turns into "..", ..%2Fetc%2Fx.deb gains slashes and
  // a%00.deb gains a NUL. A broken escape such as %zz or a lone % is refused too, and so is
  // ".deb", which has nothing before the extension. The query and the fragment are not part of the
  // name.
  struct Case {
    const char* link;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://ota.example/files/qor-agent_0.2.3_armhf.deb", "qor-agent_0.2.3_armhf.deb"},
      {"https://ota.example/files/qor%20agent.deb?x=1#frag", "qor agent.deb"},
      {"/relative/path/a.deb", "a.deb"},
      {"https://ota.example/files/", nullptr},
      {"https://ota.example", nullptr},
      {"https://ota.example/files/..", nullptr},
      {"https://ota.example/files/%2E%2E", nullptr},
      {"https://ota.example/files/.", nullptr},
      {"https://ota.example/files/..%2Fetc%2Fx.deb", nullptr},
      {"https://ota.example/files/a%00.deb", nullptr},
      {"https://ota.example/files/a%zz.deb", nullptr},
      {"https://ota.example/files/a.deb%", nullptr},
      {"https://ota.example/files/a.rpm", nullptr},
      {"https://ota.example/files/.deb", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = DownloadFileName(c.link, "deb");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(Download, CacheCheckOutcomes) {
  auto sink = std::make_shared<agent::logger::CaptureSink>();
  auto log = newLog(sink);
  TempDir dir;
  // Three MiB is enough to tell a file that can be resumed from one that is too short to resume.
  const std::string content(3 * kMiB, 'p');
  ASSERT_TRUE(WriteFile(dir / "whole", content));
  const std::string md5 = *agent::helpers::FileDigestHex((dir / "whole").string(), agent::helpers::DigestKind::MD5);
  std::string upper = md5;
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With 3 MiB present of 5 expected, the download resumes at 3 - 1 = 2 MiB. With exactly 1 MiB
  // present, stepping back leaves nothing, so the file is deleted and the offset is 0. "kept"
  // tells whether the file is still there after the check; for the missing file it is false from
  // the start.
  struct Case {
    const char* name;
    int64_t have;  // -1: no file
    int64_t expected;
    std::string md5;
    bool valid;
    int64_t offset;
    bool kept;
  } cases[] = {
      {"missing", -1, 3 * kMiB, md5, false, 0, false},
      {"right size and MD5", 3 * kMiB, 3 * kMiB, md5, true, 0, true},
      {"MD5 case ignored", 3 * kMiB, 3 * kMiB, upper, true, 0, true},
      {"right size wrong MD5", 3 * kMiB, 3 * kMiB, std::string(32, '0'), false, 0, false},
      {"partial 3 MiB", 3 * kMiB, 5 * kMiB, md5, false, 2 * kMiB, true},
      {"partial 1 MiB", kMiB, 5 * kMiB, md5, false, 0, false},
      {"tiny", 10, 5 * kMiB, md5, false, 0, false},
      {"larger than expected", 3 * kMiB, 2 * kMiB + 5, md5, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "qor-agent.deb";
    // Cases that keep the file would otherwise hand it on to the next one.
    fs::remove(path);
    if (c.have >= 0) {
      ASSERT_TRUE(WriteFile(path, content.substr(0, static_cast<size_t>(c.have))));
    }
    // An unreadable neighbour must not matter: only the target is read.
    fs::create_directories(dir / "neighbour.deb");
    auto got = isValidUpdate(path.string(), c.expected, c.md5, log);
    EXPECT_EQ(got.Valid, c.valid);
    EXPECT_EQ(got.Offset, c.offset);
    EXPECT_EQ(fs::exists(path), c.kept);
  }
  // 2097152 is the 2 MiB from the partial case.
  EXPECT_TRUE(logged(sink, "Файл qor-agent.deb частично загружен, продолжаем с 2097152 байт"));
  EXPECT_TRUE(logged(sink, "Файл qor-agent.deb больше ожидаемого размера, загрузка с начала"));
}

// ---- the logic with its seams served from memory ----

// The agent as the logic sees it, answering from fields.
struct TestAgent final : IAgentClient {
  // Taken by set() and both queries. Tests that assign version or token directly do so while no
  // main loop is running.
  std::mutex mu;  // the main loop's tests change the agent while the loop runs
  std::optional<std::string> version;  // nullopt: unreachable
  std::string token = "agent-token";
  // Atomic, since it is read without the mutex in PongCount().
  std::atomic<uint64_t> pongs{0};
  // Plain integers: the test that checks them reads them after the loop's thread has been joined.
  int monitoringStarts = 0, monitoringStops = 0;
  void set(std::optional<std::string> v) {
    std::lock_guard lk(mu);
    version = std::move(v);
  }
  agent::runtime::Result<AgentSoftwareInfo> GetInfo(const Context&) override {
    std::lock_guard lk(mu);
    // An unset version makes both queries fail alike, so the logic asks dpkg-query and goes on
    // with an empty token.
    if (!version) return agent::runtime::Fail(commonerrors::ErrUnknownGrpc());
    return AgentSoftwareInfo{"qor-agent", "", "", *version};
  }
  uint64_t PongCount() const override { return pongs.load(); }
  agent::runtime::Result<AgentOtaSettings> GetOTAConnectionSettings(const Context&) override {
    std::lock_guard lk(mu);
    if (!version) return agent::runtime::Fail(commonerrors::ErrUnknownGrpc());
    return AgentOtaSettings{"", 0, "", token};
  }
  agent::runtime::Status StartMonitoring() override {
    ++monitoringStarts;
    return agent::runtime::Ok();
  }
  void StopMonitoring() override { ++monitoringStops; }
};

// A package server in memory: the list and the files by address; records the tokens it saw.
struct TestServer {
  std::vector<OtaInstance> list;
  std::map<std::string, std::string> files;
  // One entry for each OTA client built, added by the fixture's connector, not one for each
  // request.
  std::vector<std::string> tokens;
  // One entry for each GetFile call, so an empty list proves that nothing was downloaded.
  std::vector<int64_t> offsets;
};

struct TestOta final : otaclient::IClient {
  TestServer* srv;
  agent::runtime::Result<otaclient::OtaInstances> GetUpdates(const Context&) override {
    return otaclient::OtaInstances{srv->list};
  }
  agent::runtime::Status GetFile(const Context&, const std::string& url, const std::string& path, int64_t offset,
                                 int64_t) override {
    // Just recorded: the whole content is written whatever the offset. The files served here are
    // far below 1 MiB, so a download starts at 0.
    srv->offsets.push_back(offset);
    auto it = srv->files.find(url);
    // An address missing from the map acts like a file the server does not have.
    if (it == srv->files.end()) return agent::runtime::Fail("404");
    if (!WriteFile(path, it->second)) return agent::runtime::Fail("write");
    return agent::runtime::Ok();
  }
};

class FixedConfig final : public config::IConfig {
 public:
  // Public, and shared with the logic through a pointer, so a test can change a setting and the
  // next read by the logic sees it.
  config::Settings s;
  const config::Settings& GetSettings() const override { return s; }
  bool Load() override { return true; }
  agent::runtime::Status Save() override { return agent::runtime::Ok(); }
  void Lock() override {}
  void Unlock() override {}
};

class LogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools are found through PATH, which SetUp replaces for the whole process, so TearDown
    // needs the old value.
    savedPath_ = std::getenv("PATH");
    // sudo simply runs its arguments, so a call made through it lands in the dpkg script below.
    // There an unset FAKE_DPKG_FAIL_ON becomes "//", which the package paths do not hold, and
    // nothing fails on its account.
    tool("sudo", "exec \"$@\"\n");
    // FAKE_DPKG_FAIL_ON: dpkg fails for a package path holding this text.
    tool("dpkg", "printf '%s\\n' \"dpkg $*\" >> \"$FAKE_LOG\"\n"
                 "case \"$2\" in *\"${FAKE_DPKG_FAIL_ON:-//}\"*) exit 1 ;; esac\n"
                 "exit \"${FAKE_DPKG_RC:-0}\"\n");
    tool("systemctl", "printf '%s\\n' \"systemctl $*\" >> \"$FAKE_LOG\"\nexit 0\n");
    // FAKE_QUERY_OUT serves as the printf format, so the \t and \n that the cases spell out become
    // a real tab and newline.
    tool("dpkg-query", "printf '%s\\n' \"dpkg-query $*\" >> \"$FAKE_LOG\"\nprintf \"$FAKE_QUERY_OUT\"\nexit \"${FAKE_QUERY_RC:-0}\"\n");
    ::setenv("PATH", (bin_.Str() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LOG", (dir_ / "calls.log").c_str(), 1);
    // Clears what an earlier test in the same process may have left set.
    for (const char* v : {"FAKE_DPKG_RC", "FAKE_QUERY_RC", "FAKE_QUERY_OUT", "FAKE_DPKG_FAIL_ON"}) ::unsetenv(v);
    cnf_->s.Common.AppDir = (dir_ / "app").string();
    // Short, so that a main loop test sees several ticks within a second.
    cnf_->s.OTA.PollingInterval = std::chrono::milliseconds(100);
    opts_.ConnectAgent = [this](const std::string& addr, const MonitoringTimings&, const agent::logger::LoggerPtr&)
        -> agent::runtime::Result<std::shared_ptr<IAgentClient>> {
      addresses_.push_back(addr);
      // Shares ownership with agent_, so the connection made for monitoring and those made for
      // checks all reach the same TestAgent and its counters.
      return std::shared_ptr<IAgentClient>(agent_, agent_.get());
    };
    opts_.ConnectOta = [this](const config::Settings&, const std::string& token, const agent::logger::LoggerPtr&) {
      // Recorded when the client is built: the list and each download add an entry of their own.
      srv_.tokens.push_back(token);
      ++otaConnects_;
      auto c = std::make_unique<TestOta>();
      c->srv = &srv_;
      return std::unique_ptr<otaclient::IClient>(std::move(c));
    };
    opts_.Installer.InstallLog = (dir_ / "log/upd.log").string();
    opts_.Installer.TempDir = dir_.Str();
    // Off by default, as a package tool running on the test machine would otherwise make
    // installations refuse to start.
    opts_.Installer.GuardRunningTool = false;
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }
  void tool(const std::string& name, const std::string& body) {
    ASSERT_TRUE(WriteFile(bin_ / name, "#!/bin/sh\n" + body));
    ::chmod((bin_ / name).c_str(), 0755);
  }
  std::string calls() const { return ReadFile(dir_ / "calls.log"); }
  // A package served by the test server, listed with its real size and MD5.
  OtaInstance served(const std::string& name, const std::string& version, const std::string& file,
                     const std::string& content) {
    // Registers the content under its address and returns a matching listing; the caller still has
    // to put that listing into srv_.list. The content goes through a temporary file because the
    // digest helper reads files.
    const std::string url = "https://ota.test/files/" + file;
    srv_.files[url] = content;
    TempDir t;
    WriteFile(t / "f", content);
    auto md5 = *agent::helpers::FileDigestHex((t / "f").string(), agent::helpers::DigestKind::MD5);
    return pkg(name, version, url, {kArch}, md5, static_cast<int64_t>(content.size()));
  }
  // opts_ is copied here, so changes to it must come before this call. The package format is set
  // by hand, since it is normally chosen in MainLoop, which tests calling getUpdates directly do
  // not run.
  std::unique_ptr<UpdaterLogic> logic(Context ctx = Context::Background()) {
    auto l = UpdaterLogic::NewUpdaterLogic(ctx, cnf_, nullptr, log_, opts_);
    EXPECT_TRUE(l);
    (*l)->setPkgFormat("deb");
    return std::move(*l);
  }

  TempDir bin_{"qor-bin"}, dir_{"qor-logic"};
  std::string savedPath_;
  std::shared_ptr<FixedConfig> cnf_ = std::make_shared<FixedConfig>();
  std::shared_ptr<TestAgent> agent_ = std::make_shared<TestAgent>();
  TestServer srv_;
  std::vector<std::string> addresses_;
  std::atomic<int> otaConnects_{0};  // read by a test while the main loop runs
  Options opts_;
  // Declared before log_, because members are initialised in this order and log_ is built on this
  // sink.
  std::shared_ptr<agent::logger::CaptureSink> sink_ = std::make_shared<agent::logger::CaptureSink>();
  agent::logger::LoggerPtr log_ = newLog(sink_);
};

TEST_F(LogicTest, CheckFetchesTheNewestFittingPackagesAndInstallsUpdaterFirst) {
  agent_->version = "0.2.2.0";
  cnf_->s.Agent.Port = 5051;
  // Both updater packages are of one kind, so filterUpdates passes on just 0.2.4.0. The test needs
  // helpers::kVersion to be lower than that.
  srv_.list = {served("qora agent", "0.2.3.0", "qor-agent_0.2.3.0.deb", "agent-bytes"),
               served("qoru updater", "0.2.3.0", "qor-updater_0.2.3.0.deb", "same-version"),
               served("qoru updater", "0.2.4.0", "qor-updater_0.2.4.0.deb", "updater-bytes")};
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_EQ(addresses_.back(), "127.0.0.1:5051");
  EXPECT_EQ(srv_.tokens, std::vector<std::string>(3, "agent-token")) << "the list and both downloads";
  EXPECT_TRUE(l->gotUpdates().QORA.Flag);
  EXPECT_EQ(l->gotUpdates().QORA.FileName, "qor-agent_0.2.3.0.deb");
  EXPECT_TRUE(l->gotUpdates().Updater.Flag);
  EXPECT_EQ(l->gotUpdates().Updater.Version, "0.2.4.0");
  EXPECT_EQ(ReadFile(fs::path(l->cacheDir()) / "qor-updater_0.2.4.0.deb"), "updater-bytes");

  ASSERT_TRUE(l->processUpdate());
  const std::string cache = l->cacheDir();
  // Comparing the full text also pins the order: the updater's package and the restart of its
  // service come first, and the agent's package, which brings no systemctl call, comes last.
  EXPECT_EQ(calls(), "dpkg -i " + cache + "/qor-updater_0.2.4.0.deb\nsystemctl is-active --quiet qor-updater\n"
                     "systemctl restart qor-updater\nsystemctl status qor-updater --no-pager\n"
                     "dpkg -i " + cache + "/qor-agent_0.2.3.0.deb\n");
  EXPECT_FALSE(l->gotUpdates().QORA.Flag);
  EXPECT_FALSE(l->gotUpdates().Updater.Flag);

  // The next check finds the cached files valid: nothing is fetched again, and the token is
  // asked for anew.
  agent_->token = "fresh-token";
  srv_.offsets.clear();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_TRUE(srv_.offsets.empty());
  EXPECT_EQ(srv_.tokens.back(), "fresh-token");
}

TEST_F(LogicTest, AFailedUpdaterInstallationKeepsTheAgentForLaterAndIsRetried) {
  agent_->version = "0.2.2.0";
  srv_.list = {served("qora", "0.2.3.0", "qor-agent.deb", "a"), served("qoru", "0.2.4.0", "qor-updater.deb", "u")};
  ::setenv("FAKE_DPKG_RC", "1", 1);
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_FALSE(l->processUpdate());
  // The agent's dpkg line is missing because processUpdate returned at the updater's failure.
  EXPECT_EQ(calls(), "dpkg -i " + l->cacheDir() + "/qor-updater.deb\n");
  EXPECT_TRUE(logged(sink_, "Ошибка выполнения обновления Обновления Агента QOR exit status 1"));
  // The agent's flag was not reached, so its package stays ready to install.
  EXPECT_TRUE(l->gotUpdates().QORA.Flag);
  ::unsetenv("FAKE_DPKG_RC");
  ASSERT_TRUE(l->getUpdates());
  EXPECT_TRUE(l->gotUpdates().Updater.Flag) << "the same package is found again and its cached file passes";
}

TEST_F(LogicTest, WrongMd5AfterDownloadLeavesTheProductUnflagged) {
  agent_->version = "0.2.2.0";
  auto p = served("qora", "0.2.3.0", "qor-agent.deb", "good");
  // Both texts are 4 bytes long, so the size check passes and the MD5 alone refuses the file.
  srv_.files[p.Meta_.Media_.MediaLink] = "evil";  // same size, other content
  srv_.list = {p};
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_FALSE(l->gotUpdates().QORA.Flag);
  // A file that fails after the download must not stay in the cache.
  EXPECT_FALSE(fs::exists(fs::path(l->cacheDir()) / "qor-agent.deb"));
  // With no flag set there is nothing to do, and that counts as success.
  EXPECT_TRUE(l->processUpdate());
  EXPECT_EQ(calls(), "");
}

TEST_F(LogicTest, AnUnsafeDownloadNameWritesNothing) {
  agent_->version = "0.2.2.0";
  auto p = served("qora", "0.2.3.0", "x.deb", "bytes");
  srv_.files.clear();
  // Decodes to ../../escape.deb, which seen from app/installers would land right in dir_. The
  // address is served, so a fetch that was tried would succeed and leave the file behind.
  p.Meta_.Media_.MediaLink = "https://ota.test/files/..%2F..%2Fescape.deb";
  srv_.files[p.Meta_.Media_.MediaLink] = "bytes";
  srv_.list = {p};
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_FALSE(l->gotUpdates().QORA.Flag);
  // Empty offsets show that the name was refused before the download began.
  EXPECT_TRUE(srv_.offsets.empty());
  EXPECT_FALSE(fs::exists(dir_ / "escape.deb"));
  EXPECT_FALSE(fs::exists(dir_ / "app/escape.deb"));
}

TEST_F(LogicTest, AgentVersionFromThePackageDatabaseWhenTheAgentIsDown) {
  // The agent's version is left unset in this test, so each check has to ask the package database.
  srv_.list = {served("qora", "0.2.2.0", "qor-agent.deb", "a")};
  struct Case {
    const char* name;
    const char* out;
    const char* rc;
    bool flagged;  // a 0.2.2.0 package is newer than what was found
  } cases[] = {
      {"installed older", "qor-agent\\t0.2.1.0-1\\n", "0", true},
      {"installed same", "qor-agent\\t0.2.2.0-1\\n", "0", false},
      {"not installed", "", "1", true},
      {"known without version", "qor-agent\\t\\n", "0", true},
      {"database broken", "", "2", false},
      {"garbage", "what\\n", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("FAKE_QUERY_OUT", c.out, 1);
    ::setenv("FAKE_QUERY_RC", c.rc, 1);
    // A new logic for each case, since products_ would otherwise carry the version found in the
    // previous one.
    auto l = logic();
    ASSERT_TRUE(l->getUpdates());
    EXPECT_EQ(l->gotUpdates().QORA.Flag, c.flagged);
    EXPECT_EQ(srv_.tokens.back(), "") << "no agent: the OTA client's built-in token";
  }
  EXPECT_NE(calls().find("dpkg-query -W qor-agent\n"), std::string::npos);
}

TEST_F(LogicTest, MainLoopTicksUntilStoppedAndStopsTheMonitoring) {
  agent_->version = "0.2.2.0";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto l = logic(ctx);
  agent::runtime::Status result;
  std::thread loop([&] { result = l->MainLoop(); });
  // The list is empty, so a check builds one OTA client and no more; a second client proves a
  // second tick.
  EXPECT_TRUE(tests::support::WaitUntil([&] { return otaConnects_.load() >= 2; }, std::chrono::seconds(10)));
  cancel();
  loop.join();
  EXPECT_TRUE(result);
  // One start and one stop, although each check opens a connection of its own.
  EXPECT_EQ(agent_->monitoringStarts, 1);
  EXPECT_EQ(agent_->monitoringStops, 1);
  EXPECT_TRUE(logged(sink_, "Выбран формат пакетов обновления: deb")) << "dpkg works through the stand-in";
}

// ---- rollback of a failed agent update ----

TEST(Rollback, ProbationDecisionsFollowTheClockAndWhatTheAgentShowed) {
  agent::runtime::ManualTime clock;
  const MonoTime t0 = clock.Mono();
  using std::chrono::seconds;
  auto at = [&](int s) { return t0 + seconds(s); };
  Probation base;
  base.Version = "0.2.3.0";
  base.Previous = "0.2.2.0";
  // The span ends at 600 s and the first probe is due at 5 s, both counted from t0.
  base.Deadline = at(600);
  base.NextProbe = at(5);
  struct Case {
    const char* name;
    int now;
    bool ponged;
    std::optional<std::string> reported;
    ProbationStep step;
    int wake;  // for Wait
    ProbationFailure why;
  } cases[] = {
      {"nothing yet, probe not due", 0, false, std::nullopt, ProbationStep::Wait, 5, {}},
      {"probe due", 5, false, std::nullopt, ProbationStep::Probe, 0, {}},
      {"pongs alone are not enough", 4, true, std::nullopt, ProbationStep::Wait, 5, {}},
      {"old version reported", 4, true, "0.2.2.0", ProbationStep::Wait, 5, {}},
      {"new version with pongs", 4, true, "0.2.3.0", ProbationStep::Passed, 0, {}},
      {"new version, equal text form", 4, true, "0.2.3", ProbationStep::Passed, 0, {}},
      {"healthy at the very end still passes", 600, true, "0.2.3.0", ProbationStep::Passed, 0, {}},
      {"silent to the end", 600, false, std::nullopt, ProbationStep::RollBack, 0, ProbationFailure::NoAnswer},
      {"answering pings, never asked", 601, true, std::nullopt, ProbationStep::RollBack, 0, ProbationFailure::NoAnswer},
      {"wrong version to the end", 600, true, "0.2.2.0", ProbationStep::RollBack, 0, ProbationFailure::WrongVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probation p = base;
    p.Ponged = c.ponged;
    p.Reported = c.reported;
    auto d = DecideProbation(at(c.now), p);
    EXPECT_EQ(d.Step, c.step);
    // The wake time is compared for Wait alone, and the reason further down for RollBack alone.
    if (c.step == ProbationStep::Wait) {
      EXPECT_EQ(d.At, at(c.wake));
    }
    if (c.step == ProbationStep::RollBack) {
      EXPECT_EQ(d.Why, c.why);
    }
  }
  // A probe later than the deadline waits only until the deadline.
  Probation late = base;
  // The probe at 900 s lies behind the deadline, so the wait is cut to 600 s and the verdict is
  // not late.
  late.NextProbe = at(900);
  EXPECT_EQ(DecideProbation(at(100), late).At, at(600));
  // Once going back, only the next attempt counts, whatever the agent shows now.
  Probation back = base;
  back.RollingBack = true;
  back.Why = ProbationFailure::WrongVersion;
  back.NextAttempt = at(660);
  // A healthy agent does not stop a rollback once it is decided: at 630 s the step still waits for
  // the attempt at 660 s.
  back.Ponged = true;
  back.Reported = "0.2.3.0";
  EXPECT_EQ(DecideProbation(at(630), back).Step, ProbationStep::Wait);
  EXPECT_EQ(DecideProbation(at(630), back).At, at(660));
  EXPECT_EQ(DecideProbation(at(660), back).Step, ProbationStep::RollBack);
  EXPECT_EQ(DecideProbation(at(660), back).Why, ProbationFailure::WrongVersion);
}

TEST(Rollback, RetryPausesDoubleUpToTenMinutes) {
  using std::chrono::seconds;
  // The pause is 30 s doubled for each further attempt: the fifth gives 30 * 16 = 480 s, the sixth
  // would give 960 s and is cut to 600 s. The fortieth guards against overflow, as 39 doublings do
  // not fit into 64-bit nanoseconds.
  const std::pair<int, seconds> cases[] = {{1, seconds(30)}, {2, seconds(60)}, {3, seconds(120)},
                                           {5, seconds(480)}, {6, seconds(600)}, {40, seconds(600)}};
  for (const auto& [attempts, want] : cases) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(RollbackRetryPause(attempts, seconds(30)), want);
  }
}

TEST(Rollback, StateFileIsReadToleratingGarbage) {
  RollbackState full{"0.2.3.0", RollbackState::Pending{"0.2.4.0", "0.2.2.0", "qor-agent_0.2.2.0.deb"}};
  const std::string text = EncodeRollbackState(full);
  EXPECT_EQ(text,
            "{\"failed_version\":\"0.2.3.0\",\"probation\":{\"version\":\"0.2.4.0\",\"previous\":\"0.2.2.0\","
            "\"kept_file\":\"qor-agent_0.2.2.0.deb\"}}\n");
  std::string problem;
  EXPECT_EQ(DecodeRollbackState(text, &problem), full);
  EXPECT_EQ(problem, "");
  // Empty members leave no key behind, so a state without a failure or a probation is a bare
  // object.
  EXPECT_EQ(EncodeRollbackState({}), "{}\n");
  // Bad input gives a default state and a reason instead of an error. The parts are judged
  // separately: the kept file with a path costs the probation, while the failed version 1.0 beside
  // it survives. The last text is valid JSON padded with 70000 spaces, so it falls by its size
  // alone.
  struct Case {
    const char* name;
    std::string text;
    RollbackState want;
  } cases[] = {
      {"empty", "", {}},
      {"binary", std::string("\x00\xff\x13", 3), {}},
      {"truncated", text.substr(0, text.size() / 2), {}},
      {"not an object", "[\"0.2.3.0\"]", {}},
      {"wrong type", "{\"failed_version\":23}", {}},
      {"not a version", "{\"failed_version\":\"$(reboot)\"}", {}},
      {"kept file with a path", "{\"failed_version\":\"1.0\",\"probation\":{\"version\":\"1.1\",\"previous\":\"1.0\","
                                "\"kept_file\":\"../../etc/shadow\"}}",
       {"1.0", std::nullopt}},
      {"probation without version", "{\"probation\":{\"previous\":\"1.0\",\"kept_file\":\"\"}}", {}},
      {"too large", "{\"failed_version\":\"1.0\"," + std::string(70000, ' ') + "}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // The reason has to be filled in for each of these inputs, as the caller has no other sign of
    // what went wrong.
    EXPECT_EQ(DecodeRollbackState(c.text, &why), c.want);
    EXPECT_NE(why, "");
  }
}

// A real package of `name` at `version` (control data only), as dpkg-deb builds it.
std::string makeDeb(const std::string& name, const std::string& version) {
  TempDir stage("qor-deb");
  // A control file is all that dpkg-deb needs; the package installs no files.
  WriteFile(stage / "pkg/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                              "\nArchitecture: all\nMaintainer: t <t@localhost>\nDescription: t\n");
  // --root-owner-group records root as the owner without the test having to run as root.
  auto r = agent::runtime::RunProcess(
      {"dpkg-deb", "--root-owner-group", "--build", (stage / "pkg").string(), (stage / "out.deb").string()});
  EXPECT_TRUE(r && r->exited && r->exitCode == 0);
  return ReadFile(stage / "out.deb");
}

TEST(Rollback, PackageIdentityIsTheUpstreamVersion) {
  TempDir dir;
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {{"0.2.2.0-1", "0.2.2.0"}, {"1:0.2.2.0-rc1-3", "0.2.2.0-rc1"}, {"0.2.2.0", "0.2.2.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(WriteFile(dir / "p.deb", makeDeb("qor-agent", c.version)));
    auto id = ReadPackageIdentity("deb", (dir / "p.deb").string());
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->Name, "qor-agent");
    EXPECT_EQ(id->Version, c.want);
  }
  ASSERT_TRUE(WriteFile(dir / "junk.deb", "not a package"));
  EXPECT_FALSE(ReadPackageIdentity("deb", (dir / "junk.deb").string()));
}

class RollbackTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    // The logic copies opts_, so the clock has to be in place before logic() is called.
    opts_.Time = clock_;
    opts_.ProbeInterval = std::chrono::seconds(5);
    cnf_->s.Rollback.Probation = std::chrono::minutes(10);
    // The agent goes on reporting this version after the installation until a test changes it, and
    // it sends no pongs unless a test counts them up.
    agent_->version = "0.2.2.0";
  }
  // The new version 0.2.3.0 on offer and the old one listed beside it.
  void offerNewAndListOld() {
    // filterUpdates passes on the new package alone; the old one is found in the stored listing
    // when the installed version has to be kept.
    srv_.list = {served("qora agent", "0.2.3.0", "qor-agent_0.2.3.0.deb", newDeb_),
                 served("qora agent", "0.2.2.0", "qor-agent_0.2.2.0.deb", oldDeb_)};
  }
  // Installs the offered agent; the probation begins.
  std::unique_ptr<UpdaterLogic> installed() {
    auto l = logic();
    EXPECT_TRUE(l->getUpdates());
    EXPECT_TRUE(l->gotUpdates().QORA.Flag);
    EXPECT_TRUE(l->processUpdate());
    EXPECT_TRUE(l->onProbation());
    return l;
  }
  // Steps the probation on the manual clock until it ends or `limit` has passed.
  void runProbation(UpdaterLogic& l, std::chrono::seconds limit, const std::function<void()>& each = [] {}) {
    // Moves the clock right to the time the step asks for, so hours of probation take as many
    // turns as there are decisions. The clock may end up past the limit, in which case that last
    // decision has not been made yet.
    const auto end = clock_->Mono() + limit;
    while (l.onProbation() && clock_->Mono() <= end) {
      each();
      auto next = l.probationStep();
      if (next && *next > clock_->Mono()) clock_->Advance(*next - clock_->Mono());
    }
  }
  // These two paths repeat what NewUpdaterLogic derives from the application directory: the kept
  // packages lie beside the cache, not in it.
  std::string cache(const std::string& f) { return (fs::path(dir_ / "app/installers") / f).string(); }
  std::string kept(const std::string& f) { return (dir_ / "app/kept" / f).string(); }

  std::shared_ptr<agent::runtime::ManualTime> clock_ = std::make_shared<agent::runtime::ManualTime>();
  // Real packages, because the kept one is recognised by the name and version inside it, not by
  // its file name. They are built while the fixture is constructed, before SetUp changes PATH.
  std::string oldDeb_ = makeDeb("qor-agent", "0.2.2.0-1");
  std::string newDeb_ = makeDeb("qor-agent", "0.2.3.0-1");
};

TEST_F(RollbackTest, TheInstalledPackageIsKeptFromTheCacheElseFromTheListingElseAWarning) {
  // The first case is the delicate one: the new download will overwrite the old package of the
  // same name, so that one must be copied out of the cache beforehand. A listed name with spaces
  // or letters outside ASCII is not used for the copy, which is then called kept.deb.
  struct Case {
    const char* name;
    bool inCache;  // the old package is in the cache under the new one's file name
    bool listed;
    const char* keptAs;  // nullptr: nothing kept
    const char* listedAs = "qor-agent_0.2.2.0.deb";
  } cases[] = {
      {"from the cache, though the new package has its file name", true, true, "qor-agent.deb"},
      {"from the listing", false, true, "qor-agent_0.2.2.0.deb"},
      {"from the listing, under a plain name of ours", false, true, "kept.deb", "qor agent \xd0\xb2 0.2.2.0.deb"},
      {"nothing to keep", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the cache, the kept package and the state file together, so a case cannot profit
    // from the one before it.
    fs::remove_all(dir_ / "app");
    fs::remove(dir_ / "calls.log");
    sink_->Clear();
    srv_.files.clear();
    srv_.list = {served("qora agent", "0.2.3.0", "qor-agent.deb", newDeb_)};
    if (c.listed) srv_.list.push_back(served("qora agent", "0.2.2.0", c.listedAs, oldDeb_));
    if (c.inCache) {
      // With the old package in the cache and its listed address made unreachable, the cache is
      // the one source left. The updater's package has the same version, so matching by version
      // without the name could pick the wrong file.
      ASSERT_TRUE(WriteFile(cache("qor-agent.deb"), oldDeb_));
      ASSERT_TRUE(WriteFile(cache("qor-updater.deb"), makeDeb("qor-updater", "0.2.2.0-1")));  // same version, other name
      srv_.list.back().Meta_.Media_.MediaLink = "https://ota.test/files/gone.deb";  // the listing cannot serve it
    }
    auto l = installed();
    EXPECT_EQ(ReadFile(cache("qor-agent.deb")), newDeb_) << "the new package is installed";
    EXPECT_EQ(calls(), "dpkg -i " + cache("qor-agent.deb") + "\n");
    const bool warned = logged(sink_,
                               "Пакет установленной версии Агента QOR 0.2.2.0 не найден ни в кеше, ни в списке OTA: "
                               "откат обновления до версии 0.2.3.0 будет невозможен");
    // The warning is expected exactly when nothing could be kept.
    EXPECT_EQ(warned, c.keptAs == nullptr);
    if (c.keptAs) {
      ASSERT_EQ(l->keptFile(), c.keptAs);
      EXPECT_EQ(ReadFile(kept(l->keptFile())), oldDeb_);
      EXPECT_NE(ReadFile(l->statePath()).find(std::string("\"kept_file\":\"") + c.keptAs + "\""), std::string::npos)
          << "the probation on disk names it";
      // Counts the directory entries: an earlier kept package or a half-made copy beside the right
      // one would show.
      EXPECT_EQ(std::distance(fs::directory_iterator(l->keptDir()), fs::directory_iterator()), 1) << "only it";
    } else {
      EXPECT_EQ(l->keptFile(), "");
    }
  }
}

TEST_F(RollbackTest, ASilentAgentIsRolledBackAtTheEndOfTheSpanAndItsVersionIsSkippedAcrossARestart) {
  offerNewAndListOld();
  {
    auto l = installed();
    const std::string keptFile = kept(l->keptFile());
    // The watchdog would restart it; it never answers. Nothing happens before the span ends.
    runProbation(*l, std::chrono::seconds(599));
    // The first run is limited to 599 s and the span ends at 600 s, so the deciding step has not
    // run. The clock already stands at its next wake-up, and the second call then makes the
    // decision.
    EXPECT_TRUE(l->onProbation());
    EXPECT_EQ(calls(), "dpkg -i " + cache("qor-agent_0.2.3.0.deb") + "\n");
    runProbation(*l, std::chrono::seconds(5));
    EXPECT_FALSE(l->onProbation());
    EXPECT_EQ(calls(), "dpkg -i " + cache("qor-agent_0.2.3.0.deb") + "\ndpkg -i " + keptFile + "\n");
    EXPECT_TRUE(logged(sink_, "Обновление Агента QOR до версии 0.2.3.0 отменено (Агент не ответил за 10m0s): "
                              "возвращаем версию 0.2.2.0"))
        << sink_->Text();
    struct stat st {};
    ASSERT_EQ(::stat(l->statePath().c_str(), &st), 0);
    // The mask drops the file type bits; what remains is reading and writing for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The pending probation is gone, while the failed version stays so that later checks skip it.
    EXPECT_EQ(ReadFile(l->statePath()), "{\"failed_version\":\"0.2.3.0\"}\n");
  }
  // A restarted updater still skips the failed version, and takes a newer one.
  fs::remove(dir_ / "calls.log");
  sink_->Clear();
  // A new logic on the same directory reads the state file just as a restarted updater would.
  auto again = logic();
  ASSERT_TRUE(again->getUpdates());
  EXPECT_FALSE(again->gotUpdates().QORA.Flag);
  EXPECT_TRUE(logged(sink_, "Обновление Агента QOR до версии 0.2.3.0 пропущено: обновление до версии 0.2.3.0 было "
                            "отменено откатом"));
  srv_.list.push_back(served("qora agent", "0.2.4.0", "qor-agent_0.2.4.0.deb", makeDeb("qor-agent", "0.2.4.0-1")));
  ASSERT_TRUE(again->getUpdates());
  EXPECT_TRUE(again->gotUpdates().QORA.Flag);
  EXPECT_EQ(again->gotUpdates().QORA.Version, "0.2.4.0");
  // It proves itself: the memory of the failure and the kept package go.
  ASSERT_TRUE(again->processUpdate());
  ASSERT_FALSE(again->keptFile().empty());
  // Each turn adds a pong and reports the new version, which together meet the condition for
  // passing.
  runProbation(*again, std::chrono::seconds(60), [&] {
    agent_->pongs++;
    agent_->set("0.2.4.0");
  });
  EXPECT_FALSE(again->onProbation());
  EXPECT_TRUE(logged(sink_, "Агент QOR версии 0.2.4.0 прошёл испытательный срок"));
  EXPECT_EQ(ReadFile(again->statePath()), "{}\n");
  EXPECT_TRUE(fs::is_empty(again->keptDir()));
  EXPECT_EQ(calls(), "dpkg -i " + cache("qor-agent_0.2.4.0.deb") + "\n") << "no rollback";
}

TEST_F(RollbackTest, AnAgentReportingAnotherVersionIsRolledBackAndAnUnkeptOneIsOnlyReported) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    fs::remove_all(dir_ / "app");
    fs::remove(dir_ / "calls.log");
    sink_->Clear();
    agent_->set("0.2.2.0");
    offerNewAndListOld();
    // Takes the old version off the list. With the cache wiped as well, nothing can be kept.
    if (!keep) srv_.list.pop_back();
    auto l = installed();
    // Pings come back, but the agent that answers is still the old one.
    runProbation(*l, std::chrono::seconds(700), [&] { agent_->pongs++; });
    EXPECT_FALSE(l->onProbation());
    if (keep) {
      EXPECT_TRUE(logged(sink_, "Обновление Агента QOR до версии 0.2.3.0 отменено (Агент сообщает версию 0.2.2.0 "
                                "вместо 0.2.3.0): возвращаем версию 0.2.2.0"));
      EXPECT_NE(calls().find("dpkg -i " + kept("qor-agent_0.2.2.0.deb") + "\n"), std::string::npos);
    } else {
      EXPECT_TRUE(logged(sink_, "Обновление Агента QOR до версии 0.2.3.0 не удалось (Агент сообщает версию 0.2.2.0 "
                                "вместо 0.2.3.0); откат на версию 0.2.2.0 невозможен: её пакет не сохранён"));
      EXPECT_EQ(calls(), "dpkg -i " + cache("qor-agent_0.2.3.0.deb") + "\n");
    }
    // The version counts as failed even without a way back, so later checks do not install it
    // again.
    EXPECT_EQ(l->rollbackState().FailedVersion, "0.2.3.0");
  }
}

TEST_F(RollbackTest, AFailedDpkgRollsBackAtOnceButARefusedStartDoesNot) {
  offerNewAndListOld();
  ::setenv("FAKE_DPKG_FAIL_ON", "0.2.3.0", 1);
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  // The result is still a failure, although the rollback itself worked.
  EXPECT_FALSE(l->processUpdate());
  EXPECT_FALSE(l->onProbation()) << "no waiting for the span";
  EXPECT_EQ(calls(), "dpkg -i " + cache("qor-agent_0.2.3.0.deb") + "\ndpkg -i " + kept("qor-agent_0.2.2.0.deb") + "\n");
  EXPECT_TRUE(logged(sink_, "Обновление Агента QOR до версии 0.2.3.0 отменено (ошибка установки пакета: exit status "
                            "1): возвращаем версию 0.2.2.0"));
  EXPECT_EQ(l->rollbackState().FailedVersion, "0.2.3.0");

  // A package tool already running refuses the start: nothing changed, nothing is rolled back.
  fs::remove_all(dir_ / "app");
  fs::remove(dir_ / "calls.log");
  ::unsetenv("FAKE_DPKG_FAIL_ON");
  opts_.Installer.GuardRunningTool = true;
  // Replaces the script with one that just sleeps, giving the guard a running dpkg to find.
  tool("dpkg", "sleep 30\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  agent::runtime::ProcessOptions po;
  po.ctx = ctx;
  std::thread busy([po] { (void)agent::runtime::RunProcess({"dpkg"}, po); });
  // The thread starts the process at its own pace, so the installation must wait until the guard
  // can see it.
  ASSERT_TRUE(tests::support::WaitUntil([] { return runexecutable::ToolRunning("dpkg").value_or(false); },
                                        std::chrono::seconds(15)));
  auto refused = logic();
  ASSERT_TRUE(refused->getUpdates());
  EXPECT_FALSE(refused->processUpdate());
  // Ends the sleeping script through its context, so join() does not have to wait the 30 seconds
  // out.
  cancel();
  busy.join();
  EXPECT_FALSE(refused->onProbation());
  EXPECT_EQ(refused->rollbackState(), RollbackState{}) << "no failure remembered, no probation left on disk";
  EXPECT_EQ(ReadFile(refused->statePath()), "{}\n");
}

TEST_F(RollbackTest, AFailedRollbackIsTriedAgainWithGrowingPauses) {
  offerNewAndListOld();
  opts_.RollbackRetry = std::chrono::seconds(30);
  auto l = installed();
  // Set after the installation: the failing name is that of the kept package, so the rollback
  // fails and not the update.
  const std::string keptPath = kept(l->keptFile());
  ::setenv("FAKE_DPKG_FAIL_ON", l->keptFile().c_str(), 1);
  // Jumps straight to the deadline, so the next step has to give the verdict and make the first
  // attempt.
  clock_->Advance(std::chrono::minutes(10));
  auto attempts = [&] {
    const std::string c = calls();
    size_t n = 0;
    // Counts how often the kept package's path occurs in the log, which equals the number of dpkg
    // runs for it.
    for (size_t at = c.find(keptPath); at != std::string::npos; at = c.find(keptPath, at + 1)) ++n;
    return n;
  };
  auto next = l->probationStep();
  EXPECT_EQ(attempts(), 1u);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - clock_->Mono(), std::chrono::seconds(30));
  EXPECT_TRUE(logged(sink_, "Ошибка отката Агента QOR на версию 0.2.2.0: exit status 1; следующая попытка через 30s"));
  EXPECT_EQ(l->rollbackState().FailedVersion, "0.2.3.0") << "skipped by the checks already";
  clock_->Advance(std::chrono::seconds(29));
  // The step still returns a time, as the rollback is pending, but it must not run dpkg.
  EXPECT_TRUE(l->probationStep());
  EXPECT_EQ(attempts(), 1u) << "not before the pause is over";
  clock_->Advance(std::chrono::seconds(1));
  next = l->probationStep();
  EXPECT_EQ(attempts(), 2u);
  ASSERT_TRUE(next);
  // The second failure doubles the pause from 30 s to 60 s.
  EXPECT_EQ(*next - clock_->Mono(), std::chrono::seconds(60));
  ::unsetenv("FAKE_DPKG_FAIL_ON");
  clock_->Advance(std::chrono::seconds(60));
  EXPECT_FALSE(l->probationStep());
  EXPECT_EQ(attempts(), 3u);
  EXPECT_FALSE(l->onProbation());
  EXPECT_EQ(ReadFile(l->statePath()), "{\"failed_version\":\"0.2.3.0\"}\n");
  // Three attempts were made, yet the message giving the verdict is logged with the first one
  // alone.
  EXPECT_EQ(sink_->Count("error", "Обновление Агента QOR до версии 0.2.3.0 отменено (Агент не ответил за 10m0s): "
                                  "возвращаем версию 0.2.2.0"),
            1)
      << "the verdict is told once";
}

TEST_F(RollbackTest, TheMainLoopTakesUpAProbationLeftByAStoppedUpdater) {
  offerNewAndListOld();
  // MainLoop sleeps in real time, and nothing would advance a manual clock here. The spans are
  // therefore shortened to milliseconds.
  opts_.Time = agent::runtime::SystemTime();
  opts_.ProbeInterval = std::chrono::milliseconds(20);
  cnf_->s.Rollback.Probation = std::chrono::milliseconds(300);
  // An hour keeps the checks out of the test, so calls.log holds just the format check and the
  // rollback.
  cnf_->s.OTA.PollingInterval = std::chrono::hours(1);
  std::string keptFile;
  {
    auto l = installed();  // and the updater stops before the span ends
    // Remembered here because the logic that knows the file's name is gone when the block ends.
    keptFile = kept(l->keptFile());
  }
  fs::remove(dir_ / "calls.log");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The probation left on disk is loaded here and taken up when MainLoop starts.
  auto l = logic(ctx);
  agent::runtime::Status result;
  std::thread loop([&] { result = l->MainLoop(); });
  // Done once the state file says so (the rollback's dpkg call alone may still be cut short).
  const std::string done = "{\"failed_version\":\"0.2.3.0\"}\n";
  const bool rolledBack = tests::support::WaitUntil([&] { return ReadFile(l->statePath()) == done; },
                                                    std::chrono::seconds(20));
  cancel();
  loop.join();
  EXPECT_TRUE(rolledBack) << sink_->Text();
  EXPECT_TRUE(result);
  EXPECT_TRUE(logged(sink_, "Испытательный срок Агента QOR версии 0.2.3.0 продолжается после перезапуска: 300ms"));
  EXPECT_EQ(calls(), "dpkg --version\ndpkg -i " + keptFile + "\n") << "the format check, then the rollback alone";

  // Stopped after the verdict, before the rollback was done: it goes on at once, without a new span.
  cnf_->s.Rollback.Probation = std::chrono::hours(1);
  // The failed version equals the pending one, which MainLoop reads as a verdict already given.
  // The one hour span makes a wrong restart visible: a new probation would outlast the 20 s wait.
  // The kept package is still there after the first rollback, so it can serve again.
  const RollbackState left{"0.2.3.0", RollbackState::Pending{"0.2.3.0", "0.2.2.0", fs::path(keptFile).filename()}};
  // Written before the next logic is made, since the state is read on construction.
  ASSERT_TRUE(WriteFile(l->statePath(), EncodeRollbackState(left)));
  fs::remove(dir_ / "calls.log");
  sink_->Clear();
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto resumed = logic(ctx2);
  std::thread loop2([&] { result = resumed->MainLoop(); });
  const bool again = tests::support::WaitUntil([&] { return ReadFile(resumed->statePath()) == done; },
                                               std::chrono::seconds(20));
  cancel2();
  loop2.join();
  EXPECT_TRUE(again) << sink_->Text();
  EXPECT_TRUE(logged(sink_, "Откат Агента QOR с версии 0.2.3.0 на версию 0.2.2.0 продолжается после перезапуска"));
  EXPECT_EQ(calls(), "dpkg --version\ndpkg -i " + keptFile + "\n") << "the format check, then the rollback alone";
}

}  // namespace
}  // namespace updater::logic
