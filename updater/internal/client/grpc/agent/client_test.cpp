/*
 * Tests the client and its monitoring against an in-process gRPC server on a loopback port whose
 * behaviour each test selects. The service restart is observed through a script named systemctl,
 * put first in PATH, that writes down its arguments. The tests then compare three records: what
 * the fake agent received, what the script was called with and what the captured log holds.
 * Monitoring tests use real time with shortened spans, so their waits are tied to those spans.
 */
#include "updater/internal/client/grpc/agent/client.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "agent/internal/commonerrors/custom_error.h"
#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/test_support.h"

namespace updater::agentclient {
namespace {

using namespace std::chrono_literals;
using ::google::protobuf::Empty;
namespace fs = std::filesystem;

// A serialized google.rpc.Status carrying `details` (each an Any) as its field 3.
std::string statusDetails(const std::vector<google::protobuf::Any>& details) {
  // The message is encoded by hand, entry by entry: a tag, the length as a varint, then the bytes
  // of the Any.
  std::string out;
  for (const auto& d : details) {
    const std::string bytes = d.SerializeAsString();
    // Field 3 with wire type 2 gives 3 * 8 + 2 = 26, the byte 0x1a.
    out += static_cast<char>((3 << 3) | 2);
    size_t n = bytes.size();
    // Seven bits per byte, lowest first, with the high bit set while more follow. A length of 300
    // leaves 44 in the first byte, written 0xac, and 2 in the second. The do loop also writes the
    // single zero byte an empty entry needs.
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      out += static_cast<char>(n ? (b | 0x80) : b);
    } while (n);
    out += bytes;
  }
  return out;
}

google::protobuf::Any stringDetail(const std::string& text) {
  google::protobuf::StringValue v;
  v.set_value(text);
  google::protobuf::Any a;
  a.PackFrom(v);
  return a;
}

// A stand-in agent whose answers a test sets: statuses with details, calls that hang, ping
// streams that echo, stay silent or break.
class FakeAgent final : public pb::UpdateService::CallbackService {
 public:
  enum class PingMode { Echo, Silent, FailFirstStream };

  FakeAgent() {
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port; port_ receives it when the server starts.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeAgent() override {
    // Held calls have to be finished first, because the server's shutdown waits until their
    // reactors are done.
    Release();
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetInfoStatus(::grpc::Status st) {
    std::lock_guard lk(mu_);
    infoStatus_ = std::move(st);
  }
  void SetHang(bool hang) { hang_ = hang; }
  void SetPingMode(PingMode m) { mode_ = m; }
  int Streams() const { return streams_.load(); }
  std::vector<uint64_t> Ids() const {
    std::lock_guard lk(mu_);
    return ids_;
  }
  // Ends every held unary call.
  void Release() {
    std::vector<::grpc::ServerUnaryReactor*> held;
    {
      std::lock_guard lk(mu_);
      // The list is taken over under the lock, and the calls are finished outside it, so no
      // reactor is finished while mu_ is held. An emptied list also keeps a second Release from
      // finishing a call twice.
      held.swap(held_);
    }
    for (auto* r : held) r->Finish(::grpc::Status(::grpc::StatusCode::ABORTED, "released"));
  }

  ::grpc::ServerUnaryReactor* GetAgentInfo(::grpc::CallbackServerContext* c, const Empty*,
                                           pb::SoftwareInfo* resp) override {
    auto* r = c->DefaultReactor();
    // A hanging call is parked unfinished. The client sees its own deadline or cancel, while the
    // reactor stays in held_ until Release.
    if (hang_) {
      std::lock_guard lk(mu_);
      held_.push_back(r);
      return r;
    }
    resp->set_name("qor-agent");
    resp->set_version("9.9.9.9");
    std::lock_guard lk(mu_);
    r->Finish(infoStatus_);
    return r;
  }

  ::grpc::ServerUnaryReactor* GetOTAConnectionSettings(::grpc::CallbackServerContext* c, const Empty*,
                                                       pb::OTAConnectionSettings* resp) override {
    // Login and password share the ending "secret-1", so one search of the log finds a leak of
    // either.
    resp->set_address("mqtts://broker.example");
    resp->set_port(8883);
    resp->set_login("auid-secret-1");
    resp->set_password("token-secret-1");
    auto* r = c->DefaultReactor();
    r->Finish(::grpc::Status::OK);
    return r;
  }

  ::grpc::ServerUnaryReactor* StopRequest(::grpc::CallbackServerContext* c, const Empty*, pb::Error* resp) override {
    // The call succeeds at the gRPC level and reports its failure inside the reply, the second
    // kind of failure that Client::Stop has to handle.
    resp->set_code(7);
    resp->set_message("busy");
    auto* r = c->DefaultReactor();
    r->Finish(::grpc::Status::OK);
    return r;
  }

  ::grpc::ServerBidiReactor<pb::PingMessage, pb::PingMessage>* Ping(::grpc::CallbackServerContext*) override {
    // Streams are counted from 1, so FailFirstStream breaks the first one and lets later ones
    // echo.
    const int n = ++streams_;
    const bool fail = mode_ == PingMode::FailFirstStream && n == 1;
    // The reactor owns itself and is deleted in its OnDone.
    return new Pinger(*this, mode_ == PingMode::Silent, fail);
  }

 private:
  // Serves one ping stream as a chain of callbacks: a completed read starts a write, and the
  // completed write starts the next read. At most one operation is pending, which lets one pair of
  // message buffers be reused.
  class Pinger final : public ::grpc::ServerBidiReactor<pb::PingMessage, pb::PingMessage> {
   public:
    Pinger(FakeAgent& a, bool silent, bool fail) : a_(a), silent_(silent), fail_(fail) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      // A failed read means that the client closed its sending side or the call was cancelled;
      // either way the stream is ended.
      if (!ok) {
        Finish(::grpc::Status::OK);
        return;
      }
      {
        std::lock_guard lk(a_.mu_);
        // Recorded before the mode is looked at, so pings that get no answer are counted too.
        a_.ids_.push_back(in_.id());
      }
      if (fail_) {
        Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "agent restarting"));
        return;
      }
      if (silent_) {
        // Goes on reading without writing, which leaves the client waiting in its Read.
        StartRead(&in_);
        return;
      }
      out_.set_id(in_.id() + 1000);  // any answer will do
      out_.set_ping_direction(pb::AGENT_TO_UPDATER);
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status::CANCELLED);
        return;
      }
      // The next read waits for the write to end, since out_ must not change while it is being
      // sent.
      StartRead(&in_);
    }
    // OnDone is the last callback of a reactor, so nothing touches the object after this.
    void OnDone() override { delete this; }

   private:
    FakeAgent& a_;
    bool silent_, fail_;
    pb::PingMessage in_, out_;
  };

  // Guards infoStatus_, held_ and ids_, which the server's threads and the test share. The plain
  // switches and the stream counter are atomics instead.
  mutable std::mutex mu_;
  ::grpc::Status infoStatus_;
  std::vector<::grpc::ServerUnaryReactor*> held_;
  std::vector<uint64_t> ids_;
  std::atomic<bool> hang_{false};
  std::atomic<PingMode> mode_{PingMode::Echo};
  std::atomic<int> streams_{0};
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 0 lets debug lines through, and several tests match those.
    log_ = agent::logger::Logger::New({agent::logger::Logger::WithLevel(0), agent::logger::Logger::WithSink(sink_)});
    WriteSystemctl(0);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    setenv("PATH", ((tmp_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  std::unique_ptr<Client> NewClient(const std::string& address, Timings t = {}) {
    auto c = Client::New(address, log_, t);
    EXPECT_TRUE(c) << c.error().Text();
    // A failed creation is reported as a test failure and gives null.
    return c ? std::move(*c) : nullptr;
  }
  // The stand-in systemctl records its arguments, one call a line, and exits with `rc`.
  void WriteSystemctl(int rc) {
    ASSERT_TRUE(tests::support::WriteFile(
        tmp_ / "bin/systemctl",
        "#!/bin/sh\necho \"$@\" >> '" + (tmp_ / "calls").string() + "'\nexit " + std::to_string(rc) + "\n"));
    fs::permissions(tmp_ / "bin/systemctl", fs::perms::owner_all);
  }
  std::string Calls() const { return tests::support::ReadFile(tmp_ / "calls"); }

  // Pings every 20 ms against an allowed silence of 1 s leave room for some 50 missed answers, so
  // a slow machine does not cause a restart by itself. CallTimeout keeps its default.
  static Timings Short() {
    Timings t;
    t.PingInterval = 20ms;
    t.WatchInterval = 30ms;
    t.Timeout = 1s;
    t.RestartPause = 20ms;
    t.RestartLimit = 5s;
    return t;
  }

  tests::support::TempDir tmp_{"qor-agent-client"};
  std::string oldPath_;
  std::shared_ptr<agent::logger::CaptureSink> sink_ = std::make_shared<agent::logger::CaptureSink>();
  agent::logger::LoggerPtr log_;
  agent::runtime::Context bg_ = agent::runtime::Context::Background();
};

TEST_F(AgentClientTest, FailedCallsBecomeTheCodedErrorOfTheirFirstStringDetail) {
  FakeAgent agent;
  auto client = NewClient(agent.Address());
  // A detail of another type placed first: the search has to pass over it.
  google::protobuf::Any notAString;
  notAString.PackFrom(Empty());
  // In the last row the bytes after the tag 0x1a decode as the length 127 + 127 * 128 + 16384 =
  // 32767 with nothing behind it, so no detail is found and the code is 1001. A string detail that
  // is not JSON gives code 0 and an empty message instead.
  struct Row {
    const char* name;
    ::grpc::Status status;
    int code;
    std::string message;
  } rows[] = {
      {"coded detail", {::grpc::StatusCode::INTERNAL, "x", statusDetails({stringDetail(R"({"code":5004,"message":"x"})")})},
       5004, "x"},
      {"first string detail wins",
       {::grpc::StatusCode::INTERNAL, "y",
        statusDetails({notAString, stringDetail(R"({"Code":5005,"message":"сервис остановлен","param":"p"})"),
                       stringDetail(R"({"code":1,"message":"later"})")})},
       5005, "сервис остановлен"},
      {"undecodable detail", {::grpc::StatusCode::INTERNAL, "z", statusDetails({stringDetail("not json")})}, 0, ""},
      {"no detail", {::grpc::StatusCode::UNAVAILABLE, "down"}, 1001,
       "Неизвестный тип ошибки grpc при подключении к Агенту, проверьте доступность службы"},
      {"garbage details", {::grpc::StatusCode::INTERNAL, "g", std::string("\x1a\xff\xff\x01", 4)}, 1001,
       "Неизвестный тип ошибки grpc при подключении к Агенту, проверьте доступность службы"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    agent.SetInfoStatus(row.status);
    auto got = client->GetInfo(bg_);
    ASSERT_FALSE(got);
    const auto* coded = agent::commonerrors::AsCustomError(got.error());
    ASSERT_NE(coded, nullptr) << got.error().Text();
    EXPECT_EQ(coded->Code, row.code);
    EXPECT_EQ(coded->Message, row.message);
  }
  EXPECT_TRUE(sink_->Has("Не удалось получить информацию об Агенте: error 5004: x"));

  // The same client is used again: a failed call leaves the connection usable.
  agent.SetInfoStatus(::grpc::Status::OK);
  auto info = client->GetInfo(bg_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->version(), "9.9.9.9");
}

TEST_F(AgentClientTest, AnAbsentAgentGivesCodedError1001) {
  // No server listens on this port. Creating the client still succeeds, because the channel
  // connects only when it is used.
  auto client = NewClient("127.0.0.1:" + std::to_string(tests::support::FreePort()));
  auto got = client->GetOTAConnectionSettings(bg_);
  ASSERT_FALSE(got);
  ASSERT_NE(agent::commonerrors::AsCustomError(got.error()), nullptr);
  EXPECT_EQ(agent::commonerrors::AsCustomError(got.error())->Code, 1001);
  EXPECT_TRUE(sink_->Has("rpc error: code = Unavailable desc = ")) << "the status is kept in the debug line";
  // An address without a colon is refused before a channel is created.
  EXPECT_FALSE(Client::New("", log_));
}

TEST_F(AgentClientTest, OtaSettingsAreReturnedWholeAndLoggedWithoutTokenOrIdentifier) {
  FakeAgent agent;
  auto client = NewClient(agent.Address());
  auto got = client->GetOTAConnectionSettings(bg_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->login(), "auid-secret-1");
  EXPECT_EQ(got->password(), "token-secret-1");
  // The message's quotes appear escaped in the captured line, hence the doubled escaping here.
  EXPECT_TRUE(sink_->Has("настройки получены: address:\\\"mqtts://broker.example\\\" port:8883 login:"
                         "\\\"******\\\" password:\\\"******\\\""));
  EXPECT_FALSE(sink_->Has("secret-1"));

  // The fake's reply carries code 7 under an OK status, and the code and message must reach the
  // caller unchanged.
  auto stop = client->Stop(bg_);
  ASSERT_FALSE(stop);
  EXPECT_EQ(agent::commonerrors::AsCustomError(stop.error())->Code, 7);
  EXPECT_EQ(agent::commonerrors::AsCustomError(stop.error())->Message, "busy");
}

TEST_F(AgentClientTest, AHungCallEndsAtTheCallLimitOrWhenTheContextEnds) {
  FakeAgent agent;
  agent.SetHang(true);
  Timings t;
  // Short enough to end the hung call by the limit alone, as the background context never ends.
  t.CallTimeout = 200ms;
  auto limited = NewClient(agent.Address(), t);
  auto got = limited->GetInfo(bg_);
  ASSERT_FALSE(got);
  EXPECT_EQ(agent::commonerrors::AsCustomError(got.error())->Code, 1001);
  EXPECT_TRUE(sink_->Has("code = DeadlineExceeded"));

  // This client has the default limit of 30 s, so the cancel after 100 ms is what ends the call.
  // The logged code tells the two cases apart: DeadlineExceeded above, Canceled here.
  auto client = NewClient(agent.Address());
  auto [ctx, cancel] = agent::runtime::Context::WithCancel(bg_);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  got = client->GetInfo(ctx);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(sink_->Has("code = Canceled"));
}

TEST_F(AgentClientTest, AnAnsweringAgentKeepsTheWatchdogQuiet) {
  FakeAgent agent;
  auto client = NewClient(agent.Address(), Short());
  ASSERT_TRUE(client->StartMonitoring());
  // Three times the allowed silence: if answers did not renew the clock, a restart would show up
  // within this time.
  std::this_thread::sleep_for(Short().Timeout * 3);
  client->StopMonitoring();
  EXPECT_EQ(Calls(), "") << "no restart while the agent answers";
  const auto ids = agent.Ids();
  ASSERT_GE(ids.size(), 5u);
  // The stop may cut the last ping between its send and its answer.
  EXPECT_GE(client->PongCount(), ids.size() - 1) << "every answered ping counts";
  EXPECT_LE(client->PongCount(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i) << "ids count up from 0";
  // One stream for the whole run shows that pings share it rather than opening a new one each
  // time.
  EXPECT_EQ(agent.Streams(), 1);
  EXPECT_EQ(sink_->Count("debug", "Ping завершён по контексту"), 1);
  EXPECT_EQ(sink_->Count("debug", "watchdog завершён по контексту"), 1);
  EXPECT_FALSE(sink_->Has("Ошибка закрытия стрима")) << "a healthy stream is closed cleanly";
  EXPECT_FALSE(sink_->Has("Ошибка ping"));
}

// An agent that takes the stream and never answers: the ping task hangs in its read. The watchdog
// restarts the agent's service, cancels that read and opens a new stream, whether or not the
// restart command succeeds.
TEST_F(AgentClientTest, ASilentAgentIsRestartedAndTheHungReadIsCancelled) {
  for (int rc : {0, 3}) {
    SCOPED_TRACE(rc);
    WriteSystemctl(rc);
    std::filesystem::remove(tmp_ / "calls");
    sink_->Clear();
    FakeAgent agent;
    agent.SetPingMode(FakeAgent::PingMode::Silent);
    auto client = NewClient(agent.Address(), Short());
    ASSERT_TRUE(client->StartMonitoring());
    // The first stream delivers id 0 and hangs. A second id can arrive only after the watchdog has
    // cancelled that read and a new stream has been opened.
    ASSERT_TRUE(tests::support::WaitUntil([&] { return agent.Streams() >= 2 && agent.Ids().size() >= 2; }, 10s))
        << "the watchdog restarts the ping after the agent";
    client->StopMonitoring();
    // Just the first line is compared, since the agent stays silent and further restarts may
    // follow before the stop.
    EXPECT_EQ(Calls().substr(0, Calls().find('\n') + 1), "restart qor-agent.service\n");
    EXPECT_TRUE(sink_->Has("Не получен pong в течение "));
    // The error line must be there for exit status 3 and absent for 0.
    EXPECT_EQ(sink_->Has("Ошибка перезапуска агента: exit status 3"), rc == 3);
    const auto ids = agent.Ids();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.front(), 0u);
    EXPECT_EQ(ids.back(), ids.size() - 1) << "the ping id goes on across restarts";
    EXPECT_EQ(client->PongCount(), 0u) << "restarts reset the silence clock, they count no answer";
  }
}

TEST_F(AgentClientTest, AFailedStreamIsReopenedSoTheAgentIsNotRestarted) {
  FakeAgent agent;
  agent.SetPingMode(FakeAgent::PingMode::FailFirstStream);
  auto client = NewClient(agent.Address(), Short());
  ASSERT_TRUE(client->StartMonitoring());
  // The broken stream is replaced at the next tick, about 20 ms later, far below the 1 s of
  // silence that would restart the agent.
  std::this_thread::sleep_for(Short().Timeout * 3);
  client->StopMonitoring();
  // Exactly one reopening: the second stream echoes and is kept.
  EXPECT_EQ(agent.Streams(), 2);
  EXPECT_TRUE(sink_->Has("Ошибка ping: ошибка получения pong: rpc error: code = Unavailable desc = agent restarting"));
  EXPECT_EQ(Calls(), "") << "the agent answered on the new stream";
}

TEST_F(AgentClientTest, StartingARunningPingOrWatchdogFails) {
  FakeAgent agent;
  auto ch = Dial(agent.Address());
  ASSERT_TRUE(ch);
  // Built directly, because Client starts and stops both tasks together and this test needs them
  // one at a time.
  Monitoring m(std::shared_ptr<pb::UpdateService::Stub>(pb::UpdateService::NewStub(*ch)), log_, Short());
  ASSERT_TRUE(m.StartPing());
  auto again = m.StartPing();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "ping уже запущен");
  // The first ping task must carry on after the refused second start.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return agent.Ids().size() >= 3; }, 10s));
  EXPECT_EQ(agent.Streams(), 1) << "the refused start opened nothing";
  ASSERT_TRUE(m.StartWatchdog());
  auto twice = m.StartWatchdog();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "watchdog уже запущен");
  m.stopWatchdog();
  m.stopPing();
  // Stopped, both start again.
  EXPECT_TRUE(m.StartPing());
  // Both tasks are left running here, and the destructor of m stops them before the fake agent
  // goes.
  EXPECT_TRUE(m.StartWatchdog());
}

}  // namespace
}  // namespace updater::agentclient
