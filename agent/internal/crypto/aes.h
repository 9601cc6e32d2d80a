#pragma once
// AES-256-GCM sealing of stored values under a key derived from a secret string.
// Sealed form: 12-byte random nonce, ciphertext, 16-byte tag; no additional data.

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/pkg/runtime/error.h"

namespace agent::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// "invalid secret key length": the key is not 32 bytes (typically: no key set yet).
const runtime::Error& ErrInvalidKeyLength();
// "ciphertext too short": the sealed bytes cannot even hold the nonce.
const runtime::Error& ErrCiphertextTooShort();
// "cipher: message authentication failed": wrong key or altered bytes.
const runtime::Error& ErrAuthenticationFailed();

// The 32-byte AES key of a secret string: its SHA-256 digest.
std::string DeriveKey(std::string_view secret);

// Seals plain under key with a fresh random nonce.
runtime::Result<std::string> Encrypt(std::string_view key, std::string_view plain);
// Opens what Encrypt produced.
runtime::Result<std::string> Decrypt(std::string_view key, std::string_view sealed);

}  // namespace agent::crypto
