#include "agent/internal/client/mqtt/tls_reason.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/internal/client/rest/http.h"
#include "agent/pkg/helpers/trust.h"
#include "agent/pkg/runtime/context.h"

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

// Rounded up: a wait of the truncated figure would end before the deadline, and the caller
// would give up with part of its time unused.
int remainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits for `events` on fd until the deadline; false when it passed first (then even a peer
// whose bytes are always ready gets no more time).
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The address as the C library reads it without a lookup (127.1 too), else nothing.
std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> numeric(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
  return {found, &::freeaddrinfo};
}

// A connected non-blocking socket, -1 when none connects before the deadline. A name is looked
// up by c-ares, whose wait ends at the deadline too (the C library's lookup has no limit).
int dial(const HostPort& hp, Clock::time_point deadline) {
  std::vector<std::string> addrs;
  if (numeric(hp.host, hp.port)) {
    addrs.push_back(hp.host);
  } else {
    auto [ctx, cancel] = runtime::Context::WithDeadline(runtime::Context::Background(), deadline);
    auto found = rest::SystemResolver()(ctx, hp.host);
    cancel();
    if (!found) return -1;
    addrs = std::move(*found);
  }
  for (const auto& addr : addrs) {
    auto list = numeric(addr, hp.port);
    const addrinfo* found = list.get();
    if (found == nullptr) continue;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (ok) return fd;
    ::close(fd);
    if (remainingMs(deadline) == 0) break;
  }
  return -1;
}

// SSL_connect on the non-blocking socket, each wait ending at the deadline: 1 on success, 0 on
// a failure, -1 when the deadline passed first.
int handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) return 1;
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        if (!waitFor(fd, POLLIN, deadline)) return -1;
        break;
      case SSL_ERROR_WANT_WRITE:
        if (!waitFor(fd, POLLOUT, deadline)) return -1;
        break;
      default:
        return 0;
    }
  }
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
  const int rc = handshake(ssl.get(), fd, deadline);
  const long verify = SSL_get_verify_result(ssl.get());
  std::string reason;
  if (rc < 0) {
    // No answer in time: the failure may lie elsewhere, and nothing is said of it.
  } else if (verify != X509_V_OK) {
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
