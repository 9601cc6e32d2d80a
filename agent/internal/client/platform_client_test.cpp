#include "agent/internal/client/platform_client.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/standin.h"
#include "tests/support/test_support.h"

namespace agent::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ScheduleDuration, StoredValuesAsSpans) {
  struct Case {
    json value;
    std::optional<Duration> want;
  } cases[] = {
      {json(600), 600s},
      {json(int64_t{3600}), 3600s},
      {json(2.5), 2500ms},  // fractions are kept
      {json(0), 0s},
      {json(-5), 0s},                         // never a negative span
      {json(int64_t{1} << 62), 31536000s},    // clamped instead of overflowing
      {json(1e300), 31536000s},
      {json("600"), std::nullopt},
      {json(true), std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ScheduleDuration(c.value), c.want) << c.value.dump();
  // The second argument is the length of one schedule unit: 10 units of 100 ms make 1 s. The
  // fixture shortens its windows by the same scaling.
  EXPECT_EQ(ScheduleDuration(json(10), 100ms), 1s);
}

// The real data service over a real store, the stand-in platform (registration server and TLS
// broker) and a platform client with short timings: schedule seconds count as 100 ms.
class PlatformClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = tests::support::StartTrusted(); }
  static void TearDownTestSuite() { tests::support::StopTrusted(platform_); }

  void SetUp() override {
    // Undoes what an earlier test may have left behind: a stopped broker, recorded requests and
    // messages, and, through schedule(), another registration mode or timetable.
    platform_->Control("POST", "/control/broker", {{"action", "start"}});
    platform_->Control("DELETE", "/control/requests");
    platform_->Control("DELETE", "/control/messages");
    // At 100 ms a unit this is a window of 1 s, a pause of 1 s and an update interval of 100 s,
    // longer than the waits in these tests.
    schedule(10, 10, 1000);
    sink_ = std::make_shared<logger::CaptureSink>();
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
    cnf_ = config::NewConfig(nullptr, (dir_ / "config.yml").string());
    auto st = storage::NewBoltStorage((dir_ / "storage.db").string(), {}, nullptr, {});
    ASSERT_TRUE(st) << st.error().Text();
    st_ = *st;
    st_->SetSecretKey("test-secret");
    eb_ = std::make_shared<bus::EventBus>(log_);
    ds_ = std::make_unique<app::DataService>(cnf_, st_, eb_, log_);
    // Subscribed before a client exists, so that its first parameter read over the bus finds a
    // responder.
    ds_->subscribe();
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
  }

  void TearDown() override {
    cancel_();
    // An expectation and not an assertion, so the releases below run even when tasks are left
    // over. The client goes first and the store is closed last.
    EXPECT_TRUE(wg_->WaitFor(10s)) << "the platform client's tasks did not end\n" << sink_->Text();
    pc_.reset();
    ds_.reset();
    if (st_) (void)st_->Close();
  }

  // The numbers are schedule units, not seconds: schedule(5, 600, 1000) gives a window of 0.5 s
  // and a pause of 60 s. It also puts the registration mode back to "ok", so a test that wants
  // another mode must set it afterwards.
  static void schedule(int ttl, int next, int update) {
    platform_->Control("POST", "/control/registration",
                       {{"mode", "ok"},
                        {"schedule", {{"connection_ttl", ttl}, {"next_connection", next}, {"next_timeout_update", update}}},
                        {"token_ttl", 3600},
                        {"auid", nullptr}});
  }

  Timings timings() {
    Timings t;
    // A constant draw of 0 makes the random parts of the waits repeatable.
    auto zero = std::make_shared<runtime::FixedRandom>(std::vector<double>{0.0});
    t.initRetry = [](int) { return Duration(300ms); };
    t.connectRetry = 200ms;
    t.connectJitter = 0s;
    t.scheduleUnit = 100ms;
    t.rest.retry.waitMin = 1ms;
    t.rest.retry.waitMax = 5ms;
    // Must match the client's own scheduleUnit above, or the two would read the same timetable at
    // different speeds.
    t.tokens.scheduleUnit = 100ms;
    t.tokens.pollFallback = 500ms;
    t.tokens.random = zero;
    t.random = zero;
    // Copied when start() runs, so a test has to change sender_ before that. The random source is
    // set after the copy, which would otherwise overwrite it.
    t.sender = sender_;
    t.sender.random = zero;
    return t;
  }

  void start() {
    // Fixed payloads spare the sender from gathering real data and let a test recognise the sent
    // documents by their content, "{}".
    Hooks hooks;
    hooks.payloads.Static = [](const runtime::Context&, const std::string&, const std::string&) {
      return runtime::Result<std::string>("{}");
    };
    hooks.payloads.Dynamic = [](const std::string&, const std::string&) { return runtime::Result<std::string>("{}"); };
    // Uses the current ctx_, store and bus, so calling start() again after replacing the context
    // amounts to a restart of the agent on the same data.
    pc_ = PlatformClient::NewPlatformClient(ctx_, eb_, wg_, platform_->RegURL(), log_, timings(), std::move(hooks));
    pc_->InitWithRetry(platform_->MqttHost() + ":" + std::to_string(platform_->MqttPort()));
  }

  // Matches the whole message; countPrefix is for messages that end in a variable part such as a
  // duration or an error text.
  size_t count(const std::string& msg) const {
    auto entries = sink_->Entries();
    return std::count_if(entries.begin(), entries.end(), [&](const json& e) { return e.value("msg", "") == msg; });
  }
  size_t countPrefix(const std::string& prefix) const {
    auto entries = sink_->Entries();
    return std::count_if(entries.begin(), entries.end(),
                         [&](const json& e) { return e.value("msg", "").rfind(prefix, 0) == 0; });
  }
  bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s) {
    return tests::support::WaitUntil(cond, timeout, 20ms);
  }

  static inline tests::support::Standin* platform_ = nullptr;
  // Declared ahead of the store and so destroyed after it: the directory outlives the files kept
  // open in it.
  tests::support::TempDir dir_{"qor-platform-client"};
  std::shared_ptr<logger::CaptureSink> sink_;
  logger::LoggerPtr log_;
  config::IConfigPtr cnf_;
  std::shared_ptr<storage::IStorage> st_;
  std::shared_ptr<bus::EventBus> eb_;
  std::unique_ptr<app::DataService> ds_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::shared_ptr<runtime::WaitGroup> wg_ = std::make_shared<runtime::WaitGroup>();
  std::shared_ptr<PlatformClient> pc_;
  mqtt::SenderTimings sender_;
};

TEST_F(PlatformClientTest, WindowsAndPausesFollowTheSchedule) {
  start();
  // Window of 1 s, pause of 1 s: two windows open and the first one closes in between.
  ASSERT_TRUE(eventually([&] { return count("Успешное подключение к облаку") >= 2; })) << sink_->Text();
  EXPECT_GE(count("Отключение от MQTT брокера"), 1u);
  EXPECT_GE(count("Пауза перед очередным подключением к MQTT: 1s"), 1u);
  EXPECT_GE(count("Завершение паузы, начинаем работу"), 1u);
  // 10 units of 100 ms read as 1s, which shows that the timetable given at registration reached
  // the client through the parameter reads.
  EXPECT_GE(countPrefix("Обновлены параметры подключения: NextConnection=1s, ConnectionTTL=1s, MqttURL="), 1u);
  // Two windows but one creation: the MQTT client is reused, not rebuilt for each window.
  EXPECT_EQ(count("MQTT клиент создан, начинаем циклический режим работы"), 1u);
  auto requests = platform_->Control("GET", "/control/requests");
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/registration");

  // An orderly stop ends every task and disconnects: no window is left open.
  cancel_();
  ASSERT_TRUE(wg_->WaitFor(10s)) << sink_->Text();
  EXPECT_GE(count("Остановка циклического режима работы (контекст завершён)"), 1u);
}

TEST_F(PlatformClientTest, TheWindowSendsBothMonitoringDocuments) {
  // Zero spans arm no disconnect waiter, so the window stays open long enough for both documents.
  schedule(0, 0, 1000);
  sender_.staticFirstMin = 100ms;
  sender_.staticMax = 300ms;
  sender_.dynamicFirstMin = 100ms;
  sender_.dynamicMax = 300ms;
  start();
  auto sent = [&](const std::string& kind) {
    for (const auto& m : platform_->Control("GET", "/control/messages")) {
      const std::string topic = m["topic"];
      // The size check comes before the subtraction below, which would wrap around for a topic
      // shorter than the suffix.
      if (topic.rfind("external/svc:qor.stats/agent:", 0) == 0 && topic.size() > kind.size() &&
          topic.compare(topic.size() - kind.size(), kind.size(), kind) == 0 && m["payload"] == "{}") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return sent("/static") && sent("/dynamic"); })) << sink_->Text();
}

TEST_F(PlatformClientTest, AStartSignalDuringAPauseOpensTheWindowAtOnce) {
  schedule(5, 600, 1000);  // a window of 0.5 s, then a pause of a minute
  start();
  ASSERT_TRUE(eventually([&] { return countPrefix("Пауза перед очередным подключением к MQTT: ") == 1; }))
      << sink_->Text();
  // Sent once the pause is known to have begun. The wait below gives up after 15 s, well before
  // the 60 s pause could end by itself, so a second connection must come from this signal.
  pc_->Tokens()->SetTimeoutChannel();
  ASSERT_TRUE(eventually([&] { return count("Успешное подключение к облаку") == 2; })) << sink_->Text();
  // The cut waiter says so from its own task, not necessarily before the window opens.
  EXPECT_TRUE(eventually(
      [&] { return count("Остановка ожидания запуска очередного подключения к связи с MQTT по событию") == 1; }))
      << sink_->Text();
  EXPECT_EQ(count("Завершение паузы, начинаем работу"), 0u);
}

TEST_F(PlatformClientTest, ARestartedWindowCancelsTheEarlierDisconnectWaiter) {
  schedule(20, 600, 1000);  // a window of 2 s
  start();
  ASSERT_TRUE(eventually([&] { return countPrefix("Пауза перед разрывом подключением к MQTT: ") == 1; }))
      << sink_->Text();
  const auto oldWaiterSeen = std::chrono::steady_clock::now();  // it started no later than this
  std::this_thread::sleep_for(1200ms);
  pc_->Tokens()->SetTimeoutChannel();  // the new window starts 1.2 s into the old one
  ASSERT_TRUE(eventually([&] { return countPrefix("Пауза перед разрывом подключением к MQTT: ") == 2; }))
      << sink_->Text();
  // The cut waiter says so from its own task, not necessarily before the new one starts.
  EXPECT_TRUE(eventually([&] { return count("Остановка ожидания разрыва связи с MQTT по событию") == 1; }))
      << sink_->Text();
  // The old waiter would have ended the new window 2 s after the old one opened; the new
  // window's own end comes at least 1.2 s later than that.
  std::this_thread::sleep_until(oldWaiterSeen + 2500ms);
  // Counted from oldWaiterSeen, the old waiter was due by 2.0 s and the new one is due no earlier
  // than 3.2 s. The check at about 2.5 s falls between them, so a disconnect seen here would come
  // from the old waiter.
  EXPECT_EQ(count("Отключение от MQTT брокера"), 0u) << sink_->Text();
  ASSERT_TRUE(eventually([&] { return count("Отключение от MQTT брокера") == 1; }));
}

TEST_F(PlatformClientTest, WithoutScheduleTheWindowStaysOpen) {
  schedule(0, 0, 1000);
  start();
  ASSERT_TRUE(eventually([&] { return count("Работа с очередью запущена") >= 1; })) << sink_->Text();
  // Longer than the 1 s window that SetUp had scheduled, so a client still following that
  // timetable would be caught disconnecting.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("Успешное подключение к облаку"), 1u);
  EXPECT_EQ(count("Отключение от MQTT брокера"), 0u);
  for (const auto& e : sink_->Entries()) {
    // Searching backwards from position 0 can match only at the start, so npos means that the
    // message does not begin with this text.
    EXPECT_EQ(e.value("msg", "").rfind("Пауза перед разрывом", 0), std::string::npos) << e.dump();
  }
}

TEST_F(PlatformClientTest, BrokerDownAtWindowStartIsRetriedUntilItAnswers) {
  schedule(0, 0, 1000);
  // Stopped before the client starts, so that the first connection attempt already fails.
  platform_->Control("POST", "/control/broker", {{"action", "stop"}});
  start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : sink_->Entries()) {
      if (e.value("msg", "").rfind("Ошибка первоначального подключения к облаку: ", 0) == 0) return true;
    }
    return false;
  })) << sink_->Text();
  EXPECT_EQ(count("Успешное подключение к облаку"), 0u);
  platform_->Control("POST", "/control/broker", {{"action", "start"}});
  // No new signal is needed: the window start keeps retrying every 200 ms and goes through once
  // the broker answers.
  ASSERT_TRUE(eventually([&] { return count("Работа с очередью запущена") == 1; })) << sink_->Text();
}

TEST_F(PlatformClientTest, StopDuringInitialisationPauseEndsTheTask) {
  // Replaces the "ok" mode set by SetUp, which keeps the client in its initialisation loop.
  platform_->Control("POST", "/control/registration", {{"mode", "422"}});
  auto t = timings();
  start();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : sink_->Entries()) {
      if (e.value("msg", "").rfind("Ошибка инициализации менеджера токенов: ", 0) == 0) return true;
    }
    return false;
  })) << sink_->Text();
  cancel_();
  ASSERT_TRUE(wg_->WaitFor(10s));
  // The cancellation can be noticed during the pause or at the head of the next attempt, and the
  // two places log different texts. Either one will do.
  EXPECT_GE(count("Остановка попыток инициализации платформенного клиента") +
                count("Остановка попыток инициализации платформенного клиента (контекст завершён)"),
            1u);
  // No MQTT client was created, so the task ended without entering the cycle.
  EXPECT_EQ(count("MQTT клиент создан, начинаем циклический режим работы"), 0u);
}

TEST_F(PlatformClientTest, AFreshDeviceRegistersAndVerifiesItselfOnceAndARestartDoesNeither) {
  schedule(0, 0, 1000);
  platform_->Control("POST", "/control/answers", {{"register_app", "ok"}, {"verify_app", "ok"}, {"connection", "ok"}});
  start();
  auto sentOn = [&](const std::string& op) {
    size_t n = 0;
    for (const auto& m : platform_->Control("GET", "/control/messages")) {
      const std::string topic = m["topic"];
      if (topic.rfind("external/svc:plt.management/agent:", 0) == 0 && topic.ends_with("/" + op)) n++;
    }
    return n;
  };
  // This message marks the end of the first run's verification, so the counts below are taken
  // after both requests have gone out.
  ASSERT_TRUE(eventually([&] { return count("Верификация успешна: включаем LWT и перезапускаем MQTT-клиент") == 1; }))
      << sink_->Text();
  EXPECT_EQ(sentOn("register_app"), 1u);
  EXPECT_EQ(sentOn("verify_app"), 1u);
  EXPECT_EQ(count("Подтверждение отправки статистики получено, продолжаем верификацию"), 1u);
  // Kept for comparison: the second run must find this identifier in the store and not obtain
  // another.
  const std::string appUID = pc_->Tokens()->AppUID();
  EXPECT_EQ(appUID.rfind("app_", 0), 0u) << appUID;

  // The same store in a new run: verified already, nothing to register or verify.
  cancel_();
  // The first run's tasks must be gone before the sink and the recorded messages are cleared, or
  // late entries would be counted for the second run.
  ASSERT_TRUE(wg_->WaitFor(10s));
  pc_.reset();
  platform_->Control("DELETE", "/control/messages");
  sink_->Clear();
  // A cancelled context stays cancelled, so the second run needs a new one. Store, bus and data
  // service are kept, which makes this a restart and not a fresh device.
  std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
  start();
  ASSERT_TRUE(eventually([&] { return count("Поиск верифицированных приложений для отправки уведомлений") == 1; }))
      << sink_->Text();
  // Waiting for the notification first gives the zero counts below their meaning: the run has got
  // past looking up verified applications.
  ASSERT_TRUE(eventually([&] { return count("Успешное уведомление для приложения ******") == 1; })) << sink_->Text();
  EXPECT_EQ(pc_->Tokens()->AppUID(), appUID);
  EXPECT_EQ(sentOn("register_app"), 0u);
  EXPECT_EQ(sentOn("verify_app"), 0u);
}

}  // namespace
}  // namespace agent::client
