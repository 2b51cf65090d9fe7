// The request time limit and the route-key helpers it shares with the
// per-endpoint rate limiters.
#include <algorithm>
#include <cctype>

#include "core/middleware/middleware.hpp"
#include "kernel/text.hpp"

namespace core::middleware {
namespace {

std::string UpperTrimmed(std::string_view s) { return kernel::text::ToUpperASCII(kernel::text::TrimSpace(s)); }

}  // namespace

// For example, " get " and " /health " give "GET /health".
std::string MethodPathKey(std::string_view method, std::string_view path) {
  return UpperTrimmed(method) + " " + std::string(kernel::text::TrimSpace(path));
}

std::string TimeoutOverrideKey(std::string_view method, std::string_view path) { return MethodPathKey(method, path); }

std::vector<std::string> SplitPathSegments(std::string_view path) {
  std::vector<std::string> out;
  for (auto seg : kernel::http::detail::PathSegments(kernel::text::TrimSpace(path))) out.emplace_back(seg);
  return out;
}

// Walks both segment lists in step: "/users/:id/files" fits "/users/7/files", with ":id" taking
// "7", but not "/users/7", where "files" finds no segment left.
bool RoutePatternMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  if (pattern == path) return true;
  const auto pat = SplitPathSegments(pattern);
  const auto segs = SplitPathSegments(path);
  if (pat.empty() && segs.empty()) return true;
  std::size_t i = 0;
  for (const auto& p : pat) {
    if (!p.empty() && p.front() == '*') return true;
    if (i >= segs.size()) return false;
    if (!p.empty() && (p.front() == ':' || p.front() == '+')) {
      ++i;
      continue;
    }
    if (p != segs[i]) return false;
    ++i;
  }
  // Segments left over mean no match: "/users" against "/users/7" stops at 1 of 2.
  return i == segs.size();
}

std::optional<std::chrono::nanoseconds> TimeoutForRequest(
    const std::map<std::string, std::chrono::nanoseconds>& overrides, std::string_view method, std::string_view path,
    std::string_view route_path) {
  if (overrides.empty()) return std::nullopt;
  const std::string m = UpperTrimmed(method);
  const std::string_view p = kernel::text::TrimSpace(path);
  if (!route_path.empty() && route_path != "/") {
    if (auto it = overrides.find(TimeoutOverrideKey(m, route_path)); it != overrides.end()) return it->second;
  }
  if (auto it = overrides.find(TimeoutOverrideKey(m, p)); it != overrides.end()) return it->second;
  for (const auto& [key, span] : overrides) {
    auto blank = key.find(' ');
    if (blank == std::string::npos) continue;
    // The key's method is normalised here, so an override written as "get /x" is still found
    // although the exact lookups above miss it.
    if (UpperTrimmed(std::string_view(key).substr(0, blank)) != m) continue;
    if (RoutePatternMatches(kernel::text::TrimSpace(std::string_view(key).substr(blank + 1)), p)) return span;
  }
  return std::nullopt;
}

bool IsEventStreamRequest(const kernel::http::Request& req) {
  if (kernel::text::TrimSpace(req.path).ends_with("/file-manager/events")) return true;
  auto accept = req.Header("Accept");
  if (!accept) return false;
  // A substring test, so the type may stand anywhere in a list such as "text/html,
  // text/event-stream".
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(*accept)).find("text/event-stream") != std::string::npos;
}

std::optional<Handler> RequestTimeLimit(std::chrono::nanoseconds request_timeout,
                                        std::map<std::string, std::chrono::nanoseconds> overrides) {
  if (request_timeout <= std::chrono::nanoseconds::zero() && overrides.empty()) return std::nullopt;
  return [request_timeout, overrides = std::move(overrides)](Exchange& ex) -> kernel::Result<void> {
    if (IsEventStreamRequest(ex.Req())) return ex.Next();
    // An override replaces the general limit even when it is zero or negative, which switches the
    // limit off for that route.
    auto limit =
        TimeoutForRequest(overrides, ex.Req().method, ex.Req().path, ex.RoutePattern()).value_or(request_timeout);
    if (limit <= std::chrono::nanoseconds::zero()) return ex.Next();
    // Kept so that the steps outside this one get their own context back after Next, without the
    // limit.
    const kernel::Context outer = ex.Ctx();
    const kernel::Context limited =
        outer.WithTimeout(std::chrono::duration_cast<kernel::Context::Clock::duration>(limit));
    ex.SetCtx(limited);
    auto result = ex.Next();
    ex.SetCtx(outer);
    // Both conditions count: a deadline error from a shorter limit further in, while this one
    // still has time, is passed on unchanged.
    if (!result && result.error().Is(kernel::ErrDeadlineExceeded()) && limited.Done()) {
      return kernel::Fail(kernel::http::MakeStatusError(408, "Request Timeout"));
    }
    return result;
  };
}

}  // namespace core::middleware
