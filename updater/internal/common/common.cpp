#include "updater/internal/common/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/pkg/helpers/digest.h"

namespace updater::common {

namespace fs = std::filesystem;

const char* BuildArchitecture() {
#if defined(__arm__)
  return "arm";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

agent::runtime::Result<std::string> calculateHash(const std::string& path) {
  return agent::helpers::FileDigestHex(path, agent::helpers::DigestKind::MD5);
}

agent::runtime::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  using agent::runtime::Fail;
  using agent::runtime::PathErrorText;
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover of an interrupted write
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathErrorText("open", tmp, errno));
  auto failWith = [&](const char* op) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathErrorText(op, tmp, err));
  };
  // The creation mask must not widen or narrow what the caller asked for.
  if (::fchmod(fd, mode) != 0) return failWith("chmod");
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return failWith("write");
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return failWith("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathErrorText("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathErrorText("rename", path, err));
  }
  const std::string dir = fs::path(path).parent_path().string();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // the rename itself survives a power cut
    ::close(dfd);
  }
  return agent::runtime::Ok();
}

agent::runtime::Result<std::map<std::string, CacheFile>> GetCacheFileList(const std::string& dir) {
  std::map<std::string, CacheFile> out;
  std::error_code ec;
  // exists() also answers false when the status query itself fails, so such a directory lists as
  // empty instead of as an error.
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return agent::runtime::Fail(agent::runtime::PathErrorText("open", dir, ec.value()));
  for (const auto& entry : it) {
    std::error_code fe;
    if (!entry.is_regular_file(fe)) continue;
    auto hash = calculateHash(entry.path().string());
    if (!hash) return agent::runtime::Fail(hash.error());
    // The bare file name can serve as the key because the iteration does not descend into
    // subdirectories.
    out[entry.path().filename().string()] = {*hash, static_cast<int64_t>(entry.file_size(fe))};
  }
  return out;
}

}  // namespace updater::common
