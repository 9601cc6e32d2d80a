#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <grpcpp/alarm.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/common/sentry.h"
#include "agent/internal/server/grpc/software/handlers/handlers.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/proto/software_agent/text_form.h"

namespace agent::server::grpc::software::handlers {

namespace h = helpers;
using ::grpc::Status;
using ::grpc::StatusCode;
using software_agent::TaskRequest;
using software_agent::TaskResponse;

inline constexpr size_t kQueueSize = 10;

// Answers to one task are handled one at a time, whichever of the application's streams they
// come on: what the platform was told, the stored status and the next report are one step.
// It also keeps which final status the platform was told of each task, so that a store that
// failed to write the mark (full) never lets a second verdict out in this run.
class AnswerLocks {
 public:
  class Held {
   public:
    Held(AnswerLocks& l, std::string id) : l_(l), id_(std::move(id)) {
      std::unique_lock lk(l_.mu_);
      l_.cv_.wait(lk, [&] { return !l_.busy_.contains(id_); });
      l_.busy_.insert(id_);
    }
    ~Held() {
      {
        std::lock_guard lk(l_.mu_);
        l_.busy_.erase(id_);
      }
      l_.cv_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    AnswerLocks& l_;
    std::string id_;
  };

  // The final status told of the task ("": none known here).
  std::string Reported(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = marks_.find(id);
    return it == marks_.end() ? std::string() : it->second.status;
  }
  void SetReported(const std::string& id, const std::string& status) {
    std::lock_guard lk(mu_);
    mark(id, status);
  }
  // Whether this is the first answer to the task after its final status (noted as status when
  // the store knew it first).
  bool FirstLate(const std::string& id, const std::string& status) {
    std::lock_guard lk(mu_);
    Mark& m = mark(id, status);
    return !std::exchange(m.warned, true);
  }
  // The task is gone from the store: nothing of it to keep.
  void Forget(const std::string& id) {
    std::lock_guard lk(mu_);
    marks_.erase(id);
  }

 private:
  // Marks of tasks that the store has long dropped are dropped too: the oldest go first.
  static constexpr size_t kMarksKept = 1024;
  struct Mark {
    std::string status;
    bool warned = false;
  };
  Mark& mark(const std::string& id, const std::string& status) {
    auto [it, added] = marks_.try_emplace(id, Mark{.status = status});
    if (added) {
      order_.push_back(id);
      while (order_.size() > kMarksKept) {
        if (order_.front() != id) marks_.erase(order_.front());
        order_.pop_front();
      }
    }
    return it->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
  std::map<std::string, Mark> marks_;
  std::deque<std::string> order_;  // ids of marks_, oldest first (and ids forgotten since)
};

namespace {

inline constexpr const char* kStatusExecuting = "executing";
inline constexpr const char* kStatusDone = "done";
inline constexpr const char* kStatusError = "error";
// The most of an application's error text that the platform is told.
inline constexpr size_t kMaxErrorText = 1024;

// What the platform hears of an application's answer (PENDING, which it never hears of, is
// handled before): its verdict, or that the task is still being worked on.
bus::TaskStatus reportOf(const TaskResponse& r) {
  bus::TaskStatus out{.TaskType = "status_update", .Status = kStatusExecuting};
  const int status = r.has_task_status() ? r.task_status().status() : software_agent::RECEIVED;
  if (status == software_agent::DONE) out.Status = kStatusDone;
  if (status == software_agent::ERROR) {
    out.Status = kStatusError;
    out.Error = agent::helpers::CutText(r.task_status().error().message(), kMaxErrorText);
  }
  return out;
}

bool isFinal(const std::string& status) { return status == kStatusDone || status == kStatusError; }

}  // namespace

// One open TaskRequests call. Producers (the relay on bus threads, PendingTaskRequest on pool
// threads) only put requests into the queue and wake the stream through an alarm; the writes
// themselves start on gRPC's threads, one at a time. Responses are handled on the pool, one after
// the other. The object lives while gRPC, the registry, a producer or a pool job holds it.
class TaskStream final : public ::grpc::ServerBidiReactor<TaskResponse, TaskRequest>,
                         public std::enable_shared_from_this<TaskStream> {
 public:
  TaskStream(Deps d, std::shared_ptr<ClientRegistry> registry, std::shared_ptr<AnswerLocks> answers)
      : d_(std::move(d)), registry_(std::move(registry)), answers_(std::move(answers)) {}

  void Begin(::grpc::CallbackServerContext* ctx) {
    self_ = shared_from_this();
    d_.pool->Submit([self = shared_from_this(), ctx] { self->guarded([&] { self->open(*ctx); }); });
  }

  Delivery Put(TaskRequest req, std::optional<runtime::Clock::time_point> deadline) {
    bool kick = false;
    {
      std::unique_lock lk(mu_);
      auto room = [&] { return closed_ || q_.size() < kQueueSize; };
      if (deadline) {
        if (!cv_.wait_until(lk, *deadline, room)) return Delivery::Timeout;
      } else {
        cv_.wait(lk, room);
      }
      if (closed_) return Delivery::Closed;
      held_.insert(req.task_id());
      q_.push_back(std::move(req));
      if (!writing_ && !alarmSet_) kick = alarmSet_ = true;
    }
    if (kick) {
      // The alarm's callback runs on a gRPC thread; an expired stream is simply skipped.
      alarm_.Set(gpr_now(GPR_CLOCK_MONOTONIC), [w = weak_from_this()](bool) {
        if (auto s = w.lock()) s->pump(true);
      });
    }
    return Delivery::Accepted;
  }

  const std::string& AppID() const { return appID_; }

  // Whether the open stream has the task: queued, being written or written.
  bool Holds(const std::string& taskID) {
    std::lock_guard lk(mu_);
    return !closed_ && held_.contains(taskID);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      d_.log->Info().Msgf("TaskRequests: клиент {} закрыл поток", masked());
      return;
    }
    auto resp = std::make_shared<TaskResponse>(std::move(in_));
    in_.Clear();
    d_.pool->Submit([self = shared_from_this(), resp] {
      self->guarded([&] { self->handleResponse(*resp); });
      self->startRead();
    });
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      d_.log->Error().Str("error", "context canceled").Msgf("Ошибка отправки TaskRequest клиенту {}", masked());
      cleanup();
      putBack({std::move(out_)});
      finish(Status(StatusCode::CANCELLED, "context canceled"));
      return;
    }
    d_.log->Info().Msgf("Отправлено задание клиенту {}: {}", masked(), software_agent::TextForm(out_));
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    pump(false);
  }

  void OnCancel() override {
    d_.log->Info().Msgf("TaskRequests завершён по ctx.Done() для {}", masked());
    cleanup();
    finish(Status(StatusCode::CANCELLED, "context canceled"));
  }

  void OnDone() override {
    cleanup();
    alarm_.Cancel();
    // The last reference may be this one: nothing of the object is touched after it goes.
    auto keep = std::move(self_);
  }

 private:
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      common::SendToSentry(std::current_exception(), false, d_.log);
    }
  }

  std::string masked() const { return agent::helpers::MaskText(token_); }

  void open(::grpc::CallbackServerContext& ctx) {
    auto check = h::ValidateAndGetSessionInfo(ctx, *d_.eb, *d_.log, d_.stop, d_.timings.busTimeout);
    if (!check) {
      finish(check.error());
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return;  // cancelled while the session was read
      token_ = check->token;
      appID_ = check->session.ID;
      registered_ = true;
    }
    registry_->Store(token_, shared_from_this());
    d_.log->Info().Msgf("TaskRequests: клиент {} подключился", masked());
    // A cancel between the check above and the registration finds nothing to remove yet.
    bool late = false;
    {
      std::lock_guard lk(mu_);
      late = closed_;
    }
    if (late) registry_->Erase(token_, this);
    startRead();
  }

  void handleResponse(const TaskResponse& r) {
    auto& log = *d_.log;
    // The answer's text form (its error text may be near the message limit) only when it is logged.
    if (auto e = log.Debug(); e.Enabled()) {
      e.Msgf("Получен TaskResponse от {}: {}", masked(), agent::helpers::CutText(software_agent::TextForm(r)));
    }
    if (!r.has_task_id()) {
      log.Error().Msgf("Ответ в сессии {} не содержит TaskID", masked());
      return;
    }
    const int status = r.has_task_status() ? r.task_status().status() : software_agent::RECEIVED;
    AnswerLocks::Held held(*answers_, r.task_id());
    auto task = bus::CallWithResponse(
        *d_.eb, bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
        [&](const std::string&) { return bus::IDRequest{.ID = r.task_id()}; }, d_.stop, d_.timings.busTimeout);
    if (!task) {
      log.Error().Err(task.error()).Msg("Не удалось получить ответ из хранилища");
      return;
    }
    if (!*task || (*task)->ID != r.task_id()) {
      log.Warn().Msgf("Задание {} не найдено", agent::helpers::CutText(r.task_id()));
      answers_->Forget(r.task_id());
      return;
    }
    const bus::Task& t = **task;
    const h::TaskMeta meta = h::GetTaskMeta(t);
    // Only a session bound to the task's application may answer it; a task for no application
    // (the platform's own) is nobody's to answer.
    if (!boundTo(meta.appID)) return;
    // The store's mark, or this run's own where the store failed to keep it.
    const std::string reported = t.Reported.empty() ? answers_->Reported(t.ID) : t.Reported;
    const bool otherSession = !t.SID.empty() && t.SID != token_;
    if (otherSession && reported.empty()) return;
    if (!reported.empty()) {
      // An application may answer without end: one warning per task, the rest for debugging.
      auto e = answers_->FirstLate(t.ID, reported) ? log.Warn() : log.Debug();
      e.Msgf("Ответ {} на задание {} не передан в облако: итоговый статус \"{}\" уже отправлен",
             h::StatusName(status), r.task_id(), reported);
      if (otherSession) return;
    }
    if (status == software_agent::PENDING) {
      bus::Publish(*d_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = t.ID});
      return;
    }
    // Reported under the platform's own task and addressed like its command, so that the
    // platform can match it. A task stored without the platform's id is reported as before.
    bus::TaskStatus report = reportOf(r);
    report.CommonRequest = meta.request;
    if (t.PlatformTaskID.empty()) {
      report.TaskID = r.task_id();
      report.Status = kStatusExecuting;
      report.Error.clear();
    } else {
      report.TaskID = t.PlatformTaskID;
    }
    const bool tell = reported.empty();
    if (tell && isFinal(report.Status)) answers_->SetReported(t.ID, report.Status);
    bus::Publish(*d_.eb, bus::kAppAppTaskStatusWrite,
                 bus::TaskStatusInternal{.Status = h::StatusName(status),
                                         .SID = token_,
                                         .ID = r.task_id(),
                                         .Reported = tell && isFinal(report.Status) ? report.Status : ""});
    if (tell) bus::Publish(*d_.eb, bus::kAppCloudTaskResponse, report);
    if (status == software_agent::DONE) bus::Publish(*d_.eb, bus::kAppAppTaskDel, bus::IDRequest{.ID = r.task_id()});
  }

  // Whether this stream's session is bound to the application: as it was when the stream
  // opened, or as the store has it now (a session may authenticate after opening its stream and
  // be handed its tasks through PendingTaskRequest).
  bool boundTo(const std::string& appID) {
    if (appID.empty()) return false;
    if (appID == appID_) return true;
    auto now = h::GetSessionInfo(*d_.eb, token_, *d_.log, d_.stop, d_.timings.busTimeout);
    return now && now->ID == appID;
  }

  // Starts the next write when none is in flight. From the alarm, the alarm is free again.
  void pump(bool fromAlarm) {
    {
      std::lock_guard lk(mu_);
      if (fromAlarm) alarmSet_ = false;
      if (writing_ || closed_ || q_.empty()) return;
      out_ = std::move(q_.front());
      q_.pop_front();
      writing_ = true;
      cv_.notify_all();  // room for a waiting producer
    }
    std::lock_guard g(opMu_);
    if (!finished_) StartWrite(&out_);
  }

  void startRead() {
    std::lock_guard g(opMu_);
    if (!finished_) StartRead(&in_);
  }

  void finish(const Status& st) {
    std::lock_guard g(opMu_);
    if (finished_) return;
    finished_ = true;
    Finish(st);
  }

  // Ends the stream for producers and removes its own registry entry (never a newer stream's
  // entry of the same token).
  void cleanup() {
    bool wasRegistered = false;
    std::vector<TaskRequest> unsent;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      wasRegistered = registered_;
      unsent.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
      q_.clear();
      held_.clear();
      cv_.notify_all();
    }
    if (wasRegistered) {
      registry_->Erase(token_, this);
      d_.log->Info().Msgf("TaskRequests: клиент {} отключился", masked());
    }
    putBack(unsent);
  }

  // Requests the application never got become pending again, to be fetched by its next
  // PendingTaskRequest, unless another open stream has the task too or its verdict is in. Called
  // once this stream is closed: of two streams ending together, the later one puts it back.
  void putBack(const std::vector<TaskRequest>& unsent) {
    if (unsent.empty()) return;
    const auto open = registry_->All();
    for (const auto& r : unsent) {
      const std::string& id = r.task_id();
      if (!answers_->Reported(id).empty()) continue;
      if (std::any_of(open.begin(), open.end(), [&](const auto& s) { return s.get() != this && s->Holds(id); })) {
        continue;
      }
      bus::Publish(*d_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
      d_.log->Info().Msgf("Задание {} не доставлено клиенту {}: отложено", id, masked());
    }
  }

  Deps d_;
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<AnswerLocks> answers_;
  std::shared_ptr<TaskStream> self_;  // gRPC's hold, released in OnDone
  ::grpc::Alarm alarm_;

  // Set once by open() before registration; read-only afterwards.
  std::string token_;
  std::string appID_;

  std::mutex mu_;  // the queue and the flags below
  std::condition_variable cv_;
  std::deque<TaskRequest> q_;
  std::set<std::string> held_;  // ids of every request taken into q_
  bool writing_ = false;
  bool alarmSet_ = false;
  bool closed_ = false;  // the done signal
  bool registered_ = false;

  // Held while an operation is started; recursive because gRPC may run a reaction inline.
  std::recursive_mutex opMu_;
  bool finished_ = false;

  TaskResponse in_;
  TaskRequest out_;
};

Delivery Deliver(TaskStream& s, TaskRequest req, std::optional<runtime::Clock::time_point> deadline) {
  return s.Put(std::move(req), deadline);
}

// ---- Registry ----

void ClientRegistry::Store(const std::string& token, std::shared_ptr<TaskStream> s) {
  std::lock_guard lk(clientsMu_);
  clientSessions_[token] = std::move(s);
}

void ClientRegistry::Erase(const std::string& token, const TaskStream* s) {
  std::lock_guard lk(clientsMu_);
  auto it = clientSessions_.find(token);
  if (it != clientSessions_.end() && it->second.get() == s) clientSessions_.erase(it);
}

std::shared_ptr<TaskStream> ClientRegistry::Find(const std::string& token) const {
  std::lock_guard lk(clientsMu_);
  auto it = clientSessions_.find(token);
  return it == clientSessions_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<TaskStream>>> ClientRegistry::ByAppID(const std::string& id) const {
  std::vector<std::pair<std::string, std::shared_ptr<TaskStream>>> out;
  if (id.empty()) return out;
  std::lock_guard lk(clientsMu_);
  for (const auto& [token, s] : clientSessions_) {
    if (s->AppID() == id) out.emplace_back(token, s);
  }
  return out;
}

std::vector<std::shared_ptr<TaskStream>> ClientRegistry::All() const {
  std::vector<std::shared_ptr<TaskStream>> out;
  std::lock_guard lk(clientsMu_);
  for (const auto& [token, s] : clientSessions_) out.push_back(s);
  return out;
}

size_t ClientRegistry::Size() const {
  std::lock_guard lk(clientsMu_);
  return clientSessions_.size();
}

// ---- TaskHandler ----

TaskHandler::TaskHandler(Deps d)
    : d_(std::move(d)), registry_(std::make_shared<ClientRegistry>()), answers_(std::make_shared<AnswerLocks>()) {}

::grpc::ServerBidiReactor<TaskResponse, TaskRequest>* TaskHandler::TaskRequests(::grpc::CallbackServerContext* ctx) {
  auto s = std::make_shared<TaskStream>(d_, registry_, answers_);
  s->Begin(ctx);
  return s.get();
}

::grpc::ServerUnaryReactor* TaskHandler::PendingTaskRequest(::grpc::CallbackServerContext* ctx,
                                                            const google::protobuf::Empty*, google::protobuf::Empty*) {
  return RunUnary(d_, ctx, [this, ctx] { return pendingTaskRequest(*ctx); });
}

Status TaskHandler::pendingTaskRequest(const ::grpc::ServerContextBase& ctx) {
  auto& log = *d_.log;
  log.Info().Msg("PendingTasksRequest called");
  // The caller's session decides whose tasks it may take.
  auto check = h::ValidateAndGetSessionInfo(ctx, *d_.eb, log, d_.stop, d_.timings.busTimeout);
  if (!check) return check.error();
  auto stream = registry_->Find(check->token);

  // Pending tasks form one queue for every application: take them in turn, put back those that
  // are not this caller's to take, until one is delivered or every one has been seen once.
  std::set<std::string> seen;
  for (;;) {
    auto p = bus::CallWithResponse(
        *d_.eb, bus::kAppAppPendingTaskRequest, bus::kAppAppPendingTaskResponse,
        [](const std::string&) { return bus::Any::Of(bus::CommonRequest{}); }, d_.stop, d_.timings.busTimeout);
    if (!p) {
      log.Error().Err(p.error()).Msg("Не удалось получить ответ из хранилища");
      return Status(StatusCode::INTERNAL, p.error().Text());
    }
    if (!*p) break;
    const std::string id = (*p)->ID;
    if (!seen.insert(id).second) {
      // Back at one already looked at: put it back again and stop.
      bus::Publish(*d_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
      break;
    }
    auto task = bus::CallWithResponse(
        *d_.eb, bus::kAppAppTaskStatusRequest, bus::kAppAppTaskStatusResponse,
        [&](const std::string&) { return bus::IDRequest{.ID = id}; }, d_.stop, d_.timings.busTimeout);
    if (!task) {
      // Unknown whether it still exists: keep it for a later request.
      log.Error().Err(task.error()).Msg("Не удалось получить ответ из хранилища");
      bus::Publish(*d_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
      return Status::OK;
    }
    if (!*task || (*task)->ID != id) {
      log.Warn().Msgf("Задание {} не найдено", id);  // expired or done: nothing to keep
      answers_->Forget(id);
      continue;
    }
    const std::string owner = h::GetTaskMeta(**task).appID;
    if (owner.empty() || owner != check->session.ID) {
      bus::Publish(*d_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
      continue;
    }
    // The caller's own task: it goes to the caller's own stream or stays pending.
    if (!stream || Deliver(*stream, h::MapTaskRequestFromTask(**task), std::nullopt) != Delivery::Accepted) {
      bus::Publish(*d_.eb, bus::kAppAppPendingTaskWrite, bus::PendingTask{.ID = id});
      log.Warn().Msgf("сессия {} не активна", agent::helpers::MaskText(check->token));
    }
    return Status::OK;
  }
  return Status(StatusCode::NOT_FOUND, "отложенные задания отсутствуют");
}

}  // namespace agent::server::grpc::software::handlers
