#pragma once
// Publishes the device's monitoring data while a window is open: the static inventory about
// once a day and the dynamic state every 20 to 30 minutes, each at a random moment, and both at
// once on request over the bus (confirmed on the bus afterwards).
//
// One statistics task per window: Start begins it, Stop ends it. A sending that fails is tried
// again after the failure pause, so a short outage does not end statistics for the window.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/client/mqtt/client.h"
#include "agent/internal/client/mqtt/token_source.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt {

class IQueueSender {
 public:
  virtual ~IQueueSender() = default;
  // Starts the window's statistics task and returns at once.
  virtual void Start() = 0;
  // Ends the window's statistics task.
  virtual void Stop() = 0;
};

struct SenderTimings {
  Duration settingsWait = 3s;
  // Unit of the interval settings (seconds in production).
  Duration settingsUnit = 1s;
  Duration staticFirstMin = 60s;
  Duration staticMax = 86400s;  // also the upper bound of the first static period
  Duration dynamicFirstMin = 60s;
  Duration dynamicMax = 1800s;  // also the upper bound of the first dynamic period
  // After a failed sending: drawn between this and itself (plus up to 10 s).
  Duration failurePause = 60s;
  // Intervals used when the settings hold none (0 or less).
  Duration defaultStatic = 86400s;
  Duration defaultDynamic = 1200s;
  std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom();
};

// Where the two payloads come from (default: the monitoring payload builders).
struct SenderPayloads {
  std::function<runtime::Result<std::string>(const runtime::Context&, const std::string& auid,
                                             const std::string& appUID)>
      Static;
  std::function<runtime::Result<std::string>(const std::string& auid, const std::string& appUID)> Dynamic;
  // Runs after every static sending, once its payload is gone: building the inventory makes and
  // frees megabytes in small blocks whose pages the allocator would keep (default:
  // runtime::ReleaseFreedMemory).
  std::function<void()> Release;
};

class Sender : public IQueueSender, public std::enable_shared_from_this<Sender> {
 public:
  enum class Kind { Static, Dynamic };
  struct SendResult {
    bool published = false;
    std::optional<runtime::Error> err;
  };

  ~Sender() override;
  void Start() override;
  void Stop() override;

  // As the listener's, without restoring subscriptions itself (the client's rebuild event does).
  runtime::Status CheckTokenAndReconnect();
  SendResult send(const runtime::Context& ctx, Kind kind);

  friend std::shared_ptr<Sender> NewSender(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                           std::shared_ptr<Client> client, std::shared_ptr<ITokenSource> tm,
                                           logger::LoggerPtr log, std::string clientType,
                                           std::shared_ptr<runtime::Chan<bool>> trigger, SenderTimings timings,
                                           SenderPayloads payloads);

 private:
  Sender() = default;
  void run(const runtime::Context& window);
  void triggered(const runtime::Context& window);
  Duration draw(Duration lower, Duration upper);
  SendResult sendOnce(const runtime::Context& ctx, Kind kind);

  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<bus::EventBus> eb_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ITokenSource> tm_;
  logger::LoggerPtr log_;
  std::string clientType_;
  std::shared_ptr<runtime::Chan<bool>> statsTrigger_;
  SenderTimings timings_;
  SenderPayloads payloads_;

  std::mutex mu_;  // the window's task
  bool subscribed_ = false;
  bus::Subscription triggerSub_;
  runtime::CancelFunc windowCancel_;
  std::thread task_;
};

// The trigger queue (capacity 1) is shared with whoever else offers "send now".
std::shared_ptr<Sender> NewSender(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                  std::shared_ptr<Client> client, std::shared_ptr<ITokenSource> tm,
                                  logger::LoggerPtr log, std::string clientType = "mqtt_sender",
                                  std::shared_ptr<runtime::Chan<bool>> trigger = nullptr, SenderTimings timings = {},
                                  SenderPayloads payloads = {});

std::string StaticTopic(std::string_view auid);
std::string DynamicTopic(std::string_view auid);

}  // namespace agent::client::mqtt
