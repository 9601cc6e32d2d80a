#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/internal/app/service_app.h"
#include "agent/internal/app/store_open.h"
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
  void Stop() { EXPECT_TRUE(app.Stop(*svc)); }
  app::ServiceApp& app;
  std::unique_ptr<service::Service> svc;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  return tests::support::WaitUntil(cond, limit, 5ms);
}

}  // namespace

using ServiceAppTest = Fixture;

TEST_F(ServiceAppTest, ComponentsRunUntilStopAndLeaveTheWaitGroup) {
  app::ServiceApp a(nullptr, nullptr, log);
  std::atomic<bool> ended{false};
  a.AddComponent({"Запуск тестового компонента", false, [&] {
                    a.Ctx().Wait();
                    ended = true;
                  }});
  Running r(a);
  ASSERT_TRUE(waitFor([&] { return sink->Has("Сервис успешно запущен"); }));
  EXPECT_TRUE(sink->Has("Запуск тестового компонента"));
  // The app counts the component in the group for as long as its task runs.
  ASSERT_TRUE(waitFor([&] { return a.Group().Count() == 1; }));
  r.Stop();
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
  a.AddComponent({"Запуск сервера обмена с бизнес-приложениями", true, [&] {
                    while (!a.Ctx().WaitFor(2ms)) ++beats;
                  }});
  a.AddComponent({"Запуск сервера обмена с апдейтером", false, [] { throw std::runtime_error("updater broke"); }});
  Running r(a);
  ASSERT_TRUE(waitFor([&] { return sink->Has("updater broke:"); }));
  int before = beats.load();
  ASSERT_TRUE(waitFor([&] { return beats.load() > before + 5; })) << "the other component keeps serving";
  EXPECT_EQ(sink->Matching("updater broke:").size(), 1u);
  EXPECT_FALSE(sink->Has("Принудительное завершение сервиса"));
  r.Stop();
}

TEST_F(ServiceAppTest, ComponentsThatIgnoreTheStopAreAbandonedAfterTheTimeout) {
  app::ServiceApp a(nullptr, nullptr, log);
  a.SetCloseTimeout(100ms);
  auto release = std::make_shared<std::atomic<bool>>(false);
  a.AddComponent({"Запуск упрямого компонента", false, [&a, release] {
                    while (!release->load()) std::this_thread::sleep_for(1ms);
                  }});
  Running r(a);
  ASSERT_TRUE(waitFor([&] { return sink->Has("Сервис успешно запущен"); }));
  ASSERT_TRUE(waitFor([&] { return a.Group().Count() == 1; }));
  r.Stop();
  EXPECT_TRUE(sink->Has(R"("level":"error")"));
  EXPECT_TRUE(sink->Has("Тайм-аут завершения! Принудительно выходим"));
  EXPECT_FALSE(sink->Has("Все потоки завершились"));
  release->store(true);
  ASSERT_TRUE(waitFor([&] { return a.Group().Count() == 0; }));
}

TEST_F(ServiceAppTest, CrashOfAFatalComponentEndsTheProcessWithStatusOne) {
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
  auto holder = storage::NewBoltStorage(path, {}, log);
  ASSERT_TRUE(holder);
  std::vector<runtime::Duration> waits;
  auto opened = app::OpenStorage(path, log, [&](runtime::Duration d) {
    waits.push_back(d);
    if (waits.size() == 2) (void)(*holder)->Close();  // free the file before the third attempt
  });
  ASSERT_TRUE(opened) << opened.error().Text();
  (void)(*opened)->Close();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 5s);
  EXPECT_EQ(runtime::FormatDuration(waits[1]), "18.639596365s");
  auto warns = sink->Matching(R"("level":"warn")");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("Ошибка инициализации хранилища (попытка 1/3): timeout"), std::string::npos);
  EXPECT_NE(warns[1].find("Ошибка инициализации хранилища (попытка 2/3): timeout"), std::string::npos);
  EXPECT_TRUE(sink->Has("Повторная попытка через 5s"));
  EXPECT_TRUE(sink->Has("Хранилище успешно инициализировано"));
}

TEST_F(OpenStorageTest, GivesUpAfterThreeAttemptsWithTheLastError) {
  const std::string path = (dir / "missing-dir" / "storage.db").string();
  int waits = 0;
  auto opened = app::OpenStorage(path, log, [&](runtime::Duration) { ++waits; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(sink->Matching(R"("level":"warn")").size(), 3u);
  EXPECT_TRUE(sink->Has("(попытка 3/3)"));
}
