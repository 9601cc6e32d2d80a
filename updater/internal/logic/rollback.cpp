/*
 * Puts a newly installed agent package on probation and goes back to the previous package when the
 * agent does not come up with the expected version. keepInstalledAgent first secures a package of
 * the installed version. installAgent then records the pending installation on disk, runs the
 * installer and starts the probation, and probationStep carries out what DecideProbation decides
 * until the probation passes or the rollback ends. probation_ is the running probation in memory;
 * rollback_ is the part that must outlive a restart, so changes to it are followed by
 * saveRollbackState. keptFile_ carries the secured package's name from keepInstalledAgent to
 * installAgent.
 */
#include "updater/internal/logic/rollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/process.h"
#include "agent/pkg/runtime/text.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/internal/logic/logic.h"
#include "updater/pkg/helpers/paths.h"
#include "updater/pkg/helpers/versions.h"

namespace updater::logic {

namespace fs = std::filesystem;
using agent::runtime::Error;
using agent::runtime::Fail;

// ---- decisions ----

bool SameVersion(const std::string& a, const std::string& b) { return helpers::CompareVersions(a, b) == 0; }

// The order of the tests matters. A rollback under way excludes every other outcome, and a pass is
// tested before the deadline, so an agent that has already answered correctly is accepted even if
// this check comes late.
ProbationDecision DecideProbation(MonoTime now, const Probation& p) {
  if (p.RollingBack) {
    if (now >= p.NextAttempt) return {ProbationStep::RollBack, now, p.Why};
    return {ProbationStep::Wait, p.NextAttempt, {}};
  }
  if (p.Ponged && p.Reported && SameVersion(*p.Reported, p.Version)) return {ProbationStep::Passed, now, {}};
  if (now >= p.Deadline) {
    // A reported version that gets this far did not match: probationStep asks for the version only
    // once Ponged is set, and a match would have passed above.
    return {ProbationStep::RollBack, now, p.Reported ? ProbationFailure::WrongVersion : ProbationFailure::NoAnswer};
  }
  if (now >= p.NextProbe) return {ProbationStep::Probe, now, {}};
  // The earlier of the two moments, so that a long probe interval cannot delay the verdict: with
  // the next probe at 62 s and the deadline at 60 s, the wait ends at 60 s.
  return {ProbationStep::Wait, std::min(p.NextProbe, p.Deadline), {}};
}

// With `first` of one minute the pauses are 1, 2, 4 and 8 minutes; the fifth failure doubles to 16
// and is cut to 10. The loop stops doubling once the cap is reached, so a large failure count
// cannot overflow the duration.
std::chrono::nanoseconds RollbackRetryPause(int failedAttempts, std::chrono::nanoseconds first) {
  constexpr std::chrono::nanoseconds kCap = std::chrono::minutes(10);
  std::chrono::nanoseconds pause = first;
  for (int i = 1; i < failedAttempts && pause < kCap; ++i) pause *= 2;
  return std::min(pause, kCap);
}

// `span` is used only for NoAnswer and `installError` only for InstallFailed, so callers may pass
// an empty error text for the other reasons. NoAnswer leaves the switch and shares the final
// return.
std::string FailureText(ProbationFailure why, const Probation& p, std::chrono::nanoseconds span,
                        const std::string& installError) {
  switch (why) {
    case ProbationFailure::WrongVersion:
      return fmt::format("Агент сообщает версию {} вместо {}", p.Reported.value_or(""), p.Version);
    case ProbationFailure::InstallFailed:
      return fmt::format("ошибка установки пакета: {}", installError);
    case ProbationFailure::NoAnswer:
      break;
  }
  return fmt::format("Агент не ответил за {}", agent::runtime::FormatDuration(span));
}

// ---- the state file ----

namespace {

// Applied twice: to the file's size before it is read into memory, and to the text in
// DecodeRollbackState, which can also be called without a file.
constexpr size_t kStateLimit = 64 * 1024;

// Accepts 1 to 64 characters. The colon and tilde admit forms such as "1:0.2~rc1". The lambda
// takes unsigned char because std::isalnum is undefined for negative values, which plain char may
// give for non-ASCII bytes.
bool plausibleVersion(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '~' || c == ':' || c == '_';
  });
}

}  // namespace

// A slash is not in the accepted set, so a name that passes, joined to keptDir_, stays directly
// inside that directory. Refusing a leading dot also rules out hidden files.
bool plausibleFileName(const std::string& n) {
  // Package file names as OTA servers give them; anything else is kept under a name of ours.
  return !n.empty() && n.size() <= 255 && n != "." && n != ".." && n.front() != '.' &&
         std::all_of(n.begin(), n.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '~' || c == '_';
         });
}

namespace {

}  // namespace

// Fields without a value are left out instead of written empty, because the decoder complains
// about an empty failed_version. A state with nothing to remember becomes "{}" and a newline.
std::string EncodeRollbackState(const RollbackState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.FailedVersion.empty()) j["failed_version"] = s.FailedVersion;
  if (s.Probation) {
    nlohmann::ordered_json p;
    p["version"] = s.Probation->Version;
    p["previous"] = s.Probation->Previous;
    p["kept_file"] = s.Probation->KeptFile;
    j["probation"] = std::move(p);
  }
  // With the default handler dump() throws on text that is not valid UTF-8; `replace` puts a
  // substitution character there instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// failed_version and probation are judged separately: a bad one is dropped and the other is still
// read. Only the first complaint is kept, and only if `problem` was empty on entry.
RollbackState DecodeRollbackState(std::string_view text, std::string* problem) {
  RollbackState s;
  auto complain = [&](std::string what) {
    if (problem != nullptr && problem->empty()) *problem = std::move(what);
  };
  if (text.size() > kStateLimit) {
    complain(fmt::format("размер {} байт", text.size()));
    return s;
  }
  // The last argument turns parse exceptions off, so malformed input comes back as a discarded
  // value and is caught by the next test.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    complain("не JSON-объект");
    return s;
  }
  // A missing key and a value of another type both give nullopt; calling get<std::string>() on a
  // non-string would throw.
  auto textOf = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (j.contains("failed_version")) {
    auto v = textOf(j, "failed_version");
    if (v && plausibleVersion(*v)) s.FailedVersion = *v;
    else complain("failed_version");
  }
  if (j.contains("probation")) {
    const auto& p = j["probation"];
    auto version = p.is_object() ? textOf(p, "version") : std::nullopt;
    auto previous = p.is_object() ? textOf(p, "previous") : std::nullopt;
    auto kept = p.is_object() ? textOf(p, "kept_file") : std::nullopt;
    // All three strings must be present, but `previous` and `kept` may be empty: no agent was
    // installed before, or no package of it was kept. The probation is taken whole or not at all.
    if (version && plausibleVersion(*version) && previous && (previous->empty() || plausibleVersion(*previous)) &&
        kept && (kept->empty() || plausibleFileName(*kept))) {
      s.Probation = RollbackState::Pending{*version, *previous, *kept};
    } else {
      complain("probation");
    }
  }
  return s;
}

// ---- package identity ----

namespace {

// "1:0.2.2.0-1" -> "0.2.2.0": the epoch and the packaging revision are not the program's.
std::string debUpstream(std::string v) {
  // The cut is at the first colon and the last dash, since an upstream version may contain dashes
  // itself: "1:2.0-rc1-3" becomes "2.0-rc1-3" and then "2.0-rc1".
  if (size_t colon = v.find(':'); colon != std::string::npos) v = v.substr(colon + 1);
  if (size_t dash = v.rfind('-'); dash != std::string::npos) v = v.substr(0, dash);
  return v;
}

}  // namespace

// Both tools are asked for the same two labelled lines, "Package: " and "Version: ", so one loop
// parses either output. Only the deb version needs trimming afterwards, as rpm's VERSION tag
// carries neither epoch nor release.
agent::runtime::Result<PackageIdentity> ReadPackageIdentity(const std::string& format, const std::string& path) {
  std::vector<std::string> argv;
  if (format == "deb") argv = {"dpkg-deb", "--field", path, "Package", "Version"};
  else if (format == "rpm") argv = {"rpm", "-qp", "--queryformat", "Package: %{NAME}\nVersion: %{VERSION}\n", path};
  else return Fail(fmt::format("формат пакетов {} не поддерживается", format));
  auto res = agent::runtime::RunProcess(argv);
  if (!res) return Fail(res.error());
  if (!res->exited || res->exitCode != 0) {
    return Fail(fmt::format("{} {}: {}", argv[0], path,
                            res->exited ? fmt::format("exit status {}", res->exitCode)
                                        : fmt::format("signal {}", res->signal)));
  }
  PackageIdentity id;
  size_t start = 0;
  while (start < res->out.size()) {
    size_t end = res->out.find('\n', start);
    // A last line without a newline still counts: it runs to the end of the output, and the next
    // start then lies past the end and stops the loop.
    if (end == std::string::npos) end = res->out.size();
    const std::string_view line(res->out.data() + start, end - start);
    if (line.starts_with("Package: ")) id.Name = std::string(line.substr(9));
    if (line.starts_with("Version: ")) id.Version = std::string(line.substr(9));
    start = end + 1;
  }
  if (id.Name.empty() || id.Version.empty()) return Fail(fmt::format("{}: нет имени или версии пакета", path));
  if (format == "deb") id.Version = debUpstream(id.Version);
  return id;
}

// ---- the logic's part ----

void UpdaterLogic::loadRollbackState() {
  struct stat st {};
  if (::stat(statePath_.c_str(), &st) != 0) return;  // nothing remembered
  std::string problem;
  std::string text;
  // Checked before opening, since reading something like a FIFO could block and a huge file would
  // be loaded whole.
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kStateLimit) {
    problem = "не обычный файл или слишком велик";
  } else {
    std::ifstream in(statePath_, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) problem = "не читается";
  }
  // If the file was already rejected, rollback_ stays as it was. If decoding merely complains, the
  // fields that were readable are still taken over and the warning names the first bad one.
  if (problem.empty()) rollback_ = DecodeRollbackState(text, &problem);
  if (!problem.empty()) log_->Warn().Msgf("Файл состояния отката {} не учтён полностью: {}", statePath_, problem);
}

// A failed write is logged and not reported to the caller, so the work goes on with rollback_ in
// memory while the disk may still hold the earlier state.
void UpdaterLogic::saveRollbackState() {
  if (auto st = common::WriteFileAtomic(statePath_, EncodeRollbackState(rollback_), 0600); !st) {
    log_->Error().Msgf("Ошибка записи файла состояния отката {}: {}", statePath_, st.error().Text());
  }
}

namespace {

// Returns an empty list if the directory cannot be opened. Symlinks need their own test because
// is_regular_file follows them, and the size comparison drops a file named just like the
// extension. Directory order is unspecified, so sorting makes the choice among several matches
// repeatable.
std::vector<fs::path> regularFiles(const std::string& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(fe) && !it->is_symlink(fe) && name.size() > ext.size() && name.ends_with(ext)) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The fallback, for instance "kept.deb", still ends in the package extension, so regularFiles
// finds it again, and it passes plausibleFileName, so the state file can be read back with it.
std::string UpdaterLogic::keptName(const std::string& name) const {
  return plausibleFileName(name) ? name : "kept." + pkgFormat_;
}

// An empty `except` matches no entry and so clears everything, leftover ".part" files included.
// Each removal has its own error code, so one failure does not end the loop.
void UpdaterLogic::clearKept(const std::string& except) {
  std::error_code ec;
  for (fs::directory_iterator it(keptDir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == except) continue;
    std::error_code re;
    fs::remove(it->path(), re);
  }
}

// The copy is made under a ".part" name and renamed only after its hash matches the source. A
// half-written file therefore never carries the final name, and regularFiles ignores it because of
// its extension.
agent::runtime::Status UpdaterLogic::copyToKept(const fs::path& src, const std::string& name) {
  const fs::path dst = fs::path(keptDir_) / name;
  const fs::path part = dst.string() + ".part";
  std::error_code ec;
  fs::remove(part, ec);
  if (!fs::copy_file(src, part, fs::copy_options::overwrite_existing, ec)) {
    return Fail(agent::runtime::PathErrorText("copy", part.string(), ec.value()));
  }
  auto want = common::calculateHash(src.string());
  auto got = common::calculateHash(part.string());
  if (!want || !got || *want != *got) {
    fs::remove(part, ec);
    return Fail(fmt::format("копия {} не совпадает с исходным файлом", part.string()));
  }
  fs::rename(part, dst, ec);
  if (ec) {
    fs::remove(part, ec);
    return Fail(agent::runtime::PathErrorText("rename", dst.string(), ec.value()));
  }
  return agent::runtime::Ok();
}

// Tries the kept directory, then the cache, then the OTA listing, and stops at the first package
// of the installed version. If none yields one, keptFile_ stays empty, and installAgent goes ahead
// with a warning that no rollback will be possible.
void UpdaterLogic::keepInstalledAgent() {
  keptFile_.clear();
  auto installed = products_.find(kAgentKey);
  if (installed == products_.end() || installed->second.Version.empty() ||
      SameVersion(installed->second.Version, "0.0.0.0")) {
    return;  // nothing installed, nothing to go back to
  }
  const std::string version = installed->second.Version;
  if (auto st = helpers::CheckOrCreateDir(keptDir_, 0755); !st) {
    log_->Error().Msgf("Ошибка создания каталога для отката {}", st.error().Text());
    return;
  }
  const std::string ext = "." + pkgFormat_;
  // The kept directory first: an earlier check may have kept it already.
  for (const std::string& dir : {keptDir_, cacheDir_}) {
    for (const auto& path : regularFiles(dir, ext)) {
      // The match rests on the name and version inside the package, so a file's own name does not
      // matter. An unreadable package is passed over and the search goes on.
      auto id = ReadPackageIdentity(pkgFormat_, path.string());
      if (!id) {
        log_->Debug().Msgf("Пакет {} не опознан: {}", path.string(), id.error().Text());
        continue;
      }
      if (id->Name != opts_.AgentPackage || !SameVersion(id->Version, version)) continue;
      if (dir == keptDir_) {
        keptFile_ = path.filename().string();
        clearKept(keptFile_);
        return;
      }
      const std::string name = keptName(path.filename().string());
      if (auto st = copyToKept(path, name); !st) {
        log_->Error().Msgf("Ошибка сохранения пакета Агента QOR версии {} для отката: {}", version, st.error().Text());
        continue;
      }
      keptFile_ = name;
      // Cleared only after the new copy is in place, so a failed copy does not cost what was kept
      // before.
      clearKept(name);
      log_->Info().Msgf("Пакет Агента QOR версии {} сохранён для отката из кеша: {}", version, name);
      return;
    }
  }
  // Then the OTA listing, fetched and checked as any download.
  for (const auto& p : listing_) {
    if (!SameVersion(p.VersionName, version)) continue;
    // Only the first word of the package name may contain the key. fitsProduct searches the whole
    // name, so without this test a key in a later word would be enough.
    const std::string first = p.PackageName.substr(0, p.PackageName.find(' '));
    if (first.find(kAgentKey) == std::string::npos) continue;
    if (!fitsProduct(p, kAgentKey, installed->second, pkgFormat_)) continue;
    auto listed = DownloadFileName(p.Meta_.Media_.MediaLink, pkgFormat_);
    if (!listed) continue;
    const std::string name = keptName(*listed);
    const std::string part = (fs::path(keptDir_) / name).string() + ".part";
    ::unlink(part.c_str());
    auto ota = opts_.ConnectOta(cnf_->GetSettings(), otaToken_, log_);
    auto got = ota->GetFile(ctx_, p.Meta_.Media_.MediaLink, part, 0, p.Meta_.Media_.Size);
    if (!got) {
      log_->Warn().Msgf("Ошибка загрузки пакета Агента QOR версии {} для отката: {}", version, got.error().Text());
      ::unlink(part.c_str());
      continue;
    }
    // The download sits under the ".part" name until it passes the check against the listing's
    // size and MD5; a failed one is deleted and the next listed package is tried.
    if (!isValidUpdate(part, p.Meta_.Media_.Size, p.Meta_.Media_.Md5Hash, log_).Valid) {
      log_->Warn().Msgf("Пакет Агента QOR версии {} для отката не прошёл проверку целостности: {}", version, name);
      ::unlink(part.c_str());
      continue;
    }
    std::error_code ec;
    fs::rename(part, fs::path(keptDir_) / name, ec);
    if (ec) {
      ::unlink(part.c_str());
      continue;
    }
    keptFile_ = name;
    clearKept(name);
    log_->Info().Msgf("Пакет Агента QOR версии {} сохранён для отката из списка OTA: {}", version, name);
    return;
  }
}

// With 1.4 remembered as failed, offers of 1.4 and 1.3 are skipped and 1.5 goes through. While no
// failure is remembered, nothing is skipped.
bool UpdaterLogic::skipFailedAgent(const common::UpdateInstance& inst) {
  const std::string& failed = rollback_.FailedVersion;
  if (failed.empty() || helpers::CompareVersions(inst.VersionName, failed) > 0) return false;
  log_->Warn().Msgf("Обновление Агента QOR до версии {} пропущено: обновление до версии {} было отменено откатом",
                    inst.VersionName, failed);
  return true;
}

// The deadline counts from this call, since the pending record holds no times. The first probe is
// due at once, and the pong count taken here is the baseline: answers given before it do not speak
// for the new agent.
Probation UpdaterLogic::beginProbation(const RollbackState::Pending& pending) {
  const auto now = opts_.Time->Mono();
  Probation p;
  p.Version = pending.Version;
  p.Previous = pending.Previous;
  p.KeptFile = pending.KeptFile;
  p.Deadline = now + cnf_->GetSettings().Rollback.Probation;
  p.NextProbe = now;
  p.PongsAtStart = agentClient_->PongCount();
  return p;
}

namespace {

// The script ran and failed (dpkg's status, or a kill from outside): the package state may have
// changed. A refusal before the start (a package tool already running, the script not written)
// or the service's own stop (coded error 5005) changed nothing that a rollback would mend.
bool installRan(const Error& e) {
  // What follows depends on the wording of the runner's error text, so changing those prefixes
  // there would make a failed installation look like a refused start.
  if (commonerrors::AsCustomError(e) != nullptr) return false;
  const std::string& t = e.Text();
  return t.starts_with("exit status ") || t.starts_with("signal: ");
}

}  // namespace

agent::runtime::Status UpdaterLogic::installAgent(Update& upd) {
  const std::string path = (fs::path(cacheDir_) / upd.FileName).string();
  auto installed = products_.find(kAgentKey);
  const std::string previous = installed != products_.end() ? installed->second.Version : "";
  log_->Debug().Msgf("Запуск обновления `QOR-Agent` файлом {}", path);
  if (keptFile_.empty()) {
    log_->Warn().Msgf("Пакет установленной версии Агента QOR {} не найден ни в кеше, ни в списке OTA: откат обновления "
                      "до версии {} будет невозможен",
                      previous.empty() ? "?" : previous, upd.Version);
  }
  // Written before dpkg runs: an updater stopped halfway still checks the new agent after its
  // restart.
  const RollbackState::Pending pending{upd.Version, previous, keptFile_};
  // Names the kept package as well, so a rollback decided after a restart still knows which file
  // to install.
  rollback_.Probation = pending;
  saveRollbackState();
  runexecutable::RunExecutable runner(ctx_, log_, opts_.Installer);
  auto res = runner.ProcessTask(pkgFormat_, "", path);
  if (!res) {
    log_->Error().Msgf("Ошибка выполнения обновления Агента QOR {}", res.error().Text());
    // rollBack works on probation_, so a probation is opened here even though its verdict is
    // already known.
    if (installRan(res.error())) {
      probation_ = beginProbation(pending);
      rollBack(ProbationFailure::InstallFailed, res.error().Text());  // a failed attempt goes on in the loop
    } else if (!ctx_.Done()) {
      rollback_.Probation.reset();
      saveRollbackState();
    }
    return Fail(res.error());
  }
  upd.Flag = false;
  log_->Info().Msgf("Результат выполнения обновления {}", res->Describe());
  probation_ = beginProbation(pending);
  log_->Info().Msgf("Испытательный срок Агента QOR версии {}: {}", upd.Version,
                    agent::runtime::FormatDuration(cnf_->GetSettings().Rollback.Probation));
  return agent::runtime::Ok();
}

// FailedVersion is left in place so that the version stays skipped. Resetting probation_ destroys
// the object that `p` in rollBack refers to, so rollBack must not touch `p` after this call.
void UpdaterLogic::finishRollback() {
  probation_.reset();
  rollback_.Probation.reset();
  saveRollbackState();
}

// Called once for the verdict and again for each retry. The first call fixes the reason, logs it
// and remembers the failed version; later calls only run the installer again, so `why` and
// `installError` then have no effect.
void UpdaterLogic::rollBack(ProbationFailure why, const std::string& installError) {
  Probation& p = *probation_;
  const std::string kept = p.KeptFile.empty() ? "" : (fs::path(keptDir_) / p.KeptFile).string();
  std::error_code ec;
  // Looked up on every call: if the kept file disappears between attempts, the rollback ends
  // instead of retrying forever.
  const bool canRollBack = !kept.empty() && fs::is_regular_file(kept, ec);
  if (!p.RollingBack) {
    p.RollingBack = true;
    p.Why = why;
    const std::string reason = FailureText(why, p, cnf_->GetSettings().Rollback.Probation, installError);
    if (canRollBack) {
      log_->Error().Msgf("Обновление Агента QOR до версии {} отменено ({}): возвращаем версию {}", p.Version, reason,
                         p.Previous);
    } else {
      log_->Error().Msgf("Обновление Агента QOR до версии {} не удалось ({}); откат на версию {} невозможен: её "
                         "пакет не сохранён",
                         p.Version, reason, p.Previous.empty() ? "?" : p.Previous);
    }
    // Remembered at once: the checks skip this version whatever becomes of the rollback.
    if (rollback_.FailedVersion.empty() || helpers::CompareVersions(p.Version, rollback_.FailedVersion) > 0) {
      // Only raised here: if 1.5 is already remembered, a failed 1.4 leaves it alone, as
      // skipFailedAgent covers everything up to the remembered version.
      rollback_.FailedVersion = p.Version;
    }
    saveRollbackState();
  }
  if (!canRollBack) {
    finishRollback();
    return;
  }
  runexecutable::RunExecutable runner(ctx_, log_, opts_.Installer);
  auto res = runner.ProcessTask(pkgFormat_, "", kept);
  if (res) {
    log_->Info().Msgf("Агент QOR возвращён на версию {}: {}", p.Previous, res->Describe());
    finishRollback();
    return;
  }
  // Stopped halfway: the pending installation stays on disk and is taken up after the restart.
  if (ctx_.Done()) return;
  // A refused start (a package tool already running) changed nothing: try again soon. A failed
  // run backs off.
  ++p.Attempts;
  const auto pause = installRan(res.error()) ? RollbackRetryPause(p.Attempts, opts_.RollbackRetry) : opts_.ProbeInterval;
  p.NextAttempt = opts_.Time->Mono() + pause;
  log_->Error().Msgf("Ошибка отката Агента QOR на версию {}: {}; следующая попытка через {}", p.Previous,
                     res.error().Text(), agent::runtime::FormatDuration(pause));
}

void UpdaterLogic::passProbation() {
  // A copy, because the next line destroys the original while the version is still needed below.
  const Probation p = *probation_;
  probation_.reset();
  log_->Info().Msgf("Агент QOR версии {} прошёл испытательный срок", p.Version);
  // A remembered failure is forgotten only when a newer version passes; the passing of an older
  // one says nothing about it.
  if (!rollback_.FailedVersion.empty() && helpers::CompareVersions(p.Version, rollback_.FailedVersion) > 0) {
    rollback_.FailedVersion.clear();
  }
  rollback_.Probation.reset();
  saveRollbackState();
  // The previous version's package is of no further use; the new one is in the cache.
  clearKept("");
  keptFile_.clear();
}

// Returns when the caller should call again: a future moment to wait for, the current time to call
// at once, or nullopt when no probation is left.
std::optional<MonoTime> UpdaterLogic::probationStep() {
  if (!probation_) return std::nullopt;
  const auto now = opts_.Time->Mono();
  const auto d = DecideProbation(now, *probation_);
  switch (d.Step) {
    case ProbationStep::Wait:
      return d.At;
    case ProbationStep::Probe: {
      Probation& p = *probation_;
      if (agentClient_->PongCount() > p.PongsAtStart) p.Ponged = true;
      // Asked only once pings come back: a silent agent is not called in vain every few seconds.
      if (p.Ponged) {
        // A failed call keeps the version reported earlier. The result replaces the last one, so
        // an agent that first gives the old version can still pass before the deadline.
        if (auto info = agentClient_->GetInfo(ctx_)) p.Reported = info->Version;
      }
      // Must move ahead before `now` is returned; otherwise the immediate next decision would ask
      // for a probe again and the caller would spin.
      p.NextProbe = now + opts_.ProbeInterval;
      return now;  // decide again at once on what was just seen
    }
    case ProbationStep::Passed:
      passProbation();
      return std::nullopt;
    case ProbationStep::RollBack:
      rollBack(d.Why, "");
      // rollBack clears probation_ when it is finished, so one still set here means the attempt
      // failed or was interrupted.
      if (probation_) return probation_->NextAttempt;  // to be tried again
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace updater::logic
