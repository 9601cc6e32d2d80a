#pragma once
// Text forms that peers and log readers expect from this system: Go-style durations and the
// JSON writer shared by every document we send or store.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace agent::runtime {

// "18.639596365s", "1m30s", "1h0m0s", "2m0.5s", "0s", "1.5ms", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029; invalid UTF-8 is replaced by U+FFFD.
std::string MarshalJSON(const nlohmann::json& j);
std::string MarshalJSON(const nlohmann::ordered_json& j);

// RFC 3339 with the local offset, whole seconds: 2026-12-20T21:30:57+03:00 ("Z" when the
// offset is zero, as Go writes it).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
// Parses RFC 3339 (with "Z" or an offset, optional fraction). False on malformed text.
bool ParseRFC3339(const std::string& text, std::chrono::system_clock::time_point& out);

}  // namespace agent::runtime
