/*
 * Names the CPU architecture of the build and lists a directory as file name, MD5 and size, with
 * one shared hash helper behind the listing.
 */
#include "updater/internal/common/common.h"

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
