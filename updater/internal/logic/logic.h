#pragma once
// The update logic: a main loop that, at every polling interval, finds the installed versions,
// asks the OTA server for packages, picks the newest fitting one per product, fetches and
// verifies it into the package cache and installs it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"
#include "updater/internal/client/rest/otaclient/client.h"
#include "updater/internal/common/common.h"
#include "updater/internal/config/config.h"
#include "updater/internal/logic/rollback.h"
#include "updater/internal/runexecutable/runexecutable.h"

namespace updater::logic {

inline constexpr const char* kAgentKey = "qora";
inline constexpr const char* kUpdaterKey = "qoru";

// One product's state within a check.
struct Update {
  std::string ID;
  std::string FileName;  // the package file's name in the cache
  std::string Version;   // the offered version
  bool Flag = false;     // a verified package file is ready to install
};

struct Updates {
  Update QORA;     // the agent
  Update Updater;  // the updater itself
};

// A command from the service (none is sent; a received one is only logged).
struct Cmd {
  int Cmd = 0;
  std::optional<std::vector<uint8_t>> Data;
};

// ---- what the logic needs from the agent ----

struct AgentSoftwareInfo {
  std::string Name, Path, LogPath, Version;
};

struct AgentOtaSettings {
  std::string Address;
  int32_t Port = 0;
  std::string Login;
  std::string Password;  // the OTA access token
};

// The agent's updater service as the logic uses it. Failures are coded errors (1001 for an
// unreachable agent).
class IAgentClient {
 public:
  virtual ~IAgentClient() = default;
  virtual agent::runtime::Result<AgentSoftwareInfo> GetInfo(const agent::runtime::Context& ctx) = 0;
  virtual agent::runtime::Result<AgentOtaSettings> GetOTAConnectionSettings(const agent::runtime::Context& ctx) = 0;
  // The ping stream and the watchdog that restarts the agent's service when it stays silent.
  virtual agent::runtime::Status StartMonitoring() = 0;
  virtual void StopMonitoring() = 0;
  // Pings the agent has answered so far (0 without monitoring).
  virtual uint64_t PongCount() const = 0;
};

// Spans of the agent monitoring (production values).
struct MonitoringTimings {
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds WatchInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds Timeout = std::chrono::seconds(120);
};

// Opens a connection to the agent at "host:port" (made on first use, so an absent agent shows
// only as failing calls). The logic wraps its errors as "ошибка подключения к Агенту: ...".
using AgentConnector = std::function<agent::runtime::Result<std::shared_ptr<IAgentClient>>(
    const std::string& address, const MonitoringTimings& timings, const agent::logger::LoggerPtr& log)>;

// Builds the OTA client for the settings' OTA address and a token (empty: the built-in one).
using OtaConnector = std::function<std::unique_ptr<otaclient::IClient>(
    const config::Settings& settings, const std::string& token, const agent::logger::LoggerPtr& log)>;

// Until the gRPC link is built in: every call fails as with an unreachable agent (coded error
// 1001) and no monitoring runs.
AgentConnector UnwiredAgentConnector();
// The OTA client of the settings' address over HTTPS.
OtaConnector DefaultOtaConnector();

struct Options {
  AgentConnector ConnectAgent = UnwiredAgentConnector();
  OtaConnector ConnectOta = DefaultOtaConnector();
  MonitoringTimings Monitoring;
  // The package cache; empty: "installers" below the settings' application directory.
  std::string CacheDir;
  // The agent's real package name in the package database.
  std::string AgentPackage = "qor-agent";
  runexecutable::Options Installer;
  // The clock of the probation's decisions.
  std::shared_ptr<const agent::runtime::TimeSource> Time = agent::runtime::SystemTime();
  // How often a probation looks at the new agent.
  std::chrono::nanoseconds ProbeInterval = std::chrono::seconds(5);
  // The first pause after a failed rollback run (it doubles up to ten minutes).
  std::chrono::nanoseconds RollbackRetry = std::chrono::seconds(30);
};

// ---- pure steps (tested with tables) ----

// "<packageName>|[os types]|[architectures]|<format>": the kind of a package.
std::string generateKey(const otaclient::OtaInstance& p);

// The newest package per kind, in the order each kind first appears; on equal versions the first
// listed stays. Packages whose size or MD5 can never pass the check are skipped with a warn line.
std::vector<otaclient::OtaInstance> filterUpdates(const std::vector<otaclient::OtaInstance>& list,
                                                  const agent::logger::LoggerPtr& log);

// The update that `p` offers for the product `key` installed as `installed`, if it fits the
// device (linux, this build's architecture, the package format) and is newer.
std::optional<common::UpdateInstance> findInstanceByProduct(const otaclient::OtaInstance& p, const std::string& key,
                                                            const common::ProductInfo& installed,
                                                            const std::string& pkgFormat,
                                                            const agent::logger::LoggerPtr& log);

// The cache file name of a download address: its last path segment, percent-decoded. Refused
// when empty, ".", "..", holding "/" or NUL, or not ending in the format's extension.
agent::runtime::Result<std::string> DownloadFileName(const std::string& link, const std::string& pkgFormat);

// True when `p` is a package of the product `key` for this device: linux, the installed product's
// architecture and the package format. The version is not looked at.
bool fitsProduct(const otaclient::OtaInstance& p, const std::string& key, const common::ProductInfo& installed,
                 const std::string& pkgFormat);

struct CacheCheck {
  bool Valid = false;
  int64_t Offset = 0;  // where to resume when not valid
};

// Checks the cached file against the expected size and MD5. A wrong file (wrong MD5, larger than
// expected, or 1 MiB or less) is deleted and fetched from the start; a shorter one resumes 1 MiB
// before its end. Only this file is read.
CacheCheck isValidUpdate(const std::string& path, int64_t size, const std::string& md5,
                         const agent::logger::LoggerPtr& log);

class UpdaterLogic {
 public:
  static agent::runtime::Result<std::unique_ptr<UpdaterLogic>> NewUpdaterLogic(
      agent::runtime::Context ctx, std::shared_ptr<config::IConfig> cnf, std::shared_ptr<agent::runtime::Chan<Cmd>> cmdChan,
      agent::logger::LoggerPtr log, Options opts = {});

  // Runs until the service context ends; fails only when it cannot start.
  agent::runtime::Status MainLoop();

  // One check: installed versions, the OTA list, selection and download (flags set).
  agent::runtime::Status getUpdates();
  // Downloads and verifies one chosen package; sets the product's flag on success.
  agent::runtime::Status checkDownloadUpdate(const common::UpdateInstance& inst, Update& upd);
  // Installs the flagged products, the updater first.
  agent::runtime::Status processUpdate();

  const Updates& gotUpdates() const { return gotUpdates_; }
  const std::map<std::string, common::ProductInfo>& products() const { return products_; }
  const std::string& pkgFormat() const { return pkgFormat_; }
  void setPkgFormat(std::string f) { pkgFormat_ = std::move(f); }
  const std::string& cacheDir() const { return cacheDir_; }

  // One step of the agent's probation, if one runs: looks at the agent, accepts it or rolls it
  // back. Returns when the next step is due; nullopt once no probation runs.
  std::optional<MonoTime> probationStep();
  bool onProbation() const { return probation_.has_value(); }
  const RollbackState& rollbackState() const { return rollback_; }
  // The kept package of the installed agent (a file of keptDir()); empty: none.
  const std::string& keptFile() const { return keptFile_; }
  const std::string& keptDir() const { return keptDir_; }
  const std::string& statePath() const { return statePath_; }

 private:
  UpdaterLogic() = default;
  // The agent's version from the package database: nullopt when it cannot be told.
  std::optional<std::string> agentVersionFromPackages();
  void addUpdatesToList(const std::vector<otaclient::OtaInstance>& kept);
  agent::runtime::Status choosePackageFormat();

  // Rollback of a failed agent update (rollback.cpp).
  void loadRollbackState();
  void saveRollbackState();
  void keepInstalledAgent();
  void clearKept(const std::string& except);
  std::string keptName(const std::string& name) const;
  agent::runtime::Status copyToKept(const std::filesystem::path& src, const std::string& name);
  bool skipFailedAgent(const common::UpdateInstance& inst);
  agent::runtime::Status installAgent(Update& upd);
  Probation beginProbation(const RollbackState::Pending& pending);
  void rollBack(ProbationFailure why, const std::string& installError);
  void finishRollback();
  void passProbation();

  agent::runtime::Context ctx_ = agent::runtime::Context::Background();
  agent::logger::LoggerPtr log_;
  std::shared_ptr<config::IConfig> cnf_;
  std::shared_ptr<IAgentClient> agentClient_;
  std::shared_ptr<agent::runtime::Chan<Cmd>> cmdChan_;
  std::string otaToken_;
  Updates gotUpdates_;
  std::map<std::string, common::ProductInfo> products_;
  std::string pkgFormat_;
  std::string cacheDir_;
  bool agentSkipped_ = false;  // the agent's version could not be told in this check
  std::vector<otaclient::OtaInstance> listing_;  // the check's whole OTA list
  std::string keptDir_;    // beside the cache: the installed agent's package, kept for a rollback
  std::string statePath_;  // beside the cache: the rollback state
  std::string keptFile_;
  RollbackState rollback_;
  std::optional<Probation> probation_;
  Options opts_;
};

}  // namespace updater::logic
