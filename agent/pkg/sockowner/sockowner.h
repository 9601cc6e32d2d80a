#pragma once
// Who owns the other end of a TCP connection on this host. TCP has no SO_PEERCRED, but for a
// loopback connection the peer's own socket is in this host's tables too, its local end being our
// remote end and the other way round, and the kernel records the uid that created each socket:
// sock_diag finds it by its ends, /proc/net/tcp and /proc/net/tcp6 list it.
//
//   auto peer = sockowner::ParseEndpoint("127.0.0.1:41234");
//   auto uid = sockowner::LoopbackOwner(*peer, self);  // self: our end, 127.0.0.1:5051

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::sockowner {

// An address in IPv6 form (IPv4 as ::ffff:a.b.c.d, as a dual-stack socket shows it) and a port.
struct Endpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "127.0.0.1:5051", "[::1]:5051" or "[::ffff:127.0.0.1]:5051".
runtime::Result<Endpoint> ParseEndpoint(std::string_view hostPort);
// The address's text ("127.0.0.1:5051", "[::1]:5051"), for logs.
std::string FormatEndpoint(const Endpoint& e);

// One socket of a table.
struct Row {
  Endpoint local;
  Endpoint remote;
  unsigned state = 0;  // the kernel's TCP state number (1 established, 6 time-wait, ...)
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds the socket (time-wait, pending, closed by its owner)
};

// The rows of /proc/net/tcp or /proc/net/tcp6 as the kernel of this host writes them (addresses
// in the host's byte order). The header line is skipped; any other line that does not read as
// a row fails the whole table.
runtime::Result<std::vector<Row>> ParseTable(std::string_view text);

// The uid of the one socket whose local end is `local` and whose remote end is `remote`. A row
// no process holds (inode 0: time-wait, a pending connection, or a socket its owner closed that
// still sends its last data) carries no owner, whatever uid the kernel shows, and never counts.
// None, or two with different owners, is an error.
runtime::Result<uint32_t> FindOwner(const std::vector<Row>& rows, const Endpoint& local, const Endpoint& remote);

// The owner of the socket at `peer` connected to our `self`. The kernel is asked for that one
// socket over netlink (sock_diag); where it gives no answer, the tables under procRoot are read
// (only they, when procRoot is set: a fixture).
runtime::Result<uint32_t> LoopbackOwner(const Endpoint& peer, const Endpoint& self, std::string_view procRoot = "");

}  // namespace agent::sockowner
