#pragma once
// The updater's link to the agent: the connection, the calls of the agent's updater service with
// their failures turned into coded errors, and the monitoring that pings the agent and restarts
// its system service when it stays silent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "agent/pkg/grpcstatus/grpcstatus.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"
#include "agent/proto/updater_agent/updater_agent.grpc.pb.h"
#include "updater/pkg/helpers/mutex_var.h"

namespace updater::agentclient {

namespace pb = ::updater_agent;
using Clock = std::chrono::steady_clock;

// The agent's system service, restarted when it stops answering.
inline constexpr const char* kAgentService = "qor-agent";

struct Timings {
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds WatchInterval = std::chrono::seconds(30);
  // Silence longer than this restarts the agent.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(120);
  // Pause after a restart before the ping starts again.
  std::chrono::nanoseconds RestartPause = std::chrono::seconds(5);
  // Limit of the restart command.
  std::chrono::nanoseconds RestartLimit = std::chrono::seconds(30);
  // Limit of one call of the client: an agent that accepts a call and never answers must not
  // hold an update check for ever.
  std::chrono::nanoseconds CallTimeout = std::chrono::seconds(30);
};

// A status in the form Go's gRPC prints it: "rpc error: code = Unavailable desc = ...".
using agent::grpcstatus::StatusText;

// The coded error of a failed call: the CustomError carried as JSON in the first string detail
// of the status; without one, coded error 1001.
agent::runtime::Error parseError(const ::grpc::Status& st);

// A plain (no transport security) connection to "host:port", made on first use.
agent::runtime::Result<std::shared_ptr<::grpc::Channel>> Dial(const std::string& address);

// The ping stream and its watchdog.
class Monitoring {
 public:
  Monitoring(std::shared_ptr<pb::UpdateService::Stub> client, agent::logger::LoggerPtr log, Timings t = {},
             std::string service = kAgentService);
  ~Monitoring();
  Monitoring(const Monitoring&) = delete;
  Monitoring& operator=(const Monitoring&) = delete;

  agent::runtime::Status StartPing();
  agent::runtime::Status StartWatchdog();
  void stopPing();
  void stopWatchdog();
  agent::runtime::Status restartPing();

  // The id of the next ping (tests).
  uint64_t NextPingID() const { return pingID.load(); }
  // Answers received so far: grows only when the agent really answers (a restart resets the
  // silence clock but adds nothing here), so a caller can tell whether it answered since a moment.
  uint64_t PongCount() const { return pongs.load(); }

 private:
  void runPing(agent::runtime::Context ctx);
  void runWatchdog(agent::runtime::Context ctx);

  std::shared_ptr<pb::UpdateService::Stub> client;
  agent::logger::LoggerPtr log;
  // Written by the ping task only; atomic so that tests may read it.
  std::atomic<uint64_t> pingID{0};
  std::atomic<uint64_t> pongs{0};

  std::mutex pingMu_;  // the ping task's context, cancel and thread
  agent::runtime::Context pingCtx = agent::runtime::Context::Background();
  agent::runtime::CancelFunc pingCancel;
  std::thread wgPing;

  std::mutex watchdogMu_;
  agent::runtime::Context watchdogCtx = agent::runtime::Context::Background();
  agent::runtime::CancelFunc watchdogCancel;
  std::thread wgWatchdog;

  helpers::MutexVar<Clock::time_point> lastPongTime;
  Timings t_;
  std::string service_;
};

class Client {
 public:
  // Opens the connection; the agent need not be up yet.
  static agent::runtime::Result<std::unique_ptr<Client>> New(const std::string& address, agent::logger::LoggerPtr log,
                                                             Timings t = {});

  agent::runtime::Result<pb::SoftwareInfo> GetInfo(const agent::runtime::Context& ctx);
  agent::runtime::Result<pb::OTAConnectionSettings> GetOTAConnectionSettings(const agent::runtime::Context& ctx);
  // Asks the agent to stop (the updater's own flow never does).
  agent::runtime::Status Stop(const agent::runtime::Context& ctx);

  agent::runtime::Status StartMonitoring();
  void StopMonitoring();
  // Pings the agent has answered since the monitoring was built.
  uint64_t PongCount() const { return agentMonitoring->PongCount(); }

 private:
  Client() = default;
  // Runs one call bound to the context (its cancel and deadline) and to the call limit.
  ::grpc::Status invoke(const agent::runtime::Context& ctx,
                        const std::function<::grpc::Status(::grpc::ClientContext*)>& call) const;
  // The coded error of a failed call, logged with the warning (one "{}" for the error).
  agent::runtime::Error failed(const char* method, const ::grpc::Status& st, std::string_view warning) const;

  agent::logger::LoggerPtr log;
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<pb::UpdateService::Stub> client;
  std::unique_ptr<Monitoring> agentMonitoring;
  Timings t_;
};

}  // namespace updater::agentclient
