#include "agent/internal/softstats/utils/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace agent::softstats::utils {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  std::string out = s ? s : fmt::format("signal {}", sig);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

runtime::Result<std::string> LookPath(const Host& host, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return runtime::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  }
  const std::string path = host.EffectiveSearchPath();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return runtime::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

runtime::Result<std::string> RunCommand(const Host& host, const std::string& name,
                                        const std::vector<std::string>& args) {
  auto path = LookPath(host, name);
  if (!path) return runtime::Fail(path.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return runtime::Fail(fmt::format("pipe: {}", ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(name);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return runtime::Fail(fmt::format("fork/exec {}: {}", *path, ErrnoText(rc)));
  }

  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return runtime::Fail(fmt::format("wait: {}", ErrnoText(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return runtime::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
    return out;
  }
  if (WIFSIGNALED(status)) return runtime::Fail("signal: " + signalText(WTERMSIG(status)));
  return runtime::Fail(fmt::format("exit status {}", status));
}

bool ScanLines(std::string_view data, const std::function<bool(std::string_view)>& onLine) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    // The reader's buffer holds the line with its line feed; an unterminated last line still
    // needs room to be recognised as complete.
    if (end - pos >= kMaxLineSize) return false;
    std::string_view line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!onLine(line)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

}  // namespace agent::softstats::utils
