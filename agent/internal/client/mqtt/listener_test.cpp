// The command listener against the stand-in platform: the window's subscriptions, Stop ending
// Start, the credential check with its rebuild and resubscription, resubscription after a
// broker restart and after a refused reconnection, the answer matcher with the request retry,
// bad input, and topic parsing.

#include "agent/internal/client/mqtt/listener.h"

#include <gtest/gtest.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/testing/platform.h"
#include "agent/internal/client/mqtt/topics.h"

namespace agent::client::mqtt {
namespace {

using testing::FakeTokens;
using testing::PlatformTest;
using nlohmann::json;

// Each entry is the part of an incoming topic after the agent, and In() puts "external/agent:"
// plus the AUID in front. The tests also write the size, 8, as a plain number in their
// subscription waits and in the unsubscribe log text, so a new incoming topic has to be added in
// those places too.
const char* const kOperations[] = {
    "svc:plt.config/config_import",     "svc:plt.config/config_export",     "svc:plt.config/config_template_export",
    "svc:plt.management/register_app",  "svc:plt.management/verify_app",    "svc:plt.update/connection_init",
    "svc:plt.update/connection_stop",   "svc:plt.update/v1/push_update",
};

// Gives each test its own bus, token source, connected client and cancellable context. Listeners
// made here share that context, so cancel_ ends both a window and the request retries.
class ListenerTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before its broker and log are used.
    if (HasFatalFailure()) return;
    bus_ = std::make_shared<bus::EventBus>(log_);
    // The token source and the client start with the same token, so the credential check finds
    // nothing to rebuild until a test calls Set.
    tokens_ = std::make_shared<FakeTokens>(auid_, IssueToken(auid_));
    Timings t;
    // Short reconnect pauses keep the tests that lose the link well inside their 15 s and 20 s
    // limits.
    t.reconnectFirst = 100ms;
    t.reconnectMax = 400ms;
    auto c = NewClient(Broker(), auid_, tokens_->GetToken().value(), "s1", log_, {WithTimings(t)});
    ASSERT_TRUE(c);
    client_ = *c;
    ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
  }
  // Cancelling comes first because it is what ends a Start still running; joining before it would
  // wait forever. A test may have cancelled or joined already, hence the joinable check.
  void TearDown() override {
    if (cancel_) cancel_();
    if (window_.joinable()) window_.join();
  }

  std::shared_ptr<Listener> Make(ListenerHandlers h = {}, ListenerTimings t = {}) {
    return NewMQTTListener(ctx_, bus_, client_, tokens_, log_, std::move(h), std::move(t));
  }
  // Start in a task of its own, as the connection cycle runs it; returns once subscribed.
  void StartWindow(const std::shared_ptr<Listener>& l) {
    // The lambda holds its own shared pointer, so the listener lives until Start returns even if
    // the test has dropped its copy. Starting a second window needs window_ joined first, since
    // assigning to a joinable std::thread terminates the program.
    window_ = std::thread([l] { l->Start(); });
    ASSERT_TRUE(Eventually([&] { return sink_->Has("Слушатель сообщений от облака запущен"); }));
  }
  std::string In(std::string_view op) const { return "external/agent:" + auid_ + "/" + std::string(op); }
  // Asks the platform what it has on record, not the client what it believes. The "s1" in the key
  // must stay equal to the session name given to NewClient in SetUp.
  json Subscriptions() { return ClientFacts("agent:" + auid_ + ":s1")["subscriptions"]; }

  std::shared_ptr<bus::EventBus> bus_;
  std::shared_ptr<FakeTokens> tokens_;
  std::shared_ptr<Client> client_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::thread window_;
};

// Counts what reaches one incoming handler.
struct Inbox {
  // Messages arrive on the client's dispatcher while the test thread polls Size(), so both sides
  // take this lock.
  std::mutex mu;
  std::vector<Message> got;
  // Copies of the returned function write to this same Inbox through `this`, so passing
  // ListenerHandlers by value does not split the count.
  MessageHandler Handler() {
    return [this](const Message& m) {
      std::lock_guard lk(mu);
      got.push_back(m);
    };
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

TEST_F(ListenerTest, WindowSubscribesEveryIncomingTopicAndStopEndsStart) {
  Inbox config;
  ListenerHandlers h;
  h.SetConfig = config.Handler();
  auto l = Make(h);
  StartWindow(l);
  ASSERT_TRUE(Eventually([&] { return Subscriptions().size() == 8; })) << Subscriptions().dump();
  for (auto op : kOperations) {
    // A topic missing from the record would read as JSON null, which is not equal to 0, so this
    // checks presence as well as the value.
    EXPECT_EQ(Subscriptions()[In(op)], 0) << op;
  }
  EXPECT_EQ(sink_->Count("debug", "Успешно подписались на топик: ****/config_import"), 1);

  PublishAsPlatform(In("svc:plt.config/config_import"), R"({"task":"1"})");
  ASSERT_TRUE(Eventually([&] { return config.Size() == 1; }));
  // A command without a handler yet is logged and dropped.
  PublishAsPlatform(In("svc:plt.update/v1/push_update"), R"({"x":1})");
  ASSERT_TRUE(Eventually([&] { return sink_->Has("Нет обработчика для топика ****/push_update"); }));

  l->Stop();
  // If Stop did not end Start, the test would hang here. The log checks below can be made without
  // waiting because Start has returned.
  window_.join();  // Stop ends Start
  EXPECT_EQ(sink_->Count("info", "Остановка слушателя сообщений от облака"), 1);
  EXPECT_EQ(sink_->Count("debug", "Успешно отписались от 8 топиков"), 1);
  // The broker saw the unsubscription (the stand-in's record keeps only its first topic).
  ASSERT_TRUE(Eventually([&] { return !ClientFacts("agent:" + auid_ + ":s1")["unsubscribed"].empty(); }));
}

// Covers the two ways a window ends without Stop: its context is cancelled, or the credential
// check fails before anything is subscribed.
TEST_F(ListenerTest, StartEndsWithTheContextAndWithoutALinkAtAll) {
  auto l = Make();
  StartWindow(l);
  cancel_();
  window_.join();
  EXPECT_EQ(sink_->Count("info", "Остановка слушателя сообщений от облака"), 1);

  // The context is already cancelled at this point, so a quick return from Start proves little by
  // itself. The two log lines below show that it was the credential check that refused.
  client_->Disconnect();
  l->Start();  // returns at once: the credential check fails
  EXPECT_TRUE(sink_->Has("MQTT отключен (сон/переподключение): listener реконнект отменен"));
  EXPECT_EQ(sink_->Count("error", "Ошибка обновления токена/переподключения: MQTT отключен"), 1);
  // Stop must also work after a Start that never subscribed: with the client disconnected it logs
  // and skips the unsubscription.
  l->Stop();
  EXPECT_TRUE(sink_->Has("Клиент уже отключен, пропускаем отписку от топиков"));
}

TEST_F(ListenerTest, NewTokenRebuildsOnceAndRestoresTheSubscriptions) {
  Inbox config;
  ListenerHandlers h;
  h.SetConfig = config.Handler();
  auto l = Make(h);
  StartWindow(l);
  const auto fresh = IssueToken(auid_);  // the broker also ends the old connection
  tokens_->Set(fresh);
  // Whoever checks first rebuilds; the others see the new password and go on.
  std::vector<std::thread> checks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    checks.emplace_back([&] {
      // A check can fail while the old connection is going down, so each thread tries again, up to
      // 500 times with 20 ms between, about 10 s of pauses.
      for (int tries = 0; tries < 500; ++tries) {
        if (l->CheckTokenAndReconnect()) {
          ok++;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (auto& t : checks) t.join();
  // A thread adds one at its first success and then returns, so 3 means that every thread got
  // through.
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(client_->Password(), fresh);
  // Three callers but one restore line for this topic: the subscriptions were restored a single
  // time, not once per caller.
  EXPECT_EQ(sink_->Count("debug", "Восстановлена подписка на топик: ****/config_import"), 1) << sink_->Text();
  PublishAsPlatform(In("svc:plt.config/config_import"), R"({"after":"rebuild"})");
  ASSERT_TRUE(Eventually([&] { return config.Size() == 1; }));
}

TEST_F(ListenerTest, RebuildByAnotherComponentRestoresTheSubscriptions) {
  Inbox config;
  ListenerHandlers h;
  h.SetConfig = config.Handler();
  auto l = Make(h);
  StartWindow(l);
  // The sender's credential check rebuilds through the client alone.
  ASSERT_TRUE(client_->EnsureCredentials(IssueToken(auid_)));
  // Checked without waiting, so the restore has to begin before EnsureCredentials returns. Nothing
  // calls the listener here; it has to learn of the rebuild from the client.
  EXPECT_EQ(sink_->Count("debug", "Восстановление подписок после переподключения"), 1);
  PublishAsPlatform(In("svc:plt.config/config_import"), "{}");
  ASSERT_TRUE(Eventually([&] { return config.Size() == 1; }));
}

TEST_F(ListenerTest, BrokerRestartMidWindowBringsTheSubscriptionsBack) {
  Inbox init;
  ListenerHandlers h;
  h.ConnectionResponse = init.Handler();
  auto l = Make(h);
  StartWindow(l);
  Platform().Control("POST", "/control/broker", {{"action", "restart"}});
  // The restarted broker lost our session; the listener subscribes again.
  ASSERT_TRUE(Eventually([&] { return Subscriptions().size() == 8; }, 20s)) << Subscriptions().dump();
  // The broker's record shows the subscription is back; a delivered message also shows that the
  // client still routes the topic to its handler.
  PublishAsPlatform(In("svc:plt.update/connection_init"), R"({"result":[]})");
  ASSERT_TRUE(Eventually([&] { return init.Size() == 1; }));
}

// Unlike a broker restart, repeating the connection with the old password cannot succeed here, so
// the listener has to take the current token from the source.
TEST_F(ListenerTest, RefusedReconnectionFetchesTheTokenAndRebuilds) {
  Inbox config;
  ListenerHandlers h;
  h.SetConfig = config.Handler();
  auto l = Make(h);
  StartWindow(l);
  // A refresh elsewhere: the broker drops the connection and refuses the old token.
  tokens_->Set(IssueToken(auid_));
  // This wait must come first. Until the broker drops the link, the client is still connected with
  // 8 subscriptions, and the next condition would hold at once without any rebuild.
  ASSERT_TRUE(Eventually([&] { return sink_->Has("Брокер MQTT отклонил учётные данные, запрашиваем токен"); }, 15s));
  ASSERT_TRUE(Eventually([&] { return client_->IsConnected() && Subscriptions().size() == 8; }, 15s));
  EXPECT_EQ(client_->Password(), tokens_->GetToken().value());
  PublishAsPlatform(In("svc:plt.config/config_import"), "{}");
  ASSERT_TRUE(Eventually([&] { return config.Size() == 1; }));
}

// Follows one request through the matcher: sent, repeated while unanswered, protected from a
// duplicate, then ended by an answer that names it.
TEST_F(ListenerTest, AnswerEndsTheRequestRetryAndReachesTheInnerHandler) {
  std::atomic<int> sent{0};
  Inbox answers;
  ListenerHandlers h;
  h.BusinessAppRegister = [&](const bus::BusinessApp&) { sent++; };
  h.BusinessAppRegResponse = answers.Handler();
  ListenerTimings t;
  // The same pause for every attempt, in place of the growing production ones, lets the test count
  // attempts within a fraction of a second.
  t.retryPause = [](int) { return 100ms; };
  auto l = Make(h, t);
  StartWindow(l);

  bus::Publish(*bus_, bus::kAppCloudRegRegisterRetryRequest, bus::BusinessApp{.ID = "temp_abc"});
  ASSERT_TRUE(Eventually([&] { return sent >= 3; }));  // repeated while unanswered
  // An attempt is repeated only after its wait has run out, so a third send means at least two
  // timeouts were logged.
  EXPECT_GE(sink_->Count("error", "таймаут ожидания ответа в app.cloudReg.registerRetry.request"), 2);
  // A second request for the same application while the first waits is dropped.
  bus::Publish(*bus_, bus::kAppCloudRegRegisterRetryRequest, bus::BusinessApp{.ID = "temp_abc"});
  ASSERT_TRUE(Eventually([&] { return sink_->Has("уже выполняется, пропускаем дублирующий запрос"); }));
  // The duplicate adds no second wait; a single answer is enough to bring the count to zero.
  EXPECT_EQ(l->PendingRequests(), 1u);

  // The answer carries two identifiers, "temp_abc" and "N1". The request was published under
  // "temp_abc", so that is the one that finds the waiting retry.
  PublishAsPlatform(In("svc:plt.management/register_app"), R"({"result":[{"temporary_id":"temp_abc","id":"N1"}]})");
  ASSERT_TRUE(Eventually([&] { return l->PendingRequests() == 0; }));
  ASSERT_TRUE(Eventually([&] { return answers.Size() == 1; }));
  const int after = sent;
  // Three pauses of 100 ms: a retry that had survived the answer would have sent again in this
  // time and changed the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent.load(), after);  // no more attempts once answered
}

// No window is started, which shows that bus requests are served from construction on, not from
// Start.
TEST_F(ListenerTest, RetryEndsWithTheContext) {
  std::atomic<int> sent{0};
  ListenerHandlers h;
  h.BusinessAppVerify = [&](const bus::BusinessApp&) { sent++; };
  auto l = Make(h);  // production pauses: the first wait is 5 s
  bus::Publish(*bus_, bus::kAppCloudVerifyRetryRequest, bus::BusinessApp{.AppUID = "APP9"});
  ASSERT_TRUE(Eventually([&] { return l->PendingRequests() == 1; }));
  cancel_();
  ASSERT_TRUE(Eventually([&] { return l->PendingRequests() == 0; }));
  // The handler is called before the first wait, and cancelling cuts that wait short, so exactly
  // one attempt is made.
  EXPECT_EQ(sent.load(), 1);
}

TEST_F(ListenerTest, UnreadablePayloadsStillReachTheirHandlers) {
  // The handlers decode and answer (or refuse) themselves; the frame decides nothing about a
  // payload, and an answer the matcher cannot read goes on to its inner handler as well.
  Inbox config, answers;
  ListenerHandlers h;
  h.SetConfig = config.Handler();
  h.BusinessAppVerifyResponse = answers.Handler();
  auto l = Make(h);
  StartWindow(l);
  PublishAsPlatform(In("svc:plt.config/config_import"), "not json");
  PublishAsPlatform(In("svc:plt.management/verify_app"), R"({"result":"APP1"})");
  PublishAsPlatform(In("svc:plt.management/verify_app"), "{broken");
  PublishAsPlatform(In("svc:plt.config/config_import"), R"({"ok":true})");
  ASSERT_TRUE(Eventually([&] { return config.Size() == 2 && answers.Size() == 2; }));
  EXPECT_EQ(config.got[0].Payload, "not json");
  EXPECT_EQ(answers.got[1].Payload, "{broken");
  EXPECT_EQ(sink_->Matching("Ошибка парсинга ответа в топкие app.cloud.verifyRetry.request").size(), 2u);
  EXPECT_FALSE(sink_->Has("не является JSON"));
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(ListenerTest, BusRequestsWithoutAHandlerAreDropped) {
  auto l = Make();
  // StatusUpdate requests are handled inside Publish itself, so the log line is there as soon as
  // it returns. ConnectionInit runs on a pool task, so the later check has to wait.
  bus::Publish(*bus_, bus::kAppCloudTaskResponse, bus::TaskStatus{});  // synchronous subscriber
  EXPECT_TRUE(sink_->Has("Нет обработчика для app.cloud.task.response, сообщение отброшено"));
  std::atomic<int> got{0};
  ListenerHandlers h;
  h.ConnectionInit = [&](const std::vector<bus::BusinessApp>& apps) { got += static_cast<int>(apps.size()); };
  // Handlers for bus requests take effect without a Start; just the incoming ones wait for the
  // next window.
  l->SetHandlers(h);
  bus::Publish(*bus_, bus::kAppCloudConnInitRequest, std::vector<bus::BusinessApp>{{}, {}});
  ASSERT_TRUE(Eventually([&] { return got == 2; }));
}

TEST(ExtractComponentsTest, Topics) {
  struct Case {
    const char* topic;
    const char* agent;
    const char* service;
    const char* op;
    const char* error;
  };
  // The agent and service may come in either order, and the operation is the text after the last
  // slash: "v1/push_update" gives "push_update", and a trailing slash gives an empty operation.
  // Fewer than three segments is an invalid format. An empty identifier counts as a missing
  // prefix, and a second "agent:" ends the first identifier, so "agent:A1agent:B2" gives "A1".
  const Case cases[] = {
      {"external/svc:plt.config/agent:A1/config_export", "A1", "plt.config", "config_export", nullptr},
      {"external/agent:A1/svc:plt.config/config_import", "A1", "plt.config", "config_import", nullptr},
      {"external/agent:A1/svc:plt.update/v1/push_update", "A1", "plt.update", "push_update", nullptr},
      {"x/agent:A1agent:B2/svc:s", "A1", "s", "svc:s", nullptr},
      {"x/agent:A1/svc:s/", "A1", "s", "", nullptr},
      {"external/agent:A1", nullptr, nullptr, nullptr, "invalid input format"},
      {"", nullptr, nullptr, nullptr, "invalid input format"},
      {"external/agent:/svc:s/op", nullptr, nullptr, nullptr, "agent prefix not found"},
      {"external/svc:s/op", nullptr, nullptr, nullptr, "agent prefix not found"},
      {"external/agent:A1/op/x", nullptr, nullptr, nullptr, "service prefix not found"},
      {"external/agent:A1/svc:/op", nullptr, nullptr, nullptr, "service prefix not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto r = extractComponents(c.topic);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // Failing cases leave the expected fields null, and comparing a std::string with a null
      // pointer is undefined, so they must not reach the comparisons below.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AgentID, c.agent);
    EXPECT_EQ(r->Service, c.service);
    EXPECT_EQ(r->Operation, c.op);
  }
  // The two directions order their parts differently: the agent comes first in topics it receives,
  // the service first in topics it sends.
  EXPECT_EQ(IncomingTopic("A1", kServiceConfig, "config_import"), "external/agent:A1/svc:plt.config/config_import");
  EXPECT_EQ(OutgoingTopic(kServiceStats, "A1", "static"), "external/svc:qor.stats/agent:A1/static");
}

}  // namespace
}  // namespace agent::client::mqtt
