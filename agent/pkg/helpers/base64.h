#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding), strict on decoding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::helpers {

std::string EncodeBase64(std::string_view bytes);

// Fails with "illegal base64 data at input byte N" (N counted from 0) on a character outside
// the alphabet or misplaced or missing padding. Line breaks are skipped; unused trailing bits are
// not checked, as our peers' decoders do not check them either.
runtime::Result<std::string> DecodeBase64(std::string_view text);

// The same for byte lists.
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
runtime::Result<std::vector<uint8_t>> DecodeBase64Bytes(std::string_view text);

}  // namespace agent::helpers
