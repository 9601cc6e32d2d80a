/*
 * Turns runtime values into text and back: JSON, durations, floats and times, in forms that
 * largely follow Go's. The JSON writer walks a value recursively and appends to one string,
 * sending keys and strings through the escaper and floats through the number formatter. Durations
 * are built right to left in a fixed buffer, by helpers that take and return the write position.
 * The parsers report malformed text through their result and do not throw for it. Local times
 * depend on the process time zone, so the same instant can print differently after TZ changes.
 */
#include "agent/pkg/runtime/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace agent::runtime {

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, right to left into buf ending at w.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t& out) {
  // Digits come lowest first, and nothing is written until one is nonzero, which drops trailing
  // zeros. For v=1500 and prec=3 the two zeros are skipped, then "5" and "." are written, and 1
  // goes to out as the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  out = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects code points written in more bytes than needed, those above 0x10FFFF and the surrogates
  // 0xD800 to 0xDFFF. The bytes C0 80, for instance, decode to 0, which is under 0x80 and so
  // invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The shortest scientific digits of v: mantissa ("1.5") and decimal exponent.
struct Scientific {
  std::string mantissa;
  int exponent = 0;
};

// v must be finite: the text for NaN or infinity has no exponent to find, so both callers deal
// with those first.
Scientific shortestScientific(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));  // d.ddde[+-]XX
  auto e = t.find('e');
  Scientific out{std::string(t.substr(0, e))};
  // from_chars reads a minus sign but not a plus, so a plus is skipped: "1e+06" parses "06" to 6,
  // while "1e-07" parses "-07" to -7.
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), out.exponent);
  return out;
}

// Go writes the exponent with a sign and two digits at least: "1e-07", "1e+21".
std::string goScientific(const Scientific& s) {
  char eb[16];
  std::snprintf(eb, sizeof eb, "e%c%02d", s.exponent < 0 ? '-' : '+', s.exponent < 0 ? -s.exponent : s.exponent);
  return s.mantissa + eb;
}

void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinities
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  // Zero is excepted because it is under 1e-6 yet has to print as a plain 0. With these limits
  // 1e20 is written out in full and 1e21 takes an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += goScientific(shortestScientific(v));
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// One template serves both JSON types: the object loop follows the value's own iteration order,
// sorted for json and insertion order for ordered_json. Nested values recurse, so the depth of the
// value sets the stack use.
template <class J>
void writeValue(std::string& out, const J& j) {
  using T = nlohmann::detail::value_t;
  switch (j.type()) {
    case T::null: case T::discarded: out += "null"; break;
    case T::boolean: out += j.template get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(j.template get<int64_t>()); break;
    case T::number_unsigned: out += std::to_string(j.template get<uint64_t>()); break;
    case T::number_float: writeFloat(out, j.template get<double>()); break;
    case T::string: AppendJSONString(out, j.template get_ref<const std::string&>()); break;
    case T::binary: AppendJSONString(out, std::string(j.get_binary().begin(), j.get_binary().end())); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, it.key());
        out += ':';
        writeValue(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

template <class J>
std::string marshal(const J& j) {
  std::string out;
  writeValue(out, j);
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool peerEscapes) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          if (!peerEscapes) {
            out += static_cast<char>(c);
            break;
          }
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (peerEscapes && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // INT64_MIN has no positive int64_t counterpart, so n + 1 is negated and the one added back as
  // unsigned. For n=-5 that is 4 + 1 = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves room for the letter before 's' (n, µ or m), filled in by the branches below.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs": U+00B5 in UTF-8.
      buf[w--] = '\xB5';
      buf[w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, u);
    w = fmtInt(buf, w, u);
  } else {
    // From one second up the fraction has nine digits, and minutes and hours appear only when
    // reached. 90s leaves 30 as seconds and 1 as minutes, giving "1m30s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Scientific sci = shortestScientific(v);
  if (sci.exponent < -4 || sci.exponent >= 6) return goScientific(sci);
  char buf[64];
  auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, f.ptr);
}

namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

std::string FormatGoTime(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1ns
  // gives secs=0 and frac=-1, corrected to secs=-1 and frac=999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, "%09ld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, off / 60 % 60);
  std::string numeric = buf;
  std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  out += " " + numeric + " " + (zone.empty() ? numeric : zone);
  // The monotonic part counts from kProcessStart, so a reading taken 1.5s after it ends in "
  // m=+1.500000000".
  long long m = duration_cast<nanoseconds>(mono - kProcessStart).count();
  char msign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", msign, m / 1000000000, m % 1000000000);
  return out + buf;
}

std::string MarshalJSON(const nlohmann::json& j) { return marshal(j); }
std::string MarshalJSON(const nlohmann::ordered_json& j) { return marshal(j); }

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(tt) > t) --tt;  // floor for times before 1970
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + z;
}

bool ParseRFC3339(const std::string& text, std::chrono::system_clock::time_point& out) {
  int Y, M, D, h, m, s, n = 0;
  // %n stores how many characters were read and does not count as a conversion. Requiring 19 rules
  // out a text shortened by a one-digit month, for example, and lets the index below start at 19.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &s, &n) != 6 || n != 19) {
    return false;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are consumed but dropped. A shorter fraction is scaled up
      // afterwards: .25 gives 25, and seven more factors of ten make it 250000000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // The day is checked against 31 whatever the month, and second 60 is let through; timegm carries
  // both over, so 30 February of a 28-day month becomes 2 March.
  if (i != text.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  std::time_t t = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(t - offset) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace agent::runtime

namespace agent::runtime {

// Reads an optional sign, then groups of number and unit that are added up, so "5m0s" is two
// groups. Malformed text gives nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Go's time.ParseDuration.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before the multiplication, because v * 10 could wrap; the second check catches the
      // last digit. The limit is 2^63 and not INT64_MAX, so that the most negative value can still
      // be read.
      if (v > (1ULL << 63) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (1ULL << 63)) overflow = true;
    }
    if (overflow) return std::nullopt;
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    // frac over scale is the fraction: "1.5h" has frac=5 and scale=10, which adds half an hour in
    // nanoseconds to the whole hour below.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fracOverflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (fracOverflow) continue;
        if (frac > (1ULL << 63) / 10) {
          fracOverflow = true;  // further digits cannot change the result
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > (1ULL << 63)) {
          fracOverflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::nullopt;  // a number without its unit
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000ULL;
    else if (unitText == "m") unit = 60ULL * 1000000000ULL;
    else if (unitText == "h") unit = 3600ULL * 1000000000ULL;
    else return std::nullopt;
    // Dividing the limit avoids an overflowing product: for hours it comes to 2562047, so
    // "3000000h" is refused here.
    if (v > (1ULL << 63) / unit) return std::nullopt;
    v *= unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > (1ULL << 63)) return std::nullopt;
    }
    total += v;
    if (total > (1ULL << 63)) return std::nullopt;
  }
  // total may be 2^63 here, which does not fit int64_t: total - 1 is INT64_MAX, and its negative
  // minus one is INT64_MIN. For total=0 the subtraction wraps and the cast gives -1, so the result
  // is 0.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace agent::runtime
