#include "agent/internal/crypto/base64.h"

#include <cstdint>

#include <openssl/evp.h>

namespace agent::crypto {

namespace {

// Groups of four alphabet characters, the last one possibly ending in "=" or "==": the only
// input given to OpenSSL's block decoder, which on this form yields the same bytes plus one
// zero byte per "=" (it also takes forms the strict decoder refuses, hence the check).
size_t paddingOfPlainForm(std::string_view text) {
  if (text.size() % 4 != 0) return SIZE_MAX;
  size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with('=')) {
    pad = 1;
  }
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!InBase64Alphabet(text[i])) return SIZE_MAX;
  }
  return pad;
}

}  // namespace

runtime::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.empty()) return std::string();
  // The block decoder counts in int; larger texts (never stored) take the general path.
  constexpr size_t kMaxBlock = size_t{1} << 28;
  const size_t pad = text.size() <= kMaxBlock ? paddingOfPlainForm(text) : SIZE_MAX;
  if (pad == SIZE_MAX) return helpers::DecodeBase64(text);
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return helpers::DecodeBase64(text);
  out.resize(out.size() - pad);
  return out;
}

}  // namespace agent::crypto
