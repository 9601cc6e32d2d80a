#pragma once
// The envelope every stored value is kept in: {"created_at":N,"expires_at":N,"data":"<base64>"}.
// Package-internal; its decoder reads whatever the data file holds.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/crypto/base64.h"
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

  // The envelope as this store writes it, read in place: data views into raw. Anything else
  // (other spacing or key order, escapes, numbers beyond what Encode writes) is nullopt, and
  // DecodeJSON reads it; both agree wherever this one answers.
  struct View {
    int64_t createdAt = 0;
    int64_t expiresAt = 0;
    std::string_view data;
    bool ExpiredAt(int64_t now) const { return expiresAt != 0 && expiresAt < now; }
  };
  static std::optional<View> ParseWritten(std::string_view raw) {
    View v;
    if (!skip(raw, R"({"created_at":)") || !readInt(raw, v.createdAt) || !skip(raw, R"(,"expires_at":)") ||
        !readInt(raw, v.expiresAt) || !skip(raw, R"(,"data":")")) {
      return std::nullopt;
    }
    size_t n = 0;
    while (n < raw.size() && (crypto::InBase64Alphabet(raw[n]) || raw[n] == '=')) ++n;
    v.data = raw.substr(0, n);
    raw.remove_prefix(n);
    if (raw != R"("})") return std::nullopt;
    return v;
  }

  static runtime::Result<Envelope> Decode(const std::string& raw) {
    if (auto v = ParseWritten(raw)) return Envelope{v->createdAt, v->expiresAt, std::string(v->data)};
    return DecodeJSON(raw);
  }

  // Any JSON spelling of the envelope.
  static runtime::Result<Envelope> DecodeJSON(const std::string& raw) {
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
  static bool skip(std::string_view& in, std::string_view lit) {
    if (!in.starts_with(lit)) return false;
    in.remove_prefix(lit.size());
    return true;
  }
  // -?(0|[1-9][0-9]*) within (INT64_MIN, INT64_MAX]; "-0" and the rest go to the JSON reader.
  static bool readInt(std::string_view& in, int64_t& out) {
    size_t i = 0;
    const bool negative = i < in.size() && in[i] == '-';
    if (negative) ++i;
    const size_t first = i;
    uint64_t mag = 0;
    for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; ++i) {
      if (i - first == 19) return false;  // 20 digits or more: beyond int64
      mag = mag * 10 + static_cast<uint64_t>(in[i] - '0');
    }
    const size_t digits = i - first;
    if (digits == 0 || (digits > 1 && in[first] == '0') || mag > uint64_t{INT64_MAX} || (negative && mag == 0)) {
      return false;
    }
    out = negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    in.remove_prefix(i);
    return true;
  }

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
