/*
 * Reads memory, disk, CPU, network, HID and serial port data from /proc, /sys, device links and
 * the ip program, and turns it into the structs of the hardware snapshots. File paths are placed
 * under a root argument, so the same code can read a copied tree; ip is run without it. The usual
 * path is to read a whole file, split it into lines and fields, and convert numbers strictly. Disk
 * sizes pass through a chain of mount table, file system filter, device name and statvfs. Hard
 * failures go back to the caller as errors, while many single unusable entries are just skipped.
 */
#include "agent/internal/hardstats/sources.h"

#include "agent/pkg/runtime/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/pkg/serial/enumerator/enumerator.h"
#include "agent/pkg/serial/serial.h"


namespace agent::hardstats::detail {

using runtime::Error;
using runtime::Fail;
using runtime::Result;
using serial::PathError;
using serial::UnderRoot;
using runtime::ReadWholeFile;

namespace {

// Only ENOENT counts as absent. With another error, such as missing permission, the file is
// reported as present, so the later read fails and its error is kept.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Blank lines are kept, but a final line break adds no empty line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Runs of blanks count as one separator and no empty field is produced, so an all-blank text gives
// an empty list. The cast matters because isspace is undefined for negative char values.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Accepts a number only if it fills the whole text. Empty text, a sign, trailing characters and
// overflow all give nullopt. In base 16 a 0x prefix is refused too, because reading stops at the
// x.
std::optional<uint64_t> parseUint(std::string_view s, int base = 10) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Without a slash the whole text is returned; after a trailing slash the result is empty.
std::string baseName(std::string_view path) {
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Mount points with blanks are written with octal escapes (\040).
std::string unescapeOctal(std::string_view s) {
  auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash counts as an escape only with three octal digits after it; otherwise it is
    // copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a blank. The three digits are then skipped here and
      // the backslash by the loop itself.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// majMin is the major:minor device number. It stays empty for entries from a mounts file, which
// does not carry it, and the /dev/root lookup is then left out.
struct MountEntry {
  PartitionStat stat;
  std::string majMin;
};

// Strict parser: one malformed line fails the whole table, so a caller never gets a partial list.
// In "22 1 8:2 / / rw - ext4 /dev/sda2 rw" the part before the separator gives number 8:2, mount
// point / and options rw; the part after it gives the type and the device.
Result<std::vector<MountEntry>> parseMountInfo(const std::string& path, const std::string& content) {
  std::vector<MountEntry> out;
  for (const auto& line : splitLines(content)) {
    if (line.empty()) continue;
    // The number of optional fields before the separator varies, so type and device can be found
    // only by counting from it. Blanks inside paths are escaped and cannot imitate it.
    auto sep = line.find(" - ");
    std::vector<std::string> before, after;
    if (sep != std::string::npos) {
      before = fields(std::string_view(line).substr(0, sep));
      after = fields(std::string_view(line).substr(sep + 3));
    }
    // A short line would leave fields unset; treat it like a line without the separator.
    if (sep == std::string::npos || before.size() < 6 || after.size() < 2) {
      // The blank at the end of the message is part of the text that the tests compare.
      return Fail(fmt::format("found invalid mountinfo line in file {}: {} ", path, line));
    }
    MountEntry e;
    e.majMin = before[2];
    e.stat.Mountpoint = unescapeOctal(before[4]);
    e.stat.Opts = before[5];
    // A root other than / means that only a subtree of the file system is mounted here, which is
    // marked as a bind mount.
    if (before[3] != "/") e.stat.Opts += ",bind";
    e.stat.Fstype = after[0];
    e.stat.Device = after[1];
    out.push_back(std::move(e));
  }
  return out;
}

// More lenient than parseMountInfo: lines with fewer than three fields are skipped and the options
// may be missing.
std::vector<MountEntry> parseMounts(const std::string& content) {
  std::vector<MountEntry> out;
  for (const auto& line : splitLines(content)) {
    auto f = fields(line);
    if (f.size() < 3) continue;
    MountEntry e;
    e.stat.Device = f[0];
    e.stat.Mountpoint = unescapeOctal(f[1]);
    e.stat.Fstype = f[2];
    if (f.size() > 3) e.stat.Opts = f[3];
    out.push_back(std::move(e));
  }
  return out;
}

// The mount table of process 1 (the host's view), or of this process when that is unreadable.
Result<std::vector<MountEntry>> readMountTable(const std::string& root) {
  Error last;
  for (const char* proc : {"/proc/1", "/proc/self"}) {
    std::string info = UnderRoot(root, std::string(proc) + "/mountinfo");
    bool useInfo = fileExists(info);
    // The choice between the two formats is made per process by existence alone. If mountinfo
    // exists but cannot be read, the loop goes on to the next process and does not try mounts of
    // the same one.
    std::string path = useInfo ? info : UnderRoot(root, std::string(proc) + "/mounts");
    auto content = ReadWholeFile(path);
    if (!content) {
      last = content.error();
      continue;
    }
    // A parse error is returned at once; only a failed read leads on to /proc/self.
    if (useInfo) return parseMountInfo(path, *content);
    return parseMounts(*content);
  }
  return Fail(last);
}

// Collects the file system types that sit on a block device, which are the lines without the nodev
// mark. zfs is marked nodev but holds real data, so it is let through by name.
Result<std::set<std::string>> realFilesystems(const std::string& root) {
  auto content = ReadWholeFile(UnderRoot(root, "/proc/filesystems"));
  if (!content) return Fail(content.error());
  std::set<std::string> out;
  for (const auto& line : splitLines(*content)) {
    if (!line.starts_with("nodev")) {
      std::string name = trim(line);
      if (!name.empty()) out.insert(name);
    } else if (trim(line.substr(5)) == "zfs") {
      out.insert("zfs");
    }
  }
  return out;
}

// Strips the fixture root again from a resolved path.
std::string outsideRoot(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  char buf[PATH_MAX];
  // The path comes from realpath, so the root must have its links resolved too, or the prefix
  // would not match.
  if (::realpath(r.c_str(), buf) != nullptr) r = buf;
  // The added slash stops /tmp/root from matching /tmp/root2. With root /tmp/root, the path
  // /tmp/root/dev/dm-0 becomes /dev/dm-0.
  if (path.starts_with(r + "/")) return path.substr(r.size());
  return path;
}

}  // namespace

// Both lines are required; if one is missing the call fails instead of reporting 0. The file
// counts in units of 1024 bytes, so 2048000 becomes 2097152000 bytes and then 2000 MiB, with
// fractions cut off.
Result<MemoryInfo> getInstalledRAM(const std::string& root) {
  auto wrap = [](const Error& e) { return Fail(Error::Wrap("ошибка получения информации об ОЗУ: {}", e)); };
  auto content = ReadWholeFile(UnderRoot(root, "/proc/meminfo"));
  if (!content) return wrap(content.error());
  std::optional<uint64_t> total, free;
  for (const auto& line : splitLines(*content)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    auto kb = parseUint(f[1]);
    if (!kb) continue;
    if (f[0] == "MemTotal:") total = *kb * 1024;
    if (f[0] == "MemFree:") free = *kb * 1024;
  }
  if (!total || !free) return wrap(Error("MemTotal or MemFree missing in meminfo"));
  return MemoryInfo{*total >> 20, *free >> 20};
}

// Keeps the mounts on real file systems and replaces two kinds of alias by the underlying device
// name. An alias that cannot be resolved keeps its name, and the entry stays in the list.
Result<std::vector<PartitionStat>> listPartitions(const std::string& root) {
  auto table = readMountTable(root);
  if (!table) return Fail(table.error());
  auto fs = realFilesystems(root);
  if (!fs) return Fail(fs.error());

  std::vector<PartitionStat> out;
  for (auto& e : *table) {
    if (!fs->count(e.stat.Fstype) || e.stat.Device == "none") continue;
    if (e.stat.Device.starts_with("/dev/mapper/")) {
      char buf[PATH_MAX];
      if (::realpath(UnderRoot(root, e.stat.Device).c_str(), buf) != nullptr) {
        // realpath returns a path that includes the fixture root; it is removed so that the name
        // reads as on a real system.
        e.stat.Device = outsideRoot(root, buf);
      }
    }
    // /dev/root does not say which device is meant, so the device number is looked up in sysfs.
    // For 179:2 the link ends in mmcblk0p2, which gives /dev/mmcblk0p2.
    if (e.stat.Device == "/dev/root" && !e.majMin.empty()) {
      char buf[PATH_MAX];
      std::string link = UnderRoot(root, "/sys/dev/block/" + e.majMin);
      // readlink does not terminate the text, so only the n returned bytes are used.
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      if (n > 0) e.stat.Device = "/dev/" + baseName(std::string_view(buf, static_cast<size_t>(n)));
    }
    out.push_back(std::move(e.stat));
  }
  return out;
}

Result<std::map<std::string, MemoryInfo>> getInstalledROM(const std::string& root) {
  auto parts = listPartitions(root);
  if (!parts) return Fail(Error::Wrap("ошибка получения списка разделов: {}", parts.error()));
  std::map<std::string, MemoryInfo> out;
  for (const auto& p : *parts) {
    struct statvfs st {};
    // A mount point that cannot be queried is left out and does not fail the whole list.
    if (::statvfs(UnderRoot(root, p.Mountpoint).c_str(), &st) != 0) continue;
    // Blocks are counted in fragment-size units.
    uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    uint64_t total = static_cast<uint64_t>(st.f_blocks) * unit;
    // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
    // reported as free.
    uint64_t free = static_cast<uint64_t>(st.f_bavail) * unit;
    // Keyed by device: if one device is mounted several times, it appears once with the values of
    // the last mount.
    out[p.Device] = MemoryInfo{total >> 20, free >> 20};
  }
  return out;
}

// Returns one entry per lower-case processor line. A file without such a line gives an empty list,
// not an error, and getInstalledCPU turns that into one.
Result<std::vector<CpuEntry>> readCpuInfo(const std::string& root) {
  auto content = ReadWholeFile(UnderRoot(root, "/proc/cpuinfo"));
  if (!content) return Fail(content.error());
  std::vector<CpuEntry> out;
  std::string processorName;  // older ARM kernels name the model once, before the entries
  bool inEntry = false;
  CpuEntry cur;
  for (const auto& line : splitLines(*content)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, colon));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    // The case of the first letter decides: capital Processor carries a model name, lower-case
    // processor starts a new entry.
    if (key == "Processor") {
      processorName = value;
    } else if (key == "processor") {
      // An entry is complete only when the next one starts, so it is stored here, and the last one
      // after the loop. Starting from processorName gives a fallback that a later model line
      // overwrites.
      if (inEntry) out.push_back(cur);
      cur = CpuEntry{processorName, ""};
      inEntry = true;
    } else if (key == "model name" || key == "Model Name" || key == "cpu") {
      cur.ModelName = value;
    } else if (key == "physical id") {
      cur.PhysicalID = value;
    }
  }
  if (inEntry) out.push_back(cur);
  return out;
}

// Only the first entry is used. The components map is touched only on success, and then gets a cpu
// key even if the physical id is empty.
Result<std::string> getInstalledCPU(const std::string& root, std::map<std::string, std::string>& components) {
  auto entries = readCpuInfo(root);
  if (!entries) return Fail(Error::Wrap("ошибка получения информации о процессоре: {}", entries.error()));
  if (entries->empty()) return Fail("ошибка получения информации о процессоре");
  components["cpu"] = entries->front().PhysicalID;
  return entries->front().ModelName;
}

Result<uint64_t> readUptime(const std::string& root) {
  auto content = ReadWholeFile(UnderRoot(root, "/proc/uptime"));
  if (!content) return Fail(content.error());
  auto f = fields(*content);
  if (f.empty()) return Fail("unexpected uptime format");
  auto dot = f[0].find('.');
  // Only whole seconds are kept: 12345.67 gives 12345. Without a dot, substr gets npos and takes
  // the whole field.
  auto secs = parseUint(std::string_view(f[0]).substr(0, dot));
  if (!secs) return Fail(fmt::format("unexpected uptime value {}", f[0]));
  return *secs;
}

Result<CpuTimes> readCpuTimes(const std::string& root) {
  auto content = ReadWholeFile(UnderRoot(root, "/proc/stat"));
  if (!content) return Fail(content.error());
  for (const auto& line : splitLines(*content)) {
    auto f = fields(line);
    // The exact comparison picks the line with the sum over all CPUs and passes over cpu0, cpu1
    // and so on.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is already part of user.
    uint64_t v[8] = {};
    // A line with fewer columns leaves the rest at 0, and columns after the eighth are not read.
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
      auto n = parseUint(f[i + 1]);
      if (!n) return Fail(fmt::format("unexpected cpu times line {}", line));
      v[i] = *n;
    }
    CpuTimes t;
    for (uint64_t x : v) t.total += x;
    // Indexes 3 and 4 are idle and iowait. For 150 0 150 900 100 0 0 0 the total is 1300 and busy
    // is 300.
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return Fail("no cpu line in stat");
}

std::optional<double> busyPercent(const CpuTimes& before, const CpuTimes& now) {
  // No progress, or counters that went back, gives no value. This rules out a division by zero
  // and, with the next check, a wrap-around of the unsigned subtractions.
  if (now.total <= before.total) return std::nullopt;
  if (now.busy <= before.busy) return 0.0;
  // From 200 of 1000 to 300 of 1300 this gives 100 / 300 * 100, about 33.3.
  double pct = static_cast<double>(now.busy - before.busy) / static_cast<double>(now.total - before.total) * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

Result<std::map<std::string, ByteCounters>> readNetCounters(const std::string& root) {
  auto content = ReadWholeFile(UnderRoot(root, "/proc/net/dev"));
  if (!content) return Fail(content.error());
  std::map<std::string, ByteCounters> out;
  for (const auto& line : splitLines(*content)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The line is cut at the colon first, because the first counter may follow it without a blank.
    // The two heading lines have no colon and were skipped above.
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.size() < 9) continue;
    auto rx = parseUint(f[0]);
    // Eight receive columns come first, so index 0 is received bytes and index 8 is sent bytes.
    auto tx = parseUint(f[8]);
    if (!rx || !tx) continue;
    out[trim(std::string_view(line).substr(0, colon))] = ByteCounters{*rx, *tx};
  }
  return out;
}

Result<std::vector<UsbDevice>> listHIDPorts(const std::string& root) {
  const std::string dir = UnderRoot(root, "/sys/class/hidraw");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the result the same from call to call. The order
  // is by text, so hidraw10 comes before hidraw2.
  std::sort(names.begin(), names.end());

  std::vector<UsbDevice> out;
  for (const auto& name : names) {
    UsbDevice dev;
    dev.Path = "/dev/" + name;
    dev.DeviceType = "HID";
    auto content = ReadWholeFile(dir + "/" + name + "/device/uevent");
    // Without a readable uevent file the device is left out altogether.
    if (!content) continue;

    std::map<std::string, std::string> kv;
    for (const auto& line : splitLines(*content)) {
      auto eq = line.find('=');
      // Cut at the first equals sign, so a value may contain further ones.
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (auto it = kv.find("HID_NAME"); it != kv.end()) dev.Name = it->second;
    // The value has three parts split by colons, the last two being vendor and product in hex.
    // 0003:000004F3:00002234 gives 04F3 and 2234. With fewer than three parts both IDs stay empty,
    // and a part that is not hex affects only its own field.
    if (auto it = kv.find("HID_ID"); it != kv.end()) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        size_t c = it->second.find(':', start);
        parts.push_back(it->second.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
      }
      if (parts.size() >= 3) {
        if (auto v = parseUint(parts[1], 16)) dev.VendorId = fmt::format("{:04X}", *v);
        if (auto p = parseUint(parts[2], 16)) dev.ProductId = fmt::format("{:04X}", *p);
      }
    }
    if (auto it = kv.find("HID_UNIQ"); it != kv.end()) dev.SerialNumber = it->second;
    out.push_back(std::move(dev));
  }
  return out;
}

// The lists are filled only after the enumeration has succeeded, so a failure leaves both as they
// were.
runtime::Status listComPorts(const std::string& root, HardwareList& list) {
  auto ports = serial::enumerator::nativeGetDetailedPortsList(root);
  if (!ports) return Fail(ports.error());
  for (const auto& p : *ports) {
    if (p.IsUSB) {
      list.UsbComDevices.push_back(UsbDevice{p.Name, "VirtualSerial", p.Path, "", p.VID, p.PID, p.SerialNumber, p.Product});
    } else {
      list.ComDevices.push_back(ComDevice{p.Name, "Serial", p.Path, "", p.VID, p.PID, p.SerialNumber, p.Product});
    }
  }
  return runtime::Ok();
}

// Tells two outcomes apart: nullopt when the process could not be run, and text, possibly empty,
// in the other cases. The exit status is not looked at here.
std::optional<std::string> runCapture(const std::vector<std::string>& argv) {
  auto res = runtime::RunProcess(argv);
  if (!res) {
    // A missing program is an empty pipeline stage, not a failure to run.
    if (auto* spawn = res.error().As<runtime::SpawnError>()) {
      int rc = spawn->err;
      // With these errors the program is missing or not executable, which counts as empty output.
      // Other start errors give nullopt.
      if (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR) return std::string();
    }
    return std::nullopt;
  }
  return std::move(res->out);
}

std::optional<std::string> getGateway(const std::string& iface, bool isIPv4) {
  // ip -4|-6 neigh show dev IFACE, keeping the first field of REACHABLE and STALE lines.
  auto neigh = runCapture({"ip", isIPv4 ? "-4" : "-6", "neigh", "show", "dev", iface});
  if (!neigh) return std::nullopt;
  std::string gateways;
  for (const auto& line : splitLines(*neigh)) {
    if (line.find("REACHABLE") == std::string::npos && line.find("STALE") == std::string::npos) continue;
    auto f = fields(line);
    gateways += f.empty() ? std::string() : f[0];
    gateways += '\n';
  }
  return trim(gateways);
}

DNS readNameServers(const std::string& resolvConfPath) {
  DNS dns;
  std::ifstream in(resolvConfPath, std::ios::binary);
  if (!in) return dns;
  constexpr size_t kMaxLine = 64 * 1024;
  int found = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= kMaxLine) break;  // an over-long line ends the reading
    // Files with CRLF line ends would otherwise leave the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 10, "nameserver") != 0 || line.size() < 10) continue;
    auto f = fields(line);
    if (f.size() < 2) continue;
    // The first address becomes the primary, the second the secondary, and the reading stops
    // there. A keyword without an address does not advance the count.
    if (found++ == 0) {
      dns.Primary = f[1];
    } else {
      dns.Secondary = f[1];
      break;
    }
  }
  return dns;
}

bool isDHCPEnabled(const std::string& iface) {
  // The pattern has always been "dynamic11"; the flag reflects exactly that test.
  auto out = runCapture({"ip", "addr", "show", "dev", iface});
  return out && out->find("dynamic11") != std::string::npos;
}

// True for four bytes, and for sixteen bytes that start with ten zeros and two 0xff. The answer
// selects both the text form and the -4 or -6 option of ip.
bool IsIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[static_cast<size_t>(i)] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string IPText(const std::vector<uint8_t>& ip) {
  if (IsIPv4(ip)) {
    // The offset is 0 for a four-byte address and 12 for a mapped one.
    size_t o = ip.size() - 4;
    return fmt::format("{}.{}.{}.{}", ip[o], ip[o + 1], ip[o + 2], ip[o + 3]);
  }
  if (ip.size() != 16) {
    // Masks pass through here too, so lengths other than 4 and 16 need a text: nothing gives
    // <nil>, and other lengths give a question mark and the bytes in hex.
    if (ip.empty()) return "<nil>";
    std::string hex = "?";
    for (uint8_t b : ip) hex += fmt::format("{:02x}", b);
    return hex;
  }
  uint16_t g[8];
  // Joins two bytes into one group, high byte first: 0xfe and 0x80 become 0xfe80.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A single zero group is not shortened. The strict comparison keeps the earlier of two equal
    // runs, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop adds the last step. Without a run, bestStart is -1 and
      // this branch is not reached.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon may follow, so one is added only if the text does not already
    // end in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string MACText(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", mac[i]);
  }
  return out;
}

// Joins the interface list with byte counters, ip output and name servers. Only a failing lister
// fails the call; an interface without readable addresses is still returned with its name, MAC and
// traffic.
Result<std::vector<NetDevice>> listNetworks(const std::string& root, const InterfaceLister& lister) {
  auto ifaces = lister();
  if (!ifaces) return Fail(ifaces.error());
  auto counters = readNetCounters(root);  // missing counters leave traffic at 0

  // The name servers are the system's and the DHCP flag is the interface's: each is read once,
  // not once per address.
  std::optional<DNS> systemDns;
  std::vector<NetDevice> out;
  for (const auto& iface : *ifaces) {
    NetDevice dev;
    dev.TypeConnection = iface.Name;
    dev.MAC = MACText(iface.HardwareAddr);
    if (iface.Addrs) {
      // Filled on the first usable address, so an interface without one starts no ip process.
      std::optional<bool> dhcp;
      for (const auto& addr : *iface.Addrs) {
        if (addr.IP.size() != 4 && addr.IP.size() != 16) continue;
        IPConfig cfg;
        cfg.IP = IPText(addr.IP);
        cfg.Mask = IPText(addr.Mask);
        // No name servers either when ip could not be started at all.
        if (auto gateway = getGateway(iface.Name, IsIPv4(addr.IP))) {
          cfg.Gateway = std::move(*gateway);
          // Held outside the loop, so resolv.conf is read at most once per call, and not at all if
          // no gateway query could be run.
          if (!systemDns) systemDns = readNameServers(UnderRoot(root, "/etc/resolv.conf"));
          cfg.Dns = *systemDns;
        }
        if (!dhcp) dhcp = isDHCPEnabled(iface.Name);
        cfg.IsDhcp = *dhcp;
        dev.IPConfig.push_back(std::move(cfg));
      }
    }
    if (counters) {
      if (auto it = counters->find(iface.Name); it != counters->end()) {
        // Bytes to whole MiB: 524288000 gives 500, and less than 1048576 gives 0.
        dev.TrafficInfo.RX = it->second.rx >> 20;
        dev.TrafficInfo.TX = it->second.tx >> 20;
      }
    }
    out.push_back(std::move(dev));
  }
  return out;
}

}  // namespace agent::hardstats::detail
