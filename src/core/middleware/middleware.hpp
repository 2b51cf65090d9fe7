#pragma once
// The default middleware chain that every request passes before its route,
// and the steps it is made of.
//
// Order: panic recovery, request id, detached request context, access log,
// response compression, request time limit, HTTP metrics, security headers,
// TRACE refusal, CORS, the global rate limiter, the per-endpoint limiters.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/middleware/access_log_writer.hpp"
#include "core/middleware/ratelimit.hpp"
#include "kernel/config.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"
#include "kernel/log.hpp"

namespace core::middleware {

using kernel::http::Exchange;
using kernel::http::Handler;

// Installs the chain on router; call before any route is registered. The
// access log goes through a writer of its own (access_log_writer.hpp) to the
// default logger's sink; the chain keeps it alive, and the caller stops it
// once the server has stopped, so that what is buffered is written. Fails
// when the HTTP metrics cannot be registered or an allowed CORS origin is not
// an origin (the error names it).
kernel::Result<std::shared_ptr<AccessLogWriter>> UseDefaultMiddlewares(kernel::http::Router& router,
                                                                       const kernel::config::HTTPConfig& http);

// The steps, in chain order.
Handler Recovery();
Handler RequestID();
Handler DetachedContext();
// One "http request" record per request but /health, formatted here and
// written through logger's sink (in the default chain, an AccessLogWriter).
Handler AccessLog(kernel::log::Logger logger);
Handler Compression();
// Nullopt when no time limit is configured at all (the step is not installed).
std::optional<Handler> RequestTimeLimit(std::chrono::nanoseconds request_timeout,
                                        std::map<std::string, std::chrono::nanoseconds> overrides);
Handler HTTPMetrics();
Handler SecurityHeaders(std::int64_t hsts_max_age);
Handler RefuseTrace();
kernel::Result<Handler> CORS(const kernel::config::HTTPConfig& http);
Handler GlobalRateLimiter(std::int64_t max, std::chrono::nanoseconds window, RateLimitClock now = {});
Handler EndpointRateLimiter(const std::string& route_key, const kernel::config::RateLimitRule& rule,
                            RateLimitClock now = {});

// The answer step of the API routes: gives the request a record of the
// failures of its dependencies (kernel/dependency.hpp) and holds its answer
// to them. After a failure to reach the database or another dependency the
// answer is 503 with the outage body the identity guards give; after any
// other failure a 2xx, 401, 403, 404, 409 (but after a lock conflict) or 422
// answer, which would tell the client something about its request that the
// server never found out, is replaced by that 503 as well. An answer it
// replaces is a fault of the route's code: it is logged and counted
// (DependencyAnswersReplaced). Event streams are left alone.
Handler DependencyFailureAnswers();
// How many answers DependencyFailureAnswers has replaced in this process.
std::uint64_t DependencyAnswersReplaced();

// The request value under which the request id is kept.
inline constexpr std::string_view kRequestIDKey = "requestid";

// Registers http_requests_total and http_request_duration_seconds with the
// process registry, once per process.
kernel::Result<void> RegisterHTTPMetrics();

// Trimmed and upper-cased; "UNKNOWN" when empty; "OTHER" for anything that is
// not a standard method.
std::string NormalizeHTTPMethod(std::string_view method);
// The path label of a request: the pattern of the last route or group it
// passed, trimmed; "unmatched" when there is none.
std::string MetricsPathLabel(const Exchange& ex);
// "/metrics" and "/health" are not measured.
bool ShouldSkipHTTPMetrics(std::string_view path_label);

// The path ends with "/file-manager/events" or Accept asks for text/event-stream.
bool IsEventStreamRequest(const kernel::http::Request& req);

// "METHOD /path": the method trimmed and upper-cased, the path trimmed.
std::string MethodPathKey(std::string_view method, std::string_view path);
std::string TimeoutOverrideKey(std::string_view method, std::string_view path);

// The time-limit override for a request: the exact route key first, then the
// first override (in key order) whose method is the request's and whose
// pattern matches the path. route_path is the executing route's path; it is
// tried first unless empty or "/".
std::optional<std::chrono::nanoseconds> TimeoutForRequest(
    const std::map<std::string, std::chrono::nanoseconds>& overrides, std::string_view method, std::string_view path,
    std::string_view route_path);
// Pattern segments: literal (letter case counts), ":x" or "+x" for any one
// segment, "*..." for everything that follows.
bool RoutePatternMatches(std::string_view pattern, std::string_view path);
// Blanks trimmed, one leading and one trailing "/" dropped, split at "/".
std::vector<std::string> SplitPathSegments(std::string_view path);

// Whether an entry of the comma list, trimmed, is exactly "*".
bool ContainsWildcardOrigin(std::string_view origins);

}  // namespace core::middleware
