#include "agent/pkg/logger/rate_limit.h"

namespace agent::logger {

RateLimiter::Admission RateLimiter::Admit() {
  const auto now = opts_.clock->Mono();
  Admission a;
  std::lock_guard lk(mu_);
  if (!started_ || now - windowStart_ >= opts_.window) {
    started_ = true;
    windowStart_ = now;
    admitted_ = 0;
    a.dropped = dropped_;
    dropped_ = 0;
  }
  if (admitted_ < opts_.perWindow) {
    ++admitted_;
    a.log = true;
  } else {
    ++dropped_;
  }
  return a;
}

}  // namespace agent::logger
