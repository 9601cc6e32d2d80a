/*
 * Finds and runs the package tools and splits text into lines. RunCommand resolves the name
 * through LookPath, starts the program and turns any ending other than exit status 0 into an
 * error. ScanLines works on text already in memory, ScanFileLines on a file read through one fixed
 * buffer; both must apply the same line limit and the same line-end rules, so a change to one
 * belongs in the other as well.
 */
#include "agent/internal/softstats/utils/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "agent/pkg/runtime/process.h"

namespace agent::softstats::utils {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, so they are ruled out first. An execute bit for
  // owner, group or others is enough.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  std::string out = s ? s : fmt::format("signal {}", sig);
  // The C library's descriptions start with a capital; "Killed" becomes "killed" to give "signal:
  // killed".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

runtime::Result<std::string> LookPath(const Host& host, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return runtime::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  }
  const std::string path = host.EffectiveSearchPath();
  size_t start = 0;
  // The bound includes path.size() so that an empty element at the end still gets its turn:
  // "/bin:" yields "/bin" and then the current directory. An empty path likewise yields just the
  // current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return runtime::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

runtime::Result<std::string> RunCommand(const Host& host, const std::string& name,
                                        const std::vector<std::string>& args) {
  auto path = LookPath(host, name);
  if (!path) return runtime::Fail(path.error());

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The program sees the name as the caller gave it; the resolved file is passed separately in
  // opts.path.
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  runtime::ProcessOptions opts;
  opts.path = *path;
  auto res = runtime::RunProcess(argv, opts);
  if (!res) return runtime::Fail(res.error());
  if (res->exited) {
    if (res->exitCode != 0) return runtime::Fail(fmt::format("exit status {}", res->exitCode));
    return std::move(res->out);
  }
  return runtime::Fail("signal: " + signalText(res->signal));
}

// A line of 65535 bytes is the longest that passes, as its line feed makes 65536. Stopping early
// through onLine returns true, since false is kept for a line that is too long.
bool ScanLines(std::string_view data, const std::function<bool(std::string_view)>& onLine) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    // The reader's buffer holds the line with its line feed; an unterminated last line still
    // needs room to be recognised as complete.
    if (end - pos >= kMaxLineSize) return false;
    std::string_view line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!onLine(line)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

runtime::Result<bool> ScanFileLines(const std::string& path, const std::function<bool(std::string_view)>& onLine) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Fail(runtime::PathErrorText("open", path, errno));
  // Closes the descriptor on every way out, including an exception thrown by onLine.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // One line with its line feed fits; a line that fills the buffer without one is too long.
  auto buf = std::make_unique<char[]>(kMaxLineSize);
  size_t held = 0;  // bytes of an unfinished line at the start of buf
  for (;;) {
    // Reads behind the unfinished line. The space left is never zero here, because a full buffer
    // has already returned below; a read of zero bytes would look like the end of the file.
    const ssize_t n = ::read(fd, buf.get() + held, kMaxLineSize - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathErrorText("read", path, errno));
    }
    if (n == 0) {
      // An unterminated last line.
      if (held == 0) return true;
      std::string_view line(buf.get(), held);
      if (line.back() == '\r') line.remove_suffix(1);
      onLine(line);
      return true;
    }
    const size_t filled = held + static_cast<size_t>(n);
    std::string_view data(buf.get(), filled);
    size_t pos = 0;
    for (size_t nl; (nl = data.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
      std::string_view line = data.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!onLine(line)) return true;
    }
    // Bytes after the last line feed. With "ab\ncd" in the buffer, pos is 3 and held is 2, so "cd"
    // moves to the front and the next read continues it.
    held = filled - pos;
    if (held == kMaxLineSize) return false;
    // The two ranges may overlap, which memcpy does not allow.
    if (pos > 0 && held > 0) std::memmove(buf.get(), buf.get() + pos, held);
  }
}

}  // namespace agent::softstats::utils
