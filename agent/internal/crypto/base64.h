#pragma once
// The store's Base64 is the shared one (standard alphabet, strict decoding).

#include "agent/pkg/helpers/base64.h"

namespace agent::crypto {

using helpers::DecodeBase64;
using helpers::EncodeBase64;

}  // namespace agent::crypto
