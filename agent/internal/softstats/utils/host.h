#pragma once
// Where the software collector looks: the file-system root under which /etc, /proc and the dpkg
// database are read (a fixture tree in tests) and the search path for the package tools.

#include <string>
#include <string_view>

#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/files.h"

namespace agent::softstats::utils {

struct Host {
  std::string Root = "/";
  // Directories searched for commands, ":"-separated; empty means the process's PATH.
  std::string SearchPath;

  // An absolute system path under Root ("/etc/os-release" stays itself when Root is "/").
  std::string Join(std::string_view absPath) const;
  std::string EffectiveSearchPath() const;
};

// Errno texts as the platform's peers print them ("open /etc/os-release: no such file or directory").
using runtime::ErrnoText;
using runtime::PathErrorText;

// The whole content of a file; errors read "open <path>: ..." or "read <path>: ...".
using runtime::ReadWholeFile;

}  // namespace agent::softstats::utils
