/*
 * Opens and ends application sessions, echoes pings and logs what applications report, and
 * supplies the unary-call runner and log gates that the handlers share. Connect and Disconnect go
 * through the pool because they wait on the bus: the first stores a new session and returns its
 * token, the second finds the session by that token, announces a verified application's departure
 * and asks for the session's removal. Ping and the monitoring calls need neither bus nor session
 * and are answered directly on gRPC's threads.
 */
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/common/sentry.h"
#include "agent/internal/server/grpc/software/handlers/handlers.h"
#include "agent/pkg/helpers/describe.h"
#include "agent/pkg/helpers/mask.h"

namespace agent::server::grpc::software::handlers {

namespace h = helpers;
using ::grpc::Status;
using ::grpc::StatusCode;

::grpc::ServerUnaryReactor* RunUnary(const Deps& d, ::grpc::CallbackServerContext* ctx,
                                     std::function<::grpc::Status()> body) {
  // The reactor belongs to gRPC and keeps the call open until Finish, so ctx, the request and the
  // response stay valid for the body on the pool. Bodies also capture their handler, which must
  // therefore outlive the queued jobs.
  auto* r = ctx->DefaultReactor();
  d.pool->Submit([r, body = std::move(body), log = d.log] {
    Status st;
    try {
      st = body();
    } catch (...) {
      // An exception that escaped here would skip Finish and leave the client waiting.
      common::SendToSentry(std::current_exception(), false, log);
      st = Status(StatusCode::INTERNAL, "внутренняя ошибка сервера");
    }
    // Comes last and exactly once: after it gRPC may release the call's objects, so the body must
    // be done with them.
    r->Finish(st);
  });
  return r;
}

bool SessionlessLogs(const Deps& d, const logger::Entry& e) {
  return h::AdmitSessionless(d.sessionlessLog.get(), *d.log, e);
}

bool OpeningLogs(const Deps& d, const ::grpc::ServerContextBase& ctx, const logger::Entry& e) {
  // Only the presence of a token counts here; whether the store knows it is found out later in the
  // call.
  return h::GetSessionID(ctx) ? e.Enabled() : SessionlessLogs(d, e);
}

::grpc::ServerUnaryReactor* SessionHandler::Connect(::grpc::CallbackServerContext* ctx,
                                                    const software_agent::SoftwareInfo* req,
                                                    software_agent::SessionInfo* resp) {
  return RunUnary(d_, ctx, [this, req, resp] { return connect(*req, *resp); });
}

::grpc::ServerUnaryReactor* SessionHandler::Disconnect(::grpc::CallbackServerContext* ctx,
                                                       const google::protobuf::Empty*, google::protobuf::Empty*) {
  return RunUnary(d_, ctx, [this, ctx] { return disconnect(*ctx); });
}

Status SessionHandler::connect(const software_agent::SoftwareInfo& req, software_agent::SessionInfo& resp) {
  auto& log = *d_.log;
  // Logged before the length check below, hence the shortened texts.
  if (auto e = log.Info(); SessionlessLogs(d_, e)) {
    e.Msgf("Коннект нового бизнес-приложения: uid={} version={}", agent::helpers::CutText(req.software_uid()),
           agent::helpers::CutText(req.software_version()));
  }
  // What the store keeps of a caller has a bound; the vendor is not kept today, but it names the
  // application as the others do.
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"software_uid", req.software_uid()},
                                   {"software_version", req.software_version()},
                                   {"software_vendor", req.software_vendor()}}) {
    // The size is in bytes, not letters: 256 bytes pass and 257 do not, so 128 two-byte Cyrillic
    // letters fit and 129 (258 bytes) are refused.
    if (text.size() > kMaxStoredText) {
      const std::string why = fmt::format("{} длиннее {} байт", name, kMaxStoredText);
      if (auto e = log.Warn(); SessionlessLogs(d_, e)) e.Msgf("Сессия не создана: {}", why);
      return Status(StatusCode::INVALID_ARGUMENT, why);
    }
  }
  auto token = h::GenerateSessionToken(d_.random);
  if (!token) {
    log.Error().Err(token.error()).Msg("Ошибка генерации токена сессии");
    return Status(StatusCode::INTERNAL, "не удалось создать сессию: " + token.error().Text());
  }
  // The ID stays empty because no application is bound yet; disconnect tests for exactly that. The
  // caller's software_uid is kept as AppName.
  bus::Session s{.SID = *token, .ID = "", .AppName = req.software_uid(), .Version = req.software_version()};
  auto saved = bus::CallWithResponse(
      *d_.eb, bus::kAppAgentSessionCreate, bus::kAgentAppSessionCreated, [&](const std::string&) { return s; },
      d_.stop, d_.timings.busTimeout);
  if (!saved) {
    log.Error().Err(saved.error()).Msg("Не удалось получить ответ от App-хранилища");
    return Status(StatusCode::DEADLINE_EXCEEDED, "таймаут сохранения данных в хранилище");
  }
  // Only Saved goes on to the response. The other results return from inside the switch, so a new
  // enum value needs its own case or it would count as success.
  switch (*saved) {
    case bus::SessionCreated::Saved: break;
    case bus::SessionCreated::Full:
      if (auto e = log.Warn(); SessionlessLogs(d_, e)) e.Msg("Сессия не создана: достигнуто предельное число сессий");
      return Status(StatusCode::RESOURCE_EXHAUSTED, "достигнуто предельное число сессий");
    case bus::SessionCreated::Failed:
      log.Error().Msg("Не удалось получить ответ от App-хранилища");
      return Status(StatusCode::INTERNAL, "не удалось сохранить сессию в хранилище");
  }
  // Set only after the store has confirmed the session, so a failed call hands out no token.
  resp.set_id(*token);
  return Status::OK;
}

Status SessionHandler::disconnect(const ::grpc::ServerContextBase& ctx) {
  auto& log = *d_.log;
  if (auto e = log.Info(); OpeningLogs(d_, ctx, e)) e.Msg("Дисконнект бизнес приложения");
  auto check =
      h::ValidateAndGetSessionInfo(ctx, *d_.eb, log, d_.stop, d_.timings.busTimeout, d_.sessionlessLog.get());
  // Without a valid session nothing is published, and the client gets the status of the step that
  // failed.
  if (!check) return check.error();
  // A session that never authenticated belongs to no application; an empty id matches none.
  if (!check->session.ID.empty()) {
    // This lookup serves only the departure notice. If it fails, that is logged and the session is
    // still removed below.
    auto app = bus::CallWithResponse(
        *d_.eb, bus::kAppAgentAppRequest, bus::kAgentAppAppResponse,
        [&](const std::string&) { return bus::IDRequest{.ID = check->session.ID}; }, d_.stop, d_.timings.busTimeout);
    if (!app) {
      log.Error().Err(app.error()).Msg("Не удалось получить ответ от App-хранилища");
    } else if (app->Verify && app->ID == check->session.ID) {
      // Reached only for a verified application whose ID matches the one asked for, so an answer
      // about another application sends no notice. The notice carries the token as its SID.
      auto n = h::PresenceNotice(*app, check->token);
      log.Debug().Msgf("Отправка уведомления об отключении верифицированного приложения: {}",
                       agent::helpers::MaskSensitiveFields(n));
      // The topic takes a list, so the single notice is wrapped in one.
      bus::Publish(*d_.eb, bus::kAppCloudConnCloseRequest, std::vector<bus::BusinessApp>{n});
    }
  }
  // The removal is published without waiting for an answer: OK means it was requested, not that
  // the store has finished it.
  bus::Publish(*d_.eb, bus::kAppAgentSessionDel, bus::IDRequest{.ID = check->token});
  return Status::OK;
}

namespace {

// Echoes every message; one read or one write is in flight at a time, so nothing needs a lock.
class PingReactor final : public ::grpc::ServerBidiReactor<google::protobuf::Empty, google::protobuf::Empty> {
 public:
  // The first read may start in the constructor: gRPC holds back operations started before the
  // reactor is returned to it. From then on each reaction starts exactly one next step, a read, a
  // write or Finish.
  explicit PingReactor(Deps d) : d_(std::move(d)) {
    if (auto e = d_.log->Info(); SessionlessLogs(d_, e)) e.Msg("Ping stream started");
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client ended its side (or the call was cancelled, then the status is not seen).
      Finish(Status::OK);
      return;
    }
    if (auto e = d_.log->Info(); SessionlessLogs(d_, e)) e.Msg("Ping received, sending response");
    // The next read waits for OnWriteDone, so a client that sends faster than it reads is slowed
    // down and no echoes pile up in memory.
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(Status(StatusCode::CANCELLED, "context canceled"));
      return;
    }
    StartRead(&in_);
  }
  // gRPC's last reaction, after which it no longer uses the object; this is why the reactor must
  // be created with new.
  void OnDone() override { delete this; }

 private:
  // A copy of its own, so an open stream does not refer back to the handler.
  const Deps d_;
  google::protobuf::Empty in_;
  google::protobuf::Empty out_;
};

}  // namespace

::grpc::ServerBidiReactor<google::protobuf::Empty, google::protobuf::Empty>* SessionHandler::Ping(
    ::grpc::CallbackServerContext*) {
  return new PingReactor(d_);
}

// ---- Monitoring ----

::grpc::ServerUnaryReactor* MonitoringHandler::SendError(::grpc::CallbackServerContext* ctx,
                                                         const software_agent::Error* req, google::protobuf::Empty*) {
  // The texts come from a caller without a session check, so they are shortened and the entry is
  // rate limited. The call succeeds even when the entry is left out.
  if (auto e = d_.log->Error(); SessionlessLogs(d_, e)) {
    e.Msgf("SendError: [{}] {} (code={})", agent::helpers::CutText(req->module()),
           agent::helpers::CutText(req->message()), req->code());
  }
  auto* r = ctx->DefaultReactor();
  r->Finish(Status::OK);
  return r;
}

::grpc::ServerUnaryReactor* MonitoringHandler::ConfigurationManualChangedNotification(
    ::grpc::CallbackServerContext* ctx, const software_agent::Configuration* req, google::protobuf::Empty*) {
  if (auto e = d_.log->Info(); SessionlessLogs(d_, e)) {
    e.Msgf("Manual config change: {}", agent::helpers::CutText(req->configuration()));
  }
  // Finished at once without the pool, as nothing here waits on the bus.
  auto* r = ctx->DefaultReactor();
  r->Finish(Status::OK);
  return r;
}

}  // namespace agent::server::grpc::software::handlers
