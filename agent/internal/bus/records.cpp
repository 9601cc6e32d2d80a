#include "agent/internal/bus/records.h"

#include <stdexcept>

#include <fmt/format.h>

#include "agent/internal/crypto/base64.h"

namespace agent::bus {

namespace {

// Reads key into out unless it is missing or null.
template <class T>
void read(const OrderedJSON& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void readBytes(const OrderedJSON& j, const char* key, Bytes& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto decoded = DecodeBase64(it->get_ref<const std::string&>());
  if (!decoded) throw std::runtime_error(decoded.error().Text());
  out = std::move(*decoded);
}

void writeBytes(OrderedJSON& j, const char* key, const Bytes& data) {
  // An empty byte list is written as null, the way peers write a list they never filled.
  j[key] = data.empty() ? OrderedJSON(nullptr) : OrderedJSON(EncodeBase64(data));
}

void readRaw(const OrderedJSON& j, const char* key, RawJSON& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out = ToBytes(runtime::MarshalJSON(*it));
}

void writeRawIfAny(OrderedJSON& j, const char* key, const RawJSON& raw) {
  if (raw.empty()) return;
  j[key] = OrderedJSON::parse(raw.begin(), raw.end());
}

void requireObject(const OrderedJSON& j, std::string_view type) {
  if (!j.is_object() && !j.is_null()) {
    throw std::runtime_error(fmt::format("json: cannot unmarshal {} into Go value of type bus.{}", j.type_name(), type));
  }
}

void writeCommon(OrderedJSON& j, const CommonRequest& c) {
  j["AppID"] = c.AppID;
  j["Service"] = c.Service;
  j["TaskName"] = c.TaskName;
}

void readCommon(const OrderedJSON& j, CommonRequest& c) {
  read(j, "AppID", c.AppID);
  read(j, "Service", c.Service);
  read(j, "TaskName", c.TaskName);
}

void putIfNotEmpty(OrderedJSON& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Byte fields use the store's Base64 (the same strict decoder and error texts).
std::string EncodeBase64(const Bytes& data) {
  return crypto::EncodeBase64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

runtime::Result<Bytes> DecodeBase64(std::string_view text) {
  auto raw = crypto::DecodeBase64(text);
  if (!raw) return runtime::Fail(raw.error());
  return Bytes(raw->begin(), raw->end());
}

void to_json(OrderedJSON& j, const CommonRequest& v) {
  j = OrderedJSON::object();
  writeCommon(j, v);
}
void from_json(const OrderedJSON& j, CommonRequest& v) {
  requireObject(j, "CommonRequest");
  readCommon(j, v);
}

void to_json(OrderedJSON& j, const IDRequest& v) { j = OrderedJSON{{"ID", v.ID}}; }
void from_json(const OrderedJSON& j, IDRequest& v) {
  requireObject(j, "IDRequest");
  read(j, "ID", v.ID);
}

void to_json(OrderedJSON& j, const PendingTask& v) { j = OrderedJSON{{"ID", v.ID}}; }
void from_json(const OrderedJSON& j, PendingTask& v) {
  requireObject(j, "PendingTask");
  read(j, "ID", v.ID);
}

void to_json(OrderedJSON& j, const Param& v) {
  j = OrderedJSON::object();
  j["key"] = v.Key;
  j["value"] = OrderedJSON(v.Value);
}
void from_json(const OrderedJSON& j, Param& v) {
  requireObject(j, "Param");
  read(j, "key", v.Key);
  auto it = j.find("value");
  if (it != j.end()) v.Value = nlohmann::json(*it);
}

void to_json(OrderedJSON& j, const TaskStatusInternal& v) {
  j = OrderedJSON::object();
  j["Status"] = v.Status;
  j["SID"] = v.SID;
  j["ID"] = v.ID;
}
void from_json(const OrderedJSON& j, TaskStatusInternal& v) {
  requireObject(j, "TaskStatusInternal");
  read(j, "Status", v.Status);
  read(j, "SID", v.SID);
  read(j, "ID", v.ID);
}

// The addressing part is embedded: its keys come first, at the top level.
void to_json(OrderedJSON& j, const Update& v) {
  j = OrderedJSON::object();
  writeCommon(j, v.CommonRequest);
  j["OperationID"] = v.OperationID;
  writeBytes(j, "Data", v.Data);
}
void from_json(const OrderedJSON& j, Update& v) {
  requireObject(j, "Update");
  readCommon(j, v.CommonRequest);
  read(j, "OperationID", v.OperationID);
  readBytes(j, "Data", v.Data);
}

void to_json(OrderedJSON& j, const Config& v) {
  j = OrderedJSON::object();
  writeCommon(j, v.CommonRequest);
  j["TaskID"] = v.TaskID;
  j["AUID"] = v.AUID;
  writeBytes(j, "Config", v.Config);
}
void from_json(const OrderedJSON& j, Config& v) {
  requireObject(j, "Config");
  readCommon(j, v.CommonRequest);
  read(j, "TaskID", v.TaskID);
  read(j, "AUID", v.AUID);
  readBytes(j, "Config", v.Config);
}

void to_json(OrderedJSON& j, const ConfigTemplate& v) {
  j = OrderedJSON::object();
  writeCommon(j, v.CommonRequest);
  j["TaskID"] = v.TaskID;
  j["AUID"] = v.AUID;
  writeBytes(j, "Template", v.Template);
}
void from_json(const OrderedJSON& j, ConfigTemplate& v) {
  requireObject(j, "ConfigTemplate");
  readCommon(j, v.CommonRequest);
  read(j, "TaskID", v.TaskID);
  read(j, "AUID", v.AUID);
  readBytes(j, "Template", v.Template);
}

void to_json(OrderedJSON& j, const Application& v) {
  j = OrderedJSON::object();
  j["appuid"] = v.AppUID;
  j["name"] = v.Name;
  j["vendor"] = v.Vendor;
  j["version"] = v.Version;
}
void from_json(const OrderedJSON& j, Application& v) {
  requireObject(j, "Application");
  read(j, "appuid", v.AppUID);
  read(j, "name", v.Name);
  read(j, "vendor", v.Vendor);
  read(j, "version", v.Version);
}

void to_json(OrderedJSON& j, const Session& v) {
  j = OrderedJSON::object();
  putIfNotEmpty(j, "session_id", v.SID);
  putIfNotEmpty(j, "id", v.ID);
  putIfNotEmpty(j, "app_name", v.AppName);
  putIfNotEmpty(j, "version", v.Version);
}
void from_json(const OrderedJSON& j, Session& v) {
  requireObject(j, "Session");
  read(j, "session_id", v.SID);
  read(j, "id", v.ID);
  read(j, "app_name", v.AppName);
  read(j, "version", v.Version);
}

void to_json(OrderedJSON& j, const BusinessApp& v) {
  j = OrderedJSON::object();
  putIfNotEmpty(j, "session_id", v.SID);
  putIfNotEmpty(j, "id", v.ID);
  putIfNotEmpty(j, "app_uid", v.AppUID);
  putIfNotEmpty(j, "app_name", v.AppName);
  if (v.Verify) j["verify"] = true;
  putIfNotEmpty(j, "version", v.Version);
}
void from_json(const OrderedJSON& j, BusinessApp& v) {
  requireObject(j, "BusinessApp");
  read(j, "session_id", v.SID);
  read(j, "id", v.ID);
  read(j, "app_uid", v.AppUID);
  read(j, "app_name", v.AppName);
  read(j, "verify", v.Verify);
  read(j, "version", v.Version);
}

void to_json(OrderedJSON& j, const Task& v) {
  j = OrderedJSON::object();
  j["ID"] = v.ID;
  j["Status"] = v.Status;
  j["SID"] = v.SID;
  j["TaskType"] = v.TaskType;
  writeBytes(j, "Data", v.Data);
}
void from_json(const OrderedJSON& j, Task& v) {
  requireObject(j, "Task");
  read(j, "ID", v.ID);
  read(j, "Status", v.Status);
  read(j, "SID", v.SID);
  read(j, "TaskType", v.TaskType);
  readBytes(j, "Data", v.Data);
}

// Built aside and moved in last: a raw result that is not JSON throws, and a json value under
// construction that throws is never destroyed.
void to_json(OrderedJSON& j, const TaskStatus& v) {
  OrderedJSON o = OrderedJSON::object();
  o["type"] = v.TaskType;
  o["task"] = v.TaskID;
  o["status"] = v.Status;
  writeRawIfAny(o, "result", v.Result);
  putIfNotEmpty(o, "error", v.Error);
  j = std::move(o);
}
void from_json(const OrderedJSON& j, TaskStatus& v) {
  requireObject(j, "TaskStatus");
  read(j, "type", v.TaskType);
  read(j, "task", v.TaskID);
  read(j, "status", v.Status);
  readRaw(j, "result", v.Result);
  read(j, "error", v.Error);
}

void to_json(OrderedJSON& j, const StartResponse& v) {
  OrderedJSON o = OrderedJSON::object();
  o["agent_version"] = v.AgentVersion;
  o["application"] = v.Application;
  o["status"] = v.Status;
  o["operation"] = v.Operation;
  writeRawIfAny(o, "result", v.Result);
  putIfNotEmpty(o, "error", v.Error);
  j = std::move(o);
}
void from_json(const OrderedJSON& j, StartResponse& v) {
  requireObject(j, "StartResponse");
  read(j, "agent_version", v.AgentVersion);
  read(j, "application", v.Application);
  read(j, "status", v.Status);
  read(j, "operation", v.Operation);
  readRaw(j, "result", v.Result);
  read(j, "error", v.Error);
}

bool ResponseMatches(const Param& req, const Param& resp) { return resp.Key == req.Key; }

// "Not found" answers are empty records and cannot name their request.
bool ResponseMatches(const IDRequest& req, const Session& resp) { return resp.SID == req.ID || resp == Session{}; }

bool ResponseMatches(const IDRequest& req, const BusinessApp& resp) {
  return resp.ID == req.ID || resp.AppUID == req.ID || resp == BusinessApp{};
}

// Registration answers name the temporary identifier (the request's ID), verification answers
// the verified application (the request's AppUID); unusable answers are empty.
bool ResponseMatches(const BusinessApp& req, const BusinessApp& resp) {
  if (resp == BusinessApp{}) return true;
  return !resp.ID.empty() && (resp.ID == req.ID || resp.ID == req.AppUID);
}

}  // namespace agent::bus
