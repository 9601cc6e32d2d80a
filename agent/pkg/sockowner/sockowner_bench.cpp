// The owner lookup of one call, with `range(0)` other loopback connections open beside the
// caller's (an idle device has a few; a busy one, with its business applications connected, some
// hundreds): BM_LoopbackOwner as the server does it (the kernel asked over netlink), BM_Tables
// the fallback that reads /proc/net/tcp and tcp6 whole (its cost grows with the kernel's hash
// table, that is with the host's memory, more than with the sockets open).
//
//   build/bin/sockowner_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/pkg/sockowner/sockowner.h"

namespace {

using agent::sockowner::Endpoint;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Endpoint endpointOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  auto e = agent::sockowner::ParseEndpoint(std::string(text) + ":" + std::to_string(ntohs(a.sin_port)));
  if (!e) throw std::runtime_error(e.error().Text());
  return *e;
}

void lookup(benchmark::State& state, std::string_view procRoot) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in self = loopback(0);
  socklen_t n = sizeof self;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || ::listen(listener, 1024) != 0) {
    state.SkipWithError("listen");
    return;
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&self), &n);
  std::vector<int> fds;
  sockaddr_in peer{};
  for (int64_t i = 0; i <= state.range(0); ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      state.SkipWithError("connect");
      return;
    }
    n = sizeof peer;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&peer), &n);
    fds.push_back(c);
    fds.push_back(::accept(listener, nullptr, nullptr));
  }
  const Endpoint caller = endpointOf(peer), ours = endpointOf(self);
  for (auto _ : state) {
    auto owner = agent::sockowner::LoopbackOwner(caller, ours, procRoot);
    if (!owner) {
      state.SkipWithError(owner.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(*owner);
  }
  for (int fd : fds) ::close(fd);
  ::close(listener);
}
void BM_LoopbackOwner(benchmark::State& state) { lookup(state, ""); }
void BM_Tables(benchmark::State& state) { lookup(state, "/"); }
BENCHMARK(BM_LoopbackOwner)->Arg(4)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tables)->Arg(4)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
