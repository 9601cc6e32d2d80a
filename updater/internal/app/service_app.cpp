/*
 * Runs the update logic as a service. Start launches Run as a task; Run retries creating the logic
 * until it succeeds, starts its main loop in a second task and blocks until the service context
 * ends. The context, its cancel function and the cancel type change under one mutex, and the type
 * tells Run whether Shutdown or a failed main loop ended the context. Shutdown cancels, then waits
 * a limited time for the wait group that both tasks hold.
 */
#include "updater/internal/app/service_app.h"

#include <cstdio>
#include <cstdlib>

#include "agent/internal/common/sentry.h"
#include "agent/pkg/runtime/task.h"
#include "updater/pkg/helpers/paths.h"

namespace updater::app {

using agent::common::SendToSentry;

ServiceApp::ServiceApp(std::shared_ptr<config::IConfig> cnf, agent::logger::LoggerPtr log, logic::Options logicOpts,
                       Timings timings)
    : Cnf(std::move(cnf)), Log(std::move(log)), logicOpts_(std::move(logicOpts)), timings_(timings) {}

agent::runtime::Context ServiceApp::Ctx() {
  // Returning a copy lets the caller wait on the context without holding the mutex that cancelling
  // needs.
  std::lock_guard lk(ctxMu_);
  return ctx;
}

void ServiceApp::setContext() {
  std::lock_guard lk(ctxMu_);
  std::tie(ctx, ctxCancelFunc) = agent::runtime::Context::WithCancel(agent::runtime::Context::Background());
  cancelType_.reset();
}

std::optional<std::string> ServiceApp::cancelType() {
  std::lock_guard lk(ctxMu_);
  return cancelType_;
}

agent::runtime::Status ServiceApp::Start(agent::service::Service& s) {
  if (agent::service::Service::Interactive()) {
    auto admin = helpers::HasAdminPrivileges();
    if (!admin) Log->Fatal().Msg("ошибка определения прав пользователя");
    if (!*admin) {
      std::fputs("Для запуска сервиса необходимы права администратора\n", stdout);
      std::fflush(stdout);
      Log->Fatal().Msg("Для запуска сервиса необходимы права администратора");
    }
    isInteractiveMode = true;
    Log->Info().Msg("Старт сервиса из терминала");
  } else {
    isInteractiveMode = false;
    Log->Info().Msg("Старт сервиса из операционной системы");
  }
  setContext();
  service_ = &s;
  // Run blocks until the context ends, so it gets its own task and Start can return to the service
  // manager.
  agent::runtime::Go([this] { Run(); }, [log = Log](const std::exception_ptr& crash) { SendToSentry(crash, false, log); });
  return agent::runtime::Ok();
}

void ServiceApp::Run() {
  // This count stands for Run itself; the one added in the loop stands for the main-loop task.
  waitGroup.Add();
  agent::runtime::Context loopCtx = agent::runtime::Context::Background();
  for (;;) {
    setContext();
    loopCtx = Ctx();
    Log->Info().Msgf("Сервис {} запускается...", "systemd");
    // Counted before the task exists, so a wait on the group cannot miss it. A failed attempt
    // gives the count back below.
    waitGroup.Add();
    auto made = logic::UpdaterLogic::NewUpdaterLogic(loopCtx, Cnf, UpdaterLogicCmdChan, Log, logicOpts_);
    if (made) {
      fsm = std::move(*made);
      break;
    }
    Log->Error().Msgf("Ошибка создания UpdaterLogic: {}", made.error().Text());
    waitGroup.Done();
    (void)loopCtx.Sleep(timings_.RetryDelay);
  }
  agent::runtime::Go(
      [this] {
        // Gives the count back on every way out, an exception included.
        struct Leave {
          agent::runtime::WaitGroup& wg;
          ~Leave() { wg.Done(); }
        } leave{waitGroup};
        if (auto st = fsm->MainLoop(); !st) {
          Log->Error().Msgf("Машина состояний остановилась по ошибке: {}", st.error().Text());
          // Cancels without setting a type, which sends Run down its unknown-reason branch.
          std::lock_guard lk(ctxMu_);
          ctxCancelFunc();
        } else {
          Log->Info().Msg("Машина состояний остановлена");
        }
      },
      [log = Log](const std::exception_ptr& crash) { SendToSentry(crash, true, log); });
  Log->Info().Msg("Сервис успешно запущен");
  loopCtx.Wait();
  auto type = cancelType();
  if (!type) Log->Error().Msg("Завершение контекста сервиса произошло без параметра");
  if (type && *type == kCancelTypeHard) {
    waitGroup.Done();
    return;
  }
  Log->Error().Msg("Останавливаем сервис по не известной причине...");
  // Released before Shutdown, which would otherwise wait for this very task until its time-out.
  waitGroup.Done();
  if (isInteractiveMode) {
    Shutdown();
    std::_Exit(1);  // live tasks may still run: no static destructors under them
  }
  if (service_ != nullptr) {
    if (auto st = service_->Stop(); !st) Log->Error().Msgf("Ошибка управления сервисом: {}", st.error().Text());
  }
}

void ServiceApp::Shutdown() {
  Log->Info().Msg("Остановка сервиса...");
  // Shared with the waiting task and buffered for one value, so a wait that ends after the
  // time-out still has somewhere to put its result.
  auto done = std::make_shared<agent::runtime::Chan<bool>>(1);
  agent::runtime::Go([this, done] {
        waitGroup.Wait();
        done->TrySend(true);
      },
      [log = Log](const std::exception_ptr& crash) { SendToSentry(crash, false, log); });
  {
    // The tasks watch this very context: marking it and cancelling it stops them.
    std::lock_guard lk(ctxMu_);
    // A context already cancelled by a failed main loop is left alone, so that end is not
    // relabelled as an orderly stop.
    if (!ctx.Done()) {
      cancelType_ = kCancelTypeHard;
      if (ctxCancelFunc) ctxCancelFunc();
    }
  }
  auto [got, status] = done->Recv(agent::runtime::Context::Background(), timings_.ShutdownTimeout);
  if (status == agent::runtime::ChanStatus::Ok) {
    Log->Info().Msg("Сервис остановлен");
  } else {
    Log->Info().Msg("Сервис остановлен по таймауту");
  }
}

agent::runtime::Status ServiceApp::Stop(agent::service::Service&) {
  Log->Info().Msg("Останавливаем сервис...");
  return agent::runtime::Ok();
}

}  // namespace updater::app
