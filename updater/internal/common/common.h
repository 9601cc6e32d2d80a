#pragma once
// Records shared by the update logic's steps and the package cache listing.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/pkg/runtime/error.h"

namespace updater::common {

// The architecture this program is built for, as the OTA server names it ("arm" on ARMv7).
const char* BuildArchitecture();

// One installed product.
struct ProductInfo {
  std::string ID;
  std::string OsType;      // always "linux"
  std::string OsPlatform;  // BuildArchitecture()
  std::string Version;     // the installed version
};

struct UpdateMeta {
  std::string URL;  // the download address
  int64_t Size = 0;
  std::string Md5;  // hexadecimal
};

// The package chosen for a product, as handed to the download step.
struct UpdateInstance {
  std::string Package;
  std::string VersionName;
  std::string BuildNumber;  // empty
  std::string Datetime;     // the creation time as text
  std::string Changelog;
  UpdateMeta Meta;
  UpdateMeta IncrementalMeta;  // not read
};

struct CacheFile {
  std::string Hash;  // MD5, lower-case hexadecimal
  int64_t Size = 0;
};

// MD5 of one file in lower-case hexadecimal.
agent::runtime::Result<std::string> calculateHash(const std::string& path);

// Replaces `path` with `data` as one step: a new file of `mode` beside it, synced, then renamed
// over it, so a reader (or a power cut) sees either the old content or the new one.
agent::runtime::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Every regular file of the cache directory with its MD5 and size; a missing directory gives an
// empty list, and the first file that cannot be read fails the listing.
agent::runtime::Result<std::map<std::string, CacheFile>> GetCacheFileList(const std::string& dir);

}  // namespace updater::common
