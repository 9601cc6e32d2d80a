/*
 * Supplies the agent's fixed directories, whole-second time, local UTC offset, privilege check and
 * executable path, creates a missing settings file, and writes two error lines for service
 * failures. The functions keep no state between calls; each asks the system anew. System failures
 * in the path and file functions come back as a failed result with the reason in its text, not as
 * an exception.
 */
#include "agent/internal/common/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace agent::common {

namespace fs = std::filesystem;

std::string GetConfigDir() { return (fs::path("/etc") / "qor" / "agent").string(); }
std::string GetLogDir() { return (fs::path("/var") / "log" / "qor" / "agent").string(); }

std::chrono::system_clock::time_point GetCurrentTimeSec() { return GetCurrentTimeSec(*runtime::SystemTime()); }

std::chrono::system_clock::time_point GetCurrentTimeSec(const runtime::TimeSource& time) {
  return std::chrono::floor<std::chrono::seconds>(time.Wall());
}

std::string GetLocalTimezone() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Seconds east of UTC, daylight saving included. The sign is split off first so that the
  // division works on a positive number: -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence
  // "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

runtime::Result<bool> HasAdminPrivileges() { return geteuid() == 0; }

runtime::Result<std::string> GetExecutablePath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return runtime::Fail(runtime::Error::Wrap("не удалось получить путь к исполняемому файлу: {}",
                                              runtime::Error(ec.message())));
  }
  // This needs the file to exist, so a binary deleted while it runs gives an error here.
  fs::path resolved = fs::canonical(self, ec);
  if (ec) {
    return runtime::Fail(runtime::Error::Wrap("не удалось обработать путь к исполняемому файлу: {}",
                                              runtime::Error(ec.message())));
  }
  return resolved.string();
}

runtime::Result<bool> CheckOrCreateFile(const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path() && !fs::exists(p.parent_path(), ec)) {
    // Every missing level gets 0750 (less the umask), not only the last one.
    fs::path dir;
    for (const auto& part : p.parent_path()) {
      dir /= part;
      // A level that exists already is not an error; for an absolute path the first one is the
      // root itself.
      if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        return runtime::Fail(fmt::format("mkdir {}: {}", dir.string(), runtime::StrError(errno)));
      }
    }
  }
  if (fs::exists(p, ec)) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return runtime::Fail(fmt::format("open {}: {}", path, runtime::StrError(errno)));
  ::close(fd);
  return false;
}

void HandleServiceControlError(const runtime::Error& err, const logger::LoggerPtr& log) {
  log->Error().Msgf("Ошибка управления сервисом: {}", err.Text());
}

void HandleRunError(const runtime::Error& err, const logger::LoggerPtr& log) {
  log->Error().Msgf("Ошибка выполнения сервиса: {}", err.Text());
}

}  // namespace agent::common
