/*
 * Installs a deb or rpm package by writing a bash script into a fresh directory and running it on
 * the package path. ProcessTask takes a process-wide flag, looks through /proc for a running
 * package tool if the options ask for it, then starts run on a thread and waits on a channel bound
 * to the context. run picks the script text, stores it with writeScript, executes it and removes
 * it before turning the exit status or signal into a ProcessResult. A result with Err set becomes
 * the failure of the whole call, so a ProcessResult that reaches the caller has exit code 0.
 */
#include "updater/internal/runexecutable/runexecutable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/common/sentry.h"
#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/process.h"
#include "agent/pkg/runtime/task.h"
#include "updater/internal/commonerrors/commonerrors.h"

namespace updater::runexecutable {

namespace fs = std::filesystem;
using agent::runtime::Error;
using agent::runtime::Fail;

std::string ProcessResult::Describe() const {
  return fmt::format("{{StdOut:{} StdErr:{} ExitCode:{} Err:{}}}", StdOut, StdErr, ExitCode,
                     Err ? Err->Text() : std::string("<nil>"));
}

// Inside single quotes the shell treats nothing as special except the closing quote. So a quote in
// the value closes the string, adds an escaped quote and opens it again; an empty value still
// yields a word, ''.
std::string ShellQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

namespace {

// The first lines of both scripts: the install log (its directory made first) and the time line.
std::string header(const Options& opts, std::string_view exports) {
  return fmt::format(
      "#!/bin/bash\n"
      "{}"
      "LOG_FILE={}\n"
      "mkdir -p -- \"$(dirname -- \"$LOG_FILE\")\"\n"
      "date +\"%Y/%m/%d-%H:%M\" >> \"$LOG_FILE\"\n"
      "printf '%s\\n' \"Update with $1\" >> \"$LOG_FILE\"\n",
      exports, ShellQuote(opts.InstallLog));
}

}  // namespace

// The status of dpkg is saved in rc at once, because the next command overwrites $?, and a failure
// exits before the service is touched. The case pattern matches the service name anywhere in the
// path, directories included. The restart or start status is saved the same way, since systemctl
// status has an exit code of its own. That status query is not redirected to the log, so its text
// ends up in StdOut.
std::string DebScript(const Options& opts) {
  return header(opts, "export DEBIAN_FRONTEND=noninteractive\n") +
         fmt::format(
             "SERVICE_NAME={}\n"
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
             "esac\n",
             ShellQuote(opts.ServiceName));
}

// rpm is the last command, so its exit status is that of the script. No service is restarted here.
std::string RpmScript(const Options& opts) {
  return header(opts, "") + "rpm -Uvh \"$1\" >> \"$LOG_FILE\" 2>&1\n";
}

// Compares the name with /proc/<pid>/comm, which Linux cuts to 15 characters, so a longer tool
// name would not match. "dpkg" and "rpm" fit.
agent::runtime::Result<bool> ToolRunning(const std::string& tool) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Fail(agent::runtime::PathErrorText("open", "/proc", errno));
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // Process directories are named by number; other entries of /proc are passed over.
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + name + "/comm");
    std::string line;
    // A process that ends between the listing and the open leaves nothing to read and counts as no
    // match.
    if (std::getline(comm, line) && line == tool) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

namespace {

// One installation at a time in this process, whatever the caller.
std::atomic<bool> installing{false};

// An empty TMPDIR is treated like an unset one.
std::string tempRoot(const Options& opts) {
  if (!opts.TempDir.empty()) return opts.TempDir;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// A fresh 0700 directory holding the new script: nothing planted beforehand (a file or a link
// named update.sh) can be followed or reused.
agent::runtime::Result<std::string> writeScript(const Options& opts, const std::string& text) {
  // mkdtemp replaces the six X in place, so tmpl holds the real directory name afterwards.
  std::string tmpl = (fs::path(tempRoot(opts)) / "qor-update.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error::Wrap("ошибка создания файла скрипта: {}",
                            Error(agent::runtime::PathErrorText("mkdtemp", tmpl, errno))));
  }
  const std::string path = tmpl + "/update.sh";
  // O_EXCL makes an existing name an error, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile. The file gets its execute bit only after the whole text is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The error text is built before the cleanup, because rmdir may change errno.
    Error cause(agent::runtime::PathErrorText("open", path, errno));
    ::rmdir(tmpl.c_str());
    return Fail(Error::Wrap("ошибка создания файла скрипта: {}", cause));
  }
  // write may take only part of the text, so off moves on by what was accepted, and an interrupted
  // call is simply repeated.
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error cause(agent::runtime::PathErrorText("write", path, errno));
      ::close(fd);
      ::unlink(path.c_str());
      ::rmdir(tmpl.c_str());
      return Fail(Error::Wrap("ошибка записи файла скрипта: {}", cause));
    }
    off += static_cast<size_t>(w);
  }
  // fchmod sets the mode exactly, while the mode given to open is reduced by the umask.
  if (::fchmod(fd, 0740) != 0) {
    Error cause(agent::runtime::PathErrorText("chmod", path, errno));
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(tmpl.c_str());
    return Fail(Error::Wrap("ошибка записи файла скрипта: {}", cause));
  }
  ::close(fd);
  return path;
}

// The order matters: rmdir removes only an empty directory.
void removeScript(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(fs::path(path).parent_path().c_str());
}

// Lowercases the system's text, so "Killed" becomes "signal: killed".
std::string signalText(int sig) {
  std::string s = ::strsignal(sig);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + s;
}

}  // namespace

// Reports failures in Err with ExitCode -1 when no exit status exists. The format is checked
// first, so an unsupported one such as "apk" leaves nothing on disk.
ProcessResult RunExecutable::run(const std::string& format, const std::string& pkgPath) {
  ProcessResult res;
  std::string text;
  if (format == "deb") {
    text = DebScript(opts_);
  } else if (format == "rpm") {
    text = RpmScript(opts_);
  } else {
    res.ExitCode = -1;
    res.Err = Error(fmt::format("формат пакетов {} не поддерживается", format));
    return res;
  }
  log_->Error().Msgf("cmd = [{}]", pkgPath);
  auto script = writeScript(opts_, text);
  if (!script) {
    res.ExitCode = -1;
    res.Err = script.error();
    return res;
  }
  log_->Error().Msgf("script cmd = [{} {}]", *script, pkgPath);
  agent::runtime::ProcessOptions po;
  po.captureStdout = true;
  po.captureStderr = true;
  po.ctx = ctx_;
  // Through bash itself, so that a temporary directory mounted noexec does not matter; the
  // argument vector keeps the package path a single argument that no shell re-reads.
  auto done = agent::runtime::RunProcess({"/bin/bash", *script, pkgPath}, po);
  // Placed before the error check so that the script also goes when bash could not be started.
  removeScript(*script);
  if (!done) {
    res.ExitCode = -1;
    res.Err = done.error();
    return res;
  }
  res.StdOut = std::move(done->out);
  res.StdErr = std::move(done->err);
  if (done->exited) {
    res.ExitCode = done->exitCode;
    if (done->exitCode != 0) res.Err = Error(fmt::format("exit status {}", done->exitCode));
  } else {
    res.ExitCode = -1;
    res.Err = Error(signalText(done->signal));
  }
  return res;
}

agent::runtime::Result<ProcessResult> RunExecutable::ProcessTask(const std::string& format, const std::string& workDir,
                                                                 const std::string& path,
                                                                 const std::vector<std::string>& /*args*/) {
  // Joining with an absolute path drops workDir, while "/opt/x" and "../y/a.deb" give
  // "/opt/y/a.deb". The result starts with a slash, so a file named "-i.deb" cannot be taken for
  // an option.
  const std::string pkgPath = fs::absolute(fs::path(workDir) / path).lexically_normal().string();
  const std::string tool = format == "rpm" ? "rpm" : "dpkg";
  // exchange returns the previous value, so only one caller sees false and goes on. Release has to
  // come after this check, or a refused caller would clear the flag of the installation in
  // progress.
  if (installing.exchange(true)) {
    auto e = commonerrors::ErrAlreadyRunning();
    return Fail(e.SetPrm(pkgPath));
  }
  struct Release {
    ~Release() { installing.store(false); }
  } release;
  if (opts_.GuardRunningTool) {
    auto running = ToolRunning(tool);
    // A failed scan is only logged and the installation goes on; just a positive answer refuses
    // it.
    if (!running) {
      log_->Error().Msgf("ошибка проверки проверки запущена ли утилита {}", tool);
    } else if (*running) {
      auto e = commonerrors::ErrAlreadyRunning();
      return Fail(e.SetPrm(tool));
    }
  }

  // Room for one result lets the runner finish its Send even after Recv has given up, which the
  // join below relies on.
  agent::runtime::Chan<ProcessResult> results(1);
  // The first lambda borrows results, format and pkgPath by reference, so the thread must be
  // joined before this function returns.
  std::thread runner = agent::runtime::Spawn(
      [&] { results.Send(run(format, pkgPath)); },
      [log = log_](const std::exception_ptr& crash) { agent::common::SendToSentry(crash, true, log); });
  auto [got, status] = results.Recv(ctx_);
  runner.join();  // the script is bound to the same context: once it ended, this is quick
  if (status != agent::runtime::ChanStatus::Ok) return Fail(commonerrors::ErrServiceStopped());
  if (got->Err) return Fail(*got->Err);
  return std::move(*got);
}

}  // namespace updater::runexecutable
