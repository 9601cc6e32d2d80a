#pragma once
// The two monitoring documents the statistics sender publishes: the static inventory and the
// dynamic state, built fresh on every call from the hardware and software collectors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/hardstats/hardstats.h"
#include "agent/internal/softstats/models/software.h"
#include "agent/internal/softstats/software.h"
#include "agent/internal/softstats/utils/host.h"
#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt::stat {

// One entry of "list_usb_device_info".
struct USBList {
  std::string DeviceName;
  std::string SerialNumber;
  int32_t ProductId = 0;
  int32_t VendorId = 0;
  std::string ProductName;
  std::string ManufacturerName;
  std::string Version;
  static constexpr auto Fields() {
    return helpers::Table<USBList>("stat.USBList",
        helpers::Plain("DeviceName", "device_name", &USBList::DeviceName),
        helpers::Plain("SerialNumber", "serial_number", &USBList::SerialNumber),
        helpers::Plain("ProductId", "product_id", &USBList::ProductId),
        helpers::Plain("VendorId", "vendor_id", &USBList::VendorId),
        helpers::Plain("ProductName", "product_name", &USBList::ProductName),
        helpers::Plain("ManufacturerName", "manufacturer_name", &USBList::ManufacturerName),
        helpers::Plain("Version", "version", &USBList::Version));
  }
  bool operator==(const USBList&) const = default;
};

// One entry of "list_apps_info".
struct AppList {
  std::string TotalSize;
  std::string LastTimeUsed = "unknown";
  std::string FirstInstallTime = "unknown";
  std::string Label;
  std::string PackageName;
  std::string VersionName;
  int64_t VersionCode = 0;
  std::string LastUpdateTime = "unknown";
  static constexpr auto Fields() {
    return helpers::Table<AppList>("stat.AppList",
        helpers::Plain("TotalSize", "total_size", &AppList::TotalSize),
        helpers::Plain("LastTimeUsed", "last_time_used", &AppList::LastTimeUsed),
        helpers::Plain("FirstInstallTime", "first_install_time", &AppList::FirstInstallTime),
        helpers::Plain("Label", "label", &AppList::Label),
        helpers::Plain("PackageName", "package_name", &AppList::PackageName),
        helpers::Plain("VersionName", "version_name", &AppList::VersionName),
        helpers::Plain("VersionCode", "version_code", &AppList::VersionCode),
        helpers::Plain("LastUpdateTime", "last_update_time", &AppList::LastUpdateTime));
  }
  bool operator==(const AppList&) const = default;
};

// Where the payloads come from; every empty member means the live system (the process-wide
// hardware collector, the package tools on PATH, the system clock).
struct Sources {
  softstats::utils::Host SoftwareHost;
  std::function<runtime::Result<std::shared_ptr<const hardstats::HardwareList>>()> InstalledHardware;
  std::function<runtime::Result<std::shared_ptr<const hardstats::HardwareDynamicInfo>>()> DynamicHardware;
  std::shared_ptr<const runtime::TimeSource> Time;  // of "request_time" and the software cache
};

// The static payload as JSON text; only an encoding failure (coded error 1004) fails it.
runtime::Result<std::string> GetStaticData(const runtime::Context& ctx, const std::string& auid,
                                           const std::string& appUID, const logger::LoggerPtr& log);
runtime::Result<std::string> GetStaticData(const runtime::Context& ctx, const std::string& auid,
                                           const std::string& appUID, const logger::LoggerPtr& log,
                                           const Sources& sources);

// The dynamic payload as JSON text, or the hardware collector's error, or the coded error 1004.
runtime::Result<std::string> GetDynamicData(const std::string& auid, const std::string& appUID,
                                            const logger::LoggerPtr& log);
runtime::Result<std::string> GetDynamicData(const std::string& auid, const std::string& appUID,
                                            const logger::LoggerPtr& log, const Sources& sources);

// UTC as "2024-03-05 07:08:09".
std::string getCurrentTime(std::chrono::system_clock::time_point t);
// HID devices, then serial ports not on USB.
std::vector<USBList> getUSBList(const hardstats::HardwareList& hw);
// The two fixed entries, then one per package.
std::vector<AppList> AppListOf(const std::vector<softstats::models::SoftwareInfo>& software);
runtime::Result<std::vector<AppList>> getAppList(softstats::Software& software);

}  // namespace agent::client::mqtt::stat
