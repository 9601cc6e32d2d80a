// Fuzz target: a stored value as the store reads it back from the data file: the envelope (both
// of its readers), the Base64 of its data and, under the store's key, the sealed payload.

#include <cstdint>
#include <string>

#include "agent/internal/crypto/aes.h"
#include "agent/internal/crypto/base64.h"
#include "agent/internal/storage/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::storage::Envelope;
  static const std::string key = agent::crypto::DeriveKey("pine_jar");  // the built-in secret
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The in-place reader of the written form agrees with the JSON reader wherever it answers.
  if (auto view = Envelope::ParseWritten(raw)) {
    auto json = Envelope::DecodeJSON(raw);
    if (!json || json->createdAt != view->createdAt || json->expiresAt != view->expiresAt || json->data != view->data) {
      __builtin_trap();
    }
  }
  auto env = Envelope::Decode(raw);
  if (!env) return 0;
  (void)env->ExpiredAt(0);
  (void)env->ExpiredAt(INT64_MAX);
  // What the store writes back for it reads as the same envelope.
  auto again = Envelope::Decode(env->Encode());
  if (!again || again->createdAt != env->createdAt || again->expiresAt != env->expiresAt || again->data != env->data) {
    __builtin_trap();
  }
  auto bytes = agent::crypto::DecodeBase64(env->data);
  if (!bytes) return 0;
  auto plain = agent::crypto::Decrypt(key, *bytes);
  if (plain) {
    // Sealing it again opens to the same payload.
    auto sealed = agent::crypto::Encrypt(key, *plain);
    if (!sealed) __builtin_trap();
    auto opened = agent::crypto::Decrypt(key, *sealed);
    if (!opened || *opened != *plain) __builtin_trap();
  }
  return 0;
}
