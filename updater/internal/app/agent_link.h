#pragma once
// The logic's seam to the agent, served by the gRPC link.

#include "updater/internal/logic/logic.h"

namespace updater::app {

// Connects the logic to the agent's updater service over gRPC; the monitoring spans come from
// the logic's timings.
logic::AgentConnector GrpcAgentConnector();

}  // namespace updater::app
