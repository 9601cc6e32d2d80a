#pragma once
// Why a TLS connection to the broker was refused. The MQTT library reports every TCP or TLS
// failure alike ("TCP/TLS connect failure"), and its own host-name check leaves no trace in
// OpenSSL's error queue; a handshake of our own with the same roots and the same name check
// tells the reason. It sends nothing beyond the handshake and closes at once.

#include <chrono>
#include <string>

namespace agent::client::mqtt {

// "tls: failed to verify certificate: unable to get local issuer certificate", "tls: failed to
// verify certificate: hostname mismatch", "tls: handshake failed: wrong version number"; empty
// when the handshake passes or no TCP connection comes (the failure lies elsewhere). `broker`
// is the settings' form ("mqtts://host:port") or the library's ("ssl://host:port"). Trust as for
// the broker connection: SSL_CERT_FILE, else the system's hashed directory, else OpenSSL's
// defaults. Blocks for at most `timeout` in all: name lookup, connection and handshake.
std::string TLSRefusalReason(const std::string& broker,
                             std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace agent::client::mqtt
