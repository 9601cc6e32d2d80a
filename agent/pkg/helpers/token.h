#pragma once
// Random identifiers and secrets from the cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/pkg/runtime/error.h"

namespace agent::helpers {

// Fills `n` bytes at `out` with random bytes, or fails.
using RandomSource = std::function<runtime::Status(uint8_t* out, size_t n)>;

// OpenSSL's RAND_bytes.
const RandomSource& SystemRandom();

inline constexpr std::string_view kBase36Alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kBase62Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// 8 characters of 0-9a-z (an unsigned 64-bit draw modulo 36^8 - 1, so "zzzzzzzz" never occurs).
runtime::Result<std::string> GenerateBase36Token(const RandomSource& random = SystemRandom());
// 22 characters of base 62: all 128 bits of a 16-byte draw, most significant digit first.
runtime::Result<std::string> GenerateBase62Token(const RandomSource& random = SystemRandom());

// A random (version 4) UUID in its canonical text form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
// Never fails: identifiers only tell things apart, so a seeded generator stands in when the
// system source fails.
std::string NewUUID4();

}  // namespace agent::helpers
