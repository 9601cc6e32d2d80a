#pragma once
// What the listener and the sender need of the agent's credentials. The production source is
// the TokenManager; tests hand in their own tokens.

#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::rest::auth {
class TokenManager;
}

namespace agent::client::mqtt {

class ITokenSource {
 public:
  virtual ~ITokenSource() = default;
  // A token valid for a while yet (refreshed first when it is about to expire).
  virtual runtime::Result<std::string> GetToken() = 0;
  virtual std::string AUID() const = 0;
  virtual std::string AppUID() const = 0;
  // Replaces the agent's own application identifier (after its registration).
  virtual void SetAppUID(const std::string& appUID) = 0;
};

std::shared_ptr<ITokenSource> TokenSourceOf(std::shared_ptr<rest::auth::TokenManager> tm);

class Client;

// The check before anything goes to the platform: refused while disconnected (the warning names
// `who`, "listener" or "sender"); otherwise the current token goes into the connection, compared
// and rebuilt in one step of the client so that concurrent checks rebuild once.
runtime::Status CheckTokenAndReconnect(Client& client, ITokenSource& tokens, const logger::LoggerPtr& log,
                                       std::string_view who);

}  // namespace agent::client::mqtt
