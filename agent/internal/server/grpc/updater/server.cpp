/*
 * Serves the updater over gRPC on the loopback interface: it describes the agent, hands out the
 * OTA connection settings and echoes pings, while the other methods end as unimplemented. Every
 * call first passes refusal, which finds the uid that owns the caller's socket and lets just uid 0
 * through. The OTA settings are read over the bus on a worker pool, and the worker finishes the
 * call later. Listen must succeed before calls can arrive, since it opens the port and records the
 * server's own endpoint for the owner lookup; Wait then blocks until the context is cancelled and
 * shuts the server down.
 */
#include "agent/internal/server/grpc/updater/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/common/paths.h"
#include "agent/proto/updater_agent/text_form.h"

namespace agent::server::updater {

namespace {

// Used for the listener, for self_ and for the trial bind alike; they must name the same address,
// or the owner lookup would describe a different connection.
constexpr const char* kHost = "127.0.0.1";
// The updater runs as root; the credentials handed out here log a device in to the platform.
constexpr uint32_t kServedUid = 0;
constexpr const char* kRootOnly = "доступ к сервису обновлений разрешён только root";

// Answers the call with `status` at once, whatever kind of stream it is.
template <class Reactor>
class Refused final : public Reactor {
 public:
  // Finish may be called in the constructor: gRPC holds the operation back until the reactor is
  // tied to its call. `this->` is needed because the base is a template parameter.
  explicit Refused(const ::grpc::Status& status) { this->Finish(status); }
  // OnDone is the last callback gRPC makes, so the object frees itself here. It must therefore be
  // created with new and deleted nowhere else.
  void OnDone() override { delete this; }
};

// The caller's end from gRPC's peer text: "ipv4:127.0.0.1:41234", "ipv6:[::1]:41234" (later
// gRPC versions escape the brackets as %5B and %5D).
runtime::Result<sockowner::Endpoint> peerEndpoint(std::string_view peer) {
  std::string_view rest;
  // Both prefixes are five characters long, so one substr fits both. Another transport, such as
  // "unix:", is an error, which refusal turns into a denial.
  if (peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) rest = peer.substr(5);
  else return runtime::Fail(fmt::format("не TCP-адрес {:?}", peer));
  std::string host;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Near the end substr gives fewer than three characters and matches nothing. On a match, i +=
    // 2 and the loop's ++i skip the whole escape: "%5B::1%5D:41234" becomes "[::1]:41234".
    const std::string_view at = rest.substr(i, 3);
    if (at == "%5B" || at == "%5b") {
      host += '[';
      i += 2;
    } else if (at == "%5D" || at == "%5d") {
      host += ']';
      i += 2;
    } else {
      host += rest[i];
    }
  }
  return sockowner::ParseEndpoint(host);
}

// Echoes every ping in order: one read, then its answer, then the next read.
class PingReactor final : public ::grpc::ServerBidiReactor<pb::PingMessage, pb::PingMessage> {
 public:
  // Starts the loop. One operation is pending at a time, so in_ and out_ need no lock.
  PingReactor() { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    // Not ok: the updater closed its side (or the call is gone, when the status no longer matters).
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    // A ping with id 7 is answered with id 7. in_ may be reused afterwards, because the next read
    // starts once this write is done.
    out_.set_id(in_.id());
    out_.set_ping_direction(pb::UPDATER_TO_AGENT);
    StartWrite(&out_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      // The stream is already broken, but Finish is still needed: without it OnDone would not come
      // and the reactor would leak.
      Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "transport is closing"));
      return;
    }
    StartRead(&in_);
  }

  void OnDone() override { delete this; }

 private:
  pb::PingMessage in_;
  pb::PingMessage out_;
};

// The reason 127.0.0.1:port cannot be bound, in the form Go's listener gives it. gRPC reports
// only that the port could not be added, so the bind is tried once more here to learn why.
std::string bindFailure(int port) {
  const std::string prefix = fmt::format("listen tcp {}:{}", kHost, port);
  // SOCK_CLOEXEC keeps the descriptor out of a program started by another thread in the meantime.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("{}: socket: {}", prefix, runtime::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is turned into text before close(), which could overwrite it.
    out = fmt::format("{}: bind: {}", prefix, runtime::ErrnoText(errno));
  } else {
    // The trial bind worked, for example because the port was freed in between, so the reason is
    // unknown and a general text is given.
    out = fmt::format("{}: порт недоступен", prefix);
  }
  ::close(fd);
  return out;
}

}  // namespace

::grpc::Status Unimplemented(const std::string& method) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

// The pool's stopWait is twice paramTimeout because one OTA task makes two parameter reads in a
// row, each of which may wait the full time: at 3 s per read a task can take 6 s.
Server::Server(runtime::Context c, std::shared_ptr<bus::EventBus> b, std::shared_ptr<config::IConfig> s,
               logger::LoggerPtr l, Options opts)
    : ctx(std::move(c)),
      log(std::move(l)),
      cnf(std::move(s)),
      eb(std::move(b)),
      opts_(opts),
      pool_(bus::WorkerPool::Options{.maxWorkers = opts.workers, .stopWait = opts.paramTimeout * 2}) {}

std::unique_ptr<Server> Server::NewServer(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                          std::shared_ptr<config::IConfig> cnf, logger::LoggerPtr log, Options opts) {
  return std::unique_ptr<Server>(new Server(std::move(ctx), std::move(eb), std::move(cnf), std::move(log), opts));
}

// gRPC calls into this object as its registered service, so the server must be down before the
// members go. A deadline of now cancels running calls, and Wait returns when none is left. This
// also covers an owner that called Listen but not Wait.
Server::~Server() {
  if (grpcServer) {
    grpcServer->Shutdown(std::chrono::system_clock::now());
    grpcServer->Wait();
  }
}

runtime::Status Server::Listen() {
  const int port = cnf->GetSettings().QORUPort;
  // Checked before the narrowing to 16 bits in bindFailure, where 70000 would turn into 4464. Port
  // 0 is accepted and lets the system choose.
  if (port < 0 || port > 65535) return runtime::Fail(fmt::format("listen tcp {}:{}: invalid port", kHost, port));
  ::grpc::ServerBuilder builder;
  // A second listener on the same port must fail rather than share the port unseen.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The connection bounds the updater lives with.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 5 * 60 * 1000);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 10 * 60 * 1000);
  // At the age limit a connection takes no new calls, but with INT_MAX as grace gRPC sets no time
  // limit on those still running, so a long Ping stream is not cut off.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, INT_MAX);
  // After two minutes without traffic the server pings the peer and drops the connection if
  // nothing comes back within 10 s, so a dead peer is noticed after about 130 s.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 2 * 60 * 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10 * 1000);
  int selected = 0;
  builder.AddListeningPort(fmt::format("{}:{}", kHost, port), ::grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(this);
  grpcServer = builder.BuildAndStart();
  // `selected` is filled in by BuildAndStart and stays 0 when the port could not be bound, so both
  // signs of failure are checked. The reset leaves Wait and the destructor nothing to shut down.
  if (!grpcServer || selected == 0) {
    grpcServer.reset();
    return runtime::Fail(bindFailure(port));
  }
  port_ = selected;
  // Built from the port really bound, not the configured one, so it also holds for port 0. refusal
  // needs it as the server's end of the connection.
  self_ = *sockowner::ParseEndpoint(fmt::format("{}:{}", kHost, port_));
  log->Info().Msgf("gRPC-сервер сервиса обновлений запущен на порту {}", port_);
  return runtime::Ok();
}

void Server::Wait() {
  ctx.Wait();
  log->Info().Msg("Получен сигнал завершения, останавливаем gRPC-сервер сервиса обновлений...");
  if (grpcServer) {
    // Running calls get stopGrace to end and are then cancelled. An open Ping stream does not end
    // by itself, so it can use up the whole grace. The cast is there because stopGrace may have
    // another unit than the system clock.
    grpcServer->Shutdown(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(opts_.stopGrace));
    log->Debug().Msg("gRPC-сервер сервиса обновлений перестал обслуживать новые соединения");
    grpcServer->Wait();
  }
  log->Info().Msg("gRPC-сервер сервиса обновлений остановлен");
}

// Blocks until the context is cancelled. A failed bind goes to the fatal log here; a caller that
// wants the error itself uses Listen and then Wait.
void Server::Start() {
  if (auto st = Listen(); !st) log->Fatal().Msgf("Ошибка настройки grpc-сервера: {}", st.error().Text());
  Wait();
}

// An empty result means the call may go on. Everything doubtful is refused: an unreadable peer, a
// failed lookup and a foreign uid such as 1000 give the same status.
std::optional<::grpc::Status> Server::refusal(::grpc::CallbackServerContext* c, const char* method) {
  const std::string peer = c->peer();
  auto at = peerEndpoint(peer);
  // A parse error is carried over into `owner`, so one branch below logs both kinds of failure.
  // The explicit Result gives both arms of the conditional the same type.
  auto owner = at ? sockowner::LoopbackOwner(*at, self_) : runtime::Result<uint32_t>(runtime::Fail(at.error()));
  if (owner && *owner == kServedUid) return std::nullopt;
  if (owner) {
    log->Warn().Msgf("Вызов {} сервиса обновлений отклонён: соединение {} принадлежит uid {}", method, peer, *owner);
  } else {
    log->Warn().Err(owner.error()).Msgf("Вызов {} сервиса обновлений отклонён: владелец соединения {} не определён",
                                        method, peer);
  }
  // The caller gets one fixed text; which check failed and the uid found stay in the log.
  return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, kRootOnly);
}

template <class Reactor>
Reactor* Server::stream(::grpc::CallbackServerContext* c, const char* method) {
  // The owner check comes before the unimplemented answer, so other users get PERMISSION_DENIED
  // and just root learns that the method does not exist.
  auto refused = refusal(c, method);
  return new Refused<Reactor>(refused ? *refused : Unimplemented(method));
}

::grpc::ServerUnaryReactor* Server::unary(::grpc::CallbackServerContext* c, const char* method) {
  auto refused = refusal(c, method);
  // The default reactor belongs to the call context, so unlike the stream reactors it is not
  // deleted here.
  auto* r = c->DefaultReactor();
  r->Finish(refused ? *refused : Unimplemented(method));
  return r;
}

// ---- implemented methods ----

::grpc::ServerUnaryReactor* Server::GetAgentInfo(::grpc::CallbackServerContext* c, const ::google::protobuf::Empty*,
                                                 pb::SoftwareInfo* resp) {
  if (auto refused = refusal(c, "GetAgentInfo")) {
    auto* r = c->DefaultReactor();
    r->Finish(*refused);
    return r;
  }
  log->Info().Msg("Запрос информации об Агенте QOR...");
  std::string path;
  // A path that cannot be found does not fail the call: it is logged and the reply carries an
  // empty path.
  if (auto p = common::GetExecutablePath()) {
    path = *p;
  } else {
    log->Warn().Msg(p.error().Text());
  }
  resp->set_name("qor-agent");
  resp->set_path(path);
  resp->set_log_path(common::GetLogDir());
  resp->set_version(common::kAgentVersion);
  log->Info().Msgf("Отправка информации об Агенте QOR: {}", updater_agent::TextForm(*resp));
  auto* r = c->DefaultReactor();
  r->Finish(::grpc::Status::OK);
  return r;
}

::grpc::ServerUnaryReactor* Server::GetOTAConnectionSettings(::grpc::CallbackServerContext* c,
                                                             const ::google::protobuf::Empty*,
                                                             pb::OTAConnectionSettings* resp) {
  auto* r = c->DefaultReactor();
  if (auto refused = refusal(c, "GetOTAConnectionSettings")) {
    r->Finish(*refused);
    return r;
  }
  log->Info().Msg("Получение настроек доступа к OTA...");
  // The reads wait on the bus: off the gRPC thread.
  pool_.Submit([this, r, resp] {
    ::grpc::Status st;
    // An exception leaving the task would skip Finish and leave the updater waiting, so each one
    // is turned into an INTERNAL status.
    try {
      st = otaSettings(resp);
    } catch (const std::exception& e) {
      st = ::grpc::Status(::grpc::StatusCode::INTERNAL, e.what());
    } catch (...) {
      st = ::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error");
    }
    // Must run exactly once per call. Afterwards gRPC may free both r and resp, so nothing may
    // touch them below this.
    r->Finish(st);
  });
  // Returned unfinished: the call stays open, and resp stays valid, until the worker calls Finish.
  return r;
}

::grpc::Status Server::otaSettings(pb::OTAConnectionSettings* resp) {
  auto fail = [&](const runtime::Error& e) {
    log->Error().Err(e).Msg("Не удалось получить ответ от хранилища ключей");
    return ::grpc::Status(::grpc::StatusCode::UNKNOWN, e.Text());
  };
  // The reads run one after the other, and resp is filled after both have succeeded, so a failed
  // call carries no half-filled settings. If "auid" fails, "token" is not requested.
  auto auid = readParam("auid");
  if (!auid) return fail(auid.error());
  auto token = readParam("token");
  if (!token) return fail(token.error());
  // One copy of the settings, so host and port come from the same reading.
  const auto settings = cnf->GetSettings();
  resp->set_address(settings.QORMqqtHost);
  resp->set_port(static_cast<uint32_t>(settings.QORMqqtPort));
  resp->set_login(*auid);
  // This reply holds a credential; unlike the one in GetAgentInfo it is not written to the log.
  resp->set_password(*token);
  return ::grpc::Status::OK;
}

runtime::Result<std::string> Server::readParam(const std::string& key) {
  // Blocks the worker for up to paramTimeout. ctx goes along so that the wait is also tied to the
  // server's shutdown.
  auto answer = bus::CallWithResponse(
      *eb, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
      [&](const std::string&) { return bus::Param{.Key = key}; }, ctx, opts_.paramTimeout);
  if (!answer) {
    log->Error().Err(answer.error()).Msg("Не удалось получить ответ от хранилища ключей");
    return runtime::Fail(answer.error());
  }
  // Stored but unreadable: an error, never taken for an absent value.
  if (!answer->ReadError.empty()) {
    runtime::Error e(fmt::format("параметр {} не читается: {}", key, answer->ReadError));
    log->Error().Err(e).Msg("Не удалось получить ответ от хранилища ключей");
    return runtime::Fail(e);
  }
  // Null gives an empty string and success, "abc" gives "abc", and a number such as 42 is an
  // error, not converted to text.
  const auto& v = answer->Value;
  // Not stored yet (the agent has not registered): an empty text, which the updater takes as
  // "use the built-in credentials".
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  runtime::Error e(fmt::format("параметр {} не является строкой", key));
  log->Error().Err(e).Msg("Не удалось получить ответ от хранилища ключей");
  return runtime::Fail(e);
}

::grpc::ServerBidiReactor<pb::PingMessage, pb::PingMessage>* Server::Ping(::grpc::CallbackServerContext* c) {
  // The owner is checked once, when the stream opens; the pings that follow are not checked again.
  if (auto refused = refusal(c, "Ping")) {
    return new Refused<::grpc::ServerBidiReactor<pb::PingMessage, pb::PingMessage>>(*refused);
  }
  log->Info().Msg("Ping stream started");
  return new PingReactor();
}

// ---- the rest of the schema ----

::grpc::ServerBidiReactor<pb::SoftwareInfo, ::google::protobuf::Empty>* Server::SendUpdaterInfo(
    ::grpc::CallbackServerContext* c) {
  // The template argument must be the method's own return type, and the name is the text used in
  // the log and in the status.
  return stream<::grpc::ServerBidiReactor<pb::SoftwareInfo, ::google::protobuf::Empty>>(c, "SendUpdaterInfo");
}

::grpc::ServerWriteReactor<pb::DownloadUpdateRequest>* Server::SubscribeToDownloadUpdateRequests(
    ::grpc::CallbackServerContext* c, const ::google::protobuf::Empty*) {
  return stream<::grpc::ServerWriteReactor<pb::DownloadUpdateRequest>>(c, "SubscribeToDownloadUpdateRequests");
}

::grpc::ServerWriteReactor<pb::StartUpdateRequest>* Server::SubscribeToStartUpdateRequests(
    ::grpc::CallbackServerContext* c, const ::google::protobuf::Empty*) {
  return stream<::grpc::ServerWriteReactor<pb::StartUpdateRequest>>(c, "SubscribeToStartUpdateRequests");
}

::grpc::ServerBidiReactor<pb::UpdateStatus, pb::StatusUpdateRequest>* Server::SubscribeToUpdateStatusRequests(
    ::grpc::CallbackServerContext* c) {
  return stream<::grpc::ServerBidiReactor<pb::UpdateStatus, pb::StatusUpdateRequest>>(
      c, "SubscribeToUpdateStatusRequests");
}

::grpc::ServerWriteReactor<pb::DeleteUpdateRequest>* Server::SubscribeToDeleteUpdateRequests(
    ::grpc::CallbackServerContext* c, const ::google::protobuf::Empty*) {
  return stream<::grpc::ServerWriteReactor<pb::DeleteUpdateRequest>>(c, "SubscribeToDeleteUpdateRequests");
}

::grpc::ServerWriteReactor<pb::UpdaterSettings>* Server::SubscribeToSettingsImportRequests(
    ::grpc::CallbackServerContext* c, const ::google::protobuf::Empty*) {
  return stream<::grpc::ServerWriteReactor<pb::UpdaterSettings>>(c, "SubscribeToSettingsImportRequests");
}

::grpc::ServerBidiReactor<pb::UpdaterSettings, ::google::protobuf::Empty>* Server::SubscribeToSettingsExportRequests(
    ::grpc::CallbackServerContext* c) {
  return stream<::grpc::ServerBidiReactor<pb::UpdaterSettings, ::google::protobuf::Empty>>(
      c, "SubscribeToSettingsExportRequests");
}

::grpc::ServerReadReactor<pb::StdMessage>* Server::SendUpdateProgress(::grpc::CallbackServerContext* c,
                                                                      ::google::protobuf::Empty*) {
  // The call is finished without a single read, so whatever the updater has sent on this stream is
  // left unread.
  return stream<::grpc::ServerReadReactor<pb::StdMessage>>(c, "SendUpdateProgress");
}

::grpc::ServerReadReactor<pb::StdMessage>* Server::SendUpdateErrors(::grpc::CallbackServerContext* c,
                                                                    ::google::protobuf::Empty*) {
  return stream<::grpc::ServerReadReactor<pb::StdMessage>>(c, "SendUpdateErrors");
}

::grpc::ServerUnaryReactor* Server::SendError(::grpc::CallbackServerContext* c, const pb::Error*,
                                              ::google::protobuf::Empty*) {
  // The request is not looked at: the error reported by the updater is neither logged nor kept.
  return unary(c, "SendError");
}

::grpc::ServerUnaryReactor* Server::StopRequest(::grpc::CallbackServerContext* c, const ::google::protobuf::Empty*,
                                                pb::Error*) {
  return unary(c, "StopRequest");
}

}  // namespace agent::server::updater
