// qor-agent: the device agent's entry point.

#include <malloc.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>


#include "agent/internal/app/service_app.h"
#include "agent/internal/app/store_open.h"
#include "agent/internal/common/paths.h"
#include "agent/internal/common/sentry.h"
#include "agent/internal/config/config.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/memory.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/service/command_line.h"
#include "agent/pkg/service/service.h"

using namespace agent;

namespace {

constexpr const char* kBanner = "*************************************************************";

std::string settingsPath() {
  const char* env = std::getenv("CONFIG_FILE");
  if (env != nullptr && *env != '\0') return env;
  return common::GetConfigDir() + "/config.yml";
}

// Waits between store-opening attempts. The stop signals are blocked for the service's own
// wait, so one that arrives now ends the process as it would without that wait.
void sleepUnlessStopped(runtime::Duration d) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
  int sig = -1;
  while ((sig = sigtimedwait(&set, nullptr, &ts)) < 0 && errno == EINTR) {
  }
  if (sig > 0) {
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads up to eight malloc arenas per core, each keeping its own free pages;
  // the program's threads mostly wait, so two arenas hold less idle memory at no cost worth
  // measuring. MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // A freed inventory payload's pages go back to the system instead of raising the thresholds.
  (void)runtime::FixMallocThresholds();
  // Signals that stop the service are taken by one waiting thread, never by a random one.
  service::Service::BlockStopSignals();

  std::string command;
  if (auto status = service::ParseCommandLine(argc, argv, "QOR: Агент", command)) return *status;

  config::LoadReport loaded;
  auto cnf = config::NewConfig(std::make_shared<config::DefaultProvider>(), settingsPath(), {}, &loaded);
  const auto settings = cnf->GetSettings();

  auto log = logger::Logger::New({logger::Logger::WithLevel(logger::ParseLevel(settings.LogLevel)),
                                  logger::Logger::WithFile(settings.LogFileName)});
  for (const auto& line : loaded.Warnings()) log->Warn().Msg(line);

  if (auto st = common::InitSentry(settings.SentryDSN); !st) {
    log->Fatal().Msgf("Ошибка инициализации Sentry - {}", st.error().Text());
  }

  std::shared_ptr<storage::IStorage> store;
  try {
    if (command.empty()) {
      log->Info().Msg(kBanner);
      log->Info().Msgf("Запуск сервиса QOR: Агент {}", common::kAgentVersion);
      log->Info().Msg(kBanner);
      auto opened = app::OpenStorage(settings.Storage.FileName, log, sleepUnlessStopped);
      if (!opened) {
        log->Error().Msgf("Ошибка инициализации хранилища: {}", opened.error().Text());
        return 1;
      }
      store = *opened;
      store->SetSecretKey(settings.Storage.Secret);
    }

    app::ServiceApp program(cnf, store, log);
    program.AddComponent({"Запуск сервера обмена с бизнес-приложениями", true, [&program] { program.RunAppServer(); }});
    program.AddComponent({"Запуск сервера обмена с апдейтером", false, [&program] { program.RunUpdaterServer(); }});
    program.AddComponent({"Запуск взаимодействия с облаком", false, [&program] { program.RunPlatformClient(); }});
    auto svc = service::Service::New(&program, {"qor-agent", "QOR: Agent", "QOR: Агент", common::GetExecutablePath});
    if (!svc) log->Panic().Msgf("Ошибка создания сервиса: {}", svc.error().Text());

    if (!command.empty()) {
      log->Debug().Msgf("Выполнение сервисной операции: {}", command);
      // No store is opened in this mode. A failed command is no success for the caller
      // (an operator's shell, a package script).
      auto st = (*svc)->Control(command);
      if (!st) common::HandleServiceControlError(st.error(), log);
      return st ? 0 : 1;
    }

    if (auto st = (*svc)->Run(); !st) {
      common::HandleRunError(st.error(), log);
    } else {
      log->Info().Msg(kBanner);
      log->Info().Msgf("Сервис QOR: Агент v.{} остановлен", common::kAgentVersion);
      log->Info().Msg(kBanner);
    }
  } catch (...) {
    // The process-level crash handler: report, log with the stack, end normally.
    auto crash = std::current_exception();
    common::ReportCrash(crash);
    log->Error().Msgf("{}:{}", runtime::CrashText(crash), runtime::CrashStack(crash));
  }
  if (store) (void)store->Close();
  // A gRPC server abandoned after the close time-out may still run its threads: no static
  // destructor runs under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
