#pragma once
// The command line both programs share: one option, "service" (short "s"), naming a service
// command, in every spelling Go's flag package reads ("-service start", "--s=start", ...), and
// "-h", "-help" or "--help" for the usage.

#include <optional>
#include <string>

namespace agent::service {

// Parses argv into `command`. Nothing when the program goes on; otherwise the exit status it must
// end with (a help request: the usage and 0; a bad option: the error and the usage on stderr and
// 2, as Go's flag package does).
std::optional<int> ParseCommandLine(int argc, char** argv, const std::string& title, std::string& command);

}  // namespace agent::service
