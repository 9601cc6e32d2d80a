#pragma once
// The device's hardware facts: an installed snapshot (CPU, memory, partitions, HID and serial
// devices, network interfaces, component identifiers) and a dynamic one (uptime, CPU load,
// memory, partitions, interfaces with traffic). One collector per process; each snapshot is
// cached for 30 minutes and collected only inside a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"

namespace agent::hardstats {

// Size of one memory or storage area, in MiB (bytes >> 20).
struct MemoryInfo {
  static constexpr std::string_view kTypeName = "MemoryInfo";
  uint64_t Total = 0;
  uint64_t Free = 0;
  template <class V>
  void VisitFields(V&& v) const {
    v("Total", Total);
    v("Free", Free);
  }
  bool operator==(const MemoryInfo&) const = default;
};

// A HID device or a serial port on USB. DeviceType is "HID" or "VirtualSerial"; Version is
// never filled.
struct UsbDevice {
  static constexpr std::string_view kTypeName = "UsbDevice";
  std::string Name;
  std::string DeviceType;
  std::string Path;
  std::string Version;
  std::string VendorId;
  std::string ProductId;
  std::string SerialNumber;
  std::string ManufacturerName;
  template <class V>
  void VisitFields(V&& v) const {
    v("Name", Name);
    v("DeviceType", DeviceType);
    v("Path", Path);
    v("Version", Version);
    v("VendorId", VendorId);
    v("ProductId", ProductId);
    v("SerialNumber", SerialNumber);
    v("ManufacturerName", ManufacturerName);
  }
  bool operator==(const UsbDevice&) const = default;
};

// A serial port that is not on USB; DeviceType is "Serial".
struct ComDevice {
  static constexpr std::string_view kTypeName = "ComDevice";
  std::string Name;
  std::string DeviceType;
  std::string Path;
  std::string Version;
  std::string VendorId;
  std::string ProductId;
  std::string SerialNumber;
  std::string ManufacturerName;
  template <class V>
  void VisitFields(V&& v) const {
    v("Name", Name);
    v("DeviceType", DeviceType);
    v("Path", Path);
    v("Version", Version);
    v("VendorId", VendorId);
    v("ProductId", ProductId);
    v("SerialNumber", SerialNumber);
    v("ManufacturerName", ManufacturerName);
  }
  bool operator==(const ComDevice&) const = default;
};

// Name servers of the system (the same for every interface).
struct DNS {
  std::string Primary;
  std::string Secondary;
  static constexpr auto Fields() {
    return helpers::Table<DNS>("hardstats.DNS",
        helpers::Plain("Primary", "primary", &DNS::Primary),
        helpers::Plain("Secondary", "secondary", &DNS::Secondary));
  }
  bool operator==(const DNS&) const = default;
};

// One address of an interface.
struct IPConfig {
  std::string IP;
  std::string Mask;     // the mask written as an address
  DNS Dns;
  std::string Gateway;  // REACHABLE/STALE neighbours, one per line
  bool IsDhcp = false;
  static constexpr auto Fields() {
    return helpers::Table<IPConfig>("hardstats.IPConfig",
        helpers::Plain("IP", "ip_address", &IPConfig::IP),
        helpers::Plain("Mask", "netmask", &IPConfig::Mask),
        helpers::Plain("Dns", "dns", &IPConfig::Dns),
        helpers::Plain("Gateway", "gateway", &IPConfig::Gateway),
        helpers::Plain("IsDhcp", "is_dhcp", &IPConfig::IsDhcp));
  }
  bool operator==(const IPConfig&) const = default;
};

// Byte counters in MiB (bytes >> 20).
struct TrafficInfo {
  uint64_t RX = 0;
  uint64_t TX = 0;
  static constexpr auto Fields() {
    return helpers::Table<TrafficInfo>("hardstats.TrafficInfo",
        helpers::Plain("RX", "rx", &TrafficInfo::RX),
        helpers::Plain("TX", "tx", &TrafficInfo::TX));
  }
  bool operator==(const TrafficInfo&) const = default;
};

struct NetDevice {
  std::string TypeConnection;  // the interface name
  std::vector<hardstats::IPConfig> IPConfig;
  std::string MAC;  // lower-case pairs joined by ":", empty when none
  hardstats::TrafficInfo TrafficInfo;
  static constexpr auto Fields() {
    return helpers::Table<NetDevice>("hardstats.NetDevice",
        helpers::Plain("TypeConnection", "type_connection", &NetDevice::TypeConnection),
        helpers::Plain("IPConfig", "ip_address", &NetDevice::IPConfig),
        helpers::Plain("MAC", "mac", &NetDevice::MAC),
        helpers::Plain("TrafficInfo", "traffic_info", &NetDevice::TrafficInfo));
  }
  bool operator==(const NetDevice&) const = default;
};

// The installed snapshot.
struct HardwareList {
  static constexpr std::string_view kTypeName = "HardwareList";
  std::string HWId;  // never filled
  std::string CpuModel;
  MemoryInfo RAM;
  std::map<std::string, MemoryInfo> ROM;          // partition device name -> sizes
  std::map<std::string, std::string> Components;  // "cpu", "NET_" + interface name
  std::vector<UsbDevice> HidDevices;
  std::vector<UsbDevice> UsbComDevices;
  std::vector<ComDevice> ComDevices;
  std::vector<NetDevice> NetDevices;
  template <class V>
  void VisitFields(V&& v) const {
    v("HWId", HWId);
    v("CpuModel", CpuModel);
    v("RAM", RAM);
    v("ROM", ROM);
    v("Components", Components);
    v("HidDevices", HidDevices);
    v("UsbComDevices", UsbComDevices);
    v("ComDevices", ComDevices);
    v("NetDevices", NetDevices);
  }
};

// The dynamic snapshot.
struct HardwareDynamicInfo {
  static constexpr std::string_view kTypeName = "HardwareDynamicInfo";
  uint64_t UptimeInSeconds = 0;
  uint64_t CpuLoad = 0;  // whole percent of busy CPU time since the previous measurement
  MemoryInfo RAM;
  std::map<std::string, MemoryInfo> ROM;
  std::vector<NetDevice> NetDevices;
  template <class V>
  void VisitFields(V&& v) const {
    v("UptimeInSeconds", UptimeInSeconds);
    v("CpuLoad", CpuLoad);
    v("RAM", RAM);
    v("ROM", ROM);
    v("NetDevices", NetDevices);
  }
};

// ---- System sources that tests replace ----

// One address of an interface as the kernel reports it: 4 or 16 bytes, mask of the same size.
struct InterfaceAddr {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
};

// One network interface as listed by the system, in the system's (index) order.
struct SystemInterface {
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // empty when the interface has none (or all zero)
  tl::expected<std::vector<InterfaceAddr>, runtime::Error> Addrs;
};

using InterfaceLister = std::function<runtime::Result<std::vector<SystemInterface>>()>;

// Every interface of this host (any state, loopback included) with its addresses.
runtime::Result<std::vector<SystemInterface>> ListSystemInterfaces();

// ---- The collector ----

class Hardware {
 public:
  struct Options {
    // Directory under which /proc, /sys, /dev and /etc/resolv.conf are read.
    std::string Root = "/";
    std::chrono::nanoseconds CacheDuration = std::chrono::minutes(30);
    // Clock of the cache stamps and ages.
    std::shared_ptr<const runtime::TimeSource> Time = runtime::SystemTime();
    // Interface source; ListSystemInterfaces when empty.
    InterfaceLister ListInterfaces;
  };

  explicit Hardware(logger::LoggerPtr log);
  Hardware(logger::LoggerPtr log, Options options);
  ~Hardware();
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  // The installed snapshot; the error is always empty (partial failures are logged and leave
  // their part empty). The record is the cached one: read it, never change it.
  runtime::Result<std::shared_ptr<const HardwareList>> GetInstalledHardware();
  // The dynamic snapshot, with the same treatment.
  runtime::Result<std::shared_ptr<const HardwareDynamicInfo>> GetDynamicHardwareStat();

 private:
  struct Timestamp {
    std::chrono::system_clock::time_point wall{};
    std::chrono::steady_clock::time_point mono{};
  };
  class CpuLoadMeter;

  Timestamp now() const;
  std::shared_ptr<const HardwareList> collectInstalled();
  std::shared_ptr<const HardwareDynamicInfo> collectDynamic();

  logger::LoggerPtr Log;
  Options opts_;
  std::shared_ptr<const HardwareList> cachedInstalledInfo;
  Timestamp cacheInstalledTimestamp;
  std::shared_ptr<const HardwareDynamicInfo> cachedDynamicInfo;
  Timestamp cacheDynamicTimestamp;
  std::mutex mu;  // both caches, held for the whole collection
  std::unique_ptr<CpuLoadMeter> cpuLoad_;
};

// The process-wide collector. The first call creates it with its logger; later calls return
// the same collector and ignore theirs.
std::shared_ptr<Hardware> GetHardware(logger::LoggerPtr log);

}  // namespace agent::hardstats
