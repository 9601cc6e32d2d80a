/*
 * Builds the installed-software list from a single dpkg-query run whose format string puts name,
 * version, maintainer and section on one line. Each line is split at "|" and handed to
 * describePackage, inside a collection that shares lookups between packages. No further dpkg-query
 * run is needed for a package's details.
 */
#include <fmt/format.h>

#include "agent/internal/softstats/managers/managers.h"
#include "agent/internal/softstats/utils/command.h"

namespace agent::softstats::managers {

namespace {
// Keeps empty parts, so n separators always give n + 1 parts and an empty section does not shift
// the count.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
}  // namespace

runtime::Result<models::OsInfo> DpkgManager::GetInstalledOperationSystem() { return readOperatingSystem(); }

runtime::Result<std::vector<models::SoftwareInfo>> DpkgManager::GetInstalledSoftware() {
  auto out = utils::RunCommand(host_, "dpkg-query", {"-W", "-f=${Package}|${Version}|${Maintainer}|${Section}|\n"});
  if (!out) return runtime::Fail(fmt::format("ошибка выполнения команды dpkg-query: {}", out.error().Text()));

  beginCollection();
  std::vector<models::SoftwareInfo> list;
  std::optional<runtime::Error> stop;
  // A line beyond the reader's limit ends the listing with what was read.
  utils::ScanLines(*out, [&](std::string_view line) {
    auto parts = split(line, '|');
    // A full line gives five parts, the last one empty, because the format ends in "|".
    if (parts.size() < 4) return true;
    list.push_back(describePackage(std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                                   std::string(parts[3])));
    stop = canceled();
    return !stop.has_value();
  });
  endCollection();
  if (stop) return runtime::Fail(*stop);
  return list;
}

}  // namespace agent::softstats::managers
