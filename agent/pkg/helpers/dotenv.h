#pragma once
// ".env" files: KEY=VALUE lines loaded into the environment, for both programs' settings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::helpers {

// Parses the text of a ".env" file: KEY=VALUE lines, "export " prefixes, comments, single and
// double quotes (the latter with escapes and possibly over several lines). Nullopt on a
// malformed line: the file is then ignored as a whole.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Sets the file's variables that the environment lacks (variables already set win). A missing,
// unreadable or malformed file changes nothing.
void LoadDotenv(const std::string& path);

}  // namespace agent::helpers
