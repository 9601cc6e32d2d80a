/*
 * Runs the updater's real client against the agent's real gRPC endpoint over loopback, in one
 * process. Values stored through AgentSide go over the event bus to the data service and its
 * store, and the client then asks for them by RPC. A fake systemctl placed first in PATH records
 * its calls, which shows whether the updater tried to restart the agent. Each side logs to its own
 * capture sink, and the tests read those to see what happened inside.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/commonerrors/custom_error.h"
#include "agent/internal/server/grpc/updater/server.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/test_support.h"
#include "updater/internal/client/grpc/agent/client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agent::server::updater::Server;
using updater::agentclient::Client;
using updater::agentclient::Timings;

// The agent's endpoint as the agent runs it: the real data service on a real store behind it.
class AgentSide {
 public:
  // Wires up everything except the endpoint, which Start creates. A store that cannot be opened
  // throws, since a constructor has no result to return.
  AgentSide(const std::string& dir, int port, agent::logger::LoggerPtr log) : log_(std::move(log)) {
    cnf_ = agent::config::NewConfig(nullptr, dir + "/config.yml");
    // This is a copy of the settings, so the new port takes effect only through UpdateSettings
    // below.
    auto c = cnf_->GetSettings();
    c.QORUPort = port;
    cnf_->UpdateSettings(c);
    auto st = agent::storage::NewBoltStorage(dir + "/storage.db", {agent::app::kBucketCommon}, nullptr, {});
    if (!st) throw std::runtime_error(st.error().Text());
    st_ = *st;
    st_->SetSecretKey("test-secret");
    eb_ = std::make_shared<agent::bus::EventBus>(log_);
    ds_ = std::make_unique<agent::app::DataService>(cnf_, st_, eb_, log_);
    // Subscribing here, before any Store call, gives the published parameters a receiver.
    ds_->subscribe();
  }
  // The endpoint goes first because its requests need the data service, then the data service
  // because it uses the store, and the store is closed last.
  ~AgentSide() {
    Stop();
    ds_.reset();
    (void)st_->Close();
  }

  // Only publishes the write. The tests read the value back without waiting, so they rely on the
  // write taking effect before the next request is answered.
  void Store(const std::string& key, const std::string& value) {
    agent::bus::Publish(*eb_, agent::bus::kAnyAppParamWrite, agent::bus::Param{.Key = key, .Value = value});
  }
  // Starts the endpoint (again after a Stop, as a restarted agent would).
  bool Start() {
    // Every start needs a new context and server, because Stop cancels the one and destroys the
    // other. The store and bus carry over, so stored values survive a restart.
    std::tie(ctx_, cancel_) = agent::runtime::Context::WithCancel(agent::runtime::Context::Background());
    server_ = Server::NewServer(ctx_, eb_, cnf_, log_, {.stopGrace = 0ms});
    if (!server_->Listen()) return false;
    // The thread gets the plain pointer, so it never reads server_ itself. Call Stop before
    // another Start: assigning to a thread that is still joinable ends the process.
    waiter_ = std::thread([s = server_.get()] { s->Wait(); });
    return true;
  }
  void Stop() {
    if (cancel_) cancel_();
    // The join must precede the reset, as the thread is still inside the server's Wait. After a
    // failed Listen there is no thread, and the check skips the join.
    if (waiter_.joinable()) waiter_.join();
    server_.reset();
  }

 private:
  agent::logger::LoggerPtr log_;
  agent::config::IConfigPtr cnf_;
  agent::storage::StoragePtr st_;
  std::shared_ptr<agent::bus::EventBus> eb_;
  std::unique_ptr<agent::app::DataService> ds_;
  agent::runtime::Context ctx_ = agent::runtime::Context::Background();
  agent::runtime::CancelFunc cancel_;
  std::unique_ptr<Server> server_;
  std::thread waiter_;
};

class UpdaterAgentLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tests::support::WriteFile(tmp_ / "bin/systemctl",
                                          "#!/bin/sh\necho \"$@\" >> '" + (tmp_ / "calls").string() + "'\n"));
    fs::permissions(tmp_ / "bin/systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    oldPath_ = path != nullptr ? path : "";
    setenv("PATH", ((tmp_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    agent_ = std::make_unique<AgentSide>(tmp_.Str(), port_, agentLog_);
  }
  void TearDown() override {
    agent_.reset();
    setenv("PATH", oldPath_.c_str(), 1);
  }

  // Uses EXPECT because ASSERT can only be used in functions that return void.
  std::unique_ptr<Client> Connect(Timings t = {}) {
    auto c = Client::New("127.0.0.1:" + std::to_string(port_), updaterLog_, t);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  tests::support::TempDir tmp_{"qor-link"};
  std::string oldPath_;
  // Chosen once per test, so a restarted agent listens where the existing client still tries to
  // connect.
  int port_ = tests::support::FreePort();
  // The sinks must be declared before the loggers, whose initialisers use them.
  std::shared_ptr<agent::logger::CaptureSink> agentSink_ = std::make_shared<agent::logger::CaptureSink>();
  std::shared_ptr<agent::logger::CaptureSink> updaterSink_ = std::make_shared<agent::logger::CaptureSink>();
  agent::logger::LoggerPtr agentLog_ = agent::logger::Logger::New(
      {agent::logger::Logger::WithLevel(0), agent::logger::Logger::WithSink(agentSink_)});
  agent::logger::LoggerPtr updaterLog_ = agent::logger::Logger::New(
      {agent::logger::Logger::WithLevel(0), agent::logger::Logger::WithSink(updaterSink_)});
  std::unique_ptr<AgentSide> agent_;
  agent::runtime::Context bg_ = agent::runtime::Context::Background();
};

TEST_F(UpdaterAgentLinkTest, TheUpdaterReadsTheAgentsInfoAndItsCurrentOtaToken) {
  ASSERT_TRUE(agent_->Start());
  auto client = Connect();
  auto info = client->GetInfo(bg_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->name(), "qor-agent");
  EXPECT_EQ(info->version(), "0.2.2.0");

  agent_->Store("auid", "auid-7");
  agent_->Store("token", "token-old");
  auto ota = client->GetOTAConnectionSettings(bg_);
  ASSERT_TRUE(ota) << ota.error().Text();
  EXPECT_EQ(ota->login(), "auid-7");
  EXPECT_EQ(ota->password(), "token-old");
  agent_->Store("token", "token-new");
  ota = client->GetOTAConnectionSettings(bg_);
  ASSERT_TRUE(ota);
  EXPECT_EQ(ota->password(), "token-new") << "the token is asked afresh at every call";
  // The prefix "token-" matches both the old and the new token, so one check covers the two.
  EXPECT_FALSE(updaterSink_->Has("token-") || updaterSink_->Has("auid-7"));

  // The agent does not implement a stop: no coded detail, so coded error 1001.
  auto stop = client->Stop(bg_);
  ASSERT_FALSE(stop);
  EXPECT_EQ(agent::commonerrors::AsCustomError(stop.error())->Code, 1001);
  EXPECT_TRUE(updaterSink_->Has("StopRequest: rpc error: code = Unimplemented desc = method StopRequest not implemented"));
}

TEST_F(UpdaterAgentLinkTest, AnAgentRestartedByItsServiceIsNotRestartedAgain) {
  ASSERT_TRUE(agent_->Start());
  Timings t;
  t.PingInterval = 20ms;
  t.WatchInterval = 50ms;
  // Room for the agent's restart and the channel's reconnection back-off on an emulated run.
  t.Timeout = 5s;
  t.RestartPause = 20ms;
  auto client = Connect(t);
  ASSERT_TRUE(client->StartMonitoring());
  // Waits for a running stream, so that the stop below really interrupts one.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return agentSink_->Count("info", "Ping stream started") == 1; }, 5s));

  // The agent goes away and comes back on its own (systemd restarted it).
  agent_->Stop();
  ASSERT_TRUE(agent_->Start());
  // The sink keeps the lines of both server runs, so the second stream brings the count to 2.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return agentSink_->Count("info", "Ping stream started") == 2; }, 10s))
      << "the updater reopens its ping stream";
  // Past the time the watchdog would have acted on the silence around the restart.
  std::this_thread::sleep_for(t.Timeout + 1s);
  client->StopMonitoring();
  // The fake systemctl creates this file on its first call, so empty content means it was not run
  // at any time, including the 6 s wait.
  EXPECT_EQ(tests::support::ReadFile(tmp_ / "calls"), "") << "no restart of an agent that answers";
  // Proves that the updater did notice the interruption, so the missing restart is not due to idle
  // monitoring.
  EXPECT_TRUE(updaterSink_->Has("Ошибка ping: "));
}

}  // namespace
