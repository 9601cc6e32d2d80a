#include "agent/pkg/logger/capture_sink.h"
#include "agent/internal/hardstats/hardstats.h"

#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/hardstats/sources.h"
#include "agent/pkg/runtime/text.h"
#include "tests/support/test_support.h"

namespace agent::hardstats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const fs::path kTestdata = fs::path(QOR_SOURCE_DIR) / "agent/internal/hardstats/testdata";

using logger::CaptureSink;

std::string readAll(const fs::path& p) { return tests::support::ReadFile(p); }

// ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
// caller goes on with its next line.
void writeFile(const fs::path& p, const std::string& content) { ASSERT_TRUE(tests::support::WriteFile(p, content)) << p; }

std::vector<uint8_t> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Sixteen-byte form of an IPv4 address: ten zero bytes, two 0xff bytes, then the address. The code
// under test must print it like the four-byte form.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Each group is stored high byte first, so 0xfe80 becomes the bytes 0xfe, 0x80. A sixteen-byte
// address needs eight groups; the count is not checked here.
std::vector<uint8_t> v6(std::initializer_list<uint16_t> groups) {
  std::vector<uint8_t> out;
  for (uint16_t g : groups) {
    out.push_back(static_cast<uint8_t>(g >> 8));
    out.push_back(static_cast<uint8_t>(g & 0xff));
  }
  return out;
}

// The stand-in ip on PATH for the whole binary.
class StandInIp : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string path = (kTestdata / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
};
// Registration happens during static initialisation, before the tests start. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kStandInIp = ::testing::AddGlobalTestEnvironment(new StandInIp);

// A copy of testdata/root with the links, directories and device nodes that git does not keep.
class FixtureTree : public ::testing::Test {
 protected:
  // Runs before each test, so a test may delete or rewrite files in its own copy without touching
  // testdata. Directories come first because the files and links below are placed inside them.
  void SetUp() override {
    root_ = tmp_ / "root";
    fs::copy(kTestdata / "root", root_, fs::copy_options::recursive);
    ipLog_ = tmp_ / "ip.log";
    // Child processes inherit the variable; it names the file in which the ip calls of this test
    // are recorded.
    setenv("IP_LOG", ipLog_.c_str(), 1);

    for (const char* d : {"data", "boot", "pool", "mnt/with space", "none", "run", "sys/class/hidraw/hidraw2",
                          "dev/pts", "dev/ttyUSB9", "sys/bus/usb-serial", "sys/bus/amba", "sys/dev/block",
                          "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0", "sys/devices/platform/fe201000.serial",
                          "sys/class/tty/ttyUSB0", "sys/class/tty/ttyAMA0", "dev/mapper"}) {
      fs::create_directories(root_ / d);
    }
    // The link below resolves to this file, so /dev/mapper/vg-data is expected to be reported as
    // /dev/dm-0. The target has to exist because the reader resolves it with realpath.
    writeFile(root_ / "dev/dm-0", "");
    fs::create_symlink("../dm-0", root_ / "dev/mapper/vg-data");
    // Only the text of this link is read. Its last part gives /dev/mmcblk0p2 for device number
    // 179:2, so the target may be missing.
    fs::create_symlink("../../devices/platform/mmc/mmcblk0p2", root_ / "sys/dev/block/179:2");

    // Serial ports: a USB adapter, an on-board UART, a ttyS that answers (a pty), one that is
    // no terminal at all, and names that do not match.
    for (const char* f : {"dev/ttyUSB0", "dev/ttyAMA0", "dev/ttyS3", "dev/console", "dev/ttyprintk"}) {
      writeFile(root_ / f, "");
    }
    // The master side stays open until TearDown; closing it earlier would hang up the slave and
    // the port would no longer answer. O_NOCTTY keeps the terminal from becoming the controlling
    // one of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname gives the slave's real path outside the tree, so opening dev/ttyS1234 reaches a
    // working terminal. The slave can be opened only after it has been unlocked.
    fs::create_symlink(ptsname(master_), root_ / "dev/ttyS1234");
    // The links mirror sysfs: device leads from the tty class entry to the hardware directory, and
    // subsystem leads from there to the bus, usb-serial for the adapter and amba for the on-board
    // UART.
    fs::create_symlink(root_ / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0", root_ / "sys/class/tty/ttyUSB0/device");
    fs::create_symlink(root_ / "sys/bus/usb-serial", root_ / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/subsystem");
    fs::create_symlink(root_ / "sys/devices/platform/fe201000.serial", root_ / "sys/class/tty/ttyAMA0/device");
    fs::create_symlink(root_ / "sys/bus/amba", root_ / "sys/devices/platform/fe201000.serial/subsystem");
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when master_ may still be -1.
    if (master_ >= 0) close(master_);
    unsetenv("IP_LOG");
  }

  // Three shapes of interface: lo with a four-byte address and no MAC, eth0 with a mapped IPv4 and
  // an IPv6 address, and wlan0 whose address query fails. The last must still be listed, only
  // without addresses.
  static InterfaceLister fakeInterfaces() {
    return [] {
      std::vector<SystemInterface> out(3);
      out[0].Name = "lo";
      out[0].Addrs = std::vector<InterfaceAddr>{{v4(127, 0, 0, 1), v4(255, 0, 0, 0)}};
      out[1].Name = "eth0";
      out[1].HardwareAddr = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
      out[1].Addrs = std::vector<InterfaceAddr>{
          {mapped(192, 168, 1, 10), v4(255, 255, 255, 0)},
          {v6({0xfe80, 0, 0, 0, 0x42, 0xacff, 0xfe11, 2}), v6({0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0})}};
      out[2].Name = "wlan0";
      out[2].HardwareAddr = {0x02, 0, 0, 0, 0, 0x01};
      out[2].Addrs = tl::unexpected(runtime::Error("no addresses"));
      return runtime::Result<std::vector<SystemInterface>>(std::move(out));
    };
  }

  // The constructor already takes a CPU reading, so proc/stat must hold the starting values before
  // this call. The clock, sink and tree remain within reach of the test, which can change them
  // afterwards.
  std::unique_ptr<Hardware> collector(InterfaceLister lister = fakeInterfaces()) {
    Hardware::Options o;
    o.Root = root_.string();
    o.Time = clock_;
    o.ListInterfaces = std::move(lister);
    return std::make_unique<Hardware>(log_, std::move(o));
  }

  // Computes the size in MiB from the same statvfs fields as the code under test. The mount points
  // in the tree are ordinary directories on one file system, so one figure serves for the reported
  // devices.
  MemoryInfo fixtureDiskSize() const {
    struct statvfs st {};
    EXPECT_EQ(statvfs(root_.c_str(), &st), 0);
    return {(uint64_t(st.f_blocks) * st.f_frsize) >> 20, (uint64_t(st.f_bavail) * st.f_frsize) >> 20};
  }

  // The order of declaration matters: dir_ must be constructed before tmp_, which is initialised
  // from its path. root_ and ipLog_ stay empty until SetUp.
  tests::support::TempDir dir_{"hardstats"};
  fs::path tmp_ = dir_.Path(), root_, ipLog_;
  int master_ = -1;
  // Time moves only when a test calls Advance, which makes cache expiry exact without sleeping.
  // Wall and monotonic time are given separately, and the cache message shows both.
  std::shared_ptr<runtime::ManualTime> clock_ = std::make_shared<runtime::ManualTime>(
      std::chrono::system_clock::now(), runtime::MonoTime(std::chrono::hours(1000)));
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Debug messages have to reach the sink as well, since tests count them to tell cache hits from
  // collections.
  logger::LoggerPtr log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
};

// Traffic is in whole MiB, so a smaller count shows as 0. The mapped address comes out as dotted
// text, eth0 gets its gateways per address family, and two neighbours are joined by a line break.
std::vector<NetDevice> expectedNetDevices() {
  const DNS dns{"10.0.0.53", "10.0.0.54"};
  return {
      {"lo", {{"127.0.0.1", "255.0.0.0", dns, "", false}}, "", {2, 0}},
      {"eth0",
       {{"192.168.1.10", "255.255.255.0", dns, "192.168.1.1\n192.168.1.2", true},
        {"fe80::42:acff:fe11:2", "ffff:ffff:ffff:ffff::", dns, "fe80::1", true}},
       "02:42:ac:11:00:02",
       {500, 10}},
      {"wlan0", {}, "02:00:00:00:00:01", {0, 0}},
  };
}

TEST_F(FixtureTree, InstalledSnapshotFromEverySource) {
  auto hw = collector();
  auto res = hw->GetInstalledHardware();
  ASSERT_TRUE(res);
  const HardwareList& hl = **res;

  EXPECT_EQ(hl.HWId, "");
  EXPECT_EQ(hl.CpuModel, "Intel(R) Celeron(R) CPU N3350 @ 1.10GHz");
  EXPECT_EQ(hl.RAM, (MemoryInfo{2000, 500}));  // MemFree, not MemAvailable

  // Pseudo file systems, "none" devices and unreachable mount points are left out; the mapper
  // device and /dev/root are resolved; the escaped blank in a mount point is decoded.
  const MemoryInfo disk = fixtureDiskSize();
  std::vector<std::string> devices;
  for (const auto& [dev, size] : hl.ROM) {
    devices.push_back(dev);
    // Only the total is compared, because free space can change between the two statvfs calls.
    EXPECT_EQ(size.Total, disk.Total) << dev;
  }
  // The map is sorted by device name, so the exact order can be checked.
  EXPECT_THAT(devices, ElementsAre("/dev/dm-0", "/dev/mmcblk0p2", "/dev/sda2", "/dev/sdb1", "tank/pool"));

  // Names are sorted as text, which puts hidraw10 right after hidraw1. hidraw2 is a bare directory
  // without a uevent file and is dropped. Splitting at the first equals sign keeps Barcode=Scanner
  // whole, and an ID that cannot be parsed leaves just its own field empty.
  EXPECT_THAT(hl.HidDevices,
              ElementsAre(UsbDevice{"ELAN Touchscreen", "HID", "/dev/hidraw0", "", "04F3", "2234", "SN-42", ""},
                          UsbDevice{"Two Part Id", "HID", "/dev/hidraw1", "", "", "", "", ""},
                          UsbDevice{"Barcode=Scanner", "HID", "/dev/hidraw10", "", "", "0001", "", ""}));

  EXPECT_THAT(hl.UsbComDevices,
              ElementsAre(UsbDevice{"/dev/ttyUSB0", "VirtualSerial", "", "", "0403", "6001", "A50285BI", ""}));
  // ttyS3 is no terminal and is dropped; ttyS1234 answers but has no sysfs entry.
  EXPECT_THAT(hl.ComDevices, ElementsAre(ComDevice{"/dev/ttyAMA0", "Serial", "", "", "", "", "", ""},
                                         ComDevice{"", "Serial", "", "", "", "", "", ""}));

  EXPECT_EQ(hl.NetDevices, expectedNetDevices());
  // Interfaces appear under NET_ plus their name with the MAC as value; lo keeps its entry
  // although it has no MAC.
  EXPECT_EQ(hl.Components, (std::map<std::string, std::string>{{"cpu", "0"},
                                                                {"NET_eth0", "02:42:ac:11:00:02"},
                                                                {"NET_lo", ""},
                                                                {"NET_wlan0", "02:00:00:00:00:01"}}));
  EXPECT_THAT(sink_->Messages("error"), IsEmpty());
}

TEST_F(FixtureTree, DynamicSnapshotAndCpuLoadWithoutPause) {
  auto hw = collector();  // takes the first CPU reading: 200 busy of 1000
  // The eight counted columns add up to 1300, of which idle and iowait take 1000, so 300 are busy.
  // Against the first reading that is 100 more busy ticks out of 300. The 50 is guest time,
  // already part of user, and must not be added.
  writeFile(root_ / "proc/stat", "cpu  150 0 150 900 100 0 0 0 50 0\n");

  auto res = hw->GetDynamicHardwareStat();
  ASSERT_TRUE(res);
  const HardwareDynamicInfo& d = **res;
  EXPECT_EQ(d.UptimeInSeconds, 12345u);
  EXPECT_EQ(d.CpuLoad, 33u);  // 100 of 300 ticks busy, truncated
  EXPECT_EQ(d.RAM, (MemoryInfo{2000, 500}));
  EXPECT_EQ(d.ROM.size(), 5u);
  EXPECT_EQ(d.NetDevices, expectedNetDevices());

  // Next measurement: no ticks passed, so no value; then an unreadable source: 0 and no log.
  clock_->Advance(30min);
  // The clock had to move by the full cache lifetime first; otherwise the old snapshot with its 33
  // would come back and no new reading would be taken.
  EXPECT_EQ((*hw->GetDynamicHardwareStat())->CpuLoad, 0u);
  fs::remove(root_ / "proc/stat");
  clock_->Advance(30min);
  EXPECT_EQ((*hw->GetDynamicHardwareStat())->CpuLoad, 0u);
  EXPECT_THAT(sink_->Messages("error"), IsEmpty());
}

TEST_F(FixtureTree, SnapshotsAreCachedForThirtyMinutes) {
  auto hw = collector();
  // Both snapshots are held through the whole test, so a new object cannot land at a freed address
  // and look like the old one in the pointer comparisons.
  auto first = *hw->GetInstalledHardware();
  auto dyn = *hw->GetDynamicHardwareStat();
  // A fresh collection writes no debug message; an answer from the cache does.
  EXPECT_THAT(sink_->Messages("debug"), IsEmpty());

  // One second short of the limit, so the next three calls must return the same objects and log
  // one message each.
  clock_->Advance(29min + 59s);
  EXPECT_EQ(*hw->GetInstalledHardware(), first);
  EXPECT_EQ(*hw->GetDynamicHardwareStat(), dyn);
  EXPECT_EQ(*hw->GetInstalledHardware(), first);
  auto debug = sink_->Messages("debug");
  ASSERT_EQ(debug.size(), 3u);
  // The logged time consists of date, time, offset, zone name and a monotonic reading with nine
  // decimals. The pattern checks the form only, because the wall clock starts at the real current
  // time.
  regex_t stamp;
  ASSERT_EQ(regcomp(&stamp,
                    "^Используем кэшированные данные для GetInstalledHardware\\. Время кэширования: "
                    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? [+-][0-9]{4} [^ ]+ "
                    "m=[+-][0-9]+\\.[0-9]{9}$",
                    REG_EXTENDED | REG_NOSUB),
            0);
  EXPECT_EQ(regexec(&stamp, debug[0].c_str(), 0, nullptr, 0), 0) << debug[0];
  regfree(&stamp);
  EXPECT_THAT(debug[1], HasSubstr("GetDynamicHardwareStat. Время кэширования: "));
  EXPECT_EQ(debug[2], debug[0]);  // both name the first collection's time

  clock_->Advance(1s);  // 30 minutes since the collection
  auto second = *hw->GetInstalledHardware();
  // At exactly thirty minutes the entry counts as expired. The debug count stays at 3 because both
  // calls collect anew.
  EXPECT_NE(second, first);
  EXPECT_NE(*hw->GetDynamicHardwareStat(), dyn);
  EXPECT_EQ(sink_->Messages("debug").size(), 3u);
}

TEST_F(FixtureTree, CacheAgeCountsFromTheEndOfTheCollection) {
  // Every collection takes ten minutes here; they must not count against the cache.
  auto hw = collector([this] {
    clock_->Advance(10min);
    return fakeInterfaces()();
  });
  auto first = *hw->GetInstalledHardware();
  clock_->Advance(25min);  // 35 minutes after the request, 25 after the collection ended
  EXPECT_EQ(*hw->GetInstalledHardware(), first);
  // The dynamic snapshot is cached separately. Its first collection runs the lister again, which
  // adds ten more minutes before its own age starts to count.
  auto dyn = *hw->GetDynamicHardwareStat();
  clock_->Advance(25min);
  EXPECT_EQ(*hw->GetDynamicHardwareStat(), dyn);
}

TEST_F(FixtureTree, ConcurrentRequestsShareOneCollection) {
  auto hw = collector();
  // The slots exist before the threads start and each thread writes only its own, so the vector
  // needs no lock. The index is captured by value because the loop changes it.
  std::vector<std::shared_ptr<const HardwareList>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *hw->GetInstalledHardware(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Four requests and three cache messages mean that one thread collected and the other three were
  // served its result.
  EXPECT_EQ(sink_->Messages("debug").size(), 3u);
}

TEST_F(FixtureTree, InterfaceNamesNeverReachAShell) {
  // A shell would end the command at the semicolon and append a line to the ip log. Passed as a
  // plain argument, the whole name stays one string.
  const std::string name = "x;echo pwned>>\"$IP_LOG\"";
  auto hw = collector([&] {
    std::vector<SystemInterface> out(1);
    out[0].Name = name;
    out[0].Addrs = std::vector<InterfaceAddr>{{v4(10, 1, 2, 3), v4(255, 255, 0, 0)}};
    return runtime::Result<std::vector<SystemInterface>>(std::move(out));
  });
  const auto& dev = (*hw->GetInstalledHardware())->NetDevices;
  ASSERT_EQ(dev.size(), 1u);
  ASSERT_EQ(dev[0].IPConfig.size(), 1u);
  EXPECT_EQ(dev[0].IPConfig[0].Gateway, "");
  EXPECT_FALSE(dev[0].IPConfig[0].IsDhcp);
  // ip failing for an unknown interface still leaves the system's name servers, as before.
  EXPECT_EQ(dev[0].IPConfig[0].Dns, (DNS{"10.0.0.53", "10.0.0.54"}));
  // The log holds one argument per line and a -- after each call. One address means one neigh call
  // and one addr call, and both must carry the name unchanged as their last argument.
  EXPECT_EQ(readAll(ipLog_), "-4\nneigh\nshow\ndev\n" + name + "\n--\naddr\nshow\ndev\n" + name + "\n--\n");
}

TEST_F(FixtureTree, FailingSourcesAreLoggedAndLeaveTheirPartEmpty) {
  const fs::path empty = tmp_ / "empty";
  // The root exists but holds nothing, so opening a file under it fails with ENOENT.
  fs::create_directories(empty);
  const std::string r = empty.string();
  Hardware::Options o;
  o.Root = r;
  o.ListInterfaces = [] { return runtime::Result<std::vector<SystemInterface>>(tl::unexpected(runtime::Error("netlink: boom"))); };
  Hardware hw(log_, std::move(o));

  // A snapshot is returned even though its sources failed; the failures show only in the log and
  // in the empty fields.
  auto hl = *hw.GetInstalledHardware();
  EXPECT_TRUE(hl->HidDevices.empty() && hl->UsbComDevices.empty() && hl->ComDevices.empty());
  EXPECT_TRUE(hl->NetDevices.empty() && hl->ROM.empty() && hl->Components.empty());
  EXPECT_EQ(hl->RAM, MemoryInfo{});
  auto d = *hw.GetDynamicHardwareStat();
  EXPECT_EQ(d->UptimeInSeconds, 0u);
  EXPECT_EQ(d->CpuLoad, 0u);
  const std::string enoent = ": no such file or directory";
  // ElementsAre also fixes the order: six messages from the installed snapshot, then four from the
  // dynamic one. The mount error names /proc/self/mounts because that is the last table tried. The
  // missing /proc/stat gives a load of 0 and no message.
  EXPECT_THAT(
      sink_->Messages("error"),
      ElementsAre("Ошибка получения HID устройств open " + r + "/sys/class/hidraw" + enoent,
                  "Ошибка получения COM устройств Error while enumerating devices: open " + r + "/dev" + enoent,
                  "Ошибка получения NET устройств netlink: boom",
                  "Ошибка получения состояния RAM ошибка получения информации об ОЗУ: open " + r + "/proc/meminfo" +
                      enoent,
                  "Ошибка получения состояния ROM ошибка получения списка разделов: open " + r + "/proc/self/mounts" +
                      enoent,
                  "Ошибка получения CPU ошибка получения информации о процессоре: open " + r + "/proc/cpuinfo" +
                      enoent,
                  "ошибка получения информации о времени работы системы: open " + r + "/proc/uptime" + enoent,
                  "ошибка получения состояния RAM: ошибка получения информации об ОЗУ: open " + r + "/proc/meminfo" +
                      enoent,
                  "ошибка получения состояния ROM: ошибка получения списка разделов: open " + r +
                      "/proc/self/mounts" + enoent,
                  "ошибка получения состояния сетевых интерфейсов netlink: boom"));
}

TEST_F(FixtureTree, NoInterfacesLeavesOnlyTheCpuComponent) {
  // The failed lister takes away the NET_ entries, while the CPU entry comes from /proc/cpuinfo
  // and is unaffected.
  auto hw = collector([] { return runtime::Result<std::vector<SystemInterface>>(tl::unexpected(runtime::Error("x"))); });
  auto hl = *hw->GetInstalledHardware();
  EXPECT_TRUE(hl->NetDevices.empty());
  EXPECT_EQ(hl->Components, (std::map<std::string, std::string>{{"cpu", "0"}}));
}

TEST_F(FixtureTree, SerialEnumerationFailureEmptiesBothLists) {
  // fs::remove deletes the link itself, not its target. The replacement points to a directory that
  // does not exist, so resolving it fails. That one broken port empties the USB list too, although
  // the USB adapter is unchanged.
  fs::remove(root_ / "sys/devices/platform/fe201000.serial/subsystem");
  fs::create_symlink(root_ / "sys/bus/gone", root_ / "sys/devices/platform/fe201000.serial/subsystem");
  auto hw = collector();
  auto hl = *hw->GetInstalledHardware();
  EXPECT_TRUE(hl->UsbComDevices.empty());
  EXPECT_TRUE(hl->ComDevices.empty());
  const std::string sub = (root_ / "sys/devices/platform/fe201000.serial/subsystem").string();
  EXPECT_THAT(sink_->Messages("error"),
              ElementsAre("Ошибка получения COM устройств Error while enumerating devices: can't determine real "
                          "path of " + sub + ": lstat " + sub + ": no such file or directory"));
}

TEST_F(FixtureTree, MountTableSources) {
  const std::string r = root_.string();
  // A non-empty error means that the call must fail with exactly that text; devices is then not
  // looked at.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> devices;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mounts when mountinfo is absent",
       [&] {
         fs::remove(root_ / "proc/1/mountinfo");
         // The proc line is dropped for its file system type. The escape \040 must be decoded for
         // statvfs to find the directory with the blank that SetUp created.
         writeFile(root_ / "proc/1/mounts", "/dev/sda2 / ext4 rw 0 0\nproc /proc proc rw 0 0\n"
                                            "/dev/sdc1 /mnt/with\\040space vfat rw 0 0\n");
       },
       {"/dev/sda2", "/dev/sdc1"},
       ""},
      {"own table when process 1's is unreadable",
       [&] {
         fs::remove(root_ / "proc/1/mountinfo");
         // A directory in place of the file passes the existence check but cannot be read, which
         // forces the step to /proc/self without relying on file permissions.
         fs::create_directories(root_ / "proc/1/mountinfo");
         writeFile(root_ / "proc/self/mountinfo", "1 0 8:5 / / rw - ext4 /dev/sda5 rw\n");
       },
       {"/dev/sda5"},
       ""},
      {"line without separator",
       [&] { writeFile(root_ / "proc/1/mountinfo", "22 1 8:2 / / rw - ext4 /dev/sda2 rw\nbroken line here\n"); },
       {},
       "ошибка получения списка разделов: found invalid mountinfo line in file " + r +
           "/proc/1/mountinfo: broken line here "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copied tree and earlier cases leave mount tables behind. Both directories are cleared so
    // that a case sees only the files it writes.
    fs::remove_all(root_ / "proc/1");
    fs::remove_all(root_ / "proc/self");
    fs::create_directories(root_ / "proc/1");
    c.prepare();
    // Calling the reader directly shows its error text without the prefix the collector adds when
    // logging.
    auto rom = detail::getInstalledROM(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(rom);
      EXPECT_EQ(rom.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(rom) << rom.error().Text();
    std::vector<std::string> devices;
    for (const auto& [dev, size] : *rom) devices.push_back(dev);
    EXPECT_EQ(devices, c.devices);
  }
}

TEST_F(FixtureTree, CpuInfoForms) {
  struct Case {
    std::string cpuinfo, model, physicalId, error;
  };
  // The first form gives the model inside the entry. The second names it once under a capital
  // Processor before the entry, and that value must be carried over. The third has no processor
  // line at all, so there is no entry and the call fails.
  const std::vector<Case> cases = {
      {"processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\nBogoMIPS\t: 38.40\n\nHardware\t: BCM2835\n",
       "ARMv7 Processor rev 5 (v7l)", "", ""},
      {"Processor\t: ARMv7 Processor rev 10 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 790.52\n", "ARMv7 Processor rev 10 (v7l)",
       "", ""},
      {"Hardware\t: BCM2835\nRevision\t: a02082\n", "", "", "ошибка получения информации о процессоре"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpuinfo);
    writeFile(root_ / "proc/cpuinfo", c.cpuinfo);
    std::map<std::string, std::string> comp;
    auto model = detail::getInstalledCPU(root_.string(), comp);
    if (!c.error.empty()) {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().Text(), c.error);
      // A failed read must not leave a cpu key behind; a successful one sets it even when no
      // physical id was found.
      EXPECT_TRUE(comp.empty());
      continue;
    }
    ASSERT_TRUE(model);
    EXPECT_EQ(*model, c.model);
    EXPECT_EQ(comp, (std::map<std::string, std::string>{{"cpu", c.physicalId}}));
  }
}

TEST(NameServers, FirstTwoCountingLines) {
  struct Case {
    std::string content;
    DNS want;
  };
  const std::vector<Case> cases = {
      {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\n", {"1.1.1.1", "2.2.2.2"}},
      {"search lan\nnameserver\n", {"", ""}},
      {"  nameserver 1.1.1.1\n#nameserver 2.2.2.2\nNameserver 4.4.4.4\nnameserver\t3.3.3.3\n", {"3.3.3.3", ""}},
      {"nameserver 1.1.1.1 # main\r\nnameserver fe80::1%eth0\r\n", {"1.1.1.1", "fe80::1%eth0"}},
      {std::string(70000, 'x') + "\nnameserver 1.1.1.1\n", {"", ""}},  // over-long line ends the reading
  };
  // mkstemp replaces the X characters in place, so it needs a writable array. Only the name is
  // kept; each case rewrites the file.
  char tmpl[] = "/tmp/resolv-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& c : cases) {
    // Cut to 60 characters so that the 70000-character line does not flood the trace.
    SCOPED_TRACE(c.content.substr(0, 60));
    writeFile(tmpl, c.content);
    EXPECT_EQ(detail::readNameServers(tmpl), c.want);
  }
  unlink(tmpl);
  EXPECT_EQ(detail::readNameServers("/nonexistent/resolv.conf"), DNS{});
}

TEST(AddressText, AsThePlatformReceivesThem) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
    bool ipv4;
  };
  // The mapped form counts as IPv4 and prints dotted. The last case shows the contrast: without
  // the two 0xff bytes the address stays IPv6 and is written in hex groups.
  const std::vector<Case> cases = {
      {v4(192, 168, 0, 1), "192.168.0.1", true},
      {mapped(10, 0, 0, 1), "10.0.0.1", true},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1", false},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::", false},
      {v6({0xfe80, 0, 0, 0, 0x42, 0xacff, 0xfe11, 2}), "fe80::42:acff:fe11:2", false},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1", false},  // first of two equal runs
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0}), "ffff:ffff:ffff:ffff::", false},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::IPText(c.bytes), c.text);
    EXPECT_EQ(detail::IsIPv4(c.bytes), c.ipv4) << c.text;
  }
  EXPECT_EQ(detail::MACText({0x00, 0x1A, 0x2b, 0xFF, 0x04, 0x05}), "00:1a:2b:ff:04:05");
  EXPECT_EQ(detail::MACText({}), "");
}

TEST(NetDeviceJSON, KeysInOrderAndNullForNoAddresses) {
  // ordered_json keeps keys in the order of insertion, which lets the whole text be compared. An
  // interface without addresses must give null, not an empty array.
  nlohmann::ordered_json j = std::vector<NetDevice>{
      {"wlan0", {}, "", {0, 0}},
      {"eth0", {{"10.0.0.2", "255.0.0.0", {"1.1.1.1", ""}, "10.0.0.1\n10.0.0.3", true}}, "aa:bb", {5, 7}}};
  // In the raw strings \n is a backslash and an n, the JSON escape for the line break between two
  // gateways.
  EXPECT_EQ(runtime::MarshalJSON(j),
            R"([{"type_connection":"wlan0","ip_address":null,"mac":"","traffic_info":{"rx":0,"tx":0}},)"
            R"({"type_connection":"eth0","ip_address":[{"ip_address":"10.0.0.2","netmask":"255.0.0.0",)"
            R"("dns":{"primary":"1.1.1.1","secondary":""},"gateway":"10.0.0.1\n10.0.0.3","is_dhcp":true}],)"
            R"("mac":"aa:bb","traffic_info":{"rx":5,"tx":7}}])");
}

// The live host: the process-wide collector fills both snapshots sensibly.
TEST(LiveHost, ProcessWideCollectorFillsSnapshots) {
  auto log = logger::Logger::New({logger::Logger::WithSink(logger::DiscardSink())});
  // The threads race for the first call and must all get the same object. A later call with
  // another logger must return it as well.
  std::vector<std::shared_ptr<Hardware>> got(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = GetHardware(log); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
  EXPECT_EQ(GetHardware(logger::Logger::New()), got[0]);

  auto hl = *got[0]->GetInstalledHardware();
  EXPECT_GT(hl->RAM.Total, 0u);
  EXPECT_LE(hl->RAM.Free, hl->RAM.Total);
  EXPECT_FALSE(hl->ROM.empty());
  ASSERT_FALSE(hl->NetDevices.empty());
  EXPECT_TRUE(hl->Components.count("NET_" + hl->NetDevices[0].TypeConnection));
  EXPECT_TRUE(hl->Components.count("cpu"));
  bool anyAddress = false;
  // One interface with an address is enough; others may be down.
  for (const auto& n : hl->NetDevices) anyAddress = anyAddress || !n.IPConfig.empty();
  EXPECT_TRUE(anyAddress);

  auto d = *got[0]->GetDynamicHardwareStat();
  EXPECT_GT(d->UptimeInSeconds, 0u);
  EXPECT_GT(d->RAM.Total, 0u);
  EXPECT_LE(d->CpuLoad, 100u);
  EXPECT_EQ(d->NetDevices.size(), hl->NetDevices.size());
}

}  // namespace
}  // namespace agent::hardstats
