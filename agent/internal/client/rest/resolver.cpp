// Name resolution with c-ares: it reads resolv.conf and the hosts file itself, and its wait
// loop looks at the caller's context, so a stop ends a slow lookup at once.

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "agent/internal/client/rest/http.h"

namespace agent::client::rest {

namespace {

// Lives on the stack of resolve() and is handed to c-ares by address, so the lookup must be
// finished or cancelled before resolve() returns. `done` is what ends the wait loop.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Runs on the resolving thread, from inside ares_getaddrinfo, ares_process_fd or ares_cancel, so
// Lookup needs no lock. `res` may be null on failure; otherwise it belongs to this callback, which
// frees it after copying the addresses out as text.
void onAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (res == nullptr) return;
  for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string a(buf);
    // Keeps the first occurrence of each address, so the resolver's order survives and the
    // transport does not dial the same address twice.
    if (std::find(l->addrs.begin(), l->addrs.end(), a) == l->addrs.end()) l->addrs.push_back(std::move(a));
  }
  ares_freeaddrinfo(res);
}

runtime::Result<std::vector<std::string>> resolve(const runtime::Context& ctx, const std::string& host) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // Runs once per process; concurrent first callers wait for it. A failure stays in initStatus and
  // fails every later lookup too.
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return runtime::Fail(fmt::format("lookup {}: {}", host, ares_strerror(initStatus)));

  ares_channel ch = nullptr;
  if (int rc = ares_init(&ch); rc != ARES_SUCCESS) {
    return runtime::Fail(fmt::format("lookup {}: {}", host, ares_strerror(rc)));
  }
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // The callback may already have run when this returns, for instance for a name in the hosts
  // file; the loop below is then skipped.
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, &onAddrInfo, &l);

  bool canceled = false;
  while (!l.done) {
    if (ctx.Done()) {
      canceled = true;
      ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      // `n` packs the sockets c-ares waits on to the front, so an index in fds need not match the
      // one in socks.
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    // Wake at least every 200 ms to look at the context.
    timeval max{0, 200000};
    timeval tv{};
    // Gives the nearer of c-ares's next time-out and `max`: with a query due in 50 ms the poll
    // waits 50 ms, with none pending 200 ms.
    ares_timeout(ch, &max, &tv);
    int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    int rc = ::poll(fds, n, ms);
    if (rc <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and notices the
      // failure itself.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
    }
  }
  ares_destroy(ch);
  // Checked before the status: the cancelled callback left ARES_ECANCELLED there, and the caller
  // must see the context's own error instead.
  if (canceled) return runtime::Fail(*ctx.Err());
  if (l.status == ARES_ENOTFOUND || l.status == ARES_ENODATA || l.status == ARES_ENONAME) {
    return runtime::Fail(fmt::format("lookup {}: no such host", host));
  }
  if (l.status != ARES_SUCCESS) return runtime::Fail(fmt::format("lookup {}: {}", host, ares_strerror(l.status)));
  if (l.addrs.empty()) return runtime::Fail(fmt::format("lookup {}: no addresses", host));
  return l.addrs;
}

}  // namespace

Resolver SystemResolver() { return &resolve; }

}  // namespace agent::client::rest
