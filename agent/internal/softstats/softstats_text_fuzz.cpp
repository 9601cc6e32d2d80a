// Fuzz target: the software inventory's readers of text: /etc/os-release, a process's status and
// command line, dpkg's file list of a package, and the listings of dpkg-query and apt. The
// input's first line names the source (one of kSources), the rest is its text; the target
// writes it into a scratch device root with stand-in package tools that print those files.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "agent/internal/softstats/managers/managers.h"
#include "agent/internal/softstats/utils/process.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"

namespace {

namespace fs = std::filesystem;
using namespace agent;
using namespace agent::softstats;

// Source name -> file under the root and its content between inputs.
const std::map<std::string, std::pair<std::string, std::string>>& sources() {
  static const std::map<std::string, std::pair<std::string, std::string>> s = {
      {"/etc/os-release", {"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n"}},
      {"/proc/1/status", {"/proc/1/status", "Name:\tsystemd\nState:\tS (sleeping)\n"}},
      {"/proc/1/cmdline", {"/proc/1/cmdline", std::string("/sbin/init\0splash\0", 18)}},
      {"/var/lib/dpkg/info/foo.list", {"/var/lib/dpkg/info/foo.list", "/.\n/usr\n/usr/bin\n/usr/bin/foo\n"}},
      {"dpkg-query -W", {"/out/dpkg-query", "foo|1.0|Jane <jane@example.com>|utils|\n"}},
      {"apt list --installed", {"/out/apt-list", "Listing...\nfoo/stable,now 1.0 armhf [installed]\n"}},
      {"apt show", {"/out/apt-show", "Package: foo\nMaintainer: Jane\nSection: utils\n"}},
  };
  return s;
}

void write(const std::string& path, std::string_view content, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

const std::string& root() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    std::string tmpl = (fs::temp_directory_path() / "qor-softstats-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) __builtin_trap();
    for (const auto& [name, file] : sources()) write(tmpl + file.first, file.second);
    write(tmpl + "/proc/cpuinfo", "model name\t: ARMv7 Processor rev 5 (v7l)\n");
    write(tmpl + "/proc/version", "Linux version 6.1.0\n");
    write(tmpl + "/usr/bin/foo", "#!/bin/sh\n");
    write(tmpl + "/bin/dpkg", "#!/bin/sh\nexit 0\n", true);
    write(tmpl + "/bin/dpkg-query", "#!/bin/sh\nexec cat \"" + tmpl + "/out/dpkg-query\"\n", true);
    write(tmpl + "/bin/apt",
          "#!/bin/sh\ncase \"$1\" in\n  list) exec cat \"" + tmpl + "/out/apt-list\" ;;\n  show) exec cat \"" + tmpl +
              "/out/apt-show\" ;;\nesac\nexit 100\n",
          true);
    std::atexit([] { fs::remove_all(root()); });
    return tmpl;
  }());
  return dir;
}

// Every apt package line costs one "apt show"; a few lines cover the parser.
std::string firstLines(std::string_view text, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t nl = text.find('\n', end);
    if (nl == std::string_view::npos) return std::string(text);
    end = nl + 1;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto it = sources().find(std::string(input.substr(0, nl)));
  if (it == sources().end()) return 0;
  const std::string& name = it->first;
  const std::string path = root() + it->second.first;
  std::string_view text = input.substr(nl + 1);
  const std::string capped = name == "apt list --installed" ? firstLines(text, 4) : std::string(text);
  write(path, capped);

  static const auto log = logger::Logger::New({logger::Logger::WithSink(logger::DiscardSink())});
  const utils::Host host{root(), root() + "/bin"};
  if (name == "/etc/os-release") {
    managers::DpkgManager m(runtime::Context::Background(), log, host);
    (void)m.GetInstalledOperationSystem();
  } else if (name == "/proc/1/status" || name == "/proc/1/cmdline") {
    auto procs = utils::ListProcesses(host);
    if (procs) (void)utils::FindProcessIn(*procs, "systemd");
  } else if (name == "/var/lib/dpkg/info/foo.list") {
    managers::DpkgManager m(runtime::Context::Background(), log, host);
    auto exe = m.GetExecutableInfo("foo");
    if (!exe.Path.empty() && exe.Path.find('\n') != std::string::npos) __builtin_trap();
  } else if (name == "dpkg-query -W") {
    managers::DpkgManager m(runtime::Context::Background(), log, host);
    (void)m.GetInstalledSoftware();
  } else {
    managers::AptManager m(runtime::Context::Background(), log, host);
    (void)m.GetInstalledSoftware();
  }
  write(path, it->second.second);
  return 0;
}
