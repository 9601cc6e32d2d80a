/*
 * Obtains, stores and hands out the agent's credentials, and polls the platform for its connection
 * schedule. Init loads the secret, then the AUID and token, then the application identifier, and
 * registers the agent when the AUID or token is missing; the secret comes first because
 * registration sends it. GetToken serves the cached token or replaces it through refresh, whose
 * answer also updates the stored schedule and can shorten the poller's sleep. The poller is a
 * single thread, started at most once per manager. mu_ guards the token and idMu_ the identifiers;
 * where both are held, mu_ is taken first.
 */
#include "agent/internal/client/rest/auth/token_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <qor/build_info.h>

#include "agent/internal/bus/topics.h"
#include "agent/pkg/helpers/describe.h"
#include "agent/pkg/runtime/text.h"
#include "agent/pkg/runtime/task.h"

namespace agent::client::rest::auth {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The Go type names of stored values, for the unexpected-type line.
std::string typeName(const nlohmann::json& v) {
  // Signed and unsigned integers share one name because readInt64FromBolt turns both into int64.
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::number_float: return "float64";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "int64";
    default: return "string";
  }
}

// A whole number of seconds from a stored float, kept inside int64 (NaN: none).
std::optional<int64_t> truncateFloat(double d) {
  // NaN compares false with both limits below, so without this test it would reach the cast.
  if (std::isnan(d)) return std::nullopt;
  // The limit sits just under 2^63 (about 9.223e18), because casting a double outside int64 is
  // undefined. So 12.7 becomes 12 and 1e300 becomes the int64 maximum.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

TokenManager::TokenManager(runtime::Context ctx, std::shared_ptr<IClient> client, std::shared_ptr<bus::EventBus> eb,
                           logger::LoggerPtr log)
    : TokenManager(std::move(ctx), std::move(client), std::move(eb), std::move(log), Timings{}) {}

// Each channel holds one element, which is what lets a signal stand for "pending" and lets
// offerSleep keep just the latest duration. No thread starts here; the poller waits for
// StartTimeoutPollingOnStart or a registration.
TokenManager::TokenManager(runtime::Context ctx, std::shared_ptr<IClient> client, std::shared_ptr<bus::EventBus> eb,
                           logger::LoggerPtr log, Timings timings)
    : ctx_(ctx), clientREST_(std::move(client)), eb_(std::move(eb)), log_(std::move(log)), t_(std::move(timings)),
      sleepResetCh_(std::make_unique<runtime::Chan<Duration>>(1)), timeoutChangedCh_(std::make_unique<SignalChan>(1)),
      ttlCh_(std::make_unique<SignalChan>(1)) {
  // Our own child context, so that destroying the manager ends its poller even while the
  // agent runs on.
  std::tie(ctx_, cancel_) = runtime::Context::WithCancel(ctx);
  // Fills whatever the caller left empty or null in the timings, so the other methods use these
  // sources without checking them.
  if (t_.version.empty()) t_.version = qor::build::kAgentVersion;
  if (!t_.secrets) t_.secrets = helpers::SystemRandom();
  if (!t_.time) t_.time = runtime::SystemTime();
  if (!t_.random) t_.random = runtime::SystemRandom();
}

// Cancelling first wakes the poller from its sleep, and the join then keeps the channels and
// mutexes alive until the thread has left them. The thread is not joinable when no poller was
// started.
TokenManager::~TokenManager() {
  cancel_();
  if (poller_.joinable()) poller_.join();
}

// ---- Identifiers ----

std::string TokenManager::AUID() const {
  std::lock_guard lk(idMu_);
  return auid_;
}
std::string TokenManager::AppUID() const {
  std::lock_guard lk(idMu_);
  return appUID_;
}
void TokenManager::SetAppUID(std::string appUID) {
  std::lock_guard lk(idMu_);
  appUID_ = std::move(appUID);
}
std::string TokenManager::SessionID() const {
  std::lock_guard lk(idMu_);
  return sessionID_;
}

// ---- Signals ----

void TokenManager::SetTimeoutChannel() { (void)timeoutChangedCh_->TrySend(Signal{}); }
void TokenManager::SetTTLChannel() { (void)ttlCh_->TrySend(Signal{}); }

// ---- Parameters ----

TokenManager::ParamRead TokenManager::readParam(std::string_view key) const {
  // Sorts one bus read into four outcomes that callers must keep apart: no answer within
  // paramTimeout (Failed), an answer carrying a read error (Unreadable), no value (Missing) and a
  // value (Found). The err field is set for the first two.
  ParamRead out;
  auto answer = bus::CallWithResponse(
      *eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](const std::string&) { return bus::Param{.Key = std::string(key)}; }, t_.paramTimeout);
  if (!answer) {
    out.state = ReadState::Failed;
    out.err = answer.error();
    return out;
  }
  if (!answer->ReadError.empty()) {
    out.state = ReadState::Unreadable;
    out.err = runtime::Error(answer->ReadError);
    return out;
  }
  out.value = std::move(answer->Value);
  // The data service answers a missing key with the empty string.
  bool empty = out.value.is_null() || (out.value.is_string() && out.value.get_ref<const std::string&>().empty());
  out.state = empty ? ReadState::Missing : ReadState::Found;
  return out;
}

// Gives nullopt for a missing, unreadable or failed read alike, so callers comparing with a new
// value treat all three as "different" and write.
std::optional<int64_t> TokenManager::readInt64FromBolt(std::string_view key) const {
  auto r = readParam(key);
  if (r.state != ReadState::Found) return std::nullopt;
  const auto& v = r.value;
  if (v.is_number_integer()) {
    // is_number_integer is also true for unsigned values, so these are split off here and capped
    // at the int64 maximum instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) return truncateFloat(v.get<double>());
  // Text is not parsed, even if it holds digits, and is passed over without the debug line.
  if (v.is_string()) return std::nullopt;
  log_->Debug().Msgf("Неожиданный тип значения в хранилище для {}: {}", key, typeName(v));
  return std::nullopt;
}

std::optional<std::string> TokenManager::readStringFromBolt(std::string_view key) const {
  auto r = readParam(key);
  if (r.state != ReadState::Found) return std::nullopt;
  const auto& v = r.value;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return runtime::FormatFloat(v.get<double>());
  // Unsigned goes before the general integer test, which would accept it too and read it as
  // signed.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  log_->Debug().Msgf("Неожиданный тип значения в хранилище для {}: {}", key, typeName(v));
  return std::nullopt;
}

void TokenManager::writeParam(std::string_view key, nlohmann::json value) const {
  bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{.Key = std::string(key), .Value = std::move(value)});
}

// A credential: a stored text, absent, or there but unreadable (never taken for absent).
runtime::Result<std::string> TokenManager::readCredential(std::string_view key, Stored& state) const {
  // The caller must look at the result before the state: on a failed read or a wrong type the
  // state is left as it was passed in. Unreadable comes back as an empty string with success, so
  // each caller decides how serious it is.
  auto r = readParam(key);
  switch (r.state) {
    case ReadState::Failed:
      log_->Error().Err(*r.err).Msg("Не удалось получить ответ от хранилища ключей");
      return runtime::Fail(*r.err);
    case ReadState::Unreadable:
      log_->Error().Err(*r.err).Msgf("Не удалось прочитать сохранённый параметр {}", key);
      state = Stored::Unreadable;
      return std::string();
    case ReadState::Missing:
      state = Stored::Missing;
      return std::string();
    case ReadState::Found:
      break;
  }
  if (!r.value.is_string()) {
    return runtime::Fail(fmt::format("параметр {} в хранилище имеет неверный тип: {}", key, typeName(r.value)));
  }
  state = Stored::Present;
  return r.value.get<std::string>();
}

// ---- Init ----

runtime::Status TokenManager::Init() {
  // The session identifier is made anew on each Init and is not written to the store. It must
  // exist before initAUIDAndToken, since a registration sends it.
  auto session = helpers::GenerateBase36Token(t_.secrets);
  if (!session) return runtime::Fail(session.error());
  {
    std::lock_guard lk(idMu_);
    sessionID_ = *session;
  }
  if (auto st = initSecret(); !st) return st;
  if (auto st = initAUIDAndToken(); !st) return st;
  return initAppUID();
}

// Loads the secret, or makes and stores one when none exists. Later registration and refresh
// requests take it from secret_.
runtime::Status TokenManager::initSecret() {
  Stored state = Stored::Missing;
  auto secret = readCredential(kParamSecret, state);
  if (!secret) return runtime::Fail(secret.error());
  if (state == Stored::Unreadable) {
    // A new secret would lock the agent out of its own registration for good.
    return runtime::Fail("секрет агента в хранилище не читается");
  }
  if (state == Stored::Missing) {
    auto made = helpers::GenerateBase62Token(t_.secrets);
    if (!made) log_->Panic().Msgf("Ошибка создания секрета: {}", made.error());
    writeParam(kParamSecret, *made);
    secret = *made;
  }
  std::lock_guard lk(idMu_);
  secret_ = *secret;
  return runtime::Ok();
}

// Uses the stored pair when possible and registers otherwise. Nothing is taken into the members
// until both reads have passed, so a failed token read leaves auid_ and currentToken_ untouched.
runtime::Status TokenManager::initAUIDAndToken() {
  Stored auidState = Stored::Missing;
  auto auid = readCredential(kParamAUID, auidState);
  if (!auid) return runtime::Fail(auid.error());
  if (auidState == Stored::Unreadable) return runtime::Fail("идентификатор агента в хранилище не читается");
  Stored tokenState = Stored::Missing;
  auto token = readCredential(kParamToken, tokenState);
  if (!token) return runtime::Fail(token.error());

  // An unreadable token still counts as a known agent, because the AUID and secret are enough to
  // refresh it. A token that is missing leads to a new registration even when an AUID is stored.
  if (auidState == Stored::Present && tokenState != Stored::Missing) {
    {
      std::lock_guard lk(idMu_);
      auid_ = *auid;
    }
    std::lock_guard lk(mu_);
    // An unreadable token stays empty here; GetToken refreshes it like an expiring one.
    currentToken_ = *token;
    return runtime::Ok();
  }
  return registerAgent();
}

// Registers under a temporary identifier, then stores the answer and adopts its AUID and token. On
// failure nothing is written, so a later Init starts again from the same stored state.
runtime::Status TokenManager::registerAgent() {
  auto temp = newIdentifier();
  if (!temp) log_->Panic().Msg("Ошибка создания идентификатора");
  CredsNewRequest req;
  req.AUID = *temp;
  req.Version = t_.version;
  {
    std::lock_guard lk(idMu_);
    req.Secret = secret_;
    req.AgentSessionID = sessionID_;
  }
  // The random wait spreads out agents that start together; if the context ends during it, no
  // request is sent.
  if (!waitJitter(t_.registrationJitter)) return runtime::Fail(*ctx_.Err());
  auto creds = clientREST_->GetNewCreds(ctx_, req);
  if (!creds) {
    log_->Error().Msgf("Ошибка регистрации нового агента: {}", creds.error());
    return runtime::Fail(creds.error());
  }
  writeParam(kParamAUID, creds->AUID);
  writeParam(kParamToken, creds->Token);
  writeParam(kParamNextConnection, creds->NextConnection);
  writeParam(kParamNextTimeoutUpdate, creds->NextTimeoutUpdate);
  writeParam(kParamConnectionTTL, creds->ConnectionTTL);
  writeParam(kParamMqttURL, creds->MqttURL);
  {
    std::lock_guard lk(idMu_);
    auid_ = creds->AUID;
  }
  {
    std::lock_guard lk(mu_);
    currentToken_ = creds->Token;
  }
  Duration first = pollWait(creds->NextTimeoutUpdate);
  // If StartTimeoutPollingOnStart already started the poller, this does nothing, and the running
  // thread picks up the new AUID through AUID() at its next poll.
  std::call_once(timeoutUpdaterOnce_, [&] {
    log_->Info().Msgf("Запуск опроса таймаутов с задержкой {}", runtime::FormatDuration(first));
    startTimeoutUpdater(first);
  });
  return runtime::Ok();
}

// Takes the stored application identifier, turning a non-string value into text. The temporary one
// used in its place is kept in memory only and lasts until SetAppUID replaces it.
runtime::Status TokenManager::initAppUID() {
  auto r = readParam(kParamAppUID);
  if (r.state == ReadState::Failed) {
    log_->Error().Err(*r.err).Msg("Не удалось получить ответ от хранилища ключей");
    return runtime::Fail(*r.err);
  }
  std::string app;
  if (r.state == ReadState::Found) app = r.value.is_string() ? r.value.get<std::string>() : helpers::NaturalText(r.value);
  if (app.empty()) {
    auto temp = newIdentifier();
    if (!temp) log_->Panic().Msgf("Ошибка создания временного идентификатора приложения: {}", temp.error());
    app = *temp;
  }
  std::lock_guard lk(idMu_);
  appUID_ = app;
  return runtime::Ok();
}

runtime::Result<std::string> TokenManager::newIdentifier() const {
  auto id = helpers::GenerateBase36Token(t_.secrets);
  if (!id) return runtime::Fail(id.error());
  return "temp_" + *id;
}

// ---- Tokens ----

runtime::Result<std::string> TokenManager::GetToken() {
  // Held through the jitter wait and the request, so concurrent callers wait here and then find
  // the fresh token instead of refreshing again. The identifiers stay readable meanwhile, as they
  // have their own lock.
  std::lock_guard lk(mu_);
  // Empty when the stored token was unreadable; the checks are skipped and the refresh follows
  // directly.
  if (!currentToken_.empty()) {
    auto info = GetJWTTimeInfo(currentToken_);
    if (!info) {
      // A token we cannot read is replaced, not kept failing every caller.
      log_->Warn().Msgf("ошибка проверки токена: {}", info.error());
    } else if (!info->ExpiresAt) {
      // Remembering the token, not just a flag, gives one warning per token: a different one
      // without an expiry is reported again.
      if (warnedToken_ != currentToken_) {
        warnedToken_ = currentToken_;
        log_->Warn().Msg("Токен без срока действия (exp): используется без обновления");
      }
      return currentToken_;
    } else if (*info->ExpiresAt - t_.time->Wall() > t_.refreshMargin) {
      return currentToken_;
    }
  }
  // A failed refresh leaves currentToken_ as it was, so the next call tries again.
  auto token = refresh();
  if (!token) return runtime::Fail(runtime::Error::Wrap("не удалось обновить токен: {}", token.error()));
  writeParam(kParamToken, *token);
  currentToken_ = *token;
  return *token;
}

// Caller holds mu_.
runtime::Result<std::string> TokenManager::refresh() {
  // The full bound applies when the expiry is unknown. Otherwise it is the time left minus the
  // margin, and a negative result also falls back to the full bound: 9 s left gives 9 - 10 = -1 s,
  // hence 30 s with the defaults.
  Duration bound = t_.refreshJitterMax;
  if (auto info = GetJWTTimeInfo(currentToken_); info && info->ExpiresAt) {
    bound = duration_cast<Duration>(*info->ExpiresAt - t_.time->Wall()) - t_.refreshMargin;
    if (bound < Duration::zero() || bound > t_.refreshJitterMax) bound = t_.refreshJitterMax;
  }
  CredsUpdateRequest req;
  {
    std::lock_guard lk(idMu_);
    req.AUID = auid_;
    req.Secret = secret_;
    req.AgentSessionID = sessionID_;
  }
  // Possible when GetToken is called before an Init has succeeded; no wait or request is spent on
  // it.
  if (req.AUID.empty()) return runtime::Fail("агент не зарегистрирован");
  if (!waitJitter(bound)) return runtime::Fail(*ctx_.Err());
  auto creds = clientREST_->GetUpdateCreds(ctx_, req);
  if (!creds) return runtime::Fail(creds.error());
  applySchedule(*creds);
  return creds->Token;
}

// ---- Schedule ----

Duration TokenManager::pollWait(int64_t seconds) const {
  // Zero or less means no usable schedule. The cap before the multiplication bounds the product:
  // with a 1 s unit, 20 gives 20 s.
  if (seconds <= 0) return t_.pollFallback;
  return t_.scheduleUnit * std::min(seconds, kMaxScheduleSeconds);
}

Duration TokenManager::jitter(Duration bound) const {
  if (bound <= Duration::zero()) return Duration::zero();
  return Duration(t_.random->Below(bound.count()));
}

bool TokenManager::waitJitter(Duration bound) const {
  Duration d = jitter(bound);
  // With nothing to wait for, the context is still checked, so an ended one stops the caller
  // before its request.
  if (d <= Duration::zero()) return !ctx_.Done();
  return !ctx_.WaitFor(d);
}

// Writes just the values that differ from the stored ones. Runs under mu_ through GetToken, which
// makes it the single sender on sleepResetCh_.
void TokenManager::applySchedule(const TimeoutResponse& t) {
  for (auto [key, value] : {std::pair{kParamNextConnection, t.NextConnection}, std::pair{kParamConnectionTTL, t.ConnectionTTL}}) {
    auto stored = readInt64FromBolt(key);
    if (!stored || *stored != value) writeParam(key, value);
  }
  auto url = readStringFromBolt(kParamMqttURL);
  if (!url || url->empty() || *url != t.MqttURL) writeParam(kParamMqttURL, t.MqttURL);
  auto stored = readInt64FromBolt(kParamNextTimeoutUpdate);
  // An unchanged interval leaves the poller's current sleep alone; resetting it on each refresh
  // would keep pushing the next poll back.
  if (stored && *stored == t.NextTimeoutUpdate) return;
  writeParam(kParamNextTimeoutUpdate, t.NextTimeoutUpdate);
  offerSleep(pollWait(t.NextTimeoutUpdate));
}

void TokenManager::offerSleep(Duration d) {
  // When an older duration is still waiting, it is taken out and replaced, so the poller sees the
  // latest. If the poller takes it first, the second send simply finds room.
  if (sleepResetCh_->TrySend(d)) return;
  (void)sleepResetCh_->TryRecv();
  (void)sleepResetCh_->TrySend(d);
}

// A stored interval is waited out first, an AUID alone leads to an immediate poll, and with
// neither the start is left to registerAgent.
void TokenManager::StartTimeoutPollingOnStart() {
  if (auto next = readInt64FromBolt(kParamNextTimeoutUpdate); next && *next > 0) {
    int64_t s = std::min(*next, kMaxScheduleSeconds);
    startPollerOnce(pollWait(s), fmt::format("Запуск опроса таймаутов с задержкой {}s (из хранилища)", s));
    return;
  }
  auto r = readParam(kParamAUID);
  if (r.state == ReadState::Failed || r.state == ReadState::Unreadable) {
    log_->Info().Msg("Не найден next_timeout_update и auid, опрос таймаутов будет запущен после регистрации");
    return;
  }
  if (r.state == ReadState::Found && r.value.is_string()) {
    {
      std::lock_guard lk(idMu_);
      // Set before the thread starts, because Init may not have run yet and the first poll reads
      // the AUID at once.
      auid_ = r.value.get<std::string>();
    }
    startPollerOnce(Duration::zero(), "Запуск опроса таймаутов");
    return;
  }
  log_->Info().Msg("auid пуст, опрос таймаутов будет запущен после регистрации");
}

void TokenManager::startPollerOnce(Duration firstWait, const std::string& line) {
  std::call_once(timeoutUpdaterOnce_, [&] {
    log_->Info().Msg(line);
    startTimeoutUpdater(firstWait);
  });
}

void TokenManager::startTimeoutUpdater(Duration firstWait) {
  // The crash handler holds its own copy of the logger and does not touch the manager.
  poller_ = runtime::Spawn([this, firstWait] { pollLoop(firstWait); },
                           [log = log_](const std::exception_ptr& crash) {
                             log->Error().Msgf("Сбой опроса таймаутов: {}", runtime::CrashText(crash));
                           });
}

// Polls until the context ends. A failed or empty answer changes nothing in the store and is
// retried after pollFallback.
void TokenManager::pollLoop(Duration firstWait) {
  if (!sleepWithContext(firstWait)) return;
  while (!ctx_.Done()) {
    std::string auid = AUID();
    runtime::Result<TimeoutResponse> resp = auid.empty()
                                                ? runtime::Result<TimeoutResponse>(runtime::Fail("агент не зарегистрирован"))
                                                : clientREST_->GetTimeout(ctx_, auid);
    // An error caused by the context ending is not reported as a failed poll.
    if (ctx_.Done()) break;
    if (!resp) {
      log_->Warn().Msgf("Ошибка запроса таймаутов: {}", resp.error());
      if (!sleepWithContext(t_.pollFallback)) return;
      continue;
    }
    if (resp->Empty()) {
      log_->Warn().Msg("Пустой ответ при запросе таймаутов");
      if (!sleepWithContext(t_.pollFallback)) return;
      continue;
    }
    // The old values must be read before the writes below, since wasUnusable compares against
    // them. The signal thus marks the change from no usable schedule to a usable one, not each
    // poll.
    auto prevNext = readInt64FromBolt(kParamNextConnection);
    auto prevTTL = readInt64FromBolt(kParamConnectionTTL);
    if (!prevNext || *prevNext != resp->NextConnection) writeParam(kParamNextConnection, resp->NextConnection);
    if (!prevTTL || *prevTTL != resp->ConnectionTTL) writeParam(kParamConnectionTTL, resp->ConnectionTTL);
    auto prevUpdate = readInt64FromBolt(kParamNextTimeoutUpdate);
    if (!prevUpdate || *prevUpdate != resp->NextTimeoutUpdate) {
      writeParam(kParamNextTimeoutUpdate, resp->NextTimeoutUpdate);
    }
    bool wasUnusable = !prevNext || *prevNext == 0 || !prevTTL || *prevTTL == 0;
    if (wasUnusable && resp->NextConnection > 0 && resp->ConnectionTTL > 0) {
      log_->Info().Msg("Установлен таймаут соединения");
      SetTimeoutChannel();
    }
    if (!sleepWithContext(pollWait(resp->NextTimeoutUpdate))) return;
  }
  log_->Info().Msg("Обновление таймаутов остановлено");
}

// Sleeps until a deadline that a duration from offerSleep replaces, counted from its arrival: 60 s
// reset to 3 s after 10 s ends 13 s in. True means the time ran out, false that the context ended.
bool TokenManager::sleepWithContext(Duration d) {
  auto until = runtime::Clock::now() + std::max(d, Duration::zero());
  for (;;) {
    auto left = until - runtime::Clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    auto [v, st] = sleepResetCh_->Recv(ctx_, left);
    if (st == runtime::ChanStatus::Ok && v) {
      until = runtime::Clock::now() + std::max(*v, Duration::zero());
      continue;
    }
    if (st == runtime::ChanStatus::Timeout) return true;
    return false;  // the context ended (the channel is never closed)
  }
}

}  // namespace agent::client::rest::auth
