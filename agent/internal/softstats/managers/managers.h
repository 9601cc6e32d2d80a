#pragma once
// Package managers of the device: dpkg (preferred) or apt, chosen by what is on the search path.
// A manager serves one caller at a time (the software collector holds its lock around it).

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/internal/softstats/models/software.h"
#include "agent/internal/softstats/utils/host.h"
#include "agent/internal/softstats/utils/process.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::softstats::managers {

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  virtual runtime::Result<models::OsInfo> GetInstalledOperationSystem() = 0;
  // Stops after the package during which the context ended and returns the context's error.
  virtual runtime::Result<std::vector<models::SoftwareInfo>> GetInstalledSoftware() = 0;
};

// What both managers share: the operating-system facts and the executable of a package.
class LinuxManager {
 public:
  LinuxManager(runtime::Context ctx, logger::LoggerPtr log, utils::Host host = {});

  // The first file of the package under /usr/bin/, /usr/sbin/, /bin/ or /sbin/ as dpkg lists
  // it, with size and SHA-256; an empty record when the package has none.
  models::ExecutableInfo GetExecutableInfo(const std::string& packageName);

  runtime::Context Ctx;
  logger::LoggerPtr Log;

 protected:
  runtime::Result<models::OsInfo> readOperatingSystem() const;

  // One collection sees one process listing, one index of dpkg's file lists and hashes each
  // executable once; the straightforward way costs a child process and a process listing per
  // package. Call beginCollection before the package loop and endCollection after it.
  void beginCollection();
  void endCollection();
  std::string processIdOf(const std::string& packageName);
  // Logs the end of the context and returns its error, or nothing while it runs.
  std::optional<runtime::Error> canceled() const;
  models::SoftwareInfo describePackage(const std::string& name, const std::string& version,
                                       const std::string& maintainer, const std::string& section);

  utils::Host host_;

 private:
  struct FileFacts {
    bool statOk = false;
    std::string statError;
    int64_t size = 0;
    bool hashOk = false;
    std::string hash;
    std::string hashError;
  };
  struct Collection {
    bool listerChecked = false;
    bool listerFound = false;
    bool indexed = false;
    std::unordered_set<std::string> stems;                               // "<pkg>[:<arch>]"
    std::unordered_map<std::string, std::vector<std::string>> archStems;  // "<pkg>" -> stems with an arch
    bool processesListed = false;
    std::vector<utils::Process> processes;
    std::unordered_map<std::string, FileFacts> files;
  };

  std::string infoDir() const;
  std::optional<std::string> listFileOf(Collection& c, const std::string& packageName) const;
  std::optional<std::string> executablePathOf(Collection& c, const std::string& packageName) const;
  FileFacts fileFacts(Collection& c, const std::string& path) const;

  std::unique_ptr<Collection> collection_;
};

class DpkgManager : public LinuxManager, public PackageManager {
 public:
  using LinuxManager::LinuxManager;
  runtime::Result<models::OsInfo> GetInstalledOperationSystem() override;
  runtime::Result<std::vector<models::SoftwareInfo>> GetInstalledSoftware() override;
};

class AptManager : public LinuxManager, public PackageManager {
 public:
  using LinuxManager::LinuxManager;
  runtime::Result<models::OsInfo> GetInstalledOperationSystem() override;
  runtime::Result<std::vector<models::SoftwareInfo>> GetInstalledSoftware() override;
};

// The dpkg manager when "dpkg" is on the search path, else the apt manager when "apt" is, else
// the error "no suitable package manager found".
runtime::Result<std::unique_ptr<PackageManager>> NewPackageManager(runtime::Context ctx, logger::LoggerPtr log,
                                                                   utils::Host host = {});

}  // namespace agent::softstats::managers
