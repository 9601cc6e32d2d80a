/*
 * Resolves system paths under the configured root and chooses the search path for commands.
 */
#include "agent/internal/softstats/utils/host.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace agent::softstats::utils {

std::string Host::Join(std::string_view absPath) const { return runtime::UnderRoot(Root, absPath); }

std::string Host::EffectiveSearchPath() const {
  if (!SearchPath.empty()) return SearchPath;
  // PATH may be unset, and a std::string cannot be built from null.
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string();
}


}  // namespace agent::softstats::utils
