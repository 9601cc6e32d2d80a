#pragma once
// The untyped hub under the typed bus: topic name -> handlers in subscription order.
//
// Publish takes the hub lock only to take a snapshot of the topic's handlers; the handlers run
// after it is released, so a synchronous handler may publish, subscribe or unsubscribe itself.
// Synchronous handlers still run inline, in order, and have all finished when Publish returns;
// asynchronous ones go to the worker pool.
//
// Every message travels in an envelope that may carry the request identifier of a
// request/response call. While a handler runs, that identifier is the thread's "current request";
// whatever the handler publishes carries it, which is how an answer finds its own caller among
// several waiting on one answer topic.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/bus/any.h"
#include "agent/internal/bus/worker_pool.h"
#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/wait_group.h"

namespace agent::bus {

struct Envelope {
  std::string RequestID;  // empty: not part of a call
  std::vector<Any> Values;
};

using HandlerFunc = std::function<void(const Envelope&)>;
// A subscription is identified by this pointer: Unsubscribe removes exactly this handler.
using HandlerPtr = std::shared_ptr<const HandlerFunc>;

// Called with the topic when a handler lets an exception escape.
using HandlerCrash = std::function<void(const std::string& topic, const std::exception_ptr&)>;

// The request identifier of the message being handled on this thread (empty outside handlers).
std::string CurrentRequestID();

// Makes `id` the current request for the scope, e.g. in a task that answers a request later.
class RequestScope {
 public:
  explicit RequestScope(std::string id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::string id_;
  const std::string* prev_;
};

class Hub {
 public:
  struct Options {
    WorkerPool::Options pool;
    HandlerCrash onCrash;  // default: message on standard error
  };

  Hub();
  explicit Hub(Options opts);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Appends the handler; the same handler twice is called twice. A handler that cannot be
  // called is refused.
  runtime::Status Subscribe(std::string_view topic, HandlerPtr handler, bool async);
  // Removes this very handler (its first occurrence); the others keep their order.
  runtime::Status Unsubscribe(std::string_view topic, const HandlerPtr& handler);

  // Delivers to the handlers subscribed now. Without a request identifier the envelope takes
  // the current request of this thread.
  void Publish(std::string_view topic, Envelope env);
  void Publish(std::string_view topic, std::vector<Any> values);

  size_t HandlerCount(std::string_view topic) const;
  // Waits until no asynchronous delivery is in flight; false when the time-out passed first.
  bool WaitAsync(runtime::Duration timeout);
  const WorkerPool& Pool() const { return pool_; }

 private:
  struct Entry {
    HandlerPtr fn;
    bool async;
  };
  struct List {
    std::string topic;
    std::vector<Entry> entries;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // What a delivery touches besides its handler. Each pooled delivery holds a share, so one
  // that is still running when the pool stops waiting (and the hub goes) ends safely.
  struct Core {
    HandlerCrash onCrash;
    runtime::WaitGroup inFlight;
    void invoke(const std::string& topic, const HandlerFunc& fn, const Envelope& env) const;
  };

  std::shared_ptr<Core> core_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const List>, Hash, std::equal_to<>> handlers_;
  // Last member: destroyed first, so deliveries normally finish while the hub is intact.
  WorkerPool pool_;
};

}  // namespace agent::bus
