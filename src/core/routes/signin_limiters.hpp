#pragma once
// Client-address rate limiters for the sign-in routes. Each call makes a new
// limiter with counters of its own; it never skips a request. The /auth route
// file places them before the handlers of its sign-in routes.
#include <chrono>
#include <cstdint>

#include "kernel/http/exchange.hpp"

namespace core::routes {

// The auth settings' LoginIPRateMax and LoginIPRateWindow (5 a minute when
// not positive).
kernel::http::Handler LoginIPLimiter(std::int64_t max, std::chrono::nanoseconds window);

// The auth settings' ForgotPasswordIPRateMax and ForgotPasswordIPRateWindow
// (10 in 15 minutes when not positive).
kernel::http::Handler ForgotPasswordIPLimiter(std::int64_t max, std::chrono::nanoseconds window);

}  // namespace core::routes
