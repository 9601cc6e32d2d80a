#pragma once
// The agent's side of the platform's command channel: per window it subscribes the agent's
// incoming topics and hands each message to its handler; for the whole run it listens on the
// bus for what other components want sent to the platform. Before anything goes out the
// credential check makes sure the connection uses the current token.
//
// The message handlers themselves (registration, verification, presence, configuration and
// update tasks) plug into `ListenerHandlers`; a topic without a handler is logged and dropped.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/internal/bus/safe_map.h"
#include "agent/internal/client/mqtt/client.h"
#include "agent/internal/client/mqtt/models/answers.h"
#include "agent/internal/client/mqtt/token_source.h"
#include "agent/pkg/helpers/retry.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt {

class IQueueListener {
 public:
  virtual ~IQueueListener() = default;
  // Runs one window's work; returns when Stop is called or the context ends.
  virtual void Start() = 0;
  // Ends the window's Start and unsubscribes the incoming topics.
  virtual void Stop() = 0;
};

struct ListenerTimings {
  Duration subscribeWait = 5s;  // for each SUBACK / the UNSUBACK
  // Pause before repeating an unanswered request, by attempt (0, 1, ...).
  std::function<Duration(int)> retryPause = helpers::RetryTimeout;
};

using AppHandler = std::function<void(const bus::BusinessApp&)>;
using AppListHandler = std::function<void(const std::vector<bus::BusinessApp>&)>;

struct ListenerHandlers {
  // Incoming platform messages (run on the client's dispatcher, one at a time: they decode,
  // publish on the bus and hand answers over, and never wait for the platform).
  MessageHandler SetConfig;                  // plt.config/config_import
  MessageHandler GetConfig;                  // plt.config/config_export
  MessageHandler GetConfigTemplate;          // plt.config/config_template_export
  MessageHandler BusinessAppRegResponse;     // plt.management/register_app, after the answer matcher
  MessageHandler BusinessAppVerifyResponse;  // plt.management/verify_app, after the answer matcher
  MessageHandler ConnectionResponse;         // plt.update/connection_init
  MessageHandler ConnectionStopResponse;     // plt.update/connection_stop
  MessageHandler BusinessAppUpdate;          // plt.update/v1/push_update

  // Bus requests (each delivery on a pool task, except StatusUpdate, which runs inside the
  // publisher's call).
  std::function<void(const bus::Config&)> ConfigResponse;
  std::function<void(const bus::StartResponse&)> ConfigReportResponse;
  std::function<void(const bus::ConfigTemplate&)> TemplateResponse;
  std::function<void(const bus::StartResponse&)> TemplateReportResponse;
  std::function<void(const bus::TaskStatus&)> StatusUpdate;
  AppHandler BusinessAppRegister;  // also under the request retry
  AppHandler BusinessAppVerify;    // also under the request retry
  AppHandler BusinessAppErrorRegister;
  AppListHandler ConnectionInit;
  AppListHandler ConnectionStop;

  // After the window's subscriptions (own registration, verification and presence notice).
  std::function<void(const runtime::Context& window)> OnWindowStart;
};

// One incoming topic of the window and what handles it.
struct IncomingEntry {
  std::string Topic;
  MessageHandler Handler;
};

class Listener : public IQueueListener, public std::enable_shared_from_this<Listener> {
 public:
  using Answer = std::variant<models::AppRegResponse, models::AppVerifyResponse>;

  ~Listener() override;

  void Start() override;
  void Stop() override;

  // Called before every outgoing message: the client must be connected and use the current
  // token (rebuilt with it otherwise, subscriptions restored).
  runtime::Status CheckTokenAndReconnect();
  // Subscribes the window's topics again (after a rebuild or a lost session).
  void restoreSubscriptions();
  void subscribeAll(const std::vector<IncomingEntry>& entries, std::string_view failed, std::string_view done);

  // Replaces the handlers; the incoming ones take effect at the next Start.
  void SetHandlers(ListenerHandlers handlers);

  // The window's table for an AUID.
  std::vector<IncomingEntry> buildTable(const std::string& auid);
  // Answers on `prefix`-keyed waits: decode, hand to the waiting request, then the inner handler.
  template <class Record>
  MessageHandler responseHandlerWrapper(std::string prefix, MessageHandler inner);
  // A bus handler that repeats `handler` until the platform answers.
  AppHandler callHandlerWithRetry(AppHandler handler, std::string topic);

  // For tests and the handlers of the next layer.
  size_t PendingRequests() const;
  const std::shared_ptr<Client>& MQTT() const { return client_; }
  const std::shared_ptr<ITokenSource>& Tokens() const { return tm_; }

  friend std::shared_ptr<Listener> NewMQTTListener(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                                   std::shared_ptr<Client> client, std::shared_ptr<ITokenSource> tm,
                                                   logger::LoggerPtr log, ListenerHandlers handlers,
                                                   ListenerTimings timings);

 private:
  Listener() = default;
  void subscribeBus();
  void onClientEvent(ClientEvent ev);
  void spawn(std::function<void()> body);
  void onIncoming(const MessageHandler& handler, const Message& msg);
  std::shared_ptr<const ListenerHandlers> handlers() const;
  std::shared_ptr<const std::vector<IncomingEntry>> table() const;
  void deliverAnswer(const std::string& prefix, const std::vector<std::string>& ids, Answer answer);

  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<bus::EventBus> eb_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ITokenSource> tm_;
  logger::LoggerPtr log_;
  ListenerTimings timings_;
  std::string clientType_ = "mqtt_sender";

  mutable std::mutex mu_;  // the snapshots and the window below
  std::shared_ptr<const ListenerHandlers> handlers_;
  std::shared_ptr<const std::vector<IncomingEntry>> table_;
  runtime::CancelFunc windowCancel_;

  bus::SafeMap<std::shared_ptr<runtime::Chan<Answer>>> pending_;
  mutable std::mutex activeMu_;
  std::set<std::string> activeRequests_;  // checked and marked in one step
  size_t pendingCount_ = 0;

  std::atomic<bool> refreshing_{false};
  std::vector<bus::Subscription> busSubs_;
};

std::shared_ptr<Listener> NewMQTTListener(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                          std::shared_ptr<Client> client, std::shared_ptr<ITokenSource> tm,
                                          logger::LoggerPtr log, ListenerHandlers handlers = {},
                                          ListenerTimings timings = {});

// Wait keys of the request retry: the bus topic, a colon and the application's identifier.
std::string WaitKey(std::string_view topic, const bus::BusinessApp& app);

}  // namespace agent::client::mqtt
