#pragma once
// The installer: writes the install script for the package format into a fresh private
// directory and runs it with the package path as its only argument, bound to the service's
// context.

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace updater::runexecutable {

struct ProcessResult {
  std::string StdOut;
  std::string StdErr;
  int ExitCode = 0;  // -1 when the script was ended by a signal or could not be started
  std::optional<agent::runtime::Error> Err;

  // "{StdOut:... StdErr:... ExitCode:0 Err:<nil>}"
  std::string Describe() const;
};

struct Options {
  // Appended to by the script; its directory is created by the script.
  std::string InstallLog = "/var/log/qor/updater/upd.log";
  // The service the deb script restarts when the package path names it.
  std::string ServiceName = "qor-updater";
  // Parent of the script's private directory; empty: TMPDIR, else "/tmp".
  std::string TempDir;
  // Refuse (coded error 5004) while the format's package tool already runs on the device.
  bool GuardRunningTool = true;
};

// The script texts. Every value in them is a fixed option, single-quoted; the package path only
// ever arrives as "$1".
std::string DebScript(const Options& opts);
std::string RpmScript(const Options& opts);

// Single-quotes a value for the shell ('it'\''s').
std::string ShellQuote(std::string_view v);

// The process named `tool` that runs now, if any ("dpkg" for deb, "rpm" for rpm).
agent::runtime::Result<bool> ToolRunning(const std::string& tool);

class RunExecutable {
 public:
  RunExecutable(agent::runtime::Context ctx, agent::logger::LoggerPtr log, Options opts = {})
      : ctx_(std::move(ctx)), log_(std::move(log)), opts_(std::move(opts)) {}

  // Installs `path` (joined with `workDir`) with the script for `format` ("deb" or "rpm"). A
  // script that fails, is killed or cannot be started gives its result's error; the context
  // ending first gives coded error 5005 (the script is killed), a package tool already running
  // coded error 5004. `args` are not used on this platform.
  agent::runtime::Result<ProcessResult> ProcessTask(const std::string& format, const std::string& workDir,
                                                    const std::string& path, const std::vector<std::string>& args = {});

 private:
  ProcessResult run(const std::string& format, const std::string& pkgPath);

  agent::runtime::Context ctx_;
  agent::logger::LoggerPtr log_;
  Options opts_;
};

}  // namespace updater::runexecutable
