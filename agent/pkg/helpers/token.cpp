/*
 * Draws random bytes and writes them as fixed-length text in base 36, base 62 or UUID form. The
 * token functions take their source as an argument and pass its failure on, while the UUID
 * function uses the system source and falls back to a local generator.
 */
#include "agent/pkg/helpers/token.h"

#include <random>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

#include <fmt/format.h>

namespace agent::helpers {

const RandomSource& SystemRandom() {
  static const RandomSource source = [](uint8_t* out, size_t n) -> runtime::Status {
    // RAND_bytes takes an int length, so a larger n is refused before the cast could change it. In
    // that case OpenSSL may have queued no error, and the text stays "unknown error".
    if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      return runtime::Fail(fmt::format("RAND_bytes: {}", buf));
    }
    return runtime::Ok();
  };
  return source;
}

runtime::Result<std::string> GenerateBase36Token(const RandomSource& random) {
  std::array<uint8_t, 8> bytes{};
  if (auto st = random(bytes.data(), bytes.size()); !st) {
    return runtime::Fail(runtime::Error::Wrap("не удалось сгенерировать случайное число: {}", st.error()));
  }
  uint64_t n = 0;
  for (uint8_t b : bytes) n = (n << 8) | b;
  constexpr uint64_t kModulus = 2821109907456ULL - 1;  // 36^8 - 1
  n %= kModulus;
  std::string out(8, '0');
  // Digits are filled from the right and stop when n runs out, leaving the leading zeros in place:
  // n = 36 gives "00000010".
  for (size_t i = out.size(); i-- > 0 && n != 0;) {
    out[i] = kBase36Alphabet[n % 36];
    n /= 36;
  }
  return out;
}

runtime::Result<std::string> GenerateBase62Token(const RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  if (auto st = random(bytes.data(), bytes.size()); !st) {
    return runtime::Fail(runtime::Error::Wrap("ошибка генерации случайных чисел: {}", st.error()));
  }
  // The 128-bit number as four 32-bit limbs, most significant first; long division by 62
  // works on 32-bit targets that have no 128-bit integer type.
  std::array<uint32_t, 4> limbs{};
  for (size_t i = 0; i < 16; ++i) limbs[i / 4] = (limbs[i / 4] << 8) | bytes[i];
  // 62^22 exceeds 2^128 and 62^21 does not, so 22 digits are needed and enough.
  std::string out(22, '0');
  for (size_t pos = out.size(); pos-- > 0;) {
    uint64_t rem = 0;
    for (auto& limb : limbs) {
      // The remainder is below 62, so cur is below 62 x 2^32 and the quotient fits back into the
      // limb.
      uint64_t cur = (rem << 32) | limb;
      limb = static_cast<uint32_t>(cur / 62);
      rem = cur % 62;
    }
    out[pos] = kBase62Alphabet[rem];
  }
  return out;
}

std::string NewUUID4() {
  uint8_t b[16];
  if (!SystemRandom()(b, sizeof b)) {
    // One generator per thread, so concurrent callers share no state and need no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& x : b) x = static_cast<uint8_t>(gen());
  }
  // The high nibble becomes the version 4 and the top two bits of byte 8 the variant 10: 0xff
  // turns into 0x4f here and into 0xbf there.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace agent::helpers
