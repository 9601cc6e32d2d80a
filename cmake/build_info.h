#pragma once
// Build-time product values (CMake cache variables). Each has a run-time setting that overrides it.
//
// They are defined in the generated build_info.cpp, not here: this header stays the same when a
// value changes, so a new version recompiles that one file and relinks the programs. Each is
// constant-initialised (before any dynamic initialiser runs), so other static initialisers may
// read them.

namespace qor::build {
extern const char* const kAgentVersion;
extern const char* const kDefaultMqttHost;
extern const char* const kDefaultRegHost;
extern const char* const kStorageSecret;
extern const char* const kSentryDSN;
extern const char* const kUpdaterVersion;
extern const char* const kDefaultOtaURL;
}  // namespace qor::build
