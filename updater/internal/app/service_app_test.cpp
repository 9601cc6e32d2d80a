/*
 * Follows one whole life of ServiceApp through its log, captured in memory: two failed attempts to
 * create the logic, a successful start and an orderly shutdown. A connector that fails on demand
 * takes the agent's place.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/test_support.h"
#include "updater/internal/app/service_app.h"

namespace updater::app {
namespace {

using namespace std::chrono_literals;

class FixedConfig final : public config::IConfig {
 public:
  config::Settings s;
  const config::Settings& GetSettings() const override { return s; }
  bool Load() override { return true; }
  agent::runtime::Status Save() override { return agent::runtime::Ok(); }
  void Lock() override {}
  void Unlock() override {}
};

// Matches the whole msg value, closing quote included, so "Сервис остановлен" is not found in
// "Сервис остановлен по таймауту".
bool logged(const agent::logger::CaptureSink& sink, const std::string& msg) {
  return sink.Text().find("\"msg\":\"" + msg + "\"") != std::string::npos;
}

TEST(ServiceApp, RetriesTheLogicUntilItIsMadeAndShutdownStopsEveryTask) {
  tests::support::TempDir dir;
  auto cnf = std::make_shared<FixedConfig>();
  cnf->s.Common.AppDir = dir.Str();
  // Long enough that no polling interval passes during the test.
  cnf->s.OTA.PollingInterval = 1h;
  auto sink = std::make_shared<agent::logger::CaptureSink>();
  auto log = agent::logger::Logger::New({agent::logger::Logger::UpdaterFlavor(), agent::logger::Logger::WithLevel(0),
                                         agent::logger::Logger::WithSink(sink)});
  logic::Options opts;
  std::atomic<int> attempts{0};
  auto unwired = logic::UnwiredAgentConnector();
  opts.ConnectAgent = [&](const std::string& a, const logic::MonitoringTimings& t, const agent::logger::LoggerPtr& l)
      -> agent::runtime::Result<std::shared_ptr<logic::IAgentClient>> {
    // Attempts 1 and 2 fail and the third goes through, hence the expected count of 3.
    if (++attempts <= 2) return agent::runtime::Fail("down");
    return unwired(a, t, l);
  };
  // Retries 10 ms apart keep the two failures short.
  ServiceApp app(cnf, log, opts, Timings{10ms, 5s});
  // Run returns only after the context is cancelled, so it needs a thread of its own, joined after
  // Shutdown.
  std::thread run([&] { app.Run(); });
  ASSERT_TRUE(tests::support::WaitUntil([&] { return logged(*sink, "Сервис успешно запущен"); }, 10000ms));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_TRUE(logged(*sink, "Ошибка создания UpdaterLogic: ошибка подключения к Агенту: down"));
  app.Shutdown();
  run.join();
  EXPECT_TRUE(logged(*sink, "Сервис остановлен")) << sink->Text();
  EXPECT_TRUE(logged(*sink, "Машина состояний остановлена"));
  // This message would mean that Run saw its context end without the hard type.
  EXPECT_FALSE(logged(*sink, "Останавливаем сервис по не известной причине..."));
}

}  // namespace
}  // namespace updater::app
