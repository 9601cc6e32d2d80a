#pragma once
// Service and path functions shared by the agent's packages.

#include <chrono>
#include <string>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"
#include "qor/build_info.h"

namespace agent::common {

// The one agent version, supplied at build time.
using qor::build::kAgentVersion;

// /etc/qor/agent and /var/log/qor/agent.
std::string GetConfigDir();
std::string GetLogDir();

// The current time truncated to whole seconds (of the system clock unless one is given).
std::chrono::system_clock::time_point GetCurrentTimeSec();
std::chrono::system_clock::time_point GetCurrentTimeSec(const runtime::TimeSource& time);
// The local offset from UTC now, as "+03:00".
std::string GetLocalTimezone();
// True when the effective user id is 0.
runtime::Result<bool> HasAdminPrivileges();
// The running executable with symbolic links resolved.
runtime::Result<std::string> GetExecutablePath();
// Creates the parent directory (0750) and an empty file (0600) when missing. True when the file
// already existed.
runtime::Result<bool> CheckOrCreateFile(const std::string& path);

// "Ошибка управления сервисом: <err>" at error level.
void HandleServiceControlError(const runtime::Error& err, const logger::LoggerPtr& log);
// "Ошибка выполнения сервиса: <err>" at error level.
void HandleRunError(const runtime::Error& err, const logger::LoggerPtr& log);

}  // namespace agent::common
