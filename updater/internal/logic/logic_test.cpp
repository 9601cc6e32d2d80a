/*
 * Tests the update logic on two levels. The selection, file name and cache steps are called
 * directly with tables of cases. The LogicTest fixture then runs whole checks and installations on
 * an UpdaterLogic whose agent and OTA server answer from memory and whose package tools are small
 * shell scripts placed first on PATH. Those scripts write their command lines to one log, so a
 * test sets the fake answers, calls getUpdates and processUpdate in that order, and compares
 * flags, cached files and logged commands.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/pkg/helpers/digest.h"
#include "agent/pkg/logger/capture_sink.h"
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

// getUpdates takes the device's architecture from the same function, so the listed packages fit
// whichever machine runs the tests.
const std::string kArch = common::BuildArchitecture();
constexpr int64_t kMiB = 1048576;

agent::logger::LoggerPtr newLog(const std::shared_ptr<agent::logger::CaptureSink>& sink) {
  return agent::logger::Logger::New({agent::logger::Logger::UpdaterFlavor(), agent::logger::Logger::WithLevel(0),
                                     agent::logger::Logger::WithSink(sink)});
}

// Searches the raw log text for the complete msg field. The closing quote makes it a match of the
// whole message, and quotes inside a message have to be passed in their escaped form.
bool logged(const std::shared_ptr<agent::logger::CaptureSink>& sink, const std::string& msg) {
  return sink->Text().find("\"msg\":\"" + msg + "\"") != std::string::npos;
}

// The defaults describe a listing that filterUpdates accepts: 32 hex digits in mixed case and a
// size above zero. The format is not a parameter, as it follows from the extension of the link.
OtaInstance pkg(std::string name, std::string version, std::string link, std::vector<std::string> archs = {kArch},
                std::string md5 = "0123456789abcdef0123456789ABCDEF", int64_t size = 10) {
  OtaInstance p;
  p.PackageName = std::move(name);
  p.VersionName = std::move(version);
  p.Meta_.Media_.MediaLink = std::move(link);
  p.Meta_.Media_.Md5Hash = std::move(md5);
  p.Meta_.Media_.Size = size;
  // Fills the platforms of the media part only; those of the meta part stay empty unless a test
  // sets them.
  p.Meta_.Media_.SupportedPlatforms = {{{"linux"}, {}, std::move(archs)}};
  return p;
}

TEST(Selection, KeyNamesTheKindWithSortedPlatformsAndFormat) {
  auto p = pkg("qora agent", "1", "https://x/a.deb");
  // Two platform entries are merged and sorted across both: linux, android and aix become [aix
  // android linux], while arm, amd64 and arm64 become [amd64 arm arm64].
  p.Meta_.Media_.SupportedPlatforms = {{{"linux", "android"}, {}, {"arm", "amd64"}}, {{"aix"}, {}, {"arm64"}}};
  EXPECT_EQ(generateKey(p), "qora agent|[aix android linux]|[amd64 arm arm64]|deb");
  p.Meta_.Media_.SupportedPlatforms.clear();
  // A zip is no known package format, so the last part of the key is empty; empty platform lists
  // still leave their brackets.
  p.Meta_.Media_.MediaLink = "https://x/a.zip";
  EXPECT_EQ(generateKey(p), "qora agent|[]|[]|");
}

TEST(Selection, NewestPerKindFirstOnTiesAndUnusableListingsSkipped) {
  auto sink = std::make_shared<agent::logger::CaptureSink>();
  auto log = newLog(sink);
  // 0.2.10 has to beat 0.2.9, which holds only when version parts are compared as numbers;
  // compared as text, 0.2.9 would win.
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
  // Three of the eight listings are unusable. The other five form three kinds: qora as deb, qora
  // as rpm and qoru as deb.
  ASSERT_EQ(kept.size(), 3u);
  // The kind holds the first place because a1 opened it, although a2 is the package that won it.
  EXPECT_EQ(kept[0].Meta_.Media_.MediaLink, "https://x/a2.deb");
  EXPECT_EQ(kept[1].Meta_.Media_.MediaLink, "https://x/a.rpm");
  EXPECT_EQ(kept[2].Meta_.Media_.MediaLink, "https://x/u3.deb") << "a broken newer listing hides no valid one";
  // The log holds the message as a JSON string, so its two quotes appear there with backslashes,
  // which are escaped once more here.
  EXPECT_TRUE(logged(sink, "Пакет qoru версии 9.9.9 пропущен: MD5 \\\"\\\""));
  EXPECT_TRUE(logged(sink, "Пакет qoru версии 9.9.7 пропущен: размер 0"));
}

// Each refused case differs from the accepted one in a single respect, so a failure points at the
// condition that broke. In "no format" only the last extension counts: a.deb.zip is not a deb.
TEST(Selection, FindInstanceByProduct) {
  auto log = newLog(std::make_shared<agent::logger::CaptureSink>());
  const common::ProductInfo agent020{"", "linux", kArch, "0.2.0"};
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
    if (got) {
      EXPECT_EQ(got->Meta.URL, c.p.Meta_.Media_.MediaLink);
      EXPECT_EQ(got->Meta.Size, 10);
      // The version can be a constant because only the first case expects an update.
      EXPECT_EQ(got->VersionName, "0.2.1");
    }
  }
  // The meta's type names the product too; media platforms win over the meta's.
  auto typed = pkg("agent package", "0.2.1", "https://x/a.deb", {"mips"});
  // The package name does not contain the product key, so only the type can make this package
  // match.
  typed.Meta_.Type = "qora";
  typed.Meta_.SupportedPlatforms = {{{"linux"}, {}, {kArch}}};
  // The media part lists mips and the meta part this machine's architecture. The refusal shows
  // that the meta list is not consulted while the media list has entries.
  EXPECT_FALSE(findInstanceByProduct(typed, kAgentKey, agent020, "deb", log));
  typed.Meta_.Media_.SupportedPlatforms.clear();
  EXPECT_TRUE(findInstanceByProduct(typed, kAgentKey, agent020, "deb", log));
}

// The address is split at its slashes before decoding, so ..%2Fetc%2Fx.deb is one segment whose
// decoded form holds slashes and is refused. %2E%2E likewise turns into ".." only after decoding.
// A broken escape such as %zz or a lone % at the end refuses the name, and so does a bare ".deb"
// with nothing before the extension.
TEST(Download, FileNameIsCheckedAfterDecoding) {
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
      // Stops the test before the value of a failed result is read.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// The size decides first: a file of the expected size is judged by its MD5, a larger one is
// dropped, and a shorter one is resumed only if more than 1 MiB of it exists. Exactly 1 MiB is
// therefore deleted, as stepping back 1 MiB would leave nothing to resume from.
TEST(Download, CacheCheckOutcomes) {
  auto sink = std::make_shared<agent::logger::CaptureSink>();
  auto log = newLog(sink);
  TempDir dir;
  const std::string content(3 * kMiB, 'p');
  ASSERT_TRUE(WriteFile(dir / "whole", content));
  // Digest of the full 3 MiB. The partial cases pass it too, but their size already differs from
  // the expected one.
  const std::string md5 = *agent::helpers::FileDigestHex((dir / "whole").string(), agent::helpers::DigestKind::MD5);
  std::string upper = md5;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    // Each case starts without the file, since a kept one from the case before would change the
    // outcome.
    fs::remove(path);
    if (c.have >= 0) {
      ASSERT_TRUE(WriteFile(path, content.substr(0, static_cast<size_t>(c.have))));
    }
    // An unreadable neighbour must not matter: only the target is read.
    fs::create_directories(dir / "neighbour.deb");
    auto got = isValidUpdate(path.string(), c.expected, c.md5, log);
    EXPECT_EQ(got.Valid, c.valid);
    EXPECT_EQ(got.Offset, c.offset);
    // A file is kept only when it is valid or can be resumed; the other outcomes leave nothing at
    // the path.
    EXPECT_EQ(fs::exists(path), c.kept);
  }
  // Comes from the 3 MiB partial file: 3145728 minus 1048576 is 2097152.
  EXPECT_TRUE(logged(sink, "Файл qor-agent.deb частично загружен, продолжаем с 2097152 байт"));
  EXPECT_TRUE(logged(sink, "Файл qor-agent.deb больше ожидаемого размера, загрузка с начала"));
}

// ---- the logic with its seams served from memory ----

// The agent as the logic sees it, answering from fields.
struct TestAgent final : IAgentClient {
  std::optional<std::string> version;  // nullopt: unreachable
  std::string token = "agent-token";
  // Plain integers are enough although the main loop runs on its own thread, because they are read
  // only after that thread is joined.
  int monitoringStarts = 0, monitoringStops = 0;
  agent::runtime::Result<AgentSoftwareInfo> GetInfo(const Context&) override {
    // The same error that the unwired client returns, so getUpdates takes its real fallback to
    // dpkg-query.
    if (!version) return agent::runtime::Fail(commonerrors::ErrUnknownGrpc());
    return AgentSoftwareInfo{"qor-agent", "", "", *version};
  }
  agent::runtime::Result<AgentOtaSettings> GetOTAConnectionSettings(const Context&) override {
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
  // Gets one entry for each OTA client built, not for each request made.
  std::vector<std::string> tokens;
  // Gets one entry per GetFile call, so an empty list proves that nothing was downloaded.
  std::vector<int64_t> offsets;
};

struct TestOta final : otaclient::IClient {
  // Borrowed from the fixture, which must outlive the client.
  TestServer* srv;
  agent::runtime::Result<otaclient::OtaInstances> GetUpdates(const Context&) override {
    return otaclient::OtaInstances{srv->list};
  }
  // Writes the whole body and only records the offset. That is enough here because the served
  // bodies are a few bytes long, far below the size at which a download resumes.
  agent::runtime::Status GetFile(const Context&, const std::string& url, const std::string& path, int64_t offset,
                                 int64_t) override {
    srv->offsets.push_back(offset);
    auto it = srv->files.find(url);
    if (it == srv->files.end()) return agent::runtime::Fail("404");
    if (!WriteFile(path, it->second)) return agent::runtime::Fail("write");
    return agent::runtime::Ok();
  }
};

// Hands out a public settings object that tests change directly. The default cache directory is
// derived from it at construction, so AppDir must be set before logic() is called.
class FixedConfig final : public config::IConfig {
 public:
  config::Settings s;
  const config::Settings& GetSettings() const override { return s; }
  bool Load() override { return true; }
  agent::runtime::Status Save() override { return agent::runtime::Ok(); }
  void Lock() override {}
  void Unlock() override {}
};

// Owns everything that an UpdaterLogic under test refers to. The connectors capture the fixture
// itself, so no logic object may outlive it.
class LogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = std::getenv("PATH");
    // Runs its arguments unchanged, so a command started through sudo is logged in the same form
    // as one started directly.
    tool("sudo", "exec \"$@\"\n");
    // Succeeds unless FAKE_DPKG_RC holds another exit code.
    tool("dpkg", "printf '%s\\n' \"dpkg $*\" >> \"$FAKE_LOG\"\nexit \"${FAKE_DPKG_RC:-0}\"\n");
    tool("systemctl", "printf '%s\\n' \"systemctl $*\" >> \"$FAKE_LOG\"\nexit 0\n");
    // FAKE_QUERY_OUT is used as the printf format, so the \t and \n written in the test cases come
    // out as a real tab and newline.
    tool("dpkg-query", "printf '%s\\n' \"dpkg-query $*\" >> \"$FAKE_LOG\"\nprintf \"$FAKE_QUERY_OUT\"\nexit \"${FAKE_QUERY_RC:-0}\"\n");
    ::setenv("PATH", (bin_.Str() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LOG", (dir_ / "calls.log").c_str(), 1);
    // The environment belongs to the whole process; values left by an earlier test would otherwise
    // carry over into this one.
    for (const char* v : {"FAKE_DPKG_RC", "FAKE_QUERY_RC", "FAKE_QUERY_OUT"}) ::unsetenv(v);
    cnf_->s.Common.AppDir = (dir_ / "app").string();
    // Short enough for the main loop to reach several checks within a test.
    cnf_->s.OTA.PollingInterval = std::chrono::milliseconds(100);
    opts_.ConnectAgent = [this](const std::string& addr, const MonitoringTimings&, const agent::logger::LoggerPtr&)
        -> agent::runtime::Result<std::shared_ptr<IAgentClient>> {
      addresses_.push_back(addr);
      // Shares ownership with agent_, so the monitoring connection and those of the checks all
      // reach the same TestAgent. When the logic drops a link, the object and its counters stay.
      return std::shared_ptr<IAgentClient>(agent_, agent_.get());
    };
    opts_.ConnectOta = [this](const config::Settings&, const std::string& token, const agent::logger::LoggerPtr&) {
      srv_.tokens.push_back(token);
      ++otaConnects_;
      auto c = std::make_unique<TestOta>();
      c->srv = &srv_;
      return std::unique_ptr<otaclient::IClient>(std::move(c));
    };
    // The installer's log and temporary files go below the test's own directory, which keeps the
    // system's paths out of it.
    opts_.Installer.InstallLog = (dir_ / "log/upd.log").string();
    opts_.Installer.TempDir = dir_.Str();
    opts_.Installer.GuardRunningTool = false;
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }
  void tool(const std::string& name, const std::string& body) {
    // A failed assertion here leaves only this helper, so SetUp would go on to the next script.
    ASSERT_TRUE(WriteFile(bin_ / name, "#!/bin/sh\n" + body));
    ::chmod((bin_ / name).c_str(), 0755);
  }
  std::string calls() const { return ReadFile(dir_ / "calls.log"); }
  // A package served by the test server, listed with its real size and MD5.
  OtaInstance served(const std::string& name, const std::string& version, const std::string& file,
                     const std::string& content) {
    // Makes the file available for download at once, but the caller still has to put the returned
    // listing into srv_.list. The content passes through a temporary file because the digest
    // function reads from a path.
    const std::string url = "https://ota.test/files/" + file;
    srv_.files[url] = content;
    TempDir t;
    WriteFile(t / "f", content);
    auto md5 = *agent::helpers::FileDigestHex((t / "f").string(), agent::helpers::DigestKind::MD5);
    return pkg(name, version, url, {kArch}, md5, static_cast<int64_t>(content.size()));
  }
  std::unique_ptr<UpdaterLogic> logic(Context ctx = Context::Background()) {
    // The null channel makes MainLoop wait on the context alone. The format is set by hand below
    // because only MainLoop detects it, and most tests call the steps directly.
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
  std::shared_ptr<agent::logger::CaptureSink> sink_ = std::make_shared<agent::logger::CaptureSink>();
  agent::logger::LoggerPtr log_ = newLog(sink_);
};

TEST_F(LogicTest, CheckFetchesTheNewestFittingPackagesAndInstallsUpdaterFirst) {
  agent_->version = "0.2.2.0";
  cnf_->s.Agent.Port = 5051;
  srv_.list = {served("qora agent", "0.2.3.0", "qor-agent_0.2.3.0.deb", "agent-bytes"),
               served("qoru updater", "0.2.3.0", "qor-updater_0.2.3.0.deb", "same-version"),
               served("qoru updater", "0.2.4.0", "qor-updater_0.2.4.0.deb", "updater-bytes")};
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  // The test sets only the port; the host is the settings' default.
  EXPECT_EQ(addresses_.back(), "127.0.0.1:5051");
  EXPECT_EQ(srv_.tokens, std::vector<std::string>(3, "agent-token")) << "the list and both downloads";
  EXPECT_TRUE(l->gotUpdates().QORA.Flag);
  EXPECT_EQ(l->gotUpdates().QORA.FileName, "qor-agent_0.2.3.0.deb");
  EXPECT_TRUE(l->gotUpdates().Updater.Flag);
  EXPECT_EQ(l->gotUpdates().Updater.Version, "0.2.4.0");
  EXPECT_EQ(ReadFile(fs::path(l->cacheDir()) / "qor-updater_0.2.4.0.deb"), "updater-bytes");

  ASSERT_TRUE(l->processUpdate());
  const std::string cache = l->cacheDir();
  // The updater's package is followed by a check, a restart and a status query of its service,
  // while the agent's package is only installed.
  EXPECT_EQ(calls(), "dpkg -i " + cache + "/qor-updater_0.2.4.0.deb\nsystemctl is-active --quiet qor-updater\n"
                     "systemctl restart qor-updater\nsystemctl status qor-updater --no-pager\n"
                     "dpkg -i " + cache + "/qor-agent_0.2.3.0.deb\n");
  EXPECT_FALSE(l->gotUpdates().QORA.Flag);
  EXPECT_FALSE(l->gotUpdates().Updater.Flag);

  // The next check finds the cached files valid: nothing is fetched again, and the token is
  // asked for anew.
  agent_->token = "fresh-token";
  srv_.offsets.clear();
  // The fake dpkg changes no version, so the same packages are offered again and have to pass from
  // the cache.
  ASSERT_TRUE(l->getUpdates());
  EXPECT_TRUE(srv_.offsets.empty());
  EXPECT_EQ(srv_.tokens.back(), "fresh-token");
}

// With FAKE_DPKG_RC at 1 the first installation fails. The single dpkg line in the log shows that
// the updater's service was not restarted and the agent's package was not tried.
TEST_F(LogicTest, AFailedUpdaterInstallationKeepsTheAgentForLaterAndIsRetried) {
  agent_->version = "0.2.2.0";
  srv_.list = {served("qora", "0.2.3.0", "qor-agent.deb", "a"), served("qoru", "0.2.4.0", "qor-updater.deb", "u")};
  ::setenv("FAKE_DPKG_RC", "1", 1);
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_FALSE(l->processUpdate());
  EXPECT_EQ(calls(), "dpkg -i " + l->cacheDir() + "/qor-updater.deb\n");
  EXPECT_TRUE(logged(sink_, "Ошибка выполнения обновления Обновления Агента QOR exit status 1"));
  EXPECT_TRUE(l->gotUpdates().QORA.Flag);
  ::unsetenv("FAKE_DPKG_RC");
  // getUpdates clears the flags first, so the one seen afterwards was raised by this check and is
  // not left over.
  ASSERT_TRUE(l->getUpdates());
  EXPECT_TRUE(l->gotUpdates().Updater.Flag) << "the same package is found again and its cached file passes";
}

TEST_F(LogicTest, WrongMd5AfterDownloadLeavesTheProductUnflagged) {
  agent_->version = "0.2.2.0";
  auto p = served("qora", "0.2.3.0", "qor-agent.deb", "good");
  // Both contents are four bytes long, so the size check passes and only the MD5 can reject the
  // file.
  srv_.files[p.Meta_.Media_.MediaLink] = "evil";  // same size, other content
  srv_.list = {p};
  auto l = logic();
  // A rejected download does not fail the check; the result reports only whether the agent
  // connection and the list worked.
  ASSERT_TRUE(l->getUpdates());
  EXPECT_FALSE(l->gotUpdates().QORA.Flag);
  EXPECT_FALSE(fs::exists(fs::path(l->cacheDir()) / "qor-agent.deb"));
  // With nothing flagged, processUpdate succeeds without starting a single command.
  EXPECT_TRUE(l->processUpdate());
  EXPECT_EQ(calls(), "");
}

TEST_F(LogicTest, AnUnsafeDownloadNameWritesNothing) {
  agent_->version = "0.2.2.0";
  auto p = served("qora", "0.2.3.0", "x.deb", "bytes");
  srv_.files.clear();
  // Decoded, the name is ../../escape.deb. Joined to app/installers it would land in the test
  // directory itself, which is why that place and the app directory are both looked at below.
  p.Meta_.Media_.MediaLink = "https://ota.test/files/..%2F..%2Fescape.deb";
  // The file is served under this very address, so its absence afterwards cannot come from a
  // failed download.
  srv_.files[p.Meta_.Media_.MediaLink] = "bytes";
  srv_.list = {p};
  auto l = logic();
  ASSERT_TRUE(l->getUpdates());
  EXPECT_FALSE(l->gotUpdates().QORA.Flag);
  EXPECT_TRUE(srv_.offsets.empty());
  EXPECT_FALSE(fs::exists(dir_ / "escape.deb"));
  EXPECT_FALSE(fs::exists(dir_ / "app/escape.deb"));
}

TEST_F(LogicTest, AgentVersionFromThePackageDatabaseWhenTheAgentIsDown) {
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
    // Each case gets a new logic object, so no flag or product entry is inherited from the one
    // before.
    auto l = logic();
    ASSERT_TRUE(l->getUpdates());
    EXPECT_EQ(l->gotUpdates().QORA.Flag, c.flagged);
    EXPECT_EQ(srv_.tokens.back(), "") << "no agent: the OTA client's built-in token";
  }
  // The queried name is the default of Options::AgentPackage.
  EXPECT_NE(calls().find("dpkg-query -W qor-agent\n"), std::string::npos);
}

TEST_F(LogicTest, MainLoopTicksUntilStoppedAndStopsTheMonitoring) {
  agent_->version = "0.2.2.0";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto l = logic(ctx);
  // Written by the loop's thread and read only after join, so it needs no lock.
  agent::runtime::Status result;
  std::thread loop([&] { result = l->MainLoop(); });
  // The server's list is empty, so a check builds exactly one OTA client and two connects mean two
  // checks. This must stay an EXPECT: leaving the test here would destroy a thread that is still
  // joinable, which terminates the process.
  EXPECT_TRUE(tests::support::WaitUntil([&] { return otaConnects_.load() >= 2; }, std::chrono::seconds(10)));
  cancel();
  loop.join();
  EXPECT_TRUE(result);
  // One start for several checks shows that the connections opened by getUpdates do not start
  // monitoring of their own.
  EXPECT_EQ(agent_->monitoringStarts, 1);
  EXPECT_EQ(agent_->monitoringStops, 1);
  // MainLoop detects the format itself and overwrites the one set in logic().
  EXPECT_TRUE(logged(sink_, "Выбран формат пакетов обновления: deb")) << "dpkg works through the stand-in";
}

}  // namespace
}  // namespace updater::logic
