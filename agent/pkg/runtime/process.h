#pragma once
// Child processes run without a shell: an argument vector, standard input from /dev/null,
// standard output captured or inherited, the exit status returned.

#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::runtime {

struct ProcessOptions {
  // The file to run; empty: argv[0] looked up on PATH.
  std::string path;
  // Capture standard output (else it is inherited).
  bool captureStdout = true;
  // Inherit standard error (else /dev/null).
  bool inheritStderr = false;
  // Capture standard error (wins over inheritStderr).
  bool captureStderr = false;
  // The working directory of the child; empty: the caller's.
  std::string dir;
  // When set, the child runs in a process group of its own, and the whole group is killed
  // (SIGKILL) once this context is cancelled or its deadline passes; the run then returns at
  // once with the child's end by that signal, even if a descendant still holds the output open.
  std::optional<Context> ctx;
};

struct ProcessResult {
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  bool exited = false;
  int exitCode = 0;  // when exited
  int signal = 0;    // when killed by a signal
  bool canceled = false;  // killed because opts.ctx ended
};

// The errno of a process that could not be started (carried by the error of RunProcess).
struct SpawnError : Error::Payload {
  explicit SpawnError(int e) : err(e) {}
  int err;
};

// Fails only when the process cannot be started ("fork/exec <file>: <reason>") or waited for.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace agent::runtime
