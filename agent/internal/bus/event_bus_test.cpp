/*
 * Tests the typed bus helpers, the hub and worker pool under them, request/response calls and the
 * string-keyed map. Most cases build a Fixture, subscribe lambdas that record into locals,
 * publish, and compare the record. Results of synchronous handlers can be read as soon as Publish
 * returns, while pooled ones need WaitAsync, a latch or polling first. The call tests add
 * responders that answer inline, from a pool worker or from a separate thread, to show how an
 * answer is paired with its caller and that the temporary answer handler is gone afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/safe_map.h"
#include "agent/internal/bus/topics.h"
#include "agent/pkg/runtime/task.h"
#include "tests/support/test_support.h"

using namespace agent;
using namespace agent::bus;
using namespace std::chrono_literals;

namespace {

using logger::CaptureSink;

// Members are built in declaration order: the sink before the logger that writes to it, and the
// logger before the bus that receives it. Captured lines can then be read from sink.
struct Fixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  logger::LoggerPtr log = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink)});
  std::unique_ptr<EventBus> bus;

  explicit Fixture(EventBus::Options opts = {}) : bus(std::make_unique<EventBus>(log, std::move(opts))) {}
  ~Fixture() { EXPECT_TRUE(bus->Raw().WaitAsync(10s)); }
};

// Polls cond until it holds or a generous limit passes (never a speed assertion).
template <class F>
bool eventually(F cond) {
  return tests::support::WaitUntil(cond, 10s, 1ms);
}

constexpr Topic<int> kNumbers{"test.numbers"};
constexpr Topic<std::string> kWords{"test.words"};

}  // namespace

// The asynchronous subscription sits between the two synchronous ones to show that it does not
// disturb their order: publishing 7 must leave exactly a7, c7, although the first handler sleeps.
TEST(BusDelivery, SyncHandlersRunInOrderAndFinishBeforePublishReturns) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> order;
  std::latch asyncDone(1);
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  SubscribeSync(*f.bus, kNumbers, [&](int v) {
    std::this_thread::sleep_for(30ms);  // a slow store write still completes before Publish returns
    note("a" + std::to_string(v));
  });
  Subscribe(*f.bus, kNumbers, [&](int) { asyncDone.count_down(); });
  SubscribeSync(*f.bus, kNumbers, [&](int v) { note("c" + std::to_string(v)); });

  Publish(*f.bus, kNumbers, 7);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"a7", "c7"}));
  }
  // The pooled handler holds asyncDone by reference, so the test may not leave this scope before
  // it has counted down.
  asyncDone.wait();
}

TEST(BusDelivery, SyncHandlerMayUseTheBusItself) {
  Fixture f;
  // Needs no lock: both synchronous deliveries are nested on the test thread.
  std::vector<std::string> seen;
  std::atomic<int> lateCalls{0};
  SubscribeSync(*f.bus, kWords, [&](std::string w) { seen.push_back(w); });
  SubscribeSync(*f.bus, kNumbers, [&](int v) {
    // Publish, subscribe and unsubscribe from inside a synchronous delivery: none may deadlock.
    Publish(*f.bus, kWords, "from " + std::to_string(v));
    // Added after the kWords publish and removed before any other, so it must not be called.
    auto sub = SubscribeSync(*f.bus, kWords, [&](std::string) { ++lateCalls; });
    EXPECT_TRUE(Unsubscribe(*f.bus, sub));
  });
  Publish(*f.bus, kNumbers, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"from 1"});
  EXPECT_EQ(lateCalls.load(), 0);
}

TEST(BusDelivery, ForeignValuesAndMissingSubscribersAreDroppedSilently) {
  Fixture f;
  Publish(*f.bus, kNumbers, 1);  // nobody listens yet: lost
  std::atomic<int> calls{0};
  SubscribeSync(*f.bus, kNumbers, [&](int) { ++calls; });
  Subscribe(*f.bus, kNumbers, [&](int) { ++calls; });

  auto& hub = f.bus->Raw();
  hub.Publish(kNumbers.Name, {Any::Of(std::string("7"))});  // another type
  hub.Publish(kNumbers.Name, {Any::Of(int64_t{7})});        // close is not exact
  hub.Publish(kNumbers.Name, std::vector<Any>{});           // no value
  hub.Publish(kNumbers.Name, {Any::Of(1), Any::Of(2)});     // several values
  // A zero count proves nothing until the asynchronous handler has had its chance to run, hence
  // the wait before the check.
  ASSERT_TRUE(hub.WaitAsync(10s));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(f.sink->Lines().empty());

  hub.Publish(kNumbers.Name, {Any::Of(3)});
  ASSERT_TRUE(hub.WaitAsync(10s));
  EXPECT_EQ(calls.load(), 2);
}

TEST(BusDelivery, AnyTopicTakesEveryNonEmptyValue) {
  Fixture f;
  std::vector<std::string> types;
  SubscribeSync(*f.bus, kAppAppPendingTaskRequest, [&](Any v) { types.push_back(v.Is<PendingTask>() ? "task" : "other"); });
  Publish(*f.bus, kAppAppPendingTaskRequest, PendingTask{});
  Publish(*f.bus, kAppAppPendingTaskRequest, 5);
  // The only value refused here is an empty Any, so the record stays at two entries.
  f.bus->Raw().Publish(kAppAppPendingTaskRequest.Name, {Any()});
  EXPECT_EQ(types, (std::vector<std::string>{"task", "other"}));
}

TEST(BusSubscriptions, ExactHandlerUnsubscribeAndHubErrors) {
  Fixture f;
  auto& hub = f.bus->Raw();
  std::vector<int> calls;
  // Handlers are held as shared pointers because the hub compares pointers, not the functions
  // behind them, when unsubscribing.
  auto h1 = std::make_shared<const HandlerFunc>([&](const Envelope&) { calls.push_back(1); });
  auto h2 = std::make_shared<const HandlerFunc>([&](const Envelope&) { calls.push_back(2); });
  ASSERT_TRUE(hub.Subscribe("t", h1, false));
  ASSERT_TRUE(hub.Subscribe("t", h2, false));
  ASSERT_TRUE(hub.Subscribe("t", h1, false));  // twice: called twice
  hub.Publish("t", {Any::Of(0)});
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));

  ASSERT_TRUE(hub.Unsubscribe("t", h2));
  calls.clear();
  hub.Publish("t", {Any::Of(0)});
  EXPECT_EQ(calls, (std::vector<int>{1, 1}));
  // One call removes one occurrence, so h1, subscribed twice, takes two calls to get the count to
  // 0.
  ASSERT_TRUE(hub.Unsubscribe("t", h1));
  ASSERT_TRUE(hub.Unsubscribe("t", h1));
  EXPECT_EQ(hub.HandlerCount("t"), 0u);

  auto gone = hub.Unsubscribe("t", h1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "topic t doesn't exist");
  EXPECT_EQ(hub.Unsubscribe("never", h1).error().Text(), "topic never doesn't exist");

  auto refused = hub.Subscribe("t", nullptr, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid is not of type reflect.Func");

  // The typed layer logs the refusal and returns nothing usable.
  auto sub = Subscribe(*f.bus, kNumbers, std::function<void(int)>());
  EXPECT_FALSE(sub);
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[0].find("Не удалось подписаться на топик test.numbers invalid is not of type reflect.Func"),
            std::string::npos);
}

TEST(BusSubscriptions, CrashingHandlersAreReportedAndTheOthersStillRun) {
  std::mutex mu;
  std::vector<std::string> crashes;
  EventBus::Options opts;
  // Called on the test thread for the synchronous crash and on a pool worker for the other, hence
  // the lock.
  opts.onCrash = [&](const std::string& topic, const std::exception_ptr& e) {
    std::lock_guard lk(mu);
    crashes.push_back(topic + ": " + runtime::CrashText(e));
  };
  Fixture f(opts);
  std::atomic<int> ok{0};
  SubscribeSync(*f.bus, kNumbers, [](int) { throw std::runtime_error("sync boom"); });
  Subscribe(*f.bus, kNumbers, [](int) { throw std::runtime_error("async boom"); });
  SubscribeSync(*f.bus, kNumbers, [&](int) { ++ok; });
  Publish(*f.bus, kNumbers, 1);
  // Readable before WaitAsync since this handler is synchronous; it is registered after both
  // throwing ones, so a crash that stopped the loop would leave 0.
  EXPECT_EQ(ok.load(), 1);
  ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(std::set<std::string>(crashes.begin(), crashes.end()),
            (std::set<std::string>{"test.numbers: sync boom", "test.numbers: async boom"}));
}

// With no onCrash supplied, the bus writes the crash to its logger, where a bare Hub would print
// to standard error.
TEST(BusSubscriptions, DefaultCrashReportIsAnErrorLine) {
  Fixture f;
  Subscribe(*f.bus, kNumbers, [](int) { throw std::runtime_error("boom"); });
  Publish(*f.bus, kNumbers, 1);
  ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Сбой обработчика топика test.numbers: boom"), std::string::npos);
}

TEST(BusPool, BlockedHandlerDoesNotStarveOtherDeliveries) {
  Fixture f;
  std::latch release(1);
  std::atomic<int> blocked{0}, served{0};
  Subscribe(*f.bus, kWords, [&](std::string) {
    ++blocked;
    release.wait();
  });
  Subscribe(*f.bus, kNumbers, [&](int) { ++served; });
  for (int i = 0; i < 3; ++i) Publish(*f.bus, kWords, "hold");  // the same handler, overlapping
  for (int i = 0; i < 20; ++i) Publish(*f.bus, kNumbers, i);
  // Checked while the three handlers are still held: if deliveries queued behind them, served
  // would stay below 20.
  EXPECT_TRUE(eventually([&] { return served == 20 && blocked == 3; }));
  // Frees the held workers; without it the fixture's wait for outstanding deliveries would time
  // out.
  release.count_down();
}

TEST(BusPool, WorkersAreReusedAndBounded) {
  EventBus::Options opts;
  opts.pool.maxWorkers = 4;
  // Long enough that a stalled test thread cannot see the worker retire between deliveries.
  opts.pool.idleTimeout = 10min;
  Fixture f(opts);
  std::atomic<int> got{0};
  Subscribe(*f.bus, kNumbers, [&](int) { ++got; });

  // One at a time: one worker serves every delivery.
  for (int i = 0; i < 20; ++i) {
    Publish(*f.bus, kNumbers, i);
    ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
    // WaitAsync returns when the delivery is counted as done, which happens inside the pooled
    // task, slightly before the worker is idle again. Publishing in that gap could start a second
    // worker and break the count of 1 below.
    ASSERT_TRUE(eventually([&] { return f.bus->Raw().Pool().IdleWorkers() == 1; }));
  }
  EXPECT_EQ(f.bus->Raw().Pool().StartedWorkers(), 1u);

  // A burst: never a thread per message, nothing lost beyond the limit.
  for (int i = 0; i < 3000; ++i) Publish(*f.bus, kNumbers, i);
  ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
  EXPECT_EQ(got.load(), 3020);
  EXPECT_LE(f.bus->Raw().Pool().PeakWorkers(), 4u);
}

TEST(BusPool, IdleWorkersRetire) {
  EventBus::Options opts;
  opts.pool.idleTimeout = 20ms;
  Fixture f(opts);
  std::atomic<int> got{0};
  Subscribe(*f.bus, kNumbers, [&](int) { ++got; });
  for (int i = 0; i < 50; ++i) Publish(*f.bus, kNumbers, i);
  ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
  EXPECT_EQ(got.load(), 50);
  // Polled, because a worker retires only some time after its last delivery, once the 20ms have
  // passed.
  EXPECT_TRUE(eventually([&] { return f.bus->Raw().Pool().Workers() == 0; }));
}

TEST(BusPool, ADeliveryThatOutlivesItsHubStillEndsSafely) {
  // Everything the delivery and the test share lives outside the hub.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, released = false;
    int reports = 0;
  };
  auto sh = std::make_shared<Shared>();
  Hub::Options opts;
  opts.pool.stopWait = 20ms;  // the hub goes while the delivery still runs
  // Both lambdas own sh by value: they may run after the hub is gone and must not depend on the
  // test's stack.
  opts.onCrash = [sh](const std::string& topic, const std::exception_ptr&) {
    std::lock_guard lk(sh->mu);
    if (topic == "test.outlive") ++sh->reports;
    sh->cv.notify_all();
  };
  auto hub = std::make_unique<Hub>(opts);
  ASSERT_TRUE(hub->Subscribe("test.outlive", std::make_shared<const HandlerFunc>([sh](const Envelope&) {
    std::unique_lock lk(sh->mu);
    sh->started = true;
    sh->cv.notify_all();
    sh->cv.wait(lk, [&] { return sh->released; });
    // Unwinding releases lk before the crash callback locks the same mutex, so reporting does not
    // deadlock with this handler.
    throw std::runtime_error("late crash");
  }), true));
  hub->Publish("test.outlive", std::vector<Any>{Any::Of(1)});
  {
    std::unique_lock lk(sh->mu);
    // Destroying the hub before the handler started would not test a running delivery.
    ASSERT_TRUE(sh->cv.wait_for(lk, 10s, [&] { return sh->started; }));
  }
  // The pool stops waiting after 20ms while the handler is still held; the delivery keeps its own
  // share of the hub's core, including onCrash.
  hub.reset();
  std::unique_lock lk(sh->mu);
  sh->released = true;
  sh->cv.notify_all();
  EXPECT_TRUE(sh->cv.wait_for(lk, 10s, [&] { return sh->reports == 1; })) << "the crash of the late delivery is reported";
}

TEST(BusCall, TimesOutWithTheDeadlineErrorAndLeavesNoHandler) {
  Fixture f;
  auto start = std::chrono::steady_clock::now();
  auto r = CallWithResponse(
      *f.bus, kAppAppParamRequest, kAppAppParamResponse, [](const std::string&) { return Param{"appuid", {}}; },
      100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "таймаут ожидания ответа в app.app.param.response: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(runtime::ErrDeadlineExceeded()));
  EXPECT_EQ(f.bus->Raw().HandlerCount(kAppAppParamResponse.Name), 0u);
}

TEST(BusCall, TheCallersContextEndsTheWaitToo) {
  Fixture f;
  auto build = [](const std::string&) { return Param{"appuid", {}}; };
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The limit of 1h rules out the time-out as the cause, so the cancel after about 20ms is what
  // ends the wait.
  auto r = CallWithResponse(*f.bus, kAppAppParamRequest, kAppAppParamResponse, build, ctx, 1h);
  // Joined before the first ASSERT, because returning with a joinable std::thread would terminate
  // the process.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "таймаут ожидания ответа в app.app.param.response: context canceled");
  EXPECT_TRUE(r.error().Is(runtime::ErrCanceled()));
  EXPECT_EQ(f.bus->Raw().HandlerCount(kAppAppParamResponse.Name), 0u);

  // A context deadline before the time-out ends the wait with the deadline error.
  auto [short_, stop] = runtime::Context::WithTimeout(runtime::Context::Background(), 20ms);
  r = CallWithResponse(*f.bus, kAppAppParamRequest, kAppAppParamResponse, build, short_, 1h);
  stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::ErrDeadlineExceeded()));

  // An answer still wins while the context lives.
  SubscribeSync(*f.bus, kAppAppParamRequest, [&](Param p) { Publish(*f.bus, kAppAppParamResponse, Param{p.Key, 1}); });
  auto [live, end] = runtime::Context::WithCancel(runtime::Context::Background());
  r = CallWithResponse(*f.bus, kAppAppParamRequest, kAppAppParamResponse, build, live, 5s);
  end();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Key, "appuid");
}

TEST(BusCall, FirstAnswerWinsSecondIsDroppedAndNothingStaysBehind) {
  Fixture f;
  Subscribe(*f.bus, kAppAgentAppWrite, [&](BusinessApp) {
    Publish(*f.bus, kAgentAppAppDone, true);
    Publish(*f.bus, kAgentAppAppDone, false);
  });
  // The second round shows that the leftover false of the first call is not taken as the answer to
  // the next.
  for (int i = 0; i < 2; ++i) {
    auto r = CallWithResponse(
        *f.bus, kAppAgentAppWrite, kAgentAppAppDone, [](const std::string&) { return BusinessApp{.ID = "a"}; }, 5s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(*r);
  }
  ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
  EXPECT_EQ(f.bus->Raw().HandlerCount(kAgentAppAppDone.Name), 0u);
}

TEST(BusCall, SynchronousResponderAnswersInsideThePublish) {
  Fixture f;
  std::string seenID;
  // The answer is published while the request's own Publish is still running, so the call must
  // have its answer handler in place before it sends the request.
  SubscribeSync(*f.bus, kAppAppPendingTaskRequest, [&](Any) {
    seenID = CurrentRequestID();
    Publish(*f.bus, kAppAppPendingTaskResponse, std::optional<PendingTask>(PendingTask{"t1"}));
  });
  std::string builderID;
  auto r = CallWithResponse(
      *f.bus, kAppAppPendingTaskRequest, kAppAppPendingTaskResponse,
      [&](const std::string& id) {
        builderID = id;
        return Any::Of(PendingTask{});
      },
      5s);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ID, "t1");
  // A version 4 UUID in canonical form.
  ASSERT_EQ(builderID.size(), 36u);
  for (size_t i = 0; i < builderID.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 characters put the dashes at 8, 13, 18 and 23; index 14 then
    // holds the version digit and index 19 the variant, one of 8, 9, a or b.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? builderID[i] == '-' : std::isxdigit(static_cast<unsigned char>(builderID[i])) != 0) << builderID;
  }
  EXPECT_EQ(builderID[14], '4');
  EXPECT_NE(std::string("89ab").find(builderID[19]), std::string::npos) << builderID;
  EXPECT_EQ(seenID, builderID);
  EXPECT_EQ(CurrentRequestID(), "");
}

// Concurrent callers on one answer topic, answered in an order unrelated to the requests.
enum class Responder {
  Direct,          // the handler answers at once (carries the request's identifier)
  Reversed,        // all requests are collected, then answered last-first from the handlers
  FromOtherThread  // answers come without identifier, like answers relayed from the platform
};

class ConcurrentCalls : public ::testing::TestWithParam<Responder> {};

TEST_P(ConcurrentCalls, EachCallerGetsItsOwnAnswer) {
  constexpr int kCallers = 64;
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  // Used in two ways: the Reversed handlers record answered requests here, the relay mode queues
  // unanswered ones.
  std::vector<Param> pending;
  std::atomic<bool> stop{false};
  std::thread relay;
  const Responder mode = GetParam();

  if (mode == Responder::Direct) {
    Subscribe(*f.bus, kAppAppParamRequest,
              [&](Param p) { Publish(*f.bus, kAppAppParamResponse, {p.Key, p.Key + "-value"}); });
  } else if (mode == Responder::Reversed) {
    // Every handler waits until all requests are in, then answers in reverse arrival order, each
    // from its own delivery: the answer on the shared topic reaches every waiter.
    auto order = std::make_shared<std::vector<std::string>>();
    Subscribe(*f.bus, kAppAppParamRequest, [&, order](Param p) {
      std::unique_lock lk(mu);
      order->push_back(p.Key);
      // Arrival index that sets the turn: the last, 63, waits for 64 - 1 - 63 = 0 earlier answers
      // and goes first; the first, 0, waits for 63.
      size_t mine = order->size() - 1;
      cv.notify_all();
      // All 64 handlers block here together, so the pool has to run that many deliveries at the
      // same time.
      cv.wait(lk, [&] { return order->size() == kCallers; });
      // Answer only after everybody later in the list answered.
      cv.wait(lk, [&] { return pending.size() == kCallers - 1 - mine; });
      pending.push_back(p);
      lk.unlock();
      Publish(*f.bus, kAppAppParamResponse, Param{p.Key, p.Key + "-value"});
      cv.notify_all();
    });
  } else {
    Subscribe(*f.bus, kAppAppParamRequest, [&](Param p) {
      std::lock_guard lk(mu);
      pending.push_back(p);
      cv.notify_all();
    });
    relay = std::thread([&] {
      std::unique_lock lk(mu);
      while (!stop) {
        if (pending.size() < kCallers) {
          // stop is set without holding mu, so its notification can be missed; the 10ms limit
          // makes the loop look again.
          cv.wait_for(lk, 10ms);
          continue;
        }
        auto batch = std::move(pending);
        // A moved-from vector has an unspecified state; clearing it makes it reliably empty for
        // the next batch.
        pending.clear();
        lk.unlock();
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
          // This thread handles no message, so the answers carry no identifier and the callers
          // have to recognise theirs by Key.
          EXPECT_EQ(CurrentRequestID(), "");
          Publish(*f.bus, kAppAppParamResponse, Param{it->Key, it->Key + "-value"});
        }
        lk.lock();
      }
    });
  }

  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  std::barrier start(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto key = "key" + std::to_string(i);
      auto r = CallWithResponse(
          *f.bus, kAppAppParamRequest, kAppAppParamResponse, [&](const std::string&) { return Param{key, {}}; }, 20s);
      // Each thread writes its own element, so no lock is needed; a failed call stores its error
      // text and shows up in the comparison below.
      got[i] = r ? r->Value.get<std::string>() : r.error().Text();
    });
  }
  for (auto& t : callers) t.join();
  // Only after every caller has returned, since until then the relay still owes answers.
  stop = true;
  cv.notify_all();
  if (relay.joinable()) relay.join();

  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], "key" + std::to_string(i) + "-value");
  ASSERT_TRUE(f.bus->Raw().WaitAsync(10s));
  EXPECT_EQ(f.bus->Raw().HandlerCount(kAppAppParamResponse.Name), 0u);
}

INSTANTIATE_TEST_SUITE_P(Responders, ConcurrentCalls,
                         ::testing::Values(Responder::Direct, Responder::Reversed, Responder::FromOtherThread));

TEST(BusCall, AnswerFromALaterTaskKeepsItsRequestThroughRequestScope) {
  // Two callers ask for the same session: only the identifier can tell their answers apart.
  Fixture f;
  std::mutex mu;
  std::vector<std::pair<std::string, IDRequest>> held;
  std::latch both(2);
  Subscribe(*f.bus, kAppAgentSessionRequest, [&](IDRequest r) {
    std::lock_guard lk(mu);
    // The identifier is current only while this handler runs, so it is copied for the thread that
    // answers later.
    held.emplace_back(CurrentRequestID(), r);
    both.count_down();
  });
  std::thread answerer([&] {
    both.wait();
    std::lock_guard lk(mu);
    for (size_t i = 0; i < held.size(); ++i) {
      // Without this scope the answerer has no current request, and two answers with the same SID
      // could not be told apart.
      RequestScope scope(held[i].first);
      Publish(*f.bus, kAppAgentSessionResponse, Session{.SID = held[i].second.ID, .AppName = "n" + held[i].first});
    }
  });
  std::string ids[2], names[2];
  std::thread a([&] {
    auto r = CallWithResponse(
        *f.bus, kAppAgentSessionRequest, kAppAgentSessionResponse,
        [&](const std::string& id) {
          ids[0] = id;
          return IDRequest{"same"};
        },
        10s);
    names[0] = r ? r->AppName : r.error().Text();
  });
  auto r = CallWithResponse(
      *f.bus, kAppAgentSessionRequest, kAppAgentSessionResponse,
      [&](const std::string& id) {
        ids[1] = id;
        return IDRequest{"same"};
      },
      10s);
  names[1] = r ? r->AppName : r.error().Text();
  a.join();
  answerer.join();
  EXPECT_EQ(names[0], "n" + ids[0]);
  EXPECT_EQ(names[1], "n" + ids[1]);
}

TEST(BusCall, AnswersWithoutIdentifierAreMatchedByContent) {
  Fixture f;
  // The caller asks for "verified"; an unrelated answer for "appuid" without identifier must not
  // be taken for it, the matching one must.
  SubscribeSync(*f.bus, kAppAppParamRequest, [&](Param) {
    // Clears the request this handler was called with; otherwise both answers would inherit its
    // identifier and content would not decide.
    RequestScope none("");
    Publish(*f.bus, kAppAppParamResponse, Param{"appuid", "x"});
    Publish(*f.bus, kAppAppParamResponse, Param{"verified", true});
  });
  auto r = CallWithResponse(
      *f.bus, kAppAppParamRequest, kAppAppParamResponse, [](const std::string&) { return Param{"verified", {}}; }, 5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value, true);
}

TEST(SafeMapTest, LoadStoreDeleteAndConcurrentUse) {
  SafeMap<bool> active;
  // Load returns the value and whether it was found; false alone could also be a stored value.
  EXPECT_EQ(active.Load("k"), std::make_pair(false, false));
  active.Store("k", true);
  EXPECT_EQ(active.Load("k"), std::make_pair(true, true));
  active.Delete("k");
  active.Delete("absent");
  EXPECT_EQ(active.Load("k"), std::make_pair(false, false));

  SafeMap<std::vector<Any>> queues;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Four threads share eight keys and mix the operations: t = 1, i = 9 gives k2 and a Store,
        // i = 10 gives k3 and a Delete. The final content depends on timing, so nothing is
        // asserted about these keys.
        auto key = "k" + std::to_string((t + i) % 8);
        if (i % 3 == 0) queues.Store(key, {Any::Of(i)});
        else if (i % 3 == 1) queues.Delete(key);
        else (void)queues.Load(key);
      }
    });
  }
  for (auto& t : ts) t.join();
  // No thread uses this key, so the result does not depend on how they interleaved; a missing key
  // yields an empty vector.
  auto [v, found] = queues.Load("nothing");
  EXPECT_FALSE(found);
  EXPECT_TRUE(v.empty());
}
