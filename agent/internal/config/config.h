#pragma once
// The agent's settings record, its holder and the sources of its defaults.
//
// The holder is read by every component at any time without locks: readers get a copy of one
// whole record, writers replace the record in one step.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"

namespace agent::config {

inline constexpr const char* kDefaultStorageFile = "/etc/qor/agent/storage.db";
inline constexpr const char* kDefaultLogFile = "/var/log/qor/agent/qora.log";
inline constexpr const char* kProductName = "QORA";
inline constexpr const char* kSettingsVersion = "1.1.0";
inline constexpr const char* kDefaultConfigFile = "/etc/qor/agent/config.yml";

// An unset point in time is the default-constructed time point; it is written as
// "0001-01-01T00:00:00Z", the form our peers use for "no time".
using TimePoint = std::chrono::system_clock::time_point;

struct StorageConfig {
  static constexpr std::string_view kTypeName = "StorageConfig";
  std::string FileName;
  // The store's secret string. Environment only ("QORA_STORAGE_SECRET"): never written to the
  // settings file, never exported and never logged.
  std::string Secret;

  bool operator==(const StorageConfig&) const = default;
  template <class V>
  void VisitFields(V&& v) const {
    v("FileName", FileName);
  }
};

struct Product {
  static constexpr std::string_view kTypeName = "Product";
  std::string Name;

  bool operator==(const Product&) const = default;
  template <class V>
  void VisitFields(V&& v) const {
    v("Name", Name);
  }
};

struct InfoConfig {
  static constexpr std::string_view kTypeName = "InfoConfig";
  config::Product Product;
  std::string Version;
  TimePoint Modified{};

  // Sets the product name and the settings version.
  void fillInfo();

  bool operator==(const InfoConfig&) const = default;
  template <class V>
  void VisitFields(V&& v) const {
    v("Product", Product);
    v("Version", Version);
    v("Modified", Modified);
  }
};

// Broker and registration server. Its fields are promoted into AgentConfig.
struct QORConfig {
  static constexpr std::string_view kTypeName = "QORConfig";
  std::string QORMqqtHost;
  int32_t QORMqqtPort = 0;
  std::string QORRegHost;

  // "host:port" of the broker.
  std::string GetMqqtAddress() const;

  bool operator==(const QORConfig&) const = default;
  template <class V>
  void VisitFields(V&& v) const {
    v("QORMqqtHost", QORMqqtHost);
    v("QORMqqtPort", QORMqqtPort);
    v("QORRegHost", QORRegHost);
  }
};

struct LogConfig {
  static constexpr std::string_view kTypeName = "LogConfig";
  std::string LogFileName;
  std::string LogLevel;
  // Stored under "log_depth_in_days": how many days rotated files are kept.
  int32_t LogMaxSize = 0;
  // Stored under "log_depth_in_mb": the size in megabytes at which the file is rotated.
  int32_t LogMaxAge = 0;

  bool operator==(const LogConfig&) const = default;
  template <class V>
  void VisitFields(V&& v) const {
    v("LogFileName", LogFileName);
    v("LogLevel", LogLevel);
    v("LogMaxSize", LogMaxSize);
    v("LogMaxAge", LogMaxAge);
  }
};

struct MonitoringConfig {
  static constexpr std::string_view kTypeName = "MonitoringConfig";
  int32_t StaticTimeout = 0;   // seconds
  int32_t DynamicTimeout = 0;  // seconds

  bool operator==(const MonitoringConfig&) const = default;
  template <class V>
  void VisitFields(V&& v) const {
    v("StaticTimeout", StaticTimeout);
    v("DynamicTimeout", DynamicTimeout);
  }
};

// The embedded sections are base classes so that their fields read as the record's own
// (cfg.QORMqqtHost, cfg.LogLevel) while each keeps its own section in the file.
struct AgentConfig : QORConfig, LogConfig, MonitoringConfig {
  static constexpr std::string_view kTypeName = "AgentConfig";
  StorageConfig Storage;
  int32_t QORAPort = 0;
  int32_t QORUPort = 0;
  InfoConfig Info;
  // Crash-report endpoint key. Environment only ("QORA_SENTRY_DSN"), like Storage.Secret.
  std::string SentryDSN;

  // Fills the log and storage file names where they are empty, and the two environment-only
  // keys from their build-time values where they are empty.
  void checkMandatoryParameters();

  bool operator==(const AgentConfig&) const = default;
  // The environment-only keys are left out so that they never reach a log line.
  template <class V>
  void VisitFields(V&& v) const {
    v("Storage", Storage);
    v("QORAPort", QORAPort);
    v("QORUPort", QORUPort);
    v("Info", Info);
    v("QORConfig", static_cast<const QORConfig&>(*this));
    v("LogConfig", static_cast<const LogConfig&>(*this));
    v("MonitoringConfig", static_cast<const MonitoringConfig&>(*this));
  }
};

// The ten exchanged settings as a JSON object in declaration order (the settings' own JSON form).
nlohmann::ordered_json SettingsJSON(const AgentConfig& cfg);
void to_json(nlohmann::ordered_json& j, const AgentConfig& cfg);
void to_json(nlohmann::json& j, const AgentConfig& cfg);

// A point in time in RFC 3339 with the local offset and the fraction of a second when there is one.
std::string FormatTime(TimePoint t);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual runtime::Result<AgentConfig> GetConfig() = 0;
};

// The built-in default record; never fails.
class DefaultProvider : public Provider {
 public:
  runtime::Result<AgentConfig> GetConfig() override;
};

// The built-in default record with Info.Modified the current time in whole seconds.
AgentConfig DefaultConfig();
AgentConfig DefaultConfig(const runtime::TimeSource& time);

class IConfig {
 public:
  virtual ~IConfig() = default;
  // The full settings document: {"head":...,"settings":{"key":{"value":v},...}}.
  virtual runtime::Result<std::string> AsByteArray() = 0;
  // The short settings document: {"head":...,"settings":{"key":v,...}}.
  virtual runtime::Result<std::string> AsByteArrayLite() = 0;
  // Replaces the settings from a full document (keeping the local file names) and saves them.
  virtual runtime::Status FromByteArray(std::string_view data) = 0;
  virtual runtime::Status FromByteArrayLite(std::string_view data) = 0;
  // The settings template: titles, types, defaults and allowed values.
  virtual runtime::Result<std::string> GetScheme() = 0;
  virtual AgentConfig GetSettings() const = 0;
  virtual bool Load() = 0;
  virtual runtime::Status Save() = 0;
  virtual void UpdateSettings(AgentConfig cfg) = 0;
};

using IConfigPtr = std::shared_ptr<IConfig>;

struct Options {
  // The clock of the "modified" stamps.
  std::shared_ptr<const runtime::TimeSource> time = runtime::SystemTime();
};

// What reading the file at start did that the log should tell once it exists (the settings are
// read before the logger is made).
struct LoadReport {
  std::string file;
  // An operator's file that had content but could not be decoded is kept here before the
  // defaults replace it ("<file>.broken"); empty when no copy was needed.
  std::string brokenCopy;
  // Set when that copy could not be made; the defaults replace the file all the same.
  std::string copyError;

  // The warn lines to log, none when there is nothing to tell.
  std::vector<std::string> Warnings() const;
};

// Reads the file (or falls back to the provider's defaults and writes them), then applies the
// ".env" file of the working directory and the process environment. A null provider means
// DefaultProvider. When given, `report` tells what became of an unreadable file.
IConfigPtr NewConfig(std::shared_ptr<Provider> provider, const std::string& filePath);
IConfigPtr NewConfig(std::shared_ptr<Provider> provider, const std::string& filePath, Options opts,
                     LoadReport* report = nullptr);

}  // namespace agent::config
