/*
 * Checks the static and dynamic monitoring payloads, first against golden files and then at their
 * edges. The golden tests replace every changing input: package tools come from a ToolBin,
 * hardware from fixed lists and the time from a fixed clock, so the text can be compared byte for
 * byte. Other tests call the helpers for time, device ids and application sizes directly. The last
 * one builds both payloads at once from the real machine and checks their structure, since the
 * values there are not known in advance.
 */
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/client/mqtt/stat/stat.h"
#include "agent/internal/softstats/testdata/fixture.h"
#include "tests/support/test_support.h"

using namespace agent;
using namespace agent::client::mqtt::stat;
using namespace agent::softstats::testing;
using nlohmann::ordered_json;

namespace {

const std::string kStatTestdata = std::string(QOR_SOURCE_DIR) + "/agent/internal/client/mqtt/stat/testdata";

// Newlines at the end of the golden file are dropped because the payload has none, so a file saved
// with a final newline still matches.
std::string readGolden(const std::string& name) {
  std::string s = tests::support::ReadFile(kStatTestdata + "/" + name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// 2024-03-05 07:08:09 UTC.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
}
// Shared by the golden and edge tests, so request_time comes out the same on every run.
const auto kFixedClock = std::make_shared<const runtime::ManualTime>(fixedTime());

// The connection name is stored in TypeConnection. rx and tx are neighbours of the same type, so
// swapping them in a call would compile unnoticed.
hardstats::NetDevice netDevice(std::string name, std::string mac, std::vector<hardstats::IPConfig> addrs,
                               uint64_t rx, uint64_t tx) {
  hardstats::NetDevice d;
  d.TypeConnection = std::move(name);
  d.IPConfig = std::move(addrs);
  d.MAC = std::move(mac);
  d.TrafficInfo = {rx, tx};
  return d;
}

// The fixture device's hardware: a HID scanner, a USB serial adapter, an on-board UART, two
// partitions (one of them empty) and two interfaces, one without addresses.
std::shared_ptr<const hardstats::HardwareList> fixtureInstalled() {
  auto hw = std::make_shared<hardstats::HardwareList>();
  hw->CpuModel = "ARMv7 Processor rev 10 (v7l)";
  // Memory and partition pairs are total first, then free: MemoryAndPartitionEdges below expects
  // {3, 2} to be 66 percent free.
  hw->RAM = {1987, 1203};
  hw->ROM = {{"/dev/mmcblk0p2", {14624, 9000}}, {"/dev/mmcblk0p1", {255, 200}}, {"/dev/zram0", {0, 0}}};
  hw->Components = {{"cpu", ""}, {"NET_lo", ""}, {"NET_eth0", "b8:27:eb:01:02:03"}};
  // The name carries "<", ">" and "&" so that the golden file pins how the encoder writes them.
  // The ids mix upper and lower case hex digits.
  hw->HidDevices = {{"Barcode <Scanner> & Co", "HID", "/dev/hidraw0", "", "04F3", "0c1a", "SN-1", ""}};
  hw->UsbComDevices = {{"/dev/ttyUSB0", "VirtualSerial", "", "", "0403", "6001", "FT123", ""}};
  hw->ComDevices = {{"/dev/ttyS0", "Serial", "", "", "", "", "", ""}};
  hardstats::IPConfig v4{"192.168.1.20", "255.255.255.0", {"192.168.1.1", "8.8.8.8"}, "192.168.1.1", true};
  hw->NetDevices = {netDevice("lo", "", {}, 0, 0), netDevice("eth0", "b8:27:eb:01:02:03", {v4}, 0, 0)};
  return hw;
}

std::shared_ptr<const hardstats::HardwareDynamicInfo> fixtureDynamic() {
  auto hw = std::make_shared<hardstats::HardwareDynamicInfo>();
  hw->UptimeInSeconds = 86461;
  hw->CpuLoad = 17;
  // With truncating division these pairs give 1203 * 100 / 1987 = 60 for memory, and 61 and 78 for
  // the first two partitions. The third has a total of 0 and cannot be divided.
  hw->RAM = {1987, 1203};
  hw->ROM = {{"/dev/mmcblk0p2", {14624, 9000}}, {"/dev/mmcblk0p1", {255, 200}}, {"/dev/zram0", {0, 0}}};
  // The fourth string holds two addresses parted by a newline, unlike the single one in
  // fixtureInstalled, so a line break inside a value is covered as well.
  hardstats::IPConfig v4{"192.168.1.20", "255.255.255.0", {"192.168.1.1", "8.8.8.8"}, "192.168.1.1\n192.168.1.7", true};
  hw->NetDevices = {netDevice("lo", "", {}, 0, 0), netDevice("eth0", "b8:27:eb:01:02:03", {v4}, 1536, 77)};
  return hw;
}

// Each call of a source builds a new list, so tests share no hardware data and can run in any
// order.
Sources fixtureSources(const ToolBin& bin) {
  Sources s;
  s.SoftwareHost = {kDevice, bin.path()};
  s.InstalledHardware = [] { return runtime::Result<std::shared_ptr<const hardstats::HardwareList>>(fixtureInstalled()); };
  s.DynamicHardware = [] { return runtime::Result<std::shared_ptr<const hardstats::HardwareDynamicInfo>>(fixtureDynamic()); };
  s.Time = kFixedClock;
  return s;
}

logger::LoggerPtr quietLogger() { return logger::Logger::New({logger::Logger::WithSink(logger::DiscardSink())}); }

}  // namespace

TEST(StaticData, GoldenFixtureDevice) {
  ToolBin bin{"dpkg", "dpkg-query"};
  auto got = GetStaticData(runtime::Context::Background(), "AUID0001", "app-uid-1", quietLogger(), fixtureSources(bin));
  ASSERT_TRUE(got) << got.error().Text();
  // The comparison is on raw text, so key order, spacing and escaping count as much as the values.
  EXPECT_EQ(*got, readGolden("static.golden.json"));
}

TEST(DynamicData, GoldenFixtureDevice) {
  ToolBin bin{"dpkg", "dpkg-query"};
  auto got = GetDynamicData("AUID0001", "app-uid-1", quietLogger(), fixtureSources(bin));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, readGolden("dynamic.golden.json"));
}

TEST(StaticData, DegradesToWhatIsAvailable) {
  // No package tools and a failing hardware source: empty OS texts, no "rom", "hwkv", device or
  // application lists (not even the two fixed entries), memory total 0.
  Sources s;
  s.SoftwareHost = {kDevice, "/nonexistent"};
  s.InstalledHardware = [] {
    return runtime::Result<std::shared_ptr<const hardstats::HardwareList>>(runtime::Fail("no hardware"));
  };
  s.Time = kFixedClock;
  auto got = GetStaticData(runtime::Context::Background(), "A", "B", quietLogger(), s);
  // A failing hardware source does not fail the static payload; the dynamic payload, tested below,
  // passes such an error on.
  ASSERT_TRUE(got);
  auto j = ordered_json::parse(*got);
  // ordered_json keeps the keys in the order they were read, so this dump checks their order as
  // well as their presence.
  EXPECT_EQ(j["request_data"].dump(),
            R"({"os_type":"","os_name":"","os_version":"","os_build_number":"","os_arch":"","cpu_info":{"model_name":""},"total_ram_memory_in_mb":0})");

  // Only a USB serial adapter: still no device list.
  auto usbOnly = std::make_shared<hardstats::HardwareList>();
  usbOnly->UsbComDevices = {{"/dev/ttyUSB0", "VirtualSerial", "", "", "0403", "6001", "", ""}};
  s.InstalledHardware = [usbOnly] { return runtime::Result<std::shared_ptr<const hardstats::HardwareList>>(usbOnly); };
  auto j2 = ordered_json::parse(*GetStaticData(runtime::Context::Background(), "A", "B", quietLogger(), s));
  EXPECT_FALSE(j2["request_data"].contains("list_usb_device_info"));
}

TEST(DynamicData, MemoryAndPartitionEdges) {
  Sources s;
  s.Time = kFixedClock;
  auto hw = std::make_shared<hardstats::HardwareDynamicInfo>();
  // hw is captured by reference, so the changes made to it below are seen by the next
  // GetDynamicData call without setting the source again.
  s.DynamicHardware = [&hw] {
    return runtime::Result<std::shared_ptr<const hardstats::HardwareDynamicInfo>>(
        std::shared_ptr<const hardstats::HardwareDynamicInfo>(hw));
  };
  // Nothing known: no division, {} for storage, no interfaces.
  auto empty = ordered_json::parse(*GetDynamicData("A", "B", quietLogger(), s));
  EXPECT_EQ(empty["request_data"].dump(),
            R"({"uptime_in_seconds":0,"cpu_load":0,"free_ram_in_percent":0,"free_space_storage_in_percent":{}})");

  // Large values stay in 64-bit arithmetic; results are truncated.
  hw->RAM = {3, 2};
  // The total is close to UINT64_MAX / 200, so free * 100 still fits in 64 bits and gives exactly
  // 50. "/dev/zero" has a total of 0 and is left out, although its free value is 5.
  hw->ROM = {{"/dev/big", {UINT64_MAX / 200, UINT64_MAX / 400}}, {"/dev/zero", {0, 5}}};
  auto j = ordered_json::parse(*GetDynamicData("A", "B", quietLogger(), s));
  EXPECT_EQ(j["request_data"]["free_ram_in_percent"], 66);
  EXPECT_EQ(j["request_data"]["free_space_storage_in_percent"].dump(), R"({"/dev/big":50})");

  s.DynamicHardware = [] {
    return runtime::Result<std::shared_ptr<const hardstats::HardwareDynamicInfo>>(runtime::Fail("boom"));
  };
  auto failed = GetDynamicData("A", "B", quietLogger(), s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");
}

TEST(Payload, RequestTimeIsUtcWhateverTheZone) {
  const char* old = getenv("TZ");
  // Copied because the setenv call below may invalidate the text that getenv returned; afterwards
  // the old pointer only serves as a null check.
  std::string saved = old ? old : "";
  // A POSIX zone string needs no zone database: UTC+10 all year.
  setenv("TZ", "VLAT-10", 1);
  tzset();
  // A conversion through local time would give 17:08:09 in this zone and fail here.
  EXPECT_EQ(getCurrentTime(fixedTime()), "2024-03-05 07:08:09");
  EXPECT_EQ(getCurrentTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))), "1970-01-01 00:00:00");
  // The environment belongs to the whole process, so the zone is put back for later tests, and
  // removed if it was not set. EXPECT does not leave the function on failure, so this is still
  // reached.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Payload, DeviceIdsParseAsSignedHex) {
  // Text that is not plain signed hex within 32 bits gives 0. "04F3" is 4 * 256 + 15 * 16 + 3 =
  // 1267; "80000000" is one above INT32_MAX and gives 0, while "-80000000" just fits; a "0x"
  // prefix is refused, a leading "+" is not.
  struct Case {
    std::string text;
    int32_t want;
  } cases[] = {{"04F3", 1267}, {"0c1a", 3098}, {"", 0}, {"xyz", 0}, {"0x10", 0},
               {"7fffffff", INT32_MAX}, {"80000000", 0}, {"-80000000", INT32_MIN}, {"+1f", 31}};
  for (const auto& c : cases) {
    hardstats::HardwareList hw;
    hw.HidDevices = {{"hid", "HID", "/dev/hidraw0", "", c.text, c.text, "", ""}};
    auto list = getUSBList(hw);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].VendorId, c.want) << c.text;
    EXPECT_EQ(list[0].ProductId, c.want) << c.text;
  }
}

TEST(Payload, AppSizesInWholeMiB) {
  std::vector<softstats::models::SoftwareInfo> sw(3);
  sw[0].Executable.Size = 5767168;  // 5.5 MiB
  sw[1].Executable.Size = 1048575;
  sw[2].Executable.Size = 0;
  auto apps = AppListOf(sw);
  // Two fixed entries come before the three packages, so the packages start at index 2.
  ASSERT_EQ(apps.size(), 5u);
  EXPECT_EQ(apps[2].TotalSize, "5");
  // 1048575 bytes is one short of a MiB, and sizes round down, so it shows as "0".
  EXPECT_EQ(apps[3].TotalSize, "0");
  EXPECT_EQ(apps[4].TotalSize, "0");
}

// Both payloads built from this machine's real collectors, at the same time as the sender's two
// tasks may build them.
TEST(Payload, LiveHostProducesBothDocuments) {
  auto log = quietLogger();
  // Starts as an error and is written only by the thread; it must not be read before join().
  runtime::Result<std::string> dy = runtime::Fail("not built");
  std::thread dynamicTask([&] { dy = GetDynamicData("AUID", "APPUID", log); });
  auto st = GetStaticData(runtime::Context::Background(), "AUID", "APPUID", log);
  // Joined before the first ASSERT. A failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  dynamicTask.join();
  ASSERT_TRUE(st) << st.error().Text();
  auto s = ordered_json::parse(*st);
  std::vector<std::string> top;
  for (const auto& [k, v] : s.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"request_ids", "request_time", "request_data"}));
  EXPECT_EQ(s["request_ids"]["auid"], "AUID");
  EXPECT_EQ(s["request_ids"]["X-Vesk-Monitoring-KktSerialNumber"], "AUID");
  const auto& d = s["request_data"];
  for (const char* key : {"os_type", "os_name", "os_version", "os_build_number", "os_arch", "cpu_info",
                          "total_ram_memory_in_mb"}) {
    EXPECT_TRUE(d.contains(key)) << key;
  }
  EXPECT_EQ(d["os_type"], "Linux");
  ASSERT_TRUE(d.contains("list_apps_info"));
  // More than the two fixed entries means that at least one real package was found, so this test
  // needs a machine with installed packages.
  EXPECT_GT(d["list_apps_info"].size(), 2u);
  EXPECT_EQ(d["list_apps_info"][0]["package_name"], "agent");

  ASSERT_TRUE(dy) << dy.error().Text();
  auto y = ordered_json::parse(*dy);
  std::vector<std::string> keys;
  for (const auto& [k, v] : y["request_data"].items()) keys.push_back(k);
  // Guards the begin() + 4 below. Interface data may follow the four fixed keys, depending on the
  // machine, so only the start of the list is compared.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"uptime_in_seconds", "cpu_load", "free_ram_in_percent",
                                      "free_space_storage_in_percent"}));
  EXPECT_TRUE(y["request_data"]["free_space_storage_in_percent"].is_object());
}
