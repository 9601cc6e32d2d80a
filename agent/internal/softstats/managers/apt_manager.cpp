/*
 * Builds the installed-software list from the text that apt prints. One "apt list --installed" run
 * supplies names and versions, then every accepted line costs a further "apt show" run for the
 * section and maintainer. describePackage adds the executable and process data, and the loop runs
 * between beginCollection and endCollection so that the packages share one cache.
 */
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "agent/internal/softstats/managers/managers.h"
#include "agent/internal/softstats/utils/command.h"

namespace agent::softstats::managers {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns views into s, so they last only as long as the caller's buffer. Runs of blanks give no
// empty fields: "foo/stable 1.0 armhf" yields three.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

runtime::Result<models::OsInfo> AptManager::GetInstalledOperationSystem() { return readOperatingSystem(); }

runtime::Result<std::vector<models::SoftwareInfo>> AptManager::GetInstalledSoftware() {
  auto out = utils::RunCommand(host_, "apt", {"list", "--installed"});
  if (!out) return runtime::Fail(fmt::format("ошибка выполнения команды apt: {}", out.error().Text()));

  beginCollection();
  std::vector<models::SoftwareInfo> list;
  std::optional<runtime::Error> stop;
  const bool complete = utils::ScanLines(*out, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2) return true;
    // "name/suite,now 1.0 arch [installed]"; the "Listing..." header has no "/".
    size_t slash = f[0].find('/');
    if (slash == std::string_view::npos) return true;
    std::string name(f[0].substr(0, slash));
    std::string version(f[1]);

    std::string section, maintainer;
    auto show = utils::RunCommand(host_, "apt", {"show", name});
    // A failed "apt show" costs only the section and maintainer; the package is still listed with
    // both empty.
    if (!show) {
      Log->Error().Msgf("Ошибка выполнения команды: {}", show.error().Text());
    } else {
      std::map<std::string, std::string> info;
      utils::ScanLines(*show, [&](std::string_view l) {
        // Cuts at the first colon only, so "Version: 1:9.2p1-2" keeps "1:9.2p1-2" as its value. A
        // repeated key keeps its last value.
        if (size_t colon = l.find(':'); colon != std::string_view::npos) {
          info[std::string(trim(l.substr(0, colon)))] = std::string(trim(l.substr(colon + 1)));
        }
        return true;
      });
      section = info["Section"];
      maintainer = info["Maintainer"];
    }
    list.push_back(describePackage(name, version, maintainer, section));
    stop = canceled();
    return !stop.has_value();
  });
  endCollection();
  // Tested before complete, so a canceled listing reports the context's error whatever the scan
  // returned.
  if (stop) return runtime::Fail(*stop);
  if (!complete) {
    Log->Error().Msgf("Ошибка при чтении вывода команды apt: {}", utils::kErrTooLong);
    return runtime::Fail(std::string(utils::kErrTooLong));
  }
  return list;
}

}  // namespace agent::softstats::managers
