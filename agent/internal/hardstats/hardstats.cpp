/*
 * Collects the host's hardware facts into two snapshots and serves them from a timed cache. A
 * request takes the collector's lock, returns the cached record while it is young enough, and
 * otherwise runs the readers from sources.h one after another, logging a failed part and carrying
 * on. Interfaces come from getifaddrs unless the options supply another lister. CPU load is a
 * difference between two readings, so it depends on state kept from one dynamic collection to the
 * next.
 */
#include "agent/internal/hardstats/hardstats.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "agent/internal/hardstats/sources.h"
#include "agent/pkg/runtime/text.h"
#include "agent/pkg/serial/serial.h"

namespace agent::hardstats {

using runtime::Error;
using runtime::Result;

// ---- Interfaces of this host ----

Result<std::vector<SystemInterface>> ListSystemInterfaces() {
  // Two passes over the same list: the first creates one entry per link-level record, the second
  // attaches IP addresses by name. The addresses need the entries to exist, whatever order the
  // system lists them in.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return runtime::Fail(fmt::format("getifaddrs: {}", serial::ErrnoText(errno)));
  }
  struct Link {
    unsigned index = 0;
    SystemInterface iface;
  };
  std::vector<Link> links;
  // The returned pointer points into links, so it holds only while links does not grow; the second
  // pass adds none.
  auto find = [&](const std::string& name) -> Link* {
    for (auto& l : links) {
      if (l.iface.Name == name) return &l;
    }
    return nullptr;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The AF_PACKET record carries the index and hardware address, and is present even for an
    // interface without an IP address. ifa_addr may be null.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    Link l;
    l.index = static_cast<unsigned>(ll->sll_ifindex);
    l.iface.Name = a->ifa_name;
    l.iface.Addrs = std::vector<InterfaceAddr>{};
    // The reported length can exceed the sll_addr array, so the copy stops at the array's size.
    std::vector<uint8_t> hw(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    // An all-zero address (loopback) means the interface has none.
    if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) l.iface.HardwareAddr = std::move(hw);
    links.push_back(std::move(l));
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // IPv4 aliases carry their label ("eth0:1"); interface names never contain ':'.
    std::string name = a->ifa_name;
    // "eth0:1" becomes "eth0", so the alias address joins its real interface; without a colon,
    // find returns npos and the whole name stays.
    name = name.substr(0, name.find(':'));
    Link* l = find(name);
    if (l == nullptr) continue;
    InterfaceAddr addr;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      addr.IP.assign(p, p + 4);
      // Without a netmask the mask stays all zero, but keeps the same size as the address.
      addr.Mask.assign(4, 0);
      if (a->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        const auto* mp = reinterpret_cast<const uint8_t*>(&m->sin_addr);
        addr.Mask.assign(mp, mp + 4);
      }
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      addr.IP.assign(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
      addr.Mask.assign(16, 0);
      if (a->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        addr.Mask.assign(m->sin6_addr.s6_addr, m->sin6_addr.s6_addr + 16);
      }
    }
    l->iface.Addrs->push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  // Sorting by kernel index gives the order promised for SystemInterface; the index itself is then
  // dropped.
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  std::vector<SystemInterface> out;
  out.reserve(links.size());
  for (auto& l : links) out.push_back(std::move(l.iface));
  return out;
}

// ---- CPU load ----

namespace {

// The cumulative CPU times when the process started: the first measurement compares with them.
const std::optional<detail::CpuTimes> kStartCpuTimes = [] {
  auto t = detail::readCpuTimes("/");
  return t ? std::optional<detail::CpuTimes>(*t) : std::nullopt;
}();
}  // namespace

// Turns cumulative CPU counters into a load figure by keeping the previous reading as the baseline
// for the next one.
class Hardware::CpuLoadMeter {
 public:
  explicit CpuLoadMeter(std::string root) : root_(std::move(root)) {
    if (root_ == "/") {
      // For the real root the baseline is the reading from process start, so the first result
      // covers the time since then, not just since this object was built.
      prev_ = kStartCpuTimes;
    } else if (auto t = detail::readCpuTimes(root_)) {
      prev_ = *t;
    }
  }

  // Whole percent of busy time since the previous reading; 0 when there is no value. Called
  // only under the collector's lock.
  uint64_t Measure() {
    auto now = detail::readCpuTimes(root_);
    if (!now) return 0;
    std::optional<double> pct;
    if (prev_) pct = detail::busyPercent(*prev_, *now);
    // The baseline moves even if no percentage came out. After a failed read it stays, and the
    // next result covers the longer span.
    prev_ = *now;
    // The cast cuts the fraction: 37.9 is reported as 37.
    return pct ? static_cast<uint64_t>(*pct) : 0;
  }

 private:
  std::string root_;
  std::optional<detail::CpuTimes> prev_;
};

// ---- The collector ----

Hardware::Hardware(logger::LoggerPtr log) : Hardware(std::move(log), Options{}) {}

// Empty options get their defaults first, because the meter compares Root with "/" to choose its
// baseline.
Hardware::Hardware(logger::LoggerPtr log, Options options)
    : Log(std::move(log)), opts_(std::move(options)) {
  if (opts_.Root.empty()) opts_.Root = "/";
  if (!opts_.ListInterfaces) opts_.ListInterfaces = ListSystemInterfaces;
  if (!opts_.Time) opts_.Time = runtime::SystemTime();
  cpuLoad_ = std::make_unique<CpuLoadMeter>(opts_.Root);
}

// Defined here because the header only declares CpuLoadMeter, and unique_ptr needs the complete
// type to delete it.
Hardware::~Hardware() = default;

// The monotonic time measures cache age, so clock adjustments cannot stretch or shorten it; the
// wall time serves the log text.
Hardware::Timestamp Hardware::now() const {
  return Timestamp{opts_.Time->Wall(), opts_.Time->Mono()};
}

// The lock covers the collection too, so simultaneous callers wait and then share one result
// instead of each probing the devices.
Result<std::shared_ptr<const HardwareList>> Hardware::GetInstalledHardware() {
  std::lock_guard lock(mu);
  auto t = now();
  // The null check comes first because the initial stamp means nothing. With 30 minutes, an age of
  // 29 uses the cache and exactly 30 collects again.
  if (cachedInstalledInfo && t.mono - cacheInstalledTimestamp.mono < opts_.CacheDuration) {
    Log->Debug().Msgf("Используем кэшированные данные для GetInstalledHardware. Время кэширования: {}",
                      runtime::FormatGoTime(cacheInstalledTimestamp.wall, cacheInstalledTimestamp.mono));
    return cachedInstalledInfo;
  }
  cachedInstalledInfo = collectInstalled();
  // Stamped when stored: a slow collection (shell commands, port probes) must not shorten the cache.
  cacheInstalledTimestamp = now();
  return cachedInstalledInfo;
}

Result<std::shared_ptr<const HardwareDynamicInfo>> Hardware::GetDynamicHardwareStat() {
  std::lock_guard lock(mu);
  auto t = now();
  if (cachedDynamicInfo && t.mono - cacheDynamicTimestamp.mono < opts_.CacheDuration) {
    Log->Debug().Msgf("Используем кэшированные данные для GetDynamicHardwareStat. Время кэширования: {}",
                      runtime::FormatGoTime(cacheDynamicTimestamp.wall, cacheDynamicTimestamp.mono));
    return cachedDynamicInfo;
  }
  // A new record replaces the pointer; callers still holding the old snapshot keep it unchanged.
  cachedDynamicInfo = collectDynamic();
  cacheDynamicTimestamp = now();
  return cachedDynamicInfo;
}

std::shared_ptr<const HardwareList> Hardware::collectInstalled() {
  const std::string& root = opts_.Root;
  auto hl = std::make_shared<HardwareList>();

  if (auto hid = detail::listHIDPorts(root)) {
    hl->HidDevices = std::move(*hid);
  } else {
    Log->Error().Msgf("Ошибка получения HID устройств {}", hid.error().Text());
  }

  if (auto st = detail::listComPorts(root, *hl); !st) {
    // listComPorts writes straight into the record, so a failure may leave partial lists; both are
    // emptied.
    hl->UsbComDevices.clear();
    hl->ComDevices.clear();
    Log->Error().Msgf("Ошибка получения COM устройств {}", st.error().Text());
  }

  if (auto net = detail::listNetworks(root, opts_.ListInterfaces)) {
    hl->NetDevices = std::move(*net);
  } else {
    Log->Error().Msgf("Ошибка получения NET устройств {}", net.error().Text());
  }

  if (auto ram = detail::getInstalledRAM(root)) {
    hl->RAM = *ram;
  } else {
    Log->Error().Msgf("Ошибка получения состояния RAM {}", ram.error().Text());
  }

  if (auto rom = detail::getInstalledROM(root)) {
    hl->ROM = std::move(*rom);
  } else {
    Log->Error().Msgf("Ошибка получения состояния ROM {}", rom.error().Text());
  }

  std::map<std::string, std::string> components;
  if (auto cpu = detail::getInstalledCPU(root, components)) {
    hl->CpuModel = std::move(*cpu);
  } else {
    Log->Error().Msgf("Ошибка получения CPU {}", cpu.error().Text());
  }
  // Runs after the network step, since it reads NetDevices. An interface without a hardware
  // address still gets its key, with an empty value.
  for (const auto& dev : hl->NetDevices) components["NET_" + dev.TypeConnection] = dev.MAC;
  hl->Components = std::move(components);
  return hl;
}

std::shared_ptr<const HardwareDynamicInfo> Hardware::collectDynamic() {
  const std::string& root = opts_.Root;
  auto d = std::make_shared<HardwareDynamicInfo>();

  if (auto up = detail::readUptime(root)) {
    d->UptimeInSeconds = *up;
  } else {
    Log->Error().Msgf("ошибка получения информации о времени работы системы: {}", up.error().Text());
  }

  if (auto ram = detail::getInstalledRAM(root)) {
    d->RAM = *ram;
  } else {
    Log->Error().Msgf("ошибка получения состояния RAM: {}", ram.error().Text());
  }

  if (auto rom = detail::getInstalledROM(root)) {
    d->ROM = std::move(*rom);
  } else {
    Log->Error().Msgf("ошибка получения состояния ROM: {}", rom.error().Text());
  }

  if (auto net = detail::listNetworks(root, opts_.ListInterfaces)) {
    d->NetDevices = std::move(*net);
  } else {
    Log->Error().Msgf("ошибка получения состояния сетевых интерфейсов {}", net.error().Text());
  }

  // Measuring moves the baseline, so it happens once per collection; a cached answer repeats the
  // old load.
  d->CpuLoad = cpuLoad_->Measure();
  return d;
}

// The static is initialised once even if several threads make the first call together.
std::shared_ptr<Hardware> GetHardware(logger::LoggerPtr log) {
  // Never destroyed: statistics tasks may still ask while the process exits.
  static auto* instance = new std::shared_ptr<Hardware>(std::make_shared<Hardware>(std::move(log)));
  return *instance;
}

}  // namespace agent::hardstats
