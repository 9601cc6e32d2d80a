#pragma once
// Child processes of the package tools and line reading of their output.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/softstats/utils/host.h"
#include "agent/pkg/runtime/error.h"

namespace agent::softstats::utils {

// The path of an executable file `name` on the host's search path (a name with a "/" is taken
// as it is). Error: exec: "name": executable file not found in $PATH.
runtime::Result<std::string> LookPath(const Host& host, const std::string& name);

// Runs the command, waits for it and returns its standard output. Standard input and error are
// /dev/null. Errors read "exit status 2", "signal: killed" or the LookPath error.
runtime::Result<std::string> RunCommand(const Host& host, const std::string& name,
                                        const std::vector<std::string>& args);

// The longest line the readers accept, line feed included (64 KiB).
inline constexpr size_t kMaxLineSize = 64 * 1024;
inline constexpr std::string_view kErrTooLong = "bufio.Scanner: token too long";

// Calls onLine for each line (split at "\n", one trailing "\r" dropped, no empty last line after
// a final line feed). Returns false when a line does not fit in kMaxLineSize; the lines before
// it have been delivered. onLine returns false to stop early.
bool ScanLines(std::string_view data, const std::function<bool(std::string_view)>& onLine);

// ScanLines over a file read in pieces of kMaxLineSize, so that a reader that stops early (or a
// file of many megabytes) never holds the whole file. Same lines, same false on a line that
// does not fit; errors read "open <path>: ..." or "read <path>: ...".
runtime::Result<bool> ScanFileLines(const std::string& path, const std::function<bool(std::string_view)>& onLine);

}  // namespace agent::softstats::utils
