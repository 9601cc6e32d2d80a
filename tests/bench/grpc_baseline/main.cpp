// The yardstick of the idle-memory benchmark: a program doing nothing but what the agent's two
// gRPC endpoints need — one server on every interface, one on loopback, callback API, linked the
// way the agent is. What the agent costs beyond this is the cost of the agent's own work.
// --openssl also loads and initialises OpenSSL, as any program speaking TLS does (gRPC's own TLS
// variant among them); it is loaded at run time so that the plain form does not map it at all.
//
//   grpc-baseline [--openssl] <public port> <loopback port>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

class Unimplemented : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

std::unique_ptr<grpc::Server> start(const std::string& address, grpc::CallbackGenericService* service) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(service);
  return builder.BuildAndStart();
}

}  // namespace

int main(int argc, char** argv) {
  const bool openssl = argc == 4 && std::strcmp(argv[1], "--openssl") == 0;
  if (argc != 3 && !openssl) {
    std::fprintf(stderr, "usage: %s [--openssl] <public port> <loopback port>\n", argv[0]);
    return 2;
  }
  argv += openssl ? 1 : 0;
  if (openssl) {
    void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    using Init = int (*)(uint64_t, const void*);
    auto init = ssl ? reinterpret_cast<Init>(dlsym(ssl, "OPENSSL_init_ssl")) : nullptr;
    if (!init || init(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
      std::fprintf(stderr, "grpc-baseline: OpenSSL did not start\n");
      return 1;
    }
  }
  mallopt(M_ARENA_MAX, 2);  // as the agent does
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Unimplemented publicService, loopbackService;
  auto publicServer = start(std::string("[::]:") + argv[1], &publicService);
  auto loopbackServer = start(std::string("127.0.0.1:") + argv[2], &loopbackService);
  if (!publicServer || !loopbackServer) {
    std::fprintf(stderr, "grpc-baseline: cannot listen\n");
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  std::fflush(nullptr);
  std::_Exit(0);  // like the agent: no static destructors under gRPC's threads
}
