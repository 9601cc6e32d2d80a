/*
 * Makes the unary calls to the agent under a time limit, turns their failures into coded errors,
 * and watches the agent through a ping stream. Two tasks share lastPongTime: the ping task renews
 * it on each answer, and the watchdog compares it with the allowed silence, restarts the agent's
 * service when it is exceeded and then restarts the ping. Because the watchdog can start a new
 * ping, it has to be stopped before the ping. Each task is run by a start method, ended through
 * its context and joined by the matching stop method.
 */
#include "updater/internal/client/grpc/agent/client.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agent/internal/common/sentry.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/proto/updater_agent/text_form.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/pkg/helpers/service.h"

namespace updater::agentclient {

using agent::runtime::Context;
using agent::runtime::Error;
using agent::runtime::Fail;
using agent::runtime::Status;

namespace {


// The text of the first google.protobuf.StringValue among the details of a serialized
// google.rpc.Status (field 3: repeated Any), if any.
std::optional<std::string> firstStringDetail(const std::string& details) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(details.data()),
                                            static_cast<int>(details.size()));
  // ReadTag gives 0 at the end of the input and on a malformed tag, so either one ends the search.
  while (uint32_t tag = in.ReadTag()) {
    const int field = static_cast<int>(tag >> 3);
    const int wire = static_cast<int>(tag & 7);
    // A tag holds the field number above its three lowest bits: byte 0x1a is 26, and 26 >> 3 = 3
    // with 26 & 7 = 2, a length-delimited field 3.
    if (field == 3 && wire == 2) {
      std::string bytes;
      uint32_t len = 0;
      // A length that runs past the input leaves no known place to resume from, so the search
      // gives up.
      if (!in.ReadVarint32(&len) || !in.ReadString(&bytes, static_cast<int>(len))) return std::nullopt;
      google::protobuf::Any any;
      // The bytes of this entry are already consumed, so a bad one can be skipped and the next one
      // tried.
      if (!any.ParseFromString(bytes)) continue;
      google::protobuf::StringValue sv;
      if (any.Is<google::protobuf::StringValue>() && any.UnpackTo(&sv)) return sv.value();
      continue;
    }
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) return std::nullopt;
  }
  return std::nullopt;
}

// Cancels the call of `cc` when the context ends; removed before the call's context goes.
class CallBinding {
 public:
  // The callback keeps a reference to cc, so a binding must be declared after the ClientContext it
  // cancels and thus be destroyed before it.
  CallBinding(const Context& ctx, ::grpc::ClientContext& cc)
      : reg_(ctx.OnCancel([&cc] { cc.TryCancel(); })) {}

 private:
  Context::Registration reg_;
};

agent::runtime::CrashHandler reportCrash(const agent::logger::LoggerPtr& log) {
  return [log](const std::exception_ptr& crash) { agent::common::SendToSentry(crash, false, log); };
}

}  // namespace


// Only the code and the message of the decoded JSON go into the result. A string detail that is
// present decides the outcome even if its text is not valid JSON; the 1001 error is for a status
// with no string detail.
Error parseError(const ::grpc::Status& st) {
  if (auto detail = firstStringDetail(st.error_details())) {
    const auto decoded = commonerrors::CustomError::FromJSON(*detail);
    return commonerrors::CustomError(decoded.Code, decoded.Message).ToError();
  }
  return commonerrors::ErrUnknownGrpc().ToError();
}

agent::runtime::Result<std::shared_ptr<::grpc::Channel>> Dial(const std::string& address) {
  // Just the presence of a colon is checked here. An unreachable host still yields a channel, and
  // the failure shows up in the first call.
  if (address.empty() || address.find(':') == std::string::npos) {
    return Fail(fmt::format("некорректный адрес Агента {:?}", address));
  }
  ::grpc::ChannelArguments args;
  // A restarted agent is reached again within seconds, not after the default two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  auto ch = ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args);
  if (!ch) return Fail(fmt::format("не удалось создать соединение с {}", address));
  return ch;
}

// ---- Monitoring ----

Monitoring::Monitoring(std::shared_ptr<pb::UpdateService::Stub> c, agent::logger::LoggerPtr l, Timings t,
                       std::string service)
    : client(std::move(c)), log(std::move(l)), lastPongTime(Clock::now()), t_(t), service_(std::move(service)) {}

// The watchdog goes first: while it runs it may call restartPing and start a ping that stopPing
// had just ended. Both stops do nothing when their task is not running, so an earlier
// StopMonitoring is harmless.
Monitoring::~Monitoring() {
  stopWatchdog();
  stopPing();
}

Status Monitoring::StartPing() {
  std::lock_guard lk(pingMu_);
  // A non-empty pingCancel is the mark of a running ping; stopPing clears it so that a later start
  // is accepted.
  if (pingCancel) return Fail("ping уже запущен");
  log->Debug().Msg("Запуск ping");
  std::tie(pingCtx, pingCancel) = Context::WithCancel(Context::Background());
  // Silence is counted from the start of the ping. Otherwise the time spent stopped would count as
  // the agent's and could trigger a restart at the first check.
  lastPongTime.Set(Clock::now());
  wgPing = agent::runtime::Spawn([this, ctx = pingCtx] { runPing(ctx); }, reportCrash(log));
  return agent::runtime::Ok();
}

// The mutex is held through the join, so a concurrent start waits until the old thread is gone.
// This works because runPing never takes pingMu_; calling this from the ping task itself would
// make the thread join itself.
void Monitoring::stopPing() {
  std::lock_guard lk(pingMu_);
  if (pingCancel) {
    pingCancel();
    pingCancel = nullptr;
  }
  if (wgPing.joinable()) wgPing.join();
}

// Runs on the watchdog's thread. The lock is released between the two steps, so a StartPing from
// elsewhere could come in between, and this one would then return the "already running" error.
Status Monitoring::restartPing() {
  log->Debug().Msg("Перезапуск Ping...");
  stopPing();
  return StartPing();
}

Status Monitoring::StartWatchdog() {
  std::lock_guard lk(watchdogMu_);
  if (watchdogCancel) return Fail("watchdog уже запущен");
  log->Debug().Msg("Запуск watchdog");
  std::tie(watchdogCtx, watchdogCancel) = Context::WithCancel(Context::Background());
  wgWatchdog = agent::runtime::Spawn([this, ctx = watchdogCtx] { runWatchdog(ctx); }, reportCrash(log));
  return agent::runtime::Ok();
}

// Joins under watchdogMu_, which the watchdog task does not take: its restartPing uses pingMu_
// alone. It must not be called from the watchdog task.
void Monitoring::stopWatchdog() {
  std::lock_guard lk(watchdogMu_);
  if (watchdogCancel) {
    watchdogCancel();
    watchdogCancel = nullptr;
  }
  if (wgWatchdog.joinable()) wgWatchdog.join();
}

// Keeps one bidirectional stream open and sends one ping per tick, waiting for the answer before
// the next. The read has no deadline of its own: a silent agent holds the task there until
// stopPing cancels the call, usually by way of the watchdog.
void Monitoring::runPing(Context ctx) {
  using Stream = ::grpc::ClientReaderWriter<pb::PingMessage, pb::PingMessage>;
  std::unique_ptr<::grpc::ClientContext> cc;
  std::unique_ptr<Stream> stream;
  bool broken = true;  // no usable stream: open one at the next tick

  // A stop cancels the stream's call, so that a read the agent never answers returns.
  std::mutex ccMu;
  ::grpc::ClientContext* active = nullptr;
  bool cancelledByStop = false;  // the stop cancelled the current call: its half-close fails
  // Declared after the mutex, the pointer and the flag it captures, so the registration is
  // destroyed before them.
  auto reg = ctx.OnCancel([&] {
    std::lock_guard lk(ccMu);
    if (active != nullptr) {
      active->TryCancel();
      cancelledByStop = true;
    }
  });
  auto setActive = [&](::grpc::ClientContext* c) {
    std::lock_guard lk(ccMu);
    active = c;
    // A stop that arrived while active was null found nothing to cancel. Checking the context
    // again under the same mutex cancels the newly exposed call, so the stop is not lost.
    if (c != nullptr && ctx.Done()) {
      c->TryCancel();
      cancelledByStop = true;
    }
  };

  // The call is exposed to the stop only while this task is inside one of its operations, so
  // that an orderly end can still close the sending side itself.
  auto open = [&] {
    // The old stream uses the old ClientContext and must go before it is replaced. A ClientContext
    // serves a single call, so each stream gets a new one.
    stream.reset();
    cc = std::make_unique<::grpc::ClientContext>();
    setActive(cc.get());
    stream = client->Ping(cc.get());
    setActive(nullptr);
    broken = false;
    log->Info().Msg("Ping stream started");
  };

  // One ping: send, then wait for any answer.
  auto doSinglePing = [&]() -> Status {
    pb::PingMessage out;
    out.set_id(pingID.load());
    out.set_ping_direction(pb::UPDATER_TO_AGENT);
    // A false Write means the stream is dead, and Finish then gives the reason. The id is not
    // advanced, so the next stream sends the same one again.
    if (!stream->Write(out)) {
      broken = true;
      return Fail(Error(fmt::format("ошибка отправки ping: {}", StatusText(stream->Finish()))));
    }
    // The id advances once the ping is sent, whether or not an answer follows.
    pingID.fetch_add(1);
    pb::PingMessage in;
    if (!stream->Read(&in)) {
      broken = true;
      return Fail(Error(fmt::format("ошибка получения pong: {}", StatusText(stream->Finish()))));
    }
    lastPongTime.Set(Clock::now());
    pongs.fetch_add(1);
    return agent::runtime::Ok();
  };

  open();
  // The first ping goes out one interval after the stream opens. With 10 s ticks, if the ping of
  // tick 10 ends at 35, the tick due at 20 fires at once, next moves 20, 30, 40, and the following
  // ping is due at 40.
  auto next = Clock::now() + t_.PingInterval;
  while (!ctx.WaitUntil(next)) {
    // Ticks missed while a ping waited are dropped, as a ticker does.
    const auto now = Clock::now();
    while (next <= now) next += t_.PingInterval;
    // A failed stream is replaced at the next tick: an agent that came back answers at once.
    if (broken) open();
    setActive(cc.get());
    auto st = doSinglePing();
    setActive(nullptr);
    // An error caused by the stop itself is expected and is not logged.
    if (!st && !ctx.Done()) log->Error().Msgf("Ошибка ping: {}", st.error().Text());
  }
  log->Debug().Msg("Ping завершён по контексту");
  bool cancelled = false;
  {
    std::lock_guard lk(ccMu);
    cancelled = cancelledByStop;
  }
  // For a broken stream doSinglePing has already called Finish, which may be called only once per
  // stream.
  if (!broken && stream) {
    // A call the stop cancelled mid-ping cannot be half-closed any more; that is no fault.
    if (!cancelled && !stream->WritesDone()) log->Warn().Msgf("Ошибка закрытия стрима: {}", "stream is closed");
    // An agent that hangs would never end the call: cancel it rather than wait.
    cc->TryCancel();
    (void)stream->Finish();
  }
}

void Monitoring::runWatchdog(Context ctx) {
  auto next = Clock::now() + t_.WatchInterval;
  while (!ctx.WaitUntil(next)) {
    const auto now = Clock::now();
    while (next <= now) next += t_.WatchInterval;
    const auto silence = now - lastPongTime.Get();
    // Silence is measured only at the checks, so a restart comes later than Timeout. With the
    // defaults, a pong at 1 s gives 119 s at the check at 120 s, which passes, and 149 s at 150 s,
    // which restarts.
    if (silence <= t_.Timeout) continue;
    log->Warn().Msgf("Не получен pong в течение {}, перезапускаем агента",
                     agent::runtime::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(silence)));
    log->Debug().Msg("Рестарт агента...");
    {
      // Derived from the watchdog's context, so the command's context ends at RestartLimit or at a
      // stop, whichever is first.
      auto [rctx, rcancel] = Context::WithTimeout(ctx, t_.RestartLimit);
      // A failed restart is only logged; the ping is still restarted below, since its stream may
      // be stuck in a read.
      if (auto st = helpers::RestartAgent(rctx, service_); !st) {
        log->Error().Msgf("Ошибка перезапуска агента: {}", st.error().Text());
      }
      rcancel();
    }
    // Sleep returns false when the watchdog is being stopped, and no new ping should be started
    // then.
    if (!ctx.Sleep(t_.RestartPause)) break;
    if (auto st = restartPing(); !st) log->Error().Msgf("Ошибка перезапуска Ping: {}", st.error().Text());
    // Set even if restartPing failed, so that the next restart waits for a full Timeout again.
    lastPongTime.Set(Clock::now());
  }
  log->Debug().Msg("watchdog завершён по контексту");
}

// ---- Client ----

agent::runtime::Result<std::unique_ptr<Client>> Client::New(const std::string& address, agent::logger::LoggerPtr log,
                                                            Timings t) {
  auto ch = Dial(address);
  if (!ch) return Fail(Error::Wrap("ошибка подключения к Агенту: {}", ch.error()));
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Client> c(new Client());
  c->log = std::move(log);
  c->channel_ = std::move(*ch);
  c->client = std::shared_ptr<pb::UpdateService::Stub>(pb::UpdateService::NewStub(c->channel_));
  c->t_ = t;
  c->agentMonitoring = std::make_unique<Monitoring>(c->client, c->log, t);
  return c;
}

::grpc::Status Client::invoke(const Context& ctx, const std::function<::grpc::Status(::grpc::ClientContext*)>& call) const {
  ::grpc::ClientContext cc;
  // The earlier limit wins: with the default 30 s and a context that has 5 s left, the call gets 5
  // s. The span left on the steady clock is then added to the system clock, which the gRPC
  // deadline uses.
  auto deadline = Clock::now() + t_.CallTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Clock::now()));
  CallBinding bound(ctx, cc);
  return call(&cc);
}

Error Client::failed(const char* method, const ::grpc::Status& st, std::string_view warning) const {
  auto e = parseError(st);
  // The status itself is kept for diagnosis: the coded error alone often says only 1001.
  log->Debug().Msgf("{}: {}", method, StatusText(st));
  log->Warn().Msg(fmt::format(fmt::runtime(warning), e.Text()));
  return e;
}

agent::runtime::Result<pb::SoftwareInfo> Client::GetInfo(const Context& ctx) {
  pb::SoftwareInfo out;
  auto st = invoke(ctx, [&](::grpc::ClientContext* cc) { return client->GetAgentInfo(cc, {}, &out); });
  if (!st.ok()) return Fail(failed("GetAgentInfo", st, "Не удалось получить информацию об Агенте: {}"));
  log->Info().Msgf("Информация из Агента получена: {}", pb::TextForm(out));
  return out;
}

agent::runtime::Result<pb::OTAConnectionSettings> Client::GetOTAConnectionSettings(const Context& ctx) {
  pb::OTAConnectionSettings out;
  auto st = invoke(ctx, [&](::grpc::ClientContext* cc) { return client->GetOTAConnectionSettings(cc, {}, &out); });
  if (!st.ok()) return Fail(failed("GetOTAConnectionSettings", st, "не удалось получить настройки OTA: {}"));
  // The password is the OTA access token and the login the agent's identifier.
  pb::OTAConnectionSettings shown = out;
  // Masking is done on the copy, so the log shows no credentials while the caller gets the real
  // ones.
  shown.set_login(agent::helpers::MaskText(out.login()));
  shown.set_password(agent::helpers::MaskText(out.password()));
  log->Info().Msgf("настройки получены: {}", pb::TextForm(shown));
  return out;
}

// Can fail at two levels: the call itself, or an OK call whose reply carries a non-zero code. Both
// come back as coded errors.
Status Client::Stop(const Context& ctx) {
  pb::Error out;
  auto st = invoke(ctx, [&](::grpc::ClientContext* cc) { return client->StopRequest(cc, {}, &out); });
  if (!st.ok()) return Fail(failed("StopRequest", st, "Не удалось выполнить команду остановки Агента: {}"));
  if (out.code() == 0) return agent::runtime::Ok();
  log->Warn().Msgf("При остановке Агента произошла ошибка: {}", pb::TextForm(out));
  return Fail(commonerrors::CustomError(static_cast<int>(out.code()), out.message()).ToError());
}

Status Client::StartMonitoring() {
  log->Debug().Msg("Запуск мониторинга...");
  if (auto st = agentMonitoring->StartPing(); !st) return st;
  if (auto st = agentMonitoring->StartWatchdog(); !st) {
    // Undoes the first half, so a failed start leaves no ping running.
    agentMonitoring->stopPing();
    return st;
  }
  log->Debug().Msg("Мониторинг запущен");
  return agent::runtime::Ok();
}

void Client::StopMonitoring() {
  log->Debug().Msg("Остановка мониторинга...");
  // In this order the watchdog cannot bring the ping back after it was stopped.
  agentMonitoring->stopWatchdog();
  agentMonitoring->stopPing();
  log->Debug().Msg("Мониторинг остановлен");
}

}  // namespace updater::agentclient
