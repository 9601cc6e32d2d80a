/*
 * Parses ".env" text in one forward pass over a shared index and copies the result into the
 * process environment. Bare and double-quoted values go through expand(), which sees the keys read
 * earlier in the same text; single-quoted values are taken literally. Pairs keep the file's order,
 * and nothing is set until the whole text has parsed, so a malformed last line also discards the
 * lines before it.
 */
#include "agent/pkg/helpers/dotenv.h"

#include <cstdlib>
#include <map>

#include "agent/pkg/runtime/files.h"

namespace agent::helpers {

namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}
// Narrower than isKeyChar: in "$A.B" the name ends at the dot, so A's value is followed by ".B".
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
// Newline is left out on purpose of the line structure: skipSpaces() must not run into the next
// line. '\r' is included, so CRLF endings are trimmed from bare values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// $NAME and ${NAME} from the values read so far, then from the environment; "\$" is a dollar.
std::string expand(const std::string& v, const std::map<std::string, std::string>& seen) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (v[i] != '$') {
      out += v[i];
      continue;
    }
    size_t j = i + 1;
    bool braced = j < v.size() && v[j] == '{';
    if (braced) ++j;
    size_t start = j;
    while (j < v.size() && isNameChar(v[j])) ++j;
    // Without a name or a closing brace the dollar is ordinary text: "${A" comes out unchanged.
    if (j == start || (braced && (j >= v.size() || v[j] != '}'))) {
      out += v[i];
      continue;
    }
    std::string name = v.substr(start, j - start);
    // An earlier key wins over the environment even when its value is empty; a name found in
    // neither adds nothing. Inserted text is not expanded again.
    if (auto it = seen.find(name); it != seen.end()) {
      out += it->second;
    } else if (const char* e = std::getenv(name.c_str())) {
      out += e;
    }
    // Stops on the last character used, since the loop's ++i then steps past it.
    i = braced ? j : j - 1;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, std::string> seen;
  size_t i = 0;
  const size_t n = text.size();
  auto skipSpaces = [&] {
    while (i < n && isSpace(text[i])) ++i;
  };
  auto skipLine = [&] {
    while (i < n && text[i] != '\n') ++i;
    if (i < n) ++i;
  };
  while (i < n) {
    skipSpaces();
    if (i >= n) break;
    if (text[i] == '\n' || text[i] == '#') {
      skipLine();
      continue;
    }
    // The trailing space is part of the match, so a key such as "exported" stays whole.
    if (text.substr(i, 7) == "export ") {
      i += 7;
      skipSpaces();
    }
    size_t ks = i;
    while (i < n && isKeyChar(text[i])) ++i;
    std::string key(text.substr(ks, i - ks));
    skipSpaces();
    // Spaces were skipped only within the line, so a key alone on its line fails here.
    if (key.empty() || i >= n || (text[i] != '=' && text[i] != ':')) return std::nullopt;
    ++i;
    skipSpaces();
    std::string value;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      char q = text[i++];
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == q) {
          closed = true;
          break;
        }
        // Only double quotes have escapes. An escaped quote is consumed here and so does not close
        // the value; in single quotes a backslash is kept.
        if (q == '"' && c == '\\' && i < n) {
          char e = text[i++];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case '$': value += "\\$"; break;  // kept for expand(), which turns it into "$"
            default: value += e; break;
          }
          continue;
        }
        value += c;
      }
      if (!closed) return std::nullopt;
      if (q == '"') value = expand(value, seen);
      skipLine();  // anything after the closing quote is a comment
    } else {
      size_t vs = i;
      while (i < n && text[i] != '\n') {
        // A '#' needs a space before it to start a comment: "a#b" is kept whole, "a #b" gives "a".
        // As the value's first character it belongs to the value.
        if (text[i] == '#' && i > vs && isSpace(text[i - 1])) break;
        ++i;
      }
      std::string_view raw = text.substr(vs, i - vs);
      while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
      value = expand(std::string(raw), seen);
      skipLine();
    }
    // Must come before the moves below, which empty key and value. A repeated key replaces its
    // entry here, while out keeps both pairs.
    seen[key] = value;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

void LoadDotenv(const std::string& path) {
  auto text = runtime::ReadWholeFile(path);
  if (!text) return;
  auto pairs = ParseDotenv(*text);
  if (!pairs) return;
  // Without overwriting, the first of several pairs with the same key sets the variable.
  for (const auto& [k, v] : *pairs) ::setenv(k.c_str(), v.c_str(), /*overwrite=*/0);
}

}  // namespace agent::helpers
