#pragma once
// A bound on how many entries of one kind reach the log: at most perWindow in each window; the
// rest are counted, and the count is handed once to the first caller after its window, which
// reports it in one line. So a flood writes perWindow entries and one report per window.
//
//   auto a = limiter.Admit();
//   if (a.dropped > 0) log.Warn().Msgf("... {}", a.dropped);
//   if (a.log) log.Info().Msg(...);

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/pkg/runtime/clock.h"

namespace agent::logger {

class RateLimiter {
 public:
  struct Options {
    int perWindow = 20;
    runtime::Duration window = std::chrono::seconds(1);
    std::shared_ptr<const runtime::TimeSource> clock = runtime::SystemTime();
  };
  struct Admission {
    bool log = false;      // this entry may be written
    uint64_t dropped = 0;  // entries left out before this window; report them now when > 0
  };

  explicit RateLimiter(Options opts) : opts_(std::move(opts)) {}

  // One entry that wants to be written. A monotonic clock reading and a short lock: no system
  // call.
  Admission Admit();

 private:
  const Options opts_;
  std::mutex mu_;
  bool started_ = false;
  runtime::MonoTime windowStart_{};
  int admitted_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace agent::logger
