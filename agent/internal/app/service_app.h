#pragma once
// The agent's service object: started and stopped by the service manager, owns the bus, the
// shared cancellation context and the wait group of the long-running components, and serves the
// stored state over the bus.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/event_bus.h"
#include "agent/internal/client/platform_client.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/storage.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/wait_group.h"
#include "agent/pkg/service/service.h"

namespace agent::app {

// The stop signal without payload that Run closes once shutdown is complete.
class ExitSignal {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A long-running component of the agent: it runs until the context ends. The app counts it in
// the wait group for the whole of its task; the body does not join the group itself.
struct Component {
  std::string startLog;  // info line logged when the task starts
  bool fatalOnCrash = false;
  std::function<void()> body;
};

class ServiceApp : public service::Interface {
 public:
  ServiceApp(std::shared_ptr<config::IConfig> cnf, std::shared_ptr<storage::IStorage> st, logger::LoggerPtr log);

  runtime::Status Start(service::Service& s) override;
  runtime::Status Stop(service::Service& s) override;
  void Run();
  void WaitAndClose();

  // Builds the platform client and starts its connection cycle; returns at once (the client
  // counts its own tasks in the wait group).
  void RunPlatformClient();

  // Runs the business-application server until the service context ends and the server has
  // stopped; counted in the wait group for as long as it runs.
  void RunAppServer();

  // Serves the updater on the loopback interface until the context ends.
  void RunUpdaterServer();

  // Components join here as they are built; startComponents starts them in order.
  void AddComponent(Component c) { components_.push_back(std::move(c)); }

  // Time-out of WaitAndClose (20 s in service).
  void SetCloseTimeout(runtime::Duration d) { closeTimeout_ = d; }
  // Time-out of each bus call of the shutdown notice (3 s in service).
  void SetShutdownCallTimeout(runtime::Duration d) { shutdownCallTimeout_ = d; }

  const std::shared_ptr<bus::EventBus>& Bus() const { return eb_; }
  runtime::Context Ctx() const { return ctx_; }
  runtime::WaitGroup& Group() { return *waitGroup_; }

 private:
  void startComponents();
  void subscribe();
  // The departure notice for the agent and its verified applications; never fails the stop.
  void sendShutdownNotifications();

  service::Service* service_ = nullptr;
  std::shared_ptr<config::IConfig> cnf_;
  logger::LoggerPtr log_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc ctxCancelFunc_;
  // Shared with the component tasks: one abandoned after the close time-out may outlive the app.
  std::shared_ptr<runtime::WaitGroup> waitGroup_ = std::make_shared<runtime::WaitGroup>();
  std::shared_ptr<storage::IStorage> st_;
  std::shared_ptr<bus::EventBus> eb_;
  std::shared_ptr<ExitSignal> exit_;
  std::unique_ptr<DataService> dataService_;
  std::shared_ptr<client::PlatformClient> platformClient_;

  std::vector<Component> components_;
  runtime::Duration closeTimeout_ = std::chrono::seconds(20);
  runtime::Duration shutdownCallTimeout_ = std::chrono::seconds(3);
  // Set by the run task once the bus and the data service exist: a stop that comes earlier
  // has nobody to ask and skips the notice.
  std::atomic<bool> served_{false};
};

}  // namespace agent::app
