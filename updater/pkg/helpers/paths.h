#pragma once
// The updater's fixed paths, its version and the small file-system helpers of its settings.

#include <sys/types.h>

#include <string>

#include "agent/internal/common/paths.h"
#include "agent/pkg/runtime/error.h"
#include "qor/build_info.h"

namespace updater::helpers {

// The updater's own version; also its installed version when looking for updates.
inline constexpr const char* const& kVersion = qor::build::kUpdaterVersion;

// /etc/qor/updater, /var/log/qor/updater and /opt/qor/updater/bin.
std::string GetConfigDir();
std::string GetLogDir();
std::string GetAppDir();

// Creates the directory with its missing parents when it does not exist. A mode that grants
// reading but not searching gets the search bit with it (0600 gives 0700): a directory that
// cannot be entered holds nothing usable.
agent::runtime::Status CheckOrCreateDir(const std::string& path, mode_t mode);

// True when the file exists. Otherwise creates the missing parents (as CheckOrCreateDir) and the
// file empty with `mode`, and returns false, or the creation error.
agent::runtime::Result<bool> CheckOrCreateFile(const std::string& path, mode_t mode);

// True when the effective user id is 0.
using agent::common::HasAdminPrivileges;

}  // namespace updater::helpers
