#pragma once
// Where the software collector looks: the file-system root under which /etc, /proc and the dpkg
// database are read (a fixture tree in tests) and the search path for the package tools.

#include <chrono>
#include <string>
#include <string_view>

namespace agent::softstats::utils {

struct Host {
  std::string Root = "/";
  // Directories searched for commands, ":"-separated; empty means the process's PATH.
  std::string SearchPath;

  // An absolute system path under Root ("/etc/os-release" stays itself when Root is "/").
  std::string Join(std::string_view absPath) const;
  std::string EffectiveSearchPath() const;
};

// The text of an errno value as the platform's peers print it: "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", e.g. "open /etc/os-release: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// A wall-clock time in its natural text form, "2024-03-05 07:08:09.123456789 +0300 MSK
// m=+12.000000001", the monotonic part counted from process start.
std::string FormatTimestamp(std::chrono::system_clock::time_point wall,
                            std::chrono::steady_clock::time_point mono);

}  // namespace agent::softstats::utils
