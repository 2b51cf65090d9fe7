#pragma once
// One request on its way through the middleware chain and the routes.
//
// An Exchange holds the request, the response being built, the request
// values shared by every step of this request, the context handlers use and
// the position in the route table. A step calls Next() to run the rest of the
// chain and may act on the response afterwards.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/message.hpp"
#include "kernel/instant.hpp"

namespace kernel::http {

class Exchange;

// A middleware step or a route handler. A handler that answers returns
// success; a failure returned to the top of the chain is answered by the
// server (FailureAnswer).
using Handler = std::function<Result<void>(Exchange&)>;

// A Set-Cookie header. Characters a cookie cannot carry are left out of name
// and value.
struct Cookie {
  enum class SameSite { Unset, Lax, Strict, None };

  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Max-Age in seconds when set; 0 or negative deletes the cookie.
  std::optional<std::int64_t> max_age;
  std::optional<Instant> expires;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::Unset;
};

// The text of a Set-Cookie header value for c.
std::string FormatSetCookie(const Cookie& c);

namespace detail {
struct RouteTable;
struct RouteEntry;
}  // namespace detail

class Exchange {
 public:
  // The context starts as ctx carrying values; values must not be null.
  Exchange(Request& req, Response& res, Context ctx, std::shared_ptr<RequestValues> values);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }

  RequestValues& Values() { return *values_; }
  const RequestValues& Values() const { return *values_; }
  const std::shared_ptr<RequestValues>& ValuesPtr() const { return values_; }

  // The context of this request. Middleware may replace it (a detached or
  // time-limited one); the request values stay attached.
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx);

  // The value of the route parameter ":name" of the matched route, or of the
  // wildcard ("*") or one-or-more ("+") segment; empty when absent. Values are
  // the path's own text, not percent-decoded.
  std::string_view Param(std::string_view name) const;

  // The first value of a query parameter, percent-decoded ("+" is a blank);
  // nullopt when absent or when the query cannot be parsed.
  std::optional<std::string> Query(std::string_view name) const;
  // Every query parameter in order, decoded.
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const;

  // The value of a request cookie, or nullopt.
  std::optional<std::string> CookieValue(std::string_view name) const;
  // Adds a Set-Cookie header to the response.
  void SetCookie(const Cookie& c);

  // The registered pattern of the last route or group the request passed
  // ("/api/v1/land/get/:uuid", "/api", "/"); empty before any.
  const std::string& RoutePattern() const;

  // Runs the next matching step of the route table. When none is left the
  // result is the framework's 404 ("Cannot GET /path") or, when the path is
  // served for other methods only, 405 "Method Not Allowed".
  Result<void> Next();

  // Starts running table (used by Router::Dispatch). The table outlives the
  // exchange, as the router that dispatches it does: the exchange keeps no
  // share of it, because a share counted on every request is one counter
  // that every I/O thread writes.
  void Begin(const detail::RouteTable& table);

 private:
  Request& req_;
  Response& res_;
  Context ctx_;
  std::shared_ptr<RequestValues> values_;

  const detail::RouteTable* table_ = nullptr;
  std::size_t next_entry_ = 0;                 // index of the table entry to try next
  const detail::RouteEntry* entry_ = nullptr;  // the entry whose handlers run now
  std::size_t handler_ = 0;                    // index within entry_'s handlers
  bool matched_route_ = false;                 // a route (not a group step) matched
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string_view> segments_;  // of req_.path, split once by Begin
  std::array<std::uint64_t, 4> keys_{};     // detail::PathPrefixKeys of segments_

  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
};

// Adds token to the comma list of the Vary header unless it is there already.
void AddVary(Headers& headers, std::string_view token);

// How the server answers a failure that reached the top of the chain: a
// StatusError with its status and text, any other failure 500 "Internal Server
// Error" (the failure's own text stays in the log). Plain text, keeping the
// headers set so far.
void FailureAnswer(Response& res, const Error& err);
// The status FailureAnswer answers err with: a StatusError's own, else 500.
int FailureStatus(const Error& err);

// The framework's refusal texts.
inline constexpr std::string_view kTextPlainUTF8 = "text/plain; charset=utf-8";

}  // namespace kernel::http
