/*
 * Pins the exact behaviour of the Base64 codec and the AES-256-GCM helpers. The Base64 tests
 * compare both directions with fixed texts and check the byte position in each rejection. The AES
 * tests make keys with DeriveKey, seal with Encrypt and open with Decrypt, and a fixed vector ties
 * the sealed layout to the standard rather than to Encrypt's own output.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/crypto/aes.h"
#include "agent/internal/crypto/base64.h"

namespace agent::crypto {
namespace {

// Reads two digits per step, so "ba78" gives the bytes 0xba and 0x78; a leftover digit at the end
// is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Base64, EncodesAndDecodesStandardForms) {
  struct Case {
    std::string plain, encoded;
  };
  // The lengths cover each remainder of three: "f" ends in two pads, "fo" in one, "foo" in none.
  // The last case reaches both "+" and "/", and needs its explicit length 3 because it contains a
  // zero byte.
  const std::vector<Case> cases = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded);
    auto back = DecodeBase64(c.encoded);
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().Text();
    EXPECT_EQ(*back, c.plain);
  }
  // These 11 characters are not a multiple of four, so the text takes the shared decoder, which
  // skips the line breaks.
  auto wrapped = DecodeBase64("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "foobar");

  // Unused trailing bits are not checked, and every byte value comes back.
  for (const auto& [text, plain] : std::vector<std::pair<std::string, std::string>>{{"Zh==", "f"}, {"Zm9=", "fo"}}) {
    // In "Zh==" the "h" is 33 (100001); its top two bits finish the byte and the low four are
    // dropped, so it decodes like "Zg==".
    auto r = DecodeBase64(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, plain) << text;
  }
  std::string all;
  // 7 is odd, so i * 7 passes through all 256 byte values in each run of 256. Three runs put each
  // value in every position of a three-byte group, and the one extra byte forces "==" padding.
  for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i * 7);
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
}

TEST(Base64, RejectsMalformedInputWithItsPosition) {
  struct Case {
    std::string text, error;
  };
  // Each of these texts fails the plain-form check and is answered by the shared decoder. "===="
  // has the right length, but after two pads are set aside its first character is still "=".
  const std::vector<Case> cases = {
      {"Zm9v!", "illegal base64 data at input byte 4"},      // outside the alphabet
      {"Zm9", "illegal base64 data at input byte 0"},        // missing padding
      {"Zm\n9", "illegal base64 data at input byte 1"},     // counted without the line break
      {"Zg=", "illegal base64 data at input byte 3"},        // half the padding
      {"Zg=a", "illegal base64 data at input byte 2"},       // a wrong second pad
      {"Z===", "illegal base64 data at input byte 1"},       // padding too early
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},   // data after padding
      {"Zm9v-_8A", "illegal base64 data at input byte 4"},   // URL-safe alphabet
      {"====", "illegal base64 data at input byte 0"},       // groups of four, padding only
      {"Zm9vZ===", "illegal base64 data at input byte 5"},
      {"Zm 9", "illegal base64 data at input byte 2"},       // spaces are not skipped
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

TEST(Aes, KeyIsTheSha256OfTheSecret) {
  EXPECT_EQ(DeriveKey("abc"), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(DeriveKey("pine_jar").size(), kKeySize);
}

TEST(Aes, SealedLayoutIsNonceCiphertextTag) {
  // Known AES-256-GCM vector: zero key, zero nonce, 16 zero bytes.
  const std::string key(32, '\0');
  // 12 nonce bytes, 16 of ciphertext and 16 of tag. A round trip alone would still pass if Encrypt
  // and Decrypt changed the layout together.
  const std::string sealed = std::string(12, '\0') + unhex("cea7403d4d606b6e074ec5d3baf39d18") +
                             unhex("d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = Decrypt(key, sealed);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, std::string(16, '\0'));
}

TEST(Aes, RoundTripUsesAFreshNonce) {
  const std::string key = DeriveKey("pine_jar");
  for (std::string plain : {std::string(), std::string("{\"token\":\"abc\"}"), std::string(5000, 'x')}) {
    auto a = Encrypt(key, plain);
    auto b = Encrypt(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), kNonceSize + plain.size() + kTagSize);
    // Same key and same text, yet the nonces must differ: GCM loses its protection when a nonce
    // repeats under one key.
    EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));
    auto back = Decrypt(key, *a);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Aes, FailuresCarryTheirTexts) {
  const std::string key = DeriveKey("pine_jar");
  auto sealed = Encrypt(key, "{\"a\":1}");
  ASSERT_TRUE(sealed);
  std::string altered = *sealed;
  // Index 14 is the third ciphertext byte; the 7-byte text occupies indexes 12 to 18, so nonce and
  // tag stay intact.
  altered[kNonceSize + 2] ^= 0x01;

  struct Case {
    const char* name;
    runtime::Result<std::string> result;
    const runtime::Error& want;
  };
  // Lengths select the error: 11 bytes cannot hold the nonce, while 20 bytes hold it and leave 8,
  // less than a tag, which counts as failed authentication.
  const Case cases[] = {
      {"encrypt without key", Encrypt("", "x"), ErrInvalidKeyLength()},
      {"decrypt with short key", Decrypt(std::string(16, 'k'), *sealed), ErrInvalidKeyLength()},
      {"shorter than nonce", Decrypt(key, std::string(11, 'n')), ErrCiphertextTooShort()},
      {"nonce without tag", Decrypt(key, std::string(20, 'n')), ErrAuthenticationFailed()},
      {"wrong key", Decrypt(DeriveKey("other_jr"), *sealed), ErrAuthenticationFailed()},
      {"altered ciphertext", Decrypt(key, altered), ErrAuthenticationFailed()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_TRUE(c.result.error().Is(c.want)) << c.name << ": " << c.result.error().Text();
  }
  EXPECT_EQ(ErrInvalidKeyLength().Text(), "invalid secret key length");
  EXPECT_EQ(ErrCiphertextTooShort().Text(), "ciphertext too short");
  EXPECT_EQ(ErrAuthenticationFailed().Text(), "cipher: message authentication failed");
}

}  // namespace
}  // namespace agent::crypto
