/*
 * Registers and verifies the agent with the platform over MQTT, announces which applications are
 * present, and carries the same requests and answers for other applications between the event bus
 * and MQTT. The agent's own run starts in RegisterAndVerify, goes on when the matching answer
 * arrives and ends in afterOwnVerification with a will set and a reconnect. chain_ admits one run
 * at a time, so a path that finishes a run has to call endChain. Steps that wait for statistics or
 * rebuild the client leave the dispatcher through spawn. Create the object with New, then hand its
 * handlers over with Install.
 */
#include "agent/internal/client/mqtt/registration.h"

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/models/answers.h"
#include "agent/internal/client/mqtt/models/registration.h"
#include "agent/internal/client/mqtt/topics.h"
#include "agent/internal/common/paths.h"
#include "agent/internal/common/sentry.h"
#include "agent/internal/softstats/software.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"

namespace agent::client::mqtt {

namespace {

constexpr std::string_view kTempPrefix = "temp_";
constexpr std::string_view kDevicePlatform = "desktop";

// substr clamps to the text's length, so a short or empty identifier compares unequal and does not
// throw: "temp_7" is temporary, "temp" is not.
bool isTemporary(std::string_view appUID) { return appUID.substr(0, kTempPrefix.size()) == kTempPrefix; }

// Session identifiers are not among the masked field names; a logged application never shows one.
std::string maskedApps(const std::vector<bus::BusinessApp>& apps) {
  // Masks a copy, because the caller still has to publish the list with its real session
  // identifiers.
  std::vector<bus::BusinessApp> copy = apps;
  for (auto& a : copy) {
    // An empty SID stays empty, so the log still tells an application without a session from one
    // whose session is hidden.
    if (!a.SID.empty()) a.SID = std::string(helpers::kFieldMask);
  }
  return helpers::MaskSensitiveFields(copy);
}

}  // namespace

// The object must be owned by a shared_ptr from the start: Install and spawn rely on
// weak_from_this and shared_from_this. The listener must not be null, as its client and token
// manager are taken here. Options left empty get their defaults.
std::shared_ptr<Registration> Registration::New(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                                const std::shared_ptr<Listener>& listener, logger::LoggerPtr log,
                                                StartReport startReport, RegistrationOptions options) {
  std::shared_ptr<Registration> r(new Registration());
  r->ctx_ = std::move(ctx);
  r->eb_ = std::move(eb);
  // listener() locks this reference at each use and gives null once the listener is gone, which
  // checkLink reports as a failed link.
  r->listener_ = listener;
  r->client_ = listener->MQTT();
  r->tm_ = listener->Tokens();
  r->log_ = std::move(log);
  r->startReport_ = std::move(startReport);
  if (!options.osInfo) {
    // The default closure owns this one object, so later calls reuse it and do not build another.
    auto software = std::make_shared<softstats::Software>(r->ctx_, r->log_, std::chrono::seconds(1800));
    options.osInfo = [software] { return software->GetInstalledOperationSystem(); };
  }
  if (!options.timezone) options.timezone = [] { return common::GetLocalTimezone(); };
  if (!options.spawn) {
    // Captures the logger and not r: the closure is stored in r's own options, and holding r there
    // would keep the object alive forever. An exception that leaves the body is passed to Sentry.
    options.spawn = [log = r->log_](std::function<void()> body) {
      runtime::Go(std::move(body), [log](const std::exception_ptr& crash) { common::SendToSentry(crash, false, log); });
    };
  }
  r->opts_ = std::move(options);
  return r;
}

// Handlers hold a weak reference, so installing them does not prolong this object's life; after
// its destruction they do nothing.
void Registration::Install(ListenerHandlers& h) {
  std::weak_ptr<Registration> weak = weak_from_this();
  // Each handler reaches this object only while it exists.
  auto bind = [weak](auto member) {
    return [weak, member](const auto&... args) {
      // The locked pointer lives until the member returns, so the object cannot be destroyed in
      // the middle of a call.
      if (auto self = weak.lock()) ((*self).*member)(args...);
    };
  };
  auto fill = [](auto& slot, auto fn) {
    // A slot that already has a handler keeps it, so a caller can set its own before Install.
    if (!slot) slot = std::move(fn);
  };
  fill(h.BusinessAppRegResponse, bind(&Registration::handlerTopicBusinessAppRegResponse));
  fill(h.BusinessAppVerifyResponse, bind(&Registration::handlerTopicBusinessAppVerifyResponse));
  // Start and stop answers share one method and differ in the flag alone; bind passes on just the
  // message, hence the separate lambdas.
  fill(h.ConnectionResponse, MessageHandler([weak](const Message& m) {
         if (auto self = weak.lock()) self->processBusinessAppConnectionResponse(m, false);
       }));
  fill(h.ConnectionStopResponse, MessageHandler([weak](const Message& m) {
         if (auto self = weak.lock()) self->processBusinessAppConnectionResponse(m, true);
       }));
  fill(h.BusinessAppRegister, AppHandler(bind(&Registration::handleBusinessAppRegister)));
  fill(h.BusinessAppVerify, AppHandler(bind(&Registration::handleBusinessAppVerify)));
  fill(h.BusinessAppErrorRegister, AppHandler(bind(&Registration::handleBusinessAppErrorRegister)));
  fill(h.ConnectionInit, AppListHandler([weak](const std::vector<bus::BusinessApp>& apps) {
         // The status is dropped because no one is told of a failed start notice. The stop notice
         // has a handler of its own, since its failure must end a wait.
         if (auto self = weak.lock()) (void)self->sendBusinessAppConnection("connection_init", apps);
       }));
  fill(h.ConnectionStop, AppListHandler(bind(&Registration::handleBusinessAppConnectionStop)));
  fill(h.OnWindowStart, std::function<void(const runtime::Context&)>([weak](const runtime::Context&) {
         auto self = weak.lock();
         if (!self) return;
         // The notice does not wait for the outcome of the chain. It reads the AppUID again, and
         // if that is still temporary it sends nothing.
         self->RegisterAndVerify();
         self->notifyAboutVerifiedApps();
       }));
}

std::shared_ptr<Listener> Registration::listener() const { return listener_.lock(); }

// The closure holds self until the body ends, which is what lets callers pass bodies that capture
// a bare this.
void Registration::spawn(std::function<void()> body) {
  auto self = shared_from_this();
  opts_.spawn([self, body = std::move(body)] { body(); });
}

// ---------------------------------------------------------------- sending

runtime::Status Registration::checkLink() {
  auto l = listener();
  // A listener that no longer exists is turned into an ordinary failure, so callers handle one
  // kind of result. The failure is logged here, and they need not log it again.
  auto st = l ? l->CheckTokenAndReconnect() : runtime::Status(runtime::Fail("MQTT отключен"));
  if (!st && log_) log_->Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
  return st;
}

template <class Record>
runtime::Status Registration::publish(std::string_view service, std::string_view operation, const Record& rec) {
  // The link comes first: with no usable connection the record is neither logged as being sent nor
  // encoded.
  if (auto st = checkLink(); !st) return st;
  const std::string topic = OutgoingTopic(service, tm_->AUID(), operation);
  if (log_) {
    // Just the log sees the masked topic and record; the payload below is encoded from the real
    // one.
    log_->Debug().Msgf("Отправка сообщения в топик MQTT: {} {}", helpers::MaskTopic(topic),
                       helpers::MaskSensitiveFields(rec));
  }
  auto payload = helpers::EncodeJSON(rec);
  if (!payload) {
    if (log_) log_->Error().Msgf("Ошибка сериализации данных: {}", payload.error().Text());
    return runtime::Fail(payload.error());
  }
  if (auto st = client_->Publish(topic, 2, false, *payload); !st) {
    if (log_) log_->Error().Msgf("Ошибка отправки в {} данных {}", helpers::MaskTopic(topic), st.error().Text());
    return st;
  }
  return runtime::Ok();
}

// app.ID travels as the temporary identifier, and the answer brings it back for matching. A failed
// publish is logged inside publish and signalled to nobody from here.
void Registration::handleBusinessAppRegister(const bus::BusinessApp& app) {
  models::AppRegRequest req;
  req.Params.Applications.push_back(
      {.TemporaryID = app.ID, .Name = app.AppName, .Vendor = std::string(kAppVendor), .Version = app.Version});
  (void)publish(kServiceManagement, "register_app", req);
}

// For the agent itself the secret is its AUID, as registerAndVerify and afterOwnRegistration fill
// it in.
void Registration::handleBusinessAppVerify(const bus::BusinessApp& app) {
  models::AppVerifyRequest req;
  req.Params.Applications.push_back({.ID = app.AppUID, .Secret = app.Secret});
  (void)publish(kServiceManagement, "verify_app", req);
}

runtime::Status Registration::sendBusinessAppConnection(std::string_view operation,
                                                        const std::vector<bus::BusinessApp>& apps) {
  // publish checks the link again; checking here as well avoids collecting the system facts when
  // nothing can be sent.
  if (auto st = checkLink(); !st) return st;
  // Read once for the whole list, since all the applications run on this machine. If the read
  // fails the fields are empty and the notice still goes out.
  const auto os = osFacts();
  models::AppConnectionInitRequest req;
  for (const auto& a : apps) {
    req.Params.Applications.push_back({.AppUID = a.AppUID,
                                       .Name = a.AppName,
                                       .Vendor = std::string(kAppVendor),
                                       .Version = a.Version,
                                       .OsFamily = os.Type,
                                       .OsVersion = os.Version,
                                       .OsBuildNumber = os.BuildNumber,
                                       .OsDistro = os.Name,
                                       .DevicePlatform = std::string(kDevicePlatform),
                                       .DeviceArch = os.Architecture,
                                       .DeviceModel = {}});
  }
  req.Params.Agent.Version = common::kAgentVersion;
  req.Params.Device.Timezone = opts_.timezone();
  // Each notice gets a fresh identifier. The one in the answer is just logged, not matched against
  // it.
  req.ExternalID = helpers::NewUUID4();
  // Client::Publish returns once the broker has the message (QoS 2 handshake done).
  return publish(kServiceUpdate, operation, req);
}

void Registration::handleBusinessAppConnectionStop(const std::vector<bus::BusinessApp>& apps) {
  // After a successful send the wait is ended by processBusinessAppConnectionResponse, which
  // publishes true when the answer arrives.
  if (sendBusinessAppConnection("connection_stop", apps)) return;
  // Nothing went out, so no answer will come: the stop's wait for one ends now (false: not sent).
  bus::Publish(*eb_, bus::kCloudAppConnCloseResponse, false);
}

softstats::models::OsInfo Registration::osFacts() {
  auto os = opts_.osInfo();
  if (!os) {
    if (log_) log_->Warn().Msgf("Не удалось получить сведения об операционной системе: {}", os.error().Text());
    return {};
  }
  return *os;
}

// ---------------------------------------------------------------- the agent's own chain

runtime::Result<nlohmann::json> Registration::readParam(const std::string& key) {
  // Blocks the calling thread until the answer, the timeout or the end of the context.
  auto answer = bus::CallWithResponse(
      *eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](const std::string&) { return bus::Param{.Key = key, .Value = {}, .ReadError = {}}; }, ctx_,
      opts_.busTimeout);
  if (!answer) return runtime::Fail(answer.error());
  // The storage can answer and still report that the read failed; both cases reach the caller as a
  // failed result.
  if (!answer->ReadError.empty()) return runtime::Fail(answer->ReadError);
  return answer->Value;
}

// Sends the value without waiting for an answer, so a failed write goes unnoticed by the caller.
void Registration::writeParam(const std::string& key, nlohmann::json value) {
  bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{.Key = key, .Value = std::move(value), .ReadError = {}});
}

void Registration::RegisterAndVerify() {
  // The exchange tests and takes the flag in one step, so of two simultaneous calls just one
  // starts a run.
  if (chain_.exchange(true)) {
    if (log_) log_->Debug().Msg("Регистрация и верификация агента уже выполняются, повторный запуск пропущен");
    return;
  }
  // False means that no request is outstanding and the chain can be released now. True leaves it
  // held until an answer handler or a later step ends it.
  if (!registerAndVerify()) endChain();
}

// Returns true when a request was published and its answer will carry the chain on. "temp_7" leads
// to a registration request and true; a permanent identifier leads to a verification request and
// true, or to false if the stored flag says it is already verified.
bool Registration::registerAndVerify() {
  const std::string appUID = tm_->AppUID();
  if (appUID.empty()) return false;
  if (isTemporary(appUID)) {
    bus::Publish(*eb_, bus::kAppCloudRegRegisterRetryRequest,
                 bus::BusinessApp{.ID = appUID, .AppName = std::string(kAgentAppName), .Version = common::kAgentVersion});
    return true;
  }
  // A failed read or a value that is not a boolean counts as not verified: verifying once more is
  // preferred to skipping it.
  bool verified = false;
  if (auto v = readParam("verified"); !v) {
    if (log_) log_->Error().Err(v.error()).Msg("Не удалось получить ответ от хранилища ключей");
  } else {
    verified = v->is_boolean() && v->get<bool>();
  }
  if (verified) {
    if (startReport_.Send) startReport_.Send();
    return false;
  }
  bus::Publish(*eb_, bus::kAppCloudVerifyRetryRequest, bus::BusinessApp{.AppUID = appUID, .Secret = tm_->AUID()});
  return true;
}

// Runs on a spawned task between the agent's registration and its verification. The statistics are
// requested first and their acknowledgement awaited up to statisticsWait; without one,
// verification goes ahead all the same.
void Registration::afterOwnRegistration(std::string appUID) {
  if (log_) log_->Debug().Msg("Триггер немедленной отправки статистики (с ожиданием подтверждения)");
  auto ack = bus::CallWithResponse(
      *eb_, bus::kAppAppStatisticsWrite, bus::kAgentAppStatisticsAck,
      [&](const std::string&) { return bus::IDRequest{.ID = appUID}; }, ctx_, opts_.statisticsWait);
  // Tested before the acknowledgement, because cancellation also leaves the call without one and
  // would otherwise be taken for a timeout, sending a verification request during shutdown.
  if (ctx_.Done()) {
    endChain();
    return;
  }
  if (!ack) {
    if (log_) {
      log_->Warn().Msgf("Не дождались подтверждения отправки статистики за {}: {}. Продолжаем верификацию.",
                        runtime::FormatDuration(opts_.statisticsWait), ack.error().Text());
    }
  } else if (log_) {
    log_->Debug().Msg("Подтверждение отправки статистики получено, продолжаем верификацию");
  }
  // The chain stays held: the verification answer decides how it ends.
  bus::Publish(*eb_, bus::kAppCloudVerifyRetryRequest, bus::BusinessApp{.AppUID = appUID, .Secret = tm_->AUID()});
}

void Registration::afterOwnVerification() {
  // Stored before the reconnect, so a failure below does not undo the verification. The next run
  // finds the flag and goes straight to the start report.
  writeParam("verified", true);
  if (log_) log_->Info().Msg("Верификация успешна: включаем LWT и перезапускаем MQTT-клиент");
  // MQTT carries the will in the CONNECT packet, so it has to be set before UpdateCredentials
  // reconnects; setting it changes nothing on the connection already open.
  client_->SetConnectionBreakWill(tm_->AUID());
  auto token = tm_->GetToken();
  if (!token) {
    if (log_) log_->Error().Err(token.error()).Msg("Не удалось получить токен для переподключения MQTT после верификации");
    endChain();
    return;
  }
  if (!client_->IsConnected()) {
    // The window ended meanwhile: the next connection takes the armed will; no connection is
    // made outside a window.
    if (log_) log_->Info().Msg("MQTT-клиент отключен, LWT будет использован при следующем подключении");
    if (startReport_.Send) startReport_.Send();
    endChain();
    return;
  }
  // The rebuild's own event restores the listener's subscriptions before this returns.
  if (auto st = client_->UpdateCredentials(*token); !st) {
    if (log_) log_->Error().Err(st.error()).Msg("Ошибка переподключения MQTT после установки LWT");
    // The start report is not sent on this path. Releasing the chain lets the next run send it
    // through the branch for a verified agent.
    endChain();
    return;
  }
  if (startReport_.Send) startReport_.Send();
  endChain();
}

void Registration::handleBusinessAppErrorRegister(const bus::BusinessApp&) {
  // Further errors that arrive during the delay are folded into the restart already planned.
  if (restartPending_.exchange(true)) {
    if (log_) log_->Debug().Msg("Повторная регистрация агента уже запланирована");
    return;
  }
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  };
  bool restart = false;
  {
    // Cleared when this block ends, also by an exception, and so before the new attempt below: an
    // error from that attempt can then schedule another restart.
    Clear clear{restartPending_};
    if (startReport_.ResetFlag) startReport_.ResetFlag();
    // Without this a permanent identifier stored as verified would make registerAndVerify stop
    // without sending a request.
    writeParam("verified", false);
    // A failed link skips the delay, and an interrupted sleep leaves restart false; in both cases
    // the chain is released for a later window.
    if (checkLink() && ctx_.Sleep(opts_.restartDelay)) restart = true;
  }
  if (!restart) {
    endChain();
    return;
  }
  // Still the same chain: a window start meanwhile found it pending and left it alone.
  if (!registerAndVerify()) endChain();
}

// ---------------------------------------------------------------- answers

void Registration::handlerTopicBusinessAppRegResponse(const Message& msg) {
  auto rec = models::DecodeAppRegResponse(msg.Payload);
  if (!rec) {
    if (log_) log_->Error().Msgf("Ошибка десериализации для {}: {}", helpers::MaskTopic(msg.Topic), rec.error().Text());
    return;
  }
  if (log_) {
    log_->Debug().Msgf("Обработано сообщение для {}: {}", helpers::MaskTopic(msg.Topic),
                       helpers::MaskSensitiveFields(*rec));
  }
  // Until registration succeeds this is the temporary identifier, the one the request carried, so
  // it is compared with TemporaryID. Just the first result is looked at, and the test for an empty
  // value keeps a missing identifier from matching an answer that has none.
  const std::string own = tm_->AppUID();
  const bool first = !rec->Result.empty();
  const bool mine = first && !own.empty() && rec->Result.front().TemporaryID == own;
  if (!rec->Error.empty()) {
    if (log_) log_->Error().Msgf("Общая ошибка регистрации приложения: {}", rec->Error);
    if (mine) endChain();  // its retry took this answer: the next window starts over
    return;
  }
  if (!first) {
    // Without a result there is nothing to act on; a request under retry keeps waiting.
    if (log_) log_->Error().Msg("Регистрация приложения на сервере не вернула результат");
    return;
  }
  const auto res = rec->Result.front();
  std::string err = res.Error;
  // A result with neither an error nor an identifier is treated as a failure; otherwise an empty
  // AppUID would be stored below.
  if (err.empty() && res.ID.empty()) err = "сервер не вернул идентификатор приложения";
  if (mine) {
    if (!err.empty()) {
      if (log_) log_->Error().Msgf("Ошибка регистрации приложения {}: {}", helpers::MaskText(res.TemporaryID), err);
      // endChain is not called here, so the chain stays held while this error event is handled.
      bus::Publish(*eb_, bus::kCloudAppVerifyError, bus::BusinessApp{.ID = res.TemporaryID, .AppUID = res.ID});
      return;
    }
    // Must precede the verification request: its answer is recognised by comparing the AppUID with
    // the one held here.
    tm_->SetAppUID(res.ID);
    writeParam("appuid", res.ID);
    // The acknowledgement takes up to 90 s: not on the dispatcher.
    spawn([this, id = res.ID] { afterOwnRegistration(id); });
    return;
  }
  bus::BusinessApp out{.ID = res.TemporaryID, .AppUID = res.ID};
  if (!err.empty()) {
    if (log_) log_->Error().Msgf("Ошибка регистрации приложения {}: {}", helpers::MaskText(res.TemporaryID), err);
    // For the receiver an empty AppUID is the sign of failure, so it is cleared even if the server
    // sent one with the error: "temp_9" refused goes out as ID "temp_9" with no AppUID.
    out.AppUID.clear();
  }
  // The count serves just the warning; the event is published below in either case.
  if (eb_->Raw().HandlerCount(bus::kCloudRegAppRegisterResponse.Name) == 0 && log_) {
    log_->Warn().Msg("Ответ на регистрацию приложения никто не ожидает, ответ отброшен");
  }
  bus::Publish(*eb_, bus::kCloudRegAppRegisterResponse, std::move(out));
}

void Registration::handlerTopicBusinessAppVerifyResponse(const Message& msg) {
  auto rec = models::DecodeAppVerifyResponse(msg.Payload);
  if (!rec) {
    if (log_) log_->Error().Msgf("Ошибка десериализации для {}: {}", helpers::MaskTopic(msg.Topic), rec.error().Text());
    // An unreadable answer cannot be tied to an application, so an empty one is published to tell
    // a waiting receiver that an answer came without a usable result.
    bus::Publish(*eb_, bus::kCloudAppVerifyResponse, bus::BusinessApp{});
    return;
  }
  if (log_) {
    log_->Debug().Msgf("Обработано сообщение для {}: {}", helpers::MaskTopic(msg.Topic),
                       helpers::MaskSensitiveFields(*rec));
  }
  const std::string own = tm_->AppUID();
  const bool first = !rec->Result.empty();
  // Verification is matched by AppUID, not by the temporary identifier as in registration, because
  // the permanent one is in place by now.
  const bool mine = first && !own.empty() && rec->Result.front().AppUID == own;
  if (!rec->Error.empty()) {
    if (log_) log_->Error().Msgf("Общая ошибка верификации приложения: {}", rec->Error);
    if (mine) endChain();
    bus::Publish(*eb_, bus::kCloudAppVerifyResponse, bus::BusinessApp{});
    return;
  }
  if (!first) {
    // An empty list is as good as none: there is no first result to index.
    if (log_) log_->Error().Msg("Верификация приложения на сервере не вернула результат");
    bus::Publish(*eb_, bus::kCloudAppVerifyResponse, bus::BusinessApp{});
    return;
  }
  const auto res = rec->Result.front();
  if (!mine) {
    if (!res.Error.empty() && log_) {
      log_->Error().Msgf("Ошибка верификации приложения {}: {}", helpers::MaskText(res.AppUID), res.Error);
    }
    if (eb_->Raw().HandlerCount(bus::kCloudAppVerifyResponse.Name) == 0 && log_) {
      log_->Warn().Msg("Ответ на верификацию приложения никто не ожидает, ответ отброшен");
    }
    // The AppUID is handed on in the ID field, and Verify is true exactly when the result carries
    // no error.
    bus::Publish(*eb_, bus::kCloudAppVerifyResponse, bus::BusinessApp{.ID = res.AppUID, .Verify = res.Error.empty()});
    return;
  }
  if (!res.Error.empty()) {
    if (log_) log_->Error().Msgf("Ошибка верификации приложения {}: {}", helpers::MaskText(res.AppUID), res.Error);
    // As with a refused registration, the chain is not released here.
    bus::Publish(*eb_, bus::kCloudAppVerifyError, bus::BusinessApp{.ID = res.AppUID});
    return;
  }
  // The rebuild disconnects the client whose dispatcher runs this handler: never here.
  spawn([this] { afterOwnVerification(); });
}

// Start and stop answers are just logged, application by application; with stop set, the end of
// the wait is also announced.
void Registration::processBusinessAppConnectionResponse(const Message& msg, bool stop) {
  auto rec = models::DecodeAppConnectionInitResponse(msg.Payload);
  if (!rec) {
    // There is no early return, so a stop with an unreadable answer still reaches the publish at
    // the end.
    if (log_) log_->Error().Err(rec.error()).Msg("Ошибка при парсинге ответа на уведомление");
  } else {
    if (log_) {
      log_->Debug().Msgf("Обработано сообщение для {}: {}", helpers::MaskTopic(msg.Topic),
                         helpers::MaskSensitiveFields(*rec));
    }
    if (!rec->Error.empty()) {
      if (log_) log_->Error().Msgf("Общая ошибка в ответе на уведомление: {}", rec->Error);
    } else if (log_) {
      for (const auto& r : rec->Result) {
        if (!r.Error.empty()) {
          log_->Error().Msgf("Ошибка в уведомлении для приложения {}: {}", helpers::MaskText(r.AppUID), r.Error);
        } else {
          log_->Info().Msgf("Успешное уведомление для приложения {}", helpers::MaskText(r.AppUID));
        }
      }
    }
    if (!rec->ExternalID.empty() && log_) log_->Debug().Msgf("External ID ответа: {}", rec->ExternalID);
  }
  // The platform answered the departure notice, readable or not: the stop need not wait longer.
  if (stop) bus::Publish(*eb_, bus::kCloudAppConnCloseResponse, true);
}

// ---------------------------------------------------------------- presence

void Registration::notifyAboutVerifiedApps() {
  if (log_) log_->Info().Msg("Поиск верифицированных приложений для отправки уведомлений");
  // Without a permanent identifier nothing is announced, not even other applications that are
  // already verified.
  const std::string appUID = tm_->AppUID();
  if (appUID.empty()) {
    if (log_) log_->Info().Msg("AppUID агента не найден, уведомления об инициализации не отправляются");
    return;
  }
  if (isTemporary(appUID)) {
    if (log_) log_->Info().Msg("AppUID агента - временный, уведомления об инициализации не отправляются");
    return;
  }
  // The agent is put in first, so a missing answer below still leaves a notice with one entry;
  // with two connected applications it has three.
  std::vector<bus::BusinessApp> list{bus::BusinessApp{
      .AppUID = appUID, .AppName = std::string(kAgentAppName), .Verify = true, .Version = common::kAgentVersion}};
  auto apps = bus::CallWithResponse(
      *eb_, bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse,
      [](const std::string&) { return bus::CommonRequest{}; }, ctx_, opts_.busTimeout);
  if (!apps) {
    if (log_) {
      log_->Warn().Err(apps.error()).Msg(
          "Не удалось получить список подключенных верифицированных приложений, отправляем уведомление только об агенте");
    }
  } else {
    list.insert(list.end(), apps->begin(), apps->end());
  }
  if (log_) {
    log_->Debug().Msgf("Отправка уведомлений об инициализации для {} приложений", list.size());
    log_->Debug().Msgf("Уведомление об инициализации: {}", maskedApps(list));
  }
  // The move empties the list, so it has to follow the log lines that read it.
  bus::Publish(*eb_, bus::kAppCloudConnInitRequest, std::move(list));
}

}  // namespace agent::client::mqtt
