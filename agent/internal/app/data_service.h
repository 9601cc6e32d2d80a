#pragma once
// The data service: the only writer of the agent's store and of its settings at run time. It is a
// set of bus handlers; other components publish requests and wait for the answers with
// CallWithResponse.
//
//   auto ds = std::make_unique<DataService>(cnf, st, eb, log);
//   ds->subscribe();  // before any component starts
//
// Destroying the service removes its subscriptions and waits for the handlers that are running,
// so it may go before or after the bus.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/storage.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::app {

// Buckets of the store and their time-to-live.
inline constexpr const char* kBucketSessions = "sessions";
inline constexpr const char* kBucketApps = "apps";
inline constexpr const char* kBucketAppsIndex = "apps_index";
inline constexpr const char* kBucketCommon = "common";
inline constexpr const char* kBucketTasks = "tasks";
inline constexpr const char* kBucketPendingTasks = "pending_tasks";
inline constexpr const char* kBucketUpdates = "updates";
inline constexpr std::chrono::seconds kSessionTTL{1800};
inline constexpr std::chrono::seconds kTaskTTL{87000};

class DataService {
 public:
  struct Options {
    // The pause between an "executing" status and the final one, so that the platform sees them
    // in order.
    runtime::Duration statusDelay = std::chrono::seconds(1);
    // The agent's stop: it cuts the status pause short so that shutdown waits for no handler.
    runtime::Context stop = runtime::Context::Background();
    // Live sessions that new ones may join: per application (software_uid; a new session then
    // takes the place of that application's oldest) and in all (a new session is then refused).
    size_t maxSessionsPerApp = 16;
    size_t maxSessions = 256;
  };

  // The oldest pending task and its sequence number.
  struct PendingEntry {
    std::optional<bus::PendingTask> task;  // none: the queue is empty
    int64_t number = 0;
  };

  DataService(config::IConfigPtr cnf, storage::StoragePtr st, std::shared_ptr<bus::EventBus> eb,
              logger::LoggerPtr log);
  DataService(config::IConfigPtr cnf, storage::StoragePtr st, std::shared_ptr<bus::EventBus> eb,
              logger::LoggerPtr log, Options opts);
  ~DataService();
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  // Registers every handler once; all asynchronous except the parameter and task-status writes.
  void subscribe();

  // Handlers.
  void handleConfigRequest(bus::Config req);
  void handleConfigReportRequest(bus::StartResponse req);
  void handleTemplateRequest(bus::ConfigTemplate req);
  void handleConfigWrite(bus::Config req);
  void handleGetSession(bus::IDRequest req);
  void handleAddSession(bus::Session s);
  // A session that Connect opens: saved within the bounds of Options, answered on
  // "agent.app.session.created".
  void handleCreateSession(bus::Session s);
  void handleDeleteSession(bus::IDRequest req);
  void handleGetApp(bus::IDRequest req);
  void handleGetAppByAppID(bus::IDRequest req);
  void handleGetConnectedVerifiedApps(bus::CommonRequest req);
  void handleAddApp(bus::BusinessApp app);
  void handleParamWrite(bus::Param p);
  void handleParamRequest(bus::Param p);
  void handleInnerConfigRequest(bus::InnerConfig req);
  void handleTaskWrite(bus::Task t);
  void handleTaskStatusWrite(bus::TaskStatusInternal s);
  void handleTaskRequest(bus::IDRequest req);
  void handleDeleteTask(bus::IDRequest req);
  void handlePendingTaskWrite(bus::PendingTask t);
  void handlePendingTaskRequest(bus::Any req);
  void handleUpdateWrite(bus::Update u);

  // Record operations.
  runtime::Result<bus::BusinessApp> GetApp(const std::string& id);
  runtime::Result<bus::Task> GetTask(const std::string& id);
  runtime::Status WriteTask(const bus::Task& t);
  runtime::Result<std::vector<bus::BusinessApp>> GetConnectedVerifiedApps();
  runtime::Status WritePendingTask(const std::string& id);
  runtime::Result<PendingEntry> GetPendingTask();
  runtime::Status DeletePendingTask(int64_t number);
  void applyLoggingConfig(const config::AgentConfig& cfg);

 private:
  // Keeps handlers from starting once the service is going away, and lets the destructor wait
  // for those that already run.
  struct Guard {
    std::mutex mu;
    std::condition_variable cv;
    bool alive = true;
    int running = 0;
  };

  template <class T, class M>
  void on(const bus::Topic<T>& topic, M method, bool sync);

  void statusDelay() const;
  // The sorted sequence numbers of "pending_tasks"; keys that are not canonical decimals are
  // skipped. A missing bucket counts as empty when missingIsEmpty.
  runtime::Result<std::vector<int64_t>> pendingNumbers(bool missingIsEmpty);

  const config::IConfigPtr cnf_;
  const storage::StoragePtr st_;
  const std::shared_ptr<bus::EventBus> eb_;
  const logger::LoggerPtr log_;
  const Options opts_;

  // One lock per bucket around each multi-step sequence: the store makes single operations
  // atomic, not a read followed by a write.
  std::mutex appsMu_;     // the record and its index as one unit
  std::mutex tasksMu_;    // task writes, status updates and deletes
  std::mutex pendingMu_;  // number allocation, and hand-out with its delete
  // Counting, evicting and adding sessions as one unit; with the order in which this process
  // created the sessions it knows (older ones, from before a restart, count as oldest).
  std::mutex sessionsMu_;
  std::map<std::string, uint64_t> sessionOrder_;
  uint64_t sessionSeq_ = 0;
  std::map<std::string, std::string> creating_;  // being written: token -> software_uid
  std::set<std::string> leaving_;                // being deleted to make room


  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  std::vector<bus::Subscription> subs_;
};

}  // namespace agent::app
