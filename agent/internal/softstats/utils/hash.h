#pragma once

#include <string>

#include "agent/pkg/runtime/error.h"

namespace agent::softstats::utils {

// SHA-256 of the file's content in lower-case hex, or the open or read error
// ("open /x: permission denied", "read /x: is a directory").
runtime::Result<std::string> CalculateFileHash(const std::string& path);

}  // namespace agent::softstats::utils
