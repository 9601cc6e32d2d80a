// Fuzz target: the inventory's readers of /proc and /sys text. The input's first line names the
// file (one of kFiles), the rest is its content; the target writes it into a scratch root and
// runs the readers of that file against the root.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "agent/internal/hardstats/sources.h"

namespace {

namespace fs = std::filesystem;
using namespace agent::hardstats::detail;

// Well-formed content for each file, used to fill the scratch root, to restore a file after a run,
// and as the list of paths an input may name.
const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> files = {
      {"/proc/meminfo", "MemTotal: 2048000 kB\nMemFree: 512000 kB\n"},
      {"/proc/1/mountinfo", "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"},
      {"/proc/filesystems", "nodev\tproc\n\text4\n"},
      {"/proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n"},
      {"/proc/uptime", "12345.67 45678.90\n"},
      {"/proc/stat", "cpu  100 0 100 700 100 0 0 0 50 0\n"},
      {"/proc/net/dev", "  eth0: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n"},
      {"/sys/class/hidraw/hidraw0/device/uevent", "HID_ID=0003:000004F3:00002234\nHID_NAME=x\n"},
      {"/etc/resolv.conf", "nameserver 10.0.0.53\n"},
  };
  return files;
}

// The first call builds the directory and writes the default files; later calls return the same
// path.
const std::string& root() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real path.
    std::string tmpl = (fs::temp_directory_path() / "qor-hardstats-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) __builtin_trap();
    for (const auto& [path, content] : defaults()) {
      fs::create_directories(fs::path(tmpl + path).parent_path());
      std::ofstream(tmpl + path, std::ios::binary) << content;
    }
    // The handler calls root() only at exit, when its initialisation has long finished; calling it
    // during the initialisation would re-enter it.
    std::atexit([] { fs::remove_all(root()); });
    return tmpl;
  }());
  return dir;
}

void put(const std::string& path, std::string_view content) {
  std::ofstream out(root() + path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Results are mostly discarded: the readers may fail on odd text, but must not crash. Files read
// together, such as mountinfo and filesystems, run the same readers.
void runReaders(const std::string& path) {
  const std::string& r = root();
  if (path == "/proc/meminfo") {
    (void)getInstalledRAM(r);
  } else if (path == "/proc/1/mountinfo" || path == "/proc/filesystems") {
    (void)listPartitions(r);
    (void)getInstalledROM(r);
  } else if (path == "/proc/1/mounts") {
    // Read when process 1 has no mountinfo.
    fs::remove(r + "/proc/1/mountinfo");
    (void)listPartitions(r);
    // Puts mountinfo back and removes mounts, so the next input again starts from the default
    // files.
    put("/proc/1/mountinfo", defaults().at("/proc/1/mountinfo"));
    fs::remove(r + "/proc/1/mounts");
  } else if (path == "/proc/cpuinfo") {
    // A fresh map for each run keeps components of earlier inputs out.
    std::map<std::string, std::string> components;
    (void)getInstalledCPU(r, components);
  } else if (path == "/proc/uptime") {
    (void)readUptime(r);
  } else if (path == "/proc/stat") {
    auto now = readCpuTimes(r);
    if (now) {
      // Compares with all-zero counters, so the content alone decides the result; a percentage,
      // when there is one, must lie within 0 to 100.
      auto pct = busyPercent(CpuTimes{}, *now);
      if (pct && (*pct < 0 || *pct > 100)) __builtin_trap();
    }
  } else if (path == "/proc/net/dev") {
    (void)readNetCounters(r);
  } else if (path == "/sys/class/hidraw/hidraw0/device/uevent") {
    (void)listHIDPorts(r);
  } else if (path == "/etc/resolv.conf") {
    (void)readNameServers(r + path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string path(input.substr(0, nl));
  // Only known paths pass, which keeps writes inside the scratch root's prepared directories. The
  // mounts file is allowed separately because it has no default.
  if (!defaults().count(path) && path != "/proc/1/mounts") return 0;
  put(path, input.substr(nl + 1));
  runReaders(path);
  // Restoring the default makes each run independent of the previous input, so a failure can be
  // reproduced from its input alone.
  if (auto it = defaults().find(path); it != defaults().end()) put(path, it->second);
  return 0;
}
