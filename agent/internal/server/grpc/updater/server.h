#pragma once
// The agent's side of the updater protocol: agent information, the OTA credentials and the ping
// echo stream, served on the loopback interface only and to root only: every call first looks up
// the owner of the caller's socket in the kernel's tables, and anyone else gets PermissionDenied.
// Every other method of the schema answers Unimplemented with its name in the message.
//
// Built on gRPC's callback API: no call holds a thread of its own, and the one call that waits
// (the credentials, read over the bus) runs on a small pool of ours, never on a gRPC thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/server.h>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/worker_pool.h"
#include "agent/internal/config/config.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"
#include "agent/pkg/sockowner/sockowner.h"
#include "agent/proto/updater_agent/updater_agent.grpc.pb.h"

namespace agent::server::updater {

namespace pb = ::updater_agent;

// "method <name> not implemented" with status Unimplemented.
::grpc::Status Unimplemented(const std::string& method);

struct Options {
  // Wait of each stored-parameter read.
  runtime::Duration paramTimeout = std::chrono::seconds(3);
  // How long a stop lets running calls finish before it cancels them. The updater keeps its ping
  // stream open for as long as it runs, so an unbounded wait would hold every agent stop until
  // the service's close time-out.
  runtime::Duration stopGrace = std::chrono::seconds(5);
  // Threads that run the credential reads; more calls at once wait for one of them.
  size_t workers = 2;
};

class Server final : public pb::UpdateService::CallbackService {
 public:
  static std::unique_ptr<Server> NewServer(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                           std::shared_ptr<config::IConfig> cnf, logger::LoggerPtr log,
                                           Options opts = {});
  ~Server() override;

  // Binds 127.0.0.1 on the updater port, serves and blocks until the context ends, then stops. A
  // failure to bind is fatal: it is logged and the process ends with status 1.
  void Start();

  // The steps of Start. Listen binds and starts serving (the port's error when it cannot);
  // Wait blocks until the context ends and then stops the server.
  runtime::Status Listen();
  void Wait();
  // The bound port (the kernel's choice when the setting is 0), after Listen.
  int Port() const { return port_; }

  ::grpc::ServerUnaryReactor* GetAgentInfo(::grpc::CallbackServerContext* ctx, const ::google::protobuf::Empty* req,
                                           pb::SoftwareInfo* resp) override;
  ::grpc::ServerUnaryReactor* GetOTAConnectionSettings(::grpc::CallbackServerContext* ctx,
                                                       const ::google::protobuf::Empty* req,
                                                       pb::OTAConnectionSettings* resp) override;
  ::grpc::ServerBidiReactor<pb::PingMessage, pb::PingMessage>* Ping(::grpc::CallbackServerContext* ctx) override;

  ::grpc::ServerBidiReactor<pb::SoftwareInfo, ::google::protobuf::Empty>* SendUpdaterInfo(
      ::grpc::CallbackServerContext* ctx) override;
  ::grpc::ServerWriteReactor<pb::DownloadUpdateRequest>* SubscribeToDownloadUpdateRequests(
      ::grpc::CallbackServerContext* ctx, const ::google::protobuf::Empty* req) override;
  ::grpc::ServerWriteReactor<pb::StartUpdateRequest>* SubscribeToStartUpdateRequests(
      ::grpc::CallbackServerContext* ctx, const ::google::protobuf::Empty* req) override;
  ::grpc::ServerBidiReactor<pb::UpdateStatus, pb::StatusUpdateRequest>* SubscribeToUpdateStatusRequests(
      ::grpc::CallbackServerContext* ctx) override;
  ::grpc::ServerWriteReactor<pb::DeleteUpdateRequest>* SubscribeToDeleteUpdateRequests(
      ::grpc::CallbackServerContext* ctx, const ::google::protobuf::Empty* req) override;
  ::grpc::ServerWriteReactor<pb::UpdaterSettings>* SubscribeToSettingsImportRequests(
      ::grpc::CallbackServerContext* ctx, const ::google::protobuf::Empty* req) override;
  ::grpc::ServerBidiReactor<pb::UpdaterSettings, ::google::protobuf::Empty>* SubscribeToSettingsExportRequests(
      ::grpc::CallbackServerContext* ctx) override;
  ::grpc::ServerReadReactor<pb::StdMessage>* SendUpdateProgress(::grpc::CallbackServerContext* ctx,
                                                                ::google::protobuf::Empty* resp) override;
  ::grpc::ServerReadReactor<pb::StdMessage>* SendUpdateErrors(::grpc::CallbackServerContext* ctx,
                                                              ::google::protobuf::Empty* resp) override;
  ::grpc::ServerUnaryReactor* SendError(::grpc::CallbackServerContext* ctx, const pb::Error* req,
                                        ::google::protobuf::Empty* resp) override;
  ::grpc::ServerUnaryReactor* StopRequest(::grpc::CallbackServerContext* ctx, const ::google::protobuf::Empty* req,
                                          pb::Error* resp) override;

 private:
  Server(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb, std::shared_ptr<config::IConfig> cnf,
         logger::LoggerPtr log, Options opts);

  // A stored parameter as text: empty when it is not stored.
  runtime::Result<std::string> readParam(const std::string& key);
  // Why the caller of `method` is not served (nothing when its socket belongs to root). Once per
  // call: a stream's messages come over the socket the call was admitted on.
  std::optional<::grpc::Status> refusal(::grpc::CallbackServerContext* c, const char* method);
  template <class Reactor>
  Reactor* stream(::grpc::CallbackServerContext* c, const char* method);
  ::grpc::ServerUnaryReactor* unary(::grpc::CallbackServerContext* c, const char* method);
  ::grpc::Status otaSettings(pb::OTAConnectionSettings* resp);

  runtime::Context ctx;
  logger::LoggerPtr log;
  std::shared_ptr<config::IConfig> cnf;
  std::shared_ptr<bus::EventBus> eb;
  std::unique_ptr<::grpc::Server> grpcServer;
  Options opts_;
  int port_ = 0;
  sockowner::Endpoint self_;  // 127.0.0.1 and the bound port: the remote end of every caller's socket
  // Last member: destroyed first, so no pooled call outlives what it uses.
  bus::WorkerPool pool_;
};

}  // namespace agent::server::updater
