// The statistics sender against the stand-in platform: both jittered timers with an injected
// draw and short timings, the trigger and its acknowledgement, sendings that fail while the
// link is down and are tried again, and one task per window that ends with it.

#include "agent/internal/client/mqtt/sender.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/listener.h"
#include "agent/internal/client/mqtt/testing/platform.h"
#include "agent/internal/config/config.h"

namespace agent::client::mqtt {
namespace {

using testing::FakeTokens;
using testing::PlatformTest;
using nlohmann::json;

class SenderTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    bus_ = std::make_shared<bus::EventBus>(log_);
    tokens_ = std::make_shared<FakeTokens>(auid_, IssueToken(auid_));
    auto c = NewClient(Broker(), auid_, tokens_->GetToken().value(), "s1", log_);
    ASSERT_TRUE(c);
    client_ = *c;
    ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
    // The data service's answer with the interval settings (in the test unit of 1 ms).
    cnf_ = bus::SubscribeSync(*bus_, bus::kAppAppCnfRequest, [this](bus::InnerConfig) {
      settingsAsked_++;
      auto cfg = std::make_shared<config::AgentConfig>();
      cfg->StaticTimeout = 300;
      cfg->DynamicTimeout = 100;
      bus::Publish(*bus_, bus::kAppAppCngResponse, bus::InnerConfig{cfg});
    });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (sender_) sender_->Stop();
    sender_.reset();
    if (cnf_) (void)bus::Unsubscribe(*bus_, cnf_);
  }

  SenderTimings Short() {
    SenderTimings t;
    t.settingsUnit = 1ms;
    t.staticFirstMin = 200ms;
    t.staticMax = 2s;
    t.dynamicFirstMin = 50ms;
    t.dynamicMax = 1s;
    t.failurePause = 100ms;
    t.random = random_;
    return t;
  }
  SenderTimings Long() {
    SenderTimings t;  // production periods: no timer fires during a test
    t.random = random_;
    return t;
  }
  std::shared_ptr<Sender> Make(SenderTimings t) {
    SenderPayloads p;
    p.Static = [](const runtime::Context&, const std::string& auid, const std::string& app) {
      return runtime::Result<std::string>(R"({"kind":"static","auid":")" + auid + R"(","app":")" + app + "\"}");
    };
    p.Dynamic = [](const std::string& auid, const std::string&) {
      return runtime::Result<std::string>(R"({"kind":"dynamic","auid":")" + auid + "\"}");
    };
    p.Release = [this] { releases_++; };
    sender_ = NewSender(ctx_, bus_, client_, tokens_, log_, "mqtt_sender", nullptr, std::move(t), p);
    return sender_;
  }
  runtime::Result<bus::IDRequest> Trigger(Duration wait) {
    return bus::CallWithResponse(
        *bus_, bus::kAppAppStatisticsWrite, bus::kAgentAppStatisticsAck,
        [](const std::string&) { return bus::IDRequest{"REQ"}; }, wait);
  }

  std::shared_ptr<bus::EventBus> bus_;
  std::shared_ptr<FakeTokens> tokens_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<tests::support::RecordingRandom> random_ = std::make_shared<tests::support::RecordingRandom>();
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  bus::Subscription cnf_;
  std::atomic<int> settingsAsked_{0};
  std::atomic<int> releases_{0};
  std::shared_ptr<Sender> sender_;
};

TEST_F(SenderTest, BothTimersSendWithTheirJitteredPeriods) {
  auto s = Make(Short());
  s->Start();
  ASSERT_TRUE(Eventually([&] { return Messages(StaticTopic(auid_)).size() >= 2; }));
  ASSERT_TRUE(Eventually([&] { return Messages(DynamicTopic(auid_)).size() >= 4; }));
  auto stat = Messages(StaticTopic(auid_))[0];
  EXPECT_EQ(stat["qos"], 0);
  EXPECT_EQ(stat["retain"], false);
  EXPECT_EQ(stat["payload"], R"({"kind":"static","auid":")" + auid_ + R"(","app":"APP1"})");

  // First periods between their minimum and maximum; later ones between the setting and the
  // maximum.
  std::vector<Duration> ranges;
  for (auto n : random_->Bounds()) ranges.push_back(Duration(n));
  ASSERT_GE(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], Duration(2s - 200ms));
  EXPECT_EQ(ranges[1], Duration(1s - 50ms));
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), Duration(1s - 100ms)), ranges.end());
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), Duration(2s - 300ms)), ranges.end());

  s->Stop();
  // What the task published before it ended may still be on its way to the platform: a marker
  // sent after it on the same connection arrives after all of it.
  ASSERT_TRUE(client_->Publish(DynamicTopic(auid_), 0, false, "end-of-window"));
  ASSERT_TRUE(Eventually([&] {
    const auto all = Messages(DynamicTopic(auid_));
    return std::any_of(all.begin(), all.end(), [](const json& m) { return m["payload"] == "end-of-window"; });
  }));
  const auto sent = Platform().Control("GET", "/control/messages").size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Platform().Control("GET", "/control/messages").size(), sent);  // the task ended with the window
}

TEST_F(SenderTest, TriggerSendsBothAndAcknowledges) {
  auto s = Make(Long());
  s->Start();
  auto ack = Trigger(10s);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->ID, "APP1");
  ASSERT_TRUE(Eventually([&] { return Messages(DynamicTopic(auid_)).size() == 1; }));
  EXPECT_EQ(Messages(StaticTopic(auid_)).size(), 1u);
  EXPECT_TRUE(sink_->Has("Получен сигнал немедленной отправки статистики для AppUID=******"));
  EXPECT_EQ(sink_->Count("debug", "Отправка подтверждения об отправке static+dynamic"), 1);
  EXPECT_EQ(releases_, 1);  // after the static sending, not the dynamic one
}

TEST_F(SenderTest, TriggerWhileDisconnectedSendsNoAcknowledgementAndTheTaskGoesOn) {
  auto s = Make(Long());
  s->Start();
  client_->Disconnect();
  EXPECT_FALSE(Trigger(1s));
  // The caller's wait may end before the task has taken the trigger on a slow build.
  const std::string failed = "Подтверждение не отправлено: публикация статов завершилась с ошибками";
  ASSERT_TRUE(Eventually([&] { return sink_->Count("warn", failed) >= 1; })) << sink_->Text();
  EXPECT_TRUE(sink_->Has("MQTT отключен (сон/переподключение): static не отправлена"));
  EXPECT_TRUE(sink_->Has("MQTT отключен (сон/переподключение): dynamic не отправлена"));
  EXPECT_EQ(sink_->Count("warn", failed), 1);
  EXPECT_EQ(releases_, 1);  // the payload was built, though not sent

  ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
  auto ack = Trigger(10s);
  ASSERT_TRUE(ack) << ack.error().Text();
}

TEST_F(SenderTest, SendingThatFailsBeforePublishingIsTriedAgain) {
  client_->Disconnect();
  auto s = Make(Short());
  s->Start();
  ASSERT_TRUE(Eventually([&] { return sink_->Has("MQTT отключен (сон/переподключение): dynamic не отправлена"); }));
  ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return !Messages(DynamicTopic(auid_)).empty(); }));
}

TEST_F(SenderTest, NewTokenRebuildsBeforeSending) {
  // The listener answers the broker's refusal of the replaced token (it owns the client's events).
  auto l = NewMQTTListener(ctx_, bus_, client_, tokens_, log_);
  auto s = Make(Long());
  s->Start();
  const auto fresh = IssueToken(auid_);
  tokens_->Set(fresh);
  ASSERT_TRUE(Eventually([&] { return Trigger(3s).has_value(); }, 20s));
  EXPECT_EQ(client_->Password(), fresh);
}

TEST_F(SenderTest, OneTaskPerWindowAndStopEndsIt) {
  auto s = Make(Long());
  s->Start();
  s->Start();  // a restarted window replaces the earlier task
  ASSERT_TRUE(Eventually([&] { return settingsAsked_ == 2; }));
  // One trigger, one sending: only one task takes it.
  ASSERT_TRUE(Trigger(10s));
  ASSERT_TRUE(Eventually([&] { return Messages(DynamicTopic(auid_)).size() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Messages(StaticTopic(auid_)).size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(Trigger(500ms));  // nobody sends between windows
  s->Start();                    // the pending trigger is taken by the next window
  ASSERT_TRUE(Eventually([&] { return Messages(StaticTopic(auid_)).size() == 2; }));
}

TEST_F(SenderTest, UnreadableSettingsLeaveTheWindowWithoutStatistics) {
  (void)bus::Unsubscribe(*bus_, cnf_);
  cnf_ = {};
  SenderTimings t = Short();
  t.settingsWait = 200ms;
  auto s = Make(t);
  s->Start();
  ASSERT_TRUE(Eventually([&] { return sink_->Has("Не удалось получить конфигурации агента"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Messages(DynamicTopic(auid_)).empty());
}

}  // namespace
}  // namespace agent::client::mqtt
