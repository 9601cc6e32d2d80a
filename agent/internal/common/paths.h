#pragma once
// Service and path functions shared by the agent's packages.

#include <chrono>
#include <string>

#include "agent/pkg/runtime/error.h"

namespace agent::common {

inline constexpr const char* kAgentVersion = "0.2.2.0";

// /etc/qor/agent and /var/log/qor/agent.
std::string GetConfigDir();
std::string GetLogDir();

// The current time truncated to whole seconds.
std::chrono::system_clock::time_point GetCurrentTimeSec();
// The local offset from UTC now, as "+03:00".
std::string GetLocalTimezone();
// True when the effective user id is 0.
runtime::Result<bool> HasAdminPrivileges();
// The running executable with symbolic links resolved.
runtime::Result<std::string> GetExecutablePath();
// Creates the parent directory (0750) and an empty file (0600) when missing. True when the file
// already existed.
runtime::Result<bool> CheckOrCreateFile(const std::string& path);

}  // namespace agent::common
