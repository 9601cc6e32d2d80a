#include "agent/internal/softstats/utils/host.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "agent/pkg/runtime/text.h"

namespace agent::softstats::utils {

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
  return runtime::FormatGoTime(wall, mono);
}

}  // namespace agent::softstats::utils
