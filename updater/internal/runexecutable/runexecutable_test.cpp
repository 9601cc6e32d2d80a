/*
 * Compares the script texts literally, then runs the scripts under bash with fake tools in place
 * of the real ones. The Installer fixture puts the install log, the script's parent directory and
 * the record of calls into temporary directories, and FAKE_ variables steer the exit codes and
 * delay of the fakes. install builds a new RunExecutable from opts_ at each call, so a test has to
 * change options and variables first. Results are judged by the call record, the install log and
 * the error text. The scan for a running package tool stays off except in the test about it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/process.h"
#include "tests/support/test_support.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/internal/runexecutable/runexecutable.h"

namespace updater::runexecutable {
namespace {

using namespace std::chrono_literals;
using agent::runtime::Context;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;

// The whole text is compared, so any edit to a script has to be repeated here. The quote in the
// log path shows ShellQuote at work inside the LOG_FILE line.
TEST(Scripts, Texts) {
  Options opts;
  opts.InstallLog = "/var/log/it's/upd.log";
  EXPECT_EQ(DebScript(opts),
            "#!/bin/bash\n"
            "export DEBIAN_FRONTEND=noninteractive\n"
            "LOG_FILE='/var/log/it'\\''s/upd.log'\n"
            "mkdir -p -- \"$(dirname -- \"$LOG_FILE\")\"\n"
            "date +\"%Y/%m/%d-%H:%M\" >> \"$LOG_FILE\"\n"
            "printf '%s\\n' \"Update with $1\" >> \"$LOG_FILE\"\n"
            "SERVICE_NAME='qor-updater'\n"
            "printf '%s\\n' \"[*] Updating $SERVICE_NAME using $1...\" >> \"$LOG_FILE\"\n"
            "sudo dpkg -i \"$1\" >> \"$LOG_FILE\" 2>&1\n"
            "rc=$?\n"
            "if [ \"$rc\" -ne 0 ]; then\n"
            "    printf '%s\\n' \"[-] dpkg failed with status $rc\" >> \"$LOG_FILE\"\n"
            "    exit \"$rc\"\n"
            "fi\n"
            "case \"$1\" in\n"
            "    *\"$SERVICE_NAME\"*)\n"
            "        if systemctl is-active --quiet \"$SERVICE_NAME\"; then\n"
            "            printf '%s\\n' \"[*] Restarting service...\" >> \"$LOG_FILE\"\n"
            "            sudo systemctl restart \"$SERVICE_NAME\"\n"
            "        else\n"
            "            printf '%s\\n' \"[*] Starting service...\" >> \"$LOG_FILE\"\n"
            "            sudo systemctl start \"$SERVICE_NAME\"\n"
            "        fi\n"
            "        rc=$?\n"
            "        printf '%s\\n' \"[+] Done. Status:\" >> \"$LOG_FILE\"\n"
            "        systemctl status \"$SERVICE_NAME\" --no-pager\n"
            "        exit \"$rc\"\n"
            "        ;;\n"
            "    *)\n"
            "        printf '%s\\n' \"[*] Package does not contain service name, skipping service restart\" >> "
            "\"$LOG_FILE\"\n"
            "        ;;\n"
            "esac\n");
  // With default options the rpm text has neither the export line nor SERVICE_NAME.
  EXPECT_EQ(RpmScript(Options{}),
            "#!/bin/bash\n"
            "LOG_FILE='/var/log/qor/updater/upd.log'\n"
            "mkdir -p -- \"$(dirname -- \"$LOG_FILE\")\"\n"
            "date +\"%Y/%m/%d-%H:%M\" >> \"$LOG_FILE\"\n"
            "printf '%s\\n' \"Update with $1\" >> \"$LOG_FILE\"\n"
            "rpm -Uvh \"$1\" >> \"$LOG_FILE\" 2>&1\n");
  EXPECT_EQ(ShellQuote(""), "''");
  // The $(c) stays within single quotes, so the shell would not expand it; only the quote is
  // rewritten.
  EXPECT_EQ(ShellQuote("a'b$(c)"), "'a'\\''b$(c)'");
}

// Stand-ins of sudo, dpkg, rpm and systemctl first on PATH; each records its arguments, one a line.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = std::getenv("PATH");
    // exec replaces the shell, so the exit code of the wrapped tool passes through unchanged.
    tool("sudo", "exec \"$@\"\n");
    // The script calls this as dpkg -i path, so $2 is the package path. The echo goes to stdout,
    // which the script redirects into the install log, and the sleep runs only when its variable
    // is not empty.
    tool("dpkg", "printf '%s\\n' dpkg \"$@\" >> \"$FAKE_LOG\"\necho \"Unpacking $2\"\n"
                 "[ -n \"$FAKE_DPKG_SLEEP\" ] && sleep \"$FAKE_DPKG_SLEEP\"\nexit \"${FAKE_DPKG_RC:-0}\"\n");
    tool("rpm", "printf '%s\\n' rpm \"$@\" >> \"$FAKE_LOG\"\nexit \"${FAKE_RPM_RC:-0}\"\n");
    // Writes a whole call on one line through $*. The status query always exits 3, so a script
    // that passed on that code would fail the tests that expect 0.
    tool("systemctl",
         "printf '%s\\n' \"systemctl $*\" >> \"$FAKE_LOG\"\n"
         "if [ \"$1\" = is-active ]; then exit \"${FAKE_ACTIVE_RC:-0}\"; fi\n"
         "if [ \"$1\" = status ]; then echo \"● $2 - active\"; exit 3; fi\n"
         "exit \"${FAKE_SYSTEMCTL_RC:-0}\"\n");
    ::setenv("PATH", (bin_.Str() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LOG", calls().c_str(), 1);
    // The environment belongs to the process and outlives a test, so values set by an earlier one
    // are cleared here.
    for (const char* v : {"FAKE_DPKG_RC", "FAKE_DPKG_SLEEP", "FAKE_ACTIVE_RC", "FAKE_RPM_RC"}) ::unsetenv(v);
    // The directory log/updater does not exist yet, so the script itself has to create it.
    opts_.InstallLog = (dir_ / "log/updater/upd.log").string();
    opts_.TempDir = tmp_.Str();
    // Otherwise a dpkg or rpm running on the test machine would make ProcessTask refuse.
    opts_.GuardRunningTool = false;
    std::filesystem::create_directories(dir_ / "installers");
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    ASSERT_TRUE(WriteFile(bin_ / name, "#!/bin/sh\n" + body));
    ::chmod((bin_ / name).c_str(), 0755);
  }
  std::string calls() const { return (dir_ / "calls.log").string(); }
  // Uses EXPECT because the ASSERT macros need a function that returns void.
  std::string pkg(const std::string& name) {
    auto p = dir_ / "installers" / name;
    EXPECT_TRUE(WriteFile(p, "package"));
    return p.string();
  }
  // workDir is empty, and the absolute paths from pkg are used as they are.
  agent::runtime::Result<ProcessResult> install(const std::string& format, const std::string& path,
                                                Context ctx = Context::Background()) {
    RunExecutable r(ctx, log_, opts_);
    return r.ProcessTask(format, "", path);
  }

  TempDir bin_{"qor-bin"}, dir_{"qor-inst"}, tmp_{"qor-tmp"};
  std::string savedPath_;
  Options opts_;
  // Must be declared before log_, whose initializer uses it: members are initialised in order of
  // declaration.
  std::shared_ptr<agent::logger::CaptureSink> sink_ = std::make_shared<agent::logger::CaptureSink>();
  agent::logger::LoggerPtr log_ = agent::logger::Logger::New(
      {agent::logger::Logger::UpdaterFlavor(), agent::logger::Logger::WithLevel(0),
       agent::logger::Logger::WithSink(sink_)});
};

TEST_F(Installer, AgentPackageInstallsWithoutTouchingAnyService) {
  const std::string path = pkg("qor-agent_0.2.3.0_armhf.deb");
  auto res = install("deb", path);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 0);
  // The record is compared in full, so a single systemctl call would break it.
  EXPECT_EQ(ReadFile(calls()), "dpkg\n-i\n" + path + "\n");
  const std::string log = ReadFile(opts_.InstallLog);
  // The "Unpacking" line comes from the fake dpkg's stdout and shows that its output lands in the
  // log.
  EXPECT_NE(log.find("Update with " + path + "\n[*] Updating qor-updater using " + path + "...\nUnpacking " + path +
                     "\n[*] Package does not contain service name, skipping service restart\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path())) << "the script and its directory are removed";
}

TEST_F(Installer, UpdaterPackageRestartsOrStartsItsServiceAfterDpkg) {
  const std::string path = pkg("qor-updater_0.2.4.0_armhf.deb");
  auto res = install("deb", path);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 0) << "the status query's own exit code does not decide";
  // Only the status query writes to stdout; everything before it is redirected or quiet.
  EXPECT_EQ(res->StdOut, "● qor-updater - active\n");
  EXPECT_EQ(ReadFile(calls()), "dpkg\n-i\n" + path +
                                   "\nsystemctl is-active --quiet qor-updater\nsystemctl restart qor-updater\n"
                                   "systemctl status qor-updater --no-pager\n");
  EXPECT_NE(ReadFile(opts_.InstallLog).find("[*] Restarting service...\n[+] Done. Status:\n"), std::string::npos);

  // The fakes append, so the record is removed to see the second installation alone.
  std::filesystem::remove(calls());
  ::setenv("FAKE_ACTIVE_RC", "3", 1);
  ::setenv("FAKE_SYSTEMCTL_RC", "5", 1);
  // is-active now exits 3, which selects the start branch, and start exits 5. The script keeps
  // that 5 although the status query after it exits 3.
  res = install("deb", path);
  ::unsetenv("FAKE_SYSTEMCTL_RC");
  ASSERT_FALSE(res) << "a service that cannot be started is a failed installation";
  EXPECT_EQ(res.error().Text(), "exit status 5");
  EXPECT_NE(ReadFile(calls()).find("systemctl start qor-updater\n"), std::string::npos);
}

TEST_F(Installer, FailingDpkgFailsTheInstallationBeforeAnyRestart) {
  ::setenv("FAKE_DPKG_RC", "2", 1);
  const std::string path = pkg("qor-updater_0.2.4.0_armhf.deb");
  auto res = install("deb", path);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "exit status 2");
  // This path does name the service, so only the early exit after dpkg keeps systemctl out of the
  // record.
  EXPECT_EQ(ReadFile(calls()), "dpkg\n-i\n" + path + "\n");
  EXPECT_NE(ReadFile(opts_.InstallLog).find("[-] dpkg failed with status 2\n"), std::string::npos);
}

TEST_F(Installer, HostilePackageNamesReachTheToolAsOneLiteralArgument) {
  // The names hold spaces, both kinds of quotes, command substitutions, a semicolon, a leading
  // dash, a variable and a wildcard. A shell that read the path a second time would split or
  // expand them.
  for (const std::string name : {"a b'c\"$(touch PWNED)`touch PWNED2`;x.deb", "-i.deb", "$HOME*.deb"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(calls());
    const std::string path = pkg(name);
    auto res = install("deb", path);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(ReadFile(calls()), "dpkg\n-i\n" + path + "\n");
    std::filesystem::remove(calls());
    auto rpm = install("rpm", path);
    ASSERT_TRUE(rpm) << rpm.error().Text();
    EXPECT_EQ(ReadFile(calls()), "rpm\n-Uvh\n" + path + "\n");
  }
  // A substitution that ran would create its file in the shell's working directory, so several
  // candidate directories are searched.
  for (const auto& where : {dir_.Path(), std::filesystem::current_path(), tmp_.Path()}) {
    EXPECT_FALSE(std::filesystem::exists(where / "PWNED"));
    EXPECT_FALSE(std::filesystem::exists(where / "PWNED2"));
  }
}

TEST_F(Installer, RpmExitStatusIsRpms) {
  ::setenv("FAKE_RPM_RC", "1", 1);
  auto res = install("rpm", pkg("qor-agent-0.2.3.0.armv7hl.rpm"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "exit status 1");
  // Refused by run before any script is written, because only "deb" and "rpm" have a script text.
  auto other = install("apk", pkg("qor-agent.apk"));
  ASSERT_FALSE(other);
}

TEST_F(Installer, APlantedScriptLinkIsNeverFollowed) {
  ::setenv("TMPDIR", tmp_.Str().c_str(), 1);
  // With TempDir empty, tempRoot falls back to the TMPDIR set above.
  opts_.TempDir.clear();
  const auto victim = dir_ / "victim";
  ASSERT_TRUE(WriteFile(victim, "keep"));
  // The link has the script's file name but lies directly in TMPDIR, while the script goes into a
  // new subdirectory.
  std::filesystem::create_symlink(victim, tmp_ / "update.sh");
  auto res = install("deb", pkg("qor-agent.deb"));
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(ReadFile(victim), "keep");
  // Together with the check above this shows that the link was neither written through nor
  // replaced or removed.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ / "update.sh"));
}

// dpkg would sleep for 30 seconds and the context is cancelled after 300 milliseconds. The limit
// of 10 seconds can be met only if the script is stopped and not waited for.
TEST_F(Installer, StopKillsTheScriptAndReports5005) {
  ::setenv("FAKE_DPKG_SLEEP", "30", 1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A C++17 lambda cannot capture a structured binding by name, hence the copy through cancel =
  // cancel.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = install("deb", pkg("qor-agent.deb"), ctx);
  // Joined before the first ASSERT, since leaving the test with a joinable thread would terminate
  // the program.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto* coded = commonerrors::AsCustomError(res.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, 5005);
  EXPECT_EQ(res.error().Text(), "error 5005: сервис остановлен");
}

TEST_F(Installer, ARunningPackageToolRefusesWith5004) {
  opts_.GuardRunningTool = true;
  // A process whose name is "dpkg", as the real tool's would be.
  agent::runtime::ProcessOptions po;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  po.ctx = ctx;
  po.captureStdout = false;
  // Unlike the fixture's dpkg, this one writes nothing to the call record, so the last check of
  // the test can expect no file at all.
  tool("dpkg", "sleep 30\n");
  // Ended and joined on every way out, a failed wait among them.
  struct Busy {
    std::thread t;
    agent::runtime::CancelFunc cancel;
    // The order matters: cancelling ends the sleeping process, and without that the join would
    // wait for the sleep to finish.
    ~Busy() {
      cancel();
      t.join();
    }
  } busy{std::thread([&] { (void)agent::runtime::RunProcess({"dpkg"}, po); }), cancel};
  // The process starts on another thread and takes a moment to show up in /proc; a failed scan
  // counts as not there yet.
  ASSERT_TRUE(tests::support::WaitUntil([] { return ToolRunning("dpkg").value_or(false); }, 15s));
  auto res = install("deb", pkg("qor-agent.deb"));
  ASSERT_FALSE(res);
  auto* coded = commonerrors::AsCustomError(res.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, 5004);
  // The parameter is the tool name, which tells this refusal from the one for a second
  // installation in the same process, where it is the package path.
  EXPECT_EQ(res.error().Text(), "error 5004: утилита уже запущена [param: dpkg]");
  EXPECT_FALSE(std::filesystem::exists(calls()));
}

}  // namespace
}  // namespace updater::runexecutable
