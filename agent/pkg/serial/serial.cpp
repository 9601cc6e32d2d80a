#include "agent/pkg/serial/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace agent::serial {

namespace {

// An unlisted rate gives 0, which equals none of the constants returned above it, so applyMode can
// take 0 as the failure mark.
speed_t baudConstant(int baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return 0;
  }
}

// Edits a copy of the current settings and writes it only at the end, so a rejected speed, data
// size or stop-bit choice changes nothing on the line.
runtime::Status applyMode(int fd, const Mode& mode) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return runtime::Fail(fmt::format("tcgetattr: {}", ErrnoText(errno)));

  speed_t speed = baudConstant(mode.BaudRate);
  if (speed == 0) return runtime::Fail("Invalid serial port speed");
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
    return runtime::Fail("Invalid serial port speed");
  }

  // CSIZE covers a multi-bit field: the old size must be cleared first or its bits would mix with
  // the new ones.
  t.c_cflag &= ~CSIZE;
  switch (mode.DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // Zero data bits selects 8, the same as the default.
    case 0:
    case 8: t.c_cflag |= CS8; break;
    default: return runtime::Fail("Invalid serial port data bits");
  }

  // With CMSPAR set, PARODD fixes the parity bit at 1 (Mark) and its absence fixes it at 0
  // (Space). All three flags are cleared first so that None needs no work.
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  t.c_iflag &= ~INPCK;
  switch (mode.Parity) {
    case Parity::None: break;
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; t.c_iflag |= INPCK; break;
    case Parity::Even: t.c_cflag |= PARENB; t.c_iflag |= INPCK; break;
    case Parity::Mark: t.c_cflag |= PARENB | PARODD | CMSPAR; t.c_iflag |= INPCK; break;
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; t.c_iflag |= INPCK; break;
  }

  switch (mode.StopBits) {
    case StopBits::One: t.c_cflag &= ~CSTOPB; break;
    case StopBits::OnePointFive: return runtime::Fail("Invalid serial port stop bits");
    case StopBits::Two: t.c_cflag |= CSTOPB; break;
  }

  if (tcsetattr(fd, TCSANOW, &t) != 0) return runtime::Fail(fmt::format("tcsetattr: {}", ErrnoText(errno)));
  return runtime::Ok();
}

// POSIX regular expressions: compiled once, safe to share between threads.
class PortPattern {
 public:
  PortPattern() {
    ok_ = regcomp(&re_, "(ttyS|ttyHS|ttyUSB|ttyACM|ttyAMA|rfcomm|ttyO|ttymxc)[0-9]{1,3}", REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~PortPattern() {
    if (ok_) regfree(&re_);
  }
  bool Search(const std::string& name) const { return ok_ && regexec(&re_, name.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t re_{};
  bool ok_ = false;
};

runtime::Status setRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return runtime::Fail(fmt::format("tcgetattr: {}", ErrnoText(errno)));
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~CRTSCTS;
  // A blocking read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return runtime::Fail(fmt::format("tcsetattr: {}", ErrnoText(errno)));
  return runtime::Ok();
}

// Character devices that another process holds open, by device number, read from
// <root>/proc/<pid>/fd. Only descriptors whose target lies under /dev are looked at: following
// any other (a file on a stalled network mount) could hang the whole collection. Processes that
// cannot be read (another user's, one that just ended) are passed over.
std::set<dev_t> devicesOpenElsewhere(const std::string& root) {
  std::set<dev_t> open;
  const std::string proc = UnderRoot(root, "/proc");
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return open;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid == self || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string fdDir = proc + "/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const std::string link = fdDir + "/" + f->d_name;
      char target[PATH_MAX];
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).substr(0, 5) != "/dev/") continue;
      struct stat st {};
      if (::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) open.insert(st.st_rdev);
    }
    ::closedir(fds);
  }
  ::closedir(d);
  return open;
}

}  // namespace

// The non-blocking open keeps a line without carrier from holding up the call. Blocking mode comes
// back only after setRaw has set CLOCAL, which makes the terminal ignore the modem lines.
runtime::Result<Port> Open(const std::string& path, const Mode& mode) {
  // O_CLOEXEC: the agent starts child processes, which must not inherit the port.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return runtime::Fail(PathError("open", path, errno));
  // The line settings belong to whoever uses the port (a printer at 115200, a console): they
  // are put back on every exit so that a probe leaves them as they were.
  termios saved{};
  const bool haveSaved = tcgetattr(fd, &saved) == 0;
  // Failures after the open leave through here; the settings are put back while the descriptor is
  // still open.
  auto fail = [fd, &saved, haveSaved](runtime::Error e) {
    if (haveSaved) tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
    return runtime::Fail(std::move(e));
  };
  if (auto st = setRaw(fd); !st) return fail(st.error());
  if (auto st = applyMode(fd, mode); !st) return fail(st.error());

  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(runtime::Error(fmt::format("fcntl: {}", ErrnoText(errno))));
  }
  if (ioctl(fd, TIOCEXCL) != 0) return fail(runtime::Error(fmt::format("ioctl TIOCEXCL: {}", ErrnoText(errno))));
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    // Kept at once, since the ioctl may overwrite errno before the message is built.
    int err = errno;
    ioctl(fd, TIOCNXCL);
    return fail(runtime::Error(fmt::format("pipe: {}", ErrnoText(err))));
  }
  // The Port owns all three descriptors from here. restore_ is set only when the settings were
  // read, so Close never writes back a zeroed copy.
  Port port(fd, pipefd[0], pipefd[1]);
  port.saved_ = saved;
  port.restore_ = haveSaved;
  return port;
}

// The source is left with fd_ at -1, so its destructor's Close returns at once and the descriptors
// have one owner.
Port::Port(Port&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pipeRead_(std::exchange(other.pipeRead_, -1)),
      pipeWrite_(std::exchange(other.pipeWrite_, -1)),
      saved_(other.saved_),
      restore_(std::exchange(other.restore_, false)) {}

Port& Port::operator=(Port&& other) noexcept {
  // Without this check a self-move would close the port it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    pipeRead_ = std::exchange(other.pipeRead_, -1);
    pipeWrite_ = std::exchange(other.pipeWrite_, -1);
    saved_ = other.saved_;
    restore_ = std::exchange(other.restore_, false);
  }
  return *this;
}

Port::~Port() { (void)Close(); }

runtime::Status Port::Close() {
  // A negative fd_ marks a closed or moved-from port, which makes repeated calls harmless.
  if (fd_ < 0) return runtime::Ok();
  // Settings and exclusive access are reached through the descriptor, so both are given back
  // before it is closed.
  if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
  restore_ = false;
  ioctl(fd_, TIOCNXCL);
  int rc = ::close(fd_);
  // Saved before the pipe calls below can change errno; it is used only when rc reports a failure.
  int err = errno;
  fd_ = -1;
  if (pipeWrite_ >= 0) {
    char b = 1;
    ssize_t n = ::write(pipeWrite_, &b, 1);
    (void)n;
    ::close(pipeWrite_);
    pipeWrite_ = -1;
  }
  if (pipeRead_ >= 0) {
    ::close(pipeRead_);
    pipeRead_ = -1;
  }
  if (rc != 0) return runtime::Fail(fmt::format("close: {}", ErrnoText(err)));
  return runtime::Ok();
}

runtime::Result<std::vector<std::string>> nativeGetPortsList(const std::string& root) {
  const std::string dir = UnderRoot(root, "/dev");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return runtime::Fail(PathError("open", dir, errno));

  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  int readErr = 0;
  while (true) {
    // Reset before every call: only readdir's own failure may end the listing with an error,
    // not a failed lstat below.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      readErr = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  if (readErr != 0) return runtime::Fail(PathError("readdirent", dir, readErr));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // Searched, not anchored: "ttyS1234" is kept through its "ttyS123".
  static const PortPattern kPortName;

  // The probe sets the line to 9600 8N1 and takes exclusive access for a moment: a port that
  // another program uses (a fiscal printer) is found but busy, listed without being opened.
  std::optional<std::set<dev_t>> busy;
  std::vector<std::string> ports;
  for (const auto& e : entries) {
    if (e.isDir || !kPortName.Search(e.name)) continue;
    std::string path = "/dev/" + e.name;
    if (e.name.starts_with("ttyS") || e.name.starts_with("ttyHS")) {
      const std::string node = UnderRoot(root, path);
      if (!busy) busy = devicesOpenElsewhere(root);
      struct stat st {};
      const bool inUse = ::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && busy->count(st.st_rdev) > 0;
      if (!inUse) {
        auto port = Open(node);
        if (!port) continue;
        (void)port->Close();
      }
    }
    ports.push_back(std::move(path));
  }
  return ports;
}

}  // namespace agent::serial
