/*
 * Runs the updater: it connects to the agent, chooses a package format and then loops until the
 * context ends, checking the OTA server at each polling interval and installing what was flagged.
 * getUpdates fills products_, listing_ and the flags in gotUpdates_, and processUpdate acts on
 * those flags, so they run in that order. NewUpdaterLogic derives the cache, kept and state paths
 * and loads the rollback state that MainLoop resumes from. While a new agent is on probation, the
 * loop steps that probation and puts the checks off.
 */
#include "updater/internal/logic/logic.h"

#include <filesystem>

#include <fmt/format.h>

#include "agent/pkg/runtime/process.h"
#include "agent/pkg/runtime/text.h"
#include "updater/internal/commonerrors/commonerrors.h"
#include "updater/pkg/helpers/packages.h"
#include "updater/pkg/helpers/paths.h"
#include "updater/pkg/helpers/versions.h"

namespace updater::logic {

namespace fs = std::filesystem;
using agent::runtime::Error;
using agent::runtime::Fail;

// ---- seams not yet built in ----

namespace {

// With this client version queries fail, so getUpdates turns to the package database and the token
// stays empty. StartMonitoring succeeds, which lets MainLoop start without a link to the agent.
class UnwiredAgentClient final : public IAgentClient {
 public:
  agent::runtime::Result<AgentSoftwareInfo> GetInfo(const agent::runtime::Context&) override {
    return Fail(commonerrors::ErrUnknownGrpc());
  }
  agent::runtime::Result<AgentOtaSettings> GetOTAConnectionSettings(const agent::runtime::Context&) override {
    return Fail(commonerrors::ErrUnknownGrpc());
  }
  agent::runtime::Status StartMonitoring() override { return agent::runtime::Ok(); }
  void StopMonitoring() override {}
  uint64_t PongCount() const override { return 0; }
};

// An error that carries no code gives false, whatever code is asked for.
bool codedAs(const Error& e, int code) {
  const auto* c = commonerrors::AsCustomError(e);
  return c != nullptr && c->Code == code;
}

}  // namespace

AgentConnector UnwiredAgentConnector() {
  return [](const std::string&, const MonitoringTimings&, const agent::logger::LoggerPtr&)
             -> agent::runtime::Result<std::shared_ptr<IAgentClient>> {
    return std::make_shared<UnwiredAgentClient>();
  };
}

OtaConnector DefaultOtaConnector() {
  return [](const config::Settings& settings, const std::string& token, const agent::logger::LoggerPtr& log) {
    return std::unique_ptr<otaclient::IClient>(otaclient::NewClient(&settings, token, log));
  };
}

// ---- construction and main loop ----

agent::runtime::Result<std::unique_ptr<UpdaterLogic>> UpdaterLogic::NewUpdaterLogic(
    agent::runtime::Context ctx, std::shared_ptr<config::IConfig> cnf, std::shared_ptr<agent::runtime::Chan<Cmd>> cmdChan,
    agent::logger::LoggerPtr log, Options opts) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<UpdaterLogic> l(new UpdaterLogic());
  l->ctx_ = std::move(ctx);
  l->cnf_ = std::move(cnf);
  l->cmdChan_ = std::move(cmdChan);
  l->log_ = std::move(log);
  l->opts_ = std::move(opts);
  // Read through the members, since the parameters have been moved from by now.
  const auto& s = l->cnf_->GetSettings();
  l->cacheDir_ = !l->opts_.CacheDir.empty() ? l->opts_.CacheDir : (fs::path(s.Common.AppDir) / "installers").string();
  // For an application directory /opt/bin the cache is /opt/bin/installers, which puts the kept
  // package in /opt/bin/kept and the state in /opt/bin/rollback.json. Being outside the cache,
  // they are not touched by work on cached files.
  const fs::path beside = fs::path(l->cacheDir_).lexically_normal().parent_path();
  l->keptDir_ = (beside / "kept").string();
  l->statePath_ = (beside / "rollback.json").string();
  auto client = l->opts_.ConnectAgent(s.Agent.GRPCAddress(), l->opts_.Monitoring, l->log_);
  if (!client) return Fail(Error::Wrap("ошибка подключения к Агенту: {}", client.error()));
  l->agentClient_ = std::move(*client);
  // Comes after the paths are set, as the state is found through them.
  l->loadRollbackState();
  return l;
}

// Fails when no package manager can be detected, and MainLoop then ends before its first turn. The
// format matters twice: packages are matched against it and the installer is run for it.
agent::runtime::Status UpdaterLogic::choosePackageFormat() {
  auto detected = helpers::DetectPackageManagers();
  if (!detected) {
    log_->Error().Msg("Не могу определить установленные менеджеры пакетов");
    return Fail(detected.error());
  }
  pkgFormat_ = helpers::ChoosePackageFormat(*detected, helpers::DpkgWorks());
  log_->Debug().Msgf("Выбран формат пакетов обновления: {}", pkgFormat_);
  return agent::runtime::Ok();
}

agent::runtime::Status UpdaterLogic::MainLoop() {
  auto interval = cnf_->GetSettings().OTA.PollingInterval;
  // Zero or less would keep the catch-up loop below, which adds the interval until it passes the
  // present, from ever ending.
  if (interval <= std::chrono::nanoseconds::zero()) {
    log_->Warn().Msgf("Недопустимый интервал проверки обновлений {}, используется {}",
                      agent::runtime::FormatDuration(interval),
                      agent::runtime::FormatDuration(config::kDefaultPollingInterval));
    interval = config::kDefaultPollingInterval;
  }
  if (auto st = choosePackageFormat(); !st) {
    // Monitoring has not started yet, so dropping the client is all the cleanup there is.
    agentClient_.reset();
    return st;
  }
  if (auto st = agentClient_->StartMonitoring(); !st) {
    log_->Error().Msgf("Ошибка запуска мониторинга ping: {}", st.error().Text());
    agentClient_.reset();
    return st;
  }
  const auto& rollback = cnf_->GetSettings().Rollback;
  // Probation already holds the value in force; the refused text is kept just for this warning.
  if (!rollback.Rejected.empty()) {
    log_->Warn().Msgf("Недопустимый испытательный срок Агента {:?}, используется {}", rollback.Rejected,
                      agent::runtime::FormatDuration(rollback.Probation));
  }
  if (rollback_.Probation) {
    probation_ = beginProbation(*rollback_.Probation);
    // The failed version is recorded when the verdict falls, and the pending entry goes once the
    // rollback is done. Both naming the same version therefore means a rollback that was cut
    // short.
    if (SameVersion(rollback_.FailedVersion, rollback_.Probation->Version)) {
      // The verdict was in before the stop: go on going back.
      log_->Info().Msgf("Откат Агента QOR с версии {} на версию {} продолжается после перезапуска",
                        probation_->Version, probation_->Previous);
      probation_->RollingBack = true;
      // Due now, so the first probationStep in the loop retries the rollback at once.
      probation_->NextAttempt = opts_.Time->Mono();
    } else {
      log_->Info().Msgf("Испытательный срок Агента QOR версии {} продолжается после перезапуска: {}",
                        rollback_.Probation->Version, agent::runtime::FormatDuration(rollback.Probation));
    }
  }
  using Clock = agent::runtime::Clock;
  // The first check comes one full interval after the start, not immediately.
  auto next = Clock::now() + interval;
  while (!ctx_.Done()) {
    // Runs before the check, because a probation that ends in this step allows the check in the
    // same turn.
    const auto decideAt = probationStep();
    // The step can take a while, for instance when it installs the kept package, so a stop during
    // it is caught here.
    if (ctx_.Done()) break;
    const auto now = Clock::now();
    // Real time until the probation's next decision (its clock may be another one).
    std::optional<Clock::time_point> wakeProbation;
    if (decideAt) {
      // The distance is measured on the probation's clock and then added to real time: a decision
      // 5 s ahead there means waking at now + 5 s here.
      const auto left = *decideAt - opts_.Time->Mono();
      if (left <= Clock::duration::zero()) continue;
      wakeProbation = now + left;
    }
    if (now >= next) {
      if (probation_) {
        // Nothing else is installed (the updater itself included) while the new agent proves itself.
        log_->Debug().Msg("Проверка обновлений отложена: Агент QOR на испытательном сроке");
      } else {
        (void)getUpdates();
        (void)processUpdate();
      }
      // Ticks missed while the check ran are merged into the next one.
      const auto after = Clock::now();
      while (next <= after) next += interval;
      // Back to the top, so that probationStep sees a probation processUpdate has just begun
      // before the loop sleeps. With a 5 minute interval, a check due at T that ends at T+12m
      // moves next to T+15m, so the two missed ticks cause no extra checks.
      continue;
    }
    // Whichever comes first, the check or the probation's decision, ends the sleep. Both lie after
    // now at this point, so the wait is positive.
    const auto wake = wakeProbation ? std::min(next, *wakeProbation) : next;
    // Without a channel, or with a closed one, the loop sleeps on the context instead; a receive
    // that returned at once would make it spin.
    if (cmdChan_ && !cmdChan_->Closed()) {
      auto [cmd, status] = cmdChan_->Recv(ctx_, wake - now);
      if (status == agent::runtime::ChanStatus::Ok) log_->Debug().Msgf("Получена команда: {}", cmd->Cmd);
    } else {
      ctx_.WaitUntil(wake);
    }
  }
  agentClient_->StopMonitoring();
  agentClient_.reset();
  return agent::runtime::Ok();
}

// ---- the check ----

std::optional<std::string> UpdaterLogic::agentVersionFromPackages() {
  log_->Info().Msg("Пробуем достать версию Агента из dpkg-query...");
  agent::runtime::ProcessOptions po;
  po.ctx = ctx_;
  auto res = agent::runtime::RunProcess({"dpkg-query", "-W", opts_.AgentPackage}, po);
  auto fail = [&](const std::string& why) {
    log_->Error().Msgf("Ошибка выделения версии Агента QOR из dpkg-query: {}", why);
  };
  if (!res) {
    fail(res.error().Text());
    return std::nullopt;
  }
  // Exit codes 0 and 1 are answers about the package. Another code or a death by signal says
  // nothing about the agent, so the version stays unknown instead of counting as "not installed".
  if (!res->exited || (res->exitCode != 0 && res->exitCode != 1)) {
    fail(res->exited ? fmt::format("exit status {}", res->exitCode) : fmt::format("signal {}", res->signal));
    return std::nullopt;
  }
  if (res->exitCode == 1) {  // the package database does not know it: not installed
    fail("exit status 1");
    return std::string("0.0.0.0");
  }
  auto v = helpers::ExtractVersion(res->out);
  if (!v) {
    // The comparison below goes by the error's exact text, so rewording that message in
    // ExtractVersion would change which of the two results a package without a version gets.
    fail(v.error().Text());
    // A known package without a version is not installed; an answer of another shape tells nothing.
    if (v.error().Text() == "версия не найдена") return std::string("0.0.0.0");
    return std::nullopt;
  }
  std::string version = *v;
  // One trailing newline is cut off; if nothing else was there, the package counts as not
  // installed.
  if (!version.empty() && version.back() == '\n') version.pop_back();
  if (version.empty()) return std::string("0.0.0.0");
  log_->Info().Msgf("Успешно достали версию Агента из dpkg-query, версия: {}", version);
  return version;
}

agent::runtime::Status UpdaterLogic::getUpdates() {
  const std::string arch = common::BuildArchitecture();
  products_[kUpdaterKey] = {"", "linux", arch, helpers::kVersion};
  // Cleared before the connection attempt, so the early return below leaves the updater unflagged.
  // The agent's flag is reset further down, once a connection object exists.
  gotUpdates_.Updater.Flag = false;
  log_->Debug().Msgf("Текущая версия QOR-updater {} {} {}", "linux", arch, helpers::kVersion);

  const auto& settings = cnf_->GetSettings();
  // A connection for this check alone, apart from agentClient_, which serves the monitoring.
  auto conn = opts_.ConnectAgent(settings.Agent.GRPCAddress(), opts_.Monitoring, log_);
  if (!conn) {
    Error e = Error::Wrap("ошибка подключения к Агенту: {}", conn.error());
    log_->Warn().Msgf("не получилось подключиться к агенту-сервису ПЛРС: {}", e.Text());
    return Fail(e);
  }
  std::shared_ptr<IAgentClient> agentLink = std::move(*conn);

  log_->Info().Msg("Пробуем достать версию Агента QOR gRPC...");
  auto info = agentLink->GetInfo(ctx_);
  if (!info) {
    // An error coded 9 gets no error line; the fallback to the package database is taken either
    // way.
    if (!codedAs(info.error(), 9)) log_->Error().Msgf("Ошибка обмена с Агентом QOR: {}", info.error().Text());
  } else {
    log_->Info().Msgf("Успешно достали версию Агента QOR gRPC, версия: {}", info->Version);
  }
  gotUpdates_.QORA.Flag = false;
  gotUpdates_.QORA.Version.clear();
  std::optional<std::string> agentVersion = info ? std::optional<std::string>(info->Version) : agentVersionFromPackages();
  // When the version is unknown, the agent's entry in products_ is left as it was, possibly from
  // an earlier check. This flag marks that it is not fresh.
  agentSkipped_ = !agentVersion;
  if (agentVersion) {
    products_[kAgentKey] = {"", "linux", arch, *agentVersion};
    log_->Debug().Msgf("Текущая версия Агента QOR {} {} {}", "linux", arch, *agentVersion);
  }

  // The agent refreshes the token: ask at every check. Empty means the OTA client's built-in one.
  otaToken_.clear();
  auto ota = agentLink->GetOTAConnectionSettings(ctx_);
  if (!ota) {
    if (!codedAs(ota.error(), 9)) log_->Error().Msgf("Ошибка обмена с Агентом QOR: {}", ota.error().Text());
  } else {
    otaToken_ = ota->Password;
  }
  agentLink.reset();  // the check's own connection ends here

  // Built after the token has been asked for, because the token is fixed when the client is made.
  auto client = opts_.ConnectOta(settings, otaToken_, log_);
  auto list = client->GetUpdates(ctx_);
  if (!list) {
    log_->Error().Msgf("Ошибка получения списка обновлений {}", list.error().Text());
    return Fail(list.error());
  }
  // The whole list is stored before filtering: a package of the installed, older agent version is
  // dropped by filterUpdates but can still be wanted for a rollback.
  listing_ = list->Data;
  if (list->Data.empty()) return agent::runtime::Ok();
  // A failure here is just logged; the check goes on with the list it has.
  if (auto cached = common::GetCacheFileList(cacheDir_); !cached) {
    log_->Error().Msgf("Ошибка получения списка кешированных файлов обновлений {}", cached.error().Text());
  }
  addUpdatesToList(filterUpdates(list->Data, log_));
  return agent::runtime::Ok();
}

// ---- installation ----

agent::runtime::Status UpdaterLogic::processUpdate() {
  // A reference, so clearing the flag below reaches gotUpdates_.
  Update& updater = gotUpdates_.Updater;
  if (updater.Flag) {
    const std::string path = (fs::path(cacheDir_) / updater.FileName).string();
    log_->Debug().Msgf("Запуск обновления `QOR-Updater` файлом {}", path);
    runexecutable::RunExecutable runner(ctx_, log_, opts_.Installer);
    auto res = runner.ProcessTask(pkgFormat_, "", path);
    if (!res) {
      log_->Error().Msgf("Ошибка выполнения обновления Обновления Агента QOR {}", res.error().Text());
      // Returns with the updater's flag still set and before the agent's turn, so a failed updater
      // installation puts the agent's off as well.
      return Fail(res.error());
    }
    updater.Flag = false;
    log_->Info().Msgf("Результат выполнения обновления {}", res->Describe());
  }
  // The agent's installation keeps the way back open (rollback.cpp).
  if (gotUpdates_.QORA.Flag) return installAgent(gotUpdates_.QORA);
  return agent::runtime::Ok();
}

}  // namespace updater::logic
