#pragma once
// The agent's client of the platform's registration server: JSON over HTTPS through the
// retrying transfer, with the whole body and the status handed to the caller. It knows nothing
// of the JSON it carries.

#include <memory>
#include <string>

#include "agent/internal/client/rest/http.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"

namespace agent::client::rest {

// Limits and retry policy of a ClientREST. Defaults are the production values.
struct Timings {
  TransportOptions transport;  // its log is set by the client
  RetryOptions retry;
};

class IRestClient {
 public:
  virtual ~IRestClient() = default;
  // Any status is a success at this level; the caller interprets it.
  virtual Response Get(const runtime::Context& ctx, const std::string& url, const Headers& headers) = 0;
  virtual Response Post(const runtime::Context& ctx, const std::string& url, const Headers& headers,
                        std::string body) = 0;
  // The underlying plain client (one attempt, no retries).
  virtual std::shared_ptr<Transport> GetClient() = 0;
  // Every later request of this client makes one attempt only.
  virtual void SkipRetry() = 0;
};

class ClientREST final : public IRestClient {
 public:
  explicit ClientREST(logger::LoggerPtr log, Timings timings = {});

  Response Get(const runtime::Context& ctx, const std::string& url, const Headers& headers) override;
  Response Post(const runtime::Context& ctx, const std::string& url, const Headers& headers,
                std::string body) override;
  std::shared_ptr<Transport> GetClient() override;
  void SkipRetry() override;

  logger::LoggerPtr Log;

 private:
  Response send(const runtime::Context& ctx, std::string method, const std::string& url, const Headers& headers,
                std::string body);
  RetryingClient client_;
};

std::shared_ptr<IRestClient> NewRestClient(logger::LoggerPtr log, Timings timings = {});

}  // namespace agent::client::rest
