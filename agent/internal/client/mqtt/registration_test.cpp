// The registration relay against the stand-in platform (real TLS broker, the platform's own
// answers), a real bus and the data service on a temporary store: the agent's own chain with
// the statistics handshake and the last-will rebuild, its failure and restart, the answers for
// business applications, and the presence and departure notices.

#include "agent/internal/client/mqtt/registration.h"

#include <set>

#include <gtest/gtest.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/testing/platform.h"
#include "agent/internal/common/paths.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/bolt_storage.h"

namespace agent::client::mqtt {
namespace {

using testing::FakeTokens;
using testing::PlatformTest;
using nlohmann::json;

// What arrives on one bus topic.
template <class T>
struct Seen {
  // The callback captures `this`, so the collector has to stay where it was built; the mutex
  // member already rules out copying and moving it.
  Seen(bus::EventBus& eb, const bus::Topic<T>& topic) {
    sub = bus::Subscribe(eb, topic, [this](T v) {
      std::lock_guard lk(mu);
      got.push_back(std::move(v));
    });
  }
  // Returns a copy taken under the lock, so a caller may index or compare the list while further
  // messages arrive.
  std::vector<T> All() {
    std::lock_guard lk(mu);
    return got;
  }
  size_t Size() { return All().size(); }
  std::mutex mu;
  std::vector<T> got;
  // Declared last and so destroyed first, before the list and the mutex its callback uses.
  bus::Subscription sub;
};

// Holds one agent from end to end: SetUp prepares bus, store and data service, Build adds client,
// listener and Registration for a chosen application identifier, and StartWindow sets the listener
// running. A test calls Build before StartWindow, and puts its bus subscriptions in place before
// the event they wait for.
class RegistrationTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before the platform is used.
    if (HasFatalFailure()) return;
    // Starting answers for every test. A test that later posts only one key keeps the rest:
    // ThePauseBeforeARestartEndsWithTheContext switches just register_app to "error" and still
    // expects the error text set here.
    Platform().Control("POST", "/control/answers",
                       {{"register_app", "ok"}, {"verify_app", "ok"}, {"connection", "ok"}, {"error", "отклонено платформой"}});
    bus_ = std::make_shared<bus::EventBus>(log_);
    cnf_ = config::NewConfig(nullptr, (dir_.Path() / "config.yml").string());
    auto st = storage::NewBoltStorage((dir_.Path() / "storage.db").string(), {app::kBucketSessions}, nullptr, {});
    ASSERT_TRUE(st) << st.error().Text();
    st_ = *st;
    st_->SetSecretKey("test-secret");
    ds_ = std::make_unique<app::DataService>(cnf_, st_, bus_, log_);
    // Subscribed before a test builds its Registration, since parameter reads and writes made over
    // the bus are answered by this service.
    ds_->subscribe();
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
  }
  void TearDown() override {
    // Cancelling comes first because the listener thread and the waiting tasks end with this
    // context; joining before it could block. The function is still empty when SetUp stopped
    // early.
    if (cancel_) cancel_();
    if (window_.joinable()) window_.join();
    // The tasks run on detached threads that cannot be joined, so the wait group is the one way to
    // know they are finished before the objects below are dropped.
    EXPECT_TRUE(tasks_->WaitFor(10s)) << "registration tasks did not end";
    reg_.reset();
    listener_.reset();
    // The data service was built on the store, so it goes before the store is closed.
    ds_.reset();
    if (st_) (void)st_->Close();
  }

  // The agent's link with its own application identifier.
  void Build(const std::string& appUID, RegistrationOptions opts = {}) {
    // The identifier picks the path a test takes: "temp_..." makes the agent register first,
    // "app_..." goes straight to verification unless "verified" is already stored, and an empty
    // one announces nothing.
    tokens_ = std::make_shared<FakeTokens>(auid_, IssueToken(auid_), appUID);
    Timings t;
    // Short reconnect pauses keep the client rebuild after verification well inside the time the
    // tests wait.
    t.reconnectFirst = 100ms;
    t.reconnectMax = 400ms;
    auto c = NewClient(Broker(), auid_, tokens_->GetToken().value(), "s1", log_, {WithTimings(t)});
    ASSERT_TRUE(c);
    client_ = *c;
    ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
    ListenerTimings lt;
    // A constant pause whatever the attempt number: the retry test counts on a second send about
    // one second after the first, within its 5-second limit.
    lt.retryPause = [](int) { return Duration(1s); };
    listener_ = NewMQTTListener(ctx_, bus_, client_, tokens_, log_, {}, lt);
    // Fixed facts replace the software inventory, so the presence test can compare whole entries
    // on any machine: Name comes out as "os_distro", Version as "os_version", Architecture as
    // "device_arch".
    opts.osInfo = [] {
      return runtime::Result<softstats::models::OsInfo>(softstats::models::OsInfo{
          .Type = "linux", .Name = "Debian GNU/Linux", .Version = "12", .BuildNumber = "6.1.0", .Architecture = "armv7l"});
    };
    opts.timezone = [] { return std::string("+03:00"); };
    // The group is captured by value as a shared pointer, not through the fixture, so a detached
    // task can still count itself off if the fixture is already gone.
    opts.spawn = [wg = tasks_](std::function<void()> body) {
      // Counted before the thread exists; counting inside it would let TearDown see zero while a
      // task is about to start.
      wg->Add(1);
      std::thread([wg, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what the task holds goes before the test may end
        wg->Done();
      }).detach();
    };
    // The start report is replaced by two counters. They are atomic because the chain may raise
    // them from its own threads while the test reads them.
    reg_ = Registration::New(ctx_, bus_, listener_, log_,
                             {.Send = [this] { reports_++; }, .ResetFlag = [this] { resets_++; }}, std::move(opts));
    ListenerHandlers h;
    reg_->Install(h);
    // The filled table is handed over before StartWindow runs, so the window start already finds
    // the registration handlers.
    listener_->SetHandlers(std::move(h));
  }
  void StartWindow() {
    // The thread holds its own reference to the listener, so the object stays alive until Start
    // returns.
    window_ = std::thread([l = listener_] { l->Start(); });
    // Start runs on another thread, so its log line is the signal that the test may go on.
    ASSERT_TRUE(Eventually([&] { return sink_->Has("Слушатель сообщений от облака запущен"); }));
  }
  // The topic prefix for what the agent sends to a service: Out("plt.management") gives
  // "external/svc:plt.management/agent:<auid>", and the caller appends "/register_app" or another
  // action.
  std::string Out(std::string_view op) const { return "external/svc:" + std::string(op) + "/agent:" + auid_; }
  // Parsed documents compare without regard to key order; tests that care about the exact text
  // read Messages directly.
  json Payloads(const std::string& topic) {
    json out = json::array();
    for (const auto& m : Messages(topic)) out.push_back(json::parse(m["payload"].get<std::string>()));
    return out;
  }
  json Stored(const std::string& key) {
    // Reads through the bus, as other parts of the agent do, so a match shows that the value
    // reached the data service and can be asked for again.
    auto p = bus::CallWithResponse(
        *bus_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
        [&](const std::string&) { return bus::Param{.Key = key, .Value = {}, .ReadError = {}}; }, 3s);
    // The marker equals no value a test expects, so a timeout shows up as a readable mismatch:
    // compared with false or true it is simply unequal.
    return p ? p->Value : json("<no answer>");
  }
  // Answers the statistics request as the sender does after sending both documents.
  void AckStatistics() {
    // The subscription is kept in a member because it has to outlast this call; the request comes
    // later, in the middle of the chain.
    ackSub_ = bus::Subscribe(*bus_, bus::kAppAppStatisticsWrite, [this](bus::IDRequest r) {
      {
        std::lock_guard lk(statsMu_);
        statsAsked_ = r.ID;
      }
      // The acknowledgement returns the same record, so its ID matches the request. The lock is
      // released by now, so publishing never holds up a reader of StatsAsked.
      bus::Publish(*bus_, bus::kAgentAppStatisticsAck, r);
    });
  }
  // Called before StartWindow, this makes the window start take the agent as verified, so no
  // registration or verification of its own mixes with the messages under test.
  void MarkVerified() { bus::Publish(*bus_, bus::kAnyAppParamWrite, bus::Param{.Key = "verified", .Value = true, .ReadError = {}}); }
  // The reverse direction of Out: the agent comes first in the topic and the service second. Here
  // `op` includes the action, as in "plt.management/verify_app".
  void PublishIn(std::string_view op, const std::string& payload) {
    PublishAsPlatform("external/agent:" + auid_ + "/svc:" + std::string(op), payload);
  }

  // Declared first, so it is destroyed after the members that use files in this directory.
  tests::support::TempDir dir_{"qor-registration"};
  std::shared_ptr<bus::EventBus> bus_;
  config::IConfigPtr cnf_;
  std::shared_ptr<storage::IStorage> st_;
  std::unique_ptr<app::DataService> ds_;
  std::shared_ptr<FakeTokens> tokens_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Registration> reg_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::thread window_;
  // Created with the fixture rather than in SetUp, so TearDown can wait on it even when SetUp
  // stopped early.
  std::shared_ptr<runtime::WaitGroup> tasks_ = std::make_shared<runtime::WaitGroup>();
  std::atomic<int> reports_{0}, resets_{0};
  bus::Subscription ackSub_;
  std::mutex statsMu_;
  // Written on the bus callback and read by the test, both under statsMu_.
  std::string statsAsked_;
  std::string StatsAsked() {
    std::lock_guard lk(statsMu_);
    return statsAsked_;
  }
};

TEST_F(RegistrationTest, AFreshAgentRegistersSendsStatisticsVerifiesAndRebuildsWithTheLastWill) {
  Build("temp_abc12345");
  // Has to come before the window start, which begins the chain; a request published with nobody
  // subscribed would run into the acknowledgement wait.
  AckStatistics();
  StartWindow();
  const std::string reg = Out("plt.management") + "/register_app";
  ASSERT_TRUE(Eventually([&] { return Messages(reg).size() == 1; })) << sink_->Text();
  auto sent = Messages(reg)[0];
  EXPECT_EQ(sent["qos"], 2);
  // Compared as raw text, which also fixes the key order and the absence of spaces.
  EXPECT_EQ(sent["payload"],
            R"({"params":{"applications":[{"temporary_id":"temp_abc12345","name":"DI Rover","vendor":"ВЕСК","version":")" +
                std::string(common::kAgentVersion) + R"("}]}})");

  // The platform's answer: a permanent id, stored and taken by the token source.
  const std::string verify = Out("plt.management") + "/verify_app";
  // The verification request follows the stored registration answer and the statistics handshake,
  // so once it is seen the identifier checks below need no waiting of their own.
  ASSERT_TRUE(Eventually([&] { return Messages(verify).size() == 1; })) << sink_->Text();
  const std::string appUID = tokens_->AppUID();
  EXPECT_EQ(appUID.rfind("app_", 0), 0u) << appUID;
  EXPECT_EQ(Stored("appuid"), appUID);
  // The statistics were requested under the permanent identifier, not the temporary one.
  EXPECT_EQ(StatsAsked(), appUID);
  EXPECT_TRUE(sink_->Has("Подтверждение отправки статистики получено, продолжаем верификацию"));
  EXPECT_EQ(Payloads(verify)[0], json::parse(R"({"params":{"applications":[{"id":")" + appUID + R"(","secret":")" +
                                             auid_ + R"("}]}})"));
  // Neither the secret nor the identifiers reach the log.
  EXPECT_TRUE(sink_->Has("Отправка сообщения в топик MQTT: ****/verify_app AppVerifyRequest{Params: "
                         "ParamsVerify{Applications: [ApplicationVerify{ID: *****, Secret: *****}]}}"))
      << sink_->Text();

  // Verified: stored, rebuilt with the last will, subscriptions back, start report once.
  ASSERT_TRUE(Eventually([&] { return reports_ == 1 && !reg_->ChainPending(); })) << sink_->Text();
  EXPECT_EQ(Stored("verified"), true);
  EXPECT_TRUE(client_->HasWill());
  // The broker reports the rebuilt connection a moment after the client has it.
  EXPECT_TRUE(Eventually([&] {
    // The broker's facts may have no will yet, so the type is checked before the topic is read.
    const auto will = ClientFacts("agent:" + auid_ + ":s1")["will"];
    return will.is_object() && will["topic"] == ConnectionBreakTopic(auid_);
  })) << ClientFacts("agent:" + auid_ + ":s1").dump();
  // The rebuilt connection has to carry the listener's whole set of subscriptions; the number
  // changes whenever a topic is added or removed.
  ASSERT_TRUE(Eventually([&] { return ClientFacts("agent:" + auid_ + ":s1")["subscriptions"].size() == 8; }))
      << ClientFacts("agent:" + auid_ + ":s1").dump();
  EXPECT_EQ(sink_->Count("info", "Верификация успешна: включаем LWT и перезапускаем MQTT-клиент"), 1);

  // The next window start finds the agent verified: only the start report again.
  reg_->RegisterAndVerify();
  // Checked without waiting: for a verified agent the report is sent before the call returns.
  EXPECT_EQ(reports_, 2);
  // Absence can only be shown by giving a wrong message time to arrive; the counts must still be
  // one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Messages(reg).size(), 1u);
  EXPECT_EQ(Messages(verify).size(), 1u);
}

TEST_F(RegistrationTest, AMissingStatisticsAcknowledgementDoesNotStopTheVerification) {
  RegistrationOptions o;
  // AckStatistics is deliberately not called here, so the wait runs out. The expected log line
  // prints this value as "200ms", so the two change together.
  o.statisticsWait = 200ms;
  Build("temp_nostats1", o);
  StartWindow();
  ASSERT_TRUE(Eventually([&] { return Messages(Out("plt.management") + "/verify_app").size() == 1; }))
      << sink_->Text();
  EXPECT_TRUE(sink_->Has("Не дождались подтверждения отправки статистики за 200ms: таймаут ожидания ответа в "
                         "agent.app.statistics.ack: context deadline exceeded. Продолжаем верификацию."))
      << sink_->Text();
}

TEST_F(RegistrationTest, AFailedVerificationRestartsOnceAfterThePauseAndAWindowStartDoesNotDoubleIt) {
  // Replaces both the answer and the error text; the text comes back in the log line checked
  // below.
  Platform().Control("POST", "/control/answers", {{"verify_app", "error"}, {"error", "неверный секрет"}});
  RegistrationOptions o;
  // Long enough that the checks during the pause are done before it ends on a slow build.
  o.restartDelay = 4s;
  Build("app_registered1", o);
  StartWindow();
  const std::string verify = Out("plt.management") + "/verify_app";
  // The reset of the start report's flag marks the failure as handled; from here the 4-second
  // pause is running.
  ASSERT_TRUE(Eventually([&] { return resets_ == 1; })) << sink_->Text();
  EXPECT_TRUE(sink_->Has("Ошибка верификации приложения ******: неверный секрет"));
  // The flag is reset first, then the store written: wait for the write.
  EXPECT_TRUE(Eventually([&] { return Stored("verified") == false; })) << Stored("verified").dump();
  // During the pause: a window start and a second failure notice change nothing.
  reg_->RegisterAndVerify();
  bus::Publish(*bus_, bus::kCloudAppVerifyError, bus::BusinessApp{.ID = "app_registered1"});
  // The chain counts as pending throughout the pause, and that is what turns the extra start away.
  EXPECT_TRUE(reg_->ChainPending());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Messages(verify).size(), 1u);
  EXPECT_EQ(resets_, 1);

  // The answer is changed while the pause still runs, so the restarted verification succeeds.
  Platform().Control("POST", "/control/answers", {{"verify_app", "ok"}});
  // The limit covers what is left of the 4-second pause, the second verification and the client
  // rebuild.
  ASSERT_TRUE(Eventually([&] { return reports_ == 1; }, 20s)) << sink_->Text();
  // One failed attempt and one restart make two; a doubled restart would have sent a third.
  EXPECT_EQ(Messages(verify).size(), 2u);
  EXPECT_EQ(Stored("verified"), true);
}

TEST_F(RegistrationTest, ThePauseBeforeARestartEndsWithTheContext) {
  Platform().Control("POST", "/control/answers", {{"register_app", "error"}});
  Build("temp_fails123");  // the default pause of 5 minutes
  StartWindow();
  ASSERT_TRUE(Eventually([&] { return resets_ == 1; })) << sink_->Text();
  EXPECT_TRUE(sink_->Has("Ошибка регистрации приложения ******: отклонено платформой")) << sink_->Text();
  // A refused registration leaves the temporary identifier in place.
  EXPECT_EQ(tokens_->AppUID(), "temp_fails123");
  cancel_();
  // The default pause is 5 minutes, so ending within 10 seconds can only come from the cancelled
  // context.
  EXPECT_TRUE(tasks_->WaitFor(10s));
  EXPECT_TRUE(Eventually([&] { return !reg_->ChainPending(); }));
}

TEST_F(RegistrationTest, AnswersForBusinessApplications) {
  Build("app_agent0001");
  Seen<bus::BusinessApp> registered(*bus_, bus::kCloudRegAppRegisterResponse);
  Seen<bus::BusinessApp> verified(*bus_, bus::kCloudAppVerifyResponse);
  MarkVerified();  // the agent's own chain stays out of the way
  StartWindow();
  struct Case {
    const char* op;
    const char* payload;
    // The whole record is compared, so fields left out must be empty. For "t2" the answer does
    // carry the id "N2", but with an error present AppUID has to stay empty.
    bus::BusinessApp want;
  } cases[] = {
      {"plt.management/register_app", R"({"result":[{"temporary_id":"t1","id":"N1"}]})", {.ID = "t1", .AppUID = "N1"}},
      {"plt.management/register_app", R"({"result":[{"temporary_id":"t2","id":"N2","error":"занято"}]})", {.ID = "t2"}},
      {"plt.management/verify_app", R"({"result":[{"application":"B1"}]})", {.ID = "B1", .Verify = true}},
      {"plt.management/verify_app", R"({"result":[{"application":"B2","error":"нет"}]})", {.ID = "B2"}},
      {"plt.management/verify_app", R"({"error":"сбой"})", {}},
      {"plt.management/verify_app", R"({"result":[]})", {}},  // an empty list is a missing result
      {"plt.management/verify_app", R"({})", {}},
  };
  size_t regs = 0, verifies = 0;
  for (const auto& c : cases) {
    PublishIn(c.op, c.payload);
    const bool isReg = std::string_view(c.op).ends_with("register_app");
    auto& seen = isReg ? registered : verified;
    // Counts are kept per topic: the third case is the first verification, so it waits for one
    // record there while registrations stay at two. Waiting for the exact count makes back() the
    // record of this very case.
    const size_t want = isReg ? ++regs : ++verifies;
    ASSERT_TRUE(Eventually([&] { return seen.Size() == want; })) << c.payload << "\n" << sink_->Text();
    EXPECT_EQ(seen.All().back(), c.want) << c.payload;
  }
  EXPECT_TRUE(sink_->Has("Верификация приложения на сервере не вернула результат"));
  EXPECT_TRUE(sink_->Has("Общая ошибка верификации приложения: сбой"));
  // A registration answer without a result is logged and answers nobody.
  PublishIn("plt.management/register_app", R"({"result":[]})");
  ASSERT_TRUE(Eventually([&] { return sink_->Has("Регистрация приложения на сервере не вернула результат"); }));
  // The log line above shows the answer was handled, so an unchanged count means nothing was
  // published for it.
  EXPECT_EQ(registered.Size(), regs);
}

TEST_F(RegistrationTest, UnreadableAnswersGetTheirHandlersLineAndAnswerAtOnce) {
  Build("app_agent0005");
  Seen<bus::BusinessApp> registered(*bus_, bus::kCloudRegAppRegisterResponse);
  Seen<bus::BusinessApp> verified(*bus_, bus::kCloudAppVerifyResponse);
  Seen<bool> closed(*bus_, bus::kCloudAppConnCloseResponse);
  MarkVerified();
  StartWindow();
  struct Case {
    const char* op;
    const char* line;
    // Running totals, not per-case numbers: the first case raises verifies to 1, the second raises
    // closes to 1, and the last two leave both as they were.
    size_t verifies, closes;  // answers seen once the case is handled
  } cases[] = {
      {"plt.management/verify_app", "Ошибка десериализации для ****/verify_app: invalid JSON", 1, 0},
      {"plt.update/connection_stop", "Ошибка при парсинге ответа на уведомление", 1, 1},
      {"plt.management/register_app", "Ошибка десериализации для ****/register_app: invalid JSON", 1, 1},
      {"plt.update/connection_init", "Ошибка при парсинге ответа на уведомление", 1, 1},
  };
  size_t parseLines = 0;
  for (const auto& c : cases) {
    // Two cases share the same line, so the count is taken relative to what is already logged: 0
    // before connection_stop, 1 before connection_init.
    const size_t before = sink_->Matching(c.line).size();
    PublishIn(c.op, "<html>502</html>");
    ASSERT_TRUE(Eventually([&] { return sink_->Matching(c.line).size() == before + 1; }, 3s)) << c.op << sink_->Text();
    ASSERT_TRUE(Eventually([&] { return verified.Size() == c.verifies && closed.Size() == c.closes; }, 3s)) << c.op;
    if (std::string_view(c.line).starts_with("Ошибка при")) ++parseLines;
  }
  // Two presence cases must give exactly two lines in the whole log, which rules out a repeat
  // logged after a case's own check.
  EXPECT_EQ(sink_->Matching("Ошибка при парсинге ответа на уведомление").size(), parseLines);
  // The verification waiter gets the empty record, the departure waiter its end.
  EXPECT_EQ(verified.All()[0], bus::BusinessApp{});
  // Even an unreadable departure answer ends the wait with true: the platform did reply.
  EXPECT_TRUE(closed.All()[0]);
  EXPECT_EQ(registered.Size(), 0u);
  // The listener's general complaint about text that is not JSON must not appear beside the
  // handler's own line.
  EXPECT_FALSE(sink_->Has("не является JSON"));
}

TEST_F(RegistrationTest, ABusinessApplicationRequestIsRetriedUntilItsOwnAnswer) {
  Platform().Control("POST", "/control/answers", {{"register_app", "silent"}});
  Build("app_agent0002");
  MarkVerified();
  StartWindow();
  bus::Publish(*bus_, bus::kAppCloudRegRegisterRetryRequest,
               bus::BusinessApp{.SID = "sid-secret", .ID = "temp_kassa001", .AppName = "kassa", .Version = "2.1"});
  const std::string reg = Out("plt.management") + "/register_app";
  // With the platform silent, the second message can only be the retry, sent after the 1-second
  // pause set in Build.
  ASSERT_TRUE(Eventually([&] { return Messages(reg).size() == 2; }, 5s)) << sink_->Text();
  // The vendor is absent from the bus record and is added by the relay; the session identifier is
  // not passed on.
  EXPECT_EQ(Payloads(reg)[0]["params"]["applications"][0],
            json::parse(R"({"temporary_id":"temp_kassa001","name":"kassa","vendor":"ВЕСК","version":"2.1"})"));
  // An answer naming another application does not end this retry.
  PublishIn("plt.management/register_app", R"({"result":[{"temporary_id":"temp_other","id":"X"}]})");
  std::this_thread::sleep_for(200ms);
  // Still one pending request: answers are matched by temporary identifier, and "temp_other" is
  // not this one.
  EXPECT_EQ(listener_->PendingRequests(), 1u);
  PublishIn("plt.management/register_app", R"({"result":[{"temporary_id":"temp_kassa001","id":"K1"}]})");
  ASSERT_TRUE(Eventually([&] { return listener_->PendingRequests() == 0; }));
  EXPECT_EQ(sink_->Text().find("sid-secret"), std::string::npos);
}

TEST_F(RegistrationTest, PresenceListsTheAgentFirstThenTheConnectedVerifiedApplications) {
  Build("app_agent0003");
  for (const auto& app : {bus::BusinessApp{.SID = "s-1", .ID = "r-1", .AppUID = "uid-1", .AppName = "kassa",
                                           .Verify = true, .Version = "1.0"},
                          bus::BusinessApp{.SID = "s-2", .ID = "r-2", .AppUID = "uid-2", .AppName = "menu",
                                           .Verify = true, .Version = "3.2"}}) {
    auto done = bus::CallWithResponse(*bus_, bus::kAppAgentAppWrite, bus::kAgentAppAppDone,
                                      [&](const std::string&) { return app; }, 3s);
    // Two checks in one: an answer came in time, and it reports success. Waiting here ensures both
    // applications are stored before the notice is built.
    ASSERT_TRUE(done && *done);
  }
  MarkVerified();
  StartWindow();  // the window start announces the (registered) agent
  const std::string init = Out("plt.update") + "/connection_init";
  ASSERT_TRUE(Eventually([&] { return Messages(init).size() == 1; })) << sink_->Text();
  auto msg = Payloads(init)[0];
  auto apps = msg["params"]["applications"];
  ASSERT_EQ(apps.size(), 3u) << msg.dump();
  EXPECT_EQ(apps[0], json::parse(R"({"appuid":"app_agent0003","name":"DI Rover","vendor":"ВЕСК","version":")" +
                                 std::string(common::kAgentVersion) +
                                 R"(","os_family":"linux","os_version":"12","os_build_number":"6.1.0",)"
                                 R"("os_distro":"Debian GNU/Linux","device_platform":"desktop","device_arch":"armv7l"})"));
  // Only the agent's place at the front is fixed; the other two may come in either order, hence
  // the set.
  std::set<std::string> others{apps[1]["appuid"], apps[2]["appuid"]};
  EXPECT_EQ(others, (std::set<std::string>{"uid-1", "uid-2"}));
  EXPECT_EQ(apps[1]["os_distro"], "Debian GNU/Linux");
  EXPECT_EQ(msg["params"]["agent"], json::parse(R"({"version":")" + std::string(common::kAgentVersion) + R"("})"));
  EXPECT_EQ(msg["params"]["device"], json::parse(R"({"timezone":"+03:00"})"));
  const std::string ext = msg["external_id"];
  EXPECT_EQ(ext.size(), 36u);
  // In the 36-character UUID form the version digit sits at index 14, after 8 digits, a dash, 4
  // digits and a dash; '4' marks a random UUID.
  EXPECT_EQ(ext[14], '4');
  EXPECT_EQ(Messages(init)[0]["qos"], 2);
  EXPECT_TRUE(sink_->Has("Отправка уведомлений об инициализации для 3 приложений"));
  // The stand-in's answer: one success line per application.
  ASSERT_TRUE(Eventually([&] { return sink_->Count("info", "Успешное уведомление для приложения ******") == 3; }))
      << sink_->Text();
  // The platform's answer repeats the identifier of the notice, which ties the two together in the
  // log.
  EXPECT_TRUE(sink_->Has("External ID ответа: " + ext));

  // A second notice carries a fresh external id.
  reg_->notifyAboutVerifiedApps();
  ASSERT_TRUE(Eventually([&] { return Messages(init).size() == 2; }));
  EXPECT_NE(Payloads(init)[1]["external_id"], ext);
}

TEST_F(RegistrationTest, TemporaryOrMissingAgentIdentifiersAnnounceNothing) {
  for (const auto& [id, line] : {std::pair<std::string, std::string>{
                                     "temp_zz", "AppUID агента - временный, уведомления об инициализации не отправляются"},
                                 {"", "AppUID агента не найден, уведомления об инициализации не отправляются"}}) {
    Build(id);
    // Called directly with no window running; the refusal is logged before the call returns, so
    // the check below needs no wait.
    reg_->notifyAboutVerifiedApps();
    EXPECT_TRUE(sink_->Has(line)) << id;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Messages(Out("plt.update") + "/connection_init").empty());
}

TEST_F(RegistrationTest, TheDepartureNoticeIsAnsweredOnceThePlatformAnswersOrAtOnceWithoutALink) {
  Build("app_agent0004");
  const std::vector<bus::BusinessApp> list{{.AppUID = "app_agent0004", .AppName = "DI Rover", .Verify = true}};
  // Asks as the bus caller does and yields one of three outcomes: true, false, or no value when 3
  // seconds pass without an answer.
  auto call = [&] {
    return bus::CallWithResponse(*bus_, bus::kAppCloudConnCloseRequest, bus::kCloudAppConnCloseResponse,
                                 [&](const std::string&) { return list; }, 3s);
  };
  MarkVerified();
  StartWindow();
  auto answered = call();
  ASSERT_TRUE(answered) << answered.error().Text() << sink_->Text();
  EXPECT_TRUE(*answered);
  EXPECT_EQ(Messages(Out("plt.update") + "/connection_stop").size(), 1u);

  // A silent platform: no answer within the call's time.
  Platform().Control("POST", "/control/answers", {{"connection", "silent"}});
  // An empty result, unlike the offline case below, where an answer arrives and its value is
  // false.
  EXPECT_FALSE(call());

  // No connection: nothing can go out, the caller learns it at once.
  client_->Disconnect();
  auto t0 = runtime::Clock::now();
  auto offline = call();
  ASSERT_TRUE(offline);
  EXPECT_FALSE(*offline);
  // Below the call's own 3-second limit, so the false was published at once and is not a late
  // answer near the timeout.
  EXPECT_LT(runtime::Clock::now() - t0, 2s);
  EXPECT_TRUE(sink_->Has("Ошибка обновления токена/переподключения: MQTT отключен"));
}

}  // namespace
}  // namespace agent::client::mqtt
