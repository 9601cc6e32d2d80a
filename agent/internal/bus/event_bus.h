#pragma once
// The typed bus: a topic fixes the record type that travels on it, handlers receive their own
// copy of each record, and request/response calls wait for the answer to their own request.
//
//   Subscribe(bus, kAppAppParamRequest, [&](Param p) { ... Publish(bus, kAppAppParamResponse, p); });
//   auto answer = CallWithResponse(bus, kAppAppParamRequest, kAppAppParamResponse,
//                                  [](const std::string&) { return Param{"appuid", {}}; }, 3s);
//
// A value of another type than the topic's (only possible through the untyped hub) reaches no
// typed handler. Topics that carry any value (Topic<Any>) accept every non-empty value.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/bus/any.h"
#include "agent/internal/bus/hub.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::bus {

template <class T>
struct Topic {
  using Record = T;
  std::string_view Name;
};

class EventBus {
 public:
  struct Options {
    WorkerPool::Options pool;
    // Called when a handler lets an exception escape; default: an error line in the log.
    HandlerCrash onCrash;
  };

  explicit EventBus(logger::LoggerPtr log);
  EventBus(logger::LoggerPtr log, Options opts);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  Hub& Raw() { return raw_; }
  const logger::LoggerPtr& Log() const { return log_; }

 private:
  logger::LoggerPtr log_;  // before raw_: the default crash handler logs through it
  Hub raw_;
};

// What a typed subscription returns, for the rare caller that removes it again.
struct Subscription {
  std::string_view topic;
  HandlerPtr handler;
  explicit operator bool() const { return handler != nullptr; }
};

// A fresh random identifier (UUID version 4, canonical text form).
std::string NewRequestID();

// Whether an answer without a request identifier (one that comes back from the platform rather
// than from a handler of the request) belongs to this request. Records that can tell add
// overloads next to their type; anything else is taken as the answer.
template <class Req, class Resp>
bool ResponseMatches(const Req&, const Resp&) {
  return true;
}

namespace detail {

void logSubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err);
void logCallSubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err);
void logUnsubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err);

// The typed value of a delivery, or nullptr when the delivery is not exactly one value of T.
template <class T>
const T* single(const Envelope& env) {
  if (env.Values.size() != 1) return nullptr;
  if constexpr (std::is_same_v<T, Any>) {
    return env.Values[0].HasValue() ? &env.Values[0] : nullptr;
  } else {
    return env.Values[0].template Get<T>();
  }
}

template <class T, class H>
HandlerPtr adapt(H&& handler) {
  return std::make_shared<const HandlerFunc>([h = std::forward<H>(handler)](const Envelope& env) mutable {
    if (const T* v = single<T>(env)) h(T(*v));
  });
}

template <class T>
Any wrap(T&& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Any>) {
    return std::forward<T>(v);
  } else {
    return Any::Of(std::forward<T>(v));
  }
}

template <class T, class H>
Subscription subscribe(EventBus& bus, const Topic<T>& topic, H&& handler, bool async) {
  HandlerPtr h;
  if constexpr (std::is_constructible_v<bool, const std::decay_t<H>&>) {
    // An empty std::function is refused by the hub like any handler that cannot be called.
    if (handler) h = adapt<T>(std::forward<H>(handler));
  } else {
    h = adapt<T>(std::forward<H>(handler));
  }
  if (auto st = bus.Raw().Subscribe(topic.Name, h, async); !st) {
    logSubscribeFailure(bus, topic.Name, st.error());
    return {};
  }
  return Subscription{topic.Name, std::move(h)};
}

// The one answer a call waits for.
template <class Resp>
struct CallSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Resp> value;
  bool closed = false;
  bool stopped = false;  // the caller's context ended
};

}  // namespace detail

// Delivers value to every handler subscribed to the topic now: synchronous handlers have run
// when this returns; asynchronous ones run on the pool. Dropped silently without subscribers.
template <class T>
  requires(!std::is_same_v<T, Any>)
void Publish(EventBus& bus, const Topic<T>& topic, std::type_identity_t<T> value) {
  bus.Raw().Publish(topic.Name, {Any::Of(std::move(value))});
}
// A topic that carries any value takes a value of any type.
template <class V>
void Publish(EventBus& bus, const Topic<Any>& topic, V&& value) {
  bus.Raw().Publish(topic.Name, {detail::wrap(std::forward<V>(value))});
}

// Asynchronous subscription: each delivery runs the handler on a pool worker, so deliveries
// may overlap and arrive in any order.
template <class T, class H>
  requires std::invocable<H&, T>
Subscription Subscribe(EventBus& bus, const Topic<T>& topic, H&& handler) {
  return detail::subscribe(bus, topic, std::forward<H>(handler), true);
}

// Synchronous subscription: the handler runs inside Publish, on the publisher's thread.
template <class T, class H>
  requires std::invocable<H&, T>
Subscription SubscribeSync(EventBus& bus, const Topic<T>& topic, H&& handler) {
  return detail::subscribe(bus, topic, std::forward<H>(handler), false);
}

inline runtime::Status Unsubscribe(EventBus& bus, const Subscription& sub) {
  return bus.Raw().Unsubscribe(sub.topic, sub.handler);
}

// Publishes build(id) on the request topic and waits at most `timeout`, and no longer than
// `ctx` lasts, for the first answer on the response topic that belongs to this call: one
// carrying this call's identifier, or one without an identifier that ResponseMatches the
// request. Other answers are left to their own callers; a second answer is dropped. Without an
// answer the error is "таймаут ожидания ответа в <topic>: " and the context's error (deadline
// exceeded for the time-out, canceled when ctx was).
template <class Req, class Resp, class Builder>
  requires std::is_convertible_v<std::invoke_result_t<Builder&, const std::string&>, Req>
runtime::Result<Resp> CallWithResponse(EventBus& bus, const Topic<Req>& reqTopic, const Topic<Resp>& respTopic,
                                       Builder&& build, const runtime::Context& ctx, runtime::Duration timeout) {
  auto deadline = runtime::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::string id = NewRequestID();
  // Built before listening so that an answer without identifier can already be compared.
  auto request = std::make_shared<const Req>(build(std::as_const(id)));
  auto slot = std::make_shared<detail::CallSlot<Resp>>();

  // The waiter only stores the answer and never blocks, so it runs inline in the responder's
  // publish: one thread hand-off less per call than a pooled delivery.
  auto waiter = std::make_shared<const HandlerFunc>([slot, id, request](const Envelope& env) {
    const Resp* v = detail::single<Resp>(env);
    if (v == nullptr) return;
    if (env.RequestID.empty() ? !ResponseMatches(*request, *v) : env.RequestID != id) return;
    std::lock_guard lk(slot->mu);
    if (slot->closed || slot->value) return;
    slot->value.emplace(*v);
    slot->cv.notify_one();
  });
  if (auto st = bus.Raw().Subscribe(respTopic.Name, waiter, false); !st) {
    detail::logCallSubscribeFailure(bus, respTopic.Name, st.error());
    return runtime::Fail(st.error());
  }

  Any payload;
  if constexpr (std::is_same_v<Req, Any>) {
    payload = *request;
  } else {
    payload = Any::Share(request);
  }
  bus.Raw().Publish(reqTopic.Name, Envelope{id, {std::move(payload)}});

  std::optional<Resp> answer;
  {
    auto onStop = ctx.OnCancel([slot] {
      std::lock_guard lk(slot->mu);
      slot->stopped = true;
      slot->cv.notify_one();
    });
    std::unique_lock lk(slot->mu);
    slot->cv.wait_until(lk, deadline, [&] { return slot->value.has_value() || slot->stopped; });
    slot->closed = true;
    answer = std::move(slot->value);
  }
  if (auto st = bus.Raw().Unsubscribe(respTopic.Name, waiter); !st) {
    detail::logUnsubscribeFailure(bus, respTopic.Name, st.error());
  }
  if (answer) return std::move(*answer);
  const auto ended = ctx.Err();
  const runtime::Error cause = ended ? *ended : runtime::ErrDeadlineExceeded();
  return runtime::Fail(
      runtime::Error(fmt::format("таймаут ожидания ответа в {}: {}", respTopic.Name, cause.Text()), cause));
}

// The same with only the time-out ending the wait.
template <class Req, class Resp, class Builder>
  requires std::is_convertible_v<std::invoke_result_t<Builder&, const std::string&>, Req>
runtime::Result<Resp> CallWithResponse(EventBus& bus, const Topic<Req>& reqTopic, const Topic<Resp>& respTopic,
                                       Builder&& build, runtime::Duration timeout) {
  return CallWithResponse(bus, reqTopic, respTopic, std::forward<Builder>(build), runtime::Context::Background(),
                          timeout);
}

}  // namespace agent::bus
