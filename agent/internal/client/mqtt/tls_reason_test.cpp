#include "agent/internal/client/mqtt/tls_reason.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace agent::client::mqtt {
namespace {

using namespace std::chrono_literals;

// A broker address that takes the connection and answers the handshake one byte at a time,
// each well within any per-read limit: the start of a 16 KiB handshake record, then filler.
class Trickler {
 public:
  Trickler() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    bool ok = true;
    for (unsigned char b : header) ok = ok && ::send(c, &b, 1, MSG_NOSIGNAL) == 1;
    // Until the test ends or the client goes: far longer than the limit under test.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (ok && !stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      const unsigned char b = 0;
      ok = ::send(c, &b, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The diagnostic handshake has one limit in all, however the peer paces its bytes; running out
// of it tells no reason (the failure may lie elsewhere).
TEST(TLSRefusalReason, ATricklingHandshakeEndsAtTheOverallLimit) {
  Trickler t;
  const auto start = std::chrono::steady_clock::now();
  const std::string reason = TLSRefusalReason("mqtts://127.0.0.1:" + std::to_string(t.port()), 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reason, "");
  EXPECT_GE(took, 500ms);
  // Generous, and far below the 30 s the trickle would hold a per-read limit.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace agent::client::mqtt
