#include "agent/internal/client/mqtt/tls_reason.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/pkg/helpers/trust.h"

namespace agent::client::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host, port;
};

std::optional<HostPort> splitBroker(const std::string& broker) {
  std::string rest = broker;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  if (auto p = rest.find('/'); p != std::string::npos) rest = rest.substr(0, p);
  HostPort hp{.host = {}, .port = "8883"};
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    hp.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') hp.port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    hp.host = rest.substr(0, colon);
    hp.port = rest.substr(colon + 1);
  } else {
    hp.host = rest;
  }
  if (hp.host.empty() || hp.port.empty()) return std::nullopt;
  return hp;
}

int remainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// A connected, blocking socket whose reads and writes end at the deadline; -1 when none connects.
int dial(const HostPort& hp, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int err = 0;
      socklen_t len = sizeof(err);
      ok = ::poll(&p, 1, remainingMs(deadline)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    if (ok) {
      const int ms = std::max(1, remainingMs(deadline));
      timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
      ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
      if (ok) return fd;
    }
    ::close(fd);
    if (remainingMs(deadline) == 0) break;
  }
  return -1;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string TLSRefusalReason(const std::string& broker, std::chrono::milliseconds timeout) {
  auto hp = splitBroker(broker);
  if (!hp) return {};
  const auto deadline = Clock::now() + timeout;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return {};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The broker connection's roots, chosen the same way.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    SSL_CTX_load_verify_locations(ctx.get(), file, nullptr);
  } else if (auto dir = helpers::SystemTrustDir()) {
    SSL_CTX_load_verify_locations(ctx.get(), nullptr, dir->c_str());
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }

  const int fd = dial(*hp, deadline);
  if (fd < 0) return {};
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{fd};

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return {};
  // The name check the library makes after the handshake, made inside it here.
  if (isIPLiteral(hp->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hp->host.c_str());
  } else {
    SSL_set1_host(ssl.get(), hp->host.c_str());
    SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str());
  }
  SSL_set_fd(ssl.get(), fd);
  ERR_clear_error();
  const int rc = SSL_connect(ssl.get());
  const long verify = SSL_get_verify_result(ssl.get());
  std::string reason;
  if (verify != X509_V_OK) {
    reason = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  } else if (rc != 1) {
    if (unsigned long e = ERR_peek_last_error(); e != 0) {
      const char* text = ERR_reason_error_string(e);
      if (text != nullptr) reason = std::string("tls: handshake failed: ") + text;
    }
  }
  ERR_clear_error();
  return reason;
}

}  // namespace agent::client::mqtt
