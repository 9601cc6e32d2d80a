#pragma once
// Where TLS verification finds its roots when the environment names none.

#include <optional>
#include <string>

namespace agent::helpers {

// The system's hashed certificate directory, to be used alone when neither SSL_CERT_FILE nor
// SSL_CERT_DIR is set: a handshake then loads only the roots it looks up by name, where the
// system bundle file would be parsed whole (well over a hundred certificates) for every MQTT
// connection and every HTTPS request, and kept for as long as the connection lives. nullopt:
// a variable is set, or the directory holds no hashed names ("<8 hex digits>.<n>"), so the
// TLS library's own defaults stand. `dir` empty: OpenSSL's default directory.
std::optional<std::string> SystemTrustDir(const std::string& dir = {});

}  // namespace agent::helpers
