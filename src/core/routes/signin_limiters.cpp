/*
 * Builds the two sign-in rate limiters, which differ only in their fallback limits and share one
 * error text.
 */
#include "core/routes/signin_limiters.hpp"

#include "core/middleware/ratelimit.hpp"

namespace core::routes {
namespace {

kernel::http::Handler SignInLimiter(std::int64_t max, std::chrono::nanoseconds window, std::int64_t default_max,
                                    std::chrono::nanoseconds default_window) {
  middleware::RateLimitOptions o;
  // Count and window fall back separately: a login limiter given max 0 and a 30 second window
  // allows 5 requests per 30 seconds.
  o.max = max > 0 ? max : default_max;
  o.window = window > std::chrono::nanoseconds::zero() ? window : default_window;
  o.detail = "rate limit exceeded";
  return middleware::NewRateLimiter(std::move(o));
}

}  // namespace

kernel::http::Handler LoginIPLimiter(std::int64_t max, std::chrono::nanoseconds window) {
  return SignInLimiter(max, window, 5, std::chrono::minutes(1));
}

kernel::http::Handler ForgotPasswordIPLimiter(std::int64_t max, std::chrono::nanoseconds window) {
  return SignInLimiter(max, window, 10, std::chrono::minutes(15));
}

}  // namespace core::routes
