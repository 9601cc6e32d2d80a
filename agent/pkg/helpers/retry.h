#pragma once

#include <chrono>

namespace agent::helpers {

// The back-off before retry `attempt`: 5 s for attempt < 1, then 5 s x 720^(attempt/5),
// truncated to nanoseconds and capped at one hour (18.64 s, 69.49 s, 259.04 s, 965.69 s, 1 h).
std::chrono::nanoseconds RetryTimeout(int attempt);

}  // namespace agent::helpers
