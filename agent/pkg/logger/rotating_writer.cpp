// Placeholder until rotation lands: appends to the file, no rotation yet.
#include "agent/pkg/logger/rotating_writer.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace agent::logger {

struct RotatingWriter::Impl {
  std::mutex mu;
  FILE* f = nullptr;
};

RotatingWriter::RotatingWriter(RotatingOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}
RotatingWriter::~RotatingWriter() { (void)Close(); }

runtime::Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->f) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(opts_.fileName).parent_path(), ec);
    impl_->f = std::fopen(opts_.fileName.c_str(), "a");
    if (!impl_->f) return runtime::Fail("open failed");
  }
  std::fwrite(line.data(), 1, line.size(), impl_->f);
  std::fflush(impl_->f);
  return runtime::Ok();
}

runtime::Status RotatingWriter::Close() {
  std::lock_guard lk(impl_->mu);
  if (impl_->f) std::fclose(impl_->f);
  impl_->f = nullptr;
  return runtime::Ok();
}

runtime::Status RotatingWriter::Rotate() { return runtime::Ok(); }
void RotatingWriter::WaitIdle() {}

}  // namespace agent::logger
