// Fuzz target: the OTA server's package list as the updater decodes it, then reduced and matched
// as every check does.

#include <cstdint>
#include <set>
#include <string_view>

#include "updater/internal/client/rest/otaclient/client.h"
#include "updater/internal/logic/logic.h"
#include "updater/pkg/helpers/packages.h"
#include "updater/pkg/helpers/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace updater;
  // The bytes go in unchanged, and a refused input is a normal outcome that ends the run; the
  // traps below test what must hold for each accepted list.
  auto list = otaclient::DecodeOtaInstances(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  static auto log = agent::logger::Logger::New({agent::logger::Logger::WithDisablePrint(true)});
  auto kept = logic::filterUpdates(list->Data, log);
  // Filtering may drop entries but must not add any.
  if (kept.size() > list->Data.size()) __builtin_trap();
  std::set<std::string> keys;
  for (const auto& p : kept) {
    if (!keys.insert(logic::generateKey(p)).second) __builtin_trap();  // one package per kind
    for (const char* key : {logic::kAgentKey, logic::kUpdaterKey}) {
      for (const char* format : {"deb", "rpm"}) {
        common::ProductInfo installed{"", "linux", common::BuildArchitecture(), "0.2.2.0"};
        auto u = logic::findInstanceByProduct(p, key, installed, format, log);
        if (!u) continue;
        // Only -1 passes, so an offered package must compare as newer than the installed version;
        // an offer of the same version would stop the run.
        if (helpers::CompareVersions(installed.Version, u->VersionName) != -1) __builtin_trap();
        // The format is taken from the download address, so an rpm offered to a deb system is
        // caught here.
        if (helpers::PackageFormatOf(u->Meta.URL) != format) __builtin_trap();
      }
    }
  }
  return 0;
}
