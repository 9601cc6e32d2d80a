#pragma once
// Control of other system services.

#include <string>

#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace updater::helpers {

// "systemctl restart <name>.service", killed when the context ends. The error of a run that
// could not start, was killed or exited non-zero.
agent::runtime::Status RestartAgent(const agent::runtime::Context& ctx, const std::string& name);

}  // namespace updater::helpers
