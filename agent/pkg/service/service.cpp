/*
 * Manages a program as a systemd service: writes and removes its unit file, calls systemctl for
 * the other actions, and hosts the program while it runs. Control picks an action by name and puts
 * that name and the display name in front of a failure's text. Run starts the program, sleeps
 * until a stop signal arrives and then stops the program.
 */
#include "agent/pkg/service/service.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/pkg/runtime/process.h"

namespace agent::service {

namespace fs = std::filesystem;

namespace {
// The signals that end Run; blocked in every thread so that only sigwait receives them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

runtime::Result<std::unique_ptr<Service>> Service::New(Interface* program, Config config) {
  if (config.Name.empty()) return runtime::Fail("no service name");
  if (program == nullptr) return runtime::Fail("no service program");
  return std::unique_ptr<Service>(new Service(program, std::move(config)));
}

std::string Service::UnitPath() const { return "/etc/systemd/system/" + unitName(); }

std::string Service::UnitFile(const std::string& executable) const {
  // An empty KillMode adds no line, leaving systemd's default; "process" adds "KillMode=process"
  // at the end of the service section.
  const std::string killMode = config_.KillMode.empty() ? "" : "KillMode=" + config_.KillMode + "\n";
  return fmt::format(
      "[Unit]\n"
      "Description={0}\n"
      "ConditionFileIsExecutable={1}\n"
      "\n"
      "[Service]\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "ExecStart={1}\n"
      "Restart=always\n"
      "RestartSec=120\n"
      "EnvironmentFile=-/etc/sysconfig/{2}\n"
      "{3}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      config_.Description, executable, config_.Name, killMode);
}

runtime::Result<int> RunCommand(const std::vector<std::string>& argv) {
  runtime::ProcessOptions opts;
  opts.captureStdout = false;
  opts.inheritStderr = true;
  auto res = runtime::RunProcess(argv, opts);
  if (!res) return runtime::Fail(res.error());
  // A child ended by a signal gives 128 plus its number, as shells report it: SIGKILL (9) becomes
  // 137.
  return res->exited ? res->exitCode : 128 + res->signal;
}

runtime::Status Service::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto rc = RunCommand(argv);
  if (!rc) return runtime::Fail(rc.error());
  if (*rc != 0) {
    std::string joined;
    // A daemon-reload that exits with 1 reads: "systemctl daemon-reload" failed: exit status 1.
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    return runtime::Fail(fmt::format("\"{}\" failed: exit status {}", joined, *rc));
  }
  return runtime::Ok();
}

runtime::Status Service::Install() {
  const std::string unit = UnitPath();
  std::error_code ec;
  // An existing unit file ends the install before anything is written or enabled.
  if (fs::exists(unit, ec)) return runtime::Fail(fmt::format("Init already exists: {}", unit));
  if (!config_.ExecutablePath) return runtime::Fail("no executable path");
  auto exe = config_.ExecutablePath();
  if (!exe) return runtime::Fail(exe.error());
  fs::create_directories(fs::path(unit).parent_path(), ec);
  {
    std::ofstream out(unit, std::ios::trunc);
    out << UnitFile(*exe);
    // Closing here flushes the buffered text, so a failed write, such as on a full disk, is caught
    // by the check below instead of being lost in the destructor.
    out.close();
    if (!out) return runtime::Fail(fmt::format("write {}: {}", unit, runtime::StrError(errno)));
  }
  fs::permissions(unit, fs::perms(0644), ec);
  if (auto st = systemctl({"enable", unitName()}); !st) return st;
  return systemctl({"daemon-reload"});
}

runtime::Status Service::Uninstall() {
  if (auto st = systemctl({"disable", unitName()}); !st) return st;
  std::error_code ec;
  // remove gives false without an error when the file is already gone, and that counts as success.
  if (!fs::remove(UnitPath(), ec) && ec) return runtime::Fail(fmt::format("remove {}: {}", UnitPath(), ec.message()));
  return runtime::Ok();
}

runtime::Status Service::Start() { return systemctl({"start", unitName()}); }
runtime::Status Service::Stop() { return systemctl({"stop", unitName()}); }
runtime::Status Service::Restart() { return systemctl({"restart", unitName()}); }

runtime::Status Service::Control(const std::string& action) {
  runtime::Status st;
  if (action == "start") st = Start();
  else if (action == "stop") st = Stop();
  else if (action == "restart") st = Restart();
  else if (action == "install") st = Install();
  else if (action == "uninstall") st = Uninstall();
  else st = runtime::Fail(fmt::format("Unknown action {}", action));
  if (!st) {
    return runtime::Fail(runtime::Error(
        fmt::format("Failed to {} {}: {}", action, config_.DisplayName, st.error().Text()), st.error()));
  }
  return st;
}

// False when the parent is process 1 or is named systemd, as a user manager is. If the parent's
// name can't be read it stays empty, and the answer is true.
bool Service::Interactive() {
  pid_t ppid = getppid();
  if (ppid == 1) return false;
  std::ifstream comm(fmt::format("/proc/{}/comm", ppid));
  std::string name;
  std::getline(comm, name);
  return name != "systemd";
}

// New threads inherit their creator's signal mask, so this covers only threads started after the
// call.
void Service::BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

runtime::Status Service::Run() {
  // Must come before Start: a thread created there with the signals unblocked could receive
  // SIGTERM, whose default action ends the process without Stop.
  BlockStopSignals();
  // A failed Start returns at once, and Stop is not called.
  if (auto st = program_->Start(*this); !st) return st;
  const sigset_t set = stopSignals();
  int sig = 0;
  // sigwait returns an error number instead of setting errno; the wait is repeated until it
  // delivers a signal.
  while (sigwait(&set, &sig) != 0) {
  }
  return program_->Stop(*this);
}

}  // namespace agent::service
