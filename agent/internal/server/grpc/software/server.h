#pragma once
// The business-application server: gRPC on every interface of the device (port "qora_port"),
// its four services and the relay of configuration writes from the platform to the task streams.
//
//   auto s = Server::New(port, eb, log);
//   s->Start(ctx);  // blocks until ctx ends, then stops the server

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/internal/bus/worker_pool.h"
#include "agent/internal/server/grpc/software/handlers/handlers.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::server::grpc::software {

using namespace std::chrono_literals;

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    handlers::Timings timings;
    // The pause before bind attempt n+1 while the port is busy.
    std::function<runtime::Duration(int)> retryTimeout;  // default: helpers::RetryTimeout
    // How long a stop waits for running calls (open task streams) before cancelling them.
    runtime::Duration stopGrace = 5s;
    agent::helpers::RandomSource random = agent::helpers::SystemRandom();
    // The largest message a caller may send, in bytes.
    int maxReceiveMessageSize = 1 << 20;
    // Entries of the calls that need no session (Connect, Ping, the monitoring calls), in all.
    logger::RateLimiter::Options sessionlessLog;
    bus::WorkerPool::Options pool{.maxWorkers = 64, .idleTimeout = 10s, .stackSize = 256 * 1024, .stopWait = 5s};
  };

  static std::shared_ptr<Server> New(int port, std::shared_ptr<bus::EventBus> eb, logger::LoggerPtr log);
  static std::shared_ptr<Server> New(int port, std::shared_ptr<bus::EventBus> eb, logger::LoggerPtr log,
                                     Options opts);

  // Binds (retrying while the port is busy), serves, subscribes the configuration relay and
  // blocks until ctx ends; then stops the server within stopGrace.
  void Start(const runtime::Context& ctx);

  // The relay of "cloud.app.config.write".
  void handleConfigSend(bus::Config c);

  // The port actually bound once serving (tests bind port 0).
  int BoundPort() const { return boundPort_.load(); }
  const std::shared_ptr<handlers::ClientRegistry>& Registry() const { return taskHandler_->Registry(); }

  Server(int port, std::shared_ptr<bus::EventBus> eb, logger::LoggerPtr log, Options opts);

 private:
  // "listen tcp :5050: bind: address already in use" and the like, or nothing when the port
  // can be bound.
  std::optional<runtime::Error> probePort(int* errnum) const;
  // One bind attempt: the server, or the error.
  std::unique_ptr<::grpc::Server> build(const std::string& address, int* selected);

  std::unique_ptr<handlers::AuthorizationHandler> authHandler_;
  std::unique_ptr<handlers::TaskHandler> taskHandler_;
  std::unique_ptr<handlers::SessionHandler> sessionHandler_;
  std::unique_ptr<handlers::MonitoringHandler> monitorHandler_;
  int port_;
  std::shared_ptr<bus::EventBus> eb_;
  logger::LoggerPtr log_;
  std::unique_ptr<::grpc::Server> grpcServer_;

  Options opts_;
  std::shared_ptr<bus::WorkerPool> pool_;
  runtime::Context stop_ = runtime::Context::Background();
  runtime::CancelFunc cancelStop_;
  std::atomic<int> boundPort_{0};
};

}  // namespace agent::server::grpc::software
