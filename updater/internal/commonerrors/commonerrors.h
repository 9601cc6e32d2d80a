#pragma once
// The updater's coded errors: the agent's record type with the updater's own codes.

#include <string>

#include "agent/internal/commonerrors/custom_error.h"

namespace updater::commonerrors {

using agent::commonerrors::CustomError;
using agent::commonerrors::AsCustomError;
using agent::commonerrors::ToError;

// The message, with " [param: %s]" when a parameter is set; no code and no cause.
std::string Description(const CustomError& e);

// Never changed in place: Extend or copy them.
const CustomError& ErrServerUnavailable();   // 3
const CustomError& ErrConfigFileMissing();   // 4
const CustomError& ErrUnmarshal();           // 8
const CustomError& ErrUnexpectedStatus();    // 9
const CustomError& ErrUnknownGrpc();         // 1001
const CustomError& ErrUnknown();             // 1002
const CustomError& ErrAlreadyRunning();      // 5004
const CustomError& ErrServiceStopped();      // 5005

}  // namespace updater::commonerrors
