/*
 * Describes each message as plain nested structs, where a static field table ties every member to
 * its JSON key. The shared helpers walk these tables to encode and to decode, so the order of a
 * table is the order of the keys on the wire. The three requests have the same outline, a "params"
 * object with an "applications" list, and the presence request adds agent, device and
 * "external_id". Members start empty, so a default record equals an answer that carried nothing.
 */
#pragma once
// The messages of application registration, verification and presence notices: the requests
// the agent sends (keys in this order) and the answer to a presence notice. The field names are
// the ones the masking knows, so a logged request never shows identifiers or secrets.

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::mqtt::models {

// One application asking to be registered. It has no permanent identifier yet, so it goes by
// TemporaryID, which the answer repeats as "temporary_id" and the listener uses to find the
// waiting request.
struct ApplicationReg {
  std::string TemporaryID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};

  // The first string names the record in decoding errors, and each entry gives a member's name,
  // its JSON key and its address. A member left out of the table would not be written or read.
  static constexpr auto Fields() {
    return helpers::Table<ApplicationReg>("models.ApplicationReg",
        helpers::Plain("TemporaryID", "temporary_id", &ApplicationReg::TemporaryID),
        helpers::Plain("Name", "name", &ApplicationReg::Name),
        helpers::Plain("Vendor", "vendor", &ApplicationReg::Vendor),
        helpers::Plain("Version", "version", &ApplicationReg::Version));
  }
  bool operator==(const ApplicationReg&) const = default;
};

// A wrapper that exists for the JSON shape: the list has to sit under "params", not at the top
// level.
struct ParamsReg {
  std::vector<ApplicationReg> Applications{};

  static constexpr auto Fields() {
    return helpers::Table<ParamsReg>("models.ParamsReg",
        helpers::Plain("Applications", "applications", &ParamsReg::Applications));
  }
  bool operator==(const ParamsReg&) const = default;
};

// Encodes as {"params":{"applications":[...]}}. The answer side has a list too, but AnswerIDs
// matches by its first entry alone.
struct AppRegRequest {
  ParamsReg Params{};

  static constexpr auto Fields() {
    return helpers::Table<AppRegRequest>("models.AppRegRequest",
        helpers::Plain("Params", "params", &AppRegRequest::Params));
  }
  bool operator==(const AppRegRequest&) const = default;
};

// One registered application with its credentials. The same identifier has a different key in each
// message: "id" here, "application" in the verification answer and "appuid" in presence notices.
struct ApplicationVerify {
  std::string ID{};
  std::string Secret{};

  static constexpr auto Fields() {
    return helpers::Table<ApplicationVerify>("models.ApplicationVerify",
        helpers::Plain("ID", "id", &ApplicationVerify::ID),
        helpers::Plain("Secret", "secret", &ApplicationVerify::Secret));
  }
  bool operator==(const ApplicationVerify&) const = default;
};

struct ParamsVerify {
  std::vector<ApplicationVerify> Applications{};

  static constexpr auto Fields() {
    return helpers::Table<ParamsVerify>("models.ParamsVerify",
        helpers::Plain("Applications", "applications", &ParamsVerify::Applications));
  }
  bool operator==(const ParamsVerify&) const = default;
};

// Same outline as the registration request, but the entries carry an identifier and a secret in
// place of a description.
struct AppVerifyRequest {
  ParamsVerify Params{};

  static constexpr auto Fields() {
    return helpers::Table<AppVerifyRequest>("models.AppVerifyRequest",
        helpers::Plain("Params", "params", &AppVerifyRequest::Params));
  }
  bool operator==(const AppVerifyRequest&) const = default;
};

// One application together with the system and device it runs on. All members are strings and
// callers may fill them by position, so swapping two of them would still compile and send values
// under the wrong keys.
struct ApplicationConnectionInit {
  std::string AppUID{};
  std::string Name{};
  std::string Vendor{};
  std::string Version{};
  std::string OsFamily{};
  std::string OsVersion{};
  std::string OsBuildNumber{};
  std::string OsDistro{};
  std::string DevicePlatform{};
  std::string DeviceArch{};
  std::string DeviceModel{};

  // DeviceModel is the one optional key: when empty, "device_model" is left out entirely. The
  // others have no OmitEmpty and keep their keys when empty.
  static constexpr auto Fields() {
    return helpers::Table<ApplicationConnectionInit>("models.ApplicationConnectionInit",
        helpers::Plain("AppUID", "appuid", &ApplicationConnectionInit::AppUID),
        helpers::Plain("Name", "name", &ApplicationConnectionInit::Name),
        helpers::Plain("Vendor", "vendor", &ApplicationConnectionInit::Vendor),
        helpers::Plain("Version", "version", &ApplicationConnectionInit::Version),
        helpers::Plain("OsFamily", "os_family", &ApplicationConnectionInit::OsFamily),
        helpers::Plain("OsVersion", "os_version", &ApplicationConnectionInit::OsVersion),
        helpers::Plain("OsBuildNumber", "os_build_number", &ApplicationConnectionInit::OsBuildNumber),
        helpers::Plain("OsDistro", "os_distro", &ApplicationConnectionInit::OsDistro),
        helpers::Plain("DevicePlatform", "device_platform", &ApplicationConnectionInit::DevicePlatform),
        helpers::Plain("DeviceArch", "device_arch", &ApplicationConnectionInit::DeviceArch),
        helpers::Plain("DeviceModel", "device_model", &ApplicationConnectionInit::DeviceModel).OmitEmpty());
  }
  bool operator==(const ApplicationConnectionInit&) const = default;
};

// The agent's own version, sent once per notice and separate from the versions of the
// applications.
struct AgentConnectionInit {
  std::string Version{};

  static constexpr auto Fields() {
    return helpers::Table<AgentConnectionInit>("models.AgentConnectionInit",
        helpers::Plain("Version", "version", &AgentConnectionInit::Version));
  }
  bool operator==(const AgentConnectionInit&) const = default;
};

struct DeviceConnectionInit {
  // A UTC offset as text, such as "+03:00".
  std::string Timezone{};

  static constexpr auto Fields() {
    return helpers::Table<DeviceConnectionInit>("models.DeviceConnectionInit",
        helpers::Plain("Timezone", "timezone", &DeviceConnectionInit::Timezone));
  }
  bool operator==(const DeviceConnectionInit&) const = default;
};

// Applications are listed one by one, while the agent and the device are described once for the
// whole notice.
struct ParamsConnectionInit {
  std::vector<ApplicationConnectionInit> Applications{};
  AgentConnectionInit Agent{};
  DeviceConnectionInit Device{};

  static constexpr auto Fields() {
    return helpers::Table<ParamsConnectionInit>("models.ParamsConnectionInit",
        helpers::Plain("Applications", "applications", &ParamsConnectionInit::Applications),
        helpers::Plain("Agent", "agent", &ParamsConnectionInit::Agent),
        helpers::Plain("Device", "device", &ParamsConnectionInit::Device));
  }
  bool operator==(const ParamsConnectionInit&) const = default;
};

// The same record serves the presence notice ("connection_init") and the departure notice
// ("connection_stop").
struct AppConnectionInitRequest {
  ParamsConnectionInit Params{};
  // Sits beside "params", not inside it. The answer has a field with the same key.
  std::string ExternalID{};

  static constexpr auto Fields() {
    return helpers::Table<AppConnectionInitRequest>("models.AppConnectionInitRequest",
        helpers::Plain("Params", "params", &AppConnectionInitRequest::Params),
        helpers::Plain("ExternalID", "external_id", &AppConnectionInitRequest::ExternalID));
  }
  bool operator==(const AppConnectionInitRequest&) const = default;
};

// The outcome for one application. An empty Error covers both a missing "error" key and a null
// one.
struct ConnectionInitResult {
  std::string AppUID{};
  std::string Error{};

  static constexpr auto Fields() {
    // OmitEmpty matters when an answer is written back as JSON: an entry without an error shows
    // its "appuid" alone.
    return helpers::Table<ConnectionInitResult>("models.ConnectionInitResult",
        helpers::Plain("AppUID", "appuid", &ConnectionInitResult::AppUID),
        helpers::Plain("Error", "error", &ConnectionInitResult::Error).OmitEmpty());
  }
  bool operator==(const ConnectionInitResult&) const = default;
};

// Unlike the registration and verification answers, this one has no HasResult, so a missing list
// and an empty one look the same after decoding.
struct AppConnectionInitResponse {
  std::vector<ConnectionInitResult> Result{};
  std::string Error{};
  std::string ExternalID{};

  static constexpr auto Fields() {
    // All three keys are optional when writing, so an answer decoded from null has no key to
    // write.
    return helpers::Table<AppConnectionInitResponse>("models.AppConnectionInitResponse",
        helpers::Plain("Result", "result", &AppConnectionInitResponse::Result).OmitEmpty(),
        helpers::Plain("Error", "error", &AppConnectionInitResponse::Error).OmitEmpty(),
        helpers::Plain("ExternalID", "external_id", &AppConnectionInitResponse::ExternalID).OmitEmpty());
  }
  // Compares every member, including the result list entry by entry, so two answers are equal only
  // if their results come in the same order.
  bool operator==(const AppConnectionInitResponse&) const = default;
};

// Read like the other platform answers: unknown keys ignored, missing keys and nulls empty, a
// value of the wrong kind fails the whole answer.
runtime::Result<AppConnectionInitResponse> DecodeAppConnectionInitResponse(std::string_view payload);

}  // namespace agent::client::mqtt::models
