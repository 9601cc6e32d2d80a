#include "agent/internal/client/rest/auth/token_manager.h"

namespace agent::client::rest::auth {

// WIP: the operations below are placeholders until the next commit; only the API is final.
TokenManager::TokenManager(runtime::Context ctx, std::shared_ptr<IClient> client, std::shared_ptr<bus::EventBus> eb,
                           logger::LoggerPtr log)
    : TokenManager(std::move(ctx), std::move(client), std::move(eb), std::move(log), Timings{}) {}
TokenManager::TokenManager(runtime::Context ctx, std::shared_ptr<IClient> client, std::shared_ptr<bus::EventBus> eb,
                           logger::LoggerPtr log, Timings timings)
    : ctx_(ctx), clientREST_(std::move(client)), eb_(std::move(eb)), log_(std::move(log)), t_(std::move(timings)),
      sleepResetCh_(std::make_unique<runtime::Chan<Duration>>(1)), timeoutChangedCh_(std::make_unique<SignalChan>(1)),
      ttlCh_(std::make_unique<SignalChan>(1)) {
  std::tie(ctx_, cancel_) = runtime::Context::WithCancel(ctx);
}
TokenManager::~TokenManager() {
  cancel_();
  if (poller_.joinable()) poller_.join();
}
runtime::Status TokenManager::Init() { return runtime::Fail("not implemented yet"); }
runtime::Result<std::string> TokenManager::GetToken() { return runtime::Fail("not implemented yet"); }
void TokenManager::StartTimeoutPollingOnStart() {}
void TokenManager::SetTimeoutChannel() { (void)timeoutChangedCh_->TrySend(Signal{}); }
void TokenManager::SetTTLChannel() { (void)ttlCh_->TrySend(Signal{}); }
std::string TokenManager::AUID() const {
  std::lock_guard lk(idMu_);
  return auid_;
}
std::string TokenManager::AppUID() const {
  std::lock_guard lk(idMu_);
  return appUID_;
}
std::string TokenManager::SessionID() const {
  std::lock_guard lk(idMu_);
  return sessionID_;
}
TokenManager::ParamRead TokenManager::readParam(std::string_view) const { return {}; }
std::optional<int64_t> TokenManager::readInt64FromBolt(std::string_view) const { return std::nullopt; }
std::optional<std::string> TokenManager::readStringFromBolt(std::string_view) const { return std::nullopt; }

}  // namespace agent::client::rest::auth
