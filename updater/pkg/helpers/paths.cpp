/*
 * Supplies the updater's fixed directories and creates missing directories and files.
 * CheckOrCreateFile relies on CheckOrCreateDir for the parents, passing on the file's mode.
 */
#include "updater/pkg/helpers/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace updater::helpers {

namespace fs = std::filesystem;
using agent::runtime::Fail;
using agent::runtime::PathErrorText;

std::string GetConfigDir() { return "/etc/qor/updater"; }
std::string GetLogDir() { return "/var/log/qor/updater"; }
std::string GetAppDir() { return "/opt/qor/updater/bin"; }

namespace {
// Moves each read bit to the search bit of the same class: 0640 gives 0440 >> 2 = 0110, so 0750.
mode_t dirMode(mode_t mode) { return mode | ((mode & 0444) >> 2); }
}  // namespace

agent::runtime::Status CheckOrCreateDir(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  const fs::path p = fs::path(path).lexically_normal();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    // The root needs no creating, and a trailing slash yields an empty last part.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), dirMode(mode)) == 0) continue;
    // Saved at once, since the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // Creating first and checking afterwards accepts a directory another process made meanwhile;
    // stat also follows a link to a directory.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(PathErrorText("mkdir", cur.string(), ENOTDIR));
    }
    return Fail(PathErrorText("mkdir", cur.string(), err));
  }
  return agent::runtime::Ok();
}

agent::runtime::Result<bool> CheckOrCreateFile(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(PathErrorText("abs", path, ec.value()));
  abs = abs.lexically_normal();
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) return true;
  if (auto made = CheckOrCreateDir(abs.parent_path().string(), mode); !made) return Fail(made.error());
  // Without O_EXCL, a file that appears after the stat is opened, not refused, and its content
  // stays.
  int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathErrorText("open", abs.string(), errno));
  ::close(fd);
  return false;
}

}  // namespace updater::helpers
