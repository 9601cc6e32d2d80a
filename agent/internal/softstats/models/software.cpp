/*
 * Derives the identifier of a software entry: the SHA-256 of the name directly followed by the
 * version, written by HexLower as 64 lower-case hex digits.
 */
#include "agent/internal/softstats/models/software.h"

#include <openssl/sha.h>

namespace agent::softstats::models {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading as unsigned char keeps bytes from 0x80 up positive, so both indexes stay within 0 to
  // 15.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string generateSoftwareHash(std::string_view name, std::string_view version) {
  std::string text;
  text.reserve(name.size() + version.size());
  text.append(name).append(version);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace agent::softstats::models
