/*
 * Serves the three unary calls with which a business application binds its session to a stored
 * record, registers in the cloud and is verified there. Each public method hands a private one to
 * RunUnary, and the Status that one returns is the outcome of the call. The private methods first
 * check the session, then talk to the store and the cloud over the bus, and every awaited answer
 * is bounded by d_.timings.busTimeout and d_.stop. The application record is written before a
 * presence notice is published or a success response is filled, so a failed write ends the call
 * with neither.
 */
#include <fmt/format.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/server/grpc/software/handlers/handlers.h"
#include "agent/pkg/helpers/describe.h"
#include "agent/pkg/helpers/mask.h"

namespace agent::server::grpc::software::handlers {

namespace h = helpers;
using ::grpc::Status;
using ::grpc::StatusCode;

namespace {

// Goes to the log only; the client gets the separate texts of the returned statuses.
constexpr const char* kNoStoreAnswer = "Не удалось получить ответ от App-хранилища";

// Both stand for any failed bus call, whose actual error is only logged; a store that answers with
// a refusal gives INTERNAL instead.
Status readTimeout() { return Status(StatusCode::DEADLINE_EXCEEDED, "таймаут при ожидании ответа от хранилища"); }
Status writeTimeout() { return Status(StatusCode::DEADLINE_EXCEEDED, "таймаут сохранения данных в хранилище"); }

}  // namespace

::grpc::ServerUnaryReactor* AuthorizationHandler::Authenticate(::grpc::CallbackServerContext* ctx,
                                                               const software_agent::AuthenticationRequest* req,
                                                               software_agent::AuthenticationResponse* resp) {
  // The pointers are captured by value, so the lambda does not depend on this stack frame; gRPC
  // keeps the objects behind them alive until the reactor finishes.
  return RunUnary(d_, ctx, [this, ctx, req, resp] { return authenticate(*ctx, *req, *resp); });
}

::grpc::ServerUnaryReactor* AuthorizationHandler::Register(::grpc::CallbackServerContext* ctx,
                                                           const software_agent::RegistrationRequest*,
                                                           software_agent::RegistrationResponse* resp) {
  // The request is unnamed because nothing is taken from it: the name and version come from the
  // session.
  return RunUnary(d_, ctx, [this, ctx, resp] { return registerApp(*ctx, *resp); });
}

::grpc::ServerUnaryReactor* AuthorizationHandler::Verify(::grpc::CallbackServerContext* ctx,
                                                         const software_agent::VerificationRequest* req,
                                                         software_agent::VerificationResponse* resp) {
  return RunUnary(d_, ctx, [this, ctx, req, resp] { return verify(*ctx, *req, *resp); });
}

// Sends the whole record and waits for the store's yes or no. No answer gives DEADLINE_EXCEEDED, a
// negative one INTERNAL; callers return either at once, which skips their later steps.
Status AuthorizationHandler::writeApp(const bus::BusinessApp& app) {
  auto saved = bus::CallWithResponse(
      *d_.eb, bus::kAppAgentAppWrite, bus::kAgentAppAppDone, [&](const std::string&) { return app; }, d_.stop,
      d_.timings.busTimeout);
  if (!saved) {
    d_.log->Error().Err(saved.error()).Msg(kNoStoreAnswer);
    return writeTimeout();
  }
  if (!*saved) {
    d_.log->Error().Msg(kNoStoreAnswer);
    return Status(StatusCode::INTERNAL, "не удалось обновить данные о приложении в хранилище");
  }
  return Status::OK;
}

Status AuthorizationHandler::authenticate(const ::grpc::ServerContextBase& ctx,
                                          const software_agent::AuthenticationRequest& req,
                                          software_agent::AuthenticationResponse& resp) {
  auto& log = *d_.log;
  if (auto e = log.Info(); OpeningLogs(d_, ctx, e)) e.Msg("Аутентификация бизнес приложения");
  // An instance id is a key of the store; none is longer than a stored text may be.
  if (req.software_instance_id().size() > kMaxStoredText) {
    // The limit counts bytes, not characters: ten Cyrillic letters in UTF-8 count as 20. A length
    // equal to the limit passes.
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("software_instance_id длиннее {} байт", kMaxStoredText));
  }
  auto check =
      h::ValidateAndGetSessionInfo(ctx, *d_.eb, log, d_.stop, d_.timings.busTimeout, d_.sessionlessLog.get());
  // Every session failure becomes INTERNAL here, with the original status kept only as text;
  // registerApp and verify return that status itself.
  if (!check) return Status(StatusCode::INTERNAL, "error: " + h::StatusText(check.error()));

  const std::string& id = req.software_instance_id();
  auto app = bus::CallWithResponse(
      *d_.eb, bus::kAppAgentAppRequest, bus::kAgentAppAppResponse,
      [&](const std::string&) { return bus::IDRequest{.ID = id}; }, d_.stop, d_.timings.busTimeout);
  if (!app) {
    log.Error().Err(app.error()).Msg(kNoStoreAnswer);
    return readTimeout();
  }
  log.Info().Msgf("Данные бизнес-приложения получены: {}", agent::helpers::MaskSensitiveFields(*app));
  // An id the store does not know binds nothing: no session bound to nobody, no record under an
  // empty key.
  if (id.empty() || app->ID != id) {
    // With id "abc" and an answer whose ID is empty, the comparison fails and the call stops. An
    // empty id would equal that empty ID, hence the separate test for it.
    log.Error().Msgf("Приложение {} не найдено в хранилище", agent::helpers::MaskText(id));
    return Status(StatusCode::INTERNAL, "не удалось обновить данные о приложении в хранилище");
  }

  // A copy, so check->session stays as it was read. The ID set here is what verify later requires
  // of the session.
  bus::Session s = check->session;
  s.ID = app->ID;
  // The session is saved before the record: if this fails, the stored record has not been touched.
  auto saved = bus::CallWithResponse(
      *d_.eb, bus::kAppAgentSessionWrite, bus::kAgentAppAppDone, [&](const std::string&) { return s; }, d_.stop,
      d_.timings.busTimeout);
  if (!saved) {
    log.Error().Err(saved.error()).Msg(kNoStoreAnswer);
    return writeTimeout();
  }
  if (!*saved) {
    log.Error().Msg(kNoStoreAnswer);
    return Status(StatusCode::INTERNAL, "не удалось сохранить сессию в хранилище");
  }

  app->SID = check->token;
  if (auto st = writeApp(*app); !st.ok()) return st;

  // An unverified application keeps its stored version and sends no notice. For a verified one
  // with 1.0 stored and 1.1 in the session, a second write stores 1.1 before the notice is built
  // from the record.
  if (app->Verify) {
    if (check->session.Version != app->Version) {
      log.Info().Msgf("Обновление версии приложения с {} на {}", app->Version, check->session.Version);
      app->Version = check->session.Version;
      if (auto st = writeApp(*app); !st.ok()) return st;
    }
    auto n = h::PresenceNotice(*app, check->token);
    log.Debug().Msgf("Отправка уведомления о подключении верифицированного приложения: {}",
                     agent::helpers::MaskSensitiveFields(n));
    // Nothing waits for a reply, so the response does not depend on the cloud. The topic carries a
    // list, here with one element.
    bus::Publish(*d_.eb, bus::kAppCloudConnInitRequest, std::vector<bus::BusinessApp>{n});
  }
  // This is the flag from the stored record; the cloud is not asked during authentication.
  resp.set_verified(app->Verify);
  resp.set_software_instance_id(app->ID);
  return Status::OK;
}

Status AuthorizationHandler::registerApp(const ::grpc::ServerContextBase& ctx,
                                         software_agent::RegistrationResponse& resp) {
  auto& log = *d_.log;
  if (auto e = log.Info(); OpeningLogs(d_, ctx, e)) e.Msg("Регистрация бизнес приложения");
  auto check =
      h::ValidateAndGetSessionInfo(ctx, *d_.eb, log, d_.stop, d_.timings.busTimeout, d_.sessionlessLog.get());
  if (!check) return check.error();

  auto id = agent::helpers::GenerateBase36Token(d_.random);
  if (!id) {
    log.Info().Err(id.error()).Msg("Не удалось сгенерировать временный идентификатор приложения");
    return Status(StatusCode::INTERNAL, "Не удалось сгенерировать временный идентификатор приложения");
  }
  log.Info().Msg("Отправим запрос на регистрацию в облаке");
  // The cloud sees the prefixed id, while the store and the client get the bare one: for a token
  // "k3f9", "temp_k3f9" is sent and "k3f9" is kept.
  const bus::BusinessApp req{.ID = "temp_" + *id, .AppName = check->session.AppName, .Version = check->session.Version};
  auto reply = bus::CallWithResponse(
      *d_.eb, bus::kAppCloudRegRegisterRequest, bus::kCloudRegAppRegisterResponse,
      [&](const std::string&) { return req; }, d_.stop, d_.timings.busTimeout);
  if (!reply) {
    log.Error().Msgf("Не удалось выполнить регистрацию в облаке. Ошибка: {}", reply.error().Text());
    return Status(StatusCode::DEADLINE_EXCEEDED, reply.error().Text());
  }
  // An answer without AppUID counts as a refusal; nothing has been stored by this point.
  if (reply->AppUID.empty()) {
    log.Info().Msg("Не удалось зарегистрировать бизнес-приложение в облаке.");
    return Status(StatusCode::UNAUTHENTICATED, "не удалось зарегистрировать бизнес-приложение в облаке");
  }
  // The reply is the base, which keeps AppUID and whatever else the cloud filled in. The four
  // fields below are then overwritten with local values, so the record's key is the generated id
  // whatever ID the reply holds.
  bus::BusinessApp app = *reply;
  app.AppName = check->session.AppName;
  app.SID = check->session.SID;
  app.ID = *id;
  app.Version = check->session.Version;
  if (auto st = writeApp(app); !st.ok()) return st;

  log.Debug().Msgf("Регистрация выполнена: {}", agent::helpers::MaskSensitiveFields(app));
  log.Info().Msgf("Процедура регистрации завершена. Идентификатор приложения в облаке: {}", app.AppUID);
  // The session is not written here; the client passes this id to Authenticate to bind one.
  resp.set_software_instance_id(*id);
  return Status::OK;
}

Status AuthorizationHandler::verify(const ::grpc::ServerContextBase& ctx,
                                    const software_agent::VerificationRequest& req,
                                    software_agent::VerificationResponse& resp) {
  auto& log = *d_.log;
  if (auto e = log.Info(); OpeningLogs(d_, ctx, e)) {
    // The token is masked because it is the secret sent to the cloud below.
    e.Msgf("Верификация бизнес-приложения: {}", agent::helpers::MaskText(req.token()));
  }
  auto check =
      h::ValidateAndGetSessionInfo(ctx, *d_.eb, log, d_.stop, d_.timings.busTimeout, d_.sessionlessLog.get());
  if (!check) return check.error();

  // Only a session bound to a known application may ask the platform.
  if (check->session.ID.empty()) {
    log.Warn().Msg("Сессия не привязана к приложению, верификация не выполняется");
    // An unbound session is a negative answer, not a failed call, so the status stays OK; the same
    // holds for an unknown application below.
    resp.set_verified(false);
    return Status::OK;
  }
  auto app = bus::CallWithResponse(
      *d_.eb, bus::kAppAgentAppRequest, bus::kAgentAppAppResponse,
      [&](const std::string&) { return bus::IDRequest{.ID = check->session.ID}; }, d_.stop, d_.timings.busTimeout);
  if (!app) {
    log.Error().Err(app.error()).Msg(kNoStoreAnswer);
    return readTimeout();
  }
  // The session's ID is known to be non-empty here, so an empty record cannot match it and one
  // comparison is enough.
  if (app->ID != check->session.ID) {
    log.Warn().Msgf("Приложение {} не найдено в хранилище, верификация не выполняется",
                    agent::helpers::MaskText(check->session.ID));
    resp.set_verified(false);
    return Status::OK;
  }

  // Only the cloud's identifier and the token are sent. The token stays in this request and is not
  // copied into the stored record.
  const bus::BusinessApp vreq{.AppUID = app->AppUID, .Secret = req.token()};
  auto reply = bus::CallWithResponse(
      *d_.eb, bus::kAppCloudVerifyRequest, bus::kCloudAppVerifyResponse, [&](const std::string&) { return vreq; },
      d_.stop, d_.timings.busTimeout);
  if (!reply) {
    log.Error().Err(reply.error()).Msg("Не удалось получить ответ от облака");
    return Status(StatusCode::DEADLINE_EXCEEDED, "таймаут при ожидании ответа от облака");
  }
  // A refusal is stored too: a record with Verify true becomes false when the cloud answers no.
  app->Verify = reply->Verify;
  // The caller's own session: a token that Disconnect ended must not come back with this write.
  app->SID = check->token;
  if (auto st = writeApp(*app); !st.ok()) return st;

  // Reached only after the write succeeded; if the store fails, the client gets an error and no
  // notice goes out, even when the cloud confirmed the token.
  if (reply->Verify) {
    auto n = h::PresenceNotice(*app, check->token);
    log.Debug().Msgf("Отправка уведомления об инициализации приложения: {}", agent::helpers::MaskSensitiveFields(n));
    bus::Publish(*d_.eb, bus::kAppCloudConnInitRequest, std::vector<bus::BusinessApp>{n});
  }
  log.Info().Msgf("Процедура верификации выполнена: {}", agent::helpers::MaskSensitiveFields(*reply));
  resp.set_verified(reply->Verify);
  return Status::OK;
}

}  // namespace agent::server::grpc::software::handlers
