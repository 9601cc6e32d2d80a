#pragma once
// The updater's settings: a YAML file with defaults, a ".env" file and environment overrides.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "agent/pkg/runtime/error.h"

namespace updater::config {

struct LogsConfig {
  std::string Dir;       // settings.logs.dir, QORU_LOG_DIR
  std::string LogLevel;  // settings.logs.log_level, QORU_LOG_LEVEL
  int LogMaxSize = 0;    // settings.logs.log_depth_in_days, QORU_LOG_DEPTH_IN_DAYS (stored only)
  int LogMaxAge = 0;     // settings.logs.log_depth_in_mb, QORU_LOG_DEPTH_IN_MB (stored only)
  bool operator==(const LogsConfig&) const = default;
};

struct CommonConfig {
  std::string AppDir;       // not stored: the application and download directory
  bool AutoUpdate = false;  // settings.common.autoUpdate, QORU_AUTO_UPDATE (stored only)
  bool operator==(const CommonConfig&) const = default;
};

struct AgentConfig {
  std::string Host;  // settings.agent.host, QORU_AGENT_HOST; "127.0.0.1" when empty
  int Port = 0;      // settings.agent.port, QORU_AGENT_PORT
  // "<host>:<port>".
  std::string GRPCAddress() const;
  bool operator==(const AgentConfig&) const = default;
};

struct OtaConfig {
  std::string URL;                              // settings.ota.url, QORU_OTA_URL
  std::chrono::nanoseconds PollingInterval{0};  // settings.ota.pollingInterval, QORU_OTA_POLLING_INTERVAL
  bool operator==(const OtaConfig&) const = default;
};

inline constexpr auto kDefaultRollbackProbation = std::chrono::minutes(10);

// How long a newly installed agent has to prove itself before its update is rolled back. Read
// from the environment only (QORU_ROLLBACK_PROBATION), never written to the settings file.
struct RollbackConfig {
  std::chrono::nanoseconds Probation = kDefaultRollbackProbation;
  // The environment's value when it did not parse or was not positive (the default is used).
  std::string Rejected;
  bool operator==(const RollbackConfig&) const = default;
};

struct Settings {
  LogsConfig Logs;
  CommonConfig Common;
  AgentConfig Agent;
  OtaConfig OTA;
  RollbackConfig Rollback;  // not stored
  bool operator==(const Settings&) const = default;
};

inline constexpr auto kDefaultPollingInterval = std::chrono::minutes(5);
inline constexpr int kDefaultAgentPort = 5051;

// Where the settings live; the defaults are the device's fixed paths (tests move them).
struct Paths {
  std::string File;    // /etc/qor/updater/config.yml
  std::string AppDir;  // /opt/qor/updater/bin
  std::string LogDir;  // /var/log/qor/updater
  std::string DotEnv;  // ".env" of the working directory
  static Paths Default();
};

class IConfig {
 public:
  virtual ~IConfig() = default;
  // The live settings; nothing changes them after start.
  virtual const Settings& GetSettings() const = 0;
  // True when the file was read and decoded.
  virtual bool Load() = 0;
  virtual agent::runtime::Status Save() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

class Config final : public IConfig {
 public:
  explicit Config(Paths paths) : paths_(std::move(paths)) {}
  const Settings& GetSettings() const override { return settings_; }
  bool Load() override;
  agent::runtime::Status Save() override;
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }

  const std::string& FilePath() const { return filePath_; }
  // The file exists but cannot be opened: the settings cannot be trusted at all.
  bool Unopenable() const { return unopenable_; }

 private:
  friend agent::runtime::Result<std::shared_ptr<Config>> NewYAMLConfig(Paths paths);
  agent::runtime::Status init();
  void applyEnvOverrides();

  std::mutex mu_;
  std::string filePath_;
  Paths paths_;
  Settings settings_;
  bool unopenable_ = false;
};

// Reads the file (or writes the defaults), applies ".env" and the environment, fills an empty log
// directory and saves the result. Fails with coded error 4 when the file can be neither read nor
// written.
agent::runtime::Result<std::shared_ptr<Config>> NewYAMLConfig(Paths paths = Paths::Default());

// The settings file text; DecodeYAML fills `out` field by field in the record's order and stops
// at the first field of the wrong type (what was read before stays set). False on any error.
std::string EncodeYAML(const Settings& s);
bool DecodeYAML(const std::string& text, Settings& out);

// Reads every variable into a copy; the copy replaces `s` only when every set variable parses.
bool ApplyEnvironment(Settings& s);

// The probation span from QORU_ROLLBACK_PROBATION (a duration text). On its own: a bad value
// falls back to the default and leaves every other variable in force.
RollbackConfig RollbackFromEnvironment();

}  // namespace updater::config
