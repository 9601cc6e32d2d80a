#pragma once
// The four services of the business-application server. Every call runs on gRPC's callback API:
// a unary call hands its body to a small cached pool (bus calls wait up to seconds, which must
// not hold gRPC's own threads) and a stream is a reactor, so open streams cost no thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/internal/bus/worker_pool.h"
#include "agent/internal/server/grpc/software/handlers/helpers/helpers.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/logger/rate_limit.h"
#include "agent/pkg/runtime/context.h"
#include "agent/proto/software_agent/software_agent.grpc.pb.h"

namespace agent::server::grpc::software::handlers {

using namespace std::chrono_literals;

struct Timings {
  runtime::Duration busTimeout = helpers::kBusTimeout;  // every request/response call
  runtime::Duration deliveryWait = 5s;                  // a relay waits this long for room in a queue
};

// The most bytes of a text that a caller has stored (software_uid, software_version, ...).
inline constexpr size_t kMaxStoredText = 256;

// What every handler holds.
struct Deps {
  std::shared_ptr<bus::EventBus> eb;
  logger::LoggerPtr log;
  runtime::Context stop = runtime::Context::Background();  // ends every bus wait at shutdown
  std::shared_ptr<bus::WorkerPool> pool;                   // runs the bodies of calls
  Timings timings;
  agent::helpers::RandomSource random = agent::helpers::SystemRandom();
  // Entries of the calls that need no session, all together: anyone may make those calls as
  // fast as they like. None: no bound.
  std::shared_ptr<logger::RateLimiter> sessionlessLog;
};

// Whether an entry of a call without a session may be written now (false also when the level
// hides it, so a hidden entry never counts as dropped); writes the warning about the entries
// left out before.
bool SessionlessLogs(const Deps& d, const logger::Entry& e);
// The same for the opening line of a call that needs a session: without a token it is one of
// the calls without a session, with one it is logged as the level says.
bool OpeningLogs(const Deps& d, const ::grpc::ServerContextBase& ctx, const logger::Entry& e);

// Runs body on the pool and finishes the call with its status; a crash is reported and ends the
// call with Internal.
::grpc::ServerUnaryReactor* RunUnary(const Deps& d, ::grpc::CallbackServerContext* ctx,
                                     std::function<::grpc::Status()> body);

class SessionHandler final : public software_agent::SessionService::CallbackService {
 public:
  explicit SessionHandler(Deps d) : d_(std::move(d)) {}

  ::grpc::ServerUnaryReactor* Connect(::grpc::CallbackServerContext* ctx, const software_agent::SoftwareInfo* req,
                                      software_agent::SessionInfo* resp) override;
  ::grpc::ServerUnaryReactor* Disconnect(::grpc::CallbackServerContext* ctx, const google::protobuf::Empty* req,
                                         google::protobuf::Empty* resp) override;
  ::grpc::ServerBidiReactor<google::protobuf::Empty, google::protobuf::Empty>* Ping(
      ::grpc::CallbackServerContext* ctx) override;

  ::grpc::Status connect(const software_agent::SoftwareInfo& req, software_agent::SessionInfo& resp);
  ::grpc::Status disconnect(const ::grpc::ServerContextBase& ctx);

 private:
  Deps d_;
};

class AuthorizationHandler final : public software_agent::AuthorizationService::CallbackService {
 public:
  explicit AuthorizationHandler(Deps d) : d_(std::move(d)) {}

  ::grpc::ServerUnaryReactor* Authenticate(::grpc::CallbackServerContext* ctx,
                                           const software_agent::AuthenticationRequest* req,
                                           software_agent::AuthenticationResponse* resp) override;
  ::grpc::ServerUnaryReactor* Register(::grpc::CallbackServerContext* ctx,
                                       const software_agent::RegistrationRequest* req,
                                       software_agent::RegistrationResponse* resp) override;
  ::grpc::ServerUnaryReactor* Verify(::grpc::CallbackServerContext* ctx, const software_agent::VerificationRequest* req,
                                     software_agent::VerificationResponse* resp) override;

  ::grpc::Status authenticate(const ::grpc::ServerContextBase& ctx, const software_agent::AuthenticationRequest& req,
                              software_agent::AuthenticationResponse& resp);
  ::grpc::Status registerApp(const ::grpc::ServerContextBase& ctx, software_agent::RegistrationResponse& resp);
  ::grpc::Status verify(const ::grpc::ServerContextBase& ctx, const software_agent::VerificationRequest& req,
                        software_agent::VerificationResponse& resp);

 private:
  // Write application: the failure as the call's status, or OK.
  ::grpc::Status writeApp(const bus::BusinessApp& app);
  Deps d_;
};

class TaskStream;

// The one registry of open task streams, by session token.
class ClientRegistry {
 public:
  // Registers the stream under its token, replacing an entry of the same token.
  void Store(const std::string& token, std::shared_ptr<TaskStream> s);
  // Removes the entry of the token only while it is this stream's.
  void Erase(const std::string& token, const TaskStream* s);
  std::shared_ptr<TaskStream> Find(const std::string& token) const;
  // The streams of an application; an empty id matches none.
  std::vector<std::pair<std::string, std::shared_ptr<TaskStream>>> ByAppID(const std::string& id) const;
  std::vector<std::shared_ptr<TaskStream>> All() const;
  size_t Size() const;

 private:
  mutable std::mutex clientsMu_;
  std::map<std::string, std::shared_ptr<TaskStream>> clientSessions_;
};

// What a producer's put into a stream's queue came to.
enum class Delivery { Accepted, Closed, Timeout };

class AnswerLocks;

class TaskHandler final : public software_agent::TaskService::CallbackService {
 public:
  explicit TaskHandler(Deps d);

  ::grpc::ServerBidiReactor<software_agent::TaskResponse, software_agent::TaskRequest>* TaskRequests(
      ::grpc::CallbackServerContext* ctx) override;
  ::grpc::ServerUnaryReactor* PendingTaskRequest(::grpc::CallbackServerContext* ctx,
                                                 const google::protobuf::Empty* req,
                                                 google::protobuf::Empty* resp) override;

  ::grpc::Status pendingTaskRequest(const ::grpc::ServerContextBase& ctx);

  const std::shared_ptr<ClientRegistry>& Registry() const { return registry_; }
  const Deps& deps() const { return d_; }

 private:
  Deps d_;
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<AnswerLocks> answers_;  // one answer per task at a time, across its streams
};

class MonitoringHandler final : public software_agent::MonitoringService::CallbackService {
 public:
  explicit MonitoringHandler(Deps d) : d_(std::move(d)) {}

  ::grpc::ServerUnaryReactor* SendError(::grpc::CallbackServerContext* ctx, const software_agent::Error* req,
                                        google::protobuf::Empty* resp) override;
  ::grpc::ServerUnaryReactor* ConfigurationManualChangedNotification(::grpc::CallbackServerContext* ctx,
                                                                     const software_agent::Configuration* req,
                                                                     google::protobuf::Empty* resp) override;

 private:
  Deps d_;
};

// Puts req into the queue of a registered stream, waiting for room until the deadline (none:
// until the stream ends).
Delivery Deliver(TaskStream& s, software_agent::TaskRequest req, std::optional<runtime::Clock::time_point> deadline);

}  // namespace agent::server::grpc::software::handlers
