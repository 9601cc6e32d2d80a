/*
 * Adapts the token manager to the interface the link uses, and brings the connection's credentials
 * up to date before something is sent. The adapter shares ownership of the manager and forwards
 * each call, keeping no state of its own.
 */
#include "agent/internal/client/mqtt/token_source.h"

#include "agent/internal/client/mqtt/client.h"
#include "agent/internal/client/rest/auth/token_manager.h"

namespace agent::client::mqtt {

namespace {

class TokenManagerSource final : public ITokenSource {
 public:
  explicit TokenManagerSource(std::shared_ptr<rest::auth::TokenManager> tm) : tm_(std::move(tm)) {}
  runtime::Result<std::string> GetToken() override { return tm_->GetToken(); }
  std::string AUID() const override { return tm_->AUID(); }
  std::string AppUID() const override { return tm_->AppUID(); }
  void SetAppUID(const std::string& appUID) override { tm_->SetAppUID(appUID); }

 private:
  std::shared_ptr<rest::auth::TokenManager> tm_;
};

}  // namespace

std::shared_ptr<ITokenSource> TokenSourceOf(std::shared_ptr<rest::auth::TokenManager> tm) {
  return std::make_shared<TokenManagerSource>(std::move(tm));
}

runtime::Status CheckTokenAndReconnect(Client& client, ITokenSource& tokens, const logger::LoggerPtr& log,
                                       std::string_view who) {
  // Tested before the token is fetched, so a disconnected client causes no token refresh.
  if (!client.IsConnected()) {
    if (log) log->Warn().Msgf("MQTT отключен (сон/переподключение): {} реконнект отменен", who);
    return runtime::Fail("MQTT отключен");
  }
  auto token = tokens.GetToken();
  // Returned without a log line here, unlike a failed rebuild below; the caller gets the error in
  // both cases.
  if (!token) return runtime::Fail(token.error());
  auto rebuilt = client.EnsureCredentials(*token);
  if (!rebuilt) {
    if (log) log->Error().Msgf("❌ Ошибка подключения: {}", rebuilt.error().Text());
    return runtime::Fail(rebuilt.error());
  }
  return runtime::Ok();
}

}  // namespace agent::client::mqtt
