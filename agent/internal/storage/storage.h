#pragma once
// The agent's durable state: one encrypted key-value file with named buckets.
//
// Every value is stored in a JSON envelope {"created_at":N,"expires_at":N,"data":"<base64>"}
// whose data is the value's JSON, optionally sealed with AES-256-GCM (nonce, ciphertext, tag)
// under the SHA-256 of the secret given to SetSecretKey. Each operation is one transaction.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/crypto/base64.h"
#include "agent/internal/storage/errors.h"
#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/text.h"

namespace agent::storage {

// Addresses one entry.
struct Key {
  static constexpr std::string_view kTypeName = "Key";
  std::string Bucket;
  std::string Key;

  template <class V>
  void VisitFields(V&& v) const {
    v("Bucket", Bucket);
    v("Key", Key);
  }
};

using TTL = std::chrono::nanoseconds;

// Value encoding shared by Put and Get: a value's JSON as Go writes it. Byte lists
// (std::vector<uint8_t>) travel as a Base64 string; records use their nlohmann to_json/from_json
// (an ordered_json one when key order matters).
namespace detail {
template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, std::vector<uint8_t>>;

// Types whose decoding either fails or replaces the whole value, so dest needs no copy aside.
template <class T>
inline constexpr bool kDecodedWhole = kIsBytes<T> || std::is_same_v<T, nlohmann::json> ||
                                      std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, std::string> ||
                                      std::is_arithmetic_v<T>;

// Types whose decoding from a fresh value can be kept and handed out again: the result depends
// on the bytes alone when the destination starts out as T{} (or for the types above, always).
template <class T>
inline constexpr bool kKeepsDecoded =
    std::copy_constructible<T> && std::default_initializable<T> && (kDecodedWhole<T> || std::equality_comparable<T>);

template <class T>
bool DecodesAlone(const T& dest) {
  if constexpr (kDecodedWhole<T>) {
    return true;
  } else {
    return dest == T{};
  }
}

template <class T>
std::string EncodeValue(const T& value) {
  if constexpr (kIsBytes<T>) {
    return runtime::MarshalJSON(nlohmann::json(crypto::EncodeBase64(
        std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))));
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return runtime::MarshalJSON(value);
  } else if constexpr (requires { nlohmann::ordered_json(value); }) {
    return runtime::MarshalJSON(nlohmann::ordered_json(value));
  } else {
    return runtime::MarshalJSON(nlohmann::json(value));
  }
}

template <class T>
runtime::Status DecodeValue(const std::string& bytes, T& dest) {
  try {
    if constexpr (kIsBytes<T>) {
      auto text = nlohmann::json::parse(bytes).template get<std::string>();
      auto raw = crypto::DecodeBase64(text);
      if (!raw) return runtime::Fail(raw.error());
      dest.assign(raw->begin(), raw->end());
    } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
      dest = T::parse(bytes);
    } else if constexpr (requires { nlohmann::ordered_json().get_to(dest); }) {
      nlohmann::ordered_json::parse(bytes).get_to(dest);
    } else {
      nlohmann::json::parse(bytes).get_to(dest);
    }
  } catch (const std::exception& e) {
    return runtime::Fail(e.what());
  }
  return runtime::Ok();
}
}  // namespace detail

// The payload JSON of one plain entry as read at one moment, with the values decoded from it
// so far (one per destination type). Immutable but for that list; shared by readers.
class PlainEntry {
 public:
  explicit PlainEntry(std::string json) : json_(std::move(json)) {}
  const std::string& JSON() const { return json_; }

  template <class T>
  std::shared_ptr<const T> Decoded() const {
    std::lock_guard lk(mu_);
    for (const auto& [type, value] : decoded_) {
      if (type == typeid(T)) return std::static_pointer_cast<const T>(value);
    }
    return nullptr;
  }
  template <class T>
  void KeepDecoded(std::shared_ptr<const T> value) const {
    std::lock_guard lk(mu_);
    if (decoded_.size() < kMaxDecoded) decoded_.emplace_back(typeid(T), std::move(value));
  }

 private:
  static constexpr size_t kMaxDecoded = 4;
  const std::string json_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> decoded_;
};

class IStorage {
 public:
  virtual ~IStorage() = default;

  // Ends the expiry watcher and closes the file. Later calls do nothing.
  virtual runtime::Status Close() = 0;
  // Deleting an absent key succeeds; a missing bucket is "<bucket>: bucket not found".
  virtual runtime::Status Delete(const Key& key) = 0;
  virtual runtime::Status DeleteBucket(const std::string& bucket) = 0;
  // The payload JSON of one entry ("value expired" once its time has passed).
  virtual runtime::Result<std::string> GetBytes(const Key& key, bool decrypt) = 0;
  // Every live entry of a bucket in key order, decrypted when possible.
  virtual runtime::Result<std::map<std::string, std::string>> GetAllFromBucket(const std::string& bucket) = 0;
  // All keys in key order, expired entries included.
  virtual runtime::Result<std::vector<std::string>> GetKeys(const std::string& bucket) = 0;
  // Stores already encoded JSON; ttl <= 0 means the entry never expires.
  virtual runtime::Status PutBytes(const Key& key, std::string json, TTL ttl, bool encrypt) = 0;
  virtual void SetSecretKey(std::string_view secret) = 0;
  // GetBytes without decryption, in a form readers may share: a store may hand out an entry it
  // read before as long as the entry is unchanged since.
  virtual runtime::Result<std::shared_ptr<const PlainEntry>> GetPlain(const Key& key) {
    auto bytes = GetBytes(key, false);
    if (!bytes) return runtime::Fail(bytes.error());
    return std::make_shared<const PlainEntry>(std::move(*bytes));
  }

  // Encodes value as JSON and stores it.
  template <class T>
  runtime::Status Put(const Key& key, const T& value, TTL ttl, bool encrypt) {
    std::string json;
    try {
      json = detail::EncodeValue(value);
    } catch (const std::exception& e) {
      return runtime::Fail(e.what());
    }
    return PutBytes(key, std::move(json), ttl, encrypt);
  }

  // Reads an entry into dest; dest is left alone on any error.
  template <class T>
  runtime::Status Get(const Key& key, bool decrypt, T& dest) {
    if constexpr (detail::kKeepsDecoded<T>) {
      if (!decrypt && detail::DecodesAlone(dest)) return getShared(key, dest);
    }
    auto bytes = GetBytes(key, decrypt);
    if (!bytes) return runtime::Fail(bytes.error());
    if constexpr (detail::kDecodedWhole<T>) {
      return detail::DecodeValue(*bytes, dest);
    } else {
      T decoded = dest;  // fields absent from the JSON keep their values, as with Go's decoder
      if (auto st = detail::DecodeValue(*bytes, decoded); !st) return st;
      dest = std::move(decoded);
      return runtime::Ok();
    }
  }

 private:
  // Decodes a shared entry once per type; dest is only assigned on success.
  template <class T>
  runtime::Status getShared(const Key& key, T& dest) {
    auto entry = GetPlain(key);
    if (!entry) return runtime::Fail(entry.error());
    if (auto kept = (*entry)->template Decoded<T>()) {
      dest = *kept;
      return runtime::Ok();
    }
    auto decoded = std::make_shared<T>();
    if (auto st = detail::DecodeValue((*entry)->JSON(), *decoded); !st) return st;
    dest = *decoded;
    (*entry)->KeepDecoded(std::shared_ptr<const T>(std::move(decoded)));
    return runtime::Ok();
  }
};

using StoragePtr = std::shared_ptr<IStorage>;

}  // namespace agent::storage
