#include <atomic>

#include <gtest/gtest.h>

#include "agent/internal/commonerrors/custom_error.h"
#include "agent/internal/softstats/software.h"
#include "agent/internal/softstats/testdata/fixture.h"

using namespace agent;
using namespace agent::softstats;
using namespace agent::softstats::testing;
using namespace std::chrono_literals;


TEST(Software, ReportsFixtureDeviceAndCachesForItsDuration) {
  // Held by pointer so that the tools can be removed in the middle of the test while the Software
  // object lives on.
  auto bin = std::make_unique<ToolBin>(std::initializer_list<std::string>{"dpkg", "dpkg-query"});
  auto [log, sink] = CaptureLogger();
  auto clock = std::make_shared<runtime::ManualTime>();
  Software sw(runtime::Context::Background(), log, 30min, {utils::Host{kDevice, bin->path()}, clock});

  auto os = sw.GetInstalledOperationSystem();
  ASSERT_TRUE(os) << os.error().Text();
  EXPECT_EQ(os->Name, "\"Debian GNU/Linux\"");
  EXPECT_EQ(os->Architecture, "x64");  // the fixture's cpuinfo says ARM only in capitals
  auto list = sw.GetInstalledSoftware();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 7u);
  EXPECT_EQ(list->front().Basic.SoftwareName, "foo");

  // The tools are gone, but both reports are still fresh.
  bin.reset();
  clock->Advance(29min);
  auto cachedOs = sw.GetInstalledOperationSystem();
  auto cachedList = sw.GetInstalledSoftware();
  ASSERT_TRUE(cachedOs);
  ASSERT_TRUE(cachedList);
  EXPECT_EQ(*cachedOs, *os);
  EXPECT_EQ(*cachedList, *list);
  // One line per report: the first calls collected without logging a cache hit, and only the
  // second calls were served from the cache.
  EXPECT_EQ(sink->Matching("Используем кэшированные данные для GetInstalledOperationSystem. Время кэширования: ").size(), 1u);
  EXPECT_EQ(sink->Matching("Используем кэшированные данные для GetInstalledSoftware. Время кэширования: ").size(), 1u);

  // Expired: collected again, and without tools that fails.
  clock->Advance(1min);
  // 29 plus 1 minutes make the age exactly 30, which no longer counts as less than the duration.
  // Both stamps were taken at the same clock reading, so the operating system report expires at
  // this moment too.
  auto expired = sw.GetInstalledSoftware();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "error 1005: Ошибка получения статистики: [extends: no suitable package manager found]");
  EXPECT_FALSE(sw.GetInstalledOperationSystem());
}

TEST(Software, FailuresAreCodedAndNotCached) {
  auto [log, sink] = CaptureLogger();
  TempDir empty;
  ToolBin bin{"dpkg", "dpkg-query"};
  // With no tools on this search path, no package manager can be chosen, so the call fails before
  // any report is read.
  utils::Host host{empty.str(), "/nonexistent"};
  Software sw(runtime::Context::Background(), log, 30min, {host, nullptr});

  auto os = sw.GetInstalledOperationSystem();
  ASSERT_FALSE(os);
  const auto* coded = commonerrors::AsCustomError(os.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, 1005);

  // A device whose release file is unreadable: the error names it, wrapped in 1005.
  Software broken(runtime::Context::Background(), log, 30min, {utils::Host{empty.str(), bin.path()}, nullptr});
  auto bad = broken.GetInstalledOperationSystem();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error 1005: Ошибка получения статистики: [extends: не удалось получить данные из "
                                "/etc/os-release: open " + empty.str() + "/etc/os-release: no such file or directory]");
  // Listing still works there (the stand-in's packages, no file lists to find executables in),
  // and the failed OS read was not cached.
  auto list = broken.GetInstalledSoftware();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 7u);
  EXPECT_EQ(list->front().Executable, models::ExecutableInfo{});
  empty.write("etc/os-release", "NAME=later\n");
  empty.write("proc/cpuinfo", "arm\n");
  empty.write("proc/version", "v\n");
  // Asked on the same object that failed above: a stored failure would come back here, while a
  // fresh read finds the files just written.
  auto later = broken.GetInstalledOperationSystem();
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->Name, "later");
}

TEST(Software, CancelledContextFailsTheListing) {
  ToolBin bin{"dpkg", "dpkg-query"};
  auto [log, sink] = CaptureLogger();
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  // The tools are present, so the failure can only stem from the context, which was cancelled
  // before the object was built.
  Software sw(ctx, log, 30min, {utils::Host{kDevice, bin.path()}, nullptr});
  auto list = sw.GetInstalledSoftware();
  ASSERT_FALSE(list);
  // The cause must stay recognisable through the 1005 wrapper, not just appear in its text.
  EXPECT_TRUE(list.error().Is(runtime::ErrCanceled()));
  EXPECT_EQ(list.error().Text(), "error 1005: Ошибка получения статистики: [extends: context canceled]");
}
