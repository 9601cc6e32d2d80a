/*
 * Adapts the gRPC client to the interface the update logic works with. The logic calls the
 * connector with an address and gets back a shared adapter that owns one client. Calls are
 * forwarded to that client, replies are copied field by field into the logic's plain structs, and
 * a failed call's error is passed on unchanged.
 */
#include "updater/internal/app/agent_link.h"

#include "updater/internal/client/grpc/agent/client.h"

namespace updater::app {

namespace {

class GrpcAgent final : public logic::IAgentClient {
 public:
  explicit GrpcAgent(std::unique_ptr<agentclient::Client> c) : c_(std::move(c)) {}

  agent::runtime::Result<logic::AgentSoftwareInfo> GetInfo(const agent::runtime::Context& ctx) override {
    auto info = c_->GetInfo(ctx);
    if (!info) return agent::runtime::Fail(info.error());
    return logic::AgentSoftwareInfo{info->name(), info->path(), info->log_path(), info->version()};
  }
  agent::runtime::Result<logic::AgentOtaSettings> GetOTAConnectionSettings(const agent::runtime::Context& ctx) override {
    auto s = c_->GetOTAConnectionSettings(ctx);
    if (!s) return agent::runtime::Fail(s.error());
    return logic::AgentOtaSettings{s->address(), static_cast<int32_t>(s->port()), s->login(), s->password()};
  }
  agent::runtime::Status StartMonitoring() override { return c_->StartMonitoring(); }
  void StopMonitoring() override { c_->StopMonitoring(); }
  uint64_t PongCount() const override { return c_->PongCount(); }

 private:
  std::unique_ptr<agentclient::Client> c_;
};

}  // namespace

logic::AgentConnector GrpcAgentConnector() {
  return [](const std::string& address, const logic::MonitoringTimings& timings, const agent::logger::LoggerPtr& log)
             -> agent::runtime::Result<std::shared_ptr<logic::IAgentClient>> {
    // Three spans come from the logic; RestartPause, RestartLimit and CallTimeout keep the
    // defaults of agentclient::Timings.
    agentclient::Timings t;
    t.PingInterval = timings.PingInterval;
    t.WatchInterval = timings.WatchInterval;
    t.Timeout = timings.Timeout;
    auto c = agentclient::Client::New(address, log, t);
    if (!c) return agent::runtime::Fail(c.error());
    // The client moves into the adapter, so its connection and monitoring live until the last
    // shared pointer goes.
    return std::shared_ptr<logic::IAgentClient>(std::make_shared<GrpcAgent>(std::move(*c)));
  };
}

}  // namespace updater::app
