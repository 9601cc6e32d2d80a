// qor-updater: the updater's entry point.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>


#include "agent/internal/common/paths.h"
#include "agent/internal/common/sentry.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/service/command_line.h"
#include "agent/pkg/service/service.h"
#include "qor/build_info.h"
#include "updater/internal/app/agent_link.h"
#include "updater/internal/app/service_app.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/internal/config/config.h"
#include "updater/pkg/helpers/paths.h"

using namespace agent;

namespace {

constexpr const char* kBanner = "*************************************************************";

// The crash-report key lives only in the environment (never in the settings file).
std::string sentryDsn() {
  const char* env = std::getenv("QORU_SENTRY_DSN");
  return env != nullptr ? env : qor::build::kSentryDSN;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads up to eight malloc arenas per core, each keeping its own free pages;
  // the program's threads mostly wait, so two arenas hold less idle memory at no cost worth
  // measuring. MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Signals that stop the service are taken by one waiting thread, never by a random one.
  service::Service::BlockStopSignals();

  std::string command;
  if (auto status = service::ParseCommandLine(argc, argv, "QOR: Обновление", command)) return *status;

  auto cnf = updater::config::NewYAMLConfig();
  if (!cnf || !*cnf) {
    // Nothing is logged yet: the process ends abnormally with the coded error.
    std::cerr << "panic: " << updater::commonerrors::ErrConfigFileMissing().Error() << "\n";
    return 2;
  }
  const auto& settings = (*cnf)->GetSettings();
  auto log = logger::Logger::New({logger::Logger::UpdaterFlavor(),
                                  logger::Logger::WithLevel(logger::ParseLevel(settings.Logs.LogLevel, true)),
                                  logger::Logger::WithFile(settings.Logs.Dir + "/qor-updater.log")});

  if (auto st = common::InitSentry(sentryDsn()); !st) {
    log->Fatal().Msgf("Ошибка инициализации Sentry - {}", st.error().Text());
  }

  // The crash handler's exit status: a failed service command ends the process through its
  // panic, and its caller must still see the failure.
  int crashStatus = 0;
  try {
    log->Info().Msg(kBanner);
    log->Info().Msgf("Запуск сервиса QOR: Обновление v.{}", updater::helpers::kVersion);
    log->Info().Msg(kBanner);

    // The OTA client is the logic's default; the agent link is the gRPC one.
    updater::logic::Options logicOpts;
    logicOpts.ConnectAgent = updater::app::GrpcAgentConnector();
    updater::app::ServiceApp program(*cnf, log, std::move(logicOpts));
    // KillMode=process: restarting itself after installing its own package must not kill the
    // install script and dpkg, which run in the updater's control group.
    auto svc = service::Service::New(
        &program, {"qor-updater", "QOR: Updater", "QOR: Обновление", agent::common::GetExecutablePath, "process"});
    if (!svc) log->Panic().Msgf("Ошибка создания сервиса: {}", svc.error().Text());

    if (!command.empty()) {
      if (auto st = (*svc)->Control(command); !st) {
        crashStatus = 1;
        log->Panic().Msgf("Ошибка управления сервисом: {}", st.error().Text());
      }
      return 0;
    }
    if (auto st = (*svc)->Run(); !st) log->Panic().Msgf("Ошибка выполнения сервиса: {}", st.error().Text());
    // Running tasks (an installation among them) are not waited for: the process ends here, while
    // the service objects they use still exist (destroying them would wait on those tasks or pull
    // objects from under them), and no static destructor runs under them.
    std::fflush(nullptr);
    std::_Exit(0);
  } catch (...) {
    // Report, log with the stack, end normally.
    auto crash = std::current_exception();
    common::ReportCrash(crash);
    log->Error().Msgf("{}:{}", runtime::CrashText(crash), runtime::CrashStack(crash));
    std::fflush(nullptr);
    std::_Exit(crashStatus);
  }
}
