#include "agent/pkg/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "agent/pkg/runtime/files.h"

namespace agent::sockowner {

namespace {

const runtime::Error& errNoSocket() {
  static const runtime::Error e("сокет не найден в таблицах ядра");
  return e;
}

std::optional<uint32_t> hex32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit
// word of the address as the host reads it from memory, so copying the word back gives the
// bytes in network order on either byte order.
std::optional<Endpoint> tableEndpoint(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, colon), port = s.substr(colon + 1);
  Endpoint e;
  if (addr.size() == 8) {
    auto w = hex32(addr);
    if (!w) return std::nullopt;
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &*w, 4);
  } else if (addr.size() == 32) {
    for (size_t i = 0; i < 4; ++i) {
      auto w = hex32(addr.substr(i * 8, 8));
      if (!w) return std::nullopt;
      std::memcpy(e.addr.data() + i * 4, &*w, 4);
    }
  } else {
    return std::nullopt;
  }
  if (port.size() != 4) return std::nullopt;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port, 16);
  if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
  return e;
}

template <class T>
std::optional<T> number(std::string_view s, int base) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whitespace-separated fields of a line, the first `max` of them.
size_t fields(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0, i = 0;
  while (n < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out[n++] = line.substr(i, j - i);
    i = j;
  }
  return n;
}

// "  0: 0100007F:1F90 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000     0 ..."
std::optional<Row> tableRow(std::string_view line) {
  std::string_view f[10];
  if (fields(line, f, 10) < 10) return std::nullopt;
  if (f[0].size() < 2 || f[0].back() != ':' || !number<unsigned>(f[0].substr(0, f[0].size() - 1), 10)) {
    return std::nullopt;
  }
  auto local = tableEndpoint(f[1]);
  auto remote = tableEndpoint(f[2]);
  if (!local || !remote || f[3].size() != 2) return std::nullopt;
  auto state = number<unsigned>(f[3], 16);
  auto uid = number<uint32_t>(f[7], 10);
  auto inode = number<uint64_t>(f[9], 10);
  if (!state || !uid || !inode) return std::nullopt;
  return Row{*local, *remote, *state, *uid, *inode};
}

bool mapped(const Endpoint& e) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.addr.data(), kPrefix, sizeof kPrefix) == 0;
}

// The kernel's own lookup of the one socket with these ends (sock_diag over netlink): exact and
// cheap, where the tables are written out whole. Nothing when the kernel does not answer it (no
// diag support, or no such socket, which the tables then confirm).
std::optional<uint32_t> diagOwner(const Endpoint& local, const Endpoint& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval wait{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  const bool v4 = mapped(local) && mapped(remote);
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  const size_t offset = v4 ? 12 : 0, len = v4 ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, local.addr.data() + offset, len);
  std::memcpy(msg.req.id.idiag_dst, remote.addr.data() + offset, len);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> out;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Same ends as asked, and a socket a process holds: for one without (time-wait, pending,
      // closed by its owner) the kernel shows uid 0 whoever made it, so it names no owner.
      if (m->id.idiag_sport == msg.req.id.idiag_sport && m->id.idiag_dport == msg.req.id.idiag_dport &&
          m->idiag_inode != 0) {
        out = m->idiag_uid;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

runtime::Result<Endpoint> ParseEndpoint(std::string_view hostPort) {
  const auto bad = [&] { return runtime::Fail(fmt::format("адрес {:?} не разбирается", hostPort)); };
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(hostPort.substr(0, colon));
  auto port = number<uint16_t>(hostPort.substr(colon + 1), 10);
  if (!port || hostPort.substr(colon + 1).size() > 5) return bad();
  Endpoint e;
  e.port = *port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), e.addr.data()) != 1) return bad();
    return e;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return bad();
  e.addr[10] = e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, &v4, 4);
  return e;
}

std::string FormatEndpoint(const Endpoint& e) {
  char text[INET6_ADDRSTRLEN] = {};
  if (mapped(e)) {
    inet_ntop(AF_INET, e.addr.data() + 12, text, sizeof text);
    return fmt::format("{}:{}", text, e.port);
  }
  inet_ntop(AF_INET6, e.addr.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, e.port);
}

runtime::Result<std::vector<Row>> ParseTable(std::string_view text) {
  std::vector<Row> rows;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (lineNo == 1 && line.find("local_address") != std::string_view::npos) continue;
    auto row = tableRow(line);
    if (!row) return runtime::Fail(fmt::format("строка {} таблицы сокетов не разбирается", lineNo));
    rows.push_back(*row);
  }
  return rows;
}

runtime::Result<uint32_t> FindOwner(const std::vector<Row>& rows, const Endpoint& local, const Endpoint& remote) {
  std::optional<uint32_t> owner;
  for (const auto& r : rows) {
    if (r.local != local || r.remote != remote || r.inode == 0) continue;
    if (owner && *owner != r.uid) {
      return runtime::Fail(fmt::format("у сокета {} два владельца: uid {} и {}", FormatEndpoint(local), *owner, r.uid));
    }
    owner = r.uid;
  }
  if (!owner) return runtime::Fail(errNoSocket());
  return *owner;
}

runtime::Result<uint32_t> LoopbackOwner(const Endpoint& peer, const Endpoint& self, std::string_view procRoot) {
  if (procRoot.empty()) {
    if (auto owner = diagOwner(peer, self)) return *owner;
  }
  // The kernel writes a table in pieces; a row that moved between two pieces (another socket
  // of its hash chain went away) can be missed once, so a miss reads the tables again.
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const std::string path = runtime::UnderRoot(procRoot, name);
      auto text = runtime::ReadWholeFile(path);
      if (!text) {
        // A kernel without IPv6 has no tcp6 table.
        if (std::string_view(name) == "/proc/net/tcp6" && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
          continue;
        }
        return runtime::Fail(text.error());
      }
      auto rows = ParseTable(*text);
      if (!rows) return runtime::Fail(runtime::Error(fmt::format("{}: {}", path, rows.error().Text()), rows.error()));
      auto owner = FindOwner(*rows, peer, self);
      if (owner || !owner.error().Is(errNoSocket())) return owner;
    }
  }
  return runtime::Fail(runtime::Error(
      fmt::format("сокет {} -> {} не найден в таблицах ядра", FormatEndpoint(peer), FormatEndpoint(self)),
      errNoSocket()));
}

}  // namespace agent::sockowner
