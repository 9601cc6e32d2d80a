#pragma once
// Every topic of the agent's bus, from the one list in topics.inc. Each name carries exactly one
// record type; a name spelled differently reaches nobody, a record of another type is ignored by
// the receivers.

#include <optional>
#include <string_view>
#include <vector>

#include "agent/internal/bus/any.h"
#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"

namespace agent::bus {

#define QOR_BUS_TOPIC(id, Record, name) inline constexpr Topic<Record> id{name};
#include "agent/internal/bus/topics.inc"
#undef QOR_BUS_TOPIC

// All topic names, for checks over the whole catalogue.
#define QOR_BUS_TOPIC(id, Record, name) id.Name,
inline constexpr std::string_view kAllTopicNames[] = {
#include "agent/internal/bus/topics.inc"
};
#undef QOR_BUS_TOPIC

}  // namespace agent::bus
