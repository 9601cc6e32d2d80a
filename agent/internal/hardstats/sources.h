#pragma once
// The readers behind the snapshots. Every path is looked up under a root directory so that
// tests can run them against a fixture tree; root "/" reads the live system.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/hardstats/hardstats.h"
#include "agent/pkg/runtime/error.h"

namespace agent::hardstats::detail {

// Memory: MemTotal and MemFree (not MemAvailable), MiB.
runtime::Result<MemoryInfo> getInstalledRAM(const std::string& root);

struct PartitionStat {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::string Opts;
};
// Mounted partitions of real, device-backed file systems, devices resolved.
runtime::Result<std::vector<PartitionStat>> listPartitions(const std::string& root);
// Partition device -> total and free MiB; partitions whose statistics fail are left out.
runtime::Result<std::map<std::string, MemoryInfo>> getInstalledROM(const std::string& root);

struct CpuEntry {
  std::string ModelName;
  std::string PhysicalID;
};
runtime::Result<std::vector<CpuEntry>> readCpuInfo(const std::string& root);
// Stores the first entry's physical id under "cpu"; returns its model name.
runtime::Result<std::string> getInstalledCPU(const std::string& root, std::map<std::string, std::string>& components);

runtime::Result<uint64_t> readUptime(const std::string& root);

// Cumulative CPU times of all CPUs together, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
runtime::Result<CpuTimes> readCpuTimes(const std::string& root);
// Busy share between two readings in percent, or none when no time passed.
std::optional<double> busyPercent(const CpuTimes& before, const CpuTimes& now);

struct ByteCounters {
  uint64_t rx = 0;
  uint64_t tx = 0;
};
runtime::Result<std::map<std::string, ByteCounters>> readNetCounters(const std::string& root);

runtime::Result<std::vector<UsbDevice>> listHIDPorts(const std::string& root);
// Fills UsbComDevices and ComDevices; both stay empty on error.
runtime::Status listComPorts(const std::string& root, HardwareList& list);

// The interface's REACHABLE and STALE neighbours, one per line; none when ip cannot be started.
std::optional<std::string> getGateway(const std::string& iface, bool isIPv4);
bool isDHCPEnabled(const std::string& iface);
DNS readNameServers(const std::string& resolvConfPath);

runtime::Result<std::vector<NetDevice>> listNetworks(const std::string& root, const InterfaceLister& lister);

// Text forms as the platform has always received them.
std::string IPText(const std::vector<uint8_t>& ip);
std::string MACText(const std::vector<uint8_t>& mac);
bool IsIPv4(const std::vector<uint8_t>& ip);

// Runs a program found on PATH with an argument vector (no shell), standard output captured,
// standard error discarded. None only when no process could be started at all; a program
// that is missing or fails gives its (possibly empty) output, like a pipeline stage would.
std::optional<std::string> runCapture(const std::vector<std::string>& argv);

}  // namespace agent::hardstats::detail
