/*
 * Gathers what both package managers need: operating-system facts read from files under the host's
 * root, and the executable and process of a package. An executable is found by going from the
 * package name to dpkg's ".list" file, then to the first line under a program directory, then to
 * the size and hash of that file. The lookups keep their results in a Collection, which lasts for
 * a whole listing when beginCollection has been called and for a single call otherwise. The
 * factory at the end picks the concrete manager by looking for its command on the host's search
 * path.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/internal/softstats/managers/managers.h"
#include "agent/internal/softstats/utils/command.h"
#include "agent/internal/softstats/utils/hash.h"

namespace agent::softstats::managers {

namespace {

constexpr std::array<std::string_view, 4> kExecutableDirs = {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"};

// Each prefix ends in a slash, so the directory entry "/usr/bin" itself does not match. substr
// clamps its length, so lines shorter than a prefix are fine.
bool isExecutableDirEntry(std::string_view line) {
  for (auto prefix : kExecutableDirs) {
    if (line.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

LinuxManager::LinuxManager(runtime::Context ctx, logger::LoggerPtr log, utils::Host host)
    : Ctx(std::move(ctx)), Log(std::move(log)), host_(std::move(host)) {}

runtime::Result<models::OsInfo> LinuxManager::readOperatingSystem() const {
  models::OsInfo info;
  info.Type = "Linux";

  auto release = utils::ReadWholeFile(host_.Join("/etc/os-release"));
  if (!release) {
    return runtime::Fail(fmt::format("не удалось получить данные из /etc/os-release: {}", release.error().Text()));
  }
  std::string_view text(*release);
  size_t pos = 0;
  // The "<=" lets a last line without a newline through. For "NAME=n\n" (7 characters) pos goes 0,
  // 7, 8: the second pass sees an empty line and the third test ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // The key must start the line, so "PRETTY_NAME=" does not set the name nor "VERSION_ID=" the
    // version. A later line overwrites an earlier one, and quotes or a trailing "\r" stay in the
    // value.
    auto take = [&](std::string_view key, std::string& field) {
      if (line.substr(0, key.size()) == key) field = std::string(line.substr(key.size()));
    };
    take("VERSION=", info.Version);
    take("NAME=", info.Name);
    take("ARCHITECTURE=", info.Architecture);
    pos = nl + 1;
  }

  if (info.Architecture.empty()) {
    auto cpu = utils::ReadWholeFile(host_.Join("/proc/cpuinfo"));
    if (!cpu) return runtime::Fail(fmt::format("не удалось получить архитектуру: {}", cpu.error().Text()));
    info.Architecture = cpu->find("arm") != std::string::npos ? "arm64" : "x64";
  }

  auto version = utils::ReadWholeFile(host_.Join("/proc/version"));
  if (!version) return runtime::Fail(fmt::format("не удалось получить версию сборки: {}", version.error().Text()));
  // Stored whole, including the file's trailing newline.
  info.BuildNumber = *version;
  return info;
}

std::string LinuxManager::infoDir() const {
  // dpkg-query itself honours DPKG_ADMINDIR; a fixture root always uses its own database.
  if (host_.Root == "/" || host_.Root.empty()) {
    if (const char* admin = std::getenv("DPKG_ADMINDIR"); admin && *admin) return std::string(admin) + "/info";
  }
  return host_.Join("/var/lib/dpkg/info");
}

std::optional<std::string> LinuxManager::listFileOf(Collection& c, const std::string& packageName) const {
  if (!c.indexed) {
    // Set before the directory is opened, so an unreadable directory is tried once per collection
    // and then counts as empty.
    c.indexed = true;
    if (DIR* d = ::opendir(infoDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n.size() <= 5 || n.substr(n.size() - 5) != ".list") continue;
        std::string stem(n.substr(0, n.size() - 5));
        // "multi:arm64.list" is stored in stems as "multi:arm64" and in archStems under "multi".
        // The copy into archStems must come before the move into stems.
        if (size_t colon = stem.find(':'); colon != std::string::npos) {
          c.archStems[stem.substr(0, colon)].push_back(stem);
        }
        c.stems.insert(std::move(stem));
      }
      ::closedir(d);
    }
  }
  // An exact stem wins, which also lets a caller pass a name with its architecture. Otherwise the
  // bare name works only if exactly one architecture has it.
  if (c.stems.count(packageName)) return infoDir() + "/" + packageName + ".list";
  auto it = c.archStems.find(packageName);
  // A name installed for several architectures is ambiguous to dpkg-query, which then lists
  // nothing.
  if (it == c.archStems.end() || it->second.size() != 1) return std::nullopt;
  return infoDir() + "/" + it->second.front() + ".list";
}

std::optional<std::string> LinuxManager::executablePathOf(Collection& c, const std::string& packageName) const {
  // Without dpkg-query there is no file list to consult, whatever is on disk.
  if (!c.listerChecked) {
    c.listerChecked = true;
    c.listerFound = utils::LookPath(host_, "dpkg-query").has_value();
  }
  // The path search runs once per collection; its answer, found or not, holds for the remaining
  // packages.
  if (!c.listerFound) return std::nullopt;
  auto listFile = listFileOf(c, packageName);
  if (!listFile) return std::nullopt;
  // Streamed: a package's list can run to megabytes, and the first executable usually comes
  // early.
  std::optional<std::string> found;
  auto scanned = utils::ScanFileLines(*listFile, [&](std::string_view line) {
    if (!isExecutableDirEntry(line)) return true;
    found = std::string(line);
    return false;
  });
  // An unreadable list looks to the caller like a package without an executable, and nothing is
  // logged.
  if (!scanned) return std::nullopt;
  return found;
}

// The cache is keyed by the listed path, not the one joined to the root. Failures are cached too,
// so a path shared by several packages is examined once per collection.
LinuxManager::FileFacts LinuxManager::fileFacts(Collection& c, const std::string& path) const {
  if (auto it = c.files.find(path); it != c.files.end()) return it->second;
  FileFacts f;
  // The listed path names the file on the device's own root.
  const std::string onDisk = host_.Join(path);
  struct stat st {};
  if (::stat(onDisk.c_str(), &st) != 0) {
    f.statError = utils::PathErrorText("stat", onDisk, errno);
  } else {
    f.statOk = true;
    f.size = static_cast<int64_t>(st.st_size);
    // Size and hash succeed separately: a directory passes stat and keeps its size, but cannot be
    // hashed.
    auto h = utils::CalculateFileHash(onDisk);
    if (h) {
      f.hashOk = true;
      f.hash = std::move(*h);
    } else {
      f.hashError = h.error().Text();
    }
  }
  c.files.emplace(path, f);
  return f;
}

models::ExecutableInfo LinuxManager::GetExecutableInfo(const std::string& packageName) {
  Collection single;
  // Outside a collection the caches live in the local object and vanish on return, so each such
  // call reads dpkg's directory again.
  Collection& c = collection_ ? *collection_ : single;

  models::ExecutableInfo info;
  auto path = executablePathOf(c, packageName);
  if (!path) return info;
  // Filled in before the file is examined, so a listed file that is gone from disk still reports
  // its path, with no name or hash.
  info.Path = *path;
  FileFacts f = fileFacts(c, *path);
  if (!f.statOk) {
    Log->Error().Msgf("Ошибка доступа к файлу {}: {}", *path, f.statError);
    return info;
  }
  info.Size = f.size;
  size_t slash = path->find_last_of('/');
  info.Name = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (f.hashOk) {
    info.Hash = f.hash;
  } else {
    Log->Error().Msgf("Ошибка при вычислении хэша файла {}: {}", *path, f.hashError);
  }
  return info;
}

// Replaces any earlier collection, so a new listing starts with empty caches.
void LinuxManager::beginCollection() { collection_ = std::make_unique<Collection>(); }

void LinuxManager::endCollection() { collection_.reset(); }

// Returns an empty string when no process matches. During a collection the packages are matched
// against one snapshot of the processes, taken at the first call.
std::string LinuxManager::processIdOf(const std::string& packageName) {
  if (!collection_) {
    auto pid = utils::FindProcessByName(packageName, host_);
    return pid ? *pid : std::string();
  }
  Collection& c = *collection_;
  if (!c.processesListed) {
    c.processesListed = true;
    // A failed listing finds nothing for any package; callers ignore the error.
    if (auto procs = utils::ListProcesses(host_)) c.processes = std::move(*procs);
  }
  return utils::FindProcessIn(c.processes, packageName);
}

std::optional<runtime::Error> LinuxManager::canceled() const {
  if (!Ctx.Done()) return std::nullopt;
  Log->Debug().Msg("Контекст отменен при выполнении GetInstalledSoftware");
  return Ctx.Err();
}

models::SoftwareInfo LinuxManager::describePackage(const std::string& name, const std::string& version,
                                                   const std::string& maintainer, const std::string& section) {
  models::SoftwareInfo s;
  // Depends on name and version alone; a changed maintainer or section leaves the identifier the
  // same.
  s.Basic.UniqueID = models::generateSoftwareHash(name, version);
  s.Basic.SoftwareName = name;
  s.Basic.SoftwareVersion = version;
  s.Basic.Publisher = maintainer;
  // This field carries the package's section; the path of the program is in Executable.Path.
  s.Basic.InstallationPath = section;
  s.Executable = GetExecutableInfo(name);
  s.Process.ProcessID = processIdOf(name);
  return s;
}

runtime::Result<std::unique_ptr<PackageManager>> NewPackageManager(runtime::Context ctx, logger::LoggerPtr log,
                                                                   utils::Host host) {
  // The arguments are moved only in the branch that returns, so they are still intact for the apt
  // check when dpkg is not found.
  if (utils::LookPath(host, "dpkg")) {
    return std::unique_ptr<PackageManager>(std::make_unique<DpkgManager>(std::move(ctx), std::move(log), std::move(host)));
  }
  if (utils::LookPath(host, "apt")) {
    return std::unique_ptr<PackageManager>(std::make_unique<AptManager>(std::move(ctx), std::move(log), std::move(host)));
  }
  return runtime::Fail("no suitable package manager found");
}

}  // namespace agent::softstats::managers
