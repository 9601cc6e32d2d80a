/*
 * Parses decimal texts into signed 64-bit numbers and builds the error text when one is malformed
 * or too large. The list form runs the single form on each text in order and gives up at the first
 * failure, so a caller gets either all the numbers or one error. Digits are gathered unsigned and
 * the sign is applied last.
 */
#include "agent/pkg/helpers/strconvarr/strconvarr.h"

#include <limits>

#include <fmt/format.h>

namespace agent::helpers::strconvarr {

namespace {

// The text quoted with Go's escapes, so error texts read the same as our peers'.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Keep well-formed multi-byte sequences, escape stray bytes.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // Length 0 marks a byte that cannot start a sequence. A sequence cut off by the end of the
    // text is refused here too, before the loop reads its continuation bytes.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Only the lead byte is consumed, so the bytes after it are examined again on their own.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  return out + "\"";
}

runtime::Error numError(const std::string& text, const char* reason) {
  return runtime::Error(fmt::format("strconv.Atoi: parsing {}: {}", quote(text), reason));
}

}  // namespace

runtime::Result<int64_t> AtoiOne(const std::string& text) {
  size_t i = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return runtime::Fail(numError(text, "invalid syntax"));
  // Digits are taken left to right: a bad character fails as syntax, overflowing 64 bits fails
  // as range at once.
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return runtime::Fail(numError(text, "invalid syntax"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the maximum without computing it, as the product could wrap. With n
    // = 1844674407370955161, d = 5 gives exactly 2^64 - 1 and passes, while d = 6 fails.
    if (n > (kMax - d) / 10) return runtime::Fail(numError(text, "value out of range"));
    n = n * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 is accepted with a minus sign and refused without
  // one.
  if ((!neg && n >= kLimit) || (neg && n > kLimit)) return runtime::Fail(numError(text, "value out of range"));
  // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
  if (neg) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

runtime::Result<std::vector<int64_t>> Atoi(const std::vector<std::string>& texts) {
  std::vector<int64_t> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = AtoiOne(t);
    if (!v) return runtime::Fail(v.error());
    out.push_back(*v);
  }
  return out;
}

}  // namespace agent::helpers::strconvarr
