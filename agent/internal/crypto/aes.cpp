/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL. Encrypt returns nonce,
 * ciphertext and tag joined in one string, and Decrypt cuts that string apart by the same sizes,
 * so the two must change together. Both refuse a key that is not kKeySize bytes long; DeriveKey
 * turns a secret of any length into a 32-byte SHA-256 digest.
 */
#include "agent/internal/crypto/aes.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace agent::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer is null when allocation fails, so callers test it before the first OpenSSL call.
CipherCtx newCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Reports the oldest queued error and drops the others, so they cannot surface in a later,
// unrelated failure on this thread.
runtime::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return runtime::Error(fmt::format("cipher: {} failed", what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return runtime::Error(fmt::format("cipher: {} failed: {}", what, buf));
}

auto* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

const runtime::Error& ErrInvalidKeyLength() {
  static const runtime::Error e("invalid secret key length");
  return e;
}
const runtime::Error& ErrCiphertextTooShort() {
  static const runtime::Error e("ciphertext too short");
  return e;
}
const runtime::Error& ErrAuthenticationFailed() {
  static const runtime::Error e("cipher: message authentication failed");
  return e;
}

std::string DeriveKey(std::string_view secret) {
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(secret), secret.size(), u8(key));
  return key;
}

runtime::Result<std::string> Encrypt(std::string_view key, std::string_view plain) {
  if (key.size() != kKeySize) return runtime::Fail(ErrInvalidKeyLength());
  // GCM ciphertext is exactly as long as the plaintext, so the full size is known beforehand and
  // OpenSSL writes straight into place.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  // Every call needs a new nonce: using one twice with the same key breaks GCM.
  if (RAND_bytes(u8(out), static_cast<int>(kNonceSize)) != 1) return runtime::Fail(opensslError("nonce"));
  auto ctx = newCtx();
  int len = 0;
  // The order matters: cipher first, then nonce length, and only then key and nonce, which are
  // read using that length.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(out) + kNonceSize, &len, u8(plain), static_cast<int>(plain.size())) != 1) {
    return runtime::Fail(opensslError("seal"));
  }
  int tail = 0;
  // The tag exists only after the final step, so it is fetched last.
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out) + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          u8(out) + kNonceSize + plain.size()) != 1) {
    return runtime::Fail(opensslError("seal"));
  }
  return out;
}

runtime::Result<std::string> Decrypt(std::string_view key, std::string_view sealed) {
  if (key.size() != kKeySize) return runtime::Fail(ErrInvalidKeyLength());
  if (sealed.size() < kNonceSize) return runtime::Fail(ErrCiphertextTooShort());
  // Long enough for a nonce but not for a tag, so nothing could be authenticated.
  if (sealed.size() < kNonceSize + kTagSize) return runtime::Fail(ErrAuthenticationFailed());
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the OpenSSL call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  auto ctx = newCtx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return runtime::Fail(opensslError("open"));
  }
  int tail = 0;
  // The tag is checked here. Until this succeeds, `out` holds unverified bytes and must not be
  // returned.
  if (EVP_DecryptFinal_ex(ctx.get(), u8(out) + len, &tail) != 1) {
    ERR_clear_error();
    return runtime::Fail(ErrAuthenticationFailed());
  }
  return out;
}

}  // namespace agent::crypto
