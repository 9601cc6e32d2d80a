#pragma once
// The settings holder and the declaration of the exchanged settings (package-internal).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/config/config.h"

namespace agent::config {

// One setting that is exchanged with the platform, in declaration order of AgentConfig.
struct SettingField {
  std::string_view key;    // JSON key
  std::string_view title;  // template title
  // Declared template default; empty means none.
  std::string_view declaredDefault;
  // Allowed values for the template, comma-separated; empty means none.
  std::string_view allowed;
  int32_t AgentConfig::*intField = nullptr;
  std::string AgentConfig::*strField = nullptr;
};

// The ten exchanged settings.
const std::vector<SettingField>& exchangedSettings();

// One setting that the environment can override.
struct EnvField {
  std::string_view name;
  int32_t* (*intField)(AgentConfig&) = nullptr;
  std::string* (*strField)(AgentConfig&) = nullptr;
};

const std::vector<EnvField>& envFields();

// Parses a base-10 32-bit integer with an optional sign and nothing else around it.
std::optional<int32_t> parseInt32(std::string_view text);

// Parses the settings file text into an all-zero record; nullopt on any decoding error.
std::optional<AgentConfig> decodeYAML(const std::string& text);
// The settings file text.
runtime::Result<std::string> encodeYAML(const AgentConfig& cfg);

// Writes `data` to `path` through a temporary file in the same directory that is synced and
// renamed over the target, so the file always holds either the old or the new contents.
runtime::Status writeFileAtomic(const std::string& path, const std::string& data);

// Keeps the text of an operator's file that cannot be decoded as "<path>.broken" (mode 0600,
// replacing an older copy, a link in its place included). Nothing to keep (blank or only
// comments): empty result. Otherwise the copy's path, or the error of making it.
runtime::Result<std::string> keepBrokenCopy(const std::string& path, const std::string& text);

class atomicConfig final : public IConfig {
 public:
  atomicConfig(std::shared_ptr<Provider> prov, std::string path, Options opts = {});

  runtime::Result<std::string> AsByteArray() override;
  runtime::Result<std::string> AsByteArrayLite() override;
  runtime::Status FromByteArray(std::string_view bytes) override;
  runtime::Status FromByteArrayLite(std::string_view bytes) override;
  runtime::Result<std::string> GetScheme() override;
  AgentConfig GetSettings() const override;
  bool Load() override;
  runtime::Status Save() override;
  void UpdateSettings(AgentConfig cfg) override;

  void init();
  void applyEnvOverrides();
  // What the last Load did with a file it could not decode.
  const LoadReport& Report() const { return report; }

 private:
  // Replaces the record in one step. Readers never wait: a reader announces itself in
  // `readers`, takes the pointer and copies the record; a replaced record is freed only once a
  // writer, after publishing its own, sees no reader in flight (every reader that starts later
  // finds the new pointer). (libstdc++'s atomic<shared_ptr> would do, but its reader unlocks
  // with relaxed order, which thread sanitizers report as a race.)
  void store(AgentConfig cfg);
  // Refuses a record without the broker or registration address; otherwise keeps the agent's
  // own file names and environment-only keys in it, stamps it, stores it and saves the file.
  runtime::Status applyImported(AgentConfig cfg);

  std::atomic<const AgentConfig*> data{nullptr};
  std::string filePath;
  std::shared_ptr<Provider> provider;
  Options opts;  // set at construction
  LoadReport report;  // written by Load only, at start

  mutable std::atomic<int64_t> readers{0};
  std::mutex storeMu;  // writers of `data`
  std::unique_ptr<const AgentConfig> live;
  std::vector<std::unique_ptr<const AgentConfig>> retired;
  std::mutex saveMu;  // one save at a time
};

}  // namespace agent::config
