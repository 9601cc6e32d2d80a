/*
 * Carries tasks between the MQTT platform and the internal event bus. Install hooks the handlers
 * up; an incoming message is decoded, matched with its topic, acknowledged as accepted and passed
 * on as bus events. Answers from the bus come back through the handle... methods, which all go out
 * through send, where the token is checked before publishing. SetClient has to supply a client
 * first, otherwise send fails. The start report is tracked by two fields under startReportMu, so
 * that it is requested again only after a failure, a timeout or a reset.
 */
#include "agent/internal/client/mqtt/tasks.h"

#include <fmt/format.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/client/mqtt/models/tasks.h"
#include "agent/internal/client/mqtt/topics.h"
#include "agent/internal/common/paths.h"
#include "agent/pkg/helpers/mask.h"

namespace agent::client::mqtt {

namespace {

constexpr const char* kStatusUpdate = "status_update";
constexpr const char* kStatusAccepted = "accepted";
constexpr const char* kStatusDone = "done";
constexpr const char* kOperationPushUpdate = "push_update";
constexpr const char* kOperationReport = "report";
constexpr const char* kAgentName = "DI Rover";
constexpr const char* kAgentVendor = "ВЕСК";
constexpr const char* kClientType = "mqtt_sender";

// Accepted statuses leave result empty; the finished export and template answers put their
// document there.
bus::TaskStatus statusOf(bus::CommonRequest common, std::string task, const char* status, bus::RawJSON result = {}) {
  bus::TaskStatus ts;
  ts.CommonRequest = std::move(common);
  ts.TaskType = kStatusUpdate;
  ts.TaskID = std::move(task);
  ts.Status = status;
  ts.Result = std::move(result);
  return ts;
}

// ---- log views: identifiers masked, JSON documents (settings with their secrets) by size ----

std::string sizeText(const bus::RawJSON& doc) { return fmt::format("{} байт", doc.size()); }

// The log views hold references, not copies, so they must not outlive the record. masked() below
// builds them as temporaries for a single call.
struct CommonRequestLog {
  static constexpr std::string_view kTypeName = "CommonRequest";
  const bus::CommonRequest& c;
  template <class V>
  void VisitFields(V&& v) const {
    v("AppID", helpers::kFieldMask);  // the application's AppUID
    v("Service", c.Service);
    v("TaskName", c.TaskName);
  }
};

struct TaskStatusLog {
  static constexpr std::string_view kTypeName = "TaskStatus";
  const bus::TaskStatus& s;
  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequestLog{s.CommonRequest});
    v("TaskType", s.TaskType);
    v("TaskID", s.TaskID);
    v("Status", s.Status);
    // Only the size is logged because the result may be a settings document with secrets in it.
    v("Result", sizeText(s.Result));
    v("Error", s.Error);
  }
};

struct StartResponseLog {
  static constexpr std::string_view kTypeName = "StartResponse";
  const bus::StartResponse& r;
  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequestLog{r.CommonRequest});
    v("AgentVersion", r.AgentVersion);
    v("Application", r.Application);
    v("Status", r.Status);
    v("Operation", r.Operation);
    v("Result", sizeText(r.Result));
    v("Error", r.Error);
  }
};

// send picks one of these overloads by record type, so a new kind of record sent through it needs
// its own log view and overload.
std::string masked(const bus::TaskStatus& s) { return helpers::MaskSensitiveFields(TaskStatusLog{s}); }
std::string masked(const bus::StartResponse& r) { return helpers::MaskSensitiveFields(StartResponseLog{r}); }

}  // namespace

std::shared_ptr<Tasks> NewTasks(std::shared_ptr<bus::EventBus> eb, std::shared_ptr<ITokenSource> tm,
                                logger::LoggerPtr log, TasksTimings timings) {
  // Owned by a shared_ptr from the start, because Install relies on weak_from_this, which gives an
  // empty pointer for an object that no shared_ptr owns.
  std::shared_ptr<Tasks> t(new Tasks());
  t->eb_ = std::move(eb);
  t->tm_ = std::move(tm);
  t->log_ = std::move(log);
  // SendStartReport uses the clock without a null check, so a missing one is replaced here.
  if (!timings.time) timings.time = runtime::SystemTime();
  t->timings_ = std::move(timings);
  return t;
}

void Tasks::SetClient(std::shared_ptr<Client> client) {
  std::lock_guard lk(clientMu_);
  client_ = std::move(client);
}

// Returns its own shared_ptr, so a caller keeps a working client even if SetClient replaces it a
// moment later.
std::shared_ptr<Client> Tasks::client() const {
  std::lock_guard lk(clientMu_);
  return client_;
}

void Tasks::Install(ListenerHandlers& h) {
  // Held weakly so that the stored handlers do not keep this object alive. lock() then either
  // keeps it alive for the whole call or, once it is gone, turns the call into a no-op.
  std::weak_ptr<Tasks> weak = weak_from_this();
  // Each slot calls the member on this object while it lives.
  auto bind = [weak](auto member) {
    return [weak, member](const auto& arg) {
      if (auto self = weak.lock()) ((*self).*member)(arg);
    };
  };
  // Only empty slots are filled, so a handler the caller set before Install stays in place.
  auto fill = [](auto& slot, auto fn) {
    if (!slot) slot = std::move(fn);
  };
  fill(h.GetConfig, bind(&Tasks::handlerTopicGetConfig));
  fill(h.SetConfig, bind(&Tasks::handlerTopicSetConfig));
  fill(h.GetConfigTemplate, bind(&Tasks::handlerTopicGetConfigTemplate));
  fill(h.BusinessAppUpdate, bind(&Tasks::handlerTopicBusinessAppUpdate));
  fill(h.StatusUpdate, bind(&Tasks::handleStatusUpdate));
  fill(h.ConfigResponse, bind(&Tasks::handleConfigResponse));
  fill(h.TemplateResponse, bind(&Tasks::handleTemplateResponse));
  fill(h.ConfigReportResponse, bind(&Tasks::handleConfigReportResponse));
  fill(h.TemplateReportResponse, bind(&Tasks::handleTemplateReportResponse));
}

// ---------------------------------------------------------------- incoming tasks

void Tasks::handlerTopicGetConfig(const Message& msg) { configTask(msg, Kind::Export); }
void Tasks::handlerTopicSetConfig(const Message& msg) { configTask(msg, Kind::Import); }
void Tasks::handlerTopicGetConfigTemplate(const Message& msg) { configTask(msg, Kind::Template); }

// Shared path of the three settings tasks. The payload supplies the application and task ids, the
// topic supplies the service, operation and agent id. Both have to parse before anything is
// published, so a malformed message leaves no stored task and gets no reply, only a log line.
void Tasks::configTask(const Message& msg, Kind kind) {
  // The template export names the topic in its lines; export and import do not.
  const bool named = kind == Kind::Template;
  auto req = models::DecodeTaskRequest(msg.Payload);
  if (!req) {
    if (named) {
      log_->Error().Msgf("Ошибка десериализации для {}: {}", helpers::MaskTopic(msg.Topic), req.error().Text());
    } else {
      log_->Error().Msgf("Ошибка десериализации: {}", req.error().Text());
    }
    return;
  }
  if (named) {
    log_->Debug().Msgf("Обработано сообщение для {}: {}", helpers::MaskTopic(msg.Topic), models::MaskTaskRequest(*req));
  } else {
    log_->Debug().Msgf("Обработано сообщение: {}", models::MaskTaskRequest(*req));
  }
  auto c = extractComponents(msg.Topic);
  if (!c) {
    if (named) {
      log_->Error().Msgf("Ошибка разбора топика для {}: {}", helpers::MaskTopic(msg.Topic), c.error().Text());
    } else {
      log_->Error().Msgf("Ошибка разбора: {}", c.error().Text());
    }
    return;
  }
  const bus::CommonRequest common{req->AppUID, c->Service, c->Operation};

  log_->Debug().Msgf("Сохранение задания в хранилище {}", req->Task);
  bus::Task task;
  task.ID = req->Task;
  task.Status = kStatusAccepted;
  task.TaskType = kind == Kind::Export   ? models::kTaskConfigExport
                  : kind == Kind::Import ? models::kTaskConfigImport
                                         : models::kTaskConfigTemplateExport;
  // The payload is stored as received, not the decoded request.
  task.Data = bus::ToBytes(msg.Payload);
  bus::Publish(*eb_, bus::kAppAppTaskWrite, std::move(task));

  // Published after the task record and before the request itself, so "accepted" is issued ahead
  // of any "done" status this task can cause.
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, statusOf(common, req->Task, kStatusAccepted));

  switch (kind) {
    case Kind::Export:
      // Always the agent's own settings, whatever application the task names.
      bus::Publish(*eb_, bus::kCloudAgentConfigRequest,
                   bus::Config{.CommonRequest = common, .TaskID = req->Task, .AUID = c->AgentID, .Config = {}});
      return;
    case Kind::Import: {
      bus::Config cfg{.CommonRequest = common, .TaskID = req->Task, .AUID = c->AgentID, .Config = bus::ToBytes(req->Params)};
      const std::string own = tm_->AppUID();
      // An empty own id must not match a task that has an empty one too. With own "A1", a task for
      // "A1" is written to the agent's settings and one for "B2" goes to the application's; while
      // own is still empty, every import takes the application path.
      const bool toAgent = !own.empty() && req->AppUID == own;
      bus::Publish(*eb_, toAgent ? bus::kCloudAgentConfigWrite : bus::kCloudAppConfigWrite, std::move(cfg));
      return;
    }
    case Kind::Template:
      bus::Publish(*eb_, bus::kCloudAgentTemplateRequest,
                   bus::ConfigTemplate{.CommonRequest = common, .TaskID = req->Task, .AUID = c->AgentID, .Template = {}});
      return;
  }
}

void Tasks::handlerTopicBusinessAppUpdate(const Message& msg) {
  auto r = models::DecodeAppUpdateResponse(msg.Payload);
  if (!r) {
    log_->Error().Msgf("Ошибка десериализации для {}: {}", helpers::MaskTopic(msg.Topic), r.error().Text());
    return;
  }
  log_->Debug().Msgf("Обработано сообщение для {}: {}", helpers::MaskTopic(msg.Topic), helpers::MaskSensitiveFields(*r));
  // Without an operation identifier the update could be neither stored nor answered.
  if (!r->HasParams || r->Params.OperationID.empty()) {
    log_->Error().Msg("Неверные данные обновления от сервера");
    return;
  }
  // The topic is only checked for its form here. Its parts are not used, because the service and
  // operation are fixed in the request below.
  if (auto c = extractComponents(msg.Topic); !c) {
    log_->Error().Msgf("Ошибка разбора топика для {}: {}", helpers::MaskTopic(msg.Topic), c.error().Text());
    return;
  }
  // handleStatusUpdate builds the reply topic from this service and operation, so the two values
  // decide where the platform sees the status.
  const bus::CommonRequest common{r->Params.AppUID, std::string(kServiceUpdate), kOperationPushUpdate};
  const std::string& op = r->Params.OperationID;
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, statusOf(common, op, kStatusAccepted));
  // The whole payload travels with the update, and the operation id ties it to the accepted status
  // above.
  bus::Publish(*eb_, bus::kAppAppUpdateWrite,
               bus::Update{.CommonRequest = common, .OperationID = op, .Data = bus::ToBytes(msg.Payload)});
}

// ---------------------------------------------------------------- to the platform

template <class R>
bool Tasks::send(const std::string& topic, const R& record) {
  // Taken once, so the token check and the publish below act on the same client even if SetClient
  // swaps it in between.
  auto cl = client();
  // A missing client is turned into a failed status, so it shares the error path of a failed token
  // check or reconnect. cl is therefore not null beyond this block.
  runtime::Status st = cl ? CheckTokenAndReconnect(*cl, *tm_, log_, "listener") : runtime::Fail("MQTT отключен");
  if (!st) {
    log_->Error().Msgf("Ошибка обновления токена/переподключения: {}", st.error().Text());
    return false;
  }
  auto payload = helpers::EncodeJSON(record);
  if (!payload) {
    log_->Error().Msgf("Ошибка сериализации данных: {}", payload.error().Text());
    return false;
  }
  // The masked copy of the record is built only when debug logging is on.
  if (auto line = log_->Debug(); line.Enabled()) {
    line.Msgf("Отправка сообщения в топик MQTT: {} {}", helpers::MaskTopic(topic), masked(record));
  }
  if (auto pub = cl->Publish(topic, 1, false, *payload); !pub) {
    log_->Error().Msgf("Ошибка отправки в {} данных {}", kClientType, pub.error().Text());
    return false;
  }
  return true;
}

// The topic comes from the service and task name inside the status, so a reply follows the
// operation it belongs to. The outcome of send is dropped here: failures are logged there and not
// retried.
void Tasks::handleStatusUpdate(const bus::TaskStatus& status) {
  (void)send(OutgoingTopic(status.CommonRequest.Service, tm_->AUID(), status.CommonRequest.TaskName), status);
}

// The operation in the topic is fixed and not taken from the request. The settings go out as the
// result of a "done" status under the original task id.
void Tasks::handleConfigResponse(const bus::Config& cfg) {
  (void)send(OutgoingTopic(kServiceConfig, tm_->AUID(), "config_export"),
             statusOf(cfg.CommonRequest, cfg.TaskID, kStatusDone, cfg.Config));
}

void Tasks::handleTemplateResponse(const bus::ConfigTemplate& tpl) {
  (void)send(OutgoingTopic(kServiceConfig, tm_->AUID(), "config_template_export"),
             statusOf(tpl.CommonRequest, tpl.TaskID, kStatusDone, tpl.Template));
}

// send may reconnect and publish over the network, so it runs before the lock is taken; otherwise
// SendStartReport and StartReportSent would wait for it.
void Tasks::handleConfigReportResponse(const bus::StartResponse& report) {
  const bool sent =
      send(OutgoingTopic(report.CommonRequest.Service, tm_->AUID(), report.CommonRequest.TaskName), report);
  std::lock_guard lk(startReportMu);
  // Only the report asked for since the last reset counts; a failed one may be asked for again.
  if (sent && startReportAsked_) startReportSent_ = true;
  // Cleared after a failure too, so the next SendStartReport may ask at once instead of waiting
  // out reportWait.
  startReportAsked_.reset();
}

// Uses the same record type as the start report but leaves the start report fields alone.
void Tasks::handleTemplateReportResponse(const bus::StartResponse& report) {
  (void)send(OutgoingTopic(report.CommonRequest.Service, tm_->AUID(), report.CommonRequest.TaskName), report);
}

// ---------------------------------------------------------------- start report

void Tasks::SendStartReport() {
  // The lock covers both the checks and the update, so two callers at the same time cannot both
  // request a report.
  std::lock_guard lk(startReportMu);
  if (startReportSent_) {
    log_->Debug().Msg("Стартовый отчет уже был отправлен, пропускаем дублирование");
    return;
  }
  const auto now = timings_.time->Mono();
  // A request without an answer blocks new ones only for reportWait. If that were 30 s and the
  // request was made at 100 s, a call at 129 s is skipped and one at 130 s asks again.
  if (startReportAsked_ && now - *startReportAsked_ < timings_.reportWait) {
    log_->Debug().Msg("Стартовый отчет уже отправляется, пропускаем дублирование");
    return;
  }
  log_->Debug().Msg("Отправка стартового отчета");
  // Records only that a report was requested; startReportSent_ is set later, once
  // handleConfigReportResponse has sent it.
  startReportAsked_ = now;
  const std::string app = tm_->AppUID();
  bus::StartResponse req;
  req.CommonRequest = bus::CommonRequest{app, std::string(kServiceConfig), kOperationReport};
  req.Application = bus::Application{app, kAgentName, kAgentVendor, common::kAgentVersion};
  // Answered on a bus task by the data service: the relay above takes this lock only then.
  bus::Publish(*eb_, bus::kCloudAgentConfigReportRequest, std::move(req));
}

// Clearing the request time as well lets the next SendStartReport ask immediately, and a report
// relayed before that new request no longer counts as sent.
void Tasks::ResetStartReportFlag() {
  std::lock_guard lk(startReportMu);
  startReportSent_ = false;
  startReportAsked_.reset();
  log_->Debug().Msg("Флаг стартового отчета сброшен");
}

// True only after a relayed report was published successfully; a pending request still gives
// false.
bool Tasks::StartReportSent() const {
  std::lock_guard lk(startReportMu);
  return startReportSent_;
}

}  // namespace agent::client::mqtt
