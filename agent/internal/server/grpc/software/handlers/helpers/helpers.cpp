/*
 * Takes a gRPC call from its metadata to the stored session behind it, and converts tasks between
 * their stored JSON and the messages of a stream. A session check goes in steps: the token is read
 * from the metadata, then its record is fetched over the bus and compared with it, and the first
 * step that fails yields the status the client gets. The task functions write one JSON layout and
 * read it back leniently, so a damaged record gives empty parts, not an error. No state is kept
 * between calls.
 */
#include "agent/internal/server/grpc/software/handlers/helpers/helpers.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/bus/topics.h"
#include "agent/pkg/helpers/base64.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/runtime/text.h"

namespace agent::server::grpc::software::handlers::helpers {

// The session comes from the argument, so an SID already in app is not carried over. Fields are
// listed one by one: one added to the record later keeps its default here until it is listed too.
bus::BusinessApp PresenceNotice(const bus::BusinessApp& app, const std::string& sid) {
  return bus::BusinessApp{.SID = sid,
                          .ID = app.ID,
                          .AppUID = app.AppUID,
                          .AppName = app.AppName,
                          .Verify = app.Verify,
                          .Version = app.Version,
                          .Secret = ""};
}

runtime::Result<std::string> GenerateSessionToken(const agent::helpers::RandomSource& random) {
  std::vector<uint8_t> raw(32);
  // A failed source ends the call before encoding, otherwise the zero-filled buffer would become a
  // token.
  if (auto st = random(raw.data(), raw.size()); !st) return runtime::Fail(st.error());
  std::string text = agent::helpers::EncodeBase64(raw);
  // The swap is one for one, so the length stays and the "=" padding is kept: "a+b/" becomes
  // "a-b_".
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

runtime::Result<std::string> GetSessionID(const ::grpc::ServerContextBase& ctx) {
  const auto& md = ctx.client_metadata();
  // The library's own headers (user-agent, grpc-*) come with every call; metadata of the
  // caller's own is everything else.
  bool own = false;
  for (const auto& [key, value] : md) {
    // A string_ref need not end in a zero byte, so the view is built from pointer and length.
    const std::string_view k(key.data(), key.size());
    if (k != "user-agent" && !k.starts_with("grpc-") && !k.starts_with(":")) {
      own = true;
      break;
    }
  }
  // Only the error text depends on this: a call with just user-agent fails here, one that adds
  // some other key but no session-id fails below.
  if (!own) return runtime::Fail(runtime::Error("отсутствуют метаданные запроса"));
  auto it = md.find(::grpc::string_ref(kSessionKey.data(), kSessionKey.size()));
  if (it == md.end() || it->second.empty()) return runtime::Fail(runtime::Error("session-id не указан"));
  return std::string(it->second.data(), it->second.size());
}

bool AdmitSessionless(logger::RateLimiter* limit, logger::Logger& log, const logger::Entry& e) {
  // The level is asked first, so that a hidden entry does not use up the limiter's allowance.
  if (!e.Enabled()) return false;
  if (limit == nullptr) return true;
  const auto a = limit->Admit();
  // Written before the caller writes e, so the log shows the gap ahead of the entry that follows
  // it.
  if (a.dropped > 0) log.Warn().Msgf("Слишком много вызовов без сессии: пропущено записей журнала: {}", a.dropped);
  return a.log;
}

StatusOr<std::string> ValidateSessionID(const ::grpc::ServerContextBase& ctx, logger::Logger& log,
                                        logger::RateLimiter* limit) {
  auto id = GetSessionID(ctx);
  if (!id) {
    if (auto e = log.Error(); AdmitSessionless(limit, log, e)) e.Err(id.error()).Msg("Отсутствует токен сессии");
    return tl::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, id.error().Text()));
  }
  // The token alone identifies the session in later calls, so the log gets it masked.
  log.Info().Msgf("Сессия: {}", agent::helpers::MaskText(*id));
  return std::move(*id);
}

// Each failed bus call becomes DeadlineExceeded whatever its cause; the cause itself is only
// logged, and that line does not count against limit. The test for an empty SID is needed beside
// the comparison, since an empty token would equal the SID of an empty record.
StatusOr<bus::Session> GetSessionInfo(bus::EventBus& eb, const std::string& token, logger::Logger& log,
                                      const runtime::Context& stop, runtime::Duration timeout,
                                      logger::RateLimiter* limit) {
  auto s = bus::CallWithResponse(
      eb, bus::kAppAgentSessionRequest, bus::kAppAgentSessionResponse,
      [&](const std::string&) { return bus::IDRequest{.ID = token}; }, stop, timeout);
  if (!s) {
    log.Error().Err(s.error()).Msg("Не удалось получить ответ от App-хранилища");
    return tl::unexpected(
        ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "таймаут при ожидании ответа от хранилища"));
  }
  // An answer for another token (a session read running beside this one) is no answer to this.
  if (s->SID.empty() || s->SID != token) {
    if (auto e = log.Info(); AdmitSessionless(limit, log, e)) e.Msg("Сессия в хранилище не найдена");
    return tl::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "сессия в хранилище не найдена"));
  }
  return std::move(*s);
}

StatusOr<SessionCheck> ValidateAndGetSessionInfo(const ::grpc::ServerContextBase& ctx, bus::EventBus& eb,
                                                 logger::Logger& log, const runtime::Context& stop,
                                                 runtime::Duration timeout, logger::RateLimiter* limit) {
  // The token comes first, so a call without one costs no bus request.
  auto token = ValidateSessionID(ctx, log, limit);
  if (!token) return tl::unexpected(token.error());
  auto s = GetSessionInfo(eb, *token, log, stop, timeout, limit);
  if (!s) return tl::unexpected(s.error());
  return SessionCheck{std::move(*token), std::move(*s)};
}

// The ordered JSON type keeps the keys in the order they are set here. Without a configuration
// text "Data" is still written, as {"Configuration": {}}. GetTaskMeta and MapTaskRequestFromTask
// look these keys up by name, so a key renamed here must be renamed there.
std::string EncodeTaskData(const software_agent::TaskRequest& req, const TaskMeta& meta) {
  nlohmann::ordered_json conf = nlohmann::ordered_json::object();
  if (!req.configuration().configuration().empty()) conf["configuration"] = req.configuration().configuration();
  nlohmann::ordered_json j;
  j["task_id"] = req.task_id();
  j["task_type"] = static_cast<int>(req.task_type());
  j["Data"] = {{"Configuration", conf}};
  j["app_id"] = meta.appID;
  j["request"] = {{"AppID", meta.request.AppID},
                  {"Service", meta.request.Service},
                  {"TaskName", meta.request.TaskName}};
  return runtime::MarshalJSON(j);
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The "configuration" text of {"<configuration>": {"configuration": text}}, any letter case of
// the outer key.
const nlohmann::json* configurationText(const nlohmann::json& obj) {
  // The result points into obj, so the parsed document must outlive its use.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // A matching key with an unusable value does not end the search. Keys come in sorted order,
    // capitals first, so "Configuration" is tried before "configuration".
    if (!equalFold(it.key(), "configuration") || !it.value().is_object()) continue;
    auto text = it.value().find("configuration");
    if (text != it.value().end() && text->is_string()) return &*text;
  }
  return nullptr;
}

nlohmann::json parseData(const bus::Task& task) {
  // With exceptions off, bad or empty input gives a discarded value, which is not an object; the
  // readers below rely on that test alone.
  return nlohmann::json::parse(task.Data.begin(), task.Data.end(), nullptr, false);
}

}  // namespace

software_agent::TaskRequest MapTaskRequestFromTask(const bus::Task& task) {
  software_agent::TaskRequest out;
  out.set_task_id(task.ID);
  // The number is carried over as stored, with no check that the enum has a name for it.
  out.set_task_type(static_cast<software_agent::TaskType>(task.TaskType));
  // Taking the mutable pointer marks the configuration as present in the message even when no text
  // is found.
  auto* conf = out.mutable_configuration();
  const auto doc = parseData(task);
  const nlohmann::json* text = configurationText(doc);
  // A text at the top level wins; "Data" is searched only when there is none.
  if (!text && doc.is_object()) {
    if (auto data = doc.find("Data"); data != doc.end()) text = configurationText(*data);
  }
  if (text) conf->set_configuration(text->get<std::string>());
  return out;
}

TaskMeta GetTaskMeta(const bus::Task& task) {
  TaskMeta m;
  const auto doc = parseData(task);
  // An unreadable record gives an empty appID, which the task handler treats as belonging to no
  // application: answers to it are ignored and a pending one is put back.
  if (!doc.is_object()) return m;
  auto text = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    // A missing key and a value that is not a string both read as empty.
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.appID = text(doc, "app_id");
  if (auto r = doc.find("request"); r != doc.end() && r->is_object()) {
    m.request = bus::CommonRequest{.AppID = text(*r, "AppID"), .Service = text(*r, "Service"),
                                   .TaskName = text(*r, "TaskName")};
  }
  return m;
}

std::string StatusName(int status) {
  // An enum field can hold a number the enum does not define, and Status_Name would return an
  // empty string for it; the decimal form keeps the number visible in the log and the store.
  if (software_agent::Status_IsValid(status)) {
    return software_agent::Status_Name(static_cast<software_agent::Status>(status));
  }
  return std::to_string(status);
}

}  // namespace agent::server::grpc::software::handlers::helpers
