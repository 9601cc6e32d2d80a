/*
 * Lists processes from the proc directory and finds one by part of its name. ListProcesses
 * collects the numeric entries, sorts them and reads each name; FindProcessIn then searches that
 * list, so one listing can serve many lookups. FindProcessByName does both steps for a single
 * lookup.
 */
#include "agent/internal/softstats/utils/process.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

namespace agent::softstats::utils {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The kernel's name of the process (status "Name:", at most 15 bytes). A name cut at that
// length is completed from the program in the command line when that begins with it.
bool readProcessName(const std::string& dir, std::string& name) {
  auto status = ReadWholeFile(dir + "/status");
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Name:", 0) == 0) {
      std::string_view v(line);
      v.remove_prefix(5);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      name = std::string(v);
      found = true;
      break;
    }
  }
  if (!found) return false;
  // For example, "systemd-journal" is exactly 15 bytes; with the program
  // "/lib/systemd/systemd-journald" the name becomes "systemd-journald". A program that does not
  // begin with the short name, such as a script's interpreter, leaves it unchanged.
  if (name.size() >= 15) {
    auto cmdline = ReadWholeFile(dir + "/cmdline");
    if (!cmdline) return false;
    // Arguments are separated by NUL bytes. The command line may be empty, as for kernel threads,
    // and then the short name stays.
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (!argv0.empty()) {
      while (argv0.size() > 1 && argv0.back() == '/') argv0.pop_back();
      size_t slash = argv0.rfind('/');
      std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
      if (base.rfind(name, 0) == 0) name = base;
    }
  }
  return true;
}

}  // namespace

runtime::Result<std::vector<Process>> ListProcesses(const Host& host) {
  const std::string procDir = host.Join("/proc");
  DIR* d = ::opendir(procDir.c_str());
  if (!d) return runtime::Fail(PathErrorText("open", procDir, errno));
  std::vector<int32_t> pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    int32_t pid = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    // The whole entry name must be a number, which leaves out entries such as "self" and
    // "cpuinfo".
    if (ec == std::errc() && p == n.data() + n.size() && !n.empty()) pids.push_back(pid);
  }
  ::closedir(d);
  // readdir promises no order, and FindProcessIn returns the first match, so sorting makes the
  // lowest pid win.
  std::sort(pids.begin(), pids.end());

  std::vector<Process> out;
  out.reserve(pids.size());
  for (int32_t pid : pids) {
    Process proc;
    proc.Pid = pid;
    // A process can end between the listing and this read; it is skipped without failing the whole
    // list.
    if (!readProcessName(fmt::format("{}/{}", procDir, pid), proc.Name)) continue;
    out.push_back(std::move(proc));
  }
  return out;
}

std::string FindProcessIn(const std::vector<Process>& processes, std::string_view name) {
  // Compared character by character: called once per package over the whole process list, so
  // no lower-cased copies of the names.
  auto sameIgnoringCase = [](char a, char b) { return lower(a) == lower(b); };
  for (const auto& p : processes) {
    // An empty name matches the first process. Otherwise any part of the name will do: "SSH" finds
    // "sshd".
    if (name.empty() ||
        std::search(p.Name.begin(), p.Name.end(), name.begin(), name.end(), sameIgnoringCase) != p.Name.end()) {
      return std::to_string(p.Pid);
    }
  }
  return {};
}

runtime::Result<std::string> FindProcessByName(const std::string& name, const Host& host) {
  auto procs = ListProcesses(host);
  if (!procs) return runtime::Fail(fmt::format("ошибка при поиске процессов: {}", procs.error().Text()));
  return FindProcessIn(*procs, name);
}

}  // namespace agent::softstats::utils
