#include "agent/pkg/runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace agent::runtime {

namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() { closeBoth(); }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void closeR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeBoth() {
    closeR();
    closeW();
  }
};

// Reads the child's captured outputs until both end or the wake pipe fires (the context ended).
// Returns true when woken. Small stack buffer: callers may run on the bus's small-stack workers.
bool drain(Pipe& out, std::string& outText, Pipe& err, std::string& errText, int wakeFd,
           const std::optional<Context>& ctx) {
  char buf[4096];
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, wakeIdx = -1;
    if (out.r >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out.r, POLLIN, 0};
    }
    if (err.r >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err.r, POLLIN, 0};
    }
    if (outIdx < 0 && errIdx < 0) return false;
    if (wakeFd >= 0) {
      wakeIdx = static_cast<int>(n);
      fds[n++] = {wakeFd, POLLIN, 0};
    }
    // Deadlines fire no cancel callback: poll wakes for them itself.
    int timeoutMs = -1;
    if (ctx) {
      if (ctx->Done()) return true;
      if (auto dl = ctx->Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count() + 1;
        timeoutMs = left < 0 ? 0 : (left > 60000 ? 60000 : static_cast<int>(left));
      }
    }
    int rc = ::poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wakeIdx >= 0 && fds[wakeIdx].revents != 0) return true;
    auto readOne = [&](int idx, Pipe& p, std::string& text) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(p.r, buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        p.closeR();
      }
    };
    readOne(outIdx, out, outText);
    readOne(errIdx, err, errText);
  }
}

// Kills the child's group, or the child itself while it has no group yet: where posix_spawn
// returns before the child has made its group (glibc's vfork is a plain fork under qemu-user),
// a kill right after the start would otherwise miss it. The child is not reaped yet, so `pid`
// is still its own.
void killGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0 && errno == ESRCH) ::kill(pid, SIGKILL);
}

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Fail("no program to run");
  Pipe out, err, wake;
  if (opts.captureStdout && !out.open()) return Fail(fmt::format("pipe: {}", StrError(errno)));
  if (opts.captureStderr && !err.open()) return Fail(fmt::format("pipe: {}", StrError(errno)));
  if (opts.ctx && !wake.open()) return Fail(fmt::format("pipe: {}", StrError(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.captureStdout) posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  if (opts.captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  } else if (!opts.inheritStderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());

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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.ctx) {
    // A group of its own, so that a kill reaches what the child started too.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = opts.path.empty() ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                                   : ::posix_spawn(&pid, opts.path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out.closeW();
  err.closeW();
  if (rc != 0) {
    const std::string& file = opts.path.empty() ? argv[0] : opts.path;
    return Fail(Error(fmt::format("fork/exec {}: {}", file, ErrnoText(rc)), std::make_shared<SpawnError>(rc)));
  }

  ProcessResult res;
  bool woken = false;
  {
    // The child is reaped only after this registration is gone, so the group id cannot have
    // been reused when the callback kills it.
    std::atomic<bool> killed{false};
    Context::Registration reg;
    if (opts.ctx) {
      reg = opts.ctx->OnCancel([&wake, &killed, pid] {
        killed.store(true);
        killGroup(pid);
        char c = 1;
        [[maybe_unused]] ssize_t w = ::write(wake.w, &c, 1);
      });
    }
    if (opts.captureStdout || opts.captureStderr) {
      woken = drain(out, res.out, err, res.err, opts.ctx ? wake.r : -1, opts.ctx);
    }
    if (opts.ctx && !woken && !killed.load() && !opts.captureStdout && !opts.captureStderr) {
      // Nothing to read: wait for the end or the context, whichever is first.
      for (;;) {
        // Looks without reaping: the group id stays ours until the wait below.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
          break;
        }
        if (opts.ctx->WaitFor(std::chrono::milliseconds(20))) {
          woken = true;
          break;
        }
      }
    }
    if (woken || (opts.ctx && opts.ctx->Done())) {
      killGroup(pid);
      res.canceled = true;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", StrError(errno)));
  }
  if (WIFEXITED(status)) {
    res.exited = true;
    res.exitCode = WEXITSTATUS(status);
    res.canceled = false;  // it finished before the kill took effect
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace agent::runtime
