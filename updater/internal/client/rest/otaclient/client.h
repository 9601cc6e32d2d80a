#pragma once
// The OTA server's client: the package list and one package file, resumable.
//
//   auto ota = otaclient::NewClient(&settings, token, log);  // empty token: the built-in one
//   auto list = ota->GetUpdates(ctx);
//   auto st = ota->GetFile(ctx, link, "/opt/.../installers/x.deb", offset, size);

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"
#include "updater/internal/client/rest/otaclient/models.h"
#include "updater/internal/client/rest/rest.h"
#include "updater/internal/config/config.h"

namespace updater::otaclient {

class IClient {
 public:
  virtual ~IClient() = default;
  // GET "/api/v1.2/applications" with the bearer token; coded errors 3, 8 and 9 on failure.
  virtual agent::runtime::Result<OtaInstances> GetUpdates(const agent::runtime::Context& ctx) = 0;
  // Fetches `url` into `path`, resuming at `offset` when it is above 0. Never writes past
  // `size` bytes (the listed size; 0 or less: unbounded).
  virtual agent::runtime::Status GetFile(const agent::runtime::Context& ctx, const std::string& url,
                                         const std::string& path, int64_t offset, int64_t size) = 0;
};

// The built-in access token, sent when the agent gives none (a build value).
const std::string& DefaultToken();

inline constexpr const char* kApplicationsPath = "/api/v1.2/applications";

// The list answer: keys matched without regard to case, unknown keys ignored, a wrong kind or an
// unparsable time fails the whole answer (Go's decoder texts). The literal null is an empty list.
agent::runtime::Result<OtaInstances> DecodeOtaInstances(std::string_view body);

class Client final : public IClient {
 public:
  Client(std::shared_ptr<rest::IRestClient> baseClient, agent::logger::LoggerPtr log, std::string bearerToken);

  agent::runtime::Result<OtaInstances> GetUpdates(const agent::runtime::Context& ctx) override;
  agent::runtime::Status GetFile(const agent::runtime::Context& ctx, const std::string& url, const std::string& path,
                                 int64_t offset, int64_t size) override;

 private:
  agent::runtime::Status downloadWithOffset(const agent::runtime::Context& ctx, const std::string& url,
                                            const std::string& path, int64_t offset, int64_t size);
  agent::runtime::Status downloadFromStart(const agent::runtime::Context& ctx, const std::string& url,
                                           const std::string& path, int64_t size);

  std::shared_ptr<rest::IRestClient> baseClient_;
  agent::logger::LoggerPtr log_;
  std::string bearerToken_;
};

// The client for settings.ota.url; nullptr without settings or logger.
std::unique_ptr<Client> NewClient(const config::Settings* settings, const std::string& token,
                                  agent::logger::LoggerPtr log, rest::Timings timings = {});

}  // namespace updater::otaclient
