#include "agent/pkg/runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace agent::runtime {

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Fail("no program to run");
  int fds[2] = {-1, -1};
  if (opts.captureStdout && ::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(fmt::format("pipe: {}", StrError(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.captureStdout) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!opts.inheritStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The program blocks its stop signals in every thread; a child starts with them unblocked
  // and at their default action.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = opts.path.empty() ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                                   : ::posix_spawn(&pid, opts.path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (opts.captureStdout) ::close(fds[1]);
  if (rc != 0) {
    if (opts.captureStdout) ::close(fds[0]);
    const std::string& file = opts.path.empty() ? argv[0] : opts.path;
    return Fail(Error(fmt::format("fork/exec {}: {}", file, ErrnoText(rc)), std::make_shared<SpawnError>(rc)));
  }

  ProcessResult res;
  if (opts.captureStdout) {
    // Small stack buffer: callers may run on the bus's small-stack workers.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        res.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", StrError(errno)));
  }
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace agent::runtime
