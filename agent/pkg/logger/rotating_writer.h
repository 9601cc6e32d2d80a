#pragma once
// Size-rotating log file: backups named <base>-YYYY-MM-DDThh-mm-ss.mmm<ext> (UTC), gzipped in the
// background, kept by count and age.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/pkg/logger/sink.h"
#include "agent/pkg/runtime/clock.h"

namespace agent::logger {

struct RotatingOptions {
  std::string fileName;
  int64_t maxSizeBytes = 50LL * 1024 * 1024;
  int maxBackups = 10;   // 0 or less: keep all
  int maxAgeDays = 30;   // 0 or less: no age limit
  bool compress = true;
  // Clock of backup names and the age limit.
  std::shared_ptr<const runtime::TimeSource> time = runtime::SystemTime();
};

class RotatingWriter : public Sink {
 public:
  explicit RotatingWriter(RotatingOptions opts);
  // Stops the background worker; an interrupted compression leaves the plain backup in place,
  // and the next writer on the file compresses it.
  ~RotatingWriter() override;

  // Opens (or creates with its directories) the file on first use and rotates before a write
  // that would pass the size limit. A line longer than the limit is refused.
  runtime::Status Write(std::string_view line) override;
  // Closes the file; a later write opens it again.
  runtime::Status Close() override;
  // Rotates now.
  runtime::Status Rotate();
  // Waits until background compression and clean-up have finished (tests, shutdown).
  void WaitIdle();

  const RotatingOptions& options() const;

  // The backup name for a rotation at t: "/d/qora.log" -> "/d/qora-2026-12-20T18-30-57.123.log".
  static std::string BackupName(const std::string& fileName, std::chrono::system_clock::time_point t);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::logger
