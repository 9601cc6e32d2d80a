#pragma once
// The store's Base64 is the shared one (standard alphabet, strict decoding).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pkg/helpers/base64.h"
#include "agent/pkg/runtime/error.h"

namespace agent::crypto {

using helpers::EncodeBase64;

inline constexpr std::array<bool, 256> kBase64Alphabet = [] {
  std::array<bool, 256> in{};
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    in[static_cast<uint8_t>(c)] = true;
  }
  return in;
}();
// One of the 64 characters of the standard alphabet (padding excluded).
inline bool InBase64Alphabet(char c) { return kBase64Alphabet[static_cast<uint8_t>(c)]; }

// helpers::DecodeBase64 with the same answers, faster on the form every stored value has
// (padded groups of four, no line breaks): each read of the store decodes one.
runtime::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace agent::crypto
