#pragma once
// Fixed-window rate limiting by client address (the TCP peer).
//
// Each limiter keeps its own counters in memory under a lock of its own. A
// request that is not skipped is counted in its client's window; over the
// maximum it is refused with 429, the rate-limit refusal document and a
// Retry-After that tells how many seconds are left in that client's window.
// Allowed requests get X-RateLimit-Limit, X-RateLimit-Remaining and
// X-RateLimit-Reset after the rest of the chain ran.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/http/exchange.hpp"

namespace core::middleware {

class FixedWindowLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The window lasts window in whole seconds, at least one.
  FixedWindowLimiter(std::int64_t max, std::chrono::nanoseconds window);

  struct Decision {
    bool allowed = false;
    std::int64_t count = 0;  // requests counted in the current window, this one included
    Clock::duration left{};  // time until the window ends
  };

  // Counts one request of key at now.
  Decision Take(const std::string& key, Clock::time_point now);

  std::int64_t max() const { return max_; }

 private:
  struct Window {
    Clock::time_point end;
    std::int64_t count = 0;
  };

  void SweepExpired(Clock::time_point now);

  std::int64_t max_;
  Clock::duration span_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::size_t takes_since_sweep_ = 0;
};

inline constexpr std::int64_t kDefaultMax = 5;
inline constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::minutes(1);

// What a limiter reads the time from; the steady clock when empty.
using RateLimitClock = std::function<FixedWindowLimiter::Clock::time_point()>;

struct RateLimitOptions {
  std::int64_t max = 0;                // 5 when zero or negative
  std::chrono::nanoseconds window{0};  // one minute when zero or negative
  // Skipped requests are neither counted nor refused; none when empty.
  std::function<bool(const kernel::http::Exchange&)> skip;
  std::string detail;  // the refusal's "detail"
  RateLimitClock now;
};

// A request step that limits as described above, with counters of its own.
kernel::http::Handler NewRateLimiter(RateLimitOptions options);

// Whole seconds, rounded up: what Retry-After and X-RateLimit-Reset show.
std::int64_t CeilSeconds(FixedWindowLimiter::Clock::duration d);

// 429 with Retry-After and {"errors":[{"detail":...,"status":"429","title":"Too Many Requests"}]}.
void WriteRateLimitRefusal(kernel::http::Response& res, std::string_view detail, std::int64_t retry_after_seconds);

}  // namespace core::middleware
