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
      if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) e.createdAt = it->get<int64_t>();
      if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) e.expiresAt = it->get<int64_t>();
      if (auto it = j.find("data"); it != j.end() && !it->is_null()) e.data = it->get<std::string>();
      return e;
    } catch (const std::exception& ex) {
      return runtime::Fail(ex.what());
    }
  }

  bool ExpiredAt(int64_t now) const { return expiresAt != 0 && expiresAt < now; }
};

}  // namespace agent::storage
