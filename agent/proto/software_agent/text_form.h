#pragma once
// The logged messages of the applications' protocol in the text form Go's generated messages
// print (agent/pkg/prototext).

#include <string>

#include "agent/proto/software_agent/software_agent.pb.h"

namespace software_agent {

std::string TextForm(const TaskRequest& m);
std::string TextForm(const TaskResponse& m);

}  // namespace software_agent
