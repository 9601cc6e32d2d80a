#pragma once
// The records that travel on the bus. Plain values, copied on every delivery. Those that are
// stored or sent have a JSON form with fixed keys and key order (ordered_json); byte fields are
// standard Base64, raw JSON fields are embedded as they are. Every member has an initializer so
// that designated initialisation (BusinessApp{.ID = id}) stays warning-free.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/text.h"

namespace agent::config {
struct AgentConfig;
}

namespace agent::bus {

using Bytes = std::vector<uint8_t>;
// A JSON document kept as its bytes; empty means absent.
using RawJSON = Bytes;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The addressing part of a platform command, copied from a request into its answers.
struct CommonRequest {
  static constexpr std::string_view kTypeName = "CommonRequest";
  std::string AppID{};
  std::string Service{};
  std::string TaskName{};

  template <class V>
  void VisitFields(V&& v) const {
    v("AppID", AppID);
    v("Service", Service);
    v("TaskName", TaskName);
  }
  bool operator==(const struct CommonRequest&) const = default;
};

struct IDRequest {
  static constexpr std::string_view kTypeName = "IDRequest";
  std::string ID{};

  template <class V>
  void VisitFields(V&& v) const {
    v("ID", ID);
  }
  bool operator==(const IDRequest&) const = default;
};

struct PendingTask {
  static constexpr std::string_view kTypeName = "PendingTask";
  std::string ID{};  // the task identifier

  template <class V>
  void VisitFields(V&& v) const {
    v("ID", ID);
  }
  bool operator==(const PendingTask&) const = default;
};

// The settings as the data service hands them out: a snapshot that nobody changes in place
// (the settings holder replaces whole records), so sharing it is as good as a copy.
struct InnerConfig {
  static constexpr std::string_view kTypeName = "InnerConfig";
  std::shared_ptr<const config::AgentConfig> Config{};  // empty in a request

  template <class V>
  void VisitFields(V&& v) const {
    v("Config", Config);
  }
};

// A stored parameter. Value is any JSON value; an unknown parameter reads as "".
struct Param {
  static constexpr std::string_view kTypeName = "Param";
  std::string Key{};
  nlohmann::json Value{};
  // Set by the data service in an answer when the value is stored but cannot be read (for
  // example it fails to decrypt), so that a caller does not take it for absent. In-process only.
  std::string ReadError{};

  template <class V>
  void VisitFields(V&& v) const {
    v("Key", Key);
    v("Value", Value);
  }
  bool operator==(const Param&) const = default;
};

// A status reported by a business application for a stored task.
struct TaskStatusInternal {
  static constexpr std::string_view kTypeName = "TaskStatusInternal";
  std::string Status{};
  std::string SID{};  // the reporting session
  std::string ID{};   // the task identifier

  template <class V>
  void VisitFields(V&& v) const {
    v("Status", Status);
    v("SID", SID);
    v("ID", ID);
  }
  bool operator==(const TaskStatusInternal&) const = default;
};

struct Update {
  static constexpr std::string_view kTypeName = "Update";
  bus::CommonRequest CommonRequest{};
  std::string OperationID{};
  Bytes Data{};  // the platform's update message as received

  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequest);
    v("OperationID", OperationID);
    v("Data", Data);
  }
  bool operator==(const Update&) const = default;
};

struct Config {
  static constexpr std::string_view kTypeName = "Config";
  bus::CommonRequest CommonRequest{};
  std::string TaskID{};
  std::string AUID{};
  Bytes Config{};  // a settings document

  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequest);
    v("TaskID", TaskID);
    v("AUID", AUID);
    v("Config", Config);
  }
  bool operator==(const struct Config&) const = default;
};

struct ConfigTemplate {
  static constexpr std::string_view kTypeName = "ConfigTemplate";
  bus::CommonRequest CommonRequest{};
  std::string TaskID{};
  std::string AUID{};
  Bytes Template{};  // the settings template

  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequest);
    v("TaskID", TaskID);
    v("AUID", AUID);
    v("Template", Template);
  }
  bool operator==(const ConfigTemplate&) const = default;
};

// Identity of a program as reported to the platform.
struct Application {
  static constexpr std::string_view kTypeName = "Application";
  std::string AppUID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};

  template <class V>
  void VisitFields(V&& v) const {
    v("AppUID", AppUID);
    v("Name", Name);
    v("Vendor", Vendor);
    v("Version", Version);
  }
  bool operator==(const struct Application&) const = default;
};

// A business-application session (stored in "sessions").
struct Session {
  static constexpr std::string_view kTypeName = "Session";
  std::string SID{};
  std::string ID{};  // the application record identifier
  std::string AppName{};
  std::string Version{};

  template <class V>
  void VisitFields(V&& v) const {
    v("SID", SID);
    v("ID", ID);
    v("AppName", AppName);
    v("Version", Version);
  }
  bool operator==(const Session&) const = default;
};

// A business application known to the agent (stored in "apps"). Secret never leaves the
// process: it is not part of the JSON form.
struct BusinessApp {
  static constexpr std::string_view kTypeName = "BusinessApp";
  std::string SID{};
  std::string ID{};
  std::string AppUID{};
  std::string AppName{};
  bool Verify = false;
  std::string Version{};
  std::string Secret{};

  template <class V>
  void VisitFields(V&& v) const {
    v("SID", SID);
    v("ID", ID);
    v("AppUID", AppUID);
    v("AppName", AppName);
    v("Verify", Verify);
    v("Version", Version);
    v("Secret", Secret);
  }
  bool operator==(const BusinessApp&) const = default;
};

// A task for a business application (stored in "tasks").
struct Task {
  static constexpr std::string_view kTypeName = "Task";
  std::string ID{};
  std::string Status{};
  std::string SID{};
  int32_t TaskType = 0;
  Bytes Data{};

  template <class V>
  void VisitFields(V&& v) const {
    v("ID", ID);
    v("Status", Status);
    v("SID", SID);
    v("TaskType", TaskType);
    v("Data", Data);
  }
  bool operator==(const Task&) const = default;
};

// A task status for the platform; the addressing part only routes it.
struct TaskStatus {
  static constexpr std::string_view kTypeName = "TaskStatus";
  bus::CommonRequest CommonRequest{};
  std::string TaskType{};
  std::string TaskID{};
  std::string Status{};
  RawJSON Result{};
  std::string Error{};

  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequest);
    v("TaskType", TaskType);
    v("TaskID", TaskID);
    v("Status", Status);
    v("Result", Result);
    v("Error", Error);
  }
  bool operator==(const TaskStatus&) const = default;
};

// The agent's start and configuration report.
struct StartResponse {
  static constexpr std::string_view kTypeName = "StartResponse";
  bus::CommonRequest CommonRequest{};
  std::string AgentVersion{};
  bus::Application Application{};
  std::string Status{};
  std::string Operation{};
  RawJSON Result{};
  std::string Error{};

  template <class V>
  void VisitFields(V&& v) const {
    v("CommonRequest", CommonRequest);
    v("AgentVersion", AgentVersion);
    v("Application", Application);
    v("Status", Status);
    v("Operation", Operation);
    v("Result", Result);
    v("Error", Error);
  }
  bool operator==(const StartResponse&) const = default;
};

// JSON forms. Decoding is lenient like our peers': missing keys and nulls leave the zero value;
// a value of the wrong kind or bad Base64 is an error.
using OrderedJSON = nlohmann::ordered_json;
#define QOR_BUS_JSON(T)                       \
  void to_json(OrderedJSON& j, const T& v);   \
  void from_json(const OrderedJSON& j, T& v);
QOR_BUS_JSON(CommonRequest)
QOR_BUS_JSON(IDRequest)
QOR_BUS_JSON(PendingTask)
QOR_BUS_JSON(Param)
QOR_BUS_JSON(TaskStatusInternal)
QOR_BUS_JSON(Update)
QOR_BUS_JSON(Config)
QOR_BUS_JSON(ConfigTemplate)
QOR_BUS_JSON(Application)
QOR_BUS_JSON(Session)
QOR_BUS_JSON(BusinessApp)
QOR_BUS_JSON(Task)
QOR_BUS_JSON(TaskStatus)
QOR_BUS_JSON(StartResponse)
#undef QOR_BUS_JSON

// Standard Base64 with padding; decoding fails with "illegal base64 data at input byte N".
std::string EncodeBase64(const Bytes& data);
runtime::Result<Bytes> DecodeBase64(std::string_view text);

// The compact JSON text of a record as it is stored and sent. Fails only when a raw JSON field
// does not hold valid JSON.
template <class T>
runtime::Result<std::string> EncodeJSON(const T& v) {
  try {
    OrderedJSON j = v;
    return runtime::MarshalJSON(j);
  } catch (const std::exception& e) {
    return runtime::Fail(std::string(e.what()));
  }
}

template <class T>
runtime::Result<T> DecodeJSON(std::string_view text) {
  try {
    return OrderedJSON::parse(text).template get<T>();
  } catch (const std::exception& e) {
    return runtime::Fail(std::string(e.what()));
  }
}
template <class T>
runtime::Result<T> DecodeJSON(const Bytes& data) {
  return DecodeJSON<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Which answers without a request identifier belong to which request (see CallWithResponse):
// the fields that the answering side copies from the request.
bool ResponseMatches(const Param& req, const Param& resp);
bool ResponseMatches(const IDRequest& req, const Session& resp);
bool ResponseMatches(const IDRequest& req, const BusinessApp& resp);
bool ResponseMatches(const BusinessApp& req, const BusinessApp& resp);

}  // namespace agent::bus
