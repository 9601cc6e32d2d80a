#pragma once
// Child processes run without a shell: an argument vector, standard input from /dev/null,
// standard output captured or inherited, the exit status returned.

#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::runtime {

struct ProcessOptions {
  // The file to run; empty: argv[0] looked up on PATH.
  std::string path;
  // Capture standard output (else it is inherited).
  bool captureStdout = true;
  // Inherit standard error (else /dev/null).
  bool inheritStderr = false;
};

struct ProcessResult {
  std::string out;  // captured standard output
  bool exited = false;
  int exitCode = 0;  // when exited
  int signal = 0;    // when killed by a signal
};

// The errno of a process that could not be started (carried by the error of RunProcess).
struct SpawnError : Error::Payload {
  explicit SpawnError(int e) : err(e) {}
  int err;
};

// Fails only when the process cannot be started ("fork/exec <file>: <reason>") or waited for.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace agent::runtime
