/*
 * Implements a tree of cancellable states. A child holds its parent strongly while the parent
 * holds its children weakly, so a branch nobody uses can go away. A cancel marks the state, wakes
 * its waiters, runs its callbacks and then moves down to the children. Deadlines are not pushed: a
 * child copies the earlier one at creation, and it is compared with the clock whenever someone
 * asks or waits. Where both locks are needed, cbMu is taken before mu.
 */
#include "agent/pkg/runtime/context.h"

#include <algorithm>
#include <map>

namespace agent::runtime {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;
  // Held while callbacks run, so a registration being destroyed waits for its running callback.
  std::recursive_mutex cbMu;
  mutable std::condition_variable cv;
  bool canceled = false;  // explicit cancel (own or inherited)
  std::optional<Error> cancelErr;
  std::optional<Clock::time_point> deadline;  // effective: min(own, parent's)
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  bool never = false;  // Background

  void cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      // cbMu is held from taking the callbacks until they have run: a registration removed at
      // the same time either comes first (its callback is not run) or waits for its callback
      // to finish, so a callback never runs after its registration is gone.
      std::lock_guard cl(cbMu);
      std::map<uint64_t, std::function<void()>> cbs;
      {
        std::lock_guard lk(mu);
        // The first cancel wins: a later one changes neither the stored error nor runs callbacks
        // again.
        if (canceled) return;
        canceled = true;
        cancelErr = why;
        // Emptying both lists under mu lets the callbacks run without it, so a callback may itself
        // call Done or Err on this context.
        kids.swap(children);
        cbs.swap(callbacks);
      }
      cv.notify_all();
      for (auto& [id, fn] : cbs) fn();
    }
    // Children are cancelled after cbMu is released and receive the same error; those already
    // destroyed no longer lock and are skipped.
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(why);
    }
  }

  // Caller holds mu.
  bool doneLocked() const {
    if (canceled) return true;
    return deadline && Clock::now() >= *deadline;
  }
  std::optional<Error> errLocked() const {
    // An explicit cancel is tested first, so one that arrives after the deadline replaces
    // ErrDeadlineExceeded as the reported error.
    if (canceled) return cancelErr;
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded();
    return std::nullopt;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  auto pd = parent.Deadline();
  // A child cannot outlast its parent: with the parent ending in 10 s and 30 s asked for, it gets
  // 10 s.
  s->deadline = pd ? std::min(*pd, deadline) : deadline;
  auto child = Context(s);
  bool parentCanceled = false;
  std::optional<Error> perr;
  if (!parent.state_->never) {
    // Testing canceled and joining the list under one lock leaves no gap: a concurrent cancel
    // either finds the child in the list or is seen here.
    std::lock_guard lk(parent.state_->mu);
    if (parent.state_->canceled) {
      parentCanceled = true;
      perr = parent.state_->cancelErr;
    } else {
      auto& kids = parent.state_->children;
      // Sweeping out dead children on insertion keeps the list of a long-lived parent from growing
      // without end.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
      kids.push_back(s);
    }
  }
  if (parentCanceled) s->cancel(*perr);
  // A weak reference, so a kept cancel function does not hold the state alive; once the state is
  // gone, calling it does nothing.
  std::weak_ptr<State> w = s;
  return {child, [w] {
            if (auto p = w.lock()) p->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto [c, f] = WithDeadline(parent, Clock::time_point::max());
  // No own deadline: keep only the inherited one.
  {
    std::lock_guard lk(c.state_->mu);
    // Otherwise Deadline() would report the placeholder maximum for a context that has none.
    c.state_->deadline = parent.Deadline();
  }
  return {c, f};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (state_->never) return false;
  std::lock_guard lk(state_->mu);
  return state_->doneLocked();
}

std::optional<Error> Context::Err() const {
  if (state_->never) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->errLocked();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (state_->never) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lk(state_->mu);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate covers only a cancel; the deadline is met by the shortened wait, and doneLocked
  // then tells it from a plain time-out.
  state_->cv.wait_until(lk, until, [&] { return state_->canceled; });
  return state_->doneLocked();
}

bool Context::WaitFor(Duration timeout) const {
  auto now = Clock::now();
  // Adding a huge time-out to now would overflow, so it is capped at the largest time point.
  auto until = timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return WaitUntil(until);
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  while (!state_->doneLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lk, *state_->deadline);
    } else {
      state_->cv.wait(lk);
    }
  }
}

Status Context::Sleep(Duration d) const {
  // A finished context stays finished, so Err() surely holds a value after WaitFor returned true.
  if (WaitFor(d)) return Fail(*Err());
  return Ok();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  auto base = state_.lock();
  if (base && id_ != 0) {
    // Taking cbMu waits for callbacks running in another thread; being recursive, it also lets a
    // callback destroy its own registration.
    std::lock_guard cl(base->cbMu);
    std::lock_guard lk(base->mu);
    base->callbacks.erase(id_);
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (state_->never) return r;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->canceled) {
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = state_;
      return r;
    }
  }
  // Runs outside mu, so fn may use the context; the returned handle is empty and removes nothing.
  fn();
  return r;
}

}  // namespace agent::runtime
