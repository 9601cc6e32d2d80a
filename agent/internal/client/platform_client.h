#pragma once
// The connection cycle with the platform: credentials first (retried with growing pauses), then
// the MQTT client, then windows and pauses as the platform's schedule dictates. In a window the
// command listener and the statistics sender run; between windows the broker is disconnected.
//
// Tasks: one initialisation task that turns into the cycle loop; per window a listener task, a
// sender task and at most one disconnect waiter; during a pause one next-connection waiter.
// Each waiter has its own cancellation, so a reset reaches exactly the waiter it is meant for and
// a restarted window cancels the earlier window's disconnect waiter. All of them are counted in
// the service's wait group and end with the agent's context.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/client/mqtt/client.h"
#include "agent/internal/client/mqtt/listener.h"
#include "agent/internal/client/mqtt/sender.h"
#include "agent/internal/client/mqtt/tasks.h"
#include "agent/internal/client/mqtt/token_source.h"
#include "agent/internal/client/rest/auth/client.h"
#include "agent/internal/client/rest/auth/token_manager.h"
#include "agent/internal/client/rest/rest.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/wait_group.h"

namespace agent::client {

using runtime::Duration;
using namespace std::chrono_literals;

// Every time span of the cycle and of what it builds. Defaults are the production values.
struct Timings {
  // Pause after the n-th failed initialisation attempt (0, 1, ...).
  std::function<Duration(int)> initRetry;  // empty: helpers::RetryTimeout
  Duration paramTimeout = 3s;     // one parameter read over the bus
  Duration connectRetry = 10s;    // between failed connections of a window start
  Duration connectJitter = 10s;   // the MQTT client's random pause before connecting
  // The unit of the platform's schedule values (tests shorten it).
  Duration scheduleUnit = 1s;
  rest::Timings rest;
  rest::auth::TokenManager::Timings tokens;
  mqtt::Timings mqtt;
  mqtt::ListenerTimings listener;
  mqtt::SenderTimings sender;
  std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom();
};

// What the window's listener and sender do beyond the frame (message handlers, payload
// builders); empty parts take the defaults.
struct Hooks {
  mqtt::ListenerHandlers handlers;
  mqtt::SenderPayloads payloads;
};

// A schedule value read back from the store as a duration: numbers are seconds (fractions
// kept), anything else is none.
std::optional<Duration> ScheduleDuration(const nlohmann::json& value, Duration unit = 1s);

class PlatformClient : public std::enable_shared_from_this<PlatformClient> {
 public:
  static std::shared_ptr<PlatformClient> NewPlatformClient(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                                           std::shared_ptr<runtime::WaitGroup> wg,
                                                           const std::string& regURL,
                                                           logger::LoggerPtr log, Timings timings = {},
                                                           Hooks hooks = {});
  ~PlatformClient();
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  // Starts the cycle in a task of its own and returns at once.
  void InitWithRetry(const std::string& mqttAddress);
  // Ends the active window: listener, sender, broker connection.
  void Stop();

  const std::shared_ptr<rest::auth::TokenManager>& Tokens() const { return tokenManager_; }
  // The platform tasks and the way back for their statuses; also sends the start report.
  const std::shared_ptr<mqtt::Tasks>& TaskRelay() const { return tasks_; }

 private:
  PlatformClient(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb, std::shared_ptr<runtime::WaitGroup> wg,
                 logger::LoggerPtr log, Timings timings);

  // Creates the task relay and puts its handlers into the slots the hooks left empty.
  void installTasks();
  void initTask();
  // False when the context ended.
  bool initialise();
  void start();
  // False when the context ended before a connection was made.
  bool startActiveWork();
  runtime::Status connect();
  void updateConnectionParameters();
  std::optional<nlohmann::json> readParam(const std::string& key) const;
  void startDisconnectWaiter();
  void startNextConnectionWaiter();
  void stopWaiter(std::mutex& mu, runtime::CancelFunc& cancel);
  // Runs body in a task counted in the wait group; a crash is reported and the task ends.
  void spawn(const char* addLine, const char* doneLine, std::function<void()> body);

  runtime::Context ctx_;
  std::shared_ptr<bus::EventBus> eb_;
  // Shared with the service: a task abandoned after the service's close time-out still finds it.
  std::shared_ptr<runtime::WaitGroup> parentWaitGroup_;
  logger::LoggerPtr log_;
  Timings timings_;
  mqtt::ListenerHandlers handlers_;
  mqtt::SenderPayloads payloads_;

  std::shared_ptr<rest::IRestClient> http_;
  std::shared_ptr<rest::auth::IClient> clientREST_;
  std::shared_ptr<rest::auth::TokenManager> tokenManager_;
  std::shared_ptr<mqtt::Client> clientMQTT_;
  std::shared_ptr<mqtt::IQueueListener> cloudListener_;
  std::shared_ptr<mqtt::IQueueSender> cloudSender_;
  std::shared_ptr<mqtt::Tasks> tasks_;

  // Written by the cycle task only; read for the log.
  std::string mqttAddress_;
  Duration nextConnection_{0};
  Duration connectionTTL_{0};

  // The waiter now waiting, if any: cancelling it is the reset.
  std::mutex disconnectMu_;
  runtime::CancelFunc resetDisconnect_;
  std::mutex nextConnectionMu_;
  runtime::CancelFunc resetNextConnection_;
  std::atomic<bool> TTLTmStarted{false};
  std::atomic<bool> NextConnectionTmStarted{false};

  std::mutex stopMu_;  // one Stop at a time (the cycle and the agent's stop)
};

}  // namespace agent::client
