#include "agent/internal/app/data_service.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/bus/topics.h"
#include "agent/internal/common/paths.h"
#include "agent/pkg/helpers/mask.h"

namespace agent::app {

namespace {

// The type put into every record built by taskStatus(). Of the states below, "executing" is
// interim, while "done" and "error" end a task.
constexpr const char* kStatusUpdate = "status_update";
constexpr const char* kStatusExecuting = "executing";
constexpr const char* kStatusDone = "done";
constexpr const char* kStatusError = "error";
constexpr const char* kOperationConfigExport = "config_export";

constexpr storage::TTL kNoTTL{0};

// Copies the request's common part and task ID into the status, so that the receiver can match it
// to the request. The error text stays empty unless the caller passes one, which the handlers do
// only with kStatusError.
bus::TaskStatus taskStatus(const bus::CommonRequest& common, const std::string& taskID, const char* status,
                           std::string error = {}) {
  bus::TaskStatus ts;
  ts.CommonRequest = common;
  ts.TaskType = kStatusUpdate;
  ts.TaskID = taskID;
  ts.Status = status;
  ts.Error = std::move(error);
  return ts;
}

// The number a key of "pending_tasks" stands for, when it is written the way this service writes
// them. Anything else ("007", "x", "") could not be deleted again under its number.
std::optional<int64_t> sequenceNumber(const std::string& key) {
  // A number too large for int64_t fails in from_chars and is refused as well. A minus sign is
  // accepted: "-5" gives -5 and is written back as "-5", so callers must expect negative numbers,
  // while "-0" is written back as "0" and refused.
  int64_t n = 0;
  // Written back, the number must give the key itself: that also rules out trailing text.
  if (std::from_chars(key.data(), key.data() + key.size(), n).ec != std::errc() || std::to_string(n) != key) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

DataService::DataService(config::IConfigPtr cnf, storage::StoragePtr st, std::shared_ptr<bus::EventBus> eb,
                         logger::LoggerPtr log)
    : DataService(std::move(cnf), std::move(st), std::move(eb), std::move(log), Options{}) {}

DataService::DataService(config::IConfigPtr cnf, storage::StoragePtr st, std::shared_ptr<bus::EventBus> eb,
                         logger::LoggerPtr log, Options opts)
    : cnf_(std::move(cnf)), st_(std::move(st)), eb_(std::move(eb)), log_(std::move(log)), opts_(opts) {}

DataService::~DataService() {
  // Unsubscribing comes first so that the number of new deliveries dries up before the guard is
  // closed.
  for (const auto& sub : subs_) (void)bus::Unsubscribe(*eb_, sub);
  // A delivery the hub handed out before the unsubscription may still arrive: it finds the
  // guard closed. Those already inside a handler are waited for.
  std::unique_lock lk(guard_->mu);
  guard_->alive = false;
  // The wait releases the mutex, which a finishing handler needs to lower the count. The service
  // must not be destroyed from inside one of its own handlers: that handler's count would never
  // drop and the wait would not end.
  guard_->cv.wait(lk, [&] { return guard_->running == 0; });
}

// Wraps a member function so that it runs only while the service is alive. The wrapper owns a
// share of the guard, so a late delivery can still lock it after the service itself is gone; the
// raw this pointer is used only once the guard has let the call in.
template <class T, class M>
void DataService::on(const bus::Topic<T>& topic, M method, bool sync) {
  auto handler = [this, guard = guard_, method](T v) {
    {
      // The check and the increment share one lock. Otherwise the destructor could see a count of
      // zero between them and finish while this handler is about to start.
      std::lock_guard lk(guard->mu);
      if (!guard->alive) return;
      ++guard->running;
    }
    // Lowers the count on every way out, including an exception from the handler; a count left too
    // high would block the destructor forever. The guard's mutex is not held while the handler
    // runs, so handlers can overlap, or publish to a synchronous topic whose handler enters the
    // guard again.
    struct Leave {
      Guard& g;
      ~Leave() {
        std::lock_guard lk(g.mu);
        if (--g.running == 0) g.cv.notify_all();
      }
    } leave{*guard};
    (this->*method)(std::move(v));
  };
  auto sub = sync ? bus::SubscribeSync(*eb_, topic, std::move(handler)) : bus::Subscribe(*eb_, topic, std::move(handler));
  if (sub) subs_.push_back(std::move(sub));
}

void DataService::subscribe() {
  on(bus::kCloudAgentConfigRequest, &DataService::handleConfigRequest, false);
  on(bus::kCloudAgentConfigReportRequest, &DataService::handleConfigReportRequest, false);
  on(bus::kCloudAgentTemplateRequest, &DataService::handleTemplateRequest, false);
  on(bus::kCloudAgentConfigWrite, &DataService::handleConfigWrite, false);
  on(bus::kAppAgentSessionRequest, &DataService::handleGetSession, false);
  on(bus::kAppAgentSessionWrite, &DataService::handleAddSession, false);
  on(bus::kAppAgentSessionCreate, &DataService::handleCreateSession, false);
  on(bus::kAppAgentSessionDel, &DataService::handleDeleteSession, false);
  on(bus::kAppAgentAppRequest, &DataService::handleGetApp, false);
  on(bus::kAppAgentAppByIDRequest, &DataService::handleGetAppByAppID, false);
  on(bus::kAppAgentConnectedVerifiedRequest, &DataService::handleGetConnectedVerifiedApps, false);
  on(bus::kAppAgentAppWrite, &DataService::handleAddApp, false);
  on(bus::kAnyAppParamWrite, &DataService::handleParamWrite, true);
  on(bus::kAppAppParamRequest, &DataService::handleParamRequest, false);
  on(bus::kAppAppCnfRequest, &DataService::handleInnerConfigRequest, false);
  // In the publisher's task: a task is handed to an application right after it is written, and
  // an answer that came before the write landed would find no task and be dropped.
  on(bus::kAppAppTaskWrite, &DataService::handleTaskWrite, true);
  on(bus::kAppAppTaskStatusWrite, &DataService::handleTaskStatusWrite, true);
  on(bus::kAppAppTaskStatusRequest, &DataService::handleTaskRequest, false);
  on(bus::kAppAppTaskDel, &DataService::handleDeleteTask, false);
  on(bus::kAppAppPendingTaskWrite, &DataService::handlePendingTaskWrite, false);
  on(bus::kAppAppPendingTaskRequest, &DataService::handlePendingTaskRequest, false);
  on(bus::kAppAppUpdateWrite, &DataService::handleUpdateWrite, false);
}

// Once the agent stops, the answer goes out at once: the platform link is going away anyway.
void DataService::statusDelay() const {
  // A zero or negative delay skips the pause altogether.
  if (opts_.statusDelay > runtime::Duration::zero()) (void)opts_.stop.Sleep(opts_.statusDelay);
}

// ---- Settings exchange ----

void DataService::handleConfigRequest(bus::Config req) {
  // The export is made before any status goes out. A failure therefore sends a single error status
  // at once: no "executing" came before it, so there is no order to protect with a pause.
  auto doc = cnf_->AsByteArray();
  if (!doc) {
    log_->Error().Msgf("Не удалось выгрузить конфигурацию {}", doc.error());
    bus::Publish(*eb_, bus::kAppCloudTaskResponse,
                 taskStatus(req.CommonRequest, req.TaskID, kStatusError,
                            fmt::format("Не удалось выгрузить конфигурацию: {}", doc.error())));
    return;
  }
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, taskStatus(req.CommonRequest, req.TaskID, kStatusExecuting));
  statusDelay();
  bus::Config out;
  out.CommonRequest = req.CommonRequest;
  out.TaskID = req.TaskID;
  out.Config = bus::ToBytes(*doc);
  // The document itself is the final answer; no "done" status follows it from here.
  bus::Publish(*eb_, bus::kAgentCloudConfigResponse, std::move(out));
}

// Same sequence as handleConfigRequest(), with the settings scheme in place of the settings: a
// failed export gives one error status, a good one gives "executing", the pause and then the
// document.
void DataService::handleTemplateRequest(bus::ConfigTemplate req) {
  auto doc = cnf_->GetScheme();
  if (!doc) {
    log_->Error().Msgf("Не удалось выгрузить шаблон конфигурации {}", doc.error());
    bus::Publish(*eb_, bus::kAppCloudTaskResponse,
                 taskStatus(req.CommonRequest, req.TaskID, kStatusError,
                            fmt::format("Не удалось выгрузить шаблон конфигурации: {}", doc.error())));
    return;
  }
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, taskStatus(req.CommonRequest, req.TaskID, kStatusExecuting));
  statusDelay();
  bus::ConfigTemplate out;
  out.CommonRequest = req.CommonRequest;
  out.TaskID = req.TaskID;
  out.Template = bus::ToBytes(*doc);
  bus::Publish(*eb_, bus::kAgentCloudTemplateResponse, std::move(out));
}

// Unlike the two exports above, this one sends no interim status and does not pause. Success and
// failure use the same topic and record, told apart by Status; the agent version, the application
// and the result are filled in only on success.
void DataService::handleConfigReportRequest(bus::StartResponse req) {
  bus::StartResponse out;
  out.CommonRequest = req.CommonRequest;
  out.Operation = kOperationConfigExport;
  auto doc = cnf_->AsByteArrayLite();
  if (!doc) {
    log_->Error().Msgf("Не удалось выгрузить конфигурацию {}", doc.error());
    out.Status = kStatusError;
    out.Error = fmt::format("Не удалось выгрузить конфигурацию: {}", doc.error());
    bus::Publish(*eb_, bus::kAgentCloudConfigReportResponse, std::move(out));
    return;
  }
  out.AgentVersion = common::kAgentVersion;
  out.Application = req.Application;
  out.Status = kStatusDone;
  out.Result = bus::ToBytes(*doc);
  bus::Publish(*eb_, bus::kAgentCloudConfigReportResponse, std::move(out));
}

// "Executing" goes out before the new settings are parsed, so here the error path has to pause as
// well before its final status.
void DataService::handleConfigWrite(bus::Config req) {
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, taskStatus(req.CommonRequest, req.TaskID, kStatusExecuting));
  // A copy taken before the update, because FromByteArray() changes the settings that cnf_ hands
  // out and the ports could not be compared afterwards.
  const config::AgentConfig before = cnf_->GetSettings();
  auto st = cnf_->FromByteArray(std::string_view(reinterpret_cast<const char*>(req.Config.data()), req.Config.size()));
  if (!st) {
    statusDelay();
    bus::Publish(*eb_, bus::kAppCloudTaskResponse,
                 taskStatus(req.CommonRequest, req.TaskID, kStatusError,
                            fmt::format("Не удалось обновить конфигурацию: {}", st.error())));
    return;
  }
  const config::AgentConfig after = cnf_->GetSettings();
  // Logging settings take effect at once, without a restart, and only after the new document has
  // been accepted.
  applyLoggingConfig(after);
  if (before.QORAPort != after.QORAPort || before.QORUPort != after.QORUPort) {
    // The servers keep their ports until the agent restarts.
    log_->Info().Msg("Получены новые порты qora_port и qoru_port");
  }
  statusDelay();
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, taskStatus(req.CommonRequest, req.TaskID, kStatusDone));
}

// Level and file are set every time, but a limit of zero or less leaves the logger's current one
// in place. With LogMaxSize 7 and LogMaxAge 50 the logger gets a maximum age of 7 and a size of
// 50.
void DataService::applyLoggingConfig(const config::AgentConfig& cfg) {
  log_->SetLevel(logger::ParseLevel(cfg.LogLevel));
  log_->SetFile(cfg.LogFileName);
  // The record's names are swapped: LogMaxSize holds "log_depth_in_days", LogMaxAge "log_depth_in_mb".
  if (cfg.LogMaxSize > 0) log_->SetMaxAge(cfg.LogMaxSize);
  if (cfg.LogMaxAge > 0) log_->SetSize(cfg.LogMaxAge);
}

void DataService::handleInnerConfigRequest(bus::InnerConfig) {
  bus::InnerConfig out;
  // The receiver gets its own constant copy, so a later settings write does not change what it is
  // reading; it has to ask again to see new values.
  out.Config = std::make_shared<const config::AgentConfig>(cnf_->GetSettings());
  bus::Publish(*eb_, bus::kAppAppCngResponse, std::move(out));
}

// ---- Sessions ----

namespace {

// A store error about a session with the session's token masked: the store names the key it
// did not find, and a token is as good as a password while it lives.
std::string sessionError(const runtime::Error& e, const std::string& sid) {
  std::string text = e.Text();
  if (sid.empty()) return text;
  const std::string mask = helpers::MaskText(sid);
  for (size_t at = text.find(sid); at != std::string::npos; at = text.find(sid, at + mask.size())) {
    text.replace(at, sid.size(), mask);
  }
  return text;
}

}  // namespace

void DataService::handleGetSession(bus::IDRequest req) {
  bus::Session s;
  if (auto st = st_->Get(storage::Key{kBucketSessions, req.ID}, false, s); !st) {
    log_->Error().Msgf("Не удалось получить сессию {}", sessionError(st.error(), req.ID));
    bus::Publish(*eb_, bus::kAppAgentSessionResponse, bus::Session{});
    return;
  }
  log_->Info().Msg("Сессия успешно получена");
  bus::Publish(*eb_, bus::kAppAgentSessionResponse, std::move(s));
}

void DataService::handleAddSession(bus::Session s) {
  if (auto st = st_->Put(storage::Key{kBucketSessions, s.SID}, s, kSessionTTL, false); !st) {
    log_->Error().Msgf("Не удалось сохранить сессию {}", sessionError(st.error(), s.SID));
    bus::Publish(*eb_, bus::kAgentAppAppDone, false);
    return;
  }
  log_->Info().Msg("Сессия успешно добавлена/обновлена");
  bus::Publish(*eb_, bus::kAgentAppAppDone, true);
}

void DataService::handleCreateSession(bus::Session s) {
  auto answer = [&](bus::SessionCreated r) { bus::Publish(*eb_, bus::kAgentAppSessionCreated, r); };
  // Decided under the lock, written after it: the commits of concurrent Connects then overlap
  // with each other's work, and what is being written or deleted counts as done.
  std::vector<std::string> evict;
  std::vector<std::string> expired;
  bool full = false;
  {
    std::lock_guard lk(sessionsMu_);
    auto live = st_->GetAllFromBucket(kBucketSessions);  // expired ones are left out
    if (!live) {
      if (!live.error().Is(storage::ErrBucketNotFound())) {
        log_->Error().Msgf("Не удалось сохранить сессию {}", live.error());
        answer(bus::SessionCreated::Failed);
        return;
      }
      live = std::map<std::string, std::string>{};
    }
    for (auto it = sessionOrder_.begin(); it != sessionOrder_.end();) {
      it = live->contains(it->first) || creating_.contains(it->first) ? std::next(it) : sessionOrder_.erase(it);
    }
    // The application's sessions, oldest first.
    std::set<std::string> all;
    std::vector<std::pair<uint64_t, std::string>> own;
    auto add = [&](const std::string& sid, const std::string& app) {
      if (leaving_.contains(sid) || !all.insert(sid).second || app != s.AppName) return;
      auto at = sessionOrder_.find(sid);
      own.emplace_back(at == sessionOrder_.end() ? 0 : at->second, sid);
    };
    for (const auto& [sid, value] : *live) {
      auto other = bus::DecodeJSON<bus::Session>(value);
      add(sid, other ? other->AppName : std::string());
    }
    for (const auto& [sid, app] : creating_) add(sid, app);
    std::sort(own.begin(), own.end());
    for (size_t i = 0; i < own.size() && own.size() - i >= opts_.maxSessionsPerApp; ++i) evict.push_back(own[i].second);

    if (all.size() - evict.size() >= opts_.maxSessions) {
      // Expired entries wait for the watcher; they count for nothing, and their room is taken
      // back now.
      full = true;
      if (auto keys = st_->GetKeys(kBucketSessions)) {
        for (const auto& key : *keys) {
          if (!live->contains(key) && !creating_.contains(key)) expired.push_back(key);
        }
      }
      evict.clear();
    } else {
      for (const auto& sid : evict) {
        leaving_.insert(sid);
        sessionOrder_.erase(sid);
      }
      creating_[s.SID] = s.AppName;
      sessionOrder_[s.SID] = ++sessionSeq_;
    }
  }
  if (full) {
    for (const auto& key : expired) (void)st_->Delete(storage::Key{kBucketSessions, key});
    // Connect says so, under its bound on lines of callers without a session.
    answer(bus::SessionCreated::Full);
    return;
  }

  auto st = st_->Put(storage::Key{kBucketSessions, s.SID}, s, kSessionTTL, false);
  if (!st) {
    log_->Error().Msgf("Не удалось сохранить сессию {}", sessionError(st.error(), s.SID));
  } else {
    log_->Info().Msg("Сессия успешно добавлена/обновлена");
    // Gone before the answer: once Connect returns, the application holds at most its bound.
    for (const auto& sid : evict) {
      if (auto del = st_->Delete(storage::Key{kBucketSessions, sid}); !del) {
        log_->Error().Msgf("Не удалось удалить сессию {}", sessionError(del.error(), sid));
      } else {
        log_->Debug().Msgf("Удалена самая старая сессия приложения: у одного приложения не более {} сессий",
                           opts_.maxSessionsPerApp);
      }
    }
  }
  {
    std::lock_guard lk(sessionsMu_);
    creating_.erase(s.SID);
    if (!st) sessionOrder_.erase(s.SID);
    for (const auto& sid : evict) leaving_.erase(sid);
  }
  answer(st ? bus::SessionCreated::Saved : bus::SessionCreated::Failed);
}

void DataService::handleDeleteSession(bus::IDRequest req) {
  if (auto st = st_->Delete(storage::Key{kBucketSessions, req.ID}); !st) {
    log_->Error().Msgf("Не удалось удалить сессию {}", sessionError(st.error(), req.ID));
    return;
  }
  {
    std::lock_guard lk(sessionsMu_);
    sessionOrder_.erase(req.ID);
  }
  log_->Info().Msg("Сессия успешно удалена");
}

// ---- Applications ----

runtime::Result<bus::BusinessApp> DataService::GetApp(const std::string& id) {
  bus::BusinessApp app;
  if (auto st = st_->Get(storage::Key{kBucketApps, id}, false, app); !st) {
    log_->Error().Msgf("Не удалось получить приложение {}", st.error());
    return runtime::Fail(st.error());
  }
  log_->Info().Msg("Приложение успешно получено");
  return app;
}

// A missing application and a failed read look the same to the requester: both give an empty
// record. GetApp() has already logged the reason.
void DataService::handleGetApp(bus::IDRequest req) {
  auto app = GetApp(req.ID);
  bus::Publish(*eb_, bus::kAgentAppAppResponse, app ? std::move(*app) : bus::BusinessApp{});
}

// Two lookups: the index turns the application's AppUID into the ID under which the record is
// kept, and GetApp() then reads that record. A failure in either step gives the same empty answer.
void DataService::handleGetAppByAppID(bus::IDRequest req) {
  std::string id;
  if (auto st = st_->Get(storage::Key{kBucketAppsIndex, req.ID}, false, id); !st) {
    log_->Error().Msgf("Не удалось получить приложение {}", st.error());
    bus::Publish(*eb_, bus::kAgentAppAppResponse, bus::BusinessApp{});
    return;
  }
  auto app = GetApp(id);
  bus::Publish(*eb_, bus::kAgentAppAppResponse, app ? std::move(*app) : bus::BusinessApp{});
}

void DataService::handleAddApp(bus::BusinessApp app) {
  {
    std::lock_guard lk(appsMu_);
    // The record goes in before its index entry, because handleGetAppByAppID() follows the index
    // to the record: the other order would let it find an ID with no record behind it yet.
    if (auto st = st_->Put(storage::Key{kBucketApps, app.ID}, app, kNoTTL, false); !st) {
      log_->Error().Msgf("Не удалось сохранить данные приложения {}", st.error());
      bus::Publish(*eb_, bus::kAgentAppAppDone, false);
      return;
    }
    if (auto st = st_->Put(storage::Key{kBucketAppsIndex, app.AppUID}, app.ID, kNoTTL, false); !st) {
      log_->Error().Msgf("Не удалось сохранить данные приложения {}", st.error());
      if (auto rb = st_->Delete(storage::Key{kBucketApps, app.ID}); !rb) {
        log_->Error().Msgf("Не удалось откатить запись {}", rb.error());
      }
      bus::Publish(*eb_, bus::kAgentAppAppDone, false);
      return;
    }
  }
  log_->Info().Msg("Данные приложения успешно сохранены/обновлены");
  handleAddSession(bus::Session{.SID = app.SID, .ID = app.ID, .AppName = app.AppName, .Version = app.Version});
  bus::Publish(*eb_, bus::kAgentAppAppDone, true);
}

// Joins two buckets: the application IDs named by sessions, and the application records with
// Verify set. A failure to read a bucket fails the call, while a single record that cannot be
// decoded is logged and left out.
runtime::Result<std::vector<bus::BusinessApp>> DataService::GetConnectedVerifiedApps() {
  auto sessions = st_->GetAllFromBucket(kBucketSessions);
  if (!sessions) {
    log_->Error().Msgf("Не удалось получить сессии: {}", sessions.error());
    return runtime::Fail(sessions.error());
  }
  // A set, because one application may hold several sessions. Sessions with the IDs "a", "a", "b"
  // and "" give {"a", "b"}; if only "b" is verified, the final log line counts 1 out of 2.
  std::set<std::string> ids;
  for (const auto& [key, value] : *sessions) {
    auto s = bus::DecodeJSON<bus::Session>(value);
    if (!s) {
      log_->Error().Msgf("Не удалось декодировать сессию: {}", s.error());
      continue;
    }
    if (!s->ID.empty()) ids.insert(s->ID);
  }
  std::vector<bus::BusinessApp> out;
  if (ids.empty()) {
    log_->Info().Msg("Нет активных сессий");
    return out;
  }
  auto apps = st_->GetAllFromBucket(kBucketApps);
  if (!apps) {
    log_->Error().Msgf("Не удалось получить приложения: {}", apps.error());
    return runtime::Fail(apps.error());
  }
  for (const auto& [key, value] : *apps) {
    // Application records are keyed by the same ID that a session carries, so the key alone can
    // rule a record out before it is decoded.
    if (!ids.contains(key)) continue;
    auto app = bus::DecodeJSON<bus::BusinessApp>(value);
    if (!app) {
      log_->Error().Msgf("Не удалось декодировать приложение {}: {}", key, app.error());
      continue;
    }
    if (app->Verify) out.push_back(std::move(*app));
  }
  log_->Info().Msgf("Найдено подключенных верифицированных приложений: {} из {} активных сессий", out.size(),
                    ids.size());
  return out;
}

// On failure the answer is an empty list, which the requester cannot tell from having no connected
// applications.
void DataService::handleGetConnectedVerifiedApps(bus::CommonRequest) {
  auto apps = GetConnectedVerifiedApps();
  if (!apps) {
    log_->Error().Err(apps.error()).Msg("Ошибка получения списка подключенных верифицированных приложений");
    bus::Publish(*eb_, bus::kAppAgentConnectedVerifiedResponse, std::vector<bus::BusinessApp>{});
    return;
  }
  bus::Publish(*eb_, bus::kAppAgentConnectedVerifiedResponse, std::move(*apps));
}

// ---- Parameters ----

void DataService::handleParamWrite(bus::Param p) {
  if (auto st = st_->Put(storage::Key{kBucketCommon, p.Key}, p.Value, kNoTTL, true); !st) {
    log_->Error().Msgf("Не удалось сохранить параметр {}", st.error());
    return;
  }
  log_->Info().Msgf("Параметр {} успешно сохранен", p.Key);
}

void DataService::handleParamRequest(bus::Param p) {
  // The answer's value when nothing could be read: an empty JSON string, not null.
  nlohmann::json value = "";
  std::string readError;
  if (auto st = st_->Get(storage::Key{kBucketCommon, p.Key}, true, value); !st) {
    log_->Warn().Msgf("Не удалось прочитать параметр {}", st.error());
    const auto& e = st.error();
    // A parameter that is absent or expired is a normal outcome and leaves ReadError empty. Any
    // other failure is passed on in ReadError, so the requester can tell "not set" from "could not
    // be read" although both carry the empty value.
    if (!e.Is(storage::ErrKeyNotFound()) && !e.Is(storage::ErrBucketNotFound()) && !e.Is(storage::ErrValueExpired())) {
      readError = e.Text();
    }
  } else {
    log_->Info().Msgf("Параметр {} успешно прочитан", p.Key);
  }
  bus::Publish(*eb_, bus::kAppAppParamResponse,
               bus::Param{.Key = p.Key, .Value = std::move(value), .ReadError = std::move(readError)});
}

// ---- Tasks ----

runtime::Result<bus::Task> DataService::GetTask(const std::string& id) {
  bus::Task t;
  if (auto st = st_->Get(storage::Key{kBucketTasks, id}, false, t); !st) {
    log_->Error().Msgf("Не удалось получить задание из хранилища {}", st.error());
    return runtime::Fail(st.error());
  }
  log_->Info().Msg("Задание успешно получено");
  return t;
}

// Takes no lock. Callers hold tasksMu_, since the mutex is not recursive and
// handleTaskStatusWrite() already owns it when it gets here. Every write passes the full kTaskTTL
// of 87000 seconds (24 hours 10 minutes), status updates included.
runtime::Status DataService::WriteTask(const bus::Task& t) {
  return st_->Put(storage::Key{kBucketTasks, t.ID}, t, kTaskTTL, false);
}

void DataService::handleTaskWrite(bus::Task t) {
  runtime::Status st;
  {
    std::lock_guard lk(tasksMu_);
    st = WriteTask(t);
  }
  if (!st) {
    log_->Error().Msgf("Не удалось сохранить задание {}", st.error());
    return;
  }
  log_->Info().Msgf("Задание {} успешно сохранено", t.ID);
}

void DataService::handleTaskStatusWrite(bus::TaskStatusInternal s) {
  // Read and write again as one step: a concurrent status, write or delete of the same task
  // must not be undone by this one.
  std::lock_guard lk(tasksMu_);
  auto task = GetTask(s.ID);
  if (!task) return;
  task->Status = s.Status;
  task->SID = s.SID;
  if (!s.Reported.empty()) task->Reported = s.Reported;  // never cleared: the platform has had its answer
  if (auto st = WriteTask(*task); !st) {
    log_->Error().Msgf("Не удалось обновить задчу в хранилища {}", st.error());
  }
}

// Answers with an empty optional when the task is missing or cannot be read, so the requester need
// not inspect a blank record.
void DataService::handleTaskRequest(bus::IDRequest req) {
  auto task = GetTask(req.ID);
  bus::Publish(*eb_, bus::kAppAppTaskStatusResponse,
               task ? std::optional<bus::Task>(std::move(*task)) : std::optional<bus::Task>());
}

void DataService::handleDeleteTask(bus::IDRequest req) {
  runtime::Status st;
  {
    // Without the lock, a delete falling between the read and the write of handleTaskStatusWrite()
    // would be undone by that write.
    std::lock_guard lk(tasksMu_);
    st = st_->Delete(storage::Key{kBucketTasks, req.ID});
  }
  if (!st) {
    log_->Error().Msgf("Не удалось удалить задание {}", st.error());
    return;
  }
  log_->Info().Msg("Задание успешно удалено");
}

// ---- Pending tasks ----

runtime::Result<std::vector<int64_t>> DataService::pendingNumbers(bool missingIsEmpty) {
  auto keys = st_->GetKeys(kBucketPendingTasks);
  if (!keys) {
    if (missingIsEmpty && keys.error().Is(storage::ErrBucketNotFound())) return std::vector<int64_t>{};
    log_->Error().Msgf("Не удалось получить список отложенных заданий из хранилища {}", keys.error());
    return runtime::Fail(keys.error());
  }
  std::vector<int64_t> numbers;
  numbers.reserve(keys->size());
  for (const auto& key : *keys) {
    auto n = sequenceNumber(key);
    if (!n) {
      log_->Warn().Msgf("Пропущен ключ отложенного задания {:?}", key);
      continue;
    }
    numbers.push_back(*n);
  }
  // Keys are text, so their own order would put "10" before "9". Sorting the numbers makes front()
  // the oldest entry and back() the newest, which the callers rely on.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Locks pendingMu_ itself, so it must not be called with that mutex held. The lock covers the
// duplicate check, the choice of a number and the write; otherwise two writers could pick the same
// number and one task would overwrite the other.
runtime::Status DataService::WritePendingTask(const std::string& id) {
  std::lock_guard lk(pendingMu_);
  // The bucket may not exist before the first write, so here a missing one counts as an empty
  // queue.
  auto numbers = pendingNumbers(true);
  if (!numbers) return runtime::Fail(numbers.error());
  // An application may report the same task pending again: it stays one entry in the queue.
  for (const int64_t n : *numbers) {
    bus::PendingTask queued;
    // An entry that cannot be read counts as a different task and does not stop the new one from
    // being queued.
    if (st_->Get(storage::Key{kBucketPendingTasks, std::to_string(n)}, false, queued) && queued.ID == id) {
      log_->Info().Msgf("Отложенное задание {} уже сохранено", id);
      return runtime::Ok();
    }
  }
  // One past the highest number in use: entries 3 and 10 give 11, so gaps are not refilled and a
  // new task goes to the end. An empty queue starts at 1, and so does one holding only negative
  // numbers, since max() lifts -5 to 0.
  const int64_t next = std::max<int64_t>(0, numbers->empty() ? 0 : numbers->back()) + 1;
  if (auto st = st_->Put(storage::Key{kBucketPendingTasks, std::to_string(next)}, bus::PendingTask{.ID = id}, kNoTTL,
                         false);
      !st) {
    log_->Error().Msgf("Не удалось сохранить отложенное задание {}", st.error());
    return st;
  }
  log_->Info().Msgf("Отложенное задание {} успешно сохранено", id);
  return runtime::Ok();
}

// Reads the oldest entry without removing it and without locking; the caller holds pendingMu_ if
// it means to delete the entry as well. An empty queue is a success with no task, whereas a
// missing bucket is an error here.
runtime::Result<DataService::PendingEntry> DataService::GetPendingTask() {
  auto numbers = pendingNumbers(false);
  if (!numbers) return runtime::Fail(numbers.error());
  if (numbers->empty()) return PendingEntry{};
  const int64_t first = numbers->front();
  bus::PendingTask t;
  if (auto st = st_->Get(storage::Key{kBucketPendingTasks, std::to_string(first)}, false, t); !st) {
    log_->Error().Msgf("Не удалось получить отложенное задание из хранилища {}", st.error());
    return runtime::Fail(st.error());
  }
  log_->Info().Msg("Отложенное задание успешно получено");
  // The number goes back with the task because DeletePendingTask() needs it: entries are keyed by
  // number, not by task ID.
  return PendingEntry{.task = std::move(t), .number = first};
}

runtime::Status DataService::DeletePendingTask(int64_t number) {
  if (auto st = st_->Delete(storage::Key{kBucketPendingTasks, std::to_string(number)}); !st) {
    log_->Error().Msgf("Не удалось удалить отложенное задание из хранилища {}", st.error());
    return st;
  }
  return runtime::Ok();
}

void DataService::handlePendingTaskWrite(bus::PendingTask t) { (void)WritePendingTask(t.ID); }

void DataService::handlePendingTaskRequest(bus::Any) {
  std::optional<bus::PendingTask> out;
  {
    // Taking the oldest and deleting it is one step, so no two requests get the same task.
    std::lock_guard lk(pendingMu_);
    auto entry = GetPendingTask();
    // The task is handed out only once its entry is gone. If the delete fails, the answer is empty
    // and the entry stays queued for a later request, so a task is not given out while it could be
    // given out again.
    if (entry && entry->task && DeletePendingTask(entry->number)) out = std::move(entry->task);
  }
  // Published after the lock is released, so that receivers do not run under pendingMu_. An empty
  // queue, a failed read and a failed delete all give the same empty answer.
  bus::Publish(*eb_, bus::kAppAppPendingTaskResponse, std::move(out));
}

// ---- Updates ----

void DataService::handleUpdateWrite(bus::Update u) {
  // The operation ID serves as the task ID in every status and as the key of the stored data.
  // "Executing" goes out before the write is tried, so both outcomes below pause before their
  // final status.
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, taskStatus(u.CommonRequest, u.OperationID, kStatusExecuting));
  if (auto st = st_->Put(storage::Key{kBucketUpdates, u.OperationID}, u.Data, kNoTTL, true); !st) {
    log_->Error().Msgf("Не удалось сохранить данные {}", st.error());
    // The platform would otherwise wait for a final status that never comes.
    statusDelay();
    bus::Publish(*eb_, bus::kAppCloudTaskResponse,
                 taskStatus(u.CommonRequest, u.OperationID, kStatusError,
                            fmt::format("Не удалось сохранить данные: {}", st.error())));
    return;
  }
  statusDelay();
  log_->Info().Msgf("Апдейт {} успешно сохранён", u.OperationID);
  bus::Publish(*eb_, bus::kAppCloudTaskResponse, taskStatus(u.CommonRequest, u.OperationID, kStatusDone));
}

}  // namespace agent::app
