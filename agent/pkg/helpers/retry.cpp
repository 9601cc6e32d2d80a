/*
 * Computes a back-off that grows by the fifth root of 720, about 3.73, per attempt.
 */
#include "agent/pkg/helpers/retry.h"

#include <cmath>

namespace agent::helpers {

std::chrono::nanoseconds RetryTimeout(int attempt) {
  constexpr double kBase = 5e9;    // 5 s in nanoseconds
  constexpr double kCap = 3600e9;  // 1 h
  if (attempt < 1) return std::chrono::seconds(5);
  double ns = kBase * std::pow(std::pow(720.0, 1.0 / 5), static_cast<double>(attempt));
  // Compared while still a double, since a large attempt would not fit the integer conversion
  // below.
  if (ns > kCap) return std::chrono::seconds(3600);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace agent::helpers
