#include "agent/internal/client/mqtt/listener.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/topics.h"
#include "agent/internal/common/sentry.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/runtime/task.h"

namespace agent::client::mqtt {

// The key under which a retry loop waits, and it must equal the prefix + ":" + id built in
// deliverAnswer. For topic "t", an app with AppUID "u1" and ID "7" gives "t:u1"; with an empty
// AppUID it gives "t:7".
std::string WaitKey(std::string_view topic, const bus::BusinessApp& app) {
  return std::string(topic) + ":" + (app.AppUID.empty() ? app.ID : app.AppUID);
}

// The handler set and timings are in place before the hook and the bus subscriptions, since either
// may call in at once. No cloud topic is subscribed here; that waits for Start.
std::shared_ptr<Listener> NewMQTTListener(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                          std::shared_ptr<Client> client, std::shared_ptr<ITokenSource> tm,
                                          logger::LoggerPtr log, ListenerHandlers handlers, ListenerTimings timings) {
  std::shared_ptr<Listener> l(new Listener());
  l->ctx_ = std::move(ctx);
  l->eb_ = std::move(eb);
  l->client_ = std::move(client);
  l->tm_ = std::move(tm);
  l->log_ = std::move(log);
  // Without a caller's own schedule the shared retry pause applies, so the retry loop can call
  // retryPause unchecked.
  if (!timings.retryPause) timings.retryPause = helpers::RetryTimeout;
  l->timings_ = std::move(timings);
  l->handlers_ = std::make_shared<const ListenerHandlers>(std::move(handlers));
  // The listener owns the client and the client holds this hook, so a strong reference here would
  // be a cycle that keeps both alive.
  std::weak_ptr<Listener> weak = l;
  l->client_->SetEventHook([weak](ClientEvent ev) {
    if (auto self = weak.lock()) self->onClientEvent(ev);
  });
  // Must come after the shared pointer exists: subscribeBus takes weak_from_this, which is empty
  // during construction.
  l->subscribeBus();
  return l;
}

// The bus callbacks hold weak references, so a delivery that arrives during destruction finds no
// listener and returns.
Listener::~Listener() {
  for (const auto& sub : busSubs_) {
    if (sub) (void)bus::Unsubscribe(*eb_, sub);
  }
}

// Replaces the whole set instead of changing it, so a delivery already holding the old set
// finishes with it. Bus handlers change at once, but the handlers of cloud topics were copied into
// the table and change with the next Start.
void Listener::SetHandlers(ListenerHandlers handlers) {
  auto h = std::make_shared<const ListenerHandlers>(std::move(handlers));
  std::lock_guard lk(mu_);
  handlers_ = std::move(h);
}

std::shared_ptr<const ListenerHandlers> Listener::handlers() const {
  std::lock_guard lk(mu_);
  return handlers_;
}

// Null until the first Start gets past its token check. The returned pointer keeps that table
// alive even if a later Start replaces it.
std::shared_ptr<const std::vector<IncomingEntry>> Listener::table() const {
  std::lock_guard lk(mu_);
  return table_;
}

// Counts registrations and verifications whose retry loop is still running, not the attempts made
// for them.
size_t Listener::PendingRequests() const {
  std::lock_guard lk(activeMu_);
  return activeRequests_.size();
}

// ---------------------------------------------------------------- tasks

void Listener::spawn(std::function<void()> body) {
  // The task keeps the listener alive; every wait inside ends with the agent's context.
  auto self = shared_from_this();
  // The bodies capture a raw this, which stays valid only because self is held beside them until
  // the task ends. The crash callback takes just the log.
  runtime::Go([self, body = std::move(body)] { body(); },
              [log = log_](const std::exception_ptr& crash) { common::SendToSentry(crash, false, log); });
}

void Listener::onClientEvent(ClientEvent ev) {
  switch (ev) {
    case ClientEvent::Rebuilt:
      // The rebuild's caller may wait, unless it is a message handler on the dispatcher.
      if (client_->InDispatcher()) {
        spawn([this] { restoreSubscriptions(); });
      } else {
        // Running this inline means the code that asked for the rebuild gets control back with the
        // subscriptions already attempted.
        restoreSubscriptions();
      }
      return;
    case ClientEvent::SessionLost:
      // Restoring waits for acknowledgements, and the hook can run on the client's own thread, so
      // the work moves to a task.
      spawn([this] { restoreSubscriptions(); });
      return;
    case ClientEvent::CredentialsRefused:
      // Repeated refusals while a refresh is running are dropped, so one token request runs at a
      // time. Reset clears the flag on every way out of the task, early returns included;
      // otherwise later refusals would be ignored for good.
      if (refreshing_.exchange(true)) return;
      spawn([this] {
        struct Reset {
          std::atomic<bool>& f;
          ~Reset() { f = false; }
        } reset{refreshing_};
        if (ctx_.Done()) return;
        if (log_) log_->Warn().Msg("Брокер MQTT отклонил учётные данные, запрашиваем токен");
        auto token = tm_->GetToken();
        if (!token) {
          if (log_) log_->Error().Msgf("Ошибка получения токена: {}", token.error().Text());
          return;
        }
        // A false value is not an error: the client already uses this token and nothing was
        // rebuilt. Subscriptions are not touched here, since a rebuild reports itself through the
        // Rebuilt event.
        auto rebuilt = client_->EnsureCredentials(*token);
        if (!rebuilt) {
          if (log_) log_->Error().Msgf("❌ Ошибка подключения: {}", rebuilt.error().Text());
        }
      });
      return;
  }
}

// ---------------------------------------------------------------- window

std::vector<IncomingEntry> Listener::buildTable(const std::string& auid) {
  // One snapshot serves all entries, so the table never mixes handlers from two sets. An unset
  // handler still gets its topic subscribed, and its messages are logged and dropped on arrival.
  auto h = handlers();
  auto entry = [&](std::string_view service, std::string_view op, MessageHandler inner) {
    return IncomingEntry{IncomingTopic(auid, service, op), std::move(inner)};
  };
  return {
      entry(kServiceConfig, "config_import", h->SetConfig),
      entry(kServiceConfig, "config_export", h->GetConfig),
      entry(kServiceConfig, "config_template_export", h->GetConfigTemplate),
      entry(kServiceManagement, "register_app",
            responseHandlerWrapper<models::AppRegResponse>(std::string(bus::kAppCloudRegRegisterRetryRequest.Name),
                                                           h->BusinessAppRegResponse)),
      entry(kServiceManagement, "verify_app",
            responseHandlerWrapper<models::AppVerifyResponse>(std::string(bus::kAppCloudVerifyRetryRequest.Name),
                                                              h->BusinessAppVerifyResponse)),
      entry(kServiceUpdate, "connection_init", h->ConnectionResponse),
      entry(kServiceUpdate, "connection_stop", h->ConnectionStopResponse),
      entry(kServiceUpdate, "v1/push_update", h->BusinessAppUpdate),
  };
}

void Listener::onIncoming(const MessageHandler& handler, const Message& msg) {
  if (log_) {
    log_->Debug().Msgf("Получено сообщение из топика MQTT: {} ({} байт)", helpers::MaskTopic(msg.Topic),
                       msg.Payload.size());
  }
  if (auto c = extractComponents(msg.Topic); !c) {
    if (log_) log_->Warn().Msgf("Некорректный топик {}, сообщение отброшено: {}", helpers::MaskTopic(msg.Topic), c.error().Text());
    return;
  }
  if (!handler) {
    if (log_) {
      log_->Info().Msgf("Нет обработчика для топика {}, сообщение отброшено", helpers::MaskTopic(msg.Topic));
    }
    return;
  }
  handler(msg);
}

// Blocks the calling thread for the whole window, until Stop, another Start or the end of the
// agent's context cancels it.
void Listener::Start() {
  // Plain variables rather than a structured binding: lambdas below capture them.
  runtime::Context window = runtime::Context::Background();
  runtime::CancelFunc cancel;
  std::tie(window, cancel) = runtime::Context::WithCancel(ctx_);
  {
    std::lock_guard lk(mu_);
    if (windowCancel_) windowCancel_();  // an earlier Start still running ends now
    windowCancel_ = cancel;
  }
  auto finish = [&] {
    std::lock_guard lk(mu_);
    cancel();
    windowCancel_ = nullptr;
  };

  // Comes before the table is built, because the topics contain the AUID read from the token
  // source. On a first Start the table is still null, so a rebuild in this step restores nothing
  // and the topics are subscribed once, below.
  if (auto st = CheckTokenAndReconnect(); !st) {
    if (log_) log_->Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
    finish();
    return;
  }

  auto fresh = std::make_shared<const std::vector<IncomingEntry>>(buildTable(tm_->AUID()));
  {
    std::lock_guard lk(mu_);
    // Published before subscribing, so that a connection lost and restored during the subscribing
    // finds the table to restore from.
    table_ = fresh;
  }
  subscribeAll(*fresh, "Ошибка подписки на топик", "Успешно подписались на топик:");
  if (log_) log_->Info().Msg("Слушатель сообщений от облака запущен");

  // Skipped if the window was cancelled while subscribing. The hook runs on this thread, so the
  // wait below begins only after it returns.
  if (auto h = handlers(); h->OnWindowStart && !window.Done()) h->OnWindowStart(window);

  window.Wait();
  if (log_) log_->Info().Msg("Остановка слушателя сообщений от облака");
  finish();
}

void Listener::Stop() {
  {
    std::lock_guard lk(mu_);
    // Cancelling comes first, so Start is released even when the unsubscribing below is skipped or
    // times out.
    if (windowCancel_) windowCancel_();
  }
  auto t = table();
  if (!t) return;
  if (!client_->IsConnected()) {
    if (log_) log_->Debug().Msg("Клиент уже отключен, пропускаем отписку от топиков");
    return;
  }
  std::vector<std::string> topics;
  for (const auto& e : *t) topics.push_back(e.Topic);
  auto tok = client_->Unsubscribe(topics);
  std::optional<runtime::Error> err;
  if (!tok.WaitFor(timings_.subscribeWait)) {
    err = runtime::Error("таймаут ожидания отписки");
  } else {
    err = tok.Error();
  }
  if (!log_) return;
  if (err) {
    log_->Error().Msgf("Ошибка отписки от топиков: {}", err->Text());
  } else {
    log_->Debug().Msgf("Успешно отписались от {} топиков", topics.size());
  }
}

// ---------------------------------------------------------------- credentials

runtime::Status Listener::CheckTokenAndReconnect() {
  // The rebuild's event restores the subscriptions before this returns.
  return mqtt::CheckTokenAndReconnect(*client_, *tm_, log_, "listener");
}

// Subscribes every entry at QoS 0, then waits for each acknowledgement in turn and logs it with
// the given texts ("<failed> <topic>: <error>" / "<done> <topic>").
void Listener::subscribeAll(const std::vector<IncomingEntry>& entries, std::string_view failed,
                            std::string_view done) {
  // Every subscription is sent before the first wait, so acknowledgements can arrive in parallel.
  // The tokens keep pointers into entries, which must therefore outlive this call; the message
  // callbacks copy the handler and do not depend on it.
  std::weak_ptr<Listener> weak = weak_from_this();
  std::vector<std::pair<const IncomingEntry*, Token>> tokens;
  for (const auto& e : entries) {
    MessageHandler h = e.Handler;
    tokens.emplace_back(&e, client_->Subscribe(e.Topic, 0, [weak, h](const Message& m) {
      if (auto self = weak.lock()) self->onIncoming(h, m);
    }));
  }
  // One deadline for all acknowledgements: a client that lost its connection meanwhile never
  // completes them, and waiting for each in turn would hold the caller for minutes.
  const auto deadline = runtime::Clock::now() + timings_.subscribeWait;
  for (auto& [e, tok] : tokens) {
    std::optional<runtime::Error> err;
    // The time left is clamped at zero. With a subscribeWait of 10 s, an entry that takes 4 s
    // leaves 6 s for the rest; after the deadline, a zero wait still recognises an acknowledgement
    // that has already come.
    const auto left = std::max<Duration>(Duration::zero(), deadline - runtime::Clock::now());
    if (!tok.WaitFor(left)) {
      err = runtime::Error("таймаут ожидания подписки");
    } else {
      err = tok.Error();
    }
    if (!log_) continue;
    if (err) {
      log_->Error().Msgf("{} {}: {}", failed, helpers::MaskTopic(e->Topic), err->Text());
    } else {
      log_->Debug().Msgf("{} {}", done, helpers::MaskTopic(e->Topic));
    }
  }
}

// Before the first Start there is no table and nothing to restore. The local pointer keeps the
// entries alive while subscribeAll points into them.
void Listener::restoreSubscriptions() {
  auto t = table();
  if (!t) return;
  if (!client_->IsConnected()) {
    if (log_) log_->Warn().Msg("Клиент не подключен, пропускаем восстановление подписок");
    return;
  }
  if (log_) log_->Debug().Msg("Восстановление подписок после переподключения");
  subscribeAll(*t, "Ошибка восстановления подписки на топик", "Восстановлена подписка на топик:");
}

// ---------------------------------------------------------------- answers and retries

void Listener::deliverAnswer(const std::string& prefix, const std::vector<std::string>& ids, Answer answer) {
  // An answer may carry several ids; the first one with a waiting queue takes it and the rest are
  // not tried. If none is waiting, the answer is dropped here. A duplicate that arrives while the
  // first is unread is refused by the full queue.
  for (const auto& id : ids) {
    auto [ch, found] = pending_.Load(prefix + ":" + id);
    if (!found || !ch) continue;
    // Never blocks: capacity 1, and a closed queue (a wait that just ended) refuses it.
    (void)ch->TrySend(std::move(answer));
    return;
  }
}

template <class Record>
MessageHandler Listener::responseHandlerWrapper(std::string prefix, MessageHandler inner) {
  std::weak_ptr<Listener> weak = weak_from_this();
  return [weak, prefix = std::move(prefix), inner = std::move(inner)](const Message& msg) {
    auto self = weak.lock();
    if (!self) return;
    runtime::Result<Record> rec;
    if constexpr (std::is_same_v<Record, models::AppRegResponse>) {
      rec = models::DecodeAppRegResponse(msg.Payload);
    } else {
      rec = models::DecodeAppVerifyResponse(msg.Payload);
    }
    if (!rec) {
      // No request can be matched, but the inner handler still gives its answer for an
      // unreadable one (a verification waiter would otherwise wait for its time-out).
      if (self->log_) self->log_->Error().Msgf("Ошибка парсинга ответа в топкие {}: {}", prefix, rec.error().Text());
    } else {
      self->deliverAnswer(prefix, models::AnswerIDs(*rec), Answer(*rec));
    }
    if (inner) {
      inner(msg);
    } else if (self->log_) {
      self->log_->Info().Msgf("Нет обработчика для топика {}, сообщение отброшено", helpers::MaskTopic(msg.Topic));
    }
  };
}

// The template's body is in this source file, so both record types it supports are instantiated
// here.
template MessageHandler Listener::responseHandlerWrapper<models::AppRegResponse>(std::string, MessageHandler);
template MessageHandler Listener::responseHandlerWrapper<models::AppVerifyResponse>(std::string, MessageHandler);

// The returned handler blocks its caller until an answer comes or the agent's context ends; there
// is no limit on attempts. It holds the listener alive for that time.
AppHandler Listener::callHandlerWithRetry(AppHandler handler, std::string topic) {
  std::weak_ptr<Listener> weak = weak_from_this();
  return [weak, handler = std::move(handler), topic = std::move(topic)](const bus::BusinessApp& app) {
    auto self = weak.lock();
    if (!self) return;
    const std::string key = WaitKey(topic, app);
    {
      std::lock_guard lk(self->activeMu_);
      // insert reports false when the key is already present, so a second request for the same app
      // on the same topic is dropped while the first one waits.
      if (!self->activeRequests_.insert(key).second) {
        if (self->log_) {
          self->log_->Warn().Msgf("Запрос {} для приложения {} уже выполняется, пропускаем дублирующий запрос", topic,
                                  helpers::MaskText(key));
        }
        return;
      }
    }
    auto ch = std::make_shared<runtime::Chan<Answer>>(1);
    // Stored before the first attempt, so an answer that arrives while the handler is still
    // running is kept in the queue.
    self->pending_.Store(key, ch);
    // n starts at 0 and selects the pause: the first attempt waits retryPause(0), and if that
    // times out the handler is called again and waits retryPause(1).
    for (int n = 0;; ++n) {
      if (handler) handler(app);
      auto [answer, st] = ch->Recv(self->ctx_, self->timings_.retryPause(n));
      // Only a timeout leads to another attempt; an answer, an ended context or a closed queue
      // leaves the loop.
      if (st == runtime::ChanStatus::Ok || st != runtime::ChanStatus::Timeout) break;
      if (self->log_) self->log_->Error().Msgf("таймаут ожидания ответа в {}", topic);
    }
    // Removed before closing: a late answer finds no queue rather than a closed one.
    self->pending_.Delete(key);
    ch->Close();
    std::lock_guard lk(self->activeMu_);
    // The key is released last. If it were free before the Delete above, a new request could store
    // its queue and have it removed by this one.
    self->activeRequests_.erase(key);
  };
}

// ---------------------------------------------------------------- bus

void Listener::subscribeBus() {
  std::weak_ptr<Listener> weak = weak_from_this();
  // Each bus delivery goes to the handler set now; an unset one is logged and dropped.
  auto via = [weak](auto member, std::string_view topic) {
    return [weak, member, topic](auto rec) {
      auto self = weak.lock();
      if (!self) return;
      auto h = self->handlers();
      // h keeps this handler set alive while fn runs, even if SetHandlers replaces it meanwhile.
      const auto& fn = (*h).*member;
      if (fn) {
        fn(rec);
      } else if (self->log_) {
        self->log_->Debug().Msgf("Нет обработчика для {}, сообщение отброшено", topic);
      }
    };
  };
  using H = ListenerHandlers;
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAgentCloudConfigResponse,
                                    via(&H::ConfigResponse, bus::kAgentCloudConfigResponse.Name)));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAgentCloudConfigReportResponse,
                                    via(&H::ConfigReportResponse, bus::kAgentCloudConfigReportResponse.Name)));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAgentCloudTemplateResponse,
                                    via(&H::TemplateResponse, bus::kAgentCloudTemplateResponse.Name)));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAgentCloudConfigTemplateReportResponse,
                                    via(&H::TemplateReportResponse, bus::kAgentCloudConfigTemplateReportResponse.Name)));
  busSubs_.push_back(
      bus::SubscribeSync(*eb_, bus::kAppCloudTaskResponse, via(&H::StatusUpdate, bus::kAppCloudTaskResponse.Name)));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAppCloudRegRegisterRequest,
                                    via(&H::BusinessAppRegister, bus::kAppCloudRegRegisterRequest.Name)));
  busSubs_.push_back(
      bus::Subscribe(*eb_, bus::kAppCloudVerifyRequest, via(&H::BusinessAppVerify, bus::kAppCloudVerifyRequest.Name)));

  // Under the request retry: the handler is looked up at each attempt.
  auto current = [weak](AppHandler H::*member) {
    // With the handler unset, an attempt sends nothing and logs nothing, but the loop still waits
    // and tries again, so a handler set later is used at the next attempt.
    return [weak, member](const bus::BusinessApp& app) {
      if (auto self = weak.lock()) {
        auto h = self->handlers();
        if (const auto& fn = (*h).*member) fn(app);
      }
    };
  };
  // Uses the same handler as the plain registration request above, but repeats it until answered.
  // The name passed here is the prefix that buildTable gives to the register_app entry, and the
  // two must stay equal.
  auto regRetry = callHandlerWithRetry(current(&H::BusinessAppRegister),
                                       std::string(bus::kAppCloudRegRegisterRetryRequest.Name));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAppCloudRegRegisterRetryRequest, regRetry));
  auto verifyRetry =
      callHandlerWithRetry(current(&H::BusinessAppVerify), std::string(bus::kAppCloudVerifyRetryRequest.Name));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAppCloudVerifyRetryRequest, verifyRetry));

  busSubs_.push_back(bus::Subscribe(*eb_, bus::kCloudAppVerifyError,
                                    via(&H::BusinessAppErrorRegister, bus::kCloudAppVerifyError.Name)));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAppCloudConnInitRequest,
                                    via(&H::ConnectionInit, bus::kAppCloudConnInitRequest.Name)));
  busSubs_.push_back(bus::Subscribe(*eb_, bus::kAppCloudConnCloseRequest,
                                    via(&H::ConnectionStop, bus::kAppCloudConnCloseRequest.Name)));
}

}  // namespace agent::client::mqtt
