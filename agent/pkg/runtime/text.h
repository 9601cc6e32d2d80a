#pragma once
// Text forms that peers and log readers expect from this system: Go-style durations and the
// JSON writer shared by every document we send or store.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent::runtime {

// "18.639596365s", "1m30s", "1h0m0s", "2m0.5s", "0s", "1.5ms", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a Go duration text: an optional sign, then one or more decimal numbers (with an
// optional fraction) each followed by a unit of ns, us, µs, ms, s, m or h ("5m0s", "1.5h",
// "-300ms", "0"). Nullopt when malformed or out of range.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A float as Go's %v prints it: shortest digits, exponent form when the exponent is < -4 or
// >= 6 ("3.5", "100000", "1e+06", "1.234567e+06", "0.0001", "1e-05").
std::string FormatFloat(double v);

// A point in time in Go's natural text, as cache log lines have always shown it:
// "2024-03-05 07:08:09.123456789 +0300 MSK m=+12.000000001" (m: monotonic time since start).
std::string FormatGoTime(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono);

// Compact JSON as our peers write it: "<", ">", "&", U+2028 and U+2029 escaped as \u003c,
// \u003e, \u0026, \u2028, \u2029; invalid UTF-8 as \ufffd; floats in their shortest form
// without a trailing ".0" (3.0 is 3), exponent form below 1e-6 and from 1e21.
std::string MarshalJSON(const nlohmann::json& j);
// Appends s as a JSON string. With `peerEscapes` as MarshalJSON writes strings; without it only
// the standard escapes (the log line format), invalid UTF-8 still as \ufffd.
void AppendJSONString(std::string& out, std::string_view s, bool peerEscapes = true);
std::string MarshalJSON(const nlohmann::ordered_json& j);

// RFC 3339 with the local offset, whole seconds: 2026-12-20T21:30:57+03:00 ("Z" when the
// offset is zero, as Go writes it).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
// Parses RFC 3339 (with "Z" or an offset, optional fraction). False on malformed text.
bool ParseRFC3339(const std::string& text, std::chrono::system_clock::time_point& out);

}  // namespace agent::runtime
