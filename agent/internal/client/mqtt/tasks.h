#pragma once
// The platform's configuration, template and update tasks, and the way back for every task
// status of the agent.
//
// Incoming: a task message is decoded, stored as a task through the data service, acknowledged
// with "accepted" and handed to the component that does the work; nothing here waits for the
// platform. Outgoing: statuses, export results and reports pass the credential check and go to
// the platform at QoS 1. The status relay runs inside the publisher's bus call (the bus runs such
// handlers outside its lock, so a token refresh in the check may publish on the bus itself); a
// status therefore reaches the platform before its publisher goes on, which keeps "accepted",
// "executing" and "done" in order.
//
// One object per agent run, owned by the platform client: the start-report mark lives as long.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"
#include "agent/internal/client/mqtt/client.h"
#include "agent/internal/client/mqtt/listener.h"
#include "agent/internal/client/mqtt/token_source.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt {

struct TasksTimings {
  // A start report whose relay has not finished within this is taken as lost: the next
  // SendStartReport sends it again.
  Duration reportWait = 30s;
  std::shared_ptr<const runtime::TimeSource> time = runtime::SystemTime();
};

class Tasks : public std::enable_shared_from_this<Tasks> {
 public:
  // The connection the relays publish on. Until it is set everything outgoing is dropped as
  // while disconnected.
  void SetClient(std::shared_ptr<Client> client);
  // Fills the task slots of `h` that are still empty (incoming tasks, results, reports and the
  // status relay).
  void Install(ListenerHandlers& h);

  // Asks the data service for the start report, once per run and per successful verification.
  // The report counts as sent only once the platform's broker took it.
  void SendStartReport();
  // Lets the next SendStartReport send the report again (after a failed verification).
  void ResetStartReportFlag();
  bool StartReportSent() const;

  // Incoming task messages (on the client's dispatcher).
  void handlerTopicGetConfig(const Message& msg);
  void handlerTopicSetConfig(const Message& msg);
  void handlerTopicGetConfigTemplate(const Message& msg);
  void handlerTopicBusinessAppUpdate(const Message& msg);

  // To the platform.
  void handleStatusUpdate(const bus::TaskStatus& status);
  void handleConfigResponse(const bus::Config& cfg);
  void handleTemplateResponse(const bus::ConfigTemplate& tpl);
  void handleConfigReportResponse(const bus::StartResponse& report);
  void handleTemplateReportResponse(const bus::StartResponse& report);

  friend std::shared_ptr<Tasks> NewTasks(std::shared_ptr<bus::EventBus> eb, std::shared_ptr<ITokenSource> tm,
                                         logger::LoggerPtr log, TasksTimings timings);

 private:
  enum class Kind { Export, Import, Template };
  Tasks() = default;
  void configTask(const Message& msg, Kind kind);
  std::shared_ptr<Client> client() const;
  // The credential check, then the publish; every failure is logged. True once published.
  template <class R>
  bool send(const std::string& topic, const R& record);

  std::shared_ptr<bus::EventBus> eb_;
  std::shared_ptr<ITokenSource> tm_;
  logger::LoggerPtr log_;
  TasksTimings timings_;

  mutable std::mutex clientMu_;
  std::shared_ptr<Client> client_;

  // The start report: sent, or asked for and not yet through the relay (since when).
  mutable std::mutex startReportMu;
  bool startReportSent_ = false;
  std::optional<runtime::MonoTime> startReportAsked_;
};

std::shared_ptr<Tasks> NewTasks(std::shared_ptr<bus::EventBus> eb, std::shared_ptr<ITokenSource> tm,
                                logger::LoggerPtr log, TasksTimings timings = {});

}  // namespace agent::client::mqtt
