/*
 * Exercises the application-facing gRPC server through real client stubs and checks what callers,
 * the bus, the store and the log show afterwards. A table of failures runs first: Scripted takes
 * the place of the store and the platform on the bus, so leaving out one answer makes one step
 * time out. The fixture tests run against a working store with a simulated platform on the same
 * bus, and go from Connect through Register, Authenticate and Verify to task streams. Much of the
 * server's work lands after its reply, so tests wait for a stored entry, a registered stream or a
 * log line before they judge. The remaining tests build their own rigs for bounds, load, port
 * handling and shutdown, and check the task helpers directly.
 */
#include "agent/internal/server/grpc/software/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/server/grpc/software/handlers/helpers/helpers.h"
#include "agent/internal/server/grpc/software/server_test_support.h"
#include "agent/pkg/helpers/base64.h"
#include "agent/pkg/helpers/retry.h"
#include "agent/pkg/runtime/text.h"

namespace agent::server::grpc::software::testing {
namespace {

using ::grpc::StatusCode;
using ::testing::HasSubstr;
namespace h = handlers::helpers;

// ---- Failure tables: scripted answers in place of the data service and the platform ----

// What answers which bus request; nullopt: nobody answers (the call times out).
struct Script {
  // The defaults describe a run in which the session and application steps succeed. "tok" is the
  // token that Meta::Token sends, and ID "inst" has to equal the application's ID below, or the
  // application lookup would answer empty.
  std::optional<bus::Session> session = bus::Session{.SID = "tok", .ID = "inst", .AppName = "kassa", .Version = "1"};
  std::optional<bool> sessionWrite = true;
  std::optional<bus::SessionCreated> sessionCreate = bus::SessionCreated::Saved;
  std::optional<bus::BusinessApp> app = bus::BusinessApp{.ID = "inst", .AppUID = "uid-1", .AppName = "kassa"};
  std::optional<bool> appWrite = true;
  // A filled AppUID is what makes a registration count as accepted; the "Register/refused" row
  // answers with an empty BusinessApp instead.
  std::optional<bus::BusinessApp> registered = bus::BusinessApp{.AppUID = "uid-1"};
  std::optional<bus::BusinessApp> verified = bus::BusinessApp{.Verify = true};
  // Two levels with different meanings: an empty outer optional means no answer, an empty inner
  // one is an answer saying the queue holds nothing. The default is the second, so an unchanged
  // script gives NOT_FOUND, not a time-out.
  std::optional<std::optional<bus::PendingTask>> pending = std::optional<bus::PendingTask>();
};

// Answers bus requests from a Script for as long as it lives. Its handlers hold the object's
// address, so it must stay where it was built, and the bus must outlive it; the tests get this by
// declaring it after the Rig, which makes it go first.
class Scripted {
 public:
  // Each handler takes its own copy of the scripted value, so the Script may be a temporary. A
  // field without a value gets no subscription at all, and that silence is what produces the
  // time-outs.
  Scripted(bus::EventBus& eb, const Script& s) : eb_(eb) {
    if (s.session) {
      on(bus::kAppAgentSessionRequest, [this, v = *s.session](bus::IDRequest r) {
        // A foreign token gets an empty session, not silence. That keeps "not found"
        // (UNAUTHENTICATED) apart from "no answer" (DEADLINE_EXCEEDED) in the table.
        bus::Publish(eb_, bus::kAppAgentSessionResponse, r.ID == v.SID ? v : bus::Session{});
      });
    }
    if (s.sessionWrite) on(bus::kAppAgentSessionWrite, [this, v = *s.sessionWrite](bus::Session) {
      // Session writes are acknowledged on the same topic as application writes further down, so a
      // row that breaks one of them has to leave the other's answer in place.
      bus::Publish(eb_, bus::kAgentAppAppDone, v);
    });
    if (s.sessionCreate) on(bus::kAppAgentSessionCreate, [this, v = *s.sessionCreate](bus::Session) {
      bus::Publish(eb_, bus::kAgentAppSessionCreated, v);
    });
    if (s.app) on(bus::kAppAgentAppRequest, [this, v = *s.app](bus::IDRequest r) {
      // Compared with the scripted ID: the "unknown instance id" row sets it to "other", the call
      // asks for "inst", and the reply is an empty application.
      bus::Publish(eb_, bus::kAgentAppAppResponse, r.ID == v.ID ? v : bus::BusinessApp{});
    });
    if (s.appWrite) on(bus::kAppAgentAppWrite, [this, v = *s.appWrite](bus::BusinessApp) {
      bus::Publish(eb_, bus::kAgentAppAppDone, v);
    });
    if (s.registered) on(bus::kAppCloudRegRegisterRequest, [this, v = *s.registered](bus::BusinessApp) {
      bus::Publish(eb_, bus::kCloudRegAppRegisterResponse, v);
    });
    if (s.verified) on(bus::kAppCloudVerifyRequest, [this, v = *s.verified](bus::BusinessApp) {
      bus::Publish(eb_, bus::kCloudAppVerifyResponse, v);
    });
    if (s.pending) on(bus::kAppAppPendingTaskRequest, [this, v = *s.pending](bus::Any) {
      bus::Publish(eb_, bus::kAppAppPendingTaskResponse, v);
    });
  }
  // Unsubscribing here keeps a late request from running a handler whose object is already gone.
  ~Scripted() {
    for (auto& u : unsub_) u();
  }

 private:
  template <class T, class F>
  void on(const bus::Topic<T>& t, F f) {
    // The subscription's type depends on the topic's message type. Wrapping the matching
    // Unsubscribe in a plain callback lets one vector hold them side by side.
    auto sub = bus::SubscribeSync(eb_, t, std::move(f));
    unsub_.push_back([this, sub] { (void)bus::Unsubscribe(eb_, sub); });
  }
  bus::EventBus& eb_;
  std::vector<std::function<void()>> unsub_;
};

enum class Call { Connect, Disconnect, Authenticate, Register, Verify, TaskRequests, Pending };
// How the call names its session. None adds no metadata, Other adds only an unrelated key, NoValue
// sends the right key with an empty value, Token sends the scripted session's token, and Unknown
// sends one for which Scripted answers with an empty session.
enum class Meta { None, Other, NoValue, Token, Unknown };

// One expected failure: change edits a default Script before the answers are installed, then the
// call is made with the given metadata, and both the code and the full message text must match.
struct Row {
  std::string name;
  Call call;
  Meta meta;
  std::function<void(Script&)> change;
  StatusCode code;
  std::string message;
  // Makes the server's random source fail. That breaks the token in Connect and the temporary id
  // in Register, which no scripted bus answer can do.
  bool failRandom = false;
};

::grpc::Status run(Rig& rig, Call call, Meta meta) {
  // Makes one call of the given kind and hands back only its status; the response bodies are
  // dropped because the table compares codes and messages.
  auto ch = rig.Channel();
  auto c = std::make_unique<::grpc::ClientContext>();
  // Ten seconds is far above the one second bus time-out the table sets, so a DEADLINE_EXCEEDED
  // row sees the server's own status and text, not the client giving up first.
  c->set_deadline(std::chrono::system_clock::now() + 10s);
  switch (meta) {
    case Meta::None: break;
    case Meta::Other: c->AddMetadata("x-trace", "1"); break;
    case Meta::NoValue: c->AddMetadata("session-id", ""); break;
    case Meta::Token: c->AddMetadata("session-id", "tok"); break;
    case Meta::Unknown: c->AddMetadata("session-id", "nobody"); break;
  }
  google::protobuf::Empty empty;
  switch (call) {
    case Call::Connect: {
      sa::SessionInfo out;
      return sa::SessionService::NewStub(ch)->Connect(c.get(), {}, &out);
    }
    case Call::Disconnect: return sa::SessionService::NewStub(ch)->Disconnect(c.get(), {}, &empty);
    case Call::Authenticate: {
      sa::AuthenticationRequest in;
      // The same id as in the default Script's session and application, so Authenticate gets past
      // the lookup unless the row changes it.
      in.set_software_instance_id("inst");
      sa::AuthenticationResponse out;
      return sa::AuthorizationService::NewStub(ch)->Authenticate(c.get(), in, &out);
    }
    case Call::Register: {
      sa::RegistrationResponse out;
      return sa::AuthorizationService::NewStub(ch)->Register(c.get(), {}, &out);
    }
    case Call::Verify: {
      sa::VerificationRequest in;
      // The secret does not matter here: Scripted gives its prepared verdict whatever it is sent.
      in.set_token("good");
      sa::VerificationResponse out;
      return sa::AuthorizationService::NewStub(ch)->Verify(c.get(), in, &out);
    }
    case Call::TaskRequests: {
      auto rw = sa::TaskService::NewStub(ch)->TaskRequests(c.get());
      sa::TaskRequest r;
      // Finish gives the status only once the server has ended the stream, so incoming requests
      // are drained first. The table uses this call just for refusals; a stream that stayed open
      // would hold the loop until the client's deadline.
      while (rw->Read(&r)) {
      }
      return rw->Finish();
    }
    case Call::Pending: return sa::TaskService::NewStub(ch)->PendingTaskRequest(c.get(), {}, &empty);
  }
  return ::grpc::Status::OK;
}

// Builds the table in two parts: session failures repeated for the five calls that report them
// alike, then rows for single steps of single calls. A row for a late step depends on the default
// Script letting the earlier steps pass.
std::vector<Row> failureRows() {
  const auto U = StatusCode::UNAUTHENTICATED;
  const auto D = StatusCode::DEADLINE_EXCEEDED;
  const auto I = StatusCode::INTERNAL;
  // Leaves the script as it is. In these rows the failure comes from the metadata, from failRandom
  // or, for "Pending/none", from the default empty queue.
  auto same = [](Script&) {};
  std::vector<Row> rows;
  // The session rows hold for every call that needs a session.
  for (auto [call, name] : {std::pair{Call::Disconnect, "Disconnect"}, {Call::Register, "Register"},
                            {Call::Verify, "Verify"}, {Call::TaskRequests, "TaskRequests"}, {Call::Pending, "Pending"}}) {
    // Missing metadata has its own text, while a missing key and an empty value share one. In all
    // three the script could answer, so the refusal comes from the metadata alone.
    rows.push_back({std::string(name) + "/no metadata", call, Meta::None, same, U, "отсутствуют метаданные запроса"});
    rows.push_back({std::string(name) + "/no session-id", call, Meta::Other, same, U, "session-id не указан"});
    rows.push_back({std::string(name) + "/empty session-id", call, Meta::NoValue, same, U, "session-id не указан"});
    // Dropping the session answer turns a valid token into a time-out, which must stay
    // distinguishable from the "not found" of the next row.
    rows.push_back({std::string(name) + "/session read: no answer", call, Meta::Token,
                    [](Script& s) { s.session.reset(); }, D, "таймаут при ожидании ответа от хранилища"});
    rows.push_back(
        {std::string(name) + "/session not found", call, Meta::Unknown, same, U, "сессия в хранилище не найдена"});
  }
  // Authenticate wraps a failed session lookup: the caller gets INTERNAL and the inner code
  // survives only as text, for instance "Unauthenticated desc = ...". This is why its lookup rows
  // stand apart from the loop above.
  const std::string e = "error: rpc error: code = ";
  // Rows that need a session send Meta::Token, so they get past the lookup and fail at the named
  // step. Outside the wrapped lookup rows, Authenticate reports its own code: a lost session
  // write, application read or application write is DEADLINE_EXCEEDED with the plain text. The two
  // platform time-outs differ in text: Register's names the response topic, Verify's does not.
  rows.insert(rows.end(), {
      {"Authenticate/no metadata", Call::Authenticate, Meta::None, same, I,
       e + "Unauthenticated desc = отсутствуют метаданные запроса"},
      {"Authenticate/no session-id", Call::Authenticate, Meta::Other, same, I,
       e + "Unauthenticated desc = session-id не указан"},
      {"Authenticate/session read: no answer", Call::Authenticate, Meta::Token, [](Script& s) { s.session.reset(); },
       I, e + "DeadlineExceeded desc = таймаут при ожидании ответа от хранилища"},
      {"Authenticate/session not found", Call::Authenticate, Meta::Unknown, same, I,
       e + "Unauthenticated desc = сессия в хранилище не найдена"},
      {"Connect/token generation failed", Call::Connect, Meta::None, same, I,
       "не удалось создать сессию: no entropy", true},
      {"Connect/session write: no answer", Call::Connect, Meta::None, [](Script& s) { s.sessionCreate.reset(); }, D,
       "таймаут сохранения данных в хранилище"},
      {"Connect/session write: failed", Call::Connect, Meta::None,
       [](Script& s) { s.sessionCreate = bus::SessionCreated::Failed; }, I, "не удалось сохранить сессию в хранилище"},
      {"Connect/sessions full", Call::Connect, Meta::None,
       [](Script& s) { s.sessionCreate = bus::SessionCreated::Full; }, StatusCode::RESOURCE_EXHAUSTED,
       "достигнуто предельное число сессий"},
      {"Authenticate/session write: no answer", Call::Authenticate, Meta::Token,
       [](Script& s) { s.sessionWrite.reset(); }, D, "таймаут сохранения данных в хранилище"},
      {"Authenticate/session write: false", Call::Authenticate, Meta::Token,
       [](Script& s) { s.sessionWrite = false; }, I, "не удалось сохранить сессию в хранилище"},
      {"Authenticate/app read: no answer", Call::Authenticate, Meta::Token, [](Script& s) { s.app.reset(); }, D,
       "таймаут при ожидании ответа от хранилища"},
      {"Authenticate/unknown instance id", Call::Authenticate, Meta::Token,
       [](Script& s) { s.app = bus::BusinessApp{.ID = "other"}; }, I,
       "не удалось обновить данные о приложении в хранилище"},
      {"Verify/app read: no answer", Call::Verify, Meta::Token, [](Script& s) { s.app.reset(); }, D,
       "таймаут при ожидании ответа от хранилища"},
      {"Authenticate/app write: no answer", Call::Authenticate, Meta::Token, [](Script& s) { s.appWrite.reset(); }, D,
       "таймаут сохранения данных в хранилище"},
      {"Authenticate/app write: false", Call::Authenticate, Meta::Token, [](Script& s) { s.appWrite = false; }, I,
       "не удалось обновить данные о приложении в хранилище"},
      {"Register/app write: no answer", Call::Register, Meta::Token, [](Script& s) { s.appWrite.reset(); }, D,
       "таймаут сохранения данных в хранилище"},
      {"Register/app write: false", Call::Register, Meta::Token, [](Script& s) { s.appWrite = false; }, I,
       "не удалось обновить данные о приложении в хранилище"},
      {"Verify/app write: no answer", Call::Verify, Meta::Token, [](Script& s) { s.appWrite.reset(); }, D,
       "таймаут сохранения данных в хранилище"},
      {"Verify/app write: false", Call::Verify, Meta::Token, [](Script& s) { s.appWrite = false; }, I,
       "не удалось обновить данные о приложении в хранилище"},
      {"Register/id generation failed", Call::Register, Meta::Token, same, I,
       "Не удалось сгенерировать временный идентификатор приложения", true},
      {"Register/platform: no answer", Call::Register, Meta::Token, [](Script& s) { s.registered.reset(); }, D,
       "таймаут ожидания ответа в cloudReg.app.register.response: context deadline exceeded"},
      {"Register/refused", Call::Register, Meta::Token, [](Script& s) { s.registered = bus::BusinessApp{}; }, U,
       "не удалось зарегистрировать бизнес-приложение в облаке"},
      {"Verify/platform: no answer", Call::Verify, Meta::Token, [](Script& s) { s.verified.reset(); }, D,
       "таймаут при ожидании ответа от облака"},
      {"Pending/take: no answer", Call::Pending, Meta::Token, [](Script& s) { s.pending.reset(); }, I,
       "таймаут ожидания ответа в app.app.pendingTask.response: context deadline exceeded"},
      {"Pending/none", Call::Pending, Meta::Token, same, StatusCode::NOT_FOUND, "отложенные задания отсутствуют"},
  });
  return rows;
}

// A fresh rig for each row, so no session, subscription or log line of one row can affect the
// next.
TEST(FailureTable, EveryRowGivesItsCodeAndMessage) {
  for (const auto& row : failureRows()) {
    SCOPED_TRACE(row.name);
    auto opts = Rig::DefaultOptions();
    // The no-answer rows wait out this time-out, so one second keeps them short and well inside
    // the client's ten.
    opts.timings.busTimeout = 1s;
    if (row.failRandom) {
      // The error text matters: Connect carries "no entropy" through to the caller, whereas
      // Register replaces it with its own message.
      opts.random = [](uint8_t*, size_t) -> runtime::Status { return runtime::Fail(runtime::Error("no entropy")); };
    }
    // With false the rig brings no answers of its own for the store's requests. Otherwise a row
    // that removes an answer would not time out.
    Rig rig(false, opts);
    ASSERT_TRUE(rig.WaitServing());
    Script script;
    row.change(script);
    // Installed after the row's change has been applied, since the values are copied at
    // construction, and before the call, which would otherwise find nobody listening.
    Scripted answers(rig.Bus(), script);
    auto st = run(rig, row.call, row.meta);
    EXPECT_EQ(st.error_code(), row.code) << st.error_message();
    EXPECT_EQ(st.error_message(), row.message);
  }
}

// ---- Sessions and authorization against the real data service ----

class AppServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a port that is
  // not yet served.
  void SetUp() override { ASSERT_TRUE(rig_.WaitServing()); }

  // Connect, Register and Authenticate; verified with the good secret when asked.
  App Registered(bool verify, const std::string& uid = "kassa") {
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns an App.
    App a(rig_.NewChannel());
    EXPECT_TRUE(a.Connect(uid).ok());
    EXPECT_TRUE(a.Register().ok());
    // The order is fixed: Connect yields the token that Register needs, and Register yields the
    // instance id passed here.
    EXPECT_TRUE(a.Authenticate(a.instanceID).ok());
    if (verify) {
      bool ok = false;
      EXPECT_TRUE(a.Verify("good", &ok).ok());
      EXPECT_TRUE(ok);
    }
    return a;
  }
  // Another session of the same application.
  App SecondSession(const App& first) {
    App b(rig_.NewChannel());
    EXPECT_TRUE(b.Connect().ok());
    // No Register for the second session, as that would create another application. Authenticating
    // with the first one's id binds this session to the same record.
    EXPECT_TRUE(b.Authenticate(first.instanceID).ok());
    // Copied by hand because no Register ran on this App to fill it in.
    b.instanceID = first.instanceID;
    return b;
  }
  std::optional<bus::Session> ReadSession(const std::string& token) {
    // Reads over the bus, by the same request topic the scripted answers serve, so the test sees
    // what the data service would tell the server.
    auto s = bus::CallWithResponse(
        rig_.Bus(), bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
        [&](const std::string&) { return bus::IDRequest{.ID = token}; }, 3s);
    // No answer within three seconds and an answer with an empty SID both come back as nullopt.
    if (!s || s->SID.empty()) return std::nullopt;
    return *s;
  }
  std::optional<bus::BusinessApp> ReadApp(const std::string& id) {
    auto a = bus::CallWithResponse(
        rig_.Bus(), bus::kAppAgentAppRequest, bus::kAgentAppAppResponse,
        [&](const std::string&) { return bus::IDRequest{.ID = id}; }, 3s);
    // As with sessions, an empty ID is the store's way of saying there is no such application.
    if (!a || a->ID.empty()) return std::nullopt;
    return *a;
  }
  std::optional<bus::Task> ReadTask(const std::string& id) {
    auto t = bus::CallWithResponse(
        rig_.Bus(), bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
        [&](const std::string&) { return bus::IDRequest{.ID = id}; }, 3s);
    // Two layers: the outer optional is the bus call, the inner one tells whether the task is
    // stored. Both empty cases end up as nullopt for the caller.
    if (!t) return std::nullopt;
    return *t;
  }
  // Opening a stream on the client returns before the server has entered it in the registry, and
  // an import sent in that gap would find no client. The count covers the streams of all
  // applications together, hence the exact comparison.
  bool WaitStreams(size_t n) {
    return tests::support::WaitUntil([&] { return rig_.Srv().Registry()->Size() == n; }, 15s);
  }
  // The server stores a task on a bus task of its own while it hands it to the streams: an
  // answer that comes before the store has it finds no task and is dropped.
  bool WaitStored(const std::string& taskID) {
    return tests::support::WaitUntil([&] { return ReadTask(taskID).has_value(); }, 15s);
  }
  // Plays the platform sending a configuration command. appUID is the platform's id, not the
  // instance id; the first application a test registers gets "uid-1". Publishing returns no
  // result, so the outcome has to be read from a stream or from the status topic.
  void Import(const std::string& appUID, const std::string& text, const std::string& taskID = "plt-task-1") {
    bus::Publish(rig_.Bus(), bus::kCloudAppConfigWrite,
                 bus::Config{.CommonRequest = {.AppID = appUID, .Service = "plt.config", .TaskName = "config_import"},
                             .TaskID = taskID, .Config = bus::ToBytes(text)});
  }

  // Must be declared before platform_, which is built on its bus and therefore also has to be
  // destroyed before it.
  Rig rig_{true};
  PlatformStandIn platform_{rig_.Bus()};
};

TEST_F(AppServerTest, RegisterAuthenticateVerifyAndDisconnect) {
  // Collectors are attached before the first call, so a notice sent too early would be caught by
  // the emptiness check below.
  Collector<std::vector<bus::BusinessApp>> inits(rig_.Bus(), bus::kAppCloudConnInitRequest);
  Collector<std::vector<bus::BusinessApp>> closes(rig_.Bus(), bus::kAppCloudConnCloseRequest);

  App a(rig_.NewChannel());
  ASSERT_TRUE(a.Connect("kassa", "1.0").ok());
  EXPECT_EQ(a.token.size(), 44u);
  EXPECT_EQ(a.token.find_first_of("+/"), std::string::npos) << "URL-safe alphabet";
  // The whole record is compared: right after Connect the session knows its name and version but
  // belongs to no application yet, hence the empty ID.
  EXPECT_EQ(ReadSession(a.token), (bus::Session{.SID = a.token, .ID = "", .AppName = "kassa", .Version = "1.0"}));

  ASSERT_TRUE(a.Register().ok());
  ASSERT_EQ(platform_.Registered().size(), 1u);
  // The platform is sent the id with a "temp_" prefix, while the caller gets the bare eight
  // characters.
  EXPECT_EQ(platform_.Registered()[0].ID, "temp_" + a.instanceID);
  EXPECT_THAT(a.instanceID, ::testing::MatchesRegex("[0-9a-z]{8}"));
  auto stored = ReadApp(a.instanceID);
  ASSERT_TRUE(stored);
  // The platform's id is stored with the application. Imports are addressed by it, so losing it
  // would leave tasks without a receiver.
  EXPECT_EQ(stored->AppUID, "uid-1");
  EXPECT_FALSE(stored->Verify);

  // Starts as true so that the false checked below must have come from the response.
  bool verified = true;
  ASSERT_TRUE(a.Authenticate(a.instanceID, &verified).ok());
  EXPECT_FALSE(verified);
  EXPECT_EQ(ReadSession(a.token)->ID, a.instanceID) << "the session is bound to the application";
  EXPECT_TRUE(inits.Now().empty()) << "no presence notice before verification";

  ASSERT_TRUE(a.Verify("good", &verified).ok());
  EXPECT_TRUE(verified);
  EXPECT_EQ(platform_.Verified().back().Secret, "good");
  EXPECT_EQ(platform_.Verified().back().AppUID, "uid-1");
  // Each collected message is itself a list of applications, so notice[0][0] is the only
  // application in the first notice.
  auto notice = inits.WaitFor(1);
  ASSERT_EQ(notice.size(), 1u);
  ASSERT_EQ(notice[0].size(), 1u);
  EXPECT_EQ(notice[0][0].SID, a.token);
  EXPECT_TRUE(notice[0][0].Verify);
  // The secret went to the platform in the Verify request but must not travel on in the presence
  // notice.
  EXPECT_EQ(notice[0][0].Secret, "");

  // A later session with a new version: the stored version changes before the notice.
  App b(rig_.NewChannel());
  ASSERT_TRUE(b.Connect("kassa", "2.0").ok());
  ASSERT_TRUE(b.Authenticate(a.instanceID, &verified).ok());
  EXPECT_TRUE(verified) << "verification survives sessions";
  // Authenticate alone causes this second notice, because the application was verified earlier;
  // session b makes no Verify call before it.
  notice = inits.WaitFor(2);
  ASSERT_EQ(notice.size(), 2u);
  EXPECT_EQ(notice[1][0].Version, "2.0");
  EXPECT_EQ(notice[1][0].SID, b.token);
  // The version given at b's Connect has replaced "1.0" in the application's own record.
  EXPECT_EQ(ReadApp(a.instanceID)->Version, "2.0");

  ASSERT_TRUE(b.Disconnect().ok());
  auto gone = closes.WaitFor(1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0][0].ID, a.instanceID);
  // The session's removal may land after Disconnect has replied, so the test waits for it before
  // using the dead token again.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !ReadSession(b.token); }, 15s));
  auto again = b.Verify("good");
  EXPECT_EQ(again.error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(again.error_message(), "сессия в хранилище не найдена");
}

// A wrong secret is not a failed call: Verify returns OK and carries the verdict in its response.
TEST_F(AppServerTest, RejectedVerificationStoresFalseAndAnnouncesNothing) {
  Collector<std::vector<bus::BusinessApp>> inits(rig_.Bus(), bus::kAppCloudConnInitRequest);
  Collector<std::vector<bus::BusinessApp>> closes(rig_.Bus(), bus::kAppCloudConnCloseRequest);
  App a = Registered(false);
  bool verified = true;
  ASSERT_TRUE(a.Verify("bad", &verified).ok());
  EXPECT_FALSE(verified);
  EXPECT_FALSE(ReadApp(a.instanceID)->Verify);

  ASSERT_TRUE(a.Disconnect().ok());
  // Waiting for the session to go first means the checks for missing notices are made after
  // Disconnect has taken effect.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !ReadSession(a.token); }, 15s));
  EXPECT_TRUE(inits.Now().empty());
  EXPECT_TRUE(closes.Now().empty()) << "never verified: no departure notice";
}

TEST_F(AppServerTest, UnknownInstanceIdWritesNothing) {
  App a(rig_.NewChannel());
  ASSERT_TRUE(a.Connect().ok());
  // An empty id and an unknown one are treated alike, with the same text as a failed application
  // write.
  for (const std::string id : {"", "nosuchid"}) {
    auto st = a.Authenticate(id);
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "не удалось обновить данные о приложении в хранилище");
  }
  EXPECT_EQ(ReadSession(a.token)->ID, "") << "the session stays unbound";
  // The empty id must not have created a record under an empty key.
  EXPECT_FALSE(ReadApp(""));

  // An unbound session does not reach the platform.
  bool verified = true;
  ASSERT_TRUE(a.Verify("good", &verified).ok());
  // The call succeeds with a false verdict, and the platform's list of requests stays empty:
  // without a bound application there is nothing to ask about.
  EXPECT_FALSE(verified);
  EXPECT_TRUE(platform_.Verified().empty());
}

TEST_F(AppServerTest, VerifyAfterAnotherSessionEndedKeepsTheCallersToken) {
  App a = Registered(false);
  App b = SecondSession(a);
  // b authenticated last and then ended, so its token is the one that could wrongly linger in the
  // application's record when a verifies.
  ASSERT_TRUE(b.Disconnect().ok());
  ASSERT_TRUE(a.Verify("good").ok());
  auto stored = ReadApp(a.instanceID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SID, a.token) << "the ended token must not come back";
  EXPECT_FALSE(ReadSession(b.token));
}

TEST_F(AppServerTest, MetadataEdgeCases) {
  App a(rig_.NewChannel());
  ASSERT_TRUE(a.Connect().ok());
  // Several values: the first counts.
  {
    ::grpc::ClientContext c;
    // Adding the same key twice sends both values in this order; nothing is overwritten.
    c.AddMetadata("session-id", a.token);
    c.AddMetadata("session-id", "junk");
    sa::RegistrationResponse out;
    EXPECT_TRUE(a.auth->Register(&c, {}, &out).ok());
  }
  {
    ::grpc::ClientContext c;
    // The same two values swapped: a valid token in second place does not rescue the call.
    c.AddMetadata("session-id", "junk");
    c.AddMetadata("session-id", a.token);
    sa::RegistrationResponse out;
    auto st = a.auth->Register(&c, {}, &out);
    EXPECT_EQ(st.error_message(), "сессия в хранилище не найдена");
  }
}

TEST_F(AppServerTest, PingEchoesEveryMessageAndEndsCleanly) {
  ::grpc::ClientContext c;
  auto rw = sa::SessionService::NewStub(rig_.Channel())->Ping(&c);
  google::protobuf::Empty m;
  for (int i = 0; i < 3; ++i) {
    // Write and Read go in lock step, so each echo is matched to its own message.
    ASSERT_TRUE(rw->Write(m));
    ASSERT_TRUE(rw->Read(&m));
  }
  // Half-closing tells the server that no more messages come. It then ends the stream, Read
  // returns false and Finish reports OK.
  rw->WritesDone();
  EXPECT_FALSE(rw->Read(&m));
  EXPECT_TRUE(rw->Finish().ok());
  // One log line per message: three writes, three lines.
  EXPECT_EQ(rig_.Log().Count("info", "Ping received, sending response"), 3);
}

TEST_F(AppServerTest, MonitoringCallsNeedNoSession) {
  // Neither context below gets a session-id. Two are needed because a ClientContext serves a
  // single call.
  auto stub = sa::MonitoringService::NewStub(rig_.Channel());
  google::protobuf::Empty out;
  sa::Error e;
  e.set_code(7);
  e.set_message("принтер");
  e.set_module("fiscal");
  ::grpc::ClientContext c1;
  EXPECT_TRUE(stub->SendError(&c1, e, &out).ok());
  sa::Configuration conf;
  conf.set_configuration("{\"a\":1}");
  ::grpc::ClientContext c2;
  EXPECT_TRUE(stub->ConfigurationManualChangedNotification(&c2, conf, &out).ok());
  // The log line joins the three fields as [module] message (code=n), at error level; the
  // configuration notice goes to info.
  EXPECT_EQ(rig_.Log().Count("error", "SendError: [fiscal] принтер (code=7)"), 1);
  EXPECT_EQ(rig_.Log().Count("info", "Manual config change: {\"a\":1}"), 1);
}

// ---- Bounds on what a caller may store and log ----

// The sessions in the store, by the application that opened them.
std::map<std::string, std::vector<std::string>> storedSessions(storage::IStorage& st) {
  // Reads the bucket straight from the store, past the bus, so it shows entries the server did not
  // report.
  std::map<std::string, std::vector<std::string>> out;
  auto all = st.GetAllFromBucket(app::kBucketSessions);
  // A bucket that cannot be read gives an empty map, and values that do not decode are left out,
  // so tests should compare against expected contents and not merely check that something is
  // absent.
  if (!all) return out;
  for (const auto& [sid, value] : *all) {
    auto s = bus::DecodeJSON<bus::Session>(value);
    if (s) out[s->AppName].push_back(sid);
  }
  return out;
}

TEST_F(AppServerTest, StoredTextsOverTheirBoundAreRefusedBeforeTheStore) {
  App a(rig_.NewChannel());
  // 256 bytes is the last length accepted; this Connect proves the bound itself is allowed and
  // leaves the one session counted at the end.
  ASSERT_TRUE(a.Connect(std::string(256, 'u'), std::string(256, 'v')).ok());
  // Each case breaks one field and keeps the others short, so the message shows which bound was
  // hit. The vendor is bounded too, far beyond the limit here.
  struct Case {
    std::string uid, version, vendor;
    std::string message;
  } cases[] = {
      {std::string(257, 'u'), "1", "", "software_uid длиннее 256 байт"},
      {"kassa", std::string(257, 'v'), "", "software_version длиннее 256 байт"},
      {"kassa", "1", std::string(100000, 'w'), "software_vendor длиннее 256 байт"},
  };
  for (const auto& c : cases) {
    sa::SoftwareInfo in;
    in.set_software_uid(c.uid);
    in.set_software_version(c.version);
    in.set_software_vendor(c.vendor);
    sa::SessionInfo out;
    auto ctx = WithSession("");
    auto st = a.session->Connect(ctx.get(), in, &out);
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_TRUE(out.id().empty());
  }
  // Authenticate applies the same bound to the instance id, one byte over in this case.
  auto st = a.Authenticate(std::string(257, 'i'));
  EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "software_instance_id длиннее 256 байт");
  auto stored = storedSessions(rig_.Store());
  // Only the accepted session is there: the refused calls were turned down before anything was
  // written.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, std::string(256, 'u'));

  // A message over 1 MiB never reaches a handler.
  sa::Error big;
  // 1048577 bytes of text alone, so the encoded message is over the limit. The server refuses it
  // while receiving, and the missing "SendError" log line shows that the handler did not run.
  big.set_message(std::string((1 << 20) + 1, 'm'));
  google::protobuf::Empty out;
  ::grpc::ClientContext c;
  EXPECT_EQ(sa::MonitoringService::NewStub(a.channel)->SendError(&c, big, &out).error_code(),
            StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(rig_.Log().Has("SendError"));
}

TEST_F(AppServerTest, AnApplicationRestartingInALoopKeepsItsNewestSixteenSessions) {
  // A second application with a single session, to show that the bound is counted per application
  // and trimming "loop" leaves others untouched.
  App other(rig_.NewChannel());
  ASSERT_TRUE(other.Connect("other").ok());
  std::vector<App> runs;
  for (int i = 0; i < 20; ++i) {
    runs.emplace_back(rig_.Channel());
    ASSERT_TRUE(runs.back().Connect("loop").ok()) << i;
  }
  auto stored = storedSessions(rig_.Store());
  ASSERT_EQ(stored["loop"].size(), 16u);
  EXPECT_EQ(stored["other"], std::vector<std::string>{other.token});
  std::set<std::string> kept(stored["loop"].begin(), stored["loop"].end());
  // Of twenty sessions the newest sixteen stay, so runs 0 to 3 have lost theirs and runs 4 to 19
  // keep theirs.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(kept.contains(runs[i].token), i >= 4) << i;
  // The oldest run still holds its token, but the session behind it is gone, and it is told the
  // same as a caller with an unknown token.
  EXPECT_EQ(runs[0].Register().error_message(), "сессия в хранилище не найдена");
  EXPECT_TRUE(runs[19].Register().ok());

  // Restarts that overlap: each Connect makes room for itself alone.
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  // Eight threads with five Connects each make forty more sessions, overlapping in any order.
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      App app(rig_.NewChannel());
      // Adds one for each Connect that fails, so the total should stay zero.
      for (int i = 0; i < 5; ++i) failed += !app.Connect("loop").ok();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed.load(), 0);
  stored = storedSessions(rig_.Store());
  // Exactly sixteen: more would mean that overlapping calls slipped past the bound, fewer that one
  // call had removed more than the single place it needed.
  EXPECT_EQ(stored["loop"].size(), 16u);
  EXPECT_EQ(stored["other"], std::vector<std::string>{other.token});
}

TEST(SessionBounds, BeyondTheTotalConnectIsRefusedUntilSessionsLeaveOrExpire) {
  // Small bounds make the steps countable. Two old sessions of "a" give 2 in the store; a's
  // Connect replaces one, still 2; b and c bring it to 4, so d is refused. a may still connect, as
  // it swaps out its own oldest. After b leaves, d fits (4 again), e is refused until c's session
  // expires, and then f is refused.
  Rig rig(true, Rig::DefaultOptions(), 0, {.statusDelay = 0ms, .maxSessionsPerApp = 2, .maxSessions = 4});
  ASSERT_TRUE(rig.WaitServing());
  // Two sessions from before a restart: the process does not know their age, they count as
  // the oldest of their application.
  for (const char* sid : {"old-1", "old-2"}) {
    ASSERT_TRUE(rig.Store().Put(storage::Key{app::kBucketSessions, sid}, bus::Session{.SID = sid, .AppName = "a"},
                                app::kSessionTTL, false));
  }
  App a(rig.Channel()), b(rig.Channel()), c(rig.Channel()), d(rig.Channel());
  ASSERT_TRUE(a.Connect("a").ok());  // takes the place of one old session of "a"
  // Kept aside because the second Connect below overwrites a.token.
  const std::string firstA = a.token;
  ASSERT_TRUE(b.Connect("b").ok());
  ASSERT_TRUE(c.Connect("c").ok());
  // One old session and the new one: the replacement kept "a" at its bound of two.
  EXPECT_EQ(storedSessions(rig.Store())["a"].size(), 2u);
  auto st = d.Connect("d");
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "достигнуто предельное число сессий");
  // A refused Connect must not hand out a token.
  EXPECT_TRUE(d.token.empty());
  // An application at its own bound replaces its oldest, also when the store is full.
  ASSERT_TRUE(a.Connect("a").ok());
  auto bothA = std::vector<std::string>{firstA, a.token};
  // The stored tokens come back in key order, so the expected pair is sorted to match.
  std::sort(bothA.begin(), bothA.end());
  // The second old entry has gone while firstA stayed, which shows that sessions of unknown age
  // are dropped before those opened by this process.
  EXPECT_EQ(storedSessions(rig.Store())["a"], bothA);

  ASSERT_TRUE(b.Disconnect().ok());
  // The place is free only once the session has left the store, which may be after Disconnect
  // replies.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !storedSessions(rig.Store()).contains("b"); }, 15s));
  EXPECT_TRUE(d.Connect("d").ok());

  // An expired session counts for nothing; when the store is full its entry goes at once.
  EXPECT_EQ(App(rig.Channel()).Connect("e").error_code(), StatusCode::RESOURCE_EXHAUSTED);
  // Writes c's session again under the same key with a lifetime of one second, so it runs out
  // during the test without anyone disconnecting it.
  ASSERT_TRUE(rig.Store().Put(storage::Key{app::kBucketSessions, c.token}, bus::Session{.SID = c.token, .AppName = "c"},
                              std::chrono::seconds(1), false));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !storedSessions(rig.Store()).contains("c"); }, 15s));
  EXPECT_TRUE(App(rig.Channel()).Connect("e").ok());
  EXPECT_EQ(App(rig.Channel()).Connect("f").error_code(), StatusCode::RESOURCE_EXHAUSTED);
  auto keys = rig.Store().GetKeys(app::kBucketSessions);
  ASSERT_TRUE(keys);
  // Two sessions of "a" plus d and e.
  EXPECT_EQ(keys->size(), 4u);
}

TEST_F(AppServerTest, CallerTextsAreCutInTheLog) {
  auto stub = sa::MonitoringService::NewStub(rig_.Channel());
  google::protobuf::Empty out;
  sa::Error e;
  e.set_code(9);
  e.set_module(std::string(2000, 'm'));
  std::string word;
  // Each letter takes two bytes in UTF-8, so the text is 2000 bytes. The cut at 1024 bytes falls
  // after 512 whole letters.
  for (int i = 0; i < 1000; ++i) word += "ж";
  e.set_message(word);
  ::grpc::ClientContext c1;
  ASSERT_TRUE(stub->SendError(&c1, e, &out).ok());
  sa::Configuration conf;
  // 5002 bytes in all. The kept part is the brace and 1023 spaces, 1024 bytes together, as the
  // expected log line spells out.
  conf.set_configuration("{" + std::string(5000, ' ') + "}");
  ::grpc::ClientContext c2;
  ASSERT_TRUE(stub->ConfigurationManualChangedNotification(&c2, conf, &out).ok());
  // Module and message are cut separately, each with its own note of the full length, so a long
  // module cannot push the message or the code out of the line.
  EXPECT_EQ(rig_.Log().Count("error", "SendError: [" + std::string(1024, 'm') + "…[обрезано, всего 2000 байт]] " +
                                          word.substr(0, 1024) + "…[обрезано, всего 2000 байт] (code=9)"),
            1);
  EXPECT_EQ(rig_.Log().Count("info", "Manual config change: {" + std::string(1023, ' ') +
                                         "…[обрезано, всего 5002 байт]"),
            1);
}

TEST_F(AppServerTest, UnknownSessionTokensStayOutOfTheLog) {
  App a(rig_.NewChannel());
  ASSERT_TRUE(a.Connect().ok());  // the store has its sessions and looks the forged key up
  // A token of the caller's choosing that the store does not hold.
  a.token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_EQ(a.Register().error_message(), "сессия в хранилище не найдена");
  EXPECT_EQ(a.Disconnect().error_code(), StatusCode::UNAUTHENTICATED);
  // Register and Disconnect each log the failed lookup once, with the token masked.
  EXPECT_EQ(rig_.Log().Count("error", "Не удалось получить сессию ******: key not found"), 2);
  // Looks for just the first eight characters, so a partly printed token would be caught as well.
  EXPECT_FALSE(rig_.Log().Has("AAAAAAAA"));
}

TEST(SessionlessLogs, TwentyASecondInAllThenOneWarningWithTheCount) {
  // With a clock the test moves by hand, the calls below fall into one window however slowly they
  // run.
  auto clock = std::make_shared<runtime::ManualTime>();
  auto opts = Rig::DefaultOptions();
  opts.sessionlessLog = {.perWindow = 20, .window = 1s, .clock = clock};
  Rig rig(true, opts);
  ASSERT_TRUE(rig.WaitServing());
  auto monitoring = sa::MonitoringService::NewStub(rig.Channel());
  google::protobuf::Empty out;
  auto sendError = [&](int code) {
    sa::Error e;
    // The number makes each line recognisable: codes 100 and 101 are looked for after the clock
    // has moved.
    e.set_code(code);
    ::grpc::ClientContext c;
    return monitoring->SendError(&c, e, &out).ok();
  };
  App a(rig.Channel());
  ASSERT_TRUE(a.Connect().ok());  // one entry
  // Connect has used one of the twenty places, so codes 0 to 18 are logged and the last six are
  // dropped. The callers notice nothing, each call returns OK.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(sendError(i));  // every call is answered
  for (int i = 0; i < 5; ++i) {
    ::grpc::ClientContext c;
    ASSERT_TRUE(monitoring->ConfigurationManualChangedNotification(&c, {}, &out).ok());
  }
  // Calls that need a session but bring none are calls without a session too.
  for (int i = 0; i < 5; ++i) {
    App none(rig.Channel());
    // Each of these calls asks for two lines, its own and the one about the missing token, so the
    // five calls add ten entries.
    ASSERT_EQ(none.Register().error_code(), StatusCode::UNAUTHENTICATED);
  }
  const auto logged = rig.Log().Matching("SendError:").size() + rig.Log().Matching("Manual config change").size() +
                      rig.Log().Matching("Коннект нового").size() + rig.Log().Matching("Регистрация бизнес").size() +
                      rig.Log().Matching("Отсутствует токен сессии").size();
  // Asked for in all: 1 Connect, 25 errors, 5 configuration notices and 10 lines from Register, 41
  // entries. Twenty are written and the other 21 are counted for the warning.
  EXPECT_EQ(logged, 20u);
  // A call with a session is not one of them.
  EXPECT_TRUE(a.Disconnect().ok());
  // Logged although the window is used up: calls that bring a session do not draw on this
  // allowance.
  EXPECT_TRUE(rig.Log().Has("Дисконнект бизнес приложения"));
  EXPECT_TRUE(rig.Log().Has("Сессия: ******"));
  // The warning is held back while the window is still running, since the number of dropped
  // entries is not final yet.
  EXPECT_FALSE(rig.Log().Has("Слишком много"));

  // One second is the whole window, so the next entry without a session opens a new one and brings
  // out the warning for the old.
  clock->Advance(1s);
  ASSERT_TRUE(sendError(100));
  ASSERT_TRUE(sendError(101));
  // 41 entries asked for less 20 written. The second call after the clock moved adds no further
  // warning.
  EXPECT_EQ(rig.Log().Count("warn", "Слишком много вызовов без сессии: пропущено записей журнала: 21"), 1);
  EXPECT_EQ(rig.Log().Matching("Слишком много").size(), 1u);
  EXPECT_TRUE(rig.Log().Has("(code=100)"));
  EXPECT_TRUE(rig.Log().Has("(code=101)"));
}

// ---- Task delivery ----

TEST_F(AppServerTest, ImportReachesBothStreamsWithOneTaskIdAndAnswersAreRelayed) {
  // Attached before anything is imported, so statuses[0] below really is the first status sent to
  // the platform.
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  App b = SecondSession(a);
  App other = Registered(true, "other");
  Stream sa1(a, a.token), sb(b, b.token), so(other, other.token);
  // Three streams, two of them for the same application. Importing before the server has
  // registered them would miss some.
  ASSERT_TRUE(WaitStreams(3));

  Import("uid-1", "{\"k\":\"v\"}");
  sa::TaskRequest ra, rb;
  ASSERT_TRUE(sa1.Read(&ra));
  ASSERT_TRUE(sb.Read(&rb));
  // Both sessions are handed one and the same task, so either may answer it, not a copy each.
  EXPECT_EQ(ra.task_id(), rb.task_id());
  EXPECT_EQ(ra.task_id().size(), 36u);
  EXPECT_EQ(ra.task_type(), sa::CONFIGURATION_IMPORT);
  EXPECT_EQ(ra.configuration().configuration(), "{\"k\":\"v\"}");
  // The command's own header. It is stored with the task and has to come back unchanged in the
  // statuses, since it says which command they belong to.
  const bus::CommonRequest origin{.AppID = "uid-1", .Service = "plt.config", .TaskName = "config_import"};
  // Stored before it was handed out, so that an application answering at once finds it, with
  // the platform's task it carries out.
  std::optional<bus::Task> task = ReadTask(ra.task_id());
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Status, "accepted");
  EXPECT_EQ(task->TaskType, 1);
  // The stream's task id is the agent's own; the platform's id is kept beside it and is the one
  // used in reports.
  EXPECT_EQ(task->PlatformTaskID, "plt-task-1");
  EXPECT_EQ(h::GetTaskMeta(*task).request, origin);

  // RECEIVED (no status given), then DONE: stored status, reported under the platform's task
  // on the command's own topic, and the task is deleted.
  ASSERT_TRUE(sa1.Answer(ra.task_id(), std::nullopt));
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] {
        auto t = ReadTask(ra.task_id());
        return t && t->Status == "RECEIVED";
      },
      15s));
  // The first session to answer takes the task, and its token is recorded in it. Later answers are
  // checked against this.
  EXPECT_EQ(ReadTask(ra.task_id())->SID, a.token);
  auto statuses = cloud.WaitFor(2);
  ASSERT_EQ(statuses.size(), 2u);
  // Sent by the relay itself as soon as the task is queued, before any application has answered;
  // the second one stems from RECEIVED.
  EXPECT_EQ(statuses[0].Status, "executing") << "queued";
  EXPECT_EQ(statuses[0].TaskID, "plt-task-1");
  EXPECT_EQ(statuses[1].Status, "executing");
  EXPECT_EQ(statuses[1].TaskID, "plt-task-1");
  EXPECT_EQ(statuses[1].CommonRequest, origin);

  // The other session's answer is ignored now that the task belongs to the first.
  ASSERT_TRUE(sb.Answer(ra.task_id(), sa::ERROR));
  ASSERT_TRUE(sa1.Answer(ra.task_id(), sa::DONE));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !ReadTask(ra.task_id()); }, 15s));
  statuses = cloud.WaitFor(3);
  ASSERT_EQ(statuses.size(), 3u) << "one report for DONE, none for the ignored answer";
  EXPECT_EQ(statuses[2].Status, "done");
  EXPECT_EQ(statuses[2].TaskID, "plt-task-1");
  EXPECT_EQ(statuses[2].CommonRequest, origin);
  EXPECT_FALSE(rig_.Log().Has("\"Status\":\"ERROR\""));

  // The other application saw nothing.
  so.ctx->TryCancel();
  sa::TaskRequest none;
  EXPECT_FALSE(so.Read(&none));
}

// Answers on one stream are handled in order: once the stream's answer without a task id has
// been logged, everything it sent before it has been handled.
void Settle(Stream& s, Rig& rig) {
  // Counted before writing, so a line left by an earlier call of this helper cannot end the wait
  // too soon.
  const size_t before = rig.Log().Matching("не содержит TaskID").size();
  ASSERT_TRUE(s.rw->Write(sa::TaskResponse{}));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig.Log().Matching("не содержит TaskID").size() > before; }, 15s));
}

// Picks the statuses of one task and keeps their order, so a single collector can serve several
// tasks in one test.
std::vector<bus::TaskStatus> For(const std::vector<bus::TaskStatus>& all, const std::string& taskID) {
  std::vector<bus::TaskStatus> out;
  for (const auto& st : all) {
    if (st.TaskID == taskID) out.push_back(st);
  }
  return out;
}

TEST_F(AppServerTest, OnlyASessionOfTheTasksApplicationMayAnswerIt) {
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  App other = Registered(true, "other");
  App connected(rig_.NewChannel());  // Connect only: bound to no application
  ASSERT_TRUE(connected.Connect("kassa").ok());
  Stream sa1(a, a.token), so(other, other.token), sc(connected, connected.token);
  ASSERT_TRUE(WaitStreams(3));
  Import("uid-1", "{}");
  sa::TaskRequest r;
  ASSERT_TRUE(sa1.Read(&r));
  ASSERT_TRUE(WaitStored(r.task_id()));

  // Writing succeeds even for an answer that will be refused: the stream gives the client no sign
  // of it, so the effect is checked in the store and on the status topic.
  ASSERT_TRUE(sc.Answer(r.task_id(), sa::DONE));
  ASSERT_TRUE(so.Answer(r.task_id(), sa::ERROR, "чужой ответ"));
  // Both streams are settled before the checks; otherwise an unchanged task could simply mean that
  // the answers had not been handled yet.
  Settle(sc, rig_);
  Settle(so, rig_);
  auto task = ReadTask(r.task_id());
  ASSERT_TRUE(task.has_value()) << "refused answers delete nothing";
  EXPECT_EQ(task->Status, "accepted");
  // A refused answer must not claim the task either, or the rightful session would be locked out.
  EXPECT_EQ(task->SID, "");
  auto seen = cloud.Now();
  ASSERT_EQ(seen.size(), 1u) << "the platform hears only the relay's own status";
  EXPECT_EQ(seen[0].Status, "executing");

  // The platform's own tasks (stored without an application) are nobody's to answer.
  bus::Publish(rig_.Bus(), bus::kAppAppTaskWrite,
               bus::Task{.ID = "plt-export-1", .Status = "accepted", .TaskType = 1, .Data = bus::ToBytes("{}")});
  // The session is verified and its stream is open, but the task's data names no application, so
  // nothing matches.
  ASSERT_TRUE(sa1.Answer("plt-export-1", sa::DONE));
  Settle(sa1, rig_);
  EXPECT_TRUE(ReadTask("plt-export-1").has_value());
  EXPECT_EQ(cloud.Now().size(), 1u);

  // Bound to the application after its stream opened, the session may answer.
  ASSERT_TRUE(connected.Authenticate(a.instanceID).ok());
  ASSERT_TRUE(sc.Answer(r.task_id(), sa::DONE));
  seen = cloud.WaitFor(2);
  // The relay's "executing" and this verdict; the refused answers left no trace.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Status, "done");
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !ReadTask(r.task_id()); }, 15s));
}

// What the platform hears of each sequence of answers on a stream, after the relay's own
// "executing": all under the platform's task id.
TEST_F(AppServerTest, AnswersReachThePlatformAsTheApplicationsVerdictOnce) {
  struct Answer {
    // Left empty, the status field is not set in the message at all, which differs from sending a
    // value.
    std::optional<sa::Status> status;
    std::string error;
  };
  // Leaves out the relay's opening "executing", which is why the comparison below starts at got[i
  // + 1].
  struct Want {
    std::string status;
    std::string error;
  };
  // The "nothing after an error" row shows two separate rules: the platform hears only the first
  // verdict, yet the later DONE still removes the stored task. An error alone keeps the task, and
  // so does PENDING, which is not reported.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<Want> want;
    bool storedAfter;  // the task is still stored once every answer is handled
  } cases[] = {
      {"no status is RECEIVED", {{std::nullopt, ""}}, {{"executing", ""}}, true},
      {"received, processing", {{sa::RECEIVED, ""}, {sa::PROCESSING, ""}}, {{"executing", ""}, {"executing", ""}}, true},
      {"pending tells nothing", {{sa::PENDING, ""}}, {}, true},
      {"done", {{sa::PROCESSING, ""}, {sa::DONE, ""}}, {{"executing", ""}, {"done", ""}}, false},
      {"error with its text", {{sa::ERROR, "нет бумаги в принтере"}}, {{"error", "нет бумаги в принтере"}}, true},
      {"error without a message", {{sa::ERROR, ""}}, {{"error", ""}}, true},
      {"nothing after an error", {{sa::ERROR, "сбой"}, {sa::PROCESSING, ""}, {sa::DONE, ""}}, {{"error", "сбой"}}, false},
      {"an unknown status still works", {{static_cast<sa::Status>(7), ""}}, {{"executing", ""}}, true},
  };
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  Stream s(a, a.token);
  ASSERT_TRUE(WaitStreams(1));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform id for each case, T-1, T-2 and so on, keeps the reports apart although all
    // cases share one stream and one collector.
    const std::string platformID = "T-" + std::to_string(++n);
    Import("uid-1", "{}", platformID);
    sa::TaskRequest r;
    ASSERT_TRUE(s.Read(&r));
    // An answer sent before the task is stored would be dropped and its expected reports would
    // never come.
    ASSERT_TRUE(WaitStored(r.task_id()));
    for (const auto& ans : c.answers) ASSERT_TRUE(s.Answer(r.task_id(), ans.status, ans.error));
    // Once this returns, the answers above have been handled, so the collector can be read without
    // waiting for a number of statuses.
    Settle(s, rig_);
    auto got = For(cloud.Now(), platformID);
    // The expected reports plus the relay's own.
    ASSERT_EQ(got.size(), c.want.size() + 1);
    EXPECT_EQ(got[0].Status, "executing");
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got[i + 1].Status, c.want[i].status) << i;
      EXPECT_EQ(got[i + 1].Error, c.want[i].error) << i;
      EXPECT_EQ(got[i + 1].CommonRequest.Service, "plt.config");
    }
    EXPECT_TRUE(For(cloud.Now(), r.task_id()).empty()) << "never under the agent's own id";
    // The stored task answers as before: updated with the last status, deleted on DONE.
    if (c.storedAfter) {
      ASSERT_TRUE(tests::support::WaitUntil([&] { return ReadTask(r.task_id()).has_value(); }, 15s));
    } else {
      ASSERT_TRUE(tests::support::WaitUntil([&] { return !ReadTask(r.task_id()); }, 15s));
    }
  }
  // The two answers after the error: one warning, the other for debugging.
  EXPECT_EQ(rig_.Log().Matching("итоговый статус").size(), 2u);
  const auto warned = rig_.Log().Messages("warn");
  EXPECT_EQ(std::ranges::count_if(warned, [](const std::string& m) { return m.find("итоговый статус") != m.npos; }),
            1);
}

// Two streams of one application: once one has given the verdict, the other's later answer is
// logged and dropped.
TEST_F(AppServerTest, AVerdictOnOneStreamEndsTheReportsOfTheOther) {
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  App b = SecondSession(a);
  Stream sa1(a, a.token), sb(b, b.token);
  ASSERT_TRUE(WaitStreams(2));
  Import("uid-1", "{}");
  sa::TaskRequest ra, rb;
  ASSERT_TRUE(sa1.Read(&ra));
  ASSERT_TRUE(sb.Read(&rb));
  ASSERT_TRUE(WaitStored(ra.task_id()));
  // The order across two streams is not given by itself. Settling this one before b answers makes
  // sure the error is the first verdict.
  ASSERT_TRUE(sa1.Answer(ra.task_id(), sa::ERROR, "отказ"));
  Settle(sa1, rig_);
  ASSERT_TRUE(sb.Answer(ra.task_id(), sa::DONE));
  Settle(sb, rig_);
  auto got = cloud.Now();
  // The relay's "executing" and the error; b's DONE adds nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, "error");
  EXPECT_EQ(got[1].Error, "отказ");
  EXPECT_EQ(rig_.Log().Count("warn", "Ответ DONE на задание " + ra.task_id() +
                                         " не передан в облако: итоговый статус \"error\" уже отправлен"),
            1);
  auto task = ReadTask(ra.task_id());
  ASSERT_TRUE(task.has_value()) << "the other session's answer changes nothing";
  // Status keeps the application's word as it was answered, Reported the final status already sent
  // to the platform. The second is the mark that stops later reports, from whichever session they
  // come.
  EXPECT_EQ(task->Status, "ERROR");
  EXPECT_EQ(task->Reported, "error");
}

// What a task keeps is enough to route its answers: a task stored by an earlier run of the
// agent, and one stored before the platform's id was kept.
TEST_F(AppServerTest, StoredTasksAreReportedFromWhatTheyKeep) {
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  Stream s(a, a.token);
  ASSERT_TRUE(WaitStreams(1));
  const bus::CommonRequest origin{.AppID = "uid-1", .Service = "plt.config", .TaskName = "config_import"};
  sa::TaskRequest req;
  req.set_task_id("stored-1");
  req.set_task_type(sa::CONFIGURATION_IMPORT);
  // The task data holds both the request for the application and the origin needed to route its
  // answers, so nothing beyond the stored record is required.
  const auto data = bus::ToBytes(h::EncodeTaskData(req, h::TaskMeta{a.instanceID, origin}));
  bus::Publish(rig_.Bus(), bus::kAppAppTaskWrite,
               bus::Task{.ID = "stored-1", .Status = "accepted", .TaskType = 1, .Data = data, .PlatformTaskID = "P-9"});
  // The form an older agent wrote: no platform id, no reported mark.
  ASSERT_TRUE(rig_.Store().Put(storage::Key{app::kBucketTasks, "stored-2"},
                               nlohmann::json{{"ID", "stored-2"}, {"Status", "accepted"}, {"SID", ""}, {"TaskType", 1},
                                              {"Data", agent::helpers::EncodeBase64(data)}},
                               app::kTaskTTL, false));
  ASSERT_TRUE(s.Answer("stored-1", sa::ERROR, "сбой"));
  ASSERT_TRUE(s.Answer("stored-2", sa::DONE));
  Settle(s, rig_);
  auto got = cloud.Now();
  // No import took place, so there is no opening "executing" from the relay; each answer gives one
  // report.
  ASSERT_EQ(got.size(), 2u);
  // The answer named the task "stored-1", but the report goes out under the platform's id kept in
  // the record.
  EXPECT_EQ(got[0].TaskID, "P-9");
  EXPECT_EQ(got[0].Status, "error");
  EXPECT_EQ(got[0].Error, "сбой");
  EXPECT_EQ(got[0].CommonRequest, origin);
  // Nothing to match it with at the platform: reported as it always was.
  EXPECT_EQ(got[1].TaskID, "stored-2");
  EXPECT_EQ(got[1].Status, "executing");
  // Even without a platform id, DONE removes the task as usual.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !ReadTask("stored-2"); }, 15s));
}

// A store that keeps none of the relay's writes (a full one): the task it answers with never has
// the final-status mark, yet the platform hears the verdict once, with the application's text cut
// to its bound; the later answers make one warning, the rest go to the debug level.
TEST(AnswersOnAFullStore, TheVerdictGoesOutOnce) {
  Rig rig(false);
  Scripted scripted(rig.Bus(), Script{});
  ASSERT_TRUE(rig.WaitServing());
  sa::TaskRequest req;
  req.set_task_id("t-1");
  req.set_task_type(sa::CONFIGURATION_IMPORT);
  // The record handed out below stays "accepted" and unmarked for the whole test, whatever the
  // server tries to write. Once the error is sent, the server has to remember by itself that the
  // verdict is out.
  const bus::Task stored{.ID = "t-1", .Status = "accepted", .TaskType = 1,
                         .Data = bus::ToBytes(h::EncodeTaskData(req, h::TaskMeta{"inst", {.AppID = "uid-1"}})),
                         .PlatformTaskID = "P-1"};
  // Answers from local variables by reference, so it is unsubscribed at the end of the test before
  // they go out of scope.
  auto sub = bus::SubscribeSync(rig.Bus(), bus::kAppAppTaskStatusRequest, [&](bus::IDRequest r) {
    bus::Publish(rig.Bus(), bus::kAppAppTaskStatusResponse,
                 r.ID == stored.ID ? std::optional<bus::Task>(stored) : std::optional<bus::Task>());
  });
  Collector<bus::TaskStatus> cloud(rig.Bus(), bus::kAppCloudTaskResponse);
  App a(rig.Channel());
  // No Connect is needed: the scripted session "tok" is already bound to "inst", the application
  // named in the task's data.
  Stream s(a, "tok");
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig.Srv().Registry()->Size() == 1; }, 15s));
  std::string text;
  // Two bytes a letter; the cut at 1024 bytes keeps 512 letters.
  for (int i = 0; i < 2000; ++i) text += "ж";  // 4000 bytes, cut at a character boundary
  ASSERT_TRUE(s.Answer("t-1", sa::ERROR, text));
  ASSERT_TRUE(s.Answer("t-1", sa::ERROR, "снова"));
  ASSERT_TRUE(s.Answer("t-1", sa::DONE));
  // Four answers in all: the first is the verdict, the second gives the one warning, and the last
  // two go to the debug level.
  ASSERT_TRUE(s.Answer("t-1", sa::PROCESSING));
  Settle(s, rig);
  auto got = cloud.Now();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TaskID, "P-1");
  EXPECT_EQ(got[0].Status, "error");
  // The note about the cut is part of what the platform receives, so it can tell that the text was
  // longer.
  EXPECT_EQ(got[0].Error, text.substr(0, 1024) + "…[обрезано, всего 4000 байт]");
  const std::string late = "на задание t-1 не передан в облако: итоговый статус \"error\" уже отправлен";
  EXPECT_EQ(rig.Log().Count("warn", "Ответ ERROR " + late), 1);
  EXPECT_EQ(rig.Log().Count("debug", "Ответ DONE " + late), 1);
  EXPECT_EQ(rig.Log().Count("debug", "Ответ PROCESSING " + late), 1);
  (void)bus::Unsubscribe(rig.Bus(), sub);
}

TEST_F(AppServerTest, ImportWithoutStreamIsAnErrorNamingTheClient) {
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  // The application exists and is verified but has no stream open, so the relay can name it by its
  // instance id.
  Import("uid-1", "{}");
  auto st = cloud.WaitFor(2);
  // The task is reported as "executing" first and then as failed for want of a client.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Status, "executing");
  EXPECT_EQ(st[1].Status, "error");
  EXPECT_EQ(st[1].Error, "клиент " + a.instanceID + " не найден");
  EXPECT_EQ(st[1].CommonRequest.Service, "plt.config");

  // An AppUID nobody has never matches an unbound stream.
  App unbound(rig_.NewChannel());
  ASSERT_TRUE(unbound.Connect().ok());
  // This session has an empty application id. A lookup that finds nobody must not be taken as a
  // match for it, or the task would go to a stranger.
  Stream s(unbound, unbound.token);
  ASSERT_TRUE(WaitStreams(1));
  Import("uid-unknown", "{}", "plt-task-2");
  st = cloud.WaitFor(4);
  // Two statuses for each import; the last one belongs to the unknown AppUID and names that id, as
  // there is no instance id to name.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[3].Error, "клиент uid-unknown не найден");
  EXPECT_EQ(rig_.Log().Count("error", "клиент uid-unknown не найден"), 1);
}

TEST_F(AppServerTest, PendingTaskIsRedeliveredWithItsConfigurationOnlyToItsApplication) {
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  App other = Registered(true, "other");
  std::string taskID;
  // The queue is written on bus tasks of their own: each write asked for by a PENDING answer has
  // landed once it logged either line; a request that takes the task and puts it back has
  // emptied the queue until its put-back lands.
  const auto queueWrites = [&] {
    return rig_.Log().Count("info", "Отложенное задание " + taskID + " успешно сохранено") +
           rig_.Log().Count("info", "Отложенное задание " + taskID + " уже сохранено");
  };
  const auto queued = [&] {
    return tests::support::WaitUntil(
        [&] {
          auto keys = rig_.Store().GetKeys(app::kBucketPendingTasks);
          return keys && !keys->empty();
        },
        15s);
  };
  {
    Stream s(a, a.token);
    // The stream lives only in this block. Leaving it ends the stream, so the later redelivery has
    // to go to a new one.
    ASSERT_TRUE(WaitStreams(1));
    Import("uid-1", "{\"x\":1}");
    sa::TaskRequest r;
    ASSERT_TRUE(s.Read(&r));
    taskID = r.task_id();
    ASSERT_EQ(cloud.WaitFor(1).size(), 1u);
    ASSERT_TRUE(WaitStored(taskID));
    ASSERT_TRUE(s.Answer(taskID, sa::PENDING));
    // Reported pending twice: still one entry.
    ASSERT_TRUE(s.Answer(taskID, sa::PENDING));
    // Two PENDING answers, two writes: one stored the entry, the other found it there. Waiting for
    // both rules out a second entry landing later.
    ASSERT_TRUE(tests::support::WaitUntil([&] { return queueWrites() == 2; }, 15s)) << rig_.Log().Text();
    EXPECT_EQ(rig_.Log().Count("info", "Отложенное задание " + taskID + " успешно сохранено"), 1);
  }
  ASSERT_TRUE(WaitStreams(0));
  EXPECT_EQ(cloud.Now().size(), 1u) << "PENDING tells the platform nothing";

  // Another application's session may not take it; the task stays pending.
  Stream so(other, other.token);
  ASSERT_TRUE(WaitStreams(1));
  auto st = other.Pending();
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND) << st.error_message();
  // The request takes the task out before it knows whom it belongs to, and the return to the queue
  // may land after the reply. A further request in between would find nothing.
  ASSERT_TRUE(queued()) << "put back";

  // The owner without an open stream: Empty, and the task is still there afterwards.
  ASSERT_TRUE(a.Pending().ok());
  ASSERT_TRUE(queued()) << "put back";

  Stream s2(a, a.token);
  ASSERT_TRUE(WaitStreams(2));
  // The call itself returns Empty; the task comes down the caller's open stream.
  ASSERT_TRUE(a.Pending().ok());
  sa::TaskRequest again;
  ASSERT_TRUE(s2.Read(&again));
  EXPECT_EQ(again.task_id(), taskID);
  // The configuration is rebuilt from the stored task, as no new import was sent.
  EXPECT_EQ(again.configuration().configuration(), "{\"x\":1}");

  // Used up now (the duplicate PENDING report was not stored twice).
  st = a.Pending();
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND) << st.error_message();
}

// Requests a stream never wrote are pending again once it ends: its application reads nothing,
// so the transport's window fills and the rest waits in flight or in the queue. A later stream
// fetches every one that was not written and their verdicts reach the platform.
TEST_F(AppServerTest, RequestsAnEndedStreamNeverWroteArePendingAgain) {
  Collector<bus::TaskStatus> cloud(rig_.Bus(), bus::kAppCloudTaskResponse);
  App a = Registered(true);
  const bus::CommonRequest origin{.AppID = "uid-1", .Service = "plt.config", .TaskName = "config_import"};
  // 131072 bytes, while HTTP/2 starts with a flow-control window of 65535, so a single request
  // already overfills it when nobody reads.
  const std::string large(128 << 10, 'x');  // beyond the window of a client that reads nothing
  const std::vector<std::string> ids = {"q-1", "q-2", "q-3"};
  for (const auto& id : ids) {
    sa::TaskRequest req;
    req.set_task_id(id);
    req.set_task_type(sa::CONFIGURATION_IMPORT);
    req.mutable_configuration()->set_configuration(large);
    bus::Publish(rig_.Bus(), bus::kAppAppTaskWrite,
                 bus::Task{.ID = id, .Status = "accepted", .TaskType = 1,
                           .Data = bus::ToBytes(h::EncodeTaskData(req, h::TaskMeta{a.instanceID, origin})),
                           .PlatformTaskID = "P-" + id});
    // The pending entry holds only the id, so the task itself has to be in the store before the
    // entry is queued.
    ASSERT_TRUE(WaitStored(id));
    bus::Publish(rig_.Bus(), bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
  }
  // A bucket that cannot be read counts as empty here.
  const auto pending = [&] {
    auto keys = rig_.Store().GetKeys(app::kBucketPendingTasks);
    return keys ? keys->size() : 0;
  };
  ASSERT_TRUE(tests::support::WaitUntil([&] { return pending() == ids.size(); }, 15s));
  // Begins with all three ids; those the log shows as written are struck off after the stream
  // ends.
  std::set<std::string> unwritten(ids.begin(), ids.end());
  {
    // The stream's own connection keeps its window small: no probing that widens it.
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    App reader(::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(rig_.Port()),
                                           ::grpc::InsecureChannelCredentials(), args));
    // The stream runs on the reader's connection with a's token, while a's own calls use another
    // one, so the stalled stream does not hold them up.
    Stream s(reader, a.token);
    ASSERT_TRUE(WaitStreams(1));
    // Each call returns once its request is in the stream's queue.
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(a.Pending().ok());
    // The three entries have left the queue, so the ones counted later must have been put back.
    ASSERT_EQ(pending(), 0u);
    s.Close();
    ASSERT_TRUE(WaitStreams(0));
    // Written before the end: the application has it, nothing to hand out again.
    for (const auto& msg : rig_.Log().Messages("info")) {
      if (!msg.starts_with("Отправлено задание клиенту")) continue;
      // How many fit in the window is not fixed, so the test takes the answer from the log. The id
      // is matched with its quotes, as it stands in the logged request.
      std::erase_if(unwritten, [&](const std::string& id) { return msg.find("\"" + id + "\"") != std::string::npos; });
    }
    ASSERT_FALSE(unwritten.empty()) << "the window took every request";
  }
  // Exactly the unwritten ones return: a missing one would be lost to the application, an extra
  // one delivered twice.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return pending() == unwritten.size(); }, 15s));

  Stream s2(a, a.token);
  ASSERT_TRUE(WaitStreams(1));
  std::set<std::string> got, done;
  for (size_t i = 0; i < unwritten.size(); ++i) {
    ASSERT_TRUE(a.Pending().ok());
    sa::TaskRequest r;
    ASSERT_TRUE(s2.Read(&r));
    EXPECT_EQ(r.configuration().configuration(), large);
    got.insert(r.task_id());
    ASSERT_TRUE(s2.Answer(r.task_id(), sa::DONE));
    // Reports use the platform's ids, which carry the "P-" prefix, so a second set is needed for
    // comparison.
    done.insert("P-" + r.task_id());
  }
  // Equal sets after as many reads as there were unwritten requests mean that each arrived once.
  EXPECT_EQ(got, unwritten);
  auto seen = cloud.WaitFor(unwritten.size());
  ASSERT_EQ(seen.size(), unwritten.size());
  std::set<std::string> reported;
  for (const auto& st : seen) {
    EXPECT_EQ(st.Status, "done");
    reported.insert(st.TaskID);
  }
  EXPECT_EQ(reported, done);
  EXPECT_EQ(a.Pending().error_code(), StatusCode::NOT_FOUND) << "each put back once";
}

// A request another open stream of the application has too is not put back: the application
// got it there. Y waits in flight on a stream whose client reads nothing, X behind it; X is
// also on a second stream that read it. When the first ends, only Y is put back, and its line
// comes after the decision on X.
TEST_F(AppServerTest, ARequestAnotherOpenStreamHasIsNotPutBack) {
  App a = Registered(true);
  App b = SecondSession(a);
  const bus::CommonRequest origin{.AppID = "uid-1", .Service = "plt.config", .TaskName = "config_import"};
  // Stores a task of 128 KiB and queues it as pending, returning only when the queue write has
  // been logged, so the next Pending call is sure to find it.
  const auto pendingNow = [&](const std::string& id) {
    sa::TaskRequest req;
    req.set_task_id(id);
    req.set_task_type(sa::CONFIGURATION_IMPORT);
    req.mutable_configuration()->set_configuration(std::string(128 << 10, 'x'));
    bus::Publish(rig_.Bus(), bus::kAppAppTaskWrite,
                 bus::Task{.ID = id, .Status = "accepted", .TaskType = 1,
                           .Data = bus::ToBytes(h::EncodeTaskData(req, h::TaskMeta{a.instanceID, origin})),
                           .PlatformTaskID = "P-" + id});
    ASSERT_TRUE(WaitStored(id));
    // X is queued twice, so its first log line must not end the second wait: only a line beyond
    // this count will do.
    const size_t before = rig_.Log().Matching("Отложенное задание " + id + " ").size();
    bus::Publish(rig_.Bus(), bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
    ASSERT_TRUE(tests::support::WaitUntil(
        [&] { return rig_.Log().Matching("Отложенное задание " + id + " ").size() > before; }, 15s));
  };
  ::grpc::ChannelArguments args;
  // Keeps the transport from widening the window, so Y stays stuck in flight and X is held behind
  // it.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  App reader(::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(rig_.Port()),
                                         ::grpc::InsecureChannelCredentials(), args));
  Stream sa1(reader, a.token), sb(b, b.token);
  ASSERT_TRUE(WaitStreams(2));
  // The order matters. Y has to reach sa1 first and block it, X must queue behind, and only then
  // is X queued again for b, whose stream reads it.
  pendingNow("Y");
  ASSERT_TRUE(a.Pending().ok());
  pendingNow("X");
  ASSERT_TRUE(a.Pending().ok());
  pendingNow("X");
  ASSERT_TRUE(b.Pending().ok());
  sa::TaskRequest r;
  ASSERT_TRUE(sb.Read(&r));
  EXPECT_EQ(r.task_id(), "X");

  // Ends the stream with Y and X both undelivered on it, and the server now has to decide about
  // each.
  sa1.Close();
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] { return rig_.Log().Has("Задание Y не доставлено клиенту ******: отложено"); }, 15s));
  // Can be checked at once: the line about Y is logged after X has been decided, so nothing about
  // X is still to come.
  EXPECT_FALSE(rig_.Log().Has("Задание X не доставлено"));
}

TEST_F(AppServerTest, BadInputOnStreamsKeepsTheServerServing) {
  App a = Registered(true);
  Stream s(a, a.token);
  ASSERT_TRUE(WaitStreams(1));
  Import("uid-1", "{}");
  sa::TaskRequest r;
  ASSERT_TRUE(s.Read(&r));
  ASSERT_TRUE(WaitStored(r.task_id()));

  // An unknown status number is stored as its decimal text; a response without task id is
  // logged and skipped.
  ASSERT_TRUE(s.Answer(r.task_id(), static_cast<sa::Status>(7)));
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] {
        auto t = ReadTask(r.task_id());
        return t && t->Status == "7";
      },
      15s));
  sa::TaskResponse noID;
  ASSERT_TRUE(s.rw->Write(noID));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig_.Log().Has("не содержит TaskID"); }, 15s));

  // Over 4 MiB: refused, and the server goes on.
  {
    sa::SoftwareInfo big;
    // 5242880 bytes. The code tells where it was stopped: had Connect seen this uid, its own
    // length check would have answered INVALID_ARGUMENT.
    big.set_software_uid(std::string(5 << 20, 'x'));
    sa::SessionInfo out;
    ::grpc::ClientContext c;
    auto st = a.session->Connect(&c, big, &out);
    EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  }

  // A client that vanishes mid-stream: its entry goes, others are served.
  {
    App gone(rig_.NewChannel());
    ASSERT_TRUE(gone.Connect().ok());
    // Bound to the same application as s, so the vanished stream really is one the server might
    // deliver to.
    ASSERT_TRUE(gone.Authenticate(a.instanceID).ok());
    auto ctx = WithSession(gone.token);
    auto rw = gone.tasks->TaskRequests(ctx.get());
    ASSERT_TRUE(WaitStreams(2));
    // Cancelling drops the call without a half-close, as a client that disappears would.
    ctx->TryCancel();
    (void)rw->Finish();
  }
  // Back to one entry before the next import, so the task is not also offered to the dead stream.
  ASSERT_TRUE(WaitStreams(1));
  App fresh(rig_.NewChannel());
  EXPECT_TRUE(fresh.Connect().ok());

  // Half-closing leaves the stream open: the reader logs it, delivery goes on.
  ASSERT_TRUE(s.rw->WritesDone());
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig_.Log().Has("закрыл поток"); }, 15s));
  Import("uid-1", "{\"after\":1}", "plt-task-3");
  ASSERT_TRUE(s.Read(&r));
  EXPECT_EQ(r.configuration().configuration(), "{\"after\":1}");
}

TEST_F(AppServerTest, SecondStreamOfOneSessionReplacesTheFirstAndCleansOnlyItsOwn) {
  App a = Registered(true);
  // Held by pointer so that it can be ended in the middle of the test.
  auto first = std::make_unique<Stream>(a, a.token);
  ASSERT_TRUE(WaitStreams(1));
  // The entry is remembered because the count stays at one when a stream is replaced; only a
  // different entry under the same token shows that the second has taken over.
  auto before = rig_.Srv().Registry()->Find(a.token);
  Stream second(a, a.token);
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig_.Srv().Registry()->Find(a.token) != before; }, 15s));
  first.reset();  // the replaced stream ends: the newer entry stays
  // The first stream's cleanup has run by the time this line is logged, so the size check after it
  // would reveal a wrongly removed entry.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig_.Log().Count("info", "TaskRequests: клиент ****** отключился") >= 1; }, 15s));
  // Cleanup by token alone would have taken the second stream's entry with it.
  EXPECT_EQ(rig_.Srv().Registry()->Size(), 1u);
  Import("uid-1", "{}");
  sa::TaskRequest r;
  EXPECT_TRUE(second.Read(&r));
}

// Every store write of 50 applications at once is a synced commit, one after the other: on a
// slow disk, under a sanitizer or an emulator that takes longer than the production time-out.
TEST(LoadTest, FiftyApplicationsAtOnce) {
  auto opts = Rig::DefaultOptions();
  // Raised together with the client deadline of 60 seconds below, which stays the longer one so
  // that a slow store is reported by the server.
  opts.timings.busTimeout = 30s;
  Rig rig_(true, opts);
  ASSERT_TRUE(rig_.WaitServing());
  PlatformStandIn platform_(rig_.Bus());
  auto WaitStreams = [&](size_t n) {
    return tests::support::WaitUntil([&] { return rig_.Srv().Registry()->Size() == n; }, 60s);
  };
  auto Import = [&](const std::string& appUID, const std::string& text, const std::string& taskID) {
    bus::Publish(rig_.Bus(), bus::kCloudAppConfigWrite,
                 bus::Config{.CommonRequest = {.AppID = appUID, .Service = "plt.config", .TaskName = "config_import"},
                             .TaskID = taskID, .Config = bus::ToBytes(text)});
  };
  constexpr int kApps = 50;
  // Declared before the streams, so the streams, which were opened from these applications, are
  // destroyed first.
  std::vector<std::unique_ptr<App>> apps;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::thread> workers;
  // Guards the two vectors, which all workers append to.
  std::mutex mu;
  std::atomic<int> failures{0};
  for (int i = 0; i < kApps; ++i) {
    workers.emplace_back([&, i] {
      auto a = std::make_unique<App>(rig_.NewChannel());
      a->deadline = 60s;
      // The steps are wrapped in std::function because three different lambdas need one common
      // type to be looped over.
      for (auto step : {std::function<::grpc::Status()>([&] { return a->Connect("app" + std::to_string(i)); }),
                        std::function<::grpc::Status()>([&] { return a->Register(); }),
                        std::function<::grpc::Status()>([&] { return a->Authenticate(a->instanceID); })}) {
        // Later steps need the token or id from earlier ones, so a worker stops at its first
        // failure. It records the failure instead of asserting, since an ASSERT would leave only
        // the lambda.
        if (auto st = step(); !st.ok()) {
          ++failures;
          ADD_FAILURE() << st.error_code() << " " << st.error_message();
          return;
        }
      }
      ::grpc::ClientContext c;
      auto rw = a->session->Ping(&c);
      google::protobuf::Empty m;
      if (!rw->Write(m) || !rw->Read(&m)) ++failures;
      rw->WritesDone();
      if (!rw->Finish().ok()) ++failures;
      auto s = std::make_unique<Stream>(*a, a->token);
      // Taken only after the stream is open, so the workers do their calls truly at once and wait
      // here just for the two appends.
      std::lock_guard lk(mu);
      streams.push_back(std::move(s));
      apps.push_back(std::move(a));
    });
  }
  // After the joins the vectors are read without the lock.
  for (auto& w : workers) w.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(WaitStreams(kApps));
  // The platform's ids are uid-1..uid-50 in registration order; every application gets its own.
  for (int i = 1; i <= kApps; ++i) Import("uid-" + std::to_string(i), "{}", "t" + std::to_string(i));
  std::set<std::string> ids;
  for (auto& s : streams) {
    sa::TaskRequest r;
    // Which stream belongs to which platform id is not known here and need not be: each must
    // receive one task.
    ASSERT_TRUE(s->Read(&r));
    ids.insert(r.task_id());
  }
  // Fifty different ids; a task sent to two applications would make the set smaller.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kApps));
}

// ---- Frame ----

TEST(ServerFrame, BusyPortIsRetriedWithItsWarningThenBound) {
  const int port = tests::support::FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // On Linux a port that is bound with SO_REUSEADDR but not listening may be bound again by
  // another socket with the same option. Listening makes it truly busy.
  ASSERT_EQ(::listen(fd, 1), 0);

  auto opts = Rig::DefaultOptions();
  // A fixed short delay, independent of the attempt number, so the wait is brief and the warning's
  // "200ms" is known in advance.
  opts.retryTimeout = [](int) { return runtime::Duration(200ms); };
  Rig rig(false, opts, port);
  const std::string warn = "Порт :" + std::to_string(port) + " занят. Попытка 1 через 200ms...";
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig.Log().Count("warn", warn) == 1; }, 15s));
  // Zero means that no port is held yet, so the rig is still in its retry loop.
  EXPECT_EQ(rig.Srv().BoundPort(), 0);
  ::close(fd);
  // Closing the socket frees the port and the next attempt succeeds; nothing has to restart the
  // server.
  ASSERT_TRUE(rig.WaitServing());
  // The server publishes its port just before it logs the start: wait for the line itself.
  EXPECT_TRUE(tests::support::WaitUntil(
      [&] { return rig.Log().Has("Сервер приложений запущен :" + std::to_string(port)); }, 15s));
  App a(rig.Channel());
  Script script;
  // This rig has no store of its own, so Connect needs the scripted answers to succeed.
  Scripted answers(rig.Bus(), script);
  EXPECT_TRUE(a.Connect().ok());
}

// On Linux gRPC can share a listening port between processes through SO_REUSEPORT, which would
// split the applications between two agents. The second one has to find the port taken instead.
TEST(ServerFrame, AServingAgentKeepsTheSecondOneWaiting) {
  auto opts = Rig::DefaultOptions();
  opts.retryTimeout = [](int) { return runtime::Duration(100ms); };
  Rig first(false, opts);
  ASSERT_TRUE(first.WaitServing());
  Rig second(false, opts, first.Port());
  // The second attempt's warning shows that the retry after the first one was refused as well.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return second.Log().Count("warn", "Порт :" + std::to_string(first.Port()) +
                                                                           " занят. Попытка 2 через 100ms...") == 1; },
                                        15s));
  EXPECT_EQ(second.Srv().BoundPort(), 0);
}

TEST(ServerFrame, FirstRetryDelayReadsAsGoPrintsIt) {
  // Compared digit for digit, down to the nanosecond, so the delay must be a fixed function of the
  // attempt number with no random part.
  EXPECT_EQ(runtime::FormatDuration(agent::helpers::RetryTimeout(1)), "18.639596365s");
}

TEST(ServerFrame, StopEndsOpenStreamsWithinItsGrace) {
  auto opts = Rig::DefaultOptions();
  opts.stopGrace = 500ms;
  Rig rig(true, opts);
  ASSERT_TRUE(rig.WaitServing());
  PlatformStandIn platform(rig.Bus());
  App a(rig.Channel());
  ASSERT_TRUE(a.Connect().ok());
  Stream s(a, a.token);
  ASSERT_TRUE(tests::support::WaitUntil([&] { return rig.Srv().Registry()->Size() == 1; }, 15s));
  std::atomic<bool> stopped{false};
  // Stop blocks until the streams have ended, so it runs on its own thread while the test watches.
  std::thread stopper([&] {
    rig.Stop();
    stopped = true;
  });
  // The stream holds the stop for the grace period, then it is cancelled.
  std::this_thread::sleep_for(200ms);
  // 200 ms have passed of the 500 ms grace, so Stop must still be waiting for the open stream.
  EXPECT_FALSE(stopped.load());
  sa::TaskRequest r;
  // Blocks until the server cancels the stream at the end of the grace period, then returns false.
  EXPECT_FALSE(s.Read(&r));
  // The thread uses rig and stopped by reference, so it is joined before either goes away.
  stopper.join();
  EXPECT_TRUE(rig.Log().Has("gRPC-сервер приложений остановлен"));
}

TEST(ServerFrame, ListensOnEveryInterface) {
  Rig rig(false);
  ASSERT_TRUE(rig.WaitServing());
  std::string other;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, so the pointer is checked before its family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    // Skips the loopback range 127.x.x.x; of several other addresses the last one listed is used.
    if (std::string(buf).rfind("127.", 0) != 0) other = buf;
  }
  ::freeifaddrs(list);
  // Tested only after the list has been freed, as the skip returns from the test.
  if (other.empty()) GTEST_SKIP() << "no interface besides loopback";
  auto ch = ::grpc::CreateChannel(other + ":" + std::to_string(rig.Port()), ::grpc::InsecureChannelCredentials());
  // Connecting is enough to prove that the port answers on this address; no call is made.
  EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 5s));
}

// ---- Helpers ----

TEST(TaskHelpers, StoredTaskRoundTripsItsConfigurationAndOrigin) {
  sa::TaskRequest req;
  req.set_task_id("t-1");
  req.set_task_type(sa::CONFIGURATION_IMPORT);
  // Quotes have to be escaped inside the JSON, and the angle brackets must come back unchanged,
  // which the comparisons below check in both directions.
  req.mutable_configuration()->set_configuration("{\"a\":\"<b>\"}");
  const bus::CommonRequest origin{.AppID = "uid", .Service = "plt.config", .TaskName = "config_import"};
  const std::string data = h::EncodeTaskData(req, {"inst", origin});
  // Parsed with ordered_json because the plain type sorts its keys, and "Data" would then stand
  // before "task_id" whatever the text said.
  auto j = nlohmann::ordered_json::parse(data);
  EXPECT_EQ(j.begin().key(), "task_id");
  EXPECT_EQ(j["task_type"], 1);
  EXPECT_EQ(j["Data"]["Configuration"]["configuration"], "{\"a\":\"<b>\"}");

  const bus::Task t{.ID = "t-1", .Status = "accepted", .TaskType = 1, .Data = bus::ToBytes(data)};
  auto back = h::MapTaskRequestFromTask(t);
  EXPECT_EQ(back.task_id(), "t-1");
  EXPECT_EQ(back.task_type(), sa::CONFIGURATION_IMPORT);
  EXPECT_EQ(back.configuration().configuration(), "{\"a\":\"<b>\"}");
  // The application's instance id travels in the task data next to the configuration, and answers
  // are checked against it.
  EXPECT_EQ(h::GetTaskMeta(t).appID, "inst");
  EXPECT_EQ(h::GetTaskMeta(t).request, origin);

  struct Case {
    std::string data;
    std::string text;
  };
  // Odd stored data. The section is found at the top level and in capitals too, but
  // "configuration" holding plain text is not a section and gives nothing. Text that is not JSON,
  // and an array, give an empty configuration and an empty application id instead of an exception.
  for (const auto& c : std::vector<Case>{{"{\"CONFIGURATION\":{\"configuration\":\"top\"}}", "top"},
                                         {"not json", ""},
                                         {"{\"configuration\":\"flat\"}", ""},
                                         {"[]", ""}}) {
    bus::Task odd{.ID = "x", .TaskType = 9, .Data = bus::ToBytes(c.data)};
    SCOPED_TRACE(c.data);
    EXPECT_EQ(h::MapTaskRequestFromTask(odd).configuration().configuration(), c.text);
    EXPECT_EQ(h::GetTaskMeta(odd).appID, "");
  }
  // A number with a name in the schema gives that name, any other its decimal digits, so an
  // unknown status can still be stored and logged.
  EXPECT_EQ(h::StatusName(3), "DONE");
  EXPECT_EQ(h::StatusName(12), "12");
}

}  // namespace
}  // namespace agent::server::grpc::software::testing
