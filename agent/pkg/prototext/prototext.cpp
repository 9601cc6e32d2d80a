/*
 * Builds the one-line text by appending to a single string. Writer's methods skip absent or zero
 * fields, let field() add the separator and name, then append the value and return the writer for
 * chaining. String values go through Quote, which walks the bytes from left to right and uses
 * utf8Length to tell valid sequences from stray bytes.
 */
#include "agent/pkg/prototext/prototext.h"

#include <fmt/format.h>

namespace agent::prototext {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  // b does not check bounds, so i must be inside s; cont tests the bound before it reads. The cast
  // matters because char may be signed.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  // Lead bytes C0 and C1 could only encode values below 0x80 in overlong form, so the range starts
  // at C2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and UTF-16 surrogates are not UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    // F0 80 80 80 is overlong, and F4 90 80 80 decodes to 0x110000, past the last code point. cp
    // is already set here, so callers must test the returned length first.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Each branch advances i itself, by one byte or by a whole sequence.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8Length(s, i, cp);
    // Only one byte is consumed, so the next is examined afresh: D0 followed by 'A' gives \xd0 and
    // then a plain A.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);  // a byte outside UTF-8
      ++i;
    } else if (cp <= 0x9F) {
      // The code point is printed, not its bytes: C2 80 becomes the single escape \x80.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));  // a C1 control
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

// The separator depends on out_ being non-empty, so a nested message, built in its own Writer,
// starts without a space after its brace.
void Writer::field(std::string_view name) {
  if (!out_.empty()) out_ += ' ';
  out_ += name;
  out_ += ':';
}

Writer& Writer::String(std::string_view name, std::string_view value) {
  return String(name, !value.empty(), value);
}

Writer& Writer::String(std::string_view name, bool present, std::string_view value) {
  if (!present) return *this;
  field(name);
  out_ += Quote(value);
  return *this;
}

Writer& Writer::Uint(std::string_view name, std::uint64_t value) {
  if (value == 0) return *this;
  field(name);
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(std::string_view name, bool value) {
  if (!value) return *this;
  field(name);
  out_ += "true";
  return *this;
}

// Only 0 is left out; a negative value is written like any other.
Writer& Writer::Enum(std::string_view name, int value, std::string_view valueName) {
  if (value == 0) return *this;
  field(name);
  if (valueName.empty()) {
    out_ += std::to_string(value);
  } else {
    out_ += valueName;
  }
  return *this;
}

}  // namespace agent::prototext
