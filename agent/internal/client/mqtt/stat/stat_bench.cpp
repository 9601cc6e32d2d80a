// The static payload's application list on this machine, built the straightforward way (one
// dpkg-query -L and one process listing per package) and the way the collector does it. Prints
// both times and whether "list_apps_info" is identical, then runs both as benchmarks.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/client/mqtt/stat/stat.h"
#include "agent/internal/hardstats/hardstats.h"
#include "agent/internal/softstats/models/software.h"
#include "agent/internal/softstats/software.h"
#include "agent/internal/softstats/utils/command.h"
#include "agent/internal/softstats/utils/hash.h"
#include "agent/internal/softstats/utils/process.h"
#include "agent/pkg/runtime/text.h"

using namespace agent;
using namespace agent::softstats;

namespace {

// ---- The reference: every package costs a child process and a full process listing ----

models::ExecutableInfo legacyExecutableInfo(const utils::Host& host, const logger::LoggerPtr& log,
                                            const std::string& name) {
  // Fields are filled step by step, and each early return hands back what is known so far: nothing
  // when dpkg-query fails or lists no matching path, only Path when stat fails, and everything but
  // Hash when hashing fails.
  models::ExecutableInfo info;
  auto out = utils::RunCommand(host, "dpkg-query", {"-L", name});
  if (!out) return info;
  std::string path;
  // The callback returns false to stop at the first matching path, so the order of dpkg-query's
  // listing decides which file stands for the package.
  const bool ok = utils::ScanLines(*out, [&](std::string_view line) {
    // The prefix has to start the line, so "/usr/local/bin/x" is passed over. substr clamps its
    // length, which makes lines shorter than the prefix compare unequal instead of reading past
    // the end.
    for (std::string_view prefix : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
      if (line.substr(0, prefix.size()) == prefix) {
        path = std::string(line);
        return false;
      }
    }
    return true;
  });
  if (!ok || path.empty()) return info;
  info.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log->Error().Msgf("Ошибка доступа к файлу {}: {}", path, utils::PathErrorText("stat", path, errno));
    return info;
  }
  info.Size = st.st_size;
  // The path matched one of the prefixes above, so it contains a slash: "/usr/bin/foo" gives
  // "foo".
  info.Name = path.substr(path.find_last_of('/') + 1);
  if (auto h = utils::CalculateFileHash(path)) {
    info.Hash = *h;
  } else {
    log->Error().Msgf("Ошибка при вычислении хэша файла {}: {}", path, h.error().Text());
  }
  return info;
}

std::vector<models::SoftwareInfo> legacyInstalledSoftware(const logger::LoggerPtr& log) {
  utils::Host host;
  std::vector<models::SoftwareInfo> list;
  // The "|" after Section closes the record, so a normal line splits into five parts, the last one
  // empty.
  auto out = utils::RunCommand(host, "dpkg-query", {"-W", "-f=${Package}|${Version}|${Maintainer}|${Section}|\n"});
  if (!out) return list;
  utils::ScanLines(*out, [&](std::string_view line) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty fields are kept to hold positions steady: "foo|1.0||misc|" becomes "foo", "1.0", "",
    // "misc", "", and the section is still parts[3].
    for (;;) {
      size_t p = line.find('|', start);
      parts.emplace_back(line.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    // Returning true only skips this line; false would end the whole scan.
    if (parts.size() < 4) return true;
    models::SoftwareInfo s;
    s.Basic = {models::generateSoftwareHash(parts[0], parts[1]), parts[0], parts[1], parts[2], parts[3], ""};
    s.Executable = legacyExecutableInfo(host, log, parts[0]);
    // The process is looked up by package name, not by the executable found above. No match leaves
    // an empty process id.
    auto pid = utils::FindProcessByName(parts[0], host);
    s.Process.ProcessID = pid ? *pid : "";
    list.push_back(std::move(s));
    return true;
  });
  return list;
}

// A new Software object is built on every call, so nothing held in it carries over from one
// measured pass to the next. A failed collection becomes an empty list, which main then shows as a
// package count of 0.
std::vector<models::SoftwareInfo> collectorInstalledSoftware(const logger::LoggerPtr& log) {
  Software sw(runtime::Context::Background(), log, std::chrono::minutes(30));
  auto list = sw.GetInstalledSoftware();
  return list ? *list : std::vector<models::SoftwareInfo>{};
}

// Both lists are compared in this serialised form, so the order of entries and keys counts, but
// only for the fields AppListOf exports. main compares executables and processes separately.
std::string appsJSON(const std::vector<models::SoftwareInfo>& sw) {
  nlohmann::ordered_json j = client::mqtt::stat::AppListOf(sw);
  return runtime::MarshalJSON(j);
}

logger::LoggerPtr quietLogger() { return logger::Logger::New({logger::Logger::WithSink(logger::DiscardSink())}); }

// steady_clock is used because a change of the system time during a long pass would distort the
// result.
template <class F>
double secondsOf(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AppListStraightforward(benchmark::State& state) {
  auto log = quietLogger();
  for (auto _ : state) benchmark::DoNotOptimize(appsJSON(legacyInstalledSoftware(log)));
}
// One fixed iteration, since each pass starts child processes for every package; the collector
// benchmark below repeats until it has filled its two seconds.
BENCHMARK(BM_AppListStraightforward)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AppListCollector(benchmark::State& state) {
  auto log = quietLogger();
  for (auto _ : state) benchmark::DoNotOptimize(appsJSON(collectorInstalledSoftware(log)));
}
BENCHMARK(BM_AppListCollector)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole static payload as the sender builds it, every source collected afresh.
std::string staticPayload(const logger::LoggerPtr& log) {
  // The lambdas in src refer to this local by reference, so src must not be used after the
  // function returns.
  hardstats::Hardware hw(log);
  client::mqtt::stat::Sources src;
  src.InstalledHardware = [&] { return hw.GetInstalledHardware(); };
  src.DynamicHardware = [&] { return hw.GetDynamicHardwareStat(); };
  src.Time = runtime::SystemTime();
  auto out = client::mqtt::stat::GetStaticData(runtime::Context::Background(), "auid", "appuid", log, src);
  return out ? *out : std::string();
}

void BM_StaticPayload(benchmark::State& state) {
  auto log = quietLogger();
  for (auto _ : state) benchmark::DoNotOptimize(staticPayload(log));
}
BENCHMARK(BM_StaticPayload)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The comparison runs once before the benchmarks, and its result decides the exit code, so the
// program can also serve as a check.
int main(int argc, char** argv) {
  auto log = quietLogger();
  std::vector<models::SoftwareInfo> legacy, ours;
  const double legacySec = secondsOf([&] { legacy = legacyInstalledSoftware(log); });
  const double oursSec = secondsOf([&] { ours = collectorInstalledSoftware(log); });
  const bool identical = appsJSON(legacy) == appsJSON(ours);
  size_t sameExecutables = 0, samePids = 0;
  // Records are paired by position up to the shorter list. One package missing from the middle of
  // a list shifts every later pair and lowers both counts.
  for (size_t i = 0; i < legacy.size() && i < ours.size(); ++i) {
    sameExecutables += legacy[i].Executable == ours[i].Executable;
    samePids += legacy[i].Process == ours[i].Process;
    // Processes may start or end between the two timed passes, so a differing id is printed for
    // inspection; the exit code looks at the JSON comparison alone.
    if (!(legacy[i].Process == ours[i].Process)) {
      std::printf("process of %s: %s (straightforward) / %s (collector)\n", legacy[i].Basic.SoftwareName.c_str(),
                  legacy[i].Process.ProcessID.c_str(), ours[i].Process.ProcessID.c_str());
    }
  }
  std::printf("packages: %zu (straightforward) / %zu (collector)\n", legacy.size(), ours.size());
  std::printf("straightforward: %.3f s, collector: %.3f s, speed-up: %.1fx\n", legacySec, oursSec,
              oursSec > 0 ? legacySec / oursSec : 0.0);
  std::printf("list_apps_info identical: %s\n", identical ? "yes" : "NO");
  const double payloadSec = secondsOf([&] { benchmark::DoNotOptimize(staticPayload(log)); });
  std::printf("whole static payload (ours): %.3f s; the straightforward payload costs at least its list: %.3f s\n",
              payloadSec, legacySec);
  std::printf("same executable records: %zu/%zu, same process ids: %zu/%zu\n", sameExecutables, legacy.size(),
              samePids, legacy.size());
  // Flushed here so the report is already out if a benchmark run ends abnormally.
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv; anything left over ends the program with
  // 1 before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return identical ? 0 : 1;
}
