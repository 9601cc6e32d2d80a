#pragma once
// Software facts of the device: the operating system and the installed packages with their
// executable and a running process. Internal records; the payload builders pick the fields.

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::softstats::models {

struct OsInfo {
  static constexpr std::string_view kTypeName = "OsInfo";
  std::string Type;
  std::string Name;
  std::string Version;
  std::string BuildNumber;
  std::string Architecture;
  template <class V>
  void VisitFields(V&& v) const {
    v("Type", Type);
    v("Name", Name);
    v("Version", Version);
    v("BuildNumber", BuildNumber);
    v("Architecture", Architecture);
  }
  bool operator==(const OsInfo&) const = default;
};

struct BasicInfo {
  static constexpr std::string_view kTypeName = "BasicInfo";
  std::string UniqueID;          // generateSoftwareHash(name, version)
  std::string SoftwareName;
  std::string SoftwareVersion;
  std::string Publisher;         // the maintainer
  std::string InstallationPath;  // the package's section
  std::string Architecture;      // never filled
  template <class V>
  void VisitFields(V&& v) const {
    v("UniqueID", UniqueID);
    v("SoftwareName", SoftwareName);
    v("SoftwareVersion", SoftwareVersion);
    v("Publisher", Publisher);
    v("InstallationPath", InstallationPath);
    v("Architecture", Architecture);
  }
  bool operator==(const BasicInfo&) const = default;
};

struct ExecutableInfo {
  static constexpr std::string_view kTypeName = "ExecutableInfo";
  std::string Version;  // never filled
  int64_t Size = 0;
  std::string Path;
  std::string Name;  // last element of Path
  std::string Hash;  // SHA-256 of the content, lower-case hex
  template <class V>
  void VisitFields(V&& v) const {
    v("Version", Version);
    v("Size", Size);
    v("Path", Path);
    v("Name", Name);
    v("Hash", Hash);
  }
  bool operator==(const ExecutableInfo&) const = default;
};

struct ProcessInfo {
  static constexpr std::string_view kTypeName = "ProcessInfo";
  std::string ProcessID;  // decimal pid, or empty
  template <class V>
  void VisitFields(V&& v) const {
    v("ProcessID", ProcessID);
  }
  bool operator==(const ProcessInfo&) const = default;
};

struct SoftwareInfo {
  static constexpr std::string_view kTypeName = "SoftwareInfo";
  BasicInfo Basic;
  ExecutableInfo Executable;
  ProcessInfo Process;
  template <class V>
  void VisitFields(V&& v) const {
    v("Basic", Basic);
    v("Executable", Executable);
    v("Process", Process);
  }
  bool operator==(const SoftwareInfo&) const = default;
};

// SHA-256 of the name immediately followed by the version, 64 lower-case hex digits.
std::string generateSoftwareHash(std::string_view name, std::string_view version);

// Lower-case hex of a byte string.
std::string HexLower(std::string_view bytes);

}  // namespace agent::softstats::models
