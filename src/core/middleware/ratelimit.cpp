/*
 * Counts requests per client address in fixed windows and turns away those over the maximum with a
 * 429. A handler from NewRateLimiter keeps one FixedWindowLimiter for all its requests. Take
 * counts under the mutex and returns a Decision, from which the handler writes either the refusal
 * or, once the rest of the chain has run, the X-RateLimit headers.
 */
#include "core/middleware/ratelimit.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "kernel/json.hpp"

namespace core::middleware {
namespace {

// A sweep walks the whole map under the lock, so its cost is spread over this many takes.
constexpr std::size_t kSweepEvery = 1024;

}  // namespace

// The cast drops fractions before the floor applies: 1500 ms gives 1 s, and 300 ms gives 0, raised
// to 1 s.
FixedWindowLimiter::FixedWindowLimiter(std::int64_t max, std::chrono::nanoseconds window)
    : max_(max),
      span_(std::chrono::seconds(
          std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(window).count()))) {}

FixedWindowLimiter::Decision FixedWindowLimiter::Take(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Sweeping comes before the entry is looked up, as erasing afterwards could leave w dangling.
  if (++takes_since_sweep_ >= kSweepEvery) SweepExpired(now);
  auto& w = windows_[key];
  // A count of 0 marks an entry operator[] has just created. The window starts at the client's
  // first request, and a request exactly at its end opens a new one.
  if (w.count == 0 || now >= w.end) {
    w.end = now + span_;
    w.count = 0;
  }
  ++w.count;
  return Decision{w.count <= max_, w.count, w.end - now};
}

// The caller must hold mu_.
void FixedWindowLimiter::SweepExpired(Clock::time_point now) {
  takes_since_sweep_ = 0;
  std::erase_if(windows_, [now](const auto& kv) { return now >= kv.second.end; });
}

std::int64_t CeilSeconds(FixedWindowLimiter::Clock::duration d) {
  if (d <= FixedWindowLimiter::Clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

void WriteRateLimitRefusal(kernel::http::Response& res, std::string_view detail, std::int64_t retry_after_seconds) {
  boost::json::object error;
  error["detail"] = detail;
  error["status"] = "429";
  error["title"] = "Too Many Requests";
  boost::json::object doc;
  doc["errors"] = boost::json::array{std::move(error)};
  res.headers.Set("Retry-After", std::to_string(retry_after_seconds));
  res.Send(429, "application/json", kernel::json::Encode(doc));
}

kernel::http::Handler NewRateLimiter(RateLimitOptions options) {
  if (options.max <= 0) options.max = kDefaultMax;
  if (options.window <= std::chrono::nanoseconds::zero()) options.window = kDefaultWindow;
  if (!options.now) options.now = [] { return FixedWindowLimiter::Clock::now(); };
  // Shared, so copies of the handler count in the same windows.
  auto limiter = std::make_shared<FixedWindowLimiter>(options.max, options.window);
  return [limiter, skip = std::move(options.skip), detail = std::move(options.detail),
          now = std::move(options.now)](kernel::http::Exchange& ex) -> kernel::Result<void> {
    if (skip && skip(ex)) return ex.Next();
    auto d = limiter->Take(ex.Req().remote_ip, now());
    if (!d.allowed) {
      WriteRateLimitRefusal(ex.Res(), detail, std::max<std::int64_t>(1, CeilSeconds(d.left)));
      return {};
    }
    auto result = ex.Next();
    auto& h = ex.Res().headers;
    // Set even when the chain failed; the reset time is the one measured at counting, before the
    // chain ran.
    h.Set("X-RateLimit-Limit", std::to_string(limiter->max()));
    h.Set("X-RateLimit-Remaining", std::to_string(std::max<std::int64_t>(0, limiter->max() - d.count)));
    h.Set("X-RateLimit-Reset", std::to_string(CeilSeconds(d.left)));
    return result;
  };
}

}  // namespace core::middleware
