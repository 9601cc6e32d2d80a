#pragma once
// Running processes as the system lists them, and the lookup of a package's process by name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/softstats/utils/host.h"
#include "agent/pkg/runtime/error.h"

namespace agent::softstats::utils {

struct Process {
  int32_t Pid = 0;
  std::string Name;
};

// Every process under <root>/proc in ascending pid order (the order the kernel lists them).
// Processes whose name cannot be read are left out.
runtime::Result<std::vector<Process>> ListProcesses(const Host& host = {});

// The pid (decimal text) of the first process whose lower-cased name contains the lower-cased
// `name`, or empty text.
std::string FindProcessIn(const std::vector<Process>& processes, std::string_view name);

// Lists the processes and looks `name` up; error "ошибка при поиске процессов: %s" when the
// processes cannot be listed.
runtime::Result<std::string> FindProcessByName(const std::string& name, const Host& host = {});

}  // namespace agent::softstats::utils
