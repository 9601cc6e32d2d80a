#pragma once
// The registration client: the platform's three JSON calls (registration, token refresh,
// schedule) over the HTTP client, with their log lines and error texts.

#include <memory>
#include <string>

#include "agent/internal/client/rest/auth/records.h"
#include "agent/internal/client/rest/rest.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::rest::auth {

inline constexpr std::string_view kRegistrationPath = "/api/v1/registration";
inline constexpr std::string_view kRefreshTokenPath = "/api/v1/refreshToken";
inline constexpr std::string_view kGetTimeoutPath = "/api/v1/getTimeout";

struct CallTexts;  // the log and error texts of one call

class IClient {
 public:
  virtual ~IClient() = default;
  virtual runtime::Result<CredsNewResponse> GetNewCreds(const runtime::Context& ctx, const CredsNewRequest& req) = 0;
  virtual runtime::Result<CredsUpdateResponse> GetUpdateCreds(const runtime::Context& ctx,
                                                              const CredsUpdateRequest& req) = 0;
  virtual runtime::Result<TimeoutResponse> GetTimeout(const runtime::Context& ctx, const std::string& auid) = 0;
};

class Client final : public IClient {
 public:
  // baseURL: the registration server setting (an https URL); paths are appended to it.
  Client(std::shared_ptr<IRestClient> http, std::string baseURL, logger::LoggerPtr log);

  runtime::Result<CredsNewResponse> GetNewCreds(const runtime::Context& ctx, const CredsNewRequest& req) override;
  runtime::Result<CredsUpdateResponse> GetUpdateCreds(const runtime::Context& ctx,
                                                      const CredsUpdateRequest& req) override;
  runtime::Result<TimeoutResponse> GetTimeout(const runtime::Context& ctx, const std::string& auid) override;

 private:
  template <class Resp, class Req, class Decode, class Check>
  runtime::Result<Resp> post(const runtime::Context& ctx, const CallTexts& t, std::string_view path,
                             const Req& req, Decode decode, Check check);
  std::string url(std::string_view path) const;
  void warnClamped(const std::vector<std::string>& keys) const;

  std::shared_ptr<IRestClient> http_;
  std::string baseURL_;
  logger::LoggerPtr log_;
};

std::shared_ptr<IClient> NewClient(std::shared_ptr<IRestClient> http, std::string baseURL, logger::LoggerPtr log);

}  // namespace agent::client::rest::auth
