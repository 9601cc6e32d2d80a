#include "agent/internal/app/service_app.h"

#include <cstdio>

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/registration.h"
#include "agent/internal/common/paths.h"
#include "agent/internal/common/sentry.h"
#include "agent/internal/server/grpc/updater/server.h"
#include "agent/internal/server/grpc/software/server.h"
#include "agent/pkg/runtime/task.h"

namespace agent::app {

void ExitSignal::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

ServiceApp::ServiceApp(std::shared_ptr<config::IConfig> cnf, std::shared_ptr<storage::IStorage> st,
                       logger::LoggerPtr log)
    : cnf_(std::move(cnf)), log_(std::move(log)), st_(std::move(st)) {}

runtime::Status ServiceApp::Start(service::Service& s) {
  if (service::Service::Interactive()) {
    auto admin = common::HasAdminPrivileges();
    if (!admin) log_->Fatal().Msg("ошибка определения прав пользователя");
    if (!*admin) {
      std::fputs("Для запуска сервиса необходимы права администратора\n", stdout);
      std::fflush(stdout);
      log_->Fatal().Msg("Для запуска сервиса необходимы права администратора");
    }
    log_->Info().Msg("Старт сервиса из терминала");
  } else {
    log_->Info().Msg("Старт сервиса из операционной системы");
  }
  exit_ = std::make_shared<ExitSignal>();
  service_ = &s;
  // The context exists before the run task so that a stop arriving at once finds it.
  std::tie(ctx_, ctxCancelFunc_) = runtime::Context::WithCancel(runtime::Context::Background());
  runtime::Go([this] { Run(); },
              [log = log_](const std::exception_ptr& crash) { common::SendToSentry(crash, true, log); });
  return runtime::Ok();
}

void ServiceApp::Run() {
  // Whatever way Run ends, the components are waited for and Stop is released.
  struct Finally {
    ServiceApp* app;
    ~Finally() {
      app->WaitAndClose();
      // Stop may return and the service object go away as soon as the signal closes: keep the
      // signal alive on this thread and touch nothing of the object afterwards.
      auto exit = app->exit_;
      exit->Close();
    }
  } finally{this};

  log_->Info().Msg("Запускаем сервис...");
  bus::EventBus::Options busOpts;
  // A handler's crash is reported like any task's; the bus and the agent run on.
  busOpts.onCrash = [log = log_](const std::string&, const std::exception_ptr& crash) {
    common::SendToSentry(crash, false, log);
  };
  eb_ = std::make_shared<bus::EventBus>(log_, std::move(busOpts));
  subscribe();
  served_ = dataService_ != nullptr;
  startComponents();
  log_->Info().Msg("Сервис успешно запущен");
  ctx_.Wait();
  log_->Info().Msg("Получен сигнал остановки сервиса");
}

// The data service answers before any component can ask.
void ServiceApp::subscribe() {
  if (!st_ || !cnf_) return;  // nothing to serve without a store (service-command mode, tests)
  DataService::Options opts;
  opts.stop = ctx_;
  dataService_ = std::make_unique<DataService>(cnf_, st_, eb_, log_, opts);
  dataService_->subscribe();
}

// Each component is counted before its task exists, so a stop that comes at once still waits
// for it; it leaves the group only after its crash, if any, has been reported.
void ServiceApp::startComponents() {
  for (const auto& c : components_) {
    log_->Info().Msg(c.startLog);
    runtime::CrashHandler onCrash = [log = log_, fatal = c.fatalOnCrash](const std::exception_ptr& crash) {
      common::SendToSentry(crash, fatal, log);
    };
    waitGroup_->Add(1);
    try {
      runtime::Go(
          [wg = waitGroup_, body = c.body, onCrash] {
            struct Leave {
              runtime::WaitGroup& wg;
              ~Leave() { wg.Done(); }
            } leave{*wg};
            runtime::RunGuarded(body, onCrash);
          },
          nullptr);
    } catch (...) {
      waitGroup_->Done();  // no task was started
      throw;
    }
  }
}

void ServiceApp::RunPlatformClient() {
  const auto settings = cnf_->GetSettings();
  auto pc = client::PlatformClient::NewPlatformClient(ctx_, eb_, waitGroup_, settings.QORRegHost, log_);
  platformClient_ = pc;  // kept for the agent's lifetime; only this component task sets it
  pc->InitWithRetry(settings.GetMqqtAddress());
}

// ---- Business-application server ----
void ServiceApp::RunAppServer() {
  waitGroup_->Add(1);
  log_->Debug().Msg("Группа ожидания: добавляем запущенный сервер взаимодействия с бизнес-приложениями");
  struct Leave {
    ServiceApp* app;
    ~Leave() {
      app->log_->Debug().Msg("Группа ожидания: освобождаем от сервера взаимодействия с бизнес-приложениями");
      app->waitGroup_->Done();
    }
  } leave{this};
  const auto settings = cnf_->GetSettings();
  auto srv = server::grpc::software::Server::New(settings.QORAPort, eb_, log_);
  srv->Start(ctx_);
}

// ---- updater endpoint ----

void ServiceApp::RunUpdaterServer() {
  log_->Debug().Msg("Группа ожидания: добавляем запущенный сервер взаимодействия с приложением обновления");
  struct Leave {
    const logger::LoggerPtr& log;
    ~Leave() { log->Debug().Msg("Группа ожидания: освобождаем от сервера взаимодействия с приложением обновления"); }
  } leave{log_};
  auto server = server::updater::Server::NewServer(ctx_, eb_, cnf_, log_);
  server->Start();
}

runtime::Status ServiceApp::Stop(service::Service&) {
  log_->Info().Msg("Останавливаем сервис...");
  sendShutdownNotifications();
  ctxCancelFunc_();
  exit_->Wait();
  return runtime::Ok();
}

void ServiceApp::sendShutdownNotifications() {
  if (!served_) return;
  log_->Info().Msg("Подготовка уведомления об отключении агента: проверка статуса верификации");
  auto param = [&](const char* key) {
    return bus::CallWithResponse(
        *eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
        [&](const std::string&) { return bus::Param{.Key = key, .Value = {}, .ReadError = {}}; },
        shutdownCallTimeout_);
  };
  auto verified = param("verified");
  if (!verified) {
    log_->Error().Err(verified.error()).Msg("Не удалось получить статус верификации агента");
    return;
  }
  // Only the flag itself counts: a text "true" is not a verification.
  if (!(verified->Value.is_boolean() && verified->Value.get<bool>())) {
    log_->Info().Msg("Агент не верифицирован, уведомление об отключении не отправляется");
    return;
  }
  auto appUID = param("appuid");
  if (!appUID) {
    log_->Error().Err(appUID.error()).Msg("Не удалось получить AppUID агента");
    return;
  }
  const std::string id = appUID->Value.is_string() ? appUID->Value.get<std::string>() : std::string();
  if (id.empty()) {
    log_->Info().Msg("AppUID агента не найден, уведомление об отключении не отправляется");
    return;
  }
  if (id.rfind("temp_", 0) == 0) {
    log_->Info().Msg("AppUID агента - временный, уведомление об отключении не отправляется");
    return;
  }
  std::vector<bus::BusinessApp> list{bus::BusinessApp{
      .AppUID = id, .AppName = std::string(client::mqtt::kAgentAppName), .Verify = true, .Version = common::kAgentVersion}};
  auto apps = bus::CallWithResponse(
      *eb_, bus::kAppAgentConnectedVerifiedRequest, bus::kAppAgentConnectedVerifiedResponse,
      [](const std::string&) { return bus::CommonRequest{}; }, shutdownCallTimeout_);
  if (!apps) {
    log_->Warn().Err(apps.error()).Msg(
        "Не удалось получить список подключенных верифицированных приложений, отправляем уведомление только об агенте");
  } else {
    list.insert(list.end(), apps->begin(), apps->end());
  }
  log_->Debug().Msgf("Отправка уведомления об отключении агента для {} приложений", list.size());
  if (eb_->Raw().HandlerCount(bus::kAppCloudConnCloseRequest.Name) == 0) {
    // The platform link never came up in this run: nobody could send the notice or answer.
    log_->Warn().Msg("Уведомление об отключении не отправлено: нет связи с платформой");
    return;
  }
  auto sent = bus::CallWithResponse(
      *eb_, bus::kAppCloudConnCloseRequest, bus::kCloudAppConnCloseResponse,
      [&](const std::string&) { return list; }, shutdownCallTimeout_);
  if (!sent) {
    log_->Warn().Err(sent.error()).Msg("Не дождались подтверждения отправки уведомления об отключении");
  } else if (!*sent) {
    // The platform link could not send it (no connection): nothing will answer.
    log_->Warn().Msg("Уведомление об отключении не отправлено: нет связи с платформой");
  }
}

void ServiceApp::WaitAndClose() {
  log_->Info().Msg("Дожидаемся завершения горутин");
  // Components still running after the time-out are abandoned and end with the process.
  bool finished = waitGroup_->WaitFor(closeTimeout_);
  if (finished) {
    log_->Info().Msg("Все потоки завершились");
  } else {
    log_->Error().Msg("Тайм-аут завершения! Принудительно выходим");
  }
}

}  // namespace agent::app
