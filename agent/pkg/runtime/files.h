#pragma once
// Whole-file reads and paths under a root directory, as every reader of /proc, /sys and the
// settings uses them.

#include <string>
#include <string_view>

#include "agent/pkg/runtime/error.h"

namespace agent::runtime {

// The whole content of a file; errors read "open <path>: ..." or "read <path>: ..." (Go's texts).
Result<std::string> ReadWholeFile(const std::string& path);

// `path` inside `root` without doubled separators ("/fixture/" + "/proc/stat" ->
// "/fixture/proc/stat"); an empty root or "/" leaves the path as it is.
std::string UnderRoot(std::string_view root, std::string_view path);

}  // namespace agent::runtime
