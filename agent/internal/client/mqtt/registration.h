#pragma once
// Application registration, verification and presence notices on the listener's frame: the
// requests business applications ask for on the bus, the platform's answers to them, the
// agent's own register-and-verify chain (with the statistics handshake and the last-will
// rebuild) and the presence and departure notices.
//
//   auto reg = Registration::New(ctx, eb, listener, {sendStartReport, resetStartReportFlag});
//   ListenerHandlers h = ...;
//   reg->Install(h);
//   listener->SetHandlers(h);
//
// Threads: answer handlers run on the MQTT client's dispatcher and never wait there; what must
// wait (the statistics acknowledgement, the rebuild after verification, the 5-minute restart)
// runs in a task of its own. Every wait ends with the agent's context.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/internal/client/mqtt/listener.h"
#include "agent/internal/softstats/models/software.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt {

// How the agent presents itself as an application.
inline constexpr std::string_view kAgentAppName = "DI Rover";
inline constexpr std::string_view kAppVendor = "ВЕСК";

struct RegistrationOptions {
  Duration restartDelay = std::chrono::minutes(5);   // after the agent's own failure
  Duration statisticsWait = std::chrono::seconds(90);  // for the statistics acknowledgement
  Duration busTimeout = std::chrono::seconds(3);     // parameter and application-list calls
  // The installed operating system; empty: the software inventory, cached for 30 minutes.
  std::function<runtime::Result<softstats::models::OsInfo>()> osInfo;
  // The local UTC offset ("+03:00"); empty: the system's.
  std::function<std::string()> timezone;
  // Runs a task; empty: a task of its own whose crash is reported.
  std::function<void(std::function<void()>)> spawn;
};

// The start report's two operations, built beside the platform tasks. Empty ones are skipped.
struct StartReport {
  std::function<void()> Send;
  std::function<void()> ResetFlag;
};

class Registration : public std::enable_shared_from_this<Registration> {
 public:
  static std::shared_ptr<Registration> New(runtime::Context ctx, std::shared_ptr<bus::EventBus> eb,
                                           const std::shared_ptr<Listener>& listener, logger::LoggerPtr log,
                                           StartReport startReport, RegistrationOptions options = {});

  // Fills the listener's handlers that this object serves; handlers already set are kept.
  void Install(ListenerHandlers& h);

  // The agent's own registration or verification, whichever is due; at most one chain runs.
  void RegisterAndVerify();
  // The presence notice for the agent and the connected verified applications.
  void notifyAboutVerifiedApps();

  // Bus requests (pool tasks).
  void handleBusinessAppRegister(const bus::BusinessApp& app);
  void handleBusinessAppVerify(const bus::BusinessApp& app);
  void handleBusinessAppErrorRegister(const bus::BusinessApp& app);
  runtime::Status sendBusinessAppConnection(std::string_view operation, const std::vector<bus::BusinessApp>& apps);
  void handleBusinessAppConnectionStop(const std::vector<bus::BusinessApp>& apps);

  // Platform answers (the dispatcher).
  void handlerTopicBusinessAppRegResponse(const Message& msg);
  void handlerTopicBusinessAppVerifyResponse(const Message& msg);
  void processBusinessAppConnectionResponse(const Message& msg, bool stop);

  // Whether the agent's own chain is pending (tests).
  bool ChainPending() const { return chain_.load(); }

 private:
  Registration() = default;

  std::shared_ptr<Listener> listener() const;
  runtime::Status checkLink();
  template <class Record>
  runtime::Status publish(std::string_view service, std::string_view operation, const Record& rec);
  // False when nothing was started (the chain is over).
  bool registerAndVerify();
  void endChain() { chain_ = false; }
  void afterOwnRegistration(std::string appUID);
  void afterOwnVerification();
  void spawn(std::function<void()> body);
  runtime::Result<nlohmann::json> readParam(const std::string& key);
  void writeParam(const std::string& key, nlohmann::json value);
  softstats::models::OsInfo osFacts();

  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<bus::EventBus> eb_;
  std::weak_ptr<Listener> listener_;  // the listener holds this object through its handlers
  std::shared_ptr<Client> client_;
  std::shared_ptr<ITokenSource> tm_;
  logger::LoggerPtr log_;
  StartReport startReport_;
  RegistrationOptions opts_;

  std::atomic<bool> chain_{false};         // the agent's own register-and-verify is pending
  std::atomic<bool> restartPending_{false};  // a 5-minute restart is waiting
};

}  // namespace agent::client::mqtt
