#pragma once
// What the tests of every package need: a temporary directory, whole-file reads and writes,
// waiting for a condition with a time-out, and a free loopback port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/runtime/clock.h"

namespace tests::support {

// A random source that draws the lower end every time (waits become instant) and remembers each
// range it was asked for, so a test can check the bounds of every jitter.
class RecordingRandom final : public agent::runtime::RandomSource {
 public:
  int64_t Below(int64_t n) override {
    std::lock_guard lk(mu_);
    bounds_.push_back(n);
    return 0;
  }
  double Unit() override { return 0; }
  std::vector<int64_t> Bounds() {
    std::lock_guard lk(mu_);
    return bounds_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> bounds_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // A path inside the directory.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes (replacing) the file, creating missing parent directories; false on failure.
bool WriteFile(const std::filesystem::path& path, const std::string& content);

// Polls `cond` every `step` until it holds (true) or `timeout` passes (false, after one last look).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
int FreePort();

// The system clocks moved by an offset the test sets, for expiry without waiting. Safe for
// concurrent use.
class ShiftedTime final : public agent::runtime::TimeSource {
 public:
  agent::runtime::WallTime Wall() const override;
  agent::runtime::MonoTime Mono() const override;
  void Set(std::chrono::seconds offset) { offset_.store(offset.count()); }

 private:
  std::atomic<int64_t> offset_{0};
};

}  // namespace tests::support
