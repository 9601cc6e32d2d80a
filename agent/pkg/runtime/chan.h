#pragma once
// Bounded queue with blocking send/receive that also wakes on context end and time-out.
// Capacity 0 hands each value over directly: Send returns once a receiver has taken it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <utility>

#include "agent/pkg/runtime/context.h"

namespace agent::runtime {

enum class ChanStatus { Ok, Closed, Canceled, Timeout };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (or, unbuffered, taken), the channel closes, the context
  // ends or the time-out passes.
  ChanStatus Send(T v, const Context& ctx = Context::Background(),
                  std::optional<Duration> timeout = std::nullopt) {
    auto until = untilOf(ctx, timeout);
    auto reg = ctx.OnCancel([this] { wake(); });
    std::unique_lock lk(mu_);
    const size_t limit = cap_ == 0 ? 1 : cap_;
    while (!closed_ && items_.size() >= limit) {
      if (auto st = waitLocked(lk, ctx, until)) return *st;
    }
    if (closed_) return ChanStatus::Closed;
    uint64_t ticket = ++pushed_;
    items_.push_back({ticket, std::move(v)});
    cv_.notify_all();
    notifyLocked();
    if (cap_ != 0) return ChanStatus::Ok;
    while (taken_ < ticket) {
      std::optional<ChanStatus> st;
      if (closed_) st = ChanStatus::Closed;
      else st = waitLocked(lk, ctx, until);
      if (st && taken_ < ticket) {
        // Not taken yet: withdraw the value so no receiver sees it after we gave up.
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (it->first == ticket) {
            items_.erase(it);
            cv_.notify_all();
            return *st;
          }
        }
      }
    }
    return ChanStatus::Ok;
  }

  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || cap_ == 0 || items_.size() >= cap_) return false;
    items_.push_back({++pushed_, std::move(v)});
    cv_.notify_all();
    notifyLocked();
    return true;
  }

  // Calls `fn` whenever a value is queued or the channel closes, until the handle is destroyed.
  // `fn` runs under the channel's lock: it must only flag and wake, never touch the channel.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : ch_(o.ch_), id_(o.id_) { o.ch_ = nullptr; }
    Watch& operator=(Watch&&) = delete;
    ~Watch() {
      if (ch_ != nullptr) ch_->unwatch(id_);
    }

   private:
    friend class Chan;
    Watch(Chan* ch, uint64_t id) : ch_(ch), id_(id) {}
    Chan* ch_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Watch OnReady(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    const uint64_t id = ++watchSeq_;
    watchers_.push_back({id, std::move(fn)});
    return Watch(this, id);
  }

  // The next value; Closed once the channel is closed and drained.
  std::pair<std::optional<T>, ChanStatus> Recv(const Context& ctx = Context::Background(),
                                               std::optional<Duration> timeout = std::nullopt) {
    auto until = untilOf(ctx, timeout);
    auto reg = ctx.OnCancel([this] { wake(); });
    std::unique_lock lk(mu_);
    while (items_.empty()) {
      if (closed_) return {std::nullopt, ChanStatus::Closed};
      if (auto st = waitLocked(lk, ctx, until)) return {std::nullopt, *st};
    }
    return {popLocked(), ChanStatus::Ok};
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    notifyLocked();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  static std::optional<Clock::time_point> untilOf(const Context& ctx, std::optional<Duration> timeout) {
    std::optional<Clock::time_point> until = ctx.Deadline();
    if (timeout) {
      auto t = Clock::now() + *timeout;
      if (!until || t < *until) until = t;
    }
    return until;
  }

  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  // Waits once; returns a final status when the context ended or the time-out passed.
  std::optional<ChanStatus> waitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                                       const std::optional<Clock::time_point>& until) {
    if (ctx.Done()) return ChanStatus::Canceled;
    if (until) {
      if (cv_.wait_until(lk, *until) == std::cv_status::timeout) {
        if (ctx.Done()) return ChanStatus::Canceled;
        if (Clock::now() >= *until) return ChanStatus::Timeout;
      }
    } else {
      cv_.wait(lk);
    }
    if (ctx.Done()) return ChanStatus::Canceled;
    return std::nullopt;
  }

  void notifyLocked() {
    for (auto& w : watchers_) w.second();
  }

  void unwatch(uint64_t id) {
    std::lock_guard lk(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
      if (it->first == id) {
        watchers_.erase(it);
        return;
      }
    }
  }

  T popLocked() {
    auto item = std::move(items_.front());
    items_.pop_front();
    taken_ = item.first;
    cv_.notify_all();
    return std::move(item.second);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, T>> items_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  uint64_t watchSeq_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
};

// Waits for the first of several channels to hold a value and takes it: the index of that
// channel, or nothing when the context ended or the time-out passed first. Channels earlier in
// the list win when several are ready.
template <class T>
std::optional<size_t> RecvAny(const Context& ctx, std::initializer_list<Chan<T>*> chans, T* out = nullptr,
                              std::optional<Duration> timeout = std::nullopt) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    void wake() {
      std::lock_guard lk(mu);
      ready = true;
      cv.notify_all();
    }
  };
  auto waker = std::make_shared<Waker>();
  std::vector<typename Chan<T>::Watch> watches;
  watches.reserve(chans.size());
  for (auto* ch : chans) watches.push_back(ch->OnReady([waker] { waker->wake(); }));
  auto reg = ctx.OnCancel([waker] { waker->wake(); });
  std::optional<Clock::time_point> until = ctx.Deadline();
  if (timeout) {
    auto t = Clock::now() + *timeout;
    if (!until || t < *until) until = t;
  }
  while (true) {
    size_t i = 0;
    for (auto* ch : chans) {
      if (auto v = ch->TryRecv()) {
        if (out != nullptr) *out = std::move(*v);
        return i;
      }
      ++i;
    }
    if (ctx.Done()) return std::nullopt;
    std::unique_lock lk(waker->mu);
    if (!waker->ready) {
      if (until) {
        if (!waker->cv.wait_until(lk, *until, [&] { return waker->ready; })) return std::nullopt;
      } else {
        waker->cv.wait(lk, [&] { return waker->ready; });
      }
    }
    waker->ready = false;
  }
}

}  // namespace agent::runtime
