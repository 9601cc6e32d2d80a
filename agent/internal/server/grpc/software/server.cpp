#include "agent/internal/server/grpc/software/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/common/sentry.h"
#include "agent/pkg/helpers/describe.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/helpers/retry.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"

namespace agent::server::grpc::software {

namespace h = handlers::helpers;

std::shared_ptr<Server> Server::New(int port, std::shared_ptr<bus::EventBus> eb, logger::LoggerPtr log) {
  return New(port, std::move(eb), std::move(log), Options{});
}

std::shared_ptr<Server> Server::New(int port, std::shared_ptr<bus::EventBus> eb, logger::LoggerPtr log,
                                    Options opts) {
  return std::make_shared<Server>(port, std::move(eb), std::move(log), std::move(opts));
}

Server::Server(int port, std::shared_ptr<bus::EventBus> eb, logger::LoggerPtr log, Options opts)
    : port_(port), eb_(std::move(eb)), log_(std::move(log)), opts_(std::move(opts)) {
  // The library stays initialised for the rest of the process: destroying the last gRPC object
  // shuts it down, which joins its executor threads, and those can sit for seconds on a
  // connection that a client left with a refused oversized message. A stop must not wait for
  // that.
  static const bool kept = (grpc_init(), true);
  (void)kept;
  if (!opts_.retryTimeout) opts_.retryTimeout = [](int n) { return runtime::Duration(agent::helpers::RetryTimeout(n)); };
  pool_ = std::make_shared<bus::WorkerPool>(opts_.pool);
  std::tie(stop_, cancelStop_) = runtime::Context::WithCancel(runtime::Context::Background());
  handlers::Deps d{.eb = eb_, .log = log_, .stop = stop_, .pool = pool_, .timings = opts_.timings,
                   .random = opts_.random,
                   .sessionlessLog = std::make_shared<logger::RateLimiter>(opts_.sessionlessLog)};
  authHandler_ = std::make_unique<handlers::AuthorizationHandler>(d);
  taskHandler_ = std::make_unique<handlers::TaskHandler>(d);
  sessionHandler_ = std::make_unique<handlers::SessionHandler>(d);
  monitorHandler_ = std::make_unique<handlers::MonitoringHandler>(d);
}

namespace {

// A socket bound the way gRPC binds its listener: both address families where the kernel has
// IPv6, SO_REUSEADDR (so a port in TIME_WAIT is free) and no SO_REUSEPORT (so a listener of
// another process makes the port busy).
int tryBind(int port, int* errnum) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *errnum = errno;
    return -1;
  }
  int one = 1;
  int zero = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc;
  if (v6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc == 0) rc = ::listen(fd, 1);
  *errnum = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// Go's text of a system-call error ("address already in use").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::optional<runtime::Error> Server::probePort(int* errnum) const {
  if (tryBind(port_, errnum) == 0) return std::nullopt;
  return runtime::Error(fmt::format("listen tcp :{}: bind: {}", port_, errnoText(*errnum)));
}

std::unique_ptr<::grpc::Server> Server::build(const std::string& address, int* selected) {
  ::grpc::ServerBuilder b;
  // gRPC shares a port between listeners by default; a second agent must find it busy.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC refuses a longer message itself (RESOURCE_EXHAUSTED), before any handler runs.
  b.SetMaxReceiveMessageSize(opts_.maxReceiveMessageSize);
  b.AddListeningPort(address, ::grpc::InsecureServerCredentials(), selected);
  b.RegisterService(authHandler_.get());
  b.RegisterService(taskHandler_.get());
  b.RegisterService(sessionHandler_.get());
  b.RegisterService(monitorHandler_.get());
  return b.BuildAndStart();
}

void Server::Start(const runtime::Context& ctx) {
  const std::string shown = fmt::format("{}:{}", "", port_);
  // Every interface of both address families.
  const std::string address = fmt::format("[::]:{}", port_);
  int selected = 0;
  for (int attempt = 1;; ++attempt) {
    if (ctx.Done()) return;
    int errnum = 0;
    auto busy = probePort(&errnum);
    if (!busy) {
      grpcServer_ = build(address, &selected);
      if (grpcServer_ && selected > 0) break;
      grpcServer_.reset();
      busy = probePort(&errnum);  // taken between the probe and gRPC's bind?
      if (!busy) {
        log_->Fatal().Msgf("Ошибка настройки grpc-сервера: {}",
                           fmt::format("listen tcp {}: не удалось запустить сервер", shown));
        return;
      }
    }
    if (errnum != EADDRINUSE) {
      log_->Fatal().Msgf("Ошибка настройки grpc-сервера: {}", busy->Text());
      return;
    }
    const auto d = opts_.retryTimeout(attempt);
    log_->Warn().Msgf("Порт {} занят. Попытка {} через {}...", shown, attempt, runtime::FormatDuration(d));
    if (!ctx.Sleep(d)) return;
  }
  boundPort_ = selected;
  log_->Info().Msgf("Сервер приложений запущен {}", shown);

  auto sub = bus::Subscribe(*eb_, bus::kCloudAppConfigWrite, [w = weak_from_this()](bus::Config c) {
    if (auto s = w.lock()) s->handleConfigSend(std::move(c));
  });

  ctx.Wait();
  log_->Info().Msg("Получен сигнал завершения, останавливаем gRPC-сервер приложений...");
  // Bus waits of running calls end now; calls still open after the grace period (task streams
  // of clients that do not let go) are cancelled, so the stop is bounded.
  cancelStop_();
  grpcServer_->Shutdown(std::chrono::system_clock::now() + opts_.stopGrace);
  log_->Debug().Msg("gRPC-сервер приложений перестал обслуживать новые соединения");
  // The relay would otherwise reach a server that is gone.
  (void)bus::Unsubscribe(*eb_, sub);
  grpcServer_->Wait();
  log_->Info().Msg("gRPC-сервер приложений остановлен");
}

void Server::handleConfigSend(bus::Config c) {
  bus::Publish(*eb_, bus::kAppCloudTaskResponse,
               bus::TaskStatus{.CommonRequest = c.CommonRequest, .TaskType = "status_update", .TaskID = c.TaskID,
                               .Status = "executing"});
  auto done = [&](const std::string& status, const std::string& error) {
    bus::Publish(*eb_, bus::kAppCloudTaskResponse,
                 bus::TaskStatus{.CommonRequest = c.CommonRequest, .TaskType = "status_update", .TaskID = c.TaskID,
                                 .Status = status, .Error = error});
  };
  auto app = bus::CallWithResponse(
      *eb_, bus::kAppAgentAppByIDRequest, bus::kAgentAppAppResponse,
      [&](const std::string&) { return bus::IDRequest{.ID = c.CommonRequest.AppID}; }, stop_,
      opts_.timings.busTimeout);
  if (!app) {
    log_->Error().Err(app.error()).Msg("Не удалось получить ответ от App-хранилища");
    done("error", app.error().Text());
    return;
  }
  // An unknown AppUID comes back as an empty record, whose empty id matches no stream.
  auto streams = Registry()->ByAppID(app->AppUID == c.CommonRequest.AppID ? app->ID : std::string());
  if (streams.empty()) {
    const std::string who = app->ID.empty() ? c.CommonRequest.AppID : app->ID;
    const std::string text = fmt::format("клиент {} не найден", who);
    log_->Error().Msg(text);
    done("error", text);
    return;
  }
  const std::string taskID = agent::helpers::NewUUID4();
  software_agent::TaskRequest req;
  req.set_task_id(taskID);
  req.set_task_type(software_agent::CONFIGURATION_IMPORT);
  req.mutable_configuration()->set_configuration(bus::ToString(c.Config));

  std::vector<std::string> tokens;
  for (const auto& [token, s] : streams) tokens.push_back(agent::helpers::MaskText(token));
  log_->Debug().Msgf("Сохранение задания в хранилище {}", agent::helpers::NaturalText(tokens));
  bus::Publish(*eb_, bus::kAppAppTaskWrite,
               bus::Task{.ID = taskID, .Status = "accepted", .SID = "", .TaskType = 1,
                         .Data = bus::ToBytes(h::EncodeTaskData(req, h::TaskMeta{app->ID, c.CommonRequest})),
                         .PlatformTaskID = c.TaskID});
  log_->Debug().Msgf("Отправка конфигурации в сессии {}", agent::helpers::NaturalText(tokens));

  // Each stream is waited for on its own, without the registry's lock: registrations and
  // clean-ups go on meanwhile.
  size_t delivered = 0;
  for (const auto& [token, s] : streams) {
    if (Registry()->Find(token) != s) continue;  // ended since it was collected
    switch (handlers::Deliver(*s, req, runtime::Clock::now() + opts_.timings.deliveryWait)) {
      case handlers::Delivery::Accepted: ++delivered; break;
      case handlers::Delivery::Timeout:
        log_->Warn().Msgf("Не удалось отправить конфигурацию в сессию {}: таймаут", agent::helpers::MaskText(token));
        break;
      case handlers::Delivery::Closed:
        log_->Warn().Msgf("сессия {} не активна", agent::helpers::MaskText(token));
        break;
    }
  }
  // Queued is not done: the platform hears the application's own verdict when it answers.
  if (delivered == 0) done("error", fmt::format("клиент {} не найден", app->ID));
}

}  // namespace agent::server::grpc::software
