#pragma once
// systemd integration for both programs: unit file install/uninstall, control through systemctl,
// detection of a start by the service manager, and running with start/stop callbacks until
// SIGTERM or SIGINT.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::service {

struct Config {
  std::string Name;         // unit "<Name>.service"
  std::string DisplayName;  // used in control error texts
  std::string Description;
  // The program's own file, written into the unit by Install. Asked only then, so a failing
  // lookup fails the install alone.
  std::function<runtime::Result<std::string>()> ExecutablePath{};
  // systemd's KillMode for the unit; empty keeps systemd's default (the whole control group).
  // "process" lets children of the service (an install it runs) outlive its restart.
  std::string KillMode{};
};

class Service;

// What the program implements: Start returns at once, Stop returns when shutdown is complete.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual runtime::Status Start(Service& s) = 0;
  virtual runtime::Status Stop(Service& s) = 0;
};

// The actions that Control knows.
inline const std::vector<std::string>& ControlActions() {
  static const std::vector<std::string> a{"start", "stop", "restart", "install", "uninstall"};
  return a;
}

class Service {
 public:
  // Fails when the definition lacks a name.
  static runtime::Result<std::unique_ptr<Service>> New(Interface* program, Config config);

  const Config& config() const { return config_; }

  // "/etc/systemd/system/<name>.service".
  std::string UnitPath() const;
  // The unit file text for the given executable.
  std::string UnitFile(const std::string& executable) const;

  runtime::Status Install();
  runtime::Status Uninstall();
  runtime::Status Start();
  runtime::Status Stop();
  runtime::Status Restart();

  // Performs one action; unknown ones fail with "Unknown action <a>". Every failure reads
  // "Failed to <action> <display name>: <cause>".
  runtime::Status Control(const std::string& action);

  // Calls the program's Start, waits for SIGTERM or SIGINT, then returns the program's Stop
  // result. Blocks those signals in the calling thread: call it before other threads start, or
  // call BlockStopSignals first thing in main.
  runtime::Status Run();

  // True unless started by the service manager (parent is process 1 or a process named systemd).
  static bool Interactive();
  static void BlockStopSignals();

 private:
  Service(Interface* p, Config c) : program_(p), config_(std::move(c)) {}
  std::string unitName() const { return config_.Name + ".service"; }
  runtime::Status systemctl(const std::vector<std::string>& args) const;
  Interface* program_;
  Config config_;
};

// Runs a program with arguments (no shell), returning its exit status, or an error when it
// cannot be started. Output goes to the caller's standard output and error.
runtime::Result<int> RunCommand(const std::vector<std::string>& argv);

}  // namespace agent::service
