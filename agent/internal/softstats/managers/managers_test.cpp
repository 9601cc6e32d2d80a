/*
 * Exercises the managers against a fixture device root, with commands taken from small tool
 * directories, and the operating-system reader against temporary roots. Expected records are built
 * by pkg and compared whole, while a captured log shows which failures were reported and which
 * were passed over silently. The cases cover full listings by dpkg and apt, single executable
 * lookups, failing or missing commands, cancellation, an overlong line and the choice of manager.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/internal/softstats/managers/managers.h"
#include "agent/internal/softstats/testdata/fixture.h"

using namespace agent;
using namespace agent::softstats;
using namespace agent::softstats::testing;

namespace {

// Files come from the fixture root while commands are looked up in the tool directory, so a test
// controls the two independently.
utils::Host deviceHost(const ToolBin& bin) { return utils::Host{kDevice, bin.path()}; }

const std::string kFooHash = "16b332d07fb8c6a6387b4007f4a35c8cb92439a9d8790de7b9e7ac9208e4cc30";
const std::string kSshdHash = "f3baf5f46f9981ebfd8cbf0af389d3a421d9e03f110c2c8df873aae6f3c23ea8";

// The identifier comes from the same function the managers call, so these comparisons cannot
// reveal a change in the hash; the Models test pins that with a fixed digest.
models::SoftwareInfo pkg(std::string name, std::string version, std::string publisher, std::string section,
                         models::ExecutableInfo exe, std::string pid) {
  models::SoftwareInfo s;
  s.Basic = {models::generateSoftwareHash(name, version), name, version, publisher, section, ""};
  s.Executable = std::move(exe);
  s.Process.ProcessID = std::move(pid);
  return s;
}

// Used for a directory, whose size depends on the file system and so cannot be written down as a
// constant.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_size;
}

}  // namespace

// The hashed text is "a1": name first, version second, nothing between them.
TEST(Models, SoftwareHashOfNameThenVersion) {
  EXPECT_EQ(models::generateSoftwareHash("a", "1"), "f55ff16f66f43360266b95db6f8fec01d76031054306ae4a4b380598f6cfd114");
}

TEST(OperatingSystem, ReadsReleaseCpuAndVersion) {
  struct Case {
    std::string name;
    std::string osRelease;  // "-" leaves the file out
    // "-" leaves the file out here and for version as well.
    std::string cpuinfo;
    std::string version;
    // Values are listed as type, name, version, build number, architecture. The first case expects
    // "x64" because its cpuinfo has only upper-case "ARM" and the search is case-sensitive.
    models::OsInfo want;
    std::string error;  // the root path is appended where "@" stands
  } cases[] = {
      {"quotes kept, derived keys ignored, later lines win",
       "PRETTY_NAME=\"Pretty\"\nNAME=\"First\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "model name\t: ARMv7 Processor rev 10 (v7l)\n", "Linux version 5.10\n",
       {"Linux", "\"Debian GNU/Linux\"", "\"12 (bookworm)\"", "Linux version 5.10\n", "x64"}, ""},
      {"lower-case arm anywhere gives arm64", "NAME=n\n", "CPU architecture: 7\nhardware : armv7l\n", "v",
       {"Linux", "n", "", "v", "arm64"}, ""},
      {"architecture from the release file skips cpuinfo", "ARCHITECTURE=armhf\r\n", "-", "v",
       {"Linux", "", "", "v", "armhf\r"}, ""},
      {"no release file", "-", "arm", "v", {}, "не удалось получить данные из /etc/os-release: open @/etc/os-release: no such file or directory"},
      {"no cpuinfo", "NAME=n\n", "-", "v", {}, "не удалось получить архитектуру: open @/proc/cpuinfo: no such file or directory"},
      {"no version", "NAME=n\n", "arm", "-", {}, "не удалось получить версию сборки: open @/proc/version: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.osRelease != "-") root.write("etc/os-release", c.osRelease);
    if (c.cpuinfo != "-") root.write("proc/cpuinfo", c.cpuinfo);
    if (c.version != "-") root.write("proc/version", c.version);
    auto [log, sink] = CaptureLogger();
    // The search path does not exist, which shows that reading these facts needs no command.
    managers::DpkgManager m(runtime::Context::Background(), log, utils::Host{root.str(), "/nonexistent"});
    auto got = m.GetInstalledOperationSystem();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      std::string want = c.error;
      // Each case gets its own temporary root, so the path in the error text is known only now.
      want.replace(want.find('@'), 1, root.str());
      EXPECT_EQ(got.error().Text(), want) << c.name;
    }
  }
}

TEST(Dpkg, ListsFixtureDevicePackages) {
  ToolBin bin{"dpkg", "dpkg-query"};
  auto [log, sink] = CaptureLogger();
  managers::DpkgManager m(runtime::Context::Background(), log, deviceHost(bin));
  auto got = m.GetInstalledSoftware();
  ASSERT_TRUE(got) << got.error().Text();

  // The entries "gone" and "dirpkg" differ in how far the lookup gets. For "gone" stat fails,
  // leaving only the path; for "dirpkg" stat succeeds, so size and name are set and only the hash
  // is empty.
  const std::string dir = kDevice + "/usr/bin/dirpkg";
  std::vector<models::SoftwareInfo> want = {
      pkg("foo", "1.0", "Jane <jane@example.com>", "utils", {"", 11, "/usr/bin/foo", "foo", kFooHash}, "100"),
      // "broken|1.0|three parts" has three parts and is skipped.
      pkg("libbar", "2.0", "Bar & Co <bar@example.com>", "libs", {}, ""),
      pkg("ssh", "1:9.2p1-2", "Debian OpenSSH Maintainers <ssh@example.com>", "net",
          {"", 12, "/usr/sbin/sshd", "sshd", kSshdHash}, "9"),
      // Installed for two architectures: the name alone is ambiguous.
      pkg("multi", "3.1", "Multi Arch", "misc", {}, ""),
      pkg("gone", "0.1", "Nobody", "misc", {"", 0, "/usr/bin/gone", "", ""}, ""),
      pkg("dirpkg", "0.2", "Dir Owner", "misc", {"", sizeOf(dir), "/usr/bin/dirpkg", "dirpkg", ""}, ""),
      pkg("pos-cash-register-service", "4.5.6", "POS Vendor", "pos", {}, "200"),
  };
  // Must be fatal: the loop below indexes the result by the expected size and would run past the
  // end of a shorter list.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << want[i].Basic.SoftwareName;

  // Only the two file failures are logged; packages without an executable log nothing.
  auto errors = sink->Matching("\"level\":\"error\"");
  // The messages follow listing order, "gone" before "dirpkg". The check is fatal because both
  // elements are indexed next.
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(sink->Lines());
  EXPECT_NE(errors[0].find("Ошибка доступа к файлу /usr/bin/gone: stat " + kDevice +
                           "/usr/bin/gone: no such file or directory"),
            std::string::npos);
  EXPECT_NE(errors[1].find("Ошибка при вычислении хэша файла /usr/bin/dirpkg: read " + dir + ": is a directory"),
            std::string::npos);
}

// No collection is open here, so every call builds its own index and the results do not depend on
// the order of the calls.
TEST(Dpkg, ExecutableLookupOutsideAListing) {
  ToolBin bin{"dpkg-query"};
  auto [log, sink] = CaptureLogger();
  managers::DpkgManager m(runtime::Context::Background(), log, deviceHost(bin));
  EXPECT_EQ(m.GetExecutableInfo("ssh").Path, "/usr/sbin/sshd");  // first listed, not first by prefix
  EXPECT_EQ(m.GetExecutableInfo("foo").Hash, kFooHash);
  EXPECT_EQ(m.GetExecutableInfo("libbar"), models::ExecutableInfo{});
  EXPECT_EQ(m.GetExecutableInfo("libbar:armhf"), models::ExecutableInfo{});
  // The name with its architecture matches one list file exactly, whereas the bare "multi" is
  // ambiguous and finds none in the listing test.
  EXPECT_EQ(m.GetExecutableInfo("multi:arm64").Path, "/usr/bin/multi");
  EXPECT_EQ(m.GetExecutableInfo("absent"), models::ExecutableInfo{});

  // Without dpkg-query on the search path there is no file list, whatever the database holds.
  ToolBin none{"apt"};
  managers::DpkgManager bare(runtime::Context::Background(), log, deviceHost(none));
  EXPECT_EQ(bare.GetExecutableInfo("foo"), models::ExecutableInfo{});
}

// Covers a command that runs and exits with a non-zero status, and one that is not on the search
// path. Both come back as an error with the same prefix, never as an empty list.
TEST(Dpkg, QueryFailure) {
  TempDir bin;
  bin.write("dpkg-query", "#!/bin/sh\nexit 2\n", true);
  auto [log, sink] = CaptureLogger();
  managers::DpkgManager m(runtime::Context::Background(), log, utils::Host{kDevice, bin.str()});
  auto got = m.GetInstalledSoftware();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "ошибка выполнения команды dpkg-query: exit status 2");

  managers::DpkgManager missing(runtime::Context::Background(), log, utils::Host{kDevice, "/nonexistent"});
  EXPECT_EQ(missing.GetInstalledSoftware().error().Text(),
            "ошибка выполнения команды dpkg-query: exec: \"dpkg-query\": executable file not found in $PATH");
}

TEST(Dpkg, StopsAfterThePackageDuringWhichTheContextEnded) {
  ToolBin bin{"dpkg", "dpkg-query"};
  auto [log, sink] = CaptureLogger();
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Canceled before the listing starts. The query still runs, since RunCommand is not given the
  // context, and the first package is described in full before the loop looks at the context;
  // hence exactly one cancellation message.
  cancel();
  managers::DpkgManager m(ctx, log, deviceHost(bin));
  auto got = m.GetInstalledSoftware();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(runtime::ErrCanceled()));
  EXPECT_EQ(sink->Matching("Контекст отменен при выполнении GetInstalledSoftware").size(), 1u);
  // The loop ended with the first package: the failing files further down were never looked at.
  EXPECT_TRUE(sink->Matching("Ошибка доступа к файлу").empty());
}

TEST(Apt, ListsInstalledPackagesWithDetails) {
  // The apt manager needs dpkg-query as well: without it the packages would be listed but with
  // empty executable records.
  ToolBin bin{"apt", "dpkg-query"};
  auto [log, sink] = CaptureLogger();
  managers::AptManager m(runtime::Context::Background(), log, deviceHost(bin));
  auto got = m.GetInstalledSoftware();
  ASSERT_TRUE(got) << got.error().Text();
  // The one logged error belongs to "missing": its "apt show" fails, yet it stays in the list with
  // name and version only. "ssh" has a section but no maintainer in its details.
  std::vector<models::SoftwareInfo> want = {
      pkg("foo", "1.0", "Jane <jane@example.com>", "utils", {"", 11, "/usr/bin/foo", "foo", kFooHash}, "100"),
      pkg("ssh", "1:9.2p1-2", "", "net-override", {"", 12, "/usr/sbin/sshd", "sshd", kSshdHash}, "9"),
      pkg("missing", "0.9", "", "", {}, ""),
  };
  EXPECT_EQ(*got, want);
  auto errors = sink->Matching("\"level\":\"error\"");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Ошибка выполнения команды: exit status 100"), std::string::npos);
}

TEST(Apt, ListingTooLongToRead) {
  TempDir bin;
  // The script prints one good line and then one of 70000 characters. It exits with 1 for anything
  // but "list", so the details of "foo" fail too, which is only logged and does not end the
  // listing.
  bin.write("apt",
            "#!/bin/sh\n[ \"$1\" = list ] || exit 1\necho 'foo/stable 1.0 armhf'\nhead -c 70000 /dev/zero | tr '\\0' x\necho\n",
            true);
  auto [log, sink] = CaptureLogger();
  managers::AptManager m(runtime::Context::Background(), log, utils::Host{kDevice, bin.str()});
  auto got = m.GetInstalledSoftware();
  // The result is an error although "foo" had been read before the long line. The dpkg manager
  // differs here: it returns the packages read so far.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "bufio.Scanner: token too long");
  EXPECT_EQ(sink->Matching("Ошибка при чтении вывода команды apt: bufio.Scanner: token too long").size(), 1u);

  managers::AptManager missing(runtime::Context::Background(), log, utils::Host{kDevice, "/nonexistent"});
  EXPECT_EQ(missing.GetInstalledSoftware().error().Text(),
            "ошибка выполнения команды apt: exec: \"apt\": executable file not found in $PATH");
}

TEST(NewPackageManager, PrefersDpkgThenApt) {
  auto log = logger::Logger::New({logger::Logger::WithSink(logger::DiscardSink())});
  auto ctx = runtime::Context::Background();
  // The last directory holds dpkg-query alone, which does not count as having dpkg.
  ToolBin both{"dpkg", "apt"}, aptOnly{"apt"}, neither{"dpkg-query"};
  auto d = managers::NewPackageManager(ctx, log, deviceHost(both));
  ASSERT_TRUE(d);
  // The factory returns the base type, so the cast is what tells which manager was chosen.
  EXPECT_NE(dynamic_cast<managers::DpkgManager*>(d->get()), nullptr);
  auto a = managers::NewPackageManager(ctx, log, deviceHost(aptOnly));
  ASSERT_TRUE(a);
  EXPECT_NE(dynamic_cast<managers::AptManager*>(a->get()), nullptr);
  auto n = managers::NewPackageManager(ctx, log, deviceHost(neither));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "no suitable package manager found");
}
