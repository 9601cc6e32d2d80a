#include "agent/internal/client/mqtt/token_source.h"

#include "agent/internal/client/rest/auth/token_manager.h"

namespace agent::client::mqtt {

namespace {

class TokenManagerSource final : public ITokenSource {
 public:
  explicit TokenManagerSource(std::shared_ptr<rest::auth::TokenManager> tm) : tm_(std::move(tm)) {}
  runtime::Result<std::string> GetToken() override { return tm_->GetToken(); }
  std::string AUID() const override { return tm_->AUID(); }
  std::string AppUID() const override { return tm_->AppUID(); }

 private:
  std::shared_ptr<rest::auth::TokenManager> tm_;
};

}  // namespace

std::shared_ptr<ITokenSource> TokenSourceOf(std::shared_ptr<rest::auth::TokenManager> tm) {
  return std::make_shared<TokenManagerSource>(std::move(tm));
}

}  // namespace agent::client::mqtt
