#pragma once
// Rolling a failed agent update back: the probation a newly installed agent goes through, the
// decision taken at each moment of it, and the state kept on disk across restarts (the version
// that failed, an installation still on probation).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"

namespace updater::logic {

using agent::runtime::MonoTime;

// Why a new agent was not accepted.
enum class ProbationFailure { NoAnswer, WrongVersion, InstallFailed };

// One installed agent version on probation.
struct Probation {
  std::string Version;   // the version just installed
  std::string Previous;  // the version installed before it
  std::string KeptFile;  // the kept package of Previous in the kept directory; empty: none
  MonoTime Deadline;
  MonoTime NextProbe;
  uint64_t PongsAtStart = 0;  // the link's answer count when the installation ended
  // What the agent showed since then.
  bool Ponged = false;
  std::optional<std::string> Reported;  // the version GetAgentInfo reported last
  // The verdict is in: going back to KeptFile, again at NextAttempt after a failed attempt.
  bool RollingBack = false;
  ProbationFailure Why = ProbationFailure::NoAnswer;
  int Attempts = 0;  // failed rollback attempts so far
  MonoTime NextAttempt;
};

enum class ProbationStep {
  Wait,      // nothing to do before At
  Probe,     // look at the agent now
  Passed,    // the new agent answers with its version
  RollBack,  // the span is over without that (or a rollback attempt is due again)
};

struct ProbationDecision {
  ProbationStep Step = ProbationStep::Wait;
  MonoTime At;                                          // for Wait: when to decide again
  ProbationFailure Why = ProbationFailure::NoAnswer;    // for RollBack
};

// The decision at `now`: a pure function of the time and what was seen so far.
ProbationDecision DecideProbation(MonoTime now, const Probation& p);

// The pause after a failed rollback attempt: `first`, doubling with each further failure up to
// ten minutes. A dead agent is worse than a dpkg run every ten minutes, so attempts never stop.
std::chrono::nanoseconds RollbackRetryPause(int failedAttempts, std::chrono::nanoseconds first);

// Version texts that name the same release (1.2 and 1.2.0 do).
bool SameVersion(const std::string& a, const std::string& b);

// The reason as it goes into the rollback's error line.
std::string FailureText(ProbationFailure why, const Probation& p, std::chrono::nanoseconds span,
                        const std::string& installError);

// What survives a restart of the updater: a small file beside the package cache.
struct RollbackState {
  // The agent version whose update was rolled back: it and everything older is not installed
  // again. Empty: none.
  std::string FailedVersion;
  // An installation that was still on probation (or still running) when the updater stopped.
  struct Pending {
    std::string Version, Previous, KeptFile;
    bool operator==(const Pending&) const = default;
  };
  std::optional<Pending> Probation;
  bool operator==(const RollbackState&) const = default;
};

// A file name the kept directory takes as it is (and the state file reads back).
bool plausibleFileName(const std::string& n);

std::string EncodeRollbackState(const RollbackState& s);
// Anything of another shape (not JSON, wrong types, a version or file name that cannot be one)
// is dropped, field by field; `problem` then says what, for the log.
RollbackState DecodeRollbackState(std::string_view text, std::string* problem);

// The package a file holds, as its package tool reads it.
struct PackageIdentity {
  std::string Name;
  std::string Version;  // the upstream version: no epoch, no packaging revision
};
agent::runtime::Result<PackageIdentity> ReadPackageIdentity(const std::string& format, const std::string& path);

}  // namespace updater::logic
