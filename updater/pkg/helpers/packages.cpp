/*
 * Probes the device for package tools by running their version queries and derives the package
 * format from the answers. DetectPackageManagers feeds its map to ChoosePackageFormat, which
 * starts no process itself.
 */
#include "updater/pkg/helpers/packages.h"

#include "agent/pkg/runtime/process.h"

namespace updater::helpers {

namespace {
bool answers(const std::vector<std::string>& argv) {
  agent::runtime::ProcessOptions opts;  // the version text itself is not needed
  opts.inheritStderr = false;
  auto res = agent::runtime::RunProcess(argv, opts);
  // The order matters: res is tested before it is read, and exitCode counts only for a process
  // that exited.
  return res && res->exited && res->exitCode == 0;
}
}  // namespace

const std::vector<PackageManager>& PackageManagers() {
  static const std::vector<PackageManager> table{
      {"apt", {"apt-get", "--version"}, "deb"},   {"rpm", {"rpm", "--version"}, "rpm"},
      {"yum", {"yum", "--version"}, "rpm"},       {"dnf", {"dnf", "--version"}, "rpm"},
      {"zypper", {"zypper", "--version"}, "rpm"}, {"pacman", {"pacman", "--version"}, "zst"},
      {"brew", {"brew", "--version"}, "bref"},    {"apk", {"apk", "--version"}, "apk"},
  };
  return table;
}

agent::runtime::Result<std::map<std::string, std::string>> DetectPackageManagers() {
  std::map<std::string, std::string> found;
  for (const auto& pm : PackageManagers()) {
    if (answers(pm.Check)) found[pm.Name] = pm.Format;
  }
  return found;
}

bool DpkgWorks() { return answers({"dpkg", "--version"}); }

std::string ChoosePackageFormat(const std::map<std::string, std::string>& detected, bool dpkgWorks) {
  if (dpkgWorks) return "deb";
  // The map iterates by name, not in table order. Without a working dpkg, apt and yum give "rpm",
  // while brew and pacman give "bref" because brew sorts first.
  for (const auto& [name, format] : detected) {
    if (format == "rpm") return format;
  }
  if (!detected.empty()) return detected.begin()->second;
  return "deb";
}

std::string PackageFormatOf(std::string_view link) {
  auto endsWith = [&](std::string_view s) {
    // The size test keeps the subtraction from wrapping on a short link. The match is
    // case-sensitive.
    return link.size() >= s.size() && link.substr(link.size() - s.size()) == s;
  };
  if (endsWith(".rpm")) return "rpm";
  if (endsWith(".deb")) return "deb";
  return "";
}

}  // namespace updater::helpers
