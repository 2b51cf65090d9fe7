#pragma once
// The settings of one circuit breaker, as the configuration file gives them.
#include <chrono>
#include <cstdint>

namespace kernel::config {

struct CircuitBreakerPolicy {
  bool Enabled = false;
  std::uint32_t MaxRequests = 0;
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds BucketPeriod{0};
  std::chrono::nanoseconds Timeout{0};
  std::uint32_t MinRequests = 0;
  double FailureRatio = 0;
  std::uint32_t ConsecutiveFailures = 0;
};

}  // namespace kernel::config
