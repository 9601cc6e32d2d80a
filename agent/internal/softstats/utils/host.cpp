#include "agent/internal/softstats/utils/host.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace agent::softstats::utils {

namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

std::string Host::Join(std::string_view absPath) const {
  std::string root = Root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(absPath);
}

std::string Host::EffectiveSearchPath() const {
  if (!SearchPath.empty()) return SearchPath;
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string();
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

std::string FormatTimestamp(std::chrono::system_clock::time_point wall,
                            std::chrono::steady_clock::time_point mono) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  const auto m = duration_cast<nanoseconds>(mono - kProcessStart).count();
  const char sign = m < 0 ? '-' : '+';
  const long long am = m < 0 ? -m : m;
  out += fmt::format(" m={}{}.{:09d}", sign, am / 1000000000, am % 1000000000);
  return out;
}

}  // namespace agent::softstats::utils
