#pragma once
// Version texts of installed and offered packages.

#include <string>
#include <string_view>

#include "agent/pkg/runtime/error.h"

namespace updater::helpers {

// -1 when a is older than b, 0 when equal, 1 when newer. Each side splits at its first "-" into
// dotted numbers and a suffix; numbers compare element by element (a missing one is 0), then a
// release is newer than any suffixed build of it and two suffixes compare as bytes. Elements are
// read digit by digit as n*10 + (c - '0') without rejecting other characters, in wrapping 64-bit
// arithmetic, so any text compares the same on every platform.
int CompareVersions(std::string_view a, std::string_view b);

// The version in one line of "dpkg-query -W" output ("name<TAB>version-revision"): the last
// tab-separated field up to its first "-". Errors: "неверный формат строки" without a tab,
// "версия не найдена" when nothing is left. A trailing line feed is kept (the caller strips it).
agent::runtime::Result<std::string> ExtractVersion(std::string_view line);

}  // namespace updater::helpers
