/*
 * Runs the broker connection as one loop fed by two signal queues held by the token manager: one
 * opens a window, the other closes it. Initialisation must come first: it obtains a token, builds
 * the MQTT client and posts the first start signal itself. Opening a window refreshes the schedule
 * over the bus, connects, spawns the listener and sender tasks and, if the schedule asks for it,
 * arms a disconnect waiter. When that waiter expires it posts the closing signal, and the loop
 * then arms a second waiter that posts the next start. The waiters post signals and leave
 * connecting and disconnecting to the loop.
 */
#include "agent/internal/client/platform_client.h"

#include <cmath>
#include <limits>

#include "agent/internal/bus/topics.h"
#include "agent/internal/common/sentry.h"
#include "agent/pkg/helpers/retry.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"

namespace agent::client {

namespace {

// A signal sent on a capacity-1 queue; a pending one means the same, so a full queue drops it.
void signal(rest::auth::SignalChan& ch) { ch.TrySend(rest::auth::Signal{}); }

}  // namespace

std::optional<Duration> ScheduleDuration(const nlohmann::json& value, Duration unit) {
  // Out-of-range values are clamped rather than overflowing into negative spans.
  constexpr double kMaxSeconds = 31536000.0;
  double seconds;
  if (value.is_number_integer()) {
    // is_number_integer is true for unsigned values as well, so those are read as uint64_t. Read
    // as signed, a value above the int64_t range would turn negative and be clamped to 0 instead
    // of to the upper limit.
    seconds = value.is_number_unsigned() ? static_cast<double>(value.get<uint64_t>())
                                         : static_cast<double>(value.get<int64_t>());
  } else if (value.is_number_float()) {
    seconds = value.get<double>();
    // NaN would pass both range checks below, since its comparisons are false, and converting it
    // to an integer count is undefined. Infinity is likewise taken as no value, not as the limit.
    if (!std::isfinite(seconds)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (seconds < 0) seconds = 0;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  // Multiplying in double nanoseconds keeps fractions: 2.5 with a unit of 1 s is 2.5e9 ns, that is
  // 2500 ms. The clamp applies to the number before scaling, so at 1 s the largest product is
  // about 3.2e16 ns, which fits a signed 64-bit count.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(unit) * seconds);
}

std::shared_ptr<PlatformClient> PlatformClient::NewPlatformClient(runtime::Context ctx,
                                                                  std::shared_ptr<bus::EventBus> eb,
                                                                  std::shared_ptr<runtime::WaitGroup> wg,
                                                                  const std::string& regURL,
                                                                  logger::LoggerPtr log, Timings timings,
                                                                  Hooks hooks) {
  // The constructor is private, so make_shared cannot be used. A shared_ptr must own the object
  // before spawn runs, because spawn calls shared_from_this.
  std::shared_ptr<PlatformClient> pc(new PlatformClient(std::move(ctx), std::move(eb), std::move(wg), std::move(log),
                                                        std::move(timings)));
  // The hooks go in before installTasks, which fills only the handler slots still empty at that
  // point. It also wraps tokenManager_, so that has to exist by then.
  pc->handlers_ = std::move(hooks.handlers);
  pc->payloads_ = std::move(hooks.payloads);
  pc->http_ = rest::NewRestClient(pc->log_, pc->timings_.rest);
  pc->clientREST_ = rest::auth::NewClient(pc->http_, regURL, pc->log_);
  pc->tokenManager_ =
      std::make_shared<rest::auth::TokenManager>(pc->ctx_, pc->clientREST_, pc->eb_, pc->log_, pc->timings_.tokens);
  pc->tokenManager_->StartTimeoutPollingOnStart();
  pc->installTasks();
  return pc;
}

void PlatformClient::installTasks() {
  tasks_ = mqtt::NewTasks(eb_, mqtt::TokenSourceOf(tokenManager_), log_);
  // Changes handlers_ in place; the listener built in the first window receives the result.
  tasks_->Install(handlers_);
}

PlatformClient::PlatformClient(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                               std::shared_ptr<runtime::WaitGroup> wg, logger::LoggerPtr log, Timings timings)
    : ctx_(std::move(ctx)), eb_(std::move(eb)), parentWaitGroup_(std::move(wg)), log_(std::move(log)),
      timings_(std::move(timings)) {
  // initialise calls this function without checking it, and calling an empty std::function throws.
  if (!timings_.initRetry) timings_.initRetry = helpers::RetryTimeout;
}

PlatformClient::~PlatformClient() = default;

void PlatformClient::spawn(const char* addLine, const char* doneLine, std::function<void()> body) {
  if (addLine != nullptr) log_->Debug().Msg(addLine);
  // Counted on the caller's side before the task exists, so a wait that begins right after this
  // call cannot see zero while the task is still starting.
  parentWaitGroup_->Add(1);
  // Held by the task until its body has returned, which is why the bodies passed in may capture a
  // bare this.
  auto self = shared_from_this();
  runtime::Go(
      [self, doneLine, body = std::move(body)] {
        // A destructor does the uncounting, so Done is reached when the body returns and also when
        // something is thrown past the guard. The raw pointer stays valid because the enclosing
        // closure holds self.
        struct Leave {
          PlatformClient* pc;
          const char* line;
          ~Leave() {
            if (line != nullptr) pc->log_->Debug().Msg(line);
            pc->parentWaitGroup_->Done();
          }
        } leave{self.get(), doneLine};
        // Catches a crash inside Leave's scope, so it is reported while the task still counts. The
        // handler given to Go is for what escapes this lambda.
        runtime::RunGuarded(body, [log = self->log_](const std::exception_ptr& crash) {
          common::SendToSentry(crash, false, log);
        });
      },
      [log = log_](const std::exception_ptr& crash) { common::SendToSentry(crash, false, log); });
}

void PlatformClient::InitWithRetry(const std::string& mqttAddress) {
  mqttAddress_ = mqttAddress;
  spawn("Группа ожидания: добавляем запущенный клиент взаимодействия с облачной платформой",
        "Группа ожидания: освобождаем клиент от взаимодействия с облачной платформой", [this] { initTask(); });
}

void PlatformClient::initTask() {
  if (!initialise()) return;
  start();
}

bool PlatformClient::initialise() {
  for (int n = 0;; ++n) {
    if (ctx_.Done()) {
      log_->Warn().Msg("Остановка попыток инициализации платформенного клиента (контекст завершён)");
      return false;
    }
    const Duration pause = timings_.initRetry(n);
    log_->Info().Msg("Попытка инициализации платформенного клиента...");
    // Shared by the three ways an attempt can fail. False means the context ended during the
    // pause, and the whole initialisation gives up; otherwise the next attempt starts again from
    // the token manager's Init.
    auto waitPause = [&] {
      if (!ctx_.Sleep(pause)) {
        log_->Warn().Msg("Остановка попыток инициализации платформенного клиента");
        return false;
      }
      return true;
    };
    if (auto st = tokenManager_->Init(); !st) {
      log_->Warn().Msgf("Ошибка инициализации менеджера токенов: {}", st.error().Text());
      if (!waitPause()) return false;
      continue;
    }
    auto token = tokenManager_->GetToken();
    if (!token) {
      log_->Warn().Msgf("Ошибка получения токена: {}", token.error().Text());
      if (!waitPause()) return false;
      continue;
    }
    auto verifiedValue = readParam("verified");
    // Anything but a boolean true counts as not verified: a failed read, the string "true" and the
    // number 1 all give false.
    const bool verified = verifiedValue && verifiedValue->is_boolean() && verifiedValue->get<bool>();

    std::vector<mqtt::ClientOption> opts{mqtt::WithVerified(verified),
                                         mqtt::WithConnectJitter(timings_.connectJitter),
                                         mqtt::WithTimings(timings_.mqtt), mqtt::WithRandom(timings_.random)};
    auto client = mqtt::NewClient(mqttAddress_, tokenManager_->AUID(), *token, tokenManager_->SessionID(), log_,
                                  std::move(opts));
    if (!client) {
      // A broker address that cannot be used is as good as a failed attempt: try again later.
      log_->Warn().Msgf("Ошибка инициализации менеджера токенов: {}", client.error().Text());
      if (!waitPause()) return false;
      continue;
    }
    clientMQTT_ = *client;
    log_->Info().Msg("MQTT клиент создан, начинаем циклический режим работы");
    // Makes the loop open a window at once. If a start is already pending this one is dropped, and
    // the loop still begins with a window.
    signal(tokenManager_->GetTimeoutChannel());
    return true;
  }
}

void PlatformClient::start() {
  auto& startCh = tokenManager_->GetTimeoutChannel();
  auto& ttlCh = tokenManager_->GetTTLChannel();
  while (true) {
    // The index follows the order of the list: 0 is the start queue, 1 the end-of-window queue. No
    // index means the context ended.
    auto which = runtime::RecvAny<rest::auth::Signal>(ctx_, {&startCh, &ttlCh});
    if (!which) {
      log_->Info().Msg("Остановка циклического режима работы (контекст завершён)");
      // An orderly stop disconnects cleanly, so the broker does not announce a connection break.
      Stop();
      return;
    }
    if (*which == 0) {
      log_->Info().Msg("Запустим цикл работы с очередью");
      // A start can arrive before the pause is over. Its waiter is cancelled so that it does not
      // post another start later and restart the window opened here.
      stopWaiter(nextConnectionMu_, resetNextConnection_);
      updateConnectionParameters();
      // A restarted window ends the earlier window's disconnect waiter and arms its own; an
      // end-of-window signal that waiter sent just before belongs to the old window.
      stopWaiter(disconnectMu_, resetDisconnect_);
      ttlCh.TryRecv();
      // A start during an open window first stops the running listener and sender, because
      // startActiveWork calls Start on the same two objects again.
      if (clientMQTT_->IsConnected()) Stop();
      if (!startActiveWork()) {
        log_->Info().Msg("Остановка циклического режима работы (контекст завершён)");
        Stop();
        return;
      }
      log_->Info().Msg("Работа с очередью запущена");
    } else {
      log_->Info().Msg("Остановка цикла работы с очередью");
      // If the waiter itself sent the signal, this just clears its spent cancel function;
      // otherwise it ends a wait still in progress.
      stopWaiter(disconnectMu_, resetDisconnect_);
      Stop();
      startNextConnectionWaiter();
    }
  }
}

bool PlatformClient::startActiveWork() {
  log_->Info().Msg("Запуск активной работы MQTT клиента");
  // The cycle task stays here until the broker accepts a connection. Signals sent meanwhile remain
  // queued, at most one of each kind, and are handled afterwards.
  while (true) {
    auto st = connect();
    if (st) break;
    // Checked before the error is logged, so that an attempt broken off by shutdown is recorded as
    // a stop and not as a connection failure.
    if (ctx_.Done()) {
      log_->Warn().Msg("Остановка попыток инициализации платформенного клиента");
      return false;
    }
    log_->Error().Msgf("Ошибка первоначального подключения к облаку: {}", st.error().Text());
    if (!ctx_.Sleep(timings_.connectRetry)) {
      log_->Warn().Msg("Остановка попыток инициализации платформенного клиента");
      return false;
    }
  }
  log_->Info().Msg("Успешное подключение к облаку");
  // Listener and sender are built once, after the first successful connection, and reused by later
  // windows. That works because clientMQTT_ is not replaced once the loop runs. The task relay
  // gets the client before the listener can start.
  if (!cloudListener_) {
    tasks_->SetClient(clientMQTT_);
    cloudListener_ = mqtt::NewMQTTListener(ctx_, eb_, clientMQTT_, mqtt::TokenSourceOf(tokenManager_), log_,
                                           handlers_, timings_.listener);
  }
  if (!cloudSender_) {
    cloudSender_ = mqtt::NewSender(ctx_, eb_, clientMQTT_, mqtt::TokenSourceOf(tokenManager_), log_, "mqtt_sender",
                                   std::make_shared<runtime::Chan<bool>>(1), timings_.sender, payloads_);
  }
  spawn("Группа ожидания: добавляем слушателя сообщений", "Группа ожидания: освобождаем слушателя сообщений",
        [this, listener = cloudListener_] {
          log_->Info().Msg("Запуск слушателя сообщений от облака");
          listener->Start();
        });
  spawn("Группа ожидания: добавляем отправителя сообщений", "Группа ожидания: освобождаем отправителя сообщений",
        [this, sender = cloudSender_] {
          log_->Info().Msg("Запуск отсылки в облако");
          sender->Start();
        });
  // Both spans must be positive for the window to be limited. With connection_ttl 600 and
  // next_connection 0 no waiter is armed, and the window stays open until another signal or the
  // end of the context.
  if (nextConnection_ > Duration::zero() && connectionTTL_ > Duration::zero()) {
    log_->Info().Msgf("Завершим работу MQTT клиента через connectionTTL = {}", runtime::FormatDuration(connectionTTL_));
    startDisconnectWaiter();
  }
  return true;
}

runtime::Status PlatformClient::connect() {
  // A token refreshed during the pause (or one the broker would refuse by now) goes into the
  // connection before it is made, instead of failing every attempt until it expires.
  if (auto token = tokenManager_->GetToken(); token && *token != clientMQTT_->Password()) {
    auto rebuilt = clientMQTT_->EnsureCredentials(*token);
    if (!rebuilt) return tl::unexpected(rebuilt.error());
    // Skips a second Connect when the change of credentials has already left the client connected.
    if (*rebuilt && clientMQTT_->IsConnected()) return runtime::Ok();
  }
  return clientMQTT_->Connect(ctx_);
}

// Blocks the caller for up to paramTimeout. A window start reads three keys, so at the default 3 s
// an unanswered bus can delay it by about 9 s.
std::optional<nlohmann::json> PlatformClient::readParam(const std::string& key) const {
  auto answer = bus::CallWithResponse(
      *eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](const std::string&) { return bus::Param{.Key = key, .Value = {}}; }, timings_.paramTimeout);
  if (!answer) return std::nullopt;
  return answer->Value;
}

void PlatformClient::updateConnectionParameters() {
  if (auto url = readParam("mqtt_url")) {
    // A value that is neither string nor null is taken as its JSON text. Null or an empty string
    // leaves the current address in place.
    std::string text = url->is_string() ? url->get<std::string>() : (url->is_null() ? "" : url->dump());
    if (!text.empty()) mqttAddress_ = text;
  }
  auto duration = [&](const char* key, Duration& into) {
    auto v = readParam(key);
    if (!v) return;  // a failed call keeps the previous value
    // Unlike a failed call, an answer that is not a number resets the span to zero. The string
    // "600" therefore turns the time limit off instead of keeping the old value.
    into = ScheduleDuration(*v, timings_.scheduleUnit).value_or(Duration::zero());
  };
  duration("next_connection", nextConnection_);
  duration("connection_ttl", connectionTTL_);
  log_->Info().Msgf("Обновлены параметры подключения: NextConnection={}, ConnectionTTL={}, MqttURL={},",
                    runtime::FormatDuration(nextConnection_), runtime::FormatDuration(connectionTTL_), mqttAddress_);
}

void PlatformClient::Stop() {
  std::lock_guard lk(stopMu_);
  log_->Info().Msg("Остановка активной работы MQTT клиента");
  // The users of the connection stop before it is closed. Both may still be absent, for instance
  // when the context ends while the first connection is being retried.
  if (cloudListener_) cloudListener_->Stop();
  if (cloudSender_) cloudSender_->Stop();
  if (clientMQTT_) {
    clientMQTT_->Disconnect();
    log_->Info().Msg("Отключение от MQTT брокера выполнено");
  }
}

void PlatformClient::stopWaiter(std::mutex& mu, runtime::CancelFunc& cancel) {
  // The waiter takes the same mutex when it expires. Once this returns, it has either posted its
  // signal already or will not post it.
  std::lock_guard lk(mu);
  if (cancel) cancel();
  cancel = nullptr;
}

void PlatformClient::startDisconnectWaiter() {
  auto [waitCtx, cancel] = runtime::Context::WithCancel(ctx_);
  {
    std::lock_guard lk(disconnectMu_);
    // Stored before the task is spawned, so a reset also reaches a waiter that has not begun to
    // run.
    resetDisconnect_ = cancel;
  }
  // Copied because the cycle task may rewrite connectionTTL_ while the waiter runs in another
  // task.
  const Duration ttl = connectionTTL_;
  spawn(nullptr, nullptr, [this, waitCtx = waitCtx, cancel = cancel, ttl] {
          log_->Info().Msgf("Пауза перед разрывом подключением к MQTT: {}", runtime::FormatDuration(ttl));
          TTLTmStarted = true;
          // Returns on expiry or on cancellation. The result is not used, since a reset can still
          // come in before the lock is taken; the check under the lock decides.
          waitCtx.WaitFor(ttl);
          bool fired = false;
          {
            // Under the reset lock: a reset that came first wins, one that comes later finds
            // the signal already sent and drops it.
            std::lock_guard lk(disconnectMu_);
            TTLTmStarted = false;
            // waitCtx is a child of ctx_, so the agent's shutdown suppresses the signal just as a
            // reset does.
            if (!waitCtx.Done()) {
              fired = true;
              log_->Info().Msg("Отключение от MQTT брокера");
              signal(tokenManager_->GetTTLChannel());
            }
          }
          if (!fired && ctx_.Done()) {
            log_->Info().Msg("Остановка ожидания разрыва связи с MQTT (контекст завершён)");
          } else if (!fired) {
            log_->Info().Msg("Остановка ожидания разрыва связи с MQTT по событию");
          }
          cancel();  // releases the child context
        });
}

void PlatformClient::startNextConnectionWaiter() {
  auto [waitCtx, cancel] = runtime::Context::WithCancel(ctx_);
  {
    std::lock_guard lk(nextConnectionMu_);
    resetNextConnection_ = cancel;
  }
  const Duration pause = nextConnection_;
  spawn(nullptr, nullptr, [this, waitCtx = waitCtx, cancel = cancel, pause] {
          log_->Info().Msgf("Пауза перед очередным подключением к MQTT: {}", runtime::FormatDuration(pause));
          NextConnectionTmStarted = true;
          waitCtx.WaitFor(pause);
          bool fired = false;
          {
            // The same rule as for the disconnect waiter, on a separate mutex: if expiry takes the
            // lock first, the start is posted; if the reset does, it is suppressed.
            std::lock_guard lk(nextConnectionMu_);
            NextConnectionTmStarted = false;
            if (!waitCtx.Done()) {
              fired = true;
              log_->Info().Msg("Завершение паузы, начинаем работу");
              signal(tokenManager_->GetTimeoutChannel());
            }
          }
          if (!fired && ctx_.Done()) {
            log_->Info().Msg("Остановка циклического режима работы (контекст завершён)");
          } else if (!fired) {
            log_->Info().Msg("Остановка ожидания запуска очередного подключения к связи с MQTT по событию");
          }
          cancel();
        });
}

}  // namespace agent::client
