/*
 * Builds the static and dynamic monitoring documents as JSON text. Each call gathers facts from
 * the hardware collector, and the static one also from the software collector, then shapes them
 * into ordered_json, adds the shared id block and a UTC time, and passes the result to encode. The
 * two differ on failure: the static document goes out with whatever could be collected, while the
 * dynamic one returns the hardware error. Sources lets a caller replace the collectors and the
 * clock; the short overloads pass an empty one. Nothing is kept here between calls.
 */
#include "agent/internal/client/mqtt/stat/stat.h"

#include <ctime>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "agent/internal/commonerrors/custom_error.h"
#include "agent/pkg/runtime/text.h"

namespace agent::client::mqtt::stat {

using nlohmann::ordered_json;

namespace {

// A hexadecimal id as a signed 32-bit number (optional sign, no prefix); 0 when it does not
// parse or does not fit.
int32_t parseHexId(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text and a lone sign both end here, before a digit is expected.
  if (i == text.size()) return 0;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // "1A2b" runs through 1, 26 and 418 to 6699.
    v = v * 16 + d;
    // Checked after every digit, so v stays small enough for int64_t however long the text is. The
    // limit is one above INT32_MAX to let "-80000000" through as INT32_MIN.
    if (v > int64_t{INT32_MAX} + 1) return 0;
  }
  if (negative) v = -v;
  // Without a sign, "80000000" passes the check in the loop and is turned into 0 here.
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}

// Both documents carry this same block. The auid goes in twice, as the KktSerialNumber header and
// as "auid"; apart from it and appUID the values are fixed blanks and zeros. ordered_json writes
// keys in the order they are assigned, so moving a line changes the output.
ordered_json requestIDs(const std::string& auid, const std::string& appUID) {
  ordered_json fn = ordered_json::object();
  fn["serial_number"] = "";
  fn["validity_date"] = "";
  fn["fiscal_document_number"] = 0;
  fn["fiscal_document_count"] = 0;
  fn["free_memory"] = 0;
  ordered_json device = ordered_json::object();
  device["owner"] = "";
  device["model"] = "";
  device["manufacturer"] = "";

  ordered_json ids = ordered_json::object();
  ids["X-Vesk-Monitoring-KktSerialNumber"] = auid;
  ids["X-Vesk-Monitoring-DeviceName"] = "";
  ids["X-Vesk-Monitoring-KktInn"] = "";
  ids["X-Vesk-Monitoring-KktRegistrationNumber"] = "";
  ids["X-Vesk-Monitoring-FnInfo"] = fn;
  ids["X-Vesk-Monitoring-DeviceInfo"] = device;
  ids["appuid"] = appUID;
  ids["auid"] = auid;
  return ids;
}

// Turns an exception thrown while encoding into a failed Result that carries its text, so the
// sender can log it and try again later.
runtime::Result<std::string> encode(const ordered_json& doc) {
  try {
    return runtime::MarshalJSON(doc);
  } catch (const std::exception& e) {
    return runtime::Fail(commonerrors::ToError(commonerrors::ErrUnmarshal().Extend(runtime::Error(e.what()))));
  }
}

const runtime::TimeSource& timeOf(const Sources& s) { return s.Time ? *s.Time : *runtime::SystemTime(); }

std::chrono::system_clock::time_point now(const Sources& s) { return timeOf(s).Wall(); }

}  // namespace

std::string getCurrentTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  // A four-digit year needs 19 characters and the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::vector<USBList> getUSBList(const hardstats::HardwareList& hw) {
  std::vector<USBList> out;
  out.reserve(hw.HidDevices.size() + hw.ComDevices.size());
  auto add = [&](const auto& d) {
    // The values are matched to USBList by position, so reordering its string fields would compile
    // and still mix them up. The device's Path lands in ProductName and is sent as "product_name".
    out.push_back(USBList{d.Name, d.SerialNumber, parseHexId(d.ProductId), parseHexId(d.VendorId), d.Path,
                          d.ManufacturerName, d.Version});
  };
  for (const auto& d : hw.HidDevices) add(d);
  for (const auto& d : hw.ComDevices) add(d);
  return out;
}

std::vector<AppList> AppListOf(const std::vector<softstats::models::SoftwareInfo>& software) {
  std::vector<AppList> out;
  // Two more than the packages, for the fixed entries that come first; the result therefore holds
  // at least two entries even when no package is found.
  out.reserve(software.size() + 2);
  AppList agent;
  agent.TotalSize = "0";
  agent.Label = "DI Rover";
  agent.PackageName = "agent";
  agent.VersionName = "1.0.0";
  out.push_back(agent);
  AppList client;
  client.TotalSize = "0";
  client.Label = "Tessora 6";
  client.PackageName = "client";
  client.VersionName = "1.2.3";
  out.push_back(client);
  for (const auto& s : software) {
    AppList a;
    // Size is divided by 1024 twice and sent as text, as total_size is a string. The times and
    // VersionCode are not set here and keep their defaults, "unknown" and 0.
    a.TotalSize = std::to_string(s.Executable.Size / 1024 / 1024);
    // The label shown is the publisher; the software's own name goes into PackageName.
    a.Label = s.Basic.Publisher;
    a.PackageName = s.Basic.SoftwareName;
    a.VersionName = s.Basic.SoftwareVersion;
    out.push_back(std::move(a));
  }
  return out;
}

runtime::Result<std::vector<AppList>> getAppList(softstats::Software& software) {
  auto list = software.GetInstalledSoftware();
  // The error is passed on, but GetStaticData does not fail on it and just omits the list.
  if (!list) return runtime::Fail(list.error());
  return AppListOf(*list);
}

runtime::Result<std::string> GetStaticData(const runtime::Context& ctx, const std::string& auid,
                                           const std::string& appUID, const logger::LoggerPtr& log) {
  return GetStaticData(ctx, auid, appUID, log, Sources{});
}

runtime::Result<std::string> GetStaticData(const runtime::Context& ctx, const std::string& auid,
                                           const std::string& appUID, const logger::LoggerPtr& log,
                                           const Sources& sources) {
  softstats::Software software(ctx, log, std::chrono::minutes(30), {sources.SoftwareHost, sources.Time ? sources.Time : runtime::SystemTime()});

  // If the query fails, the default OsInfo stays and the os_ keys are still written.
  softstats::models::OsInfo os;
  if (auto r = software.GetInstalledOperationSystem()) os = *r;

  std::shared_ptr<const hardstats::HardwareList> hw;
  auto installed = sources.InstalledHardware ? sources.InstalledHardware()
                                             : hardstats::GetHardware(log)->GetInstalledHardware();
  // Both levels need a check: the call can fail, and a successful call can still hold a null
  // pointer. Either way an empty list stands in, so the code below can use hw without further
  // tests.
  if (installed && *installed) hw = *installed;
  if (!hw) hw = std::make_shared<const hardstats::HardwareList>();
  std::map<std::string, uint64_t> rom;
  // Only the totals belong to the inventory; free space is reported by the dynamic document.
  for (const auto& [device, mem] : hw->ROM) rom[device] = mem.Total;

  const auto usb = getUSBList(*hw);
  auto apps = getAppList(software);

  ordered_json cpu = ordered_json::object();
  cpu["model_name"] = hw->CpuModel;
  ordered_json data = ordered_json::object();
  data["os_type"] = os.Type;
  data["os_name"] = os.Name;
  data["os_version"] = os.Version;
  data["os_build_number"] = os.BuildNumber;
  data["os_arch"] = os.Architecture;
  data["cpu_info"] = cpu;
  data["total_ram_memory_in_mb"] = hw->RAM.Total;
  // std::map keeps its keys sorted, and ordered_json keeps that order.
  if (!rom.empty()) data["rom"] = rom;
  // Empty collections are left out rather than sent empty, so a missing key can mean nothing was
  // found or that the collector failed.
  if (!hw->Components.empty()) data["hwkv"] = hw->Components;
  if (!usb.empty()) data["list_usb_device_info"] = usb;
  // apps is tested first because reading the value of a failed Result is not allowed.
  if (apps && !apps->empty()) data["list_apps_info"] = *apps;

  ordered_json doc = ordered_json::object();
  doc["request_ids"] = requestIDs(auid, appUID);
  doc["request_time"] = getCurrentTime(now(sources));
  doc["request_data"] = std::move(data);
  return encode(doc);
}

runtime::Result<std::string> GetDynamicData(const std::string& auid, const std::string& appUID,
                                            const logger::LoggerPtr& log) {
  return GetDynamicData(auid, appUID, log, Sources{});
}

runtime::Result<std::string> GetDynamicData(const std::string& auid, const std::string& appUID,
                                            const logger::LoggerPtr& log, const Sources& sources) {
  auto snapshot = sources.DynamicHardware ? sources.DynamicHardware()
                                          : hardstats::GetHardware(log)->GetDynamicHardwareStat();
  // Nothing is published in place of a failed reading; the sender gets the error and draws its
  // failure pause.
  if (!snapshot) return runtime::Fail(snapshot.error());
  // A successful call with a null pointer is no failure: a default snapshot is reported.
  const auto hw = *snapshot ? *snapshot : std::make_shared<const hardstats::HardwareDynamicInfo>();

  std::map<std::string, uint64_t> freeSpace;
  for (const auto& [device, mem] : hw->ROM) {
    // A device with a total of 0 is skipped, which avoids the division and does not show it as
    // full. Multiplying first matters in whole numbers: 30 free of 120 gives 3000 / 120 = 25,
    // while 30 / 120 would already be 0.
    if (mem.Total != 0) freeSpace[device] = mem.Free * 100 / mem.Total;
  }
  // Without memory facts there is nothing to divide by; report no free memory.
  const uint64_t freeRam = hw->RAM.Total == 0 ? 0 : hw->RAM.Free * 100 / hw->RAM.Total;

  ordered_json data = ordered_json::object();
  data["uptime_in_seconds"] = hw->UptimeInSeconds;
  data["cpu_load"] = hw->CpuLoad;
  data["free_ram_in_percent"] = freeRam;
  // Written even when no device qualified, unlike "rom" in the static document and "network_info"
  // below.
  data["free_space_storage_in_percent"] = freeSpace;
  if (!hw->NetDevices.empty()) data["network_info"] = hw->NetDevices;

  ordered_json doc = ordered_json::object();
  doc["request_ids"] = requestIDs(auid, appUID);
  doc["request_time"] = getCurrentTime(now(sources));
  doc["request_data"] = std::move(data);
  return encode(doc);
}

}  // namespace agent::client::mqtt::stat
