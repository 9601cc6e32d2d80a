/*
 * Keeps, per topic, an immutable handler list that subscribing and unsubscribing replace under the
 * lock, and delivers each published message from the list it found. Synchronous entries run inline
 * and asynchronous ones go to the pool, both through Core::invoke, which sets the thread's current
 * request and contains exceptions. A nested publish on that thread picks up the identifier, so
 * answers inherit it.
 */
#include "agent/internal/bus/hub.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "agent/pkg/runtime/task.h"

namespace agent::bus {

namespace {
// Non-owning: points into a living envelope or RequestScope, so each setter restores the previous
// pointer before its string goes away. Null means no current request.
thread_local const std::string* tlsRequestID = nullptr;

// Sets the current request around one handler call.
class InvokeScope {
 public:
  explicit InvokeScope(const std::string& id) : prev_(tlsRequestID) { tlsRequestID = id.empty() ? nullptr : &id; }
  ~InvokeScope() { tlsRequestID = prev_; }

 private:
  const std::string* prev_;
};
}  // namespace

std::string CurrentRequestID() { return tlsRequestID ? *tlsRequestID : std::string(); }

RequestScope::RequestScope(std::string id) : id_(std::move(id)), prev_(tlsRequestID) {
  tlsRequestID = id_.empty() ? nullptr : &id_;
}
RequestScope::~RequestScope() { tlsRequestID = prev_; }

Hub::Hub() : Hub(Options{}) {}

Hub::Hub(Options opts) : core_(std::make_shared<Core>()), pool_(opts.pool) { core_->onCrash = std::move(opts.onCrash); }

runtime::Status Hub::Subscribe(std::string_view topic, HandlerPtr handler, bool async) {
  if (!handler || !*handler) {
    // The wording peers' logs already know for a refused handler.
    return runtime::Fail("invalid is not of type reflect.Func");
  }
  std::lock_guard lk(mu_);
  auto it = handlers_.find(topic);
  if (it == handlers_.end()) it = handlers_.emplace(std::string(topic), nullptr).first;
  auto& slot = it->second;
  auto next = std::make_shared<List>(slot ? *slot : List{std::string(topic), {}});
  next->entries.push_back(Entry{std::move(handler), async});
  slot = std::move(next);
  return runtime::Ok();
}

// A handler absent from a non-empty list still yields Ok; only a topic with no entries fails,
// including one whose last handler was removed.
runtime::Status Hub::Unsubscribe(std::string_view topic, const HandlerPtr& handler) {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(topic);
  if (it == handlers_.end() || !it->second || it->second->entries.empty()) {
    return runtime::Fail(fmt::format("topic {} doesn't exist", topic));
  }
  const auto& cur = it->second->entries;
  auto found = std::find_if(cur.begin(), cur.end(), [&](const Entry& e) { return e.fn == handler; });
  if (found != cur.end()) {
    // Copy on write: a publish in progress keeps the list it took.
    auto next = std::make_shared<List>(*it->second);
    next->entries.erase(next->entries.begin() + (found - cur.begin()));
    it->second = std::move(next);
  }
  return runtime::Ok();
}

// No exception from a handler leaves this method, so the remaining handlers still run and a pooled
// delivery reaches inFlight.Done. If onCrash is empty or throws itself, the report goes to
// standard error.
void Hub::Core::invoke(const std::string& topic, const HandlerFunc& fn, const Envelope& env) const {
  InvokeScope scope(env.RequestID);
  try {
    fn(env);
  } catch (...) {
    auto crash = std::current_exception();
    if (onCrash) {
      try {
        onCrash(topic, crash);
        return;
      } catch (...) {
      }
    }
    std::fprintf(stderr, "bus handler of %s crashed: %s\n", topic.c_str(), runtime::CrashText(crash).c_str());
  }
}

void Hub::Publish(std::string_view topic, std::vector<Any> values) {
  Publish(topic, Envelope{std::string(), std::move(values)});
}

void Hub::Publish(std::string_view topic, Envelope env) {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(topic);
    if (it == handlers_.end() || !it->second || it->second->entries.empty()) return;
    list = it->second;
  }
  // Copied here because the identifier is thread-local and a pool worker would not see the
  // publisher's.
  if (env.RequestID.empty() && tlsRequestID) env.RequestID = *tlsRequestID;
  std::shared_ptr<const Envelope> shared;  // one copy for all asynchronous deliveries
  for (const Entry& e : list->entries) {
    if (!e.async) {
      // After the first asynchronous entry env has been moved from, so later synchronous handlers
      // read the shared copy.
      core_->invoke(list->topic, *e.fn, shared ? *shared : env);
      continue;
    }
    if (!shared) shared = std::make_shared<const Envelope>(std::move(env));
    // Counted before Submit, otherwise WaitAsync could return while the delivery was still queued.
    core_->inFlight.Add();
    // The list keeps the handler and the topic name alive for the delivery, the core the rest.
    pool_.Submit([core = core_, list, fn = e.fn.get(), shared] {
      core->invoke(list->topic, *fn, *shared);
      core->inFlight.Done();
    });
  }
}

size_t Hub::HandlerCount(std::string_view topic) const {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(topic);
  return it == handlers_.end() || !it->second ? 0 : it->second->entries.size();
}

bool Hub::WaitAsync(runtime::Duration timeout) { return core_->inFlight.WaitFor(timeout); }

}  // namespace agent::bus
