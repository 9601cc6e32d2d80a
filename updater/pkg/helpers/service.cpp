/*
 * Restarts a systemd unit through systemctl, waits for the run and turns its outcome into a
 * Status.
 */
#include "updater/pkg/helpers/service.h"

#include <fmt/format.h>

#include "agent/pkg/runtime/process.h"

namespace updater::helpers {

agent::runtime::Status RestartAgent(const agent::runtime::Context& ctx, const std::string& name) {
  agent::runtime::ProcessOptions po;
  po.ctx = ctx;
  po.captureStdout = false;
  auto res = agent::runtime::RunProcess({"systemctl", "restart", name + ".service"}, po);
  if (!res) return agent::runtime::Fail(res.error());
  // Checked before exited, so that a run ended by the context reports the context's error and not
  // a bare signal; the fixed text covers a context without one.
  if (res->canceled) {
    return agent::runtime::Fail(ctx.Err() ? *ctx.Err() : agent::runtime::Error("signal: killed"));
  }
  if (!res->exited) return agent::runtime::Fail(fmt::format("signal: {}", res->signal));
  if (res->exitCode != 0) return agent::runtime::Fail(fmt::format("exit status {}", res->exitCode));
  return agent::runtime::Ok();
}

}  // namespace updater::helpers
