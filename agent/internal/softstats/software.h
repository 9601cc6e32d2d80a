#pragma once
// The software collector: operating system and installed packages through the device's package
// tools, each report cached for its cache duration.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/internal/softstats/models/software.h"
#include "agent/internal/softstats/utils/host.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"

namespace agent::softstats {

class Software {
 public:
  struct Options {
    // File-system root and search path of the package tools (a fixture device in tests).
    utils::Host Host;
    // Clock of the cache stamps and ages.
    std::shared_ptr<const runtime::TimeSource> Time = runtime::SystemTime();
  };

  Software(runtime::Context ctx, logger::LoggerPtr log, std::chrono::nanoseconds cacheDuration);
  Software(runtime::Context ctx, logger::LoggerPtr log, std::chrono::nanoseconds cacheDuration, Options options);
  Software(const Software&) = delete;
  Software& operator=(const Software&) = delete;

  // The operating system, or the coded error 1005 wrapping the cause.
  runtime::Result<models::OsInfo> GetInstalledOperationSystem();
  // The installed packages in the package tool's order, or the coded error 1005 wrapping the
  // cause (a cancelled context included); a failure is not cached.
  runtime::Result<std::vector<models::SoftwareInfo>> GetInstalledSoftware();

 private:
  struct Timestamp {
    std::chrono::system_clock::time_point wall{};
    std::chrono::steady_clock::time_point mono{};
  };
  Timestamp now() const;
  bool fresh(const std::optional<Timestamp>& t) const;

  runtime::Context ctx;
  logger::LoggerPtr log;
  std::optional<std::vector<models::SoftwareInfo>> cachedSoftwareList;
  std::optional<Timestamp> softwareCacheTimestamp;
  std::optional<models::OsInfo> cachedOsInfo;
  std::optional<Timestamp> osCacheTimestamp;
  std::chrono::nanoseconds cacheDuration;
  std::mutex mu;  // both caches, held while the package tools run
  Options opts_;
};

}  // namespace agent::softstats
