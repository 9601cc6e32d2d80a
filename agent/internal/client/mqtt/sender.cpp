/*
 * Sends the static and dynamic statistics over MQTT from one background thread per window. Start
 * cancels and joins the earlier thread, then spawns run, which asks for the interval settings over
 * the bus and waits for the nearer of two deadlines or a signal in the trigger channel. Timers and
 * signals both go through send and sendOnce, which build the payload, check the link and the
 * token, and publish. The mutex covers the thread, its cancel function and the subscription. The
 * trigger channel outlives the windows, so a signal offered between them waits for the next Start.
 */
#include "agent/internal/client/mqtt/sender.h"

#include <algorithm>

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/stat/stat.h"
#include "agent/internal/client/mqtt/topics.h"
#include "agent/internal/common/sentry.h"
#include "agent/internal/config/config.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/helpers/queue/jitter.h"
#include "agent/pkg/runtime/memory.h"
#include "agent/pkg/runtime/task.h"

namespace agent::client::mqtt {

std::string StaticTopic(std::string_view auid) { return OutgoingTopic(kServiceStats, auid, "static"); }
std::string DynamicTopic(std::string_view auid) { return OutgoingTopic(kServiceStats, auid, "dynamic"); }

std::shared_ptr<Sender> NewSender(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                  std::shared_ptr<Client> client, std::shared_ptr<ITokenSource> tm,
                                  logger::LoggerPtr log, std::string clientType,
                                  std::shared_ptr<runtime::Chan<bool>> trigger, SenderTimings timings,
                                  SenderPayloads payloads) {
  // make_shared cannot reach the private constructor, while this friend can. A shared_ptr must own
  // the object before Start, which relies on weak_from_this.
  std::shared_ptr<Sender> s(new Sender());
  s->ctx_ = std::move(ctx);
  s->eb_ = std::move(eb);
  s->client_ = std::move(client);
  s->tm_ = std::move(tm);
  // Copied, not moved: the default payload builders below still capture log.
  s->log_ = log;
  s->clientType_ = std::move(clientType);
  s->statsTrigger_ = trigger ? std::move(trigger) : std::make_shared<runtime::Chan<bool>>(1);
  if (!timings.random) timings.random = runtime::SystemRandom();
  s->timings_ = std::move(timings);
  if (!payloads.Static) {
    payloads.Static = [log](const runtime::Context& c, const std::string& auid, const std::string& app) {
      return stat::GetStaticData(c, auid, app, log);
    };
  }
  if (!payloads.Dynamic) {
    payloads.Dynamic = [log](const std::string& auid, const std::string& app) {
      return stat::GetDynamicData(auid, app, log);
    };
  }
  if (!payloads.Release) payloads.Release = [] { (void)runtime::ReleaseFreedMemory(); };
  s->payloads_ = std::move(payloads);
  return s;
}

// Cancelling comes before the join, or the loop would go on waiting for its next deadline. The
// thread works on a raw this, so it has to end before the members are destroyed.
Sender::~Sender() {
  std::lock_guard lk(mu_);
  if (windowCancel_) windowCancel_();
  if (task_.joinable()) task_.join();
  if (triggerSub_) (void)bus::Unsubscribe(*eb_, triggerSub_);
}

void Sender::Start() {
  std::lock_guard lk(mu_);
  if (!subscribed_) {
    subscribed_ = true;
    // A shared_ptr in the handler would let the subscription keep the Sender alive, and the
    // destructor that unsubscribes would not run.
    std::weak_ptr<Sender> weak = weak_from_this();
    triggerSub_ = bus::Subscribe(*eb_, bus::kAppAppStatisticsWrite, [weak](const bus::IDRequest& req) {
      auto self = weak.lock();
      if (!self) return;
      if (self->log_) {
        self->log_->Debug().Msgf("Получен сигнал немедленной отправки статистики для AppUID={}",
                                 helpers::MaskText(req.ID));
      }
      // A signal offered while one is pending means the same: dropped, never waited for.
      (void)self->statsTrigger_->TrySend(true);
    });
  }
  // A restarted window: the earlier window's task ends first.
  if (windowCancel_) windowCancel_();
  // Assigning to a joinable std::thread calls std::terminate, and two tasks would compete for the
  // same signals. The join runs under mu_, so code on the task's thread must not take mu_ or call
  // Start or Stop.
  if (task_.joinable()) task_.join();
  auto [window, cancel] = runtime::Context::WithCancel(ctx_);
  windowCancel_ = cancel;
  task_ = runtime::Spawn([this, window = window] { run(window); },
                         [log = log_](const std::exception_ptr& crash) { common::SendToSentry(crash, false, log); });
}

// Returns after the task has ended, so it may wait for a sending in progress. The subscription
// stays, and a second Stop finds nothing to cancel or join.
void Sender::Stop() {
  std::lock_guard lk(mu_);
  if (windowCancel_) windowCancel_();
  windowCancel_ = nullptr;
  if (task_.joinable()) task_.join();
}

// With the default first dynamic period, 60 s to 1800 s, the random part spans 1740 s.
Duration Sender::draw(Duration lower, Duration upper) {
  const Duration bounds[] = {lower, upper};
  return helpers::queue::JitterDurationOf(bounds, *timings_.random);
}

void Sender::run(const runtime::Context& window) {
  // The call is not given the window, so a Stop meanwhile waits for the answer or the end of
  // settingsWait.
  auto cfg = bus::CallWithResponse(
      *eb_, bus::kAppAppCnfRequest, bus::kAppAppCngResponse, [](const std::string&) { return bus::InnerConfig{}; },
      timings_.settingsWait);
  // Without settings the task ends for this window: no deadline is set, and signals stay in the
  // channel until a later Start.
  if (!cfg || !cfg->Config) {
    if (log_) {
      auto e = log_->Error();
      if (!cfg) e.Err(cfg.error());
      e.Msg("Не удалось получить конфигурации агента");
    }
    return;
  }
  // A setting of 0 or less would draw from [0, max): the default interval stands in.
  Duration staticTimeout = cfg->Config->StaticTimeout > 0 ? cfg->Config->StaticTimeout * timings_.settingsUnit
                                                          : timings_.defaultStatic;
  Duration dynamicTimeout = cfg->Config->DynamicTimeout > 0 ? cfg->Config->DynamicTimeout * timings_.settingsUnit
                                                            : timings_.defaultDynamic;

  auto now = runtime::Clock::now();
  auto staticAt = now + draw(timings_.staticFirstMin, timings_.staticMax);
  auto dynamicAt = now + draw(timings_.dynamicFirstMin, timings_.dynamicMax);

  // The next period after a sending: the interval when it went out, the failure pause otherwise
  // (also when it failed before publishing, so one outage does not end statistics).
  auto next = [&](const SendResult& r, Duration interval, Duration max) {
    // A publish that was attempted and failed also has published set, so err must be checked too.
    if (r.published && !r.err) return draw(interval, max);
    return draw(timings_.failurePause, timings_.failurePause);
  };

  for (;;) {
    now = runtime::Clock::now();
    auto due = std::min(staticAt, dynamicAt);
    // A deadline that passed during a sending gives a wait of zero instead of a negative one.
    Duration wait = due > now ? Duration(due - now) : Duration::zero();
    auto [sig, st] = statsTrigger_->Recv(window, wait);
    if (st == runtime::ChanStatus::Canceled || st == runtime::ChanStatus::Closed || window.Done()) return;
    if (st == runtime::ChanStatus::Ok) {
      // Both deadlines stay as they were, so a requested sending neither postpones nor replaces a
      // timed one.
      triggered(window);
      continue;
    }
    now = runtime::Clock::now();
    if (now >= dynamicAt) {
      auto r = send(window, Kind::Dynamic);
      // The period counts from the end of the sending, not from the missed deadline, so a slow
      // sending causes no burst of overdue ones.
      dynamicAt = runtime::Clock::now() + next(r, dynamicTimeout, timings_.dynamicMax);
    }
    // A window that ended during the dynamic sending must not go on to build the static inventory.
    if (window.Done()) return;
    // Uses the time read before the dynamic sending; a static deadline passed since then is met in
    // the next round.
    if (now >= staticAt) {
      auto r = send(window, Kind::Static);
      staticAt = runtime::Clock::now() + next(r, staticTimeout, timings_.staticMax);
    }
  }
}

// The dynamic sending is tried even when the static one failed, but one failure is enough to
// withhold the confirmation.
void Sender::triggered(const runtime::Context& window) {
  auto s = send(window, Kind::Static);
  auto d = send(window, Kind::Dynamic);
  if (!s.published || s.err || !d.published || d.err) {
    if (log_) log_->Warn().Msg("Подтверждение не отправлено: публикация статов завершилась с ошибками");
    return;
  }
  if (log_) log_->Debug().Msg("Отправка подтверждения об отправке static+dynamic");
  // Carries the token source's AppUID, not the ID of the request, which the channel's bool does
  // not hold.
  bus::Publish(*eb_, bus::kAgentAppStatisticsAck, bus::IDRequest{tm_->AppUID()});
}

runtime::Status Sender::CheckTokenAndReconnect() {
  // The mqtt:: qualifier is needed: the plain name would find this member and hide the free
  // function.
  return mqtt::CheckTokenAndReconnect(*client_, *tm_, log_, "sender");
}

// Kept apart from sendOnce because the payload is a local there: it is freed on return, and only
// then can Release give its memory back. This runs after failed static sendings as well.
Sender::SendResult Sender::send(const runtime::Context& ctx, Kind kind) {
  auto r = sendOnce(ctx, kind);
  if (kind == Kind::Static) payloads_.Release();
  return r;
}

Sender::SendResult Sender::sendOnce(const runtime::Context& ctx, Kind kind) {
  const std::string_view name = kind == Kind::Static ? "static" : "dynamic";
  const std::string auid = tm_->AUID();
  const std::string app = tm_->AppUID();
  auto payload = kind == Kind::Static ? payloads_.Static(ctx, auid, app) : payloads_.Dynamic(auid, app);
  if (!payload) {
    if (log_) log_->Error().Msgf("Ошибка формирования {} статистики: {}", name, payload.error().Text());
    return {false, payload.error()};
  }
  // Leaves before the token check, so a sending on a dropped link starts no reconnect of its own.
  if (!client_->IsConnected()) {
    if (log_) log_->Warn().Msgf("MQTT отключен (сон/переподключение): {} не отправлена", name);
    return {false, runtime::Error("MQTT отключен")};
  }
  if (auto st = CheckTokenAndReconnect(); !st) {
    if (log_) log_->Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
    return {false, st.error()};
  }
  if (log_) log_->Debug().Msgf("Отправка статистики в {}", name);
  const std::string topic = kind == Kind::Static ? StaticTopic(auid) : DynamicTopic(auid);
  // QoS 0 has no broker acknowledgement, so success means the client took the message, not that it
  // arrived.
  if (auto st = client_->Publish(topic, 0, false, *payload); !st) {
    if (log_) log_->Error().Msgf("Ошибка отправки в {} {} данных {}", clientType_, name, st.error().Text());
    return {true, st.error()};
  }
  return {true, std::nullopt};
}

}  // namespace agent::client::mqtt
