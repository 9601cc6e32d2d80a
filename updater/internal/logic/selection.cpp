/*
 * Picks from an OTA listing the packages that suit this machine and starts their download.
 * filterUpdates reduces the listing to the newest usable package of each kind, and
 * addUpdatesToList matches what is left against the installed products, at most one package each
 * for the agent and the updater. For the agent it also skips versions that were rolled back and
 * has the installed version's package secured before the new one is fetched. The results go into
 * gotUpdates_, whose flags show which product is already served.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agent/pkg/runtime/text.h"
#include "updater/internal/logic/logic.h"
#include "updater/pkg/helpers/packages.h"
#include "updater/pkg/helpers/versions.h"

namespace updater::logic {

using otaclient::OtaInstance;
using otaclient::SupportedPlatform;

namespace {

// Takes a copy in order to sort it, so the same words in another order give the same text: {"b",
// "a"} and {"a", "b"} both become "[a b]".
std::string words(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A listing that can never pass the cache check would be fetched again at every tick.
std::optional<std::string> unusable(const OtaInstance& p) {
  const auto& m = p.Meta_.Media_;
  if (m.Size <= 0) return fmt::format("размер {}", m.Size);
  // An MD5 sum written as text is 32 hex digits, so an empty or shortened one is refused here.
  const bool hex = m.Md5Hash.size() == 32 &&
                   std::all_of(m.Md5Hash.begin(), m.Md5Hash.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return fmt::format("MD5 \"{}\"", m.Md5Hash);
  return std::nullopt;
}

}  // namespace

// The version is left out on purpose: packages that differ only in version share a key, which lets
// filterUpdates choose between them.
std::string generateKey(const OtaInstance& p) {
  std::vector<std::string> types, archs;
  for (const auto& sp : p.Meta_.Media_.SupportedPlatforms) {
    types.insert(types.end(), sp.Types.begin(), sp.Types.end());
    archs.insert(archs.end(), sp.Architectures.begin(), sp.Architectures.end());
  }
  return fmt::format("{}|{}|{}|{}", p.PackageName, words(types), words(archs),
                     helpers::PackageFormatOf(p.Meta_.Media_.MediaLink));
}

std::vector<OtaInstance> filterUpdates(const std::vector<OtaInstance>& list, const agent::logger::LoggerPtr& log) {
  std::vector<OtaInstance> kept;
  std::map<std::string, size_t> index;
  for (const auto& p : list) {
    if (auto why = unusable(p)) {
      log->Warn().Msgf("Пакет {} версии {} пропущен: {}", p.PackageName, p.VersionName, *why);
      continue;
    }
    const std::string key = generateKey(p);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, kept.size());
      kept.push_back(p);
    } else if (helpers::CompareVersions(p.VersionName, kept[it->second].VersionName) == 1) {
      kept[it->second] = p;
    }
  }
  return kept;
}

// Does not look at the version, because keepInstalledAgent uses it to find the package of the
// version already installed, which findInstanceByProduct would reject as not newer.
bool fitsProduct(const OtaInstance& p, const std::string& key, const common::ProductInfo& installed,
                 const std::string& pkgFormat) {
  if (p.Meta_.Type != key && p.PackageName.find(key) == std::string::npos) return false;
  if (helpers::PackageFormatOf(p.Meta_.Media_.MediaLink) != pkgFormat) return false;
  const auto& platforms =
      p.Meta_.Media_.SupportedPlatforms.empty() ? p.Meta_.SupportedPlatforms : p.Meta_.Media_.SupportedPlatforms;
  return std::any_of(platforms.begin(), platforms.end(), [&](const SupportedPlatform& sp) {
    // One and the same entry must list both the OS type and the architecture; a type from one
    // entry and an architecture from another do not add up to a match.
    return contains(sp.Types, installed.OsType) && contains(sp.Architectures, installed.OsPlatform);
  });
}

std::optional<common::UpdateInstance> findInstanceByProduct(const OtaInstance& p, const std::string& key,
                                                            const common::ProductInfo& installed,
                                                            const std::string& pkgFormat,
                                                            const agent::logger::LoggerPtr& log) {
  if (p.Meta_.Type != key && p.PackageName.find(key) == std::string::npos) return std::nullopt;
  const auto& platforms =
      p.Meta_.Media_.SupportedPlatforms.empty() ? p.Meta_.SupportedPlatforms : p.Meta_.Media_.SupportedPlatforms;
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& sp : platforms) {
    if (!contains(sp.Types, installed.OsType) || !contains(sp.Architectures, installed.OsPlatform)) continue;
    if (helpers::PackageFormatOf(p.Meta_.Media_.MediaLink) != pkgFormat) continue;
    log->Debug().Msgf(
        "Найдено обновление нужного формата под нужную ОС и архитектуру для {}. Версия установленная: {} обновления: {}",
        upper, installed.Version, p.VersionName);
    // Strictly newer only: with 1.4 installed, an offer of 1.4 or 1.3 yields nullopt.
    if (helpers::CompareVersions(installed.Version, p.VersionName) == -1) {
      common::UpdateInstance u;
      u.Package = p.PackageName;
      u.VersionName = p.VersionName;
      u.Datetime = agent::runtime::FormatRFC3339Local(p.CreatedAt);
      u.Changelog = p.Changelog;
      u.Meta = {p.Meta_.Media_.MediaLink, p.Meta_.Media_.Size, p.Meta_.Media_.Md5Hash};
      return u;
    }
  }
  return std::nullopt;
}

// Goes through the packages in listing order until both products are flagged. A flagged product
// takes no further packages, so the first successful one wins.
void UpdaterLogic::addUpdatesToList(const std::vector<OtaInstance>& kept) {
  for (const auto& p : kept) {
    if (gotUpdates_.QORA.Flag && gotUpdates_.Updater.Flag) return;
    const std::string first = p.PackageName.substr(0, p.PackageName.find(' '));
    std::string key;
    Update* upd = nullptr;
    if (first.find(kAgentKey) != std::string::npos && !gotUpdates_.QORA.Flag) {
      key = kAgentKey;
      upd = &gotUpdates_.QORA;
    } else if (first.find(kUpdaterKey) != std::string::npos && !gotUpdates_.Updater.Flag) {
      key = kUpdaterKey;
      upd = &gotUpdates_.Updater;
    } else {
      continue;
    }
    if (key == kAgentKey && agentSkipped_) continue;
    auto info = products_.find(key);
    if (info == products_.end()) continue;
    auto inst = findInstanceByProduct(p, key, info->second, pkgFormat_, log_);
    if (!inst) continue;
    // Comes after the match, since it needs the offered version, and before keepInstalledAgent, so
    // a version that was rolled back causes no copying or downloading.
    if (key == kAgentKey && skipFailedAgent(*inst)) continue;
    log_->Debug().Msgf("Нашли обновление на сервере для {} - {}", key, inst->VersionName);
    // Before the download: a new package of the same file name would replace the old one.
    if (key == kAgentKey) keepInstalledAgent();
    // An error leaves the product unflagged, so a later package of it may still be tried.
    (void)checkDownloadUpdate(*inst, *upd);
  }
}

}  // namespace updater::logic
