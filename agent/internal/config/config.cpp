/*
 * Builds the agent's settings at start and keeps them available to readers while they change.
 * NewConfig tries Load, falls back to init with the provider's or built-in defaults, then lays
 * environment values over the result. Every record is published through store(), which swaps the
 * pointer GetSettings copies from, so changes are prepared on a private copy and appear whole.
 * Save goes the other way: it takes such a copy, encodes it as YAML and replaces the file
 * atomically. The store's secret and the crash-report key are not encoded, so they are filled in
 * again after each read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/common/paths.h"
#include "agent/internal/config/atomic_config.h"
#include "agent/pkg/helpers/dotenv.h"
#include "agent/pkg/helpers/strconvarr/strconvarr.h"
#include "agent/pkg/runtime/files.h"
#include "agent/pkg/runtime/text.h"
#include "qor/build_info.h"

namespace agent::config {

namespace fs = std::filesystem;

namespace {
// Log texts of the holder.
constexpr const char* kBrokenFileKept = "Файл настроек {} не удалось прочитать, сохранена копия {}";
constexpr const char* kBrokenFileLost = "Файл настроек {} не удалось прочитать, сохранить копию не удалось: {}";
}  // namespace

// ---- record operations ----

void InfoConfig::fillInfo() {
  Product.Name = kProductName;
  Version = kSettingsVersion;
}

std::string QORConfig::GetMqqtAddress() const { return fmt::format("{}:{}", QORMqqtHost, QORMqqtPort); }

namespace {
// The environment-only keys fall back to their build-time values, so that a record read from
// the file (which never holds them) still carries them.
void fillBuiltInKeys(AgentConfig& cfg) {
  if (cfg.Storage.Secret.empty()) cfg.Storage.Secret = qor::build::kStorageSecret;
  if (cfg.SentryDSN.empty()) cfg.SentryDSN = qor::build::kSentryDSN;
}
}  // namespace

// Covers just the file names and the two keys. A port, timeout or log level missing from the file
// stays zero or empty here.
void AgentConfig::checkMandatoryParameters() {
  if (LogFileName.empty()) LogFileName = kDefaultLogFile;
  if (Storage.FileName.empty()) Storage.FileName = kDefaultStorageFile;
  fillBuiltInKeys(*this);
}

AgentConfig DefaultConfig() { return DefaultConfig(*runtime::SystemTime()); }

AgentConfig DefaultConfig(const runtime::TimeSource& time) {
  AgentConfig c;
  c.Storage.FileName = kDefaultStorageFile;
  c.Storage.Secret = qor::build::kStorageSecret;
  c.QORAPort = 5050;
  c.QORUPort = 5051;
  c.Info.fillInfo();
  c.Info.Modified = common::GetCurrentTimeSec(time);
  c.QORMqqtHost = qor::build::kDefaultMqttHost;
  c.QORMqqtPort = 8883;
  c.QORRegHost = qor::build::kDefaultRegHost;
  c.LogFileName = kDefaultLogFile;
  c.LogLevel = "debug";
  c.LogMaxSize = 30;
  c.LogMaxAge = 50;
  c.StaticTimeout = 86400;
  c.DynamicTimeout = 1200;
  c.SentryDSN = qor::build::kSentryDSN;
  return c;
}

runtime::Result<AgentConfig> DefaultProvider::GetConfig() { return DefaultConfig(); }

// ---- field declarations ----

const std::vector<SettingField>& exchangedSettings() {
  // One of the two member pointers is set in each row, and that tells whether the setting is a
  // number or a string. Members inherited from the section base classes convert to AgentConfig
  // member pointers, so one table can hold them all.
  static const std::vector<SettingField> fields = {
      {"qora_port", "Порт агента для бизнес-приложений", "5050", "", &AgentConfig::QORAPort, nullptr},
      {"qoru_port", "Порт агента для обновителя(апдейтера)", "5051", "", &AgentConfig::QORUPort, nullptr},
      {"qor_mqtt_host", "Адрес сервера", qor::build::kDefaultMqttHost, "", nullptr, &AgentConfig::QORMqqtHost},
      {"qor_mqtt_port", "Порт сервера", "8883", "", &AgentConfig::QORMqqtPort, nullptr},
      {"qor_reg_host", "Адрес сервера авторизации", qor::build::kDefaultRegHost, "", nullptr,
       &AgentConfig::QORRegHost},
      {"log_level", "Уровень логирования", "", "debug,warn,info", nullptr, &AgentConfig::LogLevel},
      {"log_depth_in_days", "Глубина хранения логов в днях", "30", "", &AgentConfig::LogMaxSize, nullptr},
      {"log_depth_in_mb", "Глубина хранения логов в мегабайтах", "100", "", &AgentConfig::LogMaxAge, nullptr},
      {"static_data_timeout_in_sec", "Периодичность отправки данных мониторинга static", "86400", "",
       &AgentConfig::StaticTimeout, nullptr},
      {"dynamic_data_timeout_in_sec", "Периодичность отправки данных мониторинга dynamic", "1200", "",
       &AgentConfig::DynamicTimeout, nullptr},
  };
  return fields;
}

const std::vector<EnvField>& envFields() {
  using C = AgentConfig;
  // Accessor functions are used because a plain member pointer cannot reach into the nested
  // Storage record. A row has either the integer or the string accessor, and applyEnvOverrides
  // picks the branch by testing intField for null.
  static const std::vector<EnvField> fields = {
      {"QORA_STORAGE_FILE", nullptr, [](C& c) { return &c.Storage.FileName; }},
      {"QORA_STORAGE_SECRET", nullptr, [](C& c) { return &c.Storage.Secret; }},
      {"QORA_PORT", [](C& c) { return &c.QORAPort; }, nullptr},
      {"QORU_PORT", [](C& c) { return &c.QORUPort; }, nullptr},
      {"QOR_MQTT_HOST", nullptr, [](C& c) { return &c.QORMqqtHost; }},
      {"QOR_MQTT_PORT", [](C& c) { return &c.QORMqqtPort; }, nullptr},
      {"QOR_REG_HOST", nullptr, [](C& c) { return &c.QORRegHost; }},
      {"QORA_LOG_FILE", nullptr, [](C& c) { return &c.LogFileName; }},
      {"QORA_LOG_LEVEL", nullptr, [](C& c) { return &c.LogLevel; }},
      {"QORA_LOG_DEPTH_IN_DAYS", [](C& c) { return &c.LogMaxSize; }, nullptr},
      {"QORA_LOG_DEPTH_IN_MB", [](C& c) { return &c.LogMaxAge; }, nullptr},
      {"QORA_STATIC_DATA_TIMEOUT_IN_SEC", [](C& c) { return &c.StaticTimeout; }, nullptr},
      {"QORA_DYNAMIC_DATA_TIMEOUT_IN_SEC", [](C& c) { return &c.DynamicTimeout; }, nullptr},
      {"QORA_SENTRY_DSN", nullptr, [](C& c) { return &c.SentryDSN; }},
  };
  return fields;
}

std::optional<int32_t> parseInt32(std::string_view text) {
  auto n = helpers::strconvarr::AtoiOne(std::string(text));
  // The range is checked on the wider value before the cast, so "2147483648" is refused instead of
  // turning negative.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*n);
}

namespace {

// ---- YAML ----

bool parseTime(const std::string& text, TimePoint& out) {
  int year = 0;
  if (std::sscanf(text.c_str(), "%4d-", &year) != 1) return false;
  // Year 1 lies outside the range accepted below, so the "no time" form has to be recognised
  // before that check.
  if (text == "0001-01-01T00:00:00Z") {
    out = TimePoint{};
    return true;
  }
  // Outside this range the time point (nanoseconds since 1970) would overflow.
  if (year < 1678 || year > 2261) return false;
  // A bare date has ten characters: "2024-05-01" is read as midnight UTC, "2024-05-01T00:00:00Z".
  if (text.size() == 10) return runtime::ParseRFC3339(text + "T00:00:00Z", out);
  return runtime::ParseRFC3339(text, out);
}

// The result tells whether decoding may go on, not whether a value was found: a missing or null
// key leaves `out` as it was and returns true.
bool readInt(const YAML::Node& section, const char* key, int32_t& out) {
  const YAML::Node n = section[key];
  // The missing-key test must come first: yaml-cpp throws when the type of an invalid node is
  // asked for, and this line is outside the try below.
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  try {
    out = n.as<int32_t>();
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

bool readString(const YAML::Node& section, const char* key, std::string& out) {
  const YAML::Node n = section[key];
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  // Takes the scalar's text as it is, so an unquoted 5 reads as "5". Lists and mappings were
  // refused above.
  out = n.Scalar();
  return true;
}

// A section that is absent or null reads as an empty mapping; anything but a mapping is a
// decoding error. Nodes are returned by value: assigning to an existing YAML::Node rebinds the
// node it refers to.
std::optional<YAML::Node> section(const YAML::Node& root, const char* key) {
  const YAML::Node n = root[key];
  if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<AgentConfig> decodeYAML(const std::string& text) {
  // yaml-cpp reports malformed text by throwing, and its exceptions derive from std::exception.
  // Together with the early returns this makes decoding all or nothing: one bad value anywhere
  // discards the whole record. Keys that are not asked for are ignored.
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return std::nullopt;  // empty, null, a scalar or a list
    AgentConfig c;
    auto storage = section(root, "storage");
    if (!storage || !readString(*storage, "file", c.Storage.FileName)) return std::nullopt;
    if (!readInt(root, "qora_port", c.QORAPort) || !readInt(root, "qoru_port", c.QORUPort)) return std::nullopt;
    auto info = section(root, "info");
    std::string modified;
    if (!info || !readString(*info, "modified", modified)) return std::nullopt;
    // An absent stamp keeps the default time point, but one that is present and unreadable rejects
    // the file.
    if (!modified.empty() && !parseTime(modified, c.Info.Modified)) return std::nullopt;
    auto qor = section(root, "qorconfig");
    if (!qor || !readString(*qor, "qor_host", c.QORMqqtHost) || !readInt(*qor, "qor_port", c.QORMqqtPort) ||
        !readString(*qor, "qor_reg_host", c.QORRegHost)) {
      return std::nullopt;
    }
    auto log = section(root, "logconfig");
    if (!log || !readString(*log, "file", c.LogFileName) || !readString(*log, "log_level", c.LogLevel) ||
        !readInt(*log, "log_depth_in_days", c.LogMaxSize) || !readInt(*log, "log_depth_in_mb", c.LogMaxAge)) {
      return std::nullopt;
    }
    auto mon = section(root, "monitoringconfig");
    if (!mon || !readInt(*mon, "static_data_timeout_in_sec", c.StaticTimeout) ||
        !readInt(*mon, "dynamic_data_timeout_in_sec", c.DynamicTimeout)) {
      return std::nullopt;
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

runtime::Result<std::string> encodeYAML(const AgentConfig& c) {
  YAML::Emitter out;
  // Quoting keeps text as text for YAML readers: a value such as "true", "123" or one holding ": "
  // cannot be taken for another type or for structure.
  auto str = [&](const char* key, const std::string& v) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
  };
  auto num = [&](const char* key, int32_t v) { out << YAML::Key << key << YAML::Value << v; };
  out << YAML::BeginMap;
  // An empty storage name and zero agent ports are left out, while the other sections are written
  // even when empty. Both read back the same, because decodeYAML starts from zeros and skips
  // missing keys.
  if (!c.Storage.FileName.empty()) {
    out << YAML::Key << "storage" << YAML::Value << YAML::BeginMap;
    str("file", c.Storage.FileName);
    out << YAML::EndMap;
  }
  if (c.QORAPort != 0) num("qora_port", c.QORAPort);
  if (c.QORUPort != 0) num("qoru_port", c.QORUPort);
  out << YAML::Key << "info" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "modified" << YAML::Value << FormatTime(c.Info.Modified);
  out << YAML::EndMap;
  out << YAML::Key << "qorconfig" << YAML::Value << YAML::BeginMap;
  str("qor_host", c.QORMqqtHost);
  num("qor_port", c.QORMqqtPort);
  str("qor_reg_host", c.QORRegHost);
  out << YAML::EndMap;
  out << YAML::Key << "logconfig" << YAML::Value << YAML::BeginMap;
  str("file", c.LogFileName);
  str("log_level", c.LogLevel);
  num("log_depth_in_days", c.LogMaxSize);
  num("log_depth_in_mb", c.LogMaxAge);
  out << YAML::EndMap;
  out << YAML::Key << "monitoringconfig" << YAML::Value << YAML::BeginMap;
  num("static_data_timeout_in_sec", c.StaticTimeout);
  num("dynamic_data_timeout_in_sec", c.DynamicTimeout);
  out << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter records an error instead of throwing, so one check at the end covers every write
  // above.
  if (!out.good()) return runtime::Fail(fmt::format("yaml: {}", out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

// ---- file writing ----

namespace {

// Has to be called before any other system or library call that may overwrite errno.
std::string errnoText() { return runtime::StrError(errno); }

// Follows symbolic links so that the link itself stays in place and its target is replaced.
std::string resolveLinks(const std::string& path) {
  fs::path p(path);
  // The limit ends a cycle of links. A relative target counts from the link's own directory:
  // /etc/a/config.yml pointing to real.yml becomes /etc/a/real.yml. A path that does not exist is
  // not a link and comes back unchanged.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    fs::path t = fs::read_symlink(p, ec);
    if (ec) break;
    p = t.is_absolute() ? t : p.parent_path() / t;
  }
  return p.string();
}

// Separates temporary names within the process, across threads too; the process id in the name
// separates processes.
std::atomic<uint64_t> tempCounter{0};

}  // namespace

namespace {

// The atomic write onto `target` itself; `mode`, when given, is the file's mode whatever it was.
runtime::Status replaceFile(const std::string& target, const std::string& data, std::optional<mode_t> mode) {
  // The temporary file goes into the target's directory because rename is atomic only within one
  // file system. A bare name such as "config.yml" has an empty parent, which stands for the
  // working directory.
  fs::path tp(target);
  fs::path dir = tp.parent_path();
  if (dir.empty()) dir = ".";

  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;

  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that is already taken, for instance one left by an earlier run, and the
  // next round tries the next counter value. Any other error ends the attempt at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / fmt::format(".{}.tmp-{}-{}", tp.filename().string(), ::getpid(), tempCounter.fetch_add(1))).string();
    // 0666 is narrowed by the process's file-creation mask, as for any new file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return runtime::Fail(fmt::format("open {}: {}", target, errnoText()));
  }
  if (fd < 0) return runtime::Fail(fmt::format("open {}: {}", target, errnoText()));

  // Callers build the text first, so errno is read before close and unlink can change it. Every
  // failure after the temporary file is opened goes through here, which keeps unfinished files
  // from piling up beside the target.
  auto failWith = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return runtime::Fail(std::move(text));
  };
  // A write in place would keep the file's owner and mode; the replacement takes both over. The
  // owner can only be kept with the right to change it, and losing it is no reason to fail.
  if (existed) {
    [[maybe_unused]] const int owned = ::fchown(fd, st.st_uid, st.st_gid);
  }
  // Comes after fchown, which may clear the set-user and set-group bits, and before the first byte
  // is written, so the contents do not sit under a wider mode. With no given mode and no old file,
  // the mode from open stays.
  if (mode) {
    if (::fchmod(fd, *mode) != 0) return failWith(fmt::format("chmod {}: {}", target, errnoText()));
  } else if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) {
    return failWith(fmt::format("chmod {}: {}", target, errnoText()));
  }
  // write may accept fewer bytes than asked, so the offset moves by what was taken. A signal
  // before any byte was written just repeats the call. Empty data skips the loop and leaves an
  // empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failWith(fmt::format("write {}: {}", target, errnoText()));
    }
    off += static_cast<size_t>(w);
  }
  // The contents must reach the disk before the rename; otherwise a power loss could leave the new
  // name pointing at missing data.
  if (::fsync(fd) != 0) return failWith(fmt::format("sync {}: {}", target, errnoText()));
  int rc = ::close(fd);
  // Cleared even when close failed, so failWith does not close the number again after another
  // thread may have been given it.
  fd = -1;
  if (rc != 0) return failWith(fmt::format("close {}: {}", target, errnoText()));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failWith(fmt::format("rename {}: {}", target, errnoText()));
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing here is not reported, since the new file is already in place under its name.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return runtime::Ok();
}

// Blank lines and comments only: what an operator leaves in a file that says nothing.
bool saysNothing(const std::string& text) {
  // A line counts as a comment when its first character after blanks is '#': "\n  # note\n" says
  // nothing, while "# note\na: 1" does. Empty text says nothing either. On a last line without a
  // newline, end + 1 passes the size and ends the loop.
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + i, end - i);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

runtime::Status writeFileAtomic(const std::string& path, const std::string& data) {
  // Links are resolved here and not in replaceFile because rename replaces a link itself;
  // keepBrokenCopy relies on that for its own target.
  return replaceFile(resolveLinks(path), data, std::nullopt);
}

runtime::Result<std::string> keepBrokenCopy(const std::string& path, const std::string& text) {
  if (saysNothing(text)) return std::string();
  std::string copy = path + ".broken";
  if (auto st = replaceFile(copy, text, 0600); !st) return runtime::Fail(st.error());
  return copy;
}

// A failed copy takes precedence. When both fields are empty, as after a good read or a file with
// nothing to keep, there is no line to log.
std::vector<std::string> LoadReport::Warnings() const {
  if (!copyError.empty()) return {fmt::format(kBrokenFileLost, file, copyError)};
  if (!brokenCopy.empty()) return {fmt::format(kBrokenFileKept, file, brokenCopy)};
  return {};
}

// ---- holder ----

atomicConfig::atomicConfig(std::shared_ptr<Provider> prov, std::string path, Options o)
    : filePath(std::move(path)), provider(std::move(prov)), opts(std::move(o)) {
  // Options may arrive with a null clock, and init and Save dereference it.
  if (!opts.time) opts.time = runtime::SystemTime();
  // Gives `data` a record from the start, so GetSettings can dereference the pointer even before
  // Load or init has run.
  store(AgentConfig{});
}

AgentConfig atomicConfig::GetSettings() const {
  // Must precede the pointer load. In the opposite order a writer could see no readers, free the
  // old record and leave this call copying freed memory.
  readers.fetch_add(1);  // sequentially consistent: pairs with the check in store()
  AgentConfig copy = *data.load();
  readers.fetch_sub(1);
  return copy;
}

void atomicConfig::store(AgentConfig cfg) {
  auto fresh = std::make_unique<const AgentConfig>(std::move(cfg));
  std::lock_guard<std::mutex> lock(storeMu);
  // Publishing comes before the reader check: a reader not yet counted there can only pick up the
  // new record. If one is in flight, the old records stay in `retired` until a later store finds
  // the count at zero. Two stores during one long copy therefore leave two records waiting.
  data.store(fresh.get());
  if (live) retired.push_back(std::move(live));
  live = std::move(fresh);
  if (readers.load() == 0) retired.clear();
}

// Changes memory only; the file follows at the next Save.
void atomicConfig::UpdateSettings(AgentConfig cfg) { store(std::move(cfg)); }

// False means the caller must run init: the file could not be checked, was not there before, could
// not be read or could not be decoded. Only the last case fills the report.
bool atomicConfig::Load() {
  auto existed = common::CheckOrCreateFile(filePath);
  if (!existed || !*existed) return false;
  auto text = runtime::ReadWholeFile(filePath);
  if (!text) return false;
  auto decoded = decodeYAML(*text);
  if (!decoded) {
    // The defaults replace the file; what the operator wrote is kept beside it first.
    report = LoadReport{filePath, {}, {}};
    if (auto kept = keepBrokenCopy(filePath, *text)) {
      report.brokenCopy = *kept;
    } else {
      report.copyError = kept.error().Text();
    }
    return false;
  }
  // The file carries neither the product name and version nor the two keys, so they are completed
  // before store() lets readers see the record.
  decoded->Info.fillInfo();
  decoded->checkMandatoryParameters();
  store(std::move(*decoded));
  (void)Save();  // start-up ignores a failing save; the next import reports it
  return true;
}

void atomicConfig::init() {
  auto got = provider ? provider->GetConfig() : DefaultProvider().GetConfig();
  // A provider's error is not passed on; the built-in defaults take its place, so init ends with a
  // usable record either way.
  AgentConfig c = got ? std::move(*got) : DefaultConfig(*opts.time);
  fillBuiltInKeys(c);
  store(std::move(c));
  (void)Save();
}

void atomicConfig::applyEnvOverrides() {
  // Runs before the first getenv so that values from the file can be found there.
  helpers::LoadDotenv(".env");
  AgentConfig c = GetSettings();
  // The store's secret and the crash-report key live only in the environment: a typo in another
  // variable must not switch the store back to the built-in secret, so they are outside the
  // all-or-nothing rule of the settings' own variables.
  auto envOnly = [](std::string_view name) { return name == "QORA_STORAGE_SECRET" || name == "QORA_SENTRY_DSN"; };
  bool envOnlyChanged = false;
  for (const auto& f : envFields()) {
    const char* v = std::getenv(std::string(f.name).c_str());
    // A variable that is set but empty counts as unset, so the environment cannot blank out a
    // setting.
    if (!envOnly(f.name) || v == nullptr || *v == '\0') continue;
    *f.strField(c) = v;
    envOnlyChanged = true;
  }
  // From here `c` holds the accepted keys and this copy collects the rest. With
  // QORA_STORAGE_SECRET set, QORA_LOG_LEVEL=warn and QORA_PORT=50x, the port fails to parse: `c`
  // is stored with the new secret, and the log level and port keep their earlier values.
  AgentConfig withSettings = c;
  for (const auto& f : envFields()) {
    const char* v = std::getenv(std::string(f.name).c_str());
    if (envOnly(f.name) || v == nullptr || *v == '\0') continue;
    if (f.intField != nullptr) {
      auto n = parseInt32(v);
      if (!n) {  // one bad value cancels every override of the settings
        if (envOnlyChanged) store(std::move(c));
        return;
      }
      *f.intField(withSettings) = *n;
    } else {
      *f.strField(withSettings) = v;
    }
  }
  withSettings.Info.fillInfo();
  // Not saved here, but a later Save writes the overridden values to the file, except the two keys
  // encodeYAML leaves out.
  store(std::move(withSettings));
}

runtime::Status atomicConfig::Save() {
  // Held from the snapshot to the end of the write; otherwise a slow save could put an older
  // record over a newer one.
  std::lock_guard<std::mutex> lock(saveMu);
  AgentConfig c = GetSettings();
  // The stamp goes into the copy being written; the record readers see keeps its earlier Modified
  // value.
  c.Info.Modified = common::GetCurrentTimeSec(*opts.time);
  auto text = encodeYAML(c);
  if (!text) return runtime::Fail(text.error());
  return writeFileAtomic(filePath, *text);
}

IConfigPtr NewConfig(std::shared_ptr<Provider> provider, const std::string& filePath) {
  return NewConfig(std::move(provider), filePath, Options{});
}

IConfigPtr NewConfig(std::shared_ptr<Provider> provider, const std::string& filePath, Options opts,
                     LoadReport* report) {
  auto cfg = std::make_shared<atomicConfig>(std::move(provider), filePath, std::move(opts));
  // The order sets the precedence: the file or the defaults first, the environment over either.
  // Nobody else holds the object until it is returned, so the intermediate records are not seen
  // outside.
  if (!cfg->Load()) cfg->init();
  cfg->applyEnvOverrides();
  if (report) *report = cfg->Report();
  return cfg;
}

}  // namespace agent::config
