#pragma once
// What every call of the business-application server shares: the session token in the call's
// metadata and its record in the data service, gRPC statuses in their Go text form, and the
// conversion between stored tasks and the TaskRequest messages of the task streams.

#include <chrono>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>
#include <tl/expected.hpp>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/pkg/grpcstatus/grpcstatus.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/logger/rate_limit.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"
#include "agent/proto/software_agent/software_agent.pb.h"

namespace agent::server::grpc::software::handlers::helpers {

using namespace std::chrono_literals;

// A call's outcome when it fails: the status the client receives.
template <class T>
using StatusOr = tl::expected<T, ::grpc::Status>;

inline constexpr std::string_view kSessionKey = "session-id";
// Every request/response call over the bus waits this long.
inline constexpr runtime::Duration kBusTimeout = 3s;

// Go's status names and texts ("rpc error: code = Unauthenticated desc = session-id не указан").
using agent::grpcstatus::CodeName;
using agent::grpcstatus::StatusText;

// 32 random bytes in URL-safe Base64 with padding (44 characters).
// The application as a presence notice names it: with the session, without its secret.
bus::BusinessApp PresenceNotice(const bus::BusinessApp& app, const std::string& sid);

runtime::Result<std::string> GenerateSessionToken(const agent::helpers::RandomSource& random =
                                                      agent::helpers::SystemRandom());

// The first "session-id" value of the call's metadata. A call whose metadata holds nothing at
// all is "отсутствуют метаданные запроса"; an absent or empty value is "session-id не указан".
runtime::Result<std::string> GetSessionID(const ::grpc::ServerContextBase& ctx);

// Whether an entry may be written under the bound of the calls without a session (none: no
// bound); false also when the level hides it, so a hidden entry never counts as dropped. Writes
// the warning about the entries left out before.
bool AdmitSessionless(logger::RateLimiter* limit, logger::Logger& log, const logger::Entry& e);

// GetSessionID with its log lines; a failure is Unauthenticated with the error's text. The
// failure's line counts against limit: such a call is one without a session.
StatusOr<std::string> ValidateSessionID(const ::grpc::ServerContextBase& ctx, logger::Logger& log,
                                        logger::RateLimiter* limit = nullptr);

// The stored session of a token: DeadlineExceeded without an answer, Unauthenticated when the
// store has none (that line counts against limit).
StatusOr<bus::Session> GetSessionInfo(bus::EventBus& eb, const std::string& token, logger::Logger& log,
                                      const runtime::Context& stop, runtime::Duration timeout = kBusTimeout,
                                      logger::RateLimiter* limit = nullptr);

struct SessionCheck {
  std::string token;
  bus::Session session;
};
StatusOr<SessionCheck> ValidateAndGetSessionInfo(const ::grpc::ServerContextBase& ctx, bus::EventBus& eb,
                                                 logger::Logger& log, const runtime::Context& stop,
                                                 runtime::Duration timeout = kBusTimeout,
                                                 logger::RateLimiter* limit = nullptr);

// Where a stored task came from: the application it is for (instance id), so that a
// re-delivery can tell whose task it is, and the platform command it carries out, so that the
// application's answers reach that command's service and operation.
struct TaskMeta {
  std::string appID;
  bus::CommonRequest request;
};

// The stored form of a task for an application: the TaskRequest as an object with "task_id",
// "task_type" and "Data" ({"Configuration": {"configuration": text}}, the text left out when
// empty), then "app_id" and "request" ({"AppID", "Service", "TaskName"}) of its TaskMeta.
std::string EncodeTaskData(const software_agent::TaskRequest& req, const TaskMeta& meta);

// The TaskRequest of a stored task. Its configuration text is read from the stored form above
// and, for records that have it there, from a top-level "configuration" object (key letter case
// ignored); anything undecodable leaves the configuration without text.
software_agent::TaskRequest MapTaskRequestFromTask(const bus::Task& task);

// The TaskMeta of a stored task; empty parts where the record does not say.
TaskMeta GetTaskMeta(const bus::Task& task);

// The name of a reported status, or its decimal number when it has none.
std::string StatusName(int status);

}  // namespace agent::server::grpc::software::handlers::helpers
