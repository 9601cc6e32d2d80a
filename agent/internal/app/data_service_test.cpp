#include "agent/pkg/logger/capture_sink.h"
#include "agent/internal/app/data_service.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/bus/topics.h"
#include "agent/internal/storage/bolt_storage.h"
#include "tests/support/test_support.h"

namespace agent::app {
namespace {

using namespace std::chrono_literals;

// Upper limit for one reply or one WaitFor. Waiting ends as soon as the condition holds, so a long
// value costs time only when a test is about to fail.
constexpr auto kWait = 15s;

using LineSink = logger::CaptureSink;

// Everything published on a topic, collected by a synchronous subscriber. The values live in a
// shared state so that a late delivery after the collector is gone harms nothing.
template <class T>
class Collector {
 public:
  // Member initialisers run before the constructor body, so state_ already exists when the lambda
  // copies the shared pointer. The lambda captures no this, which is what lets it outlive the
  // collector.
  Collector(bus::EventBus& eb, const bus::Topic<T>& topic) : eb_(eb) {
    sub_ = bus::SubscribeSync(eb, topic, [s = state_](T v) {
      std::lock_guard lk(s->mu);
      s->values.push_back(std::move(v));
      s->cv.notify_all();
    });
  }
  ~Collector() { (void)bus::Unsubscribe(eb_, sub_); }

  // The values once there are at least n (fewer after the wait).
  std::vector<T> WaitFor(size_t n) {
    // The lock is held while the vector is copied, since a delivery on another thread may append
    // at that moment. The copy can hold more than n values, so tests compare its size with the
    // exact number they expect.
    std::unique_lock lk(state_->mu);
    state_->cv.wait_for(lk, kWait, [&] { return state_->values.size() >= n; });
    return state_->values;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> values;
  };
  // Held by reference, so the bus must outlive the collector. Collectors are locals of a test body
  // and are gone before TearDown releases the bus.
  bus::EventBus& eb_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bus::Subscription sub_;
};

// Gives each test its own directory, store, bus and service, so keys, log counts and settings do
// not carry over from one test to the next.
class DataServiceTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, because the service needs the config, the store, the bus and the
  // logger at construction. A failed assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    sink_ = std::make_shared<LineSink>();
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
    cnf_ = config::NewConfig(nullptr, dir_ + "/config.yml");
    config::AgentConfig c = cnf_->GetSettings();
    // An import applies the log settings to the logger, so the log file has to lie in the
    // temporary directory, where SettingsImport reads it back.
    c.LogFileName = dir_ + "/agent.log";
    cnf_->UpdateSettings(c);

    storage::BoltOptions o;
    // The store takes its time from shift_, which the fixture keeps too, so a test can move the
    // clock after the store is open.
    o.time = shift_;
    auto st = storage::NewBoltStorage(dir_ + "/storage.db", {kBucketSessions, kBucketTasks}, nullptr, o);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = *st;
    // Parameters and updates are stored encrypted under this key. A test that switches to another
    // key has to restore this one to get the usual reads back.
    st_->SetSecretKey("test-secret");
    eb_ = std::make_shared<bus::EventBus>(log_);
    // The short delay keeps the pause after the "executing" status from slowing the tests down.
    // AStopCutsTheStatusPauseShort builds its own service with a long one.
    ds_ = std::make_unique<DataService>(cnf_, st_, eb_, log_, DataService::Options{.statusDelay = 10ms});
    // Construction alone connects nothing. Without this call no handler would answer and each Call
    // would run into its time-out.
    ds_->subscribe();
  }
  // The service goes first because its destructor waits for running handlers, which may still use
  // the bus and the store. The store is closed last.
  void TearDown() override {
    ds_.reset();
    eb_.reset();
    // st_ is null when opening the store failed in SetUp. The result is dropped because one test
    // has already closed the store itself.
    if (st_) (void)st_->Close();
  }

  // Publishes value and waits for the reply. The outer Result tells whether a reply came at all,
  // while a refusal by the service travels inside the payload. That is why tests check done first
  // and *done after it.
  template <class Req, class Resp>
  runtime::Result<Resp> Call(const bus::Topic<Req>& req, const bus::Topic<Resp>& resp, Req value) {
    return bus::CallWithResponse(*eb_, req, resp, [&](const std::string&) { return value; }, kWait);
  }

  // Declared first, so dir_ can read its path during initialisation and it is destroyed after the
  // members that use files in the directory.
  tests::support::TempDir tmp_{"qor-data-service"};
  std::string dir_ = tmp_.Str();
  std::shared_ptr<tests::support::ShiftedTime> shift_ = std::make_shared<tests::support::ShiftedTime>();
  std::shared_ptr<LineSink> sink_;
  logger::LoggerPtr log_;
  config::IConfigPtr cnf_;
  storage::StoragePtr st_;
  std::shared_ptr<bus::EventBus> eb_;
  std::unique_ptr<DataService> ds_;
};

// Sent with the platform requests and compared in the replies, which shows that the handlers carry
// the header over unchanged.
const bus::CommonRequest kCommon{.AppID = "app-1", .Service = "plt.config", .TaskName = "config_import"};

// ---- Applications and sessions ----

TEST_F(DataServiceTest, AppWriteIsListedAsConnectedWhileItsSessionLives) {
  // The two applications differ in Verify, which stays false for the second. Both get a session,
  // so the list has to be filtered by the flag and not just by live sessions.
  const bus::BusinessApp verified{.SID = "sid-1", .ID = "rec-1", .AppUID = "uid-1", .AppName = "kassa",
                                  .Verify = true, .Version = "1.0", .Secret = "s3cret"};
  const bus::BusinessApp unverified{.SID = "sid-2", .ID = "rec-2", .AppUID = "uid-2", .AppName = "other"};
  for (const auto& app : {verified, unverified}) {
    auto done = Call(bus::kAppAgentAppWrite, bus::kAgentAppAppDone, app);
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
  }

  auto listed = Call(bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "rec-1");
  EXPECT_EQ((*listed)[0].Secret, "") << "the secret is never stored";
  // Two writes made two sessions, and the filter on Verify leaves rec-1, hence 1 of 2.
  EXPECT_EQ(sink_->Count("info", "Найдено подключенных верифицированных приложений: 1 из 2 активных сессий"), 1);

  // The application write also wrote its session.
  auto session = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{"sid-1"});
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (bus::Session{.SID = "sid-1", .ID = "rec-1", .AppName = "kassa", .Version = "1.0"}));

  // Looks the application up by its AppUID, which leads through the index to the record stored
  // under rec-1.
  auto byUID = Call(bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse, bus::IDRequest{"uid-1"});
  ASSERT_TRUE(byUID);
  EXPECT_EQ(byUID->ID, "rec-1");
  EXPECT_TRUE(byUID->Verify);

  // The limit is 30 * 60 = 1800 seconds, so 1801 is the first whole second past it.
  shift_->Set(std::chrono::seconds(1801));  // 30 minutes without a session write
  listed = Call(bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Expired sessions count as an empty list and are logged as info. The error branch belongs to
  // the case in the next test, where listing itself fails.
  EXPECT_EQ(sink_->Count("info", "Нет активных сессий"), 1);
}

// Nothing is written first, so listing the sessions fails. The caller still gets a reply, an empty
// list, and the failure shows in the log alone.
TEST_F(DataServiceTest, ConnectedListWithoutAnySessionBucketAnswersEmptyWithError) {
  auto listed = Call(bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(sink_->Count("error", "Ошибка получения списка подключенных верифицированных приложений"), 1);
}

TEST_F(DataServiceTest, AppWriteWhoseIndexFailsIsRolledBack) {
  // An empty key cannot be stored, so the index write fails after the record was written.
  const bus::BusinessApp app{.SID = "sid-1", .ID = "rec-1", .AppUID = "", .Verify = true};
  auto done = Call(bus::kAppAgentAppWrite, bus::kAgentAppAppDone, app);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  auto got = Call(bus::kAppAgentAppRequest, bus::kAgentAppAppResponse, bus::IDRequest{"rec-1"});
  ASSERT_TRUE(got);
  // Over the bus a missing record is answered with a default-constructed application, while GetApp
  // returns a failed result. Without the rollback both would still find rec-1.
  EXPECT_EQ(*got, bus::BusinessApp{});
  EXPECT_FALSE(ds_->GetApp("rec-1"));
}

TEST_F(DataServiceTest, SessionLifecycle) {
  auto unknown = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{"nope"});
  ASSERT_TRUE(unknown);
  // An unknown session is answered with an empty Session and not with silence, so the caller need
  // not wait for a time-out.
  EXPECT_EQ(*unknown, bus::Session{});

  const bus::Session s{.SID = "sid-9", .ID = "rec-9", .AppName = "kassa", .Version = "2"};
  auto done = Call(bus::kAppAgentSessionWrite, bus::kAgentAppAppDone, s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  auto got = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{"sid-9"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);

  // Called directly on this thread, so the deletion is finished before the next request reads the
  // session.
  ds_->handleDeleteSession(bus::IDRequest{"sid-9"});
  got = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{"sid-9"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SID, "");
}

// ---- Parameters ----

TEST_F(DataServiceTest, ParametersRoundTripEncrypted) {
  // Covers a string, a number, a boolean, an array and an object. The JSON library makes an object
  // of a list whose elements are all pairs starting with a string, so {{"k", "v"}} is an object
  // and {1, "two"} stays an array.
  const std::map<std::string, nlohmann::json> values = {
      {"secret", "abc"}, {"timeout", 42}, {"flag", true}, {"list", {1, "two"}}, {"obj", {{"k", "v"}}}};
  // No reply is awaited here. The reads below rely on each write being finished when Publish
  // returns.
  for (const auto& [k, v] : values) bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{k, v});
  for (const auto& [k, v] : values) {
    auto got = Call(bus::kAppAppParamRequest, bus::kAppAppParamResponse, bus::Param{.Key = k});
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(got->Key, k);
    EXPECT_EQ(got->Value, v) << k;
  }
  // The false asks for the bytes as they lie in the store, without decryption. With true the plain
  // value would come back and prove nothing.
  auto raw = st_->GetBytes(storage::Key{kBucketCommon, "secret"}, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("abc"), std::string::npos) << "parameters are stored encrypted";

  auto missing = Call(bus::kAppAppParamRequest, bus::kAppAppParamResponse, bus::Param{.Key = "never"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Key, "never");
  // A missing parameter and an unreadable one both give the empty string, so ReadError is what
  // tells them apart.
  EXPECT_EQ(missing->Value, nlohmann::json(""));
  EXPECT_EQ(sink_->Count("warn", "Не удалось прочитать параметр never: key not found"), 1);
  EXPECT_EQ(missing->ReadError, "") << "a missing parameter is not an unreadable one";
}

TEST_F(DataServiceTest, ParameterThatCannotBeDecryptedIsAnsweredAsUnreadable) {
  // The value is written under a different key and the usual one is put back before reading. The
  // entry therefore exists but cannot be decrypted.
  st_->SetSecretKey("another-secret");
  bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{"token", "abc"});
  st_->SetSecretKey("test-secret");
  auto got = Call(bus::kAppAppParamRequest, bus::kAppAppParamResponse, bus::Param{.Key = "token"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, nlohmann::json(""));
  EXPECT_NE(got->ReadError, "");
}

// All callers listen on the same response topic at once, so a reply handed to the wrong caller
// would show up as a foreign key or value.
TEST_F(DataServiceTest, ConcurrentParameterRequestsEachGetTheirOwnAnswer) {
  constexpr int kCallers = 64;
  for (int i = 0; i < kCallers; ++i) {
    // The value equals the index, so caller 5 must get exactly key-5 = 5 and a swapped reply
    // cannot pass unnoticed.
    bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{fmt::format("key-{}", i), i});
  }
  // Each thread writes its own element and the main thread reads after the joins, so no lock is
  // needed.
  std::vector<std::string> errors(kCallers);
  // Holds the threads back until all have been started. Otherwise early callers could finish
  // before later ones exist and the requests would hardly overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const std::string key = fmt::format("key-{}", i);
      auto got = Call(bus::kAppAppParamRequest, bus::kAppAppParamResponse, bus::Param{.Key = key});
      if (!got) {
        errors[i] = got.error().Text();
      } else if (got->Key != key || got->Value != nlohmann::json(i)) {
        errors[i] = fmt::format("answered {} = {}", got->Key, got->Value.dump());
      }
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(errors[i], "") << "caller " << i;
}

// ---- Tasks ----

TEST_F(DataServiceTest, TaskLifecycle) {
  const bus::Task t{.ID = "task-1", .Status = "new", .SID = "", .TaskType = 3, .Data = bus::ToBytes("{}")};
  // Written by the time the publish returns: the status of an application that answers at once
  // comes right after it.
  bus::Publish(*eb_, bus::kAppAppTaskWrite, t);
  bus::Publish(*eb_, bus::kAppAppTaskStatusWrite, bus::TaskStatusInternal{.Status = "ok", .SID = "sid-1", .ID = "task-1"});
  // A status for an unknown task creates nothing.
  bus::Publish(*eb_, bus::kAppAppTaskStatusWrite, bus::TaskStatusInternal{.Status = "ok", .ID = "task-2"});

  auto got = Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse, bus::IDRequest{"task-1"});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (bus::Task{.ID = "task-1", .Status = "ok", .SID = "sid-1", .TaskType = 3, .Data = t.Data}));

  // A status that gave the platform its verdict marks the task; later statuses keep the mark
  // and the platform's task id.
  bus::Publish(*eb_, bus::kAppAppTaskWrite, bus::Task{.ID = "task-3", .Status = "accepted", .PlatformTaskID = "p-3"});
  bus::Publish(*eb_, bus::kAppAppTaskStatusWrite,
               bus::TaskStatusInternal{.Status = "ERROR", .SID = "sid-1", .ID = "task-3", .Reported = "error"});
  bus::Publish(*eb_, bus::kAppAppTaskStatusWrite, bus::TaskStatusInternal{.Status = "RECEIVED", .SID = "sid-1", .ID = "task-3"});
  auto marked = ds_->GetTask("task-3");
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, (bus::Task{.ID = "task-3", .Status = "RECEIVED", .SID = "sid-1", .PlatformTaskID = "p-3",
                                .Reported = "error"}));
  got = Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse, bus::IDRequest{"task-2"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  ds_->handleDeleteTask(bus::IDRequest{"task-1"});
  got = Call(bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse, bus::IDRequest{"task-1"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// A status write changes part of a stored task and keeps the rest. If it could interleave with a
// full task write, it would put back the old Data it had read before.
TEST_F(DataServiceTest, ConcurrentStatusWritesDoNotUndoATaskWrite) {
  constexpr int kVersions = 150;
  // The task has to exist before the reporters start, because a status for an unknown task creates
  // nothing.
  ds_->handleTaskWrite(bus::Task{.ID = "t", .Data = bus::ToBytes("0")});
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int r = 0; r < 4; ++r) {
    reporters.emplace_back([&, r] {
      for (int i = 0; !stop.load(); ++i) {
        bus::Publish(*eb_, bus::kAppAppTaskStatusWrite,
                     bus::TaskStatusInternal{.Status = fmt::format("s{}", i), .SID = fmt::format("r{}", r), .ID = "t"});
      }
    });
  }
  // One thread writes the versions in order, so 150 is the last Data written whatever the
  // reporters do.
  for (int v = 1; v <= kVersions; ++v) ds_->handleTaskWrite(bus::Task{.ID = "t", .Data = bus::ToBytes(std::to_string(v))});
  stop = true;
  for (auto& t : reporters) t.join();
  auto task = ds_->GetTask("t");
  ASSERT_TRUE(task);
  // A reporter that had read Data "149" and stored its result after "150" would leave "149" here.
  EXPECT_EQ(bus::ToString(task->Data), std::to_string(kVersions));
}

// ---- Pending tasks ----

TEST_F(DataServiceTest, PendingTasksComeOutOldestFirstAndOnce) {
  // Past nine entries, numeric order differs from key order ("10" < "9").
  constexpr int kTasks = 11;
  // Eleven entries get the numbers 1 to 11. In text order they would come out as 1, 10, 11, 2, so
  // p10 would wrongly be second.
  for (int i = 1; i <= kTasks; ++i) ASSERT_TRUE(ds_->WritePendingTask(fmt::format("p{}", i)));
  for (int i = 1; i <= kTasks; ++i) {
    // A request over the bus also removes the task it hands out, which is why the next round gets
    // the following one.
    auto got = Call(bus::kAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse, bus::Any::Of(bus::IDRequest{}));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value()) << i;
    EXPECT_EQ((*got)->ID, fmt::format("p{}", i));
  }
  // An empty queue is answered at once with an empty optional, so a caller can tell it from a
  // missing reply.
  auto empty = Call(bus::kAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse, bus::Any::Of(bus::IDRequest{}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(DataServiceTest, PendingKeysThatAreNotNumbersAreSkipped) {
  // Digits alone are not enough: "007" is skipped as well. Entries are deleted by number, and the
  // number 7 is normally written "7", which would not lead back to this key.
  for (const char* key : {"x", "007", "-"}) {
    // Put straight into the bucket, past WritePendingTask, which would have numbered the entry
    // itself.
    ASSERT_TRUE(st_->Put(storage::Key{kBucketPendingTasks, key}, bus::PendingTask{.ID = key}, storage::TTL{0}, false));
  }
  ASSERT_TRUE(ds_->WritePendingTask("a"));
  ASSERT_TRUE(ds_->WritePendingTask("b"));
  // Unlike a request over the bus, this leaves the entry in place. It goes away when
  // DeletePendingTask is given the returned number.
  auto first = ds_->GetPendingTask();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->task);
  EXPECT_EQ(first->task->ID, "a");
  // The foreign keys take no part in the numbering, so the first written task still gets 1 and the
  // second gets 2.
  EXPECT_EQ(first->number, 1);
  ASSERT_TRUE(ds_->DeletePendingTask(first->number));
  auto second = ds_->GetPendingTask();
  ASSERT_TRUE(second && second->task);
  EXPECT_EQ(second->task->ID, "b");
  EXPECT_EQ(second->number, 2);
  // Each listing (two writes, two reads) skips it again.
  EXPECT_EQ(sink_->Count("warn", "Пропущен ключ отложенного задания \"007\""), 4);
}

TEST_F(DataServiceTest, ConcurrentPendingWritesAndRequestsHandOutEachTaskOnce) {
  // 8 writers with 16 tasks each give 128 tasks in total.
  constexpr int kWriters = 8, kPerWriter = 16, kReaders = 8, kTotal = kWriters * kPerWriter;
  std::mutex mu;
  // A multiset keeps duplicates. A plain set would hide a task that was handed out twice.
  std::multiset<std::string> handedOut;
  std::atomic<int> got{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        bus::Publish(*eb_, bus::kAppAppPendingTaskWrite, bus::PendingTask{fmt::format("w{}-{}", w, i)});
      }
    });
  }
  // Ends the readers if a task gets lost, since got would then never reach the total.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (got.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
        // The payload is a bare 0 here and an IDRequest in the ordering test. The request is
        // answered in the same way for both.
        auto answer = Call(bus::kAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse, bus::Any::Of(0));
        if (!answer) {
          ++failures;
          continue;
        }
        // Readers may run ahead of the writers, so an empty answer means trying again and is not
        // counted as a failure.
        if (!answer->has_value()) continue;
        std::lock_guard lk(mu);
        handedOut.insert((*answer)->ID);
        ++got;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The size of 128 together with a count of 1 for each name shows that no task was lost and none
  // came twice.
  ASSERT_EQ(handedOut.size(), size_t{kTotal});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(handedOut.count(fmt::format("w{}-{}", w, i)), 1u);
  }
  auto left = ds_->GetPendingTask();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->task);
}

// ---- Settings exchange ----

TEST_F(DataServiceTest, AStopCutsTheStatusPauseShort) {
  // The service from SetUp has to go first, otherwise two services would be subscribed and both
  // would answer the request.
  ds_.reset();
  auto [stop, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // The pause of 3 seconds lies above the 2 seconds allowed below, so a stop that waited for the
  // whole pause would fail the test.
  ds_ = std::make_unique<DataService>(cnf_, st_, eb_, log_, DataService::Options{.statusDelay = 3s, .stop = stop});
  ds_->subscribe();
  Collector<bus::TaskStatus> statuses(*eb_, bus::kAppCloudTaskResponse);
  Collector<bus::Config> configs(*eb_, bus::kAgentCloudConfigResponse);
  bus::Publish(*eb_, bus::kCloudAgentConfigRequest, bus::Config{.CommonRequest = kCommon, .TaskID = "t1"});
  ASSERT_EQ(statuses.WaitFor(1).size(), 1u);  // "executing": the handler is in its pause now
  cancel();
  const auto start = std::chrono::steady_clock::now();
  ds_.reset();  // waits for the running handler
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the stop waited out the pause";
  EXPECT_EQ(configs.WaitFor(1).size(), 1u) << "the handler still finishes its answer";
}

TEST_F(DataServiceTest, ExportsAnswerExecutingThenTheDocument) {
  Collector<bus::TaskStatus> statuses(*eb_, bus::kAppCloudTaskResponse);
  Collector<bus::Config> configs(*eb_, bus::kAgentCloudConfigResponse);
  Collector<bus::ConfigTemplate> templates(*eb_, bus::kAgentCloudTemplateResponse);
  // AUID is filled in the request so that the empty AUID in the reply shows it is not echoed.
  bus::Publish(*eb_, bus::kCloudAgentConfigRequest, bus::Config{.CommonRequest = kCommon, .TaskID = "t1", .AUID = "x"});
  bus::Publish(*eb_, bus::kCloudAgentTemplateRequest, bus::ConfigTemplate{.CommonRequest = kCommon, .TaskID = "t2"});

  auto c = configs.WaitFor(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].CommonRequest, kCommon);
  EXPECT_EQ(c[0].TaskID, "t1");
  EXPECT_EQ(c[0].AUID, "");
  EXPECT_EQ(bus::ToString(c[0].Config), *cnf_->AsByteArray());
  auto t = templates.WaitFor(1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].TaskID, "t2");
  EXPECT_EQ(bus::ToString(t[0].Template), *cnf_->GetScheme());

  auto s = statuses.WaitFor(2);
  ASSERT_EQ(s.size(), 2u) << "no final status: the platform link reports it";
  // The statuses of the two exports may arrive in either order, so the task ids are compared as a
  // set.
  std::set<std::string> ids;
  for (const auto& st : s) {
    EXPECT_EQ(st.CommonRequest, kCommon);
    EXPECT_EQ(st.TaskType, "status_update");
    EXPECT_EQ(st.Status, "executing");
    ids.insert(st.TaskID);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"t1", "t2"}));
}

TEST_F(DataServiceTest, StartReportAnswersTheShortExport) {
  const bus::Application self{.AppUID = "agent", .Name = "QORA", .Vendor = "v", .Version = "0.2.2.0"};
  auto got = Call(bus::kCloudAgentConfigReportRequest, bus::kAgentCloudConfigReportResponse,
                  bus::StartResponse{.CommonRequest = kCommon, .Application = self});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CommonRequest, kCommon);
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->Operation, "config_export");
  EXPECT_EQ(got->AgentVersion, "0.2.2.0");
  EXPECT_EQ(got->Application, self);
  // The start report carries the short form of the settings, unlike the config export, which sends
  // the full document.
  EXPECT_EQ(bus::ToString(got->Result), *cnf_->AsByteArrayLite());
  EXPECT_EQ(got->Error, "");
}

TEST_F(DataServiceTest, SettingsImport) {
  struct Case {
    const char* name;
    int port;  // 0: unchanged
    int lines;
  };
  // Both cases run on the same fixture, so settings and log file carry over. The file is counted
  // from its start each time, and the second case still expects 1 because the first one adds no
  // such line.
  for (const Case& c : {Case{"same ports", 0, 0}, Case{"new qora_port", 6060, 1}}) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, so the two statuses of the first case are not counted in the
    // second.
    Collector<bus::TaskStatus> statuses(*eb_, bus::kAppCloudTaskResponse);
    // Starts from the agent's own export, so the document is complete and differs only in the
    // values changed below.
    auto doc = nlohmann::ordered_json::parse(*cnf_->AsByteArray());
    if (c.port != 0) doc["settings"]["qora_port"]["value"] = c.port;
    doc["settings"]["log_depth_in_days"]["value"] = 7;
    doc["settings"]["log_depth_in_mb"]["value"] = 20;
    doc["settings"]["log_level"]["value"] = "info";
    bus::Publish(*eb_, bus::kCloudAgentConfigWrite,
                 bus::Config{.CommonRequest = kCommon, .TaskID = "imp", .Config = bus::ToBytes(doc.dump())});

    auto s = statuses.WaitFor(2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].Status, "executing");
    EXPECT_EQ(s[1].Status, "done");
    for (const auto& st : s) {
      EXPECT_EQ(st.TaskID, "imp");
      EXPECT_EQ(st.CommonRequest, kCommon);
      EXPECT_EQ(st.TaskType, "status_update");
    }
    // Read after the final status, since the settings have been applied by the time "done" is
    // reported.
    const auto after = cnf_->GetSettings();
    if (c.port != 0) {
      EXPECT_EQ(after.QORAPort, c.port);
    }
    EXPECT_EQ(after.LogFileName, dir_ + "/agent.log") << "local file names are kept";
    // The log settings took effect: level, file, age in days and size in megabytes.
    EXPECT_EQ(log_->GetLevel(), 1);
    EXPECT_EQ(log_->GetFile(), dir_ + "/agent.log");
    EXPECT_EQ(log_->GetMaxAge(), 7);
    EXPECT_EQ(log_->GetSize(), 20);
    std::string text = tests::support::ReadFile(dir_ + "/agent.log");
    int lines = 0;
    // The search position is set inside the condition. Without ++at the next search would find the
    // same match again and the loop would never end.
    for (size_t at = 0; (at = text.find("Получены новые порты qora_port и qoru_port", at)) != std::string::npos; ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(DataServiceTest, FailingSettingsImportReportsTheImportError) {
  Collector<bus::TaskStatus> statuses(*eb_, bus::kAppCloudTaskResponse);
  // The port holds a text where a number is needed, so the import fails.
  const std::string bad = R"({"head":{},"settings":{"qora_port":{"value":"x"}}})";
  const auto before = cnf_->GetSettings();
  bus::Publish(*eb_, bus::kCloudAgentConfigWrite,
               bus::Config{.CommonRequest = kCommon, .TaskID = "imp", .Config = bus::ToBytes(bad)});
  auto s = statuses.WaitFor(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Status, "executing");
  EXPECT_EQ(s[1].Status, "error");
  EXPECT_EQ(s[1].TaskID, "imp");
  auto expected = cnf_->FromByteArray(bad);  // the same failure again, without effect
  ASSERT_FALSE(expected);
  EXPECT_EQ(s[1].Error, "Не удалось обновить конфигурацию: " + expected.error().Text());
  // A failed import changes nothing, not even in part.
  EXPECT_EQ(cnf_->GetSettings(), before);
}

TEST_F(DataServiceTest, InnerConfigCarriesTheCurrentSettings) {
  auto got = Call(bus::kAppAppCnfRequest, bus::kAppAppCngResponse, bus::InnerConfig{});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Config);
  EXPECT_EQ(*got->Config, cnf_->GetSettings());
}

// ---- Updates ----

TEST_F(DataServiceTest, UpdateWriteStoresTheMessageEncrypted) {
  Collector<bus::TaskStatus> statuses(*eb_, bus::kAppCloudTaskResponse);
  const bus::Bytes data = bus::ToBytes(R"({"packages":["a"]})");
  bus::Publish(*eb_, bus::kAppAppUpdateWrite, bus::Update{.CommonRequest = kCommon, .OperationID = "op-1", .Data = data});
  auto s = statuses.WaitFor(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Status, "executing");
  EXPECT_EQ(s[1].Status, "done");
  // The update's OperationID comes back as the TaskID of its statuses.
  EXPECT_EQ(s[1].TaskID, "op-1");
  EXPECT_EQ(s[1].CommonRequest, kCommon);
  bus::Bytes stored;
  ASSERT_TRUE(st_->Get(storage::Key{kBucketUpdates, "op-1"}, true, stored));
  EXPECT_EQ(stored, data);
  // Reading without decryption has to fail on encrypted bytes. This comes after the comparison
  // because stored is reused here.
  EXPECT_FALSE(st_->Get(storage::Key{kBucketUpdates, "op-1"}, false, stored)) << "stored encrypted";
}

TEST_F(DataServiceTest, UpdateThatCannotBeStoredEndsWithAnErrorStatus) {
  Collector<bus::TaskStatus> statuses(*eb_, bus::kAppCloudTaskResponse);
  // Closing the store makes the write fail. The "executing" status is still expected, since it is
  // sent before the data is stored.
  ASSERT_TRUE(st_->Close());
  bus::Publish(*eb_, bus::kAppAppUpdateWrite, bus::Update{.CommonRequest = kCommon, .OperationID = "op-2"});
  auto s = statuses.WaitFor(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Status, "executing");
  EXPECT_EQ(s[1].Status, "error");
  EXPECT_EQ(s[1].TaskID, "op-2");
  EXPECT_EQ(s[1].Error, "Не удалось сохранить данные: " + std::string(storage::ErrDatabaseNotOpen().Text()));
}

// ---- Lifetime ----

TEST_F(DataServiceTest, DestroyingTheServiceWithDeliveriesInFlightIsSafe) {
  // Publishes a hundred messages without waiting for answers, so handlers may still be running or
  // queued when the service is destroyed.
  for (int i = 0; i < 50; ++i) {
    bus::Publish(*eb_, bus::kAppAppParamRequest, bus::Param{.Key = "k"});
    bus::Publish(*eb_, bus::kAppAppUpdateWrite, bus::Update{.OperationID = fmt::format("op-{}", i)});
  }
  ds_.reset();  // waits for running handlers; later deliveries find it gone
  bus::Publish(*eb_, bus::kAppAppParamRequest, bus::Param{.Key = "k"});
  // Waits for the remaining deliveries, so a late one that touched the destroyed service would do
  // so within this test.
  EXPECT_TRUE(eb_->Raw().WaitAsync(kWait));
}

// A store at its map limit: writes are refused and say why, reads and the other calls are still
// answered, and once the flood of sessions expires the watcher's pass makes room again.
TEST_F(DataServiceTest, AFullStoreRefusesWritesKeepsAnsweringAndIsFreedByExpiry) {
  ds_.reset();
  ASSERT_TRUE(st_->Close());
  storage::BoltOptions o;
  o.time = shift_;
  o.initialMapSize = 64 << 10;
  o.maxMapSize = 1 << 20;
  auto st = storage::NewBoltStorage(dir_ + "/small.db", {kBucketSessions, kBucketTasks}, nullptr, o);
  ASSERT_TRUE(st) << st.error().Text();
  st_ = *st;
  st_->SetSecretKey("test-secret");
  ds_ = std::make_unique<DataService>(cnf_, st_, eb_, log_, DataService::Options{.statusDelay = 10ms});
  ds_->subscribe();
  bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{"token", "abc"});

  const std::string name(3000, 'n');
  int stored = 0;
  for (; stored < 2000; ++stored) {
    auto done = Call(bus::kAppAgentSessionWrite, bus::kAgentAppAppDone,
                     bus::Session{.SID = fmt::format("flood-{}", stored), .AppName = name});
    ASSERT_TRUE(done);
    if (!*done) break;
  }
  ASSERT_LT(stored, 2000) << "the map limit was never reached";
  EXPECT_EQ(sink_->Count("error", "Не удалось сохранить сессию store is full: the map limit of 1 MiB is reached"), 1);
  bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{"token", std::string(200000, 't')});
  EXPECT_EQ(sink_->Count("error", "Не удалось сохранить параметр store is full: the map limit of 1 MiB is reached"), 1);

  // What is stored is still handed out, and calls that store nothing are answered.
  auto token = Call(bus::kAppAppParamRequest, bus::kAppAppParamResponse, bus::Param{.Key = "token"});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Value, "abc");
  auto session = Call(bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse, bus::IDRequest{"flood-0"});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->SID, "flood-0");
  auto cfg = Call(bus::kAppAppCnfRequest, bus::kAppAppCngResponse, bus::InnerConfig{});
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->Config, nullptr);

  // The flood expires; the watcher's pass frees it and new sessions are stored again.
  shift_->Set(kSessionTTL + 1min);
  static_cast<storage::BoltStorage&>(*st_).RemoveExpired();
  for (int i = 0; i < stored / 2; ++i) {
    auto done = Call(bus::kAppAgentSessionWrite, bus::kAgentAppAppDone, bus::Session{.SID = fmt::format("new-{}", i)});
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << i;
  }
}

}  // namespace
}  // namespace agent::app
