/*
 * Orders version texts and extracts a version from a package query line. Both public functions
 * build on split, whose views point into the caller's text, so ExtractVersion copies its result.
 */
#include "updater/pkg/helpers/versions.h"

#include <cstdint>
#include <vector>

namespace updater::helpers {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      // The rest is pushed even when empty, so the result has at least one element and back() is
      // valid.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

int64_t elementValue(std::string_view e) {
  uint64_t n = 0;  // unsigned: overflow wraps instead of being undefined
  // "12" gives 1, then 1*10+2 = 12; "1a" gives 10+49 = 59; an empty element gives 0.
  for (unsigned char c : e) n = n * 10 + static_cast<uint64_t>(static_cast<int64_t>(c) - 48);
  return static_cast<int64_t>(n);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto cut = [](std::string_view v) {
    size_t i = v.find('-');
    if (i == std::string_view::npos) return std::pair{v, std::string_view()};
    return std::pair{v.substr(0, i), v.substr(i + 1)};
  };
  auto [numA, sufA] = cut(a);
  auto [numB, sufB] = cut(b);
  auto partsA = split(numA, '.');
  auto partsB = split(numB, '.');
  const size_t n = partsA.size() > partsB.size() ? partsA.size() : partsB.size();
  for (size_t i = 0; i < n; ++i) {
    // Padding with 0 makes "1.2" equal "1.2.0", and numeric comparison puts "1.10" above "1.9".
    int64_t x = i < partsA.size() ? elementValue(partsA[i]) : 0;
    int64_t y = i < partsB.size() ? elementValue(partsB[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  if (sufA.empty() && sufB.empty()) return 0;
  if (sufB.empty()) return -1;
  if (sufA.empty()) return 1;
  // Byte order puts "rc10" before "rc9".
  int c = sufA.compare(sufB);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

agent::runtime::Result<std::string> ExtractVersion(std::string_view line) {
  auto parts = split(line, '\t');
  // Fewer than two fields means there was no tab.
  if (parts.size() < 2) return agent::runtime::Fail("неверный формат строки");
  std::string_view v = parts.back();
  // "name<TAB>1.4.2-3" gives "1.4.2"; a field starting with "-" ends up empty and fails below.
  if (size_t i = v.find('-'); i != std::string_view::npos) v = v.substr(0, i);
  if (v.empty()) return agent::runtime::Fail("версия не найдена");
  return std::string(v);
}

}  // namespace updater::helpers
