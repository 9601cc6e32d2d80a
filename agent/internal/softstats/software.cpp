/*
 * Serves two reports, the operating system and the package list, each from its own cache while
 * that is fresh. Otherwise a new package manager is made and asked, and the result is stored with
 * a time stamp. Failures at either step leave as coded errors and change neither cache. One mutex
 * covers the check, the collection and the store, so a second caller waits and then finds the new
 * entry.
 */
#include "agent/internal/softstats/software.h"

#include "agent/internal/commonerrors/custom_error.h"
#include "agent/internal/softstats/managers/managers.h"
#include "agent/pkg/runtime/text.h"

namespace agent::softstats {

namespace {
runtime::Error statError(const runtime::Error& cause) {
  return commonerrors::ToError(commonerrors::ErrStat().Extend(cause));
}
}  // namespace

Software::Software(runtime::Context ctx, logger::LoggerPtr log, std::chrono::nanoseconds cacheDuration)
    : Software(std::move(ctx), std::move(log), cacheDuration, Options{}) {}

Software::Software(runtime::Context ctx, logger::LoggerPtr log, std::chrono::nanoseconds cacheDuration,
                   Options options)
    : ctx(std::move(ctx)), log(std::move(log)), cacheDuration(cacheDuration), opts_(std::move(options)) {
  // Callers may pass a null clock in Options; now() dereferences it without a check.
  if (!opts_.Time) opts_.Time = runtime::SystemTime();
}

Software::Timestamp Software::now() const {
  return Timestamp{opts_.Time->Wall(), opts_.Time->Mono()};
}

bool Software::fresh(const std::optional<Timestamp>& t) const {
  if (!t) return false;
  // The age comes from the monotonic clock, so setting the wall clock cannot stretch or shorten
  // it. An entry exactly cacheDuration old has expired, and a zero duration never serves from the
  // cache.
  return now().mono - t->mono < cacheDuration;
}

runtime::Result<models::OsInfo> Software::GetInstalledOperationSystem() {
  std::lock_guard<std::mutex> lk(mu);
  if (cachedOsInfo && fresh(osCacheTimestamp)) {
    log->Debug().Msgf("Используем кэшированные данные для GetInstalledOperationSystem. Время кэширования: {}",
                      runtime::FormatGoTime(osCacheTimestamp->wall, osCacheTimestamp->mono));
    return *cachedOsInfo;
  }
  auto manager = managers::NewPackageManager(ctx, log, opts_.Host);
  if (!manager) return runtime::Fail(statError(manager.error()));
  auto info = (*manager)->GetInstalledOperationSystem();
  if (!info) return runtime::Fail(statError(info.error()));
  cachedOsInfo = *info;
  // Stamped after the collection, so the time the tools took does not count towards the age.
  osCacheTimestamp = now();
  return *info;
}

runtime::Result<std::vector<models::SoftwareInfo>> Software::GetInstalledSoftware() {
  std::lock_guard<std::mutex> lk(mu);
  if (cachedSoftwareList && fresh(softwareCacheTimestamp)) {
    log->Debug().Msgf("Используем кэшированные данные для GetInstalledSoftware. Время кэширования: {}",
                      runtime::FormatGoTime(softwareCacheTimestamp->wall, softwareCacheTimestamp->mono));
    return *cachedSoftwareList;
  }
  auto manager = managers::NewPackageManager(ctx, log, opts_.Host);
  if (!manager) return runtime::Fail(statError(manager.error()));
  auto list = (*manager)->GetInstalledSoftware();
  if (!list) return runtime::Fail(statError(list.error()));
  cachedSoftwareList = *list;
  softwareCacheTimestamp = now();
  return std::move(*list);
}

}  // namespace agent::softstats
