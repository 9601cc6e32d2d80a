// Platform tasks end to end inside the agent: the stand-in platform's broker, a real listener
// window, the real bus and the real data service over a store file. A task goes in over MQTT; what
// the platform receives back, what the store holds and what other components get on the bus is
// checked. Every credential check here stores the token through a synchronous bus handler, so the
// status relay (itself inside a publish) publishes on the bus each time.

#include "agent/internal/client/mqtt/tasks.h"

#include <future>

#include <gtest/gtest.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/models/tasks.h"
#include "agent/internal/client/mqtt/testing/platform.h"
#include "agent/internal/client/mqtt/topics.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/bolt_storage.h"

namespace agent::client::mqtt {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::PlatformTest;

// Tokens as the token manager hands them out, with a write to the store over the bus on every
// check (the manager writes a refreshed token the same way): here the number of checks so far.
class StoringTokens final : public ITokenSource {
 public:
  StoringTokens(std::shared_ptr<bus::EventBus> eb, std::string auid, std::string token)
      : eb_(std::move(eb)), auid_(std::move(auid)), token_(std::move(token)) {}
  runtime::Result<std::string> GetToken() override {
    bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{.Key = "checks", .Value = ++checks_});
    return token_;
  }
  std::string AUID() const override { return auid_; }
  std::string AppUID() const override { return "APP1"; }
  // The AppUID stays fixed here: these tests register nothing.
  void SetAppUID(const std::string&) override {}
  int Checks() const { return checks_; }

 private:
  std::shared_ptr<bus::EventBus> eb_;
  const std::string auid_, token_;
  std::atomic<int> checks_{0};
};

// What arrives on one bus topic.
template <class T>
class Collector {
 public:
  Collector(bus::EventBus& eb, const bus::Topic<T>& topic) : eb_(eb) {
    sub_ = bus::Subscribe(eb, topic, [this](const T& v) {
      std::lock_guard lk(mu_);
      got_.push_back(v);
    });
  }
  ~Collector() { (void)bus::Unsubscribe(eb_, sub_); }
  std::vector<T> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  bus::EventBus& eb_;
  bus::Subscription sub_;
  mutable std::mutex mu_;
  std::vector<T> got_;
};

class TasksTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    cnf_ = config::NewConfig(nullptr, (dir_ / "config.yml").string());
    auto st = storage::NewBoltStorage((dir_ / "storage.db").string(), {}, nullptr, {});
    ASSERT_TRUE(st) << st.error().Text();
    st_ = *st;
    st_->SetSecretKey("test-secret");
    bus_ = std::make_shared<bus::EventBus>(log_);
    app::DataService::Options o;
    o.statusDelay = 50ms;
    ds_ = std::make_unique<app::DataService>(cnf_, st_, bus_, log_, o);
    ds_->subscribe();

    tokens_ = std::make_shared<StoringTokens>(bus_, auid_, IssueToken(auid_));
    auto c = NewClient(Broker(), auid_, tokens_->GetToken().value(), "s1", log_);
    ASSERT_TRUE(c);
    client_ = *c;
    ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
    tasks_ = NewTasks(bus_, tokens_, log_);
    tasks_->SetClient(client_);
    ListenerHandlers h;
    tasks_->Install(h);
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
    listener_ = NewMQTTListener(ctx_, bus_, client_, tokens_, log_, h);
    window_ = std::thread([l = listener_] { l->Start(); });
    ASSERT_TRUE(Eventually([&] { return sink_->Has("Слушатель сообщений от облака запущен"); }));
  }
  void TearDown() override {
    if (HasFailure() && getenv("QOR_TEST_LOG")) std::cerr << sink_->Text();
    if (cancel_) cancel_();
    if (window_.joinable()) window_.join();
    listener_.reset();
    ds_.reset();
    if (st_) (void)st_->Close();
  }

  std::string In(std::string_view op) const { return "external/agent:" + auid_ + "/svc:" + std::string(op); }
  std::string Out(std::string_view svc, std::string_view op) const { return OutgoingTopic(svc, auid_, op); }
  std::vector<std::string> Payloads(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : Messages(topic)) out.push_back(m["payload"]);
    return out;
  }
  // Everything this agent sent to the platform, on any topic.
  json AllSent() {
    json out = json::array();
    for (const auto& m : Platform().Control("GET", "/control/messages")) {
      if (m["topic"].get<std::string>().find("/agent:" + auid_ + "/") != std::string::npos) out.push_back(m);
    }
    return out;
  }
  bool Logged(std::string_view level, std::string_view part) {
    for (const auto& m : sink_->Messages(level)) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  static std::string Status(const std::string& task, const std::string& status) {
    return R"({"type":"status_update","task":")" + task + R"(","status":")" + status + R"("})";
  }

  tests::support::TempDir dir_{"qor-tasks"};
  config::IConfigPtr cnf_;
  std::shared_ptr<storage::IStorage> st_;
  std::shared_ptr<bus::EventBus> bus_;
  std::unique_ptr<app::DataService> ds_;
  std::shared_ptr<StoringTokens> tokens_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Tasks> tasks_;
  std::shared_ptr<Listener> listener_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::thread window_;
};

TEST_F(TasksTest, ExportsAnswerAcceptedExecutingAndDoneWithTheDocument) {
  struct Case {
    const char* op;
    int32_t kind;
    std::function<std::string()> document;
  };
  const Case cases[] = {
      {"config_export", models::kTaskConfigExport, [&] { return cnf_->AsByteArray().value(); }},
      {"config_template_export", models::kTaskConfigTemplateExport, [&] { return cnf_->GetScheme().value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string task = std::string("T-") + c.op;
    // Any application: an export is always of the agent's own settings.
    const std::string payload =
        R"({"type":")" + std::string(c.op) + R"(","task":")" + task + R"(","appuid":"SOMEONE-ELSE"})";
    PublishAsPlatform(In(std::string("plt.config/") + c.op), payload);
    const auto topic = Out(kServiceConfig, c.op);
    ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() >= 3; })) << AllSent().dump();
    const auto got = Payloads(topic);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Status(task, "accepted"));
    EXPECT_EQ(got[1], Status(task, "executing"));
    const std::string donePrefix = R"({"type":"status_update","task":")" + task + R"(","status":"done","result":)";
    ASSERT_EQ(got[2].rfind(donePrefix, 0), 0u) << got[2];
    EXPECT_EQ(ordered_json::parse(got[2])["result"], ordered_json::parse(c.document()));

    // Stored as what it is, with the message as received.
    auto stored = ds_->GetTask(task);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->TaskType, c.kind);
    EXPECT_EQ(stored->Status, "accepted");
    EXPECT_EQ(stored->SID, "");
    EXPECT_EQ(bus::ToString(stored->Data), payload);
  }
  // The result is logged by its size; the settings text never reaches the log.
  EXPECT_TRUE(Logged("debug", "Status: done, Result: "));
  EXPECT_FALSE(sink_->Has("log_depth_in_days"));
}

TEST_F(TasksTest, ImportGoesToTheBusinessApplicationOrToTheAgent) {
  Collector<bus::Config> toApps(*bus_, bus::kCloudAppConfigWrite);
  const auto topic = Out(kServiceConfig, "config_import");

  // Another application's: handed to the business-application server with its exact bytes.
  const std::string params = R"({ "configuration" : {"b":1.50, "a":"SECRET-MARK"} })";
  PublishAsPlatform(In("plt.config/config_import"),
                    R"({"type":"config_import","task":"I1","appuid":"BIZ","params":)" + params + "}");
  ASSERT_TRUE(Eventually([&] { return toApps.Got().size() == 1; }));
  const auto cfg = toApps.Got()[0];
  EXPECT_EQ(bus::ToString(cfg.Config), params);
  EXPECT_EQ(cfg.CommonRequest, (bus::CommonRequest{"BIZ", "plt.config", "config_import"}));
  EXPECT_EQ(cfg.TaskID, "I1");
  EXPECT_EQ(cfg.AUID, auid_);
  ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() == 1; }));
  EXPECT_EQ(Payloads(topic)[0], Status("I1", "accepted"));
  EXPECT_FALSE(sink_->Has("SECRET-MARK"));
  EXPECT_TRUE(Logged("debug", "Обработано сообщение: TaskRequest{Type: config_import, Task: I1, AppUID: *****, Params: 51 байт}"));

  // The agent's own: the data service applies it (and its log settings: the test log ends here).
  auto doc = ordered_json::parse(cnf_->AsByteArray().value());
  doc["settings"]["log_depth_in_days"]["value"] = 9;
  const std::string own = R"({"type":"config_import","task":"I2","appuid":"APP1","params":)" + doc.dump() + "}";
  PublishAsPlatform(In("plt.config/config_import"), own);
  ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() >= 4; })) << AllSent().dump();
  EXPECT_EQ(Payloads(topic), (std::vector<std::string>{Status("I1", "accepted"), Status("I2", "accepted"),
                                                       Status("I2", "executing"), Status("I2", "done")}));
  EXPECT_EQ(cnf_->GetSettings().LogMaxSize, 9);
  EXPECT_EQ(toApps.Got().size(), 1u) << "the agent's own import stays with the agent";

  for (const char* id : {"I1", "I2"}) {
    auto stored = ds_->GetTask(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->TaskType, models::kTaskConfigImport);
  }
}

TEST_F(TasksTest, UpdateIsAcknowledgedOnPushUpdateAndStoredAsReceived) {
  const std::string payload =
      R"({"params": {"appuid":"BIZ","name":"pos","update_package":{"version":"2.0","is_full":true,"meta":{"k":"v"}},)"
      R"("operation_id":"OP-7"}, "external_id":"x1"})";
  PublishAsPlatform(In("plt.update/v1/push_update"), payload);
  const auto topic = Out(kServiceUpdate, "push_update");
  ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() >= 3; })) << AllSent().dump();
  EXPECT_EQ(Payloads(topic), (std::vector<std::string>{Status("OP-7", "accepted"), Status("OP-7", "executing"),
                                                       Status("OP-7", "done")}));
  bus::Bytes stored;
  ASSERT_TRUE(st_->Get(storage::Key{app::kBucketUpdates, "OP-7"}, true, stored));
  EXPECT_EQ(bus::ToString(stored), payload);
  EXPECT_EQ(AllSent().size(), 3u);
}

TEST_F(TasksTest, BadTaskMessagesAreDroppedWithoutAnswer) {
  struct Case {
    const char* op;
    const char* payload;
    const char* line;  // error line; nullptr: none (not even delivered)
  };
  const Case cases[] = {
      {"plt.config/config_export", "not json", "Ошибка десериализации: invalid JSON in TaskRequest"},
      {"plt.config/config_template_export", "[1,", "Ошибка десериализации для ****/config_template_export: invalid JSON"},
      {"plt.config/config_export", R"({"type":"config_export"})", "Ошибка десериализации: в задании нет поля \"task\""},
      {"plt.config/config_import", R"({"type":"config_import","task":7})",
       "Ошибка десериализации: json: cannot unmarshal number into Go struct field TaskRequest.task of type string"},
      {"plt.config/config_template_export", R"({"task":"X"})",
       "Ошибка десериализации для ****/config_template_export: в задании нет поля \"type\""},
      {"plt.update/v1/push_update", R"({"external_id":"e"})", "Неверные данные обновления от сервера"},
      {"plt.update/v1/push_update", R"({"params":{"appuid":"BIZ","operation_id":""}})",
       "Неверные данные обновления от сервера"},
      {"plt.update/v1/push_update", R"({"params":[]})",
       "Ошибка десериализации для ****/push_update: json: cannot unmarshal array"},
      {"plt.config/config_delete", R"({"type":"config_delete","task":"D"})", nullptr},
  };
  for (const auto& c : cases) PublishAsPlatform(In(c.op), c.payload);
  // Handled in order: once a good task is through, every bad one before it was seen.
  PublishAsPlatform(In("plt.config/config_export"), R"({"type":"config_export","task":"GOOD"})");
  ASSERT_TRUE(Eventually([&] { return Payloads(Out(kServiceConfig, "config_export")).size() == 3; }));
  for (const auto& c : cases) {
    if (c.line) {
      EXPECT_TRUE(Logged("error", c.line)) << c.line;
    }
  }
  // Called directly, text that is not JSON gets the decoder's own line.
  tasks_->handlerTopicSetConfig(Message{In("plt.config/config_import"), "{oops", 1, false});
  EXPECT_TRUE(Logged("error", "Ошибка десериализации: invalid JSON in TaskRequest"));

  for (const auto& m : AllSent()) EXPECT_NE(m["payload"].get<std::string>().find("\"GOOD\""), std::string::npos) << m;
  EXPECT_EQ(st_->GetKeys(app::kBucketTasks).value(), std::vector<std::string>{"GOOD"});
  EXPECT_FALSE(st_->GetKeys(app::kBucketUpdates));
}

TEST_F(TasksTest, StatusRelayPublishesOnTheBusFromInsideThePublish) {
  bus::TaskStatus ts{.CommonRequest = {"BIZ", "plt.config", "config_import"},
                     .TaskType = "status_update",
                     .TaskID = "T9",
                     .Status = "executing",
                     .Result = bus::ToBytes(R"({"a": [1, 2]})"),
                     .Error = ""};
  // The credential check writes to the store through another synchronous handler: done (and the
  // status published) by the time the outer publish returns.
  bus::Publish(*bus_, bus::kAppCloudTaskResponse, ts);
  const int checks = tokens_->Checks();
  auto stored = bus::CallWithResponse(
      *bus_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [](const std::string&) { return bus::Param{.Key = "checks", .Value = {}}; }, 3s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Value, checks);
  const auto topic = Out(kServiceConfig, "config_import");
  ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() == 1; }));
  EXPECT_EQ(Payloads(topic)[0], R"({"type":"status_update","task":"T9","status":"executing","result":{"a":[1,2]}})");
  EXPECT_TRUE(Logged("debug",
                     "Отправка сообщения в топик MQTT: ****/config_import TaskStatus{CommonRequest: CommonRequest{AppID: "
                     "*****, Service: plt.config, TaskName: config_import}, TaskType: status_update, TaskID: T9, "
                     "Status: executing, Result: 13 байт, Error: }"));

  // While disconnected a status is dropped after the check; it is not sent later either.
  client_->Disconnect();
  ts.TaskID = "T10";
  bus::Publish(*bus_, bus::kAppCloudTaskResponse, ts);
  EXPECT_EQ(sink_->Count("error", "Ошибка обновления токена/переподключения: MQTT отключен"), 1);
  ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
  ts.TaskID = "T11";
  bus::Publish(*bus_, bus::kAppCloudTaskResponse, ts);
  ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() == 2; }));
  EXPECT_EQ(Payloads(topic)[1].find("T10"), std::string::npos);
}

TEST_F(TasksTest, StartReportCountsOnlyOnceItWentOut) {
  const auto topic = Out(kServiceConfig, "report");
  // Dropped by the credential check: not sent, so the next window sends it.
  client_->Disconnect();
  tasks_->SendStartReport();
  ASSERT_TRUE(Eventually([&] { return sink_->Count("error", "Ошибка обновления токена/переподключения: MQTT отключен") == 1; }));
  EXPECT_FALSE(tasks_->StartReportSent());

  ASSERT_TRUE(client_->Connect(runtime::Context::Background()));
  // The first report is held in its credential check (the token source's store write), so that
  // it is still on its way when the second is asked for, however the threads are scheduled.
  std::promise<void> inCheck, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};
  auto holder = bus::SubscribeSync(*bus_, bus::kAnyAppParamWrite, [&, released](bus::Param p) {
    if (p.Key != "checks" || !hold.exchange(false)) return;
    inCheck.set_value();
    released.wait();
  });
  tasks_->SendStartReport();
  const bool held = inCheck.get_future().wait_for(15s) == std::future_status::ready;
  tasks_->SendStartReport();  // while the first is on its way
  release.set_value();
  (void)bus::Unsubscribe(*bus_, holder);
  ASSERT_TRUE(held) << "the first report did not reach its credential check";
  EXPECT_EQ(sink_->Count("debug", "Стартовый отчет уже отправляется, пропускаем дублирование"), 1);
  ASSERT_TRUE(Eventually([&] { return tasks_->StartReportSent(); }));
  // Counted once the broker took it; the platform sees it a moment later.
  ASSERT_TRUE(Eventually([&] { return !Payloads(topic).empty(); }));
  ASSERT_EQ(Payloads(topic).size(), 1u);
  const std::string prefix =
      R"({"agent_version":"0.2.2.0","application":{"appuid":"APP1","name":"DI Rover","vendor":"ВЕСК",)"
      R"("version":"0.2.2.0"},"status":"done","operation":"config_export","result":)";
  ASSERT_EQ(Payloads(topic)[0].rfind(prefix, 0), 0u) << Payloads(topic)[0];
  EXPECT_EQ(json::parse(Payloads(topic)[0])["result"], json::parse(cnf_->AsByteArrayLite().value()));

  // A second verification in the same run sends nothing; one after a failure sends again.
  tasks_->SendStartReport();
  EXPECT_EQ(sink_->Count("debug", "Стартовый отчет уже был отправлен, пропускаем дублирование"), 1);
  tasks_->ResetStartReportFlag();
  EXPECT_EQ(sink_->Count("debug", "Флаг стартового отчета сброшен"), 1);
  tasks_->SendStartReport();
  ASSERT_TRUE(Eventually([&] { return Payloads(topic).size() == 2; }));
  EXPECT_EQ(sink_->Count("debug", "Отправка стартового отчета"), 3);
}

TEST(StartReportTest, AReportNeverRelayedIsAskedForAgainAfterTheWait) {
  auto sink = std::make_shared<logger::CaptureSink>();
  auto log = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink)});
  auto eb = std::make_shared<bus::EventBus>(log);
  Collector<bus::StartResponse> asked(*eb, bus::kCloudAgentConfigReportRequest);  // nobody answers
  auto clock = std::make_shared<runtime::ManualTime>();
  auto tasks = NewTasks(eb, std::make_shared<testing::FakeTokens>("A1", "tok"), log,
                        TasksTimings{.reportWait = 10s, .time = clock});
  tasks->SendStartReport();
  clock->Advance(9s);
  tasks->SendStartReport();
  EXPECT_EQ(sink->Count("debug", "Стартовый отчет уже отправляется, пропускаем дублирование"), 1);
  clock->Advance(2s);
  tasks->SendStartReport();
  ASSERT_TRUE(tests::support::WaitUntil([&] { return asked.Got().size() == 2; }, 5s, 10ms));
  const auto got = asked.Got();
  const auto& req = got[0];
  EXPECT_EQ(req.CommonRequest, (bus::CommonRequest{"APP1", "plt.config", "report"}));
  EXPECT_EQ(req.Application, (bus::Application{"APP1", "DI Rover", "ВЕСК", "0.2.2.0"}));
  EXPECT_FALSE(tasks->StartReportSent());
}

}  // namespace
}  // namespace agent::client::mqtt
