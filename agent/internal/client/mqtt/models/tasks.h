#pragma once
// The platform's task messages as the listener reads them: configuration export, import and
// template export (`TaskRequest`) and update deliveries (`AppUpdateResponse`). Unknown keys are
// ignored, missing keys and nulls stay empty, a value of the wrong type fails the whole message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt::models {

// Kinds of stored tasks, numbered as the business-application protocol numbers its task types,
// so that a stored task handed out again keeps what it was: an export is never re-read as an
// (empty) import.
inline constexpr int32_t kTaskConfigExport = 0;
inline constexpr int32_t kTaskConfigImport = 1;
inline constexpr int32_t kTaskConfigTemplateExport = 2;

struct TaskRequest {
  std::string Type{};
  std::string Task{};
  std::string AppUID{};
  // The text of "params" exactly as received (empty when absent or null): a configuration to
  // import passes on with its own bytes and key order.
  std::string Params{};

  static constexpr auto Fields() {
    return helpers::Table<TaskRequest>("models.TaskRequest",
        helpers::Plain("Type", "type", &TaskRequest::Type),
        helpers::Plain("Task", "task", &TaskRequest::Task),
        helpers::Plain("AppUID", "appuid", &TaskRequest::AppUID),
        helpers::Internal("Params", &TaskRequest::Params));
  }
  bool operator==(const TaskRequest&) const = default;
};

struct UpdatePackage {
  std::string Version{};
  std::string Description{};
  bool IsFull = false;
  nlohmann::json Meta{};   // an object (or nothing)
  nlohmann::json Instr{};  // any JSON

  static constexpr auto Fields() {
    return helpers::Table<UpdatePackage>("models.UpdatePackage",
        helpers::Plain("Version", "version", &UpdatePackage::Version),
        helpers::Plain("Description", "description", &UpdatePackage::Description),
        helpers::Plain("IsFull", "is_full", &UpdatePackage::IsFull),
        helpers::Plain("Meta", "meta", &UpdatePackage::Meta),
        helpers::Plain("Instr", "instr", &UpdatePackage::Instr).OmitEmpty());
  }
  bool operator==(const UpdatePackage&) const = default;
};

// The application an update is for (the keys of the presence notice's application entry), then
// the package and the platform's operation identifier.
struct AppUpdateParams {
  std::string AppUID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};
  std::string OSFamily{};
  std::string OSVersion{};
  std::string OSBuildNumber{};
  std::string OSDistro{};
  std::string DevicePlatform{};
  std::string DeviceArch{};
  std::string DeviceModel{};
  models::UpdatePackage UpdatePackage{};
  std::string OperationID{};

  static constexpr auto Fields() {
    return helpers::Table<AppUpdateParams>("models.AppUpdateParams",
        helpers::Plain("AppUID", "appuid", &AppUpdateParams::AppUID),
        helpers::Plain("Name", "name", &AppUpdateParams::Name),
        helpers::Plain("Vendor", "vendor", &AppUpdateParams::Vendor),
        helpers::Plain("Version", "version", &AppUpdateParams::Version),
        helpers::Plain("OSFamily", "os_family", &AppUpdateParams::OSFamily),
        helpers::Plain("OSVersion", "os_version", &AppUpdateParams::OSVersion),
        helpers::Plain("OSBuildNumber", "os_build_number", &AppUpdateParams::OSBuildNumber),
        helpers::Plain("OSDistro", "os_distro", &AppUpdateParams::OSDistro),
        helpers::Plain("DevicePlatform", "device_platform", &AppUpdateParams::DevicePlatform),
        helpers::Plain("DeviceArch", "device_arch", &AppUpdateParams::DeviceArch),
        helpers::Plain("DeviceModel", "device_model", &AppUpdateParams::DeviceModel).OmitEmpty(),
        helpers::Plain("UpdatePackage", "update_package", &AppUpdateParams::UpdatePackage),
        helpers::Plain("OperationID", "operation_id", &AppUpdateParams::OperationID));
  }
  bool operator==(const AppUpdateParams&) const = default;
};

struct AppUpdateResponse {
  AppUpdateParams Params{};
  bool HasParams = false;  // "params" present and not null
  std::string ExternalID{};

  static constexpr auto Fields() {
    return helpers::Table<AppUpdateResponse>("models.AppUpdateResponse",
        helpers::Plain("Params", "params", &AppUpdateResponse::Params),
        helpers::Internal("HasParams", &AppUpdateResponse::HasParams),
        helpers::Plain("ExternalID", "external_id", &AppUpdateResponse::ExternalID).OmitEmpty());
  }
  bool operator==(const AppUpdateResponse&) const = default;
};

// Fails on text that is not a JSON object, on a value of the wrong type and on a message
// without a "task" or "type" text (nothing could be stored or answered for it).
runtime::Result<TaskRequest> DecodeTaskRequest(std::string_view payload);
runtime::Result<AppUpdateResponse> DecodeAppUpdateResponse(std::string_view payload);

// The task as logged: identifiers masked, the parameters (a configuration, with its secrets) by
// their size only.
std::string MaskTaskRequest(const TaskRequest& t);

// The text of a top-level member of a JSON object, exactly as written (the last one when the
// key repeats); nothing when the text is not an object or has no such key.
std::optional<std::string_view> RawMember(std::string_view doc, std::string_view key);

}  // namespace agent::client::mqtt::models
