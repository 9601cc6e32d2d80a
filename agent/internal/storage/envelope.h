#pragma once
// The envelope every stored value is kept in: {"created_at":N,"expires_at":N,"data":"<base64>"}.
// Package-internal; its decoder reads whatever the data file holds.

#include <cstdint>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/text.h"

namespace agent::storage {

struct Envelope {
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  std::string data;

  std::string Encode() const {
    nlohmann::ordered_json j;
    j["created_at"] = createdAt;
    j["expires_at"] = expiresAt;
    j["data"] = data;
    return runtime::MarshalJSON(j);
  }

  static runtime::Result<Envelope> Decode(const std::string& raw) {
    try {
      auto j = nlohmann::json::parse(raw);
      if (!j.is_object()) {
        return runtime::Fail(fmt::format("cannot unmarshal {} into the stored envelope", j.type_name()));
      }
      Envelope e;
      if (auto st = readTime(j, "created_at", e.createdAt); !st) return runtime::Fail(st.error());
      if (auto st = readTime(j, "expires_at", e.expiresAt); !st) return runtime::Fail(st.error());
      if (auto it = j.find("data"); it != j.end() && !it->is_null()) e.data = it->get<std::string>();
      return e;
    } catch (const std::exception& ex) {
      return runtime::Fail(ex.what());
    }
  }

  bool ExpiredAt(int64_t now) const { return expiresAt != 0 && expiresAt < now; }

 private:
  // A whole number of seconds that fits into 64 bits; a fraction or a number beyond that range
  // is refused instead of being converted (which is undefined, and differs between x86 and ARM:
  // 1e300 read as expired on one and as never expiring on the other).
  static runtime::Status readTime(const nlohmann::json& j, const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return runtime::Ok();
    const bool fits = it->is_number_integer() &&
                      (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t{INT64_MAX});
    if (it->is_number() && !fits) {
      return runtime::Fail(fmt::format("cannot unmarshal number {} into the stored envelope's {}", it->dump(), key));
    }
    out = it->get<int64_t>();  // a string or another type throws a type error
    return runtime::Ok();
  }
};

}  // namespace agent::storage
