#include "agent/pkg/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pkg/runtime/files.h"
#include "tests/support/test_support.h"

namespace agent::sockowner {
namespace {

Endpoint ep(const std::string& text) {
  auto e = ParseEndpoint(text);
  EXPECT_TRUE(e) << text;
  return e ? *e : Endpoint{};
}

TEST(SockOwner, EndpointsReadAndWrite) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1:5051", "127.0.0.1:5051"},
      {"[::1]:0", "[::1]:0"},
      {"[::ffff:127.0.0.1]:41000", "127.0.0.1:41000"},  // a dual-stack socket's form of IPv4
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:0080x", nullptr},
      {"::1:80", nullptr},
      {"[::1:80", nullptr},
      {"localhost:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto e = ParseEndpoint(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(FormatEndpoint(*e), c.out);
  }
  EXPECT_EQ(ep("127.0.0.1:80"), ep("[::ffff:127.0.0.1]:80"));
}

// Lines as a little-endian kernel writes them (both targets are little-endian).
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:13BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 31337 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 65534        0 31338 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:13BB 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000     0        0 31339 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:A2C6 0100007F:13BB 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   4: 0100007F:A2C8 0100007F:13BB 05 00000000:00000000 02:00000FA0 00000000     0        0 0 2 "
    "0000000000000000 20 4 30 10 -1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:B1C2 0000000000000000FFFF00000100007F:13BB 01 00000000:00000000 "
    "02:000AFC7A 00000000  1000        0 40001 1 0000000000000000 20 4 0 10 -1\n"
    "   1: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 40002 1 0000000000000000 100 0 0 10 0\n";

TEST(SockOwner, TablesOfBothFamiliesRead) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures of a little-endian kernel";
  auto v4 = ParseTable(kTcp);
  ASSERT_TRUE(v4) << v4.error().Text();
  ASSERT_EQ(v4->size(), 5u);
  EXPECT_EQ(FormatEndpoint((*v4)[1].local), "127.0.0.1:41668");
  EXPECT_EQ(FormatEndpoint((*v4)[1].remote), "127.0.0.1:5051");
  EXPECT_EQ((*v4)[1].state, 1u);
  EXPECT_EQ((*v4)[1].uid, 65534u);
  EXPECT_EQ((*v4)[1].inode, 31338u);
  EXPECT_EQ((*v4)[3].state, 6u);
  EXPECT_EQ((*v4)[3].inode, 0u);

  auto v6 = ParseTable(kTcp6);
  ASSERT_TRUE(v6) << v6.error().Text();
  ASSERT_EQ(v6->size(), 2u);
  EXPECT_EQ(FormatEndpoint((*v6)[0].local), "127.0.0.1:45506");
  EXPECT_EQ((*v6)[0].uid, 1000u);
  EXPECT_EQ(FormatEndpoint((*v6)[1].local), "[::1]:22");

  auto empty = ParseTable("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SockOwner, ALineThatIsNoRowFailsTheTable) {
  const std::string good =
      "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 65534        0 31338";
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"too few fields", "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000"},
      {"no inode", "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 65534 0"},
      {"negative inode", "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 65534 0 -1"},
      {"no slot colon", "   1 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 0 0 31338"},
      {"short address", "   1: 100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 0 0 31338"},
      {"address of 5 words", "   1: 0100007F0100007F0100007F0100007F0100007F:A2C4 0100007F:13BB 01 0:0 0:0 0 0 0 31338"},
      {"bad hex", "   1: 0100007G:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 0 0 31338"},
      {"no port", "   1: 0100007F 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 0 0 31338"},
      {"long port", "   1: 0100007F:A2C45 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 0 0 31338"},
      {"state of 3 digits", "   1: 0100007F:A2C4 0100007F:13BB 001 00000000:00000000 00:00000000 00000000 0 0 31338"},
      {"negative uid", "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 -1 0 31338"},
      {"uid beyond 32 bits", "   1: 0100007F:A2C4 0100007F:13BB 01 00000000:00000000 00:00000000 00000000 4294967296 0 31338"},
      {"header not first", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto rows = ParseTable(good + "\n" + c.text + "\n");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().Text(), "строка 2 таблицы сокетов не разбирается");
  }
}

TEST(SockOwner, OwnerIsTheRowOfThePeersOwnEnd) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures of a little-endian kernel";
  auto v4 = *ParseTable(kTcp);
  auto v6 = *ParseTable(kTcp6);
  const Endpoint self = ep("127.0.0.1:5051");

  // The client's row, not the server's mirror row of the same connection (owned by root).
  auto owner = FindOwner(v4, ep("127.0.0.1:41668"), self);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, 65534u);
  // A dual-stack client's IPv4 connection sits in the IPv6 table.
  owner = FindOwner(v6, ep("127.0.0.1:45506"), self);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 1000u);

  // Rows no process holds say uid 0 whoever owned the socket: they never make a caller root.
  EXPECT_FALSE(FindOwner(v4, ep("127.0.0.1:41670"), self));  // time-wait
  EXPECT_FALSE(FindOwner(v4, ep("127.0.0.1:41672"), self));  // closed by its owner, in FIN_WAIT2
  // The other way round is our own end of the connection; another port of ours is nothing.
  owner = FindOwner(v4, self, ep("127.0.0.1:41668"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 0u);
  EXPECT_FALSE(FindOwner(v4, ep("127.0.0.1:41668"), ep("127.0.0.1:5050")));

  // Two live rows with the same ends and different owners: no answer.
  auto twice = v4;
  twice.push_back(v4[1]);
  twice.back().uid = 0;
  auto both = FindOwner(twice, ep("127.0.0.1:41668"), self);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "у сокета 127.0.0.1:41668 два владельца: uid 65534 и 0");
}

TEST(SockOwner, LookupReadsTheTablesUnderARoot) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures of a little-endian kernel";
  tests::support::TempDir tmp{"qor-sockowner"};
  std::filesystem::create_directories(tmp.Str() + "/proc/net");
  ASSERT_TRUE(tests::support::WriteFile(tmp.Str() + "/proc/net/tcp", kTcp));
  // No tcp6 table (a kernel without IPv6): the IPv4 one answers alone.
  auto owner = LoopbackOwner(ep("127.0.0.1:41668"), ep("127.0.0.1:5051"), tmp.Str());
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, 65534u);
  ASSERT_TRUE(tests::support::WriteFile(tmp.Str() + "/proc/net/tcp6", kTcp6));
  owner = LoopbackOwner(ep("127.0.0.1:45506"), ep("127.0.0.1:5051"), tmp.Str());
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 1000u);
  auto missing = LoopbackOwner(ep("127.0.0.1:1"), ep("127.0.0.1:5051"), tmp.Str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "сокет 127.0.0.1:1 -> 127.0.0.1:5051 не найден в таблицах ядра");

  ASSERT_TRUE(tests::support::WriteFile(tmp.Str() + "/proc/net/tcp", std::string(kTcp) + "garbage\n"));
  auto broken = LoopbackOwner(ep("127.0.0.1:41668"), ep("127.0.0.1:5051"), tmp.Str());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), tmp.Str() + "/proc/net/tcp: строка 7 таблицы сокетов не разбирается");
}

// A listener on 127.0.0.1 and its accepted connections, with the peer's end as accept saw it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  Endpoint self() const { return ep("127.0.0.1:" + std::to_string(port_)); }
  // Accepts one connection; its fd goes to `conn`, the peer's end is returned.
  Endpoint Accept(int& conn) {
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
    EXPECT_GE(conn, 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return ep(std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Waits until the kernel's table lists the connection local -> remote in `state` (the kernel
// moves a closed end through its states on its own timers: there is nothing else to wait on).
bool InState(const char* table, const Endpoint& local, const Endpoint& remote, unsigned state) {
  return tests::support::WaitUntil(
      [&] {
        auto rows = ParseTable(runtime::ReadWholeFile(table).value_or(""));
        if (!rows) return false;
        for (const auto& r : *rows) {
          if (r.local == local && r.remote == remote && r.state == state) return true;
        }
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
}

TEST(SockOwner, RealConnectionsOfThisProcessInBothTables) {
  Listener l;
  // A plain IPv4 socket and a dual-stack IPv6 one reaching 127.0.0.1 through ::ffff:127.0.0.1.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(l.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(l.port());
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
      rc = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 && family == AF_INET6) {
      ::close(c);
      GTEST_LOG_(INFO) << "no IPv6 on this host";
      continue;
    }
    ASSERT_EQ(rc, 0);
    int conn = -1;
    const Endpoint peer = l.Accept(conn);
    // The kernel's answer, and the tables of the real /proc read whole.
    for (const char* root : {"", "/"}) {
      auto owner = LoopbackOwner(peer, l.self(), root);
      ASSERT_TRUE(owner) << root << ": " << owner.error().Text();
      EXPECT_EQ(*owner, ::geteuid()) << root;
    }
    ::close(c);  // the caller closes first: its end waits in time-wait
    ::close(conn);
    ASSERT_TRUE(InState(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", peer, l.self(), 6))
        << "the caller's end never reached time-wait";
    // Time-wait shows uid 0 in the kernel's answers too: no owner, whichever way is asked.
    for (const char* root : {"", "/"}) {
      auto gone = LoopbackOwner(peer, l.self(), root);
      ASSERT_FALSE(gone) << root << ": uid " << *gone;
      EXPECT_EQ(gone.error().Text(),
                "сокет " + FormatEndpoint(peer) + " -> " + FormatEndpoint(l.self()) + " не найден в таблицах ядра");
    }
  }
}

// A child that drops to nobody before it creates and connects its socket, and later closes it
// while our end stays open: its end, now held by no process, lingers in FIN_WAIT2 with uid 0.
TEST(SockOwner, ARealConnectionOfNobodyIsNobodysAndNeverRootsOnceClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  Listener l;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls until _exit.
    ::close(ready[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char b = 0;
    // Holds the connection until the parent writes, then closes it and waits for the pipe to close.
    if (::read(ready[0], &b, 1) != 1) ::_exit(4);
    ::close(c);
    (void)!::read(ready[0], &b, 1);
    ::_exit(0);
  }
  ::close(ready[0]);
  int conn = -1;
  const Endpoint peer = l.Accept(conn);
  auto owner = LoopbackOwner(peer, l.self());
  auto listed = LoopbackOwner(peer, l.self(), "/");
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  // Waits for the child's end to be orphaned: FIN_WAIT2 (5), the child's FIN acknowledged.
  const bool orphaned = InState("/proc/net/tcp", peer, l.self(), 5);
  auto closedOwner = LoopbackOwner(peer, l.self());
  auto closedListed = LoopbackOwner(peer, l.self(), "/");
  ::close(ready[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(conn);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, 65534u);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, 65534u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(orphaned) << "the child's end never reached FIN_WAIT2";
  EXPECT_FALSE(closedOwner) << "sock_diag: uid " << *closedOwner;
  EXPECT_FALSE(closedListed) << "tables: uid " << *closedListed;
}

}  // namespace
}  // namespace agent::sockowner
