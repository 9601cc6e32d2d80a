#pragma once
// The OTA server's package list, as the updater reads it (keys matched without regard to case,
// unknown keys ignored by the decoder).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace updater::otaclient {

struct SupportedPlatform {
  std::vector<std::string> Types;          // "types": operating-system types
  std::vector<nlohmann::json> Versions;    // "versions"
  std::vector<std::string> Architectures;  // "architectures"
};

struct Media {
  std::string Name;       // "name"
  int64_t Size = 0;       // "size": bytes
  std::string Md5Hash;    // "md5Hash": hexadecimal
  std::string SelfLink;   // "selfLink"
  std::string MediaLink;  // "mediaLink": the download address
  std::optional<bool> Required;                     // "required", may be absent
  std::vector<SupportedPlatform> SupportedPlatforms;  // "supportedPlatforms", may be absent
};

struct Meta {
  Media Media_;                                       // "media"
  std::vector<SupportedPlatform> SupportedPlatforms;  // "supportedPlatforms", may be absent
  std::string Type;                                   // "type", may be absent
};

struct AndroidModel {
  int64_t ID = 0;    // "id"
  std::string Name;  // "name"
};

struct OtaInstance {
  int64_t ID = 0;               // "id"
  std::string Status;           // "status"
  std::string PackageName;      // "packageName": its first word names the product
  std::string VersionCode;      // "versionCode"
  bool PrivUpd = false;         // "privUpd"
  std::string VersionName;      // "versionName": the package's version
  std::string Name;             // "name"
  Meta Meta_;                   // "meta"
  std::string Changelog;        // "changelog"
  std::chrono::system_clock::time_point CreatedAt;  // "createdAt", RFC 3339
  std::chrono::system_clock::time_point UpdatedAt;  // "updatedAt", RFC 3339
  std::vector<AndroidModel> AndroidModels;          // "androidModels"
  std::vector<nlohmann::json> Groups;               // "groups"
  bool IsPublic = false;                            // "isPublic"
};

struct OtaInstances {
  std::vector<OtaInstance> Data;  // "data"
};

}  // namespace updater::otaclient
