#pragma once
// The records that travel on the bus. Plain values, copied on every delivery. Each one's field
// table (helpers/fields.h) gives its log texts and its JSON form with fixed keys and key order;
// byte fields are standard Base64, raw JSON fields are embedded as they are. Every member has an
// initializer so that designated initialisation (BusinessApp{.ID = id}) stays warning-free.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/helpers/fields.h"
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
  std::string AppID{};
  std::string Service{};
  std::string TaskName{};

  static constexpr auto Fields() {
    return helpers::Table<CommonRequest>("bus.CommonRequest",
        helpers::Plain("AppID", &CommonRequest::AppID),
        helpers::Plain("Service", &CommonRequest::Service),
        helpers::Plain("TaskName", &CommonRequest::TaskName));
  }
  bool operator==(const struct CommonRequest&) const = default;
};

struct IDRequest {
  std::string ID{};

  static constexpr auto Fields() {
    return helpers::Table<IDRequest>("bus.IDRequest",
        helpers::Plain("ID", &IDRequest::ID));
  }
  bool operator==(const IDRequest&) const = default;
};

struct PendingTask {
  std::string ID{};  // the task identifier

  static constexpr auto Fields() {
    return helpers::Table<PendingTask>("bus.PendingTask",
        helpers::Plain("ID", &PendingTask::ID));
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
  std::string Key{};
  nlohmann::json Value{};
  // Set by the data service in an answer when the value is stored but cannot be read (for
  // example it fails to decrypt), so that a caller does not take it for absent. In-process only.
  std::string ReadError{};

  static constexpr auto Fields() {
    return helpers::Table<Param>("bus.Param",
        helpers::Plain("Key", "key", &Param::Key),
        helpers::Plain("Value", "value", &Param::Value),
        helpers::Skipped("ReadError", &Param::ReadError));
  }
  bool operator==(const Param&) const = default;
};

// A status reported by a business application for a stored task.
struct TaskStatusInternal {
  std::string Status{};
  std::string SID{};  // the reporting session
  std::string ID{};   // the task identifier
  // Set when this status gave the platform its final word on the task ("done" or "error"):
  // the task keeps it from then on.
  std::string Reported{};

  static constexpr auto Fields() {
    return helpers::Table<TaskStatusInternal>("bus.TaskStatusInternal",
        helpers::Plain("Status", &TaskStatusInternal::Status),
        helpers::Plain("SID", &TaskStatusInternal::SID),
        helpers::Plain("ID", &TaskStatusInternal::ID),
        helpers::Plain("Reported", &TaskStatusInternal::Reported).OmitEmpty());
  }
  bool operator==(const TaskStatusInternal&) const = default;
};

struct Update {
  bus::CommonRequest CommonRequest{};
  std::string OperationID{};
  Bytes Data{};  // the platform's update message as received

  static constexpr auto Fields() {
    return helpers::Table<Update>("bus.Update",
        helpers::Flattened("CommonRequest", &Update::CommonRequest),
        helpers::Plain("OperationID", &Update::OperationID),
        helpers::Base64("Data", &Update::Data));
  }
  bool operator==(const Update&) const = default;
};

struct Config {
  bus::CommonRequest CommonRequest{};
  std::string TaskID{};
  std::string AUID{};
  Bytes Config{};  // a settings document

  static constexpr auto Fields() {
    return helpers::Table<struct Config>("bus.Config",
        helpers::Flattened("CommonRequest", &Config::CommonRequest),
        helpers::Plain("TaskID", &Config::TaskID),
        helpers::Plain("AUID", &Config::AUID),
        helpers::Base64("Config", &Config::Config));
  }
  bool operator==(const struct Config&) const = default;
};

struct ConfigTemplate {
  bus::CommonRequest CommonRequest{};
  std::string TaskID{};
  std::string AUID{};
  Bytes Template{};  // the settings template

  static constexpr auto Fields() {
    return helpers::Table<ConfigTemplate>("bus.ConfigTemplate",
        helpers::Flattened("CommonRequest", &ConfigTemplate::CommonRequest),
        helpers::Plain("TaskID", &ConfigTemplate::TaskID),
        helpers::Plain("AUID", &ConfigTemplate::AUID),
        helpers::Base64("Template", &ConfigTemplate::Template));
  }
  bool operator==(const ConfigTemplate&) const = default;
};

// Identity of a program as reported to the platform.
struct Application {
  std::string AppUID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};

  static constexpr auto Fields() {
    return helpers::Table<Application>("bus.Application",
        helpers::Plain("AppUID", "appuid", &Application::AppUID),
        helpers::Plain("Name", "name", &Application::Name),
        helpers::Plain("Vendor", "vendor", &Application::Vendor),
        helpers::Plain("Version", "version", &Application::Version));
  }
  bool operator==(const struct Application&) const = default;
};

// A business-application session (stored in "sessions").
struct Session {
  std::string SID{};
  std::string ID{};  // the application record identifier
  std::string AppName{};
  std::string Version{};

  static constexpr auto Fields() {
    return helpers::Table<Session>("bus.Session",
        helpers::Plain("SID", "session_id", &Session::SID).OmitEmpty(),
        helpers::Plain("ID", "id", &Session::ID).OmitEmpty(),
        helpers::Plain("AppName", "app_name", &Session::AppName).OmitEmpty(),
        helpers::Plain("Version", "version", &Session::Version).OmitEmpty());
  }
  bool operator==(const Session&) const = default;
};

// The data service's answer to a new session: saved, refused because as many sessions as the
// store may hold are live, or not saved (a store failure).
enum class SessionCreated : int8_t { Saved, Full, Failed };

// A business application known to the agent (stored in "apps"). Secret never leaves the
// process: it is not part of the JSON form.
struct BusinessApp {
  std::string SID{};
  std::string ID{};
  std::string AppUID{};
  std::string AppName{};
  bool Verify = false;
  std::string Version{};
  std::string Secret{};

  static constexpr auto Fields() {
    return helpers::Table<BusinessApp>("bus.BusinessApp",
        helpers::Plain("SID", "session_id", &BusinessApp::SID).OmitEmpty(),
        helpers::Plain("ID", "id", &BusinessApp::ID).OmitEmpty(),
        helpers::Plain("AppUID", "app_uid", &BusinessApp::AppUID).OmitEmpty(),
        helpers::Plain("AppName", "app_name", &BusinessApp::AppName).OmitEmpty(),
        helpers::Plain("Verify", "verify", &BusinessApp::Verify).OmitEmpty(),
        helpers::Plain("Version", "version", &BusinessApp::Version).OmitEmpty(),
        helpers::Skipped("Secret", &BusinessApp::Secret));
  }
  bool operator==(const BusinessApp&) const = default;
};

// A task for a business application (stored in "tasks").
struct Task {
  std::string ID{};
  std::string Status{};
  std::string SID{};
  int32_t TaskType = 0;
  Bytes Data{};
  // The platform's task this one carries out: the application's answers are reported under
  // it. Empty for tasks stored without one (the platform's own, or written by older agents).
  std::string PlatformTaskID{};
  // The final status the platform was given for it ("done" or "error"); once set, later
  // answers update the task but tell the platform nothing.
  std::string Reported{};

  static constexpr auto Fields() {
    return helpers::Table<Task>("bus.Task",
        helpers::Plain("ID", &Task::ID),
        helpers::Plain("Status", &Task::Status),
        helpers::Plain("SID", &Task::SID),
        helpers::Plain("TaskType", &Task::TaskType),
        helpers::Base64("Data", &Task::Data),
        helpers::Plain("PlatformTaskID", &Task::PlatformTaskID).OmitEmpty(),
        helpers::Plain("Reported", &Task::Reported).OmitEmpty());
  }
  bool operator==(const Task&) const = default;
};

// A task status for the platform; the addressing part only routes it.
struct TaskStatus {
  bus::CommonRequest CommonRequest{};
  std::string TaskType{};
  std::string TaskID{};
  std::string Status{};
  RawJSON Result{};
  std::string Error{};

  static constexpr auto Fields() {
    return helpers::Table<TaskStatus>("bus.TaskStatus",
        helpers::Skipped("CommonRequest", &TaskStatus::CommonRequest),
        helpers::Plain("TaskType", "type", &TaskStatus::TaskType),
        helpers::Plain("TaskID", "task", &TaskStatus::TaskID),
        helpers::Plain("Status", "status", &TaskStatus::Status),
        helpers::RawJSON("Result", "result", &TaskStatus::Result).OmitEmpty(),
        helpers::Plain("Error", "error", &TaskStatus::Error).OmitEmpty());
  }
  bool operator==(const TaskStatus&) const = default;
};

// The agent's start and configuration report.
struct StartResponse {
  bus::CommonRequest CommonRequest{};
  std::string AgentVersion{};
  bus::Application Application{};
  std::string Status{};
  std::string Operation{};
  RawJSON Result{};
  std::string Error{};

  static constexpr auto Fields() {
    return helpers::Table<StartResponse>("bus.StartResponse",
        helpers::Skipped("CommonRequest", &StartResponse::CommonRequest),
        helpers::Plain("AgentVersion", "agent_version", &StartResponse::AgentVersion),
        helpers::Plain("Application", "application", &StartResponse::Application),
        helpers::Plain("Status", "status", &StartResponse::Status),
        helpers::Plain("Operation", "operation", &StartResponse::Operation),
        helpers::RawJSON("Result", "result", &StartResponse::Result).OmitEmpty(),
        helpers::Plain("Error", "error", &StartResponse::Error).OmitEmpty());
  }
  bool operator==(const StartResponse&) const = default;
};

// JSON forms come from the tables (helpers/fields.h): ordered_json keeps their key order.
using OrderedJSON = nlohmann::ordered_json;
using helpers::DecodeJSON;
using helpers::EncodeJSON;

// Standard Base64 with padding; decoding fails with "illegal base64 data at input byte N".
inline std::string EncodeBase64(const Bytes& data) { return helpers::EncodeBase64(data); }
inline runtime::Result<Bytes> DecodeBase64(std::string_view text) { return helpers::DecodeBase64Bytes(text); }

// Which answers without a request identifier belong to which request (see CallWithResponse):
// the fields that the answering side copies from the request.
bool ResponseMatches(const Param& req, const Param& resp);
bool ResponseMatches(const IDRequest& req, const Session& resp);
bool ResponseMatches(const IDRequest& req, const BusinessApp& resp);
bool ResponseMatches(const BusinessApp& req, const BusinessApp& resp);

}  // namespace agent::bus
