#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/error.h"

namespace agent::logger {

// Where finished log lines go. Each line arrives whole, in one call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual runtime::Status Write(std::string_view line) = 0;
  virtual runtime::Status Close() { return runtime::Ok(); }
};

// Standard error; Close leaves the descriptor open.
std::shared_ptr<Sink> StderrSink();
// Drops everything.
std::shared_ptr<Sink> DiscardSink();

}  // namespace agent::logger
