#include "updater/internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/pkg/helpers/dotenv.h"
#include "agent/pkg/helpers/strconvarr/strconvarr.h"
#include "agent/pkg/runtime/text.h"
#include "qor/build_info.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/pkg/helpers/paths.h"

namespace updater::config {

namespace fs = std::filesystem;
using agent::runtime::Fail;

// The loopback fallback is applied only in the returned text; the stored host stays empty and is
// saved that way.
std::string AgentConfig::GRPCAddress() const { return fmt::format("{}:{}", Host.empty() ? "127.0.0.1" : Host, Port); }

Paths Paths::Default() {
  return {helpers::GetConfigDir() + "/config.yml", helpers::GetAppDir(), helpers::GetLogDir(), ".env"};
}

// ---- YAML ----

std::string EncodeYAML(const Settings& s) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap << YAML::Key << "settings" << YAML::Value << YAML::BeginMap;
  // A group whose fields are all empty is left out.
  if (!(s.Logs == LogsConfig{})) {
    out << YAML::Key << "logs" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "dir" << YAML::Value << YAML::DoubleQuoted << s.Logs.Dir;
    out << YAML::Key << "log_level" << YAML::Value << YAML::DoubleQuoted << s.Logs.LogLevel;
    out << YAML::Key << "log_depth_in_days" << YAML::Value << s.Logs.LogMaxSize;
    out << YAML::Key << "log_depth_in_mb" << YAML::Value << s.Logs.LogMaxAge;
    out << YAML::EndMap;
  }
  // AutoUpdate is the group's only stored field, and false equals the default, so leaving the
  // group out reads back the same. AppDir is not written.
  if (s.Common.AutoUpdate) {
    out << YAML::Key << "common" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "autoUpdate" << YAML::Value << s.Common.AutoUpdate;
    out << YAML::EndMap;
  }
  if (!(s.Agent == AgentConfig{})) {
    out << YAML::Key << "agent" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "host" << YAML::Value << YAML::DoubleQuoted << s.Agent.Host;
    out << YAML::Key << "port" << YAML::Value << s.Agent.Port;
    out << YAML::EndMap;
  }
  if (!(s.OTA == OtaConfig{})) {
    out << YAML::Key << "ota" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "url" << YAML::Value << YAML::DoubleQuoted << s.OTA.URL;
    out << YAML::Key << "pollingInterval" << YAML::Value << agent::runtime::FormatDuration(s.OTA.PollingInterval);
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

namespace {

// One field: false when present with a value of the wrong type.
template <class T>
bool readScalar(const YAML::Node& group, const char* key, T& out) {
  YAML::Node n = group[key];
  // A missing or null key counts as success and leaves out untouched, so the caller's earlier
  // value stands.
  if (!n.IsDefined() || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  try {
    if constexpr (std::is_same_v<T, int>) {
      auto v = agent::helpers::strconvarr::AtoiOne(n.Scalar());
      // The range is checked on the parsed value before the cast, as narrowing first would turn
      // 4294967297 into 1 and let it pass.
      if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return false;
      out = static_cast<int>(*v);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      // Unit text is tried first: 1m30s gives 90 seconds, while 300000000000 falls through to the
      // plain number and means five minutes.
      if (auto d = agent::runtime::ParseDuration(n.Scalar())) {
        out = *d;
      } else if (auto ns = agent::helpers::strconvarr::AtoiOne(n.Scalar())) {
        out = std::chrono::nanoseconds(*ns);  // a bare number counts nanoseconds
      } else {
        return false;
      }
    } else {
      out = n.as<T>();
    }
  } catch (const YAML::Exception&) {
    return false;
  }
  return true;
}

// Absent and malformed both give nullopt; only the second clears ok, which is why DecodeYAML tests
// ok after each group. It is never set back to true here.
std::optional<YAML::Node> group(const YAML::Node& settings, const char* key, bool& ok) {
  YAML::Node g = settings[key];
  if (!g.IsDefined() || g.IsNull()) return std::nullopt;
  if (!g.IsMap()) {
    ok = false;
    return std::nullopt;
  }
  return g;
}

}  // namespace

bool DecodeYAML(const std::string& text, Settings& out) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return false;
  }
  // Reported as a failure so that init writes the defaults; a map without settings, by contrast,
  // succeeds and changes nothing.
  if (!root.IsDefined() || root.IsNull()) return false;  // an empty file
  if (!root.IsMap()) return false;
  YAML::Node settings = root["settings"];
  if (!settings.IsDefined() || settings.IsNull()) return true;
  if (!settings.IsMap()) return false;
  bool ok = true;
  if (auto g = group(settings, "logs", ok)) {
    if (!readScalar(*g, "dir", out.Logs.Dir) || !readScalar(*g, "log_level", out.Logs.LogLevel) ||
        !readScalar(*g, "log_depth_in_days", out.Logs.LogMaxSize) ||
        !readScalar(*g, "log_depth_in_mb", out.Logs.LogMaxAge)) {
      return false;
    }
  }
  if (!ok) return false;
  if (auto g = group(settings, "common", ok)) {
    if (!readScalar(*g, "autoUpdate", out.Common.AutoUpdate)) return false;
  }
  if (!ok) return false;
  if (auto g = group(settings, "agent", ok)) {
    if (!readScalar(*g, "host", out.Agent.Host) || !readScalar(*g, "port", out.Agent.Port)) return false;
  }
  if (!ok) return false;
  if (auto g = group(settings, "ota", ok)) {
    if (!readScalar(*g, "url", out.OTA.URL) || !readScalar(*g, "pollingInterval", out.OTA.PollingInterval)) return false;
  }
  return ok;
}

// ---- environment ----

namespace {

std::optional<bool> parseBool(std::string_view v) {
  // As Go's strconv.ParseBool.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// A variable that is set but empty counts as unset, so the environment can replace a setting but
// not blank it.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

bool ApplyEnvironment(Settings& s) {
  // Parsing goes on after a bad value, but one is enough to drop the whole copy, so s never ends
  // up half overridden.
  Settings c = s;
  bool ok = true;
  auto text = [&](const char* name, std::string& field) {
    if (const char* v = env(name)) field = v;
  };
  auto number = [&](const char* name, int& field) {
    const char* v = env(name);
    if (v == nullptr) return;
    auto n = agent::helpers::strconvarr::AtoiOne(v);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
      ok = false;
      return;
    }
    field = static_cast<int>(*n);
  };
  text("QORU_LOG_DIR", c.Logs.Dir);
  text("QORU_LOG_LEVEL", c.Logs.LogLevel);
  number("QORU_LOG_DEPTH_IN_DAYS", c.Logs.LogMaxSize);
  number("QORU_LOG_DEPTH_IN_MB", c.Logs.LogMaxAge);
  if (const char* v = env("QORU_AUTO_UPDATE")) {
    if (auto b = parseBool(v)) c.Common.AutoUpdate = *b;
    else ok = false;
  }
  text("QORU_AGENT_HOST", c.Agent.Host);
  number("QORU_AGENT_PORT", c.Agent.Port);
  text("QORU_OTA_URL", c.OTA.URL);
  if (const char* v = env("QORU_OTA_POLLING_INTERVAL")) {
    if (auto d = agent::runtime::ParseDuration(v)) c.OTA.PollingInterval = *d;
    else ok = false;
  }
  if (ok) s = std::move(c);
  return ok;
}

RollbackConfig RollbackFromEnvironment() {
  RollbackConfig r;
  if (const char* v = env("QORU_ROLLBACK_PROBATION")) {
    auto d = agent::runtime::ParseDuration(v);
    if (d && *d > std::chrono::nanoseconds::zero()) {
      r.Probation = *d;
    } else {
      r.Rejected = v;
    }
  }
  return r;
}

// ---- holder ----

bool Config::Load() {
  std::lock_guard lk(mu_);
  filePath_ = paths_.File;
  auto existed = helpers::CheckOrCreateFile(filePath_, 0600);
  if (!existed || !*existed) return false;
  std::ifstream in(filePath_, std::ios::binary);
  if (!in) {
    // Kept apart from an ordinary false because init must stop here instead of writing defaults
    // over a file it could not look into.
    unopenable_ = true;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  return DecodeYAML(ss.str(), settings_);
}

agent::runtime::Status Config::Save() {
  std::lock_guard lk(mu_);
  const std::string text = EncodeYAML(settings_);
  // Falls back to the configured path when Save runs before Load has set filePath_.
  const std::string path = fs::path(filePath_.empty() ? paths_.File : filePath_).lexically_normal().string();
  // 0666 narrowed by the process's file-creation mask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(agent::runtime::PathErrorText("open", path, errno));
  // write may take only part of the text, so the loop advances by what was accepted and retries
  // the rest; a signal before anything was written just repeats the call.
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(agent::runtime::PathErrorText("write", path, err));
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Fail(agent::runtime::PathErrorText("close", path, errno));
  return agent::runtime::Ok();
}

agent::runtime::Status Config::init() {
  const bool loaded = Load();
  if (unopenable_) return Fail(commonerrors::ErrConfigFileMissing());
  // Set on every start, because neither the file nor the environment carries AppDir.
  settings_.Common.AppDir = paths_.AppDir;
  // A failure shows later as the download step's own error; the settings are still usable.
  (void)helpers::CheckOrCreateDir(paths_.AppDir, 0755);
  if (!loaded) {
    settings_.Logs.Dir = paths_.LogDir;
    (void)helpers::CheckOrCreateDir(paths_.LogDir, 0600);
    settings_.Logs.LogLevel = "debug";
    // True applies only when the defaults are used; a file that was read without this key keeps
    // the record's false.
    settings_.Common.AutoUpdate = true;
    settings_.OTA.URL = qor::build::kDefaultOtaURL;
    settings_.OTA.PollingInterval = kDefaultPollingInterval;
    settings_.Agent.Port = kDefaultAgentPort;
    if (auto st = Save(); !st) return Fail(commonerrors::ErrConfigFileMissing().Extend(st.error()));
  }
  applyEnvOverrides();
  return agent::runtime::Ok();
}

void Config::applyEnvOverrides() {
  agent::helpers::LoadDotenv(paths_.DotEnv);
  (void)ApplyEnvironment(settings_);
  settings_.Rollback = RollbackFromEnvironment();
}

agent::runtime::Result<std::shared_ptr<Config>> NewYAMLConfig(Paths paths) {
  auto cfg = std::make_shared<Config>(std::move(paths));
  if (auto st = cfg->init(); !st) return Fail(st.error());
  // Comes after the environment, so that a directory given there wins over the fixed one.
  if (cfg->settings_.Logs.Dir.empty()) cfg->settings_.Logs.Dir = cfg->paths_.LogDir;
  (void)cfg->Save();  // so the environment's values are found in the file after start
  return cfg;
}

}  // namespace updater::config
