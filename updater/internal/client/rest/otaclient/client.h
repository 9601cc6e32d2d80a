#pragma once
// What the update logic needs from the OTA server: the package list and one package file.

#include <cstdint>
#include <string>

#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"
#include "updater/internal/client/rest/otaclient/models.h"

namespace updater::otaclient {

class IClient {
 public:
  virtual ~IClient() = default;
  // GET "/api/v1.2/applications" with the bearer token; coded errors 3, 8 and 9 on failure.
  virtual agent::runtime::Result<OtaInstances> GetUpdates(const agent::runtime::Context& ctx) = 0;
  // Fetches `url` into `path`, resuming at `offset` when it is above 0.
  virtual agent::runtime::Status GetFile(const agent::runtime::Context& ctx, const std::string& url,
                                         const std::string& path, int64_t offset) = 0;
};

}  // namespace updater::otaclient
