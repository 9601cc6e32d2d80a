#pragma once
// The logged messages of the updater protocol in the text form Go's generated messages print
// (agent/pkg/prototext). Secrets are not masked here: mask a copy before it is shown.

#include <string>

#include "agent/proto/updater_agent/updater_agent.pb.h"

namespace updater_agent {

std::string TextForm(const SoftwareInfo& m);
std::string TextForm(const OTAConnectionSettings& m);
std::string TextForm(const Error& m);

}  // namespace updater_agent
