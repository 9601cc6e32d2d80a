#include "agent/internal/softstats/utils/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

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


runtime::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Fail(PathErrorText("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return runtime::Fail(PathErrorText("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace agent::softstats::utils
