#include "agent/internal/client/mqtt/models/tasks.h"

#include <fmt/format.h>

#include "agent/pkg/helpers/mask.h"

namespace agent::client::mqtt::models {

namespace {

using nlohmann::json;

std::string typeErrorText(const helpers::TypeError& e) {
  return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", e.Kind, e.Record, e.Key, e.Want);
}

// Parses and reads a message with its table; `j` keeps the parsed document for the caller.
template <class R>
runtime::Result<R> decode(std::string_view payload, std::string_view type, json& j) {
  j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded()) return runtime::Fail(fmt::format("invalid JSON in {}", type));
  if (!j.is_null() && !j.is_object()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into Go value of type models.{}", helpers::JSONKind(j), type));
  }
  R r;
  if (auto e = helpers::ReadTypedJSON(j, r)) return runtime::Fail(typeErrorText(*e));
  return r;
}

// ---- raw members of a document that already parsed ----

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// i at the opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// i at the first character of a value; returns the index after its last one.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// A log-only view of the task: the parameters by their size.
struct TaskRequestLog {
  static constexpr std::string_view kTypeName = "TaskRequest";
  const TaskRequest& t;
  std::string params;

  template <class V>
  void VisitFields(V&& v) const {
    v("Type", t.Type);
    v("Task", t.Task);
    v("AppUID", t.AppUID);
    v("Params", params);
  }
};

}  // namespace

std::optional<std::string_view> RawMember(std::string_view doc, std::string_view key) {
  // Only ever given text that parsed as JSON, so the scan needs no checks of its own.
  if (!json::accept(doc.begin(), doc.end())) return std::nullopt;
  // The parser skips a byte order mark; so does the scan.
  size_t i = skipSpace(doc, doc.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    const size_t keyEnd = skipString(doc, i);
    // Keys are compared as decoded text: an escaped spelling names the same member.
    const auto name = json::parse(doc.substr(i, keyEnd - i));
    i = skipSpace(doc, keyEnd);
    i = skipSpace(doc, i + 1);  // the colon
    const size_t valueEnd = skipValue(doc, i);
    if (name.get_ref<const std::string&>() == key) found = doc.substr(i, valueEnd - i);
    i = skipSpace(doc, valueEnd);
    if (i < doc.size() && doc[i] == ',') i = skipSpace(doc, i + 1);
  }
  return found;
}

runtime::Result<TaskRequest> DecodeTaskRequest(std::string_view payload) {
  json j;
  auto r = decode<TaskRequest>(payload, "TaskRequest", j);
  if (!r) return r;
  for (auto [key, value] : {std::pair{"task", &r->Task}, std::pair{"type", &r->Type}}) {
    if (value->empty()) return runtime::Fail(fmt::format("в задании нет поля \"{}\"", key));
  }
  if (j.contains("params") && !j["params"].is_null()) {
    if (auto raw = RawMember(payload, "params")) r->Params = std::string(*raw);
  }
  return r;
}

runtime::Result<AppUpdateResponse> DecodeAppUpdateResponse(std::string_view payload) {
  json j;
  auto r = decode<AppUpdateResponse>(payload, "AppUpdateResponse", j);
  if (!r) return r;
  r->HasParams = j.is_object() && j.contains("params") && !j["params"].is_null();
  // "meta" is a map of any values: any other kind is as wrong as a text where a number belongs.
  if (const auto& meta = r->Params.UpdatePackage.Meta; !meta.is_null() && !meta.is_object()) {
    return runtime::Fail(typeErrorText(
        {helpers::JSONKind(meta), "AppUpdateResponse", "params.update_package.meta", "map[string]interface {}"}));
  }
  return r;
}

std::string MaskTaskRequest(const TaskRequest& t) {
  return helpers::MaskSensitiveFields(TaskRequestLog{t, fmt::format("{} байт", t.Params.size())});
}

}  // namespace agent::client::mqtt::models
