/*
 * Builds a record for each listed serial port by following its sysfs links. The device link is
 * resolved to a real directory; the name of that directory's subsystem target tells whether the
 * port sits on USB and how many levels up the USB attribute files lie. The list function runs this
 * port by port and wraps the first failure in the enumeration error, while the single-port
 * function returns its failures unwrapped.
 */
#include "agent/pkg/serial/enumerator/enumerator.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "agent/pkg/serial/serial.h"

namespace agent::serial::enumerator {

namespace {

constexpr const char* kEnumerationText = "Error while enumerating devices";

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string dirName(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

runtime::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return runtime::Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

// The first line of a sysfs attribute; a missing attribute reads as empty.
runtime::Result<std::string> readLine(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; after any other stat failure the open below is tried and
  // reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  std::ifstream in(path);
  if (!in) return runtime::Fail(PathError("open", path, errno));
  std::string line;
  if (!std::getline(in, line)) {
    // End of file with nothing read means an empty file, which is an error. A last line without a
    // newline still reads as a value.
    if (in.eof()) return runtime::Fail("EOF");
    return runtime::Fail(PathError("read", path, errno));
  }
  return line;
}

}  // namespace

runtime::Error PortEnumerationError::Make() {
  return runtime::Error(kEnumerationText, std::make_shared<PortEnumerationError>());
}

runtime::Error PortEnumerationError::Wrap(const runtime::Error& cause) {
  return runtime::Error(fmt::format("{}: {}", kEnumerationText, cause.Text()),
                        std::make_shared<PortEnumerationError>(), cause);
}

runtime::Result<PortDetails> nativeGetPortDetails(const std::string& portPath, const std::string& root) {
  const std::string link = UnderRoot(root, fmt::format("/sys/class/tty/{}/device", baseName(portPath)));
  struct stat st {};
  // lstat looks at the link itself, so a dangling link passes here and fails in realPath below
  // instead of passing for a port without a device.
  if (::lstat(link.c_str(), &st) != 0) return PortDetails{};

  auto real = realPath(link);
  if (!real) return runtime::Fail(fmt::format("can't determine real path of {}: {}", link, real.error().Text()));
  const std::string subsystemLink = *real + "/subsystem";
  auto subsystem = realPath(subsystemLink);
  if (!subsystem) {
    return runtime::Fail(fmt::format("can't determine real path of {}: {}", subsystemLink, subsystem.error().Text()));
  }

  PortDetails details;
  details.Name = portPath;
  std::string usbDir;
  const std::string kind = baseName(*subsystem);
  if (kind == "usb") {
    usbDir = dirName(*real);
  } else if (kind == "usb-serial") {
    // For .../1-1/1-1:1.0/ttyUSB0 two steps up give .../1-1, while a usb device at .../1-2/1-2:1.0
    // needs only one to reach .../1-2.
    usbDir = dirName(dirName(*real));
  } else {
    // Any other subsystem, such as amba, keeps Name and leaves IsUSB false.
    return details;
  }

  auto vid = readLine(usbDir + "/idVendor");
  if (!vid) return runtime::Fail(vid.error());
  auto pid = readLine(usbDir + "/idProduct");
  if (!pid) return runtime::Fail(pid.error());
  auto serialNumber = readLine(usbDir + "/serial");
  if (!serialNumber) return runtime::Fail(serialNumber.error());
  details.IsUSB = true;
  details.VID = *vid;
  details.PID = *pid;
  details.SerialNumber = *serialNumber;
  return details;
}

runtime::Result<std::vector<PortDetails>> nativeGetDetailedPortsList(const std::string& root) {
  auto ports = nativeGetPortsList(root);
  if (!ports) return runtime::Fail(PortEnumerationError::Wrap(ports.error()));
  std::vector<PortDetails> out;
  out.reserve(ports->size());
  for (const auto& port : *ports) {
    auto details = nativeGetPortDetails(port, root);
    if (!details) return runtime::Fail(PortEnumerationError::Wrap(details.error()));
    out.push_back(std::move(*details));
  }
  return out;
}

}  // namespace agent::serial::enumerator
