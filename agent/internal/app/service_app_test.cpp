/*
 * Drives the service object through start and stop and checks the effects, mostly as lines
 * captured in the log sink. One group of tests covers component tasks and the wait group, one the
 * opening of the store with retries, one the departure notice at stop. Service code runs on other
 * threads, so most tests wait for a log line or a group count before they act. What Stop promises
 * is checked right after it returns, with no further waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/internal/app/service_app.h"
#include "agent/internal/app/store_open.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/common/paths.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/bolt_storage.h"
#include "tests/support/test_support.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

using LinesSink = logger::CaptureSink;

struct Fixture : ::testing::Test {
  void SetUp() override {
    sink = std::make_shared<LinesSink>();
    log = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink)});
  }
  tests::support::TempDir tmp{"qor-app"};
  // Bound to the path held by tmp, so tmp must stay declared above it: members are initialised in
  // declaration order.
  const std::filesystem::path& dir = tmp.Path();
  std::shared_ptr<LinesSink> sink;
  logger::LoggerPtr log;
};

// Runs the service object the way the service manager does, without waiting for a signal.
struct Running {
  explicit Running(app::ServiceApp& a) : app(a) {
    auto s = service::Service::New(&app, {"qor-agent-test", "QOR: Agent", "QOR: Агент"});
    svc = std::move(*s);
    EXPECT_TRUE(app.Start(*svc));
  }
  // No destructor calls this: a test that starts the service has to stop it itself, while the
  // objects its components refer to are still in scope.
  void Stop() { EXPECT_TRUE(app.Stop(*svc)); }
  app::ServiceApp& app;
  std::unique_ptr<service::Service> svc;
};

// The 15 s limit only bounds a failing test; a condition that comes true earlier is not meant to
// cost that long.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  return tests::support::WaitUntil(cond, limit, 5ms);
}

}  // namespace

using ServiceAppTest = Fixture;

TEST_F(ServiceAppTest, ComponentsRunUntilStopAndLeaveTheWaitGroup) {
  app::ServiceApp a(nullptr, nullptr, log);
  std::atomic<bool> ended{false};
  a.AddComponent({"Запуск тестового компонента", false, [&] {
                    // Blocks until the shared cancellation, so ended can only turn true as a
                    // result of the stop.
                    a.Ctx().Wait();
                    ended = true;
                  }});
  Running r(a);
  ASSERT_TRUE(waitFor([&] { return sink->Has("Сервис успешно запущен"); }));
  EXPECT_TRUE(sink->Has("Запуск тестового компонента"));
  // The app counts the component in the group for as long as its task runs.
  ASSERT_TRUE(waitFor([&] { return a.Group().Count() == 1; }));
  r.Stop();
  // Read without polling: Stop must not return before the component's body has finished.
  EXPECT_TRUE(ended.load());
  for (const char* text : {"Останавливаем сервис...", "Получен сигнал остановки сервиса",
                           "Дожидаемся завершения горутин", "Все потоки завершились"}) {
    EXPECT_TRUE(sink->Has(text)) << text;
  }
}

TEST_F(ServiceAppTest, AStopRightAfterTheStartWaitsForAComponentThatHasNotBegun) {
  app::ServiceApp a(nullptr, nullptr, log);
  std::atomic<bool> ended{false};
  // A task that is slow to get going (a busy device): the stop below comes before it runs.
  a.AddComponent({"Запуск медленного компонента", false, [&] {
                    // The sleep ignores the context, so cancellation cannot shorten it. Stop can
                    // find ended set only by waiting for the group, which must therefore count the
                    // task before its body begins. 100 ms is far below the 20 s close time-out.
                    std::this_thread::sleep_for(100ms);
                    ended = true;
                  }});
  Running r(a);
  r.Stop();
  EXPECT_TRUE(ended.load()) << "the stop returned while the component was still to run";
  EXPECT_TRUE(sink->Has("Все потоки завершились"));
}

TEST_F(ServiceAppTest, CrashOfANonFatalComponentIsReportedOnceAndOthersKeepRunning) {
  app::ServiceApp a(nullptr, nullptr, log);
  std::atomic<int> beats{0};
  // Marked fatal but never throws: the flag concerns a component's own crash, so the failure of
  // the other one must not end the process.
  a.AddComponent({"Запуск сервера обмена с бизнес-приложениями", true, [&] {
                    while (!a.Ctx().WaitFor(2ms)) ++beats;
                  }});
  a.AddComponent({"Запуск сервера обмена с апдейтером", false, [] { throw std::runtime_error("updater broke"); }});
  Running r(a);
  ASSERT_TRUE(waitFor([&] { return sink->Has("updater broke:"); }));
  // Taken after the crash was logged, so the further beats awaited below prove work done after the
  // crash, not before it.
  int before = beats.load();
  ASSERT_TRUE(waitFor([&] { return beats.load() > before + 5; })) << "the other component keeps serving";
  EXPECT_EQ(sink->Matching("updater broke:").size(), 1u);
  EXPECT_FALSE(sink->Has("Принудительное завершение сервиса"));
  r.Stop();
}

TEST_F(ServiceAppTest, ComponentsThatIgnoreTheStopAreAbandonedAfterTheTimeout) {
  app::ServiceApp a(nullptr, nullptr, log);
  // Replaces the 20 s default, since this test has to sit through the whole time-out.
  a.SetCloseTimeout(100ms);
  // Shared with the component, because Stop gives up on that task and it goes on reading the flag
  // afterwards.
  auto release = std::make_shared<std::atomic<bool>>(false);
  a.AddComponent({"Запуск упрямого компонента", false, [&a, release] {
                    while (!release->load()) std::this_thread::sleep_for(1ms);
                  }});
  Running r(a);
  ASSERT_TRUE(waitFor([&] { return sink->Has("Сервис успешно запущен"); }));
  // The task must be in the group before the stop, or there would be nothing for the time-out to
  // abandon.
  ASSERT_TRUE(waitFor([&] { return a.Group().Count() == 1; }));
  r.Stop();
  EXPECT_TRUE(sink->Has(R"("level":"error")"));
  EXPECT_TRUE(sink->Has("Тайм-аут завершения! Принудительно выходим"));
  EXPECT_FALSE(sink->Has("Все потоки завершились"));
  // Lets the abandoned task finish and leave the group before the app goes out of scope.
  release->store(true);
  ASSERT_TRUE(waitFor([&] { return a.Group().Count() == 0; }));
}

TEST_F(ServiceAppTest, CrashOfAFatalComponentEndsTheProcessWithStatusOne) {
  // The threadsafe style runs the statement in a freshly started process instead of a bare fork,
  // which matters because the service starts threads. The 10 s sleep only keeps that process alive
  // until the crash ends it; if the sleep ran out, the death test would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app::ServiceApp a(nullptr, nullptr, log);
        a.AddComponent({"Запуск сервера обмена с бизнес-приложениями", true, [] { throw std::runtime_error("boom"); }});
        Running r(a);
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(1), "");
}

using OpenStorageTest = Fixture;

TEST_F(OpenStorageTest, StoreHeldTwiceOpensOnTheThirdAttempt) {
  const std::string path = (dir / "storage.db").string();
  // Keeps the file open, so that further attempts to open it fail with a timeout until the holder
  // is closed.
  auto holder = storage::NewBoltStorage(path, {}, log);
  ASSERT_TRUE(holder);
  std::vector<runtime::Duration> waits;
  // Stands in for the real sleep: it records each delay and returns at once, saving about 23.6 s
  // (5 s plus 18.6 s). Closing the holder during the second wait makes exactly the third attempt
  // succeed.
  auto opened = app::OpenStorage(path, log, [&](runtime::Duration d) {
    waits.push_back(d);
    if (waits.size() == 2) (void)(*holder)->Close();  // free the file before the third attempt
  });
  ASSERT_TRUE(opened) << opened.error().Text();
  (void)(*opened)->Close();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 5s);
  // Compared to the nanosecond, so the back-off has to be the same on every run, without a random
  // part.
  EXPECT_EQ(runtime::FormatDuration(waits[1]), "18.639596365s");
  auto warns = sink->Matching(R"("level":"warn")");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("Ошибка инициализации хранилища (попытка 1/3): timeout"), std::string::npos);
  EXPECT_NE(warns[1].find("Ошибка инициализации хранилища (попытка 2/3): timeout"), std::string::npos);
  EXPECT_TRUE(sink->Has("Повторная попытка через 5s"));
  EXPECT_TRUE(sink->Has("Хранилище успешно инициализировано"));
}

TEST_F(OpenStorageTest, GivesUpAfterThreeAttemptsWithTheLastError) {
  // The parent directory does not exist, so every attempt fails and waiting cannot help.
  const std::string path = (dir / "missing-dir" / "storage.db").string();
  int waits = 0;
  auto opened = app::OpenStorage(path, log, [&](runtime::Duration) { ++waits; });
  ASSERT_FALSE(opened);
  // Two waits for three warnings: the last failure is logged but not followed by a pause.
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(sink->Matching(R"("level":"warn")").size(), 3u);
  EXPECT_TRUE(sink->Has("(попытка 3/3)"));
}

// ---- The departure notice at stop ----

// A service with its store, and a stand-in for the platform link that records the notice and
// answers it (or stays silent).
struct ShutdownNotice : Fixture {
  void SetUp() override {
    // Must come first: FreshStore passes the logger created there to the store.
    Fixture::SetUp();
    cnf = config::NewConfig(nullptr, (dir / "config.yml").string());
    FreshStore("storage.db");
  }
  // Closes the previous store and opens one under another file name, so parameters saved by an
  // earlier run are not seen by the next.
  void FreshStore(const std::string& name) {
    if (store) (void)store->Close();
    auto st = storage::NewBoltStorage((dir / name).string(), {app::kBucketSessions}, log);
    ASSERT_TRUE(st) << st.error().Text();
    store = *st;
    store->SetSecretKey("test-secret");
  }
  void TearDown() override {
    if (store) (void)store->Close();
  }
  // Starts the service, stores the parameters, then stops it; true when a notice was asked for.
  void RunAndStop(const std::vector<bus::Param>& params, bool answer = true, bool link = true,
                  const std::vector<bus::BusinessApp>& apps = {}) {
    app::ServiceApp a(cnf, store, log);
    a.SetShutdownCallTimeout(300ms);
    Running r(a);
    // The bus drops a value published without subscribers, so the parameters may go out only once
    // the service is up.
    ASSERT_TRUE(waitFor([&] { return sink->Has("Сервис успешно запущен"); }));
    auto& eb = *a.Bus();
    for (const auto& p : params) bus::Publish(eb, bus::kAnyAppParamWrite, p);
    for (const auto& app : apps) {
      // Written one at a time, each confirmed before the next. The check needs both parts: that an
      // answer came, and that it was true.
      auto done = bus::CallWithResponse(eb, bus::kAppAgentAppWrite, bus::kAgentAppAppDone,
                                        [&](const std::string&) { return app; }, 3s);
      ASSERT_TRUE(done && *done);
    }
    bus::Subscription sub;
    // Without this subscription nobody listens for the close request, which is how a missing
    // platform link looks to the app.
    if (link) {
      sub = bus::Subscribe(eb, bus::kAppCloudConnCloseRequest, [&, answer](std::vector<bus::BusinessApp> list) {
        {
          // The handler runs on a pool worker, hence the lock. It is released before the answer is
          // published, because synchronous subscribers run inside Publish.
          std::lock_guard lk(mu);
          notices.push_back(list);
        }
        if (answer) bus::Publish(eb, bus::kCloudAppConnCloseResponse, true);
      });
    }
    r.Stop();
  }
  size_t Notices() {
    std::lock_guard lk(mu);
    return notices.size();
  }
  // Returns a copy, so the caller can inspect the list without holding the mutex; an index past
  // the end throws.
  std::vector<bus::BusinessApp> Notice(size_t i) {
    std::lock_guard lk(mu);
    return notices.at(i);
  }

  config::IConfigPtr cnf;
  std::shared_ptr<storage::IStorage> store;
  std::mutex mu;
  std::vector<std::vector<bus::BusinessApp>> notices;
};

bus::Param param(const char* key, nlohmann::json v) { return bus::Param{.Key = key, .Value = std::move(v), .ReadError = {}}; }

TEST_F(ShutdownNotice, AVerifiedAgentAnnouncesItselfFirstThenItsConnectedApplications) {
  RunAndStop({param("verified", true), param("appuid", "app_agent1")}, true, true,
             {{.SID = "s1", .ID = "r1", .AppUID = "u1", .AppName = "kassa", .Verify = true, .Version = "1"},
              {.SID = "s2", .ID = "r2", .AppUID = "u2", .AppName = "menu", .Verify = true, .Version = "2"}});
  ASSERT_EQ(Notices(), 1u);
  const auto list = Notice(0);
  // One entry for the agent plus two for the applications.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (bus::BusinessApp{.AppUID = "app_agent1", .AppName = "DI Rover", .Verify = true,
                                       .Version = common::kAgentVersion}));
  EXPECT_TRUE(sink->Has("Отправка уведомления об отключении агента для 3 приложений"));
  EXPECT_FALSE(sink->Has("Не дождались подтверждения отправки уведомления об отключении"));
  // The notice goes out before the shared cancellation.
  auto text = sink->Text();
  EXPECT_LT(text.find("Подготовка уведомления об отключении агента"), text.find("Получен сигнал остановки сервиса"));
}

TEST_F(ShutdownNotice, NothingIsSentForAnAgentThatIsNotVerifiedOrHasNoPermanentIdentifier) {
  // The first case has neither parameter yet expects the verification line, so verification is
  // checked before the identifier. The third holds the string "true", which does not count as the
  // boolean.
  struct Case {
    std::vector<bus::Param> params;
    const char* line;
  } cases[] = {
      {{}, "Агент не верифицирован, уведомление об отключении не отправляется"},
      {{param("verified", false), param("appuid", "app_1")}, "Агент не верифицирован, уведомление об отключении не отправляется"},
      {{param("verified", "true"), param("appuid", "app_1")}, "Агент не верифицирован, уведомление об отключении не отправляется"},
      {{param("verified", true)}, "AppUID агента не найден, уведомление об отключении не отправляется"},
      {{param("verified", true), param("appuid", "temp_abc")}, "AppUID агента - временный, уведомление об отключении не отправляется"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Several cases expect the same line, so one left from an earlier case would let a later one
    // pass.
    sink->Clear();
    FreshStore("case" + std::to_string(n++) + ".db");
    RunAndStop(c.params);
    EXPECT_TRUE(sink->Has(c.line)) << c.line << "\n" << sink->Text();
  }
  // The list grows across the cases and a subscriber was present in each, so zero covers all of
  // them.
  EXPECT_EQ(Notices(), 0u);
}

TEST_F(ShutdownNotice, ASilentPlatformIsWaitedForOnceAndAMissingLinkNotAtAll) {
  RunAndStop({param("verified", true), param("appuid", "app_agent2")}, false);
  // Exactly one request although no answer came: the notice is not repeated after the time-out.
  EXPECT_EQ(Notices(), 1u);
  EXPECT_TRUE(sink->Has("Не дождались подтверждения отправки уведомления об отключении"));
  // Drops the time-out line of the first run, which would otherwise fail the last check.
  sink->Clear();
  RunAndStop({param("verified", true), param("appuid", "app_agent2")}, true, false);
  EXPECT_TRUE(sink->Has("Уведомление об отключении не отправлено: нет связи с платформой"));
  EXPECT_FALSE(sink->Has("Не дождались подтверждения отправки уведомления об отключении"));
}
