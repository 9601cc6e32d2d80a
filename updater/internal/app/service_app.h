#pragma once
// The updater's service object: started by the service manager, it keeps creating the update
// logic until that succeeds, runs its main loop in a task and stops the service when the loop
// fails.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/wait_group.h"
#include "agent/pkg/service/service.h"
#include "updater/internal/config/config.h"
#include "updater/internal/logic/logic.h"

namespace updater::app {

// The cancel type of an orderly shutdown.
inline constexpr const char* kCancelTypeHard = "hard";

struct Timings {
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(5);        // between logic creation attempts
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(10);  // Shutdown's wait for the tasks
};

class ServiceApp : public agent::service::Interface {
 public:
  ServiceApp(std::shared_ptr<config::IConfig> cnf, agent::logger::LoggerPtr log, logic::Options logicOpts = {},
             Timings timings = {});

  agent::runtime::Status Start(agent::service::Service& s) override;
  // Logs and returns at once: the entry ends the process right after.
  agent::runtime::Status Stop(agent::service::Service& s) override;
  void Run();
  void Shutdown();

  // The current service context (tests).
  agent::runtime::Context Ctx();

 private:
  void setContext();
  std::optional<std::string> cancelType();

  agent::service::Service* service_ = nullptr;
  std::shared_ptr<config::IConfig> Cnf;
  agent::logger::LoggerPtr Log;
  bool isInteractiveMode = false;

  std::mutex ctxMu_;  // the context, its cancel function and its cancel type go together
  agent::runtime::Context ctx = agent::runtime::Context::Background();
  agent::runtime::CancelFunc ctxCancelFunc;
  std::optional<std::string> cancelType_;

  agent::runtime::WaitGroup waitGroup;
  std::unique_ptr<logic::UpdaterLogic> fsm;
  std::shared_ptr<agent::runtime::Chan<logic::Cmd>> UpdaterLogicCmdChan =
      std::make_shared<agent::runtime::Chan<logic::Cmd>>(1);
  logic::Options logicOpts_;
  Timings timings_;
};

}  // namespace updater::app
