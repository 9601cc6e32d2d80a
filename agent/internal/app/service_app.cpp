#include "agent/internal/app/service_app.h"

#include <cstdio>

#include "agent/internal/common/paths.h"
#include "agent/internal/common/sentry.h"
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

runtime::Status ServiceApp::Stop(service::Service&) {
  log_->Info().Msg("Останавливаем сервис...");
  ctxCancelFunc_();
  exit_->Wait();
  return runtime::Ok();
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
