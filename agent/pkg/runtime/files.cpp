/*
 * Reads files by looping until end of file, without asking for a size first, and joins paths to a
 * root by plain text.
 */
#include "agent/pkg/runtime/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace agent::runtime {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorText("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(PathErrorText("read", path, err));
    }
  }
  ::close(fd);
  return out;
}

std::string UnderRoot(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return std::string(path);
  std::string out(root);
  // A relative path gets its separator here: "/fixture" and "proc/stat" give "/fixture/proc/stat".
  // An empty path returns the trimmed root.
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace agent::runtime
