#pragma once
// Serial ports of the device: the port list found under /dev and a port that can be opened in
// raw mode with exclusive access (the inventory only probes on-board UARTs with it).

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/files.h"

namespace agent::serial {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OnePointFive, Two };

struct Mode {
  int BaudRate = 9600;
  int DataBits = 8;
  serial::Parity Parity = serial::Parity::None;
  serial::StopBits StopBits = serial::StopBits::One;
};

// An open serial port. Closing puts back the line settings found at opening, releases
// exclusive access, closes the descriptor and wakes anything waiting on the port through its
// signalling pipe.
class Port {
 public:
  Port(Port&& other) noexcept;
  Port& operator=(Port&& other) noexcept;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port();

  runtime::Status Close();
  int Fd() const { return fd_; }

 private:
  friend runtime::Result<Port> Open(const std::string& path, const Mode& mode);
  Port(int fd, int pipeRead, int pipeWrite) : fd_(fd), pipeRead_(pipeRead), pipeWrite_(pipeWrite) {}
  int fd_ = -1;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  termios saved_{};  // the line settings found at opening
  bool restore_ = false;
};

// Opens the device read/write (not as controlling terminal), sets raw mode without hardware
// flow control, applies the mode, then switches to blocking with exclusive access. A failed
// open leaves the line settings as it found them.
runtime::Result<Port> Open(const std::string& path, const Mode& mode = Mode{});

// Device paths ("/dev/ttyS0", ...) of the serial ports, sorted by name. ttyS and ttyHS names
// are kept only when they can be opened: most boards list far more of them than they wire. One
// that another process holds open (root/proc/<pid>/fd) is kept without being opened.
// Everything is looked up under root; the returned paths are those of the device.
runtime::Result<std::vector<std::string>> nativeGetPortsList(const std::string& root = "/");

// "open /dev: no such file or directory": an operating-system failure on a path.
inline std::string PathError(std::string_view op, std::string_view path, int err) {
  return runtime::PathErrorText(op, path, err);
}
using runtime::ErrnoText;

// root + "/" + path without doubled separators; root "/" leaves the path as it is.
using runtime::UnderRoot;

}  // namespace agent::serial
