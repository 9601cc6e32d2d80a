#pragma once
// Cancellation context: cancel, deadline and a waitable done signal shared by every task of a
// component. Children end when their parent ends. Copies share the same state.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::runtime {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The texts that end up in logs and task statuses.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  bool Done() const;
  // Canceled or DeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done (true) or the time-out passes (false).
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const;

  // Sleeps for `d` unless the context ends first; returns the context's error in that case.
  Status Sleep(Duration d) const;

  // Runs `fn` once when the context is cancelled (at once if it already is). Deadlines are
  // observed by waiters themselves, so a pure time-out fires no callback until someone looks;
  // waiters that need to wake at the deadline use Deadline(). The returned handle removes the
  // callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<Context::State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace agent::runtime
