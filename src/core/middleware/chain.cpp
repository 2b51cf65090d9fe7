// The default chain and its small steps.
#include <any>

#include "core/middleware/middleware.hpp"
#include "core/middleware/ratelimit.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace core::middleware {
namespace {

// Prefers the id that RequestID stored under kRequestIDKey and falls back to the X-Request-ID
// response header. The pointer form of any_cast gives null for a value of another type, so such a
// value leads to the fallback instead of a throw. Empty when neither place has an id.
std::string RequestIDOf(const Exchange& ex) {
  std::string id;
  if (const std::any* v = ex.Values().Get(std::string(kRequestIDKey))) {
    if (const auto* s = std::any_cast<std::string>(v)) id = std::string(kernel::text::TrimSpace(*s));
  }
  // The text "<nil>" counts as no id, just like an empty or blank value.
  if (id.empty() || id == "<nil>") {
    id = std::string(kernel::text::TrimSpace(ex.Res().headers.Get("X-Request-ID").value_or("")));
  }
  return id;
}

// The scheme as the client sees it: TLS, or any forwarding header that says
// https.
bool IsHTTPS(const kernel::http::Request& req) {
  if (req.tls) return true;
  using kernel::text::EqualFoldASCII;
  // Goes through the fields one by one, so a repeated header gets each of its values tested and
  // one match is enough. Names match in any case, values only in lower case.
  for (const auto& [name, value] : req.headers.Fields()) {
    const std::string_view v = value;
    if (EqualFoldASCII(name, "X-Forwarded-Proto") || EqualFoldASCII(name, "X-Forwarded-Protocol")) {
      // Only the first entry of a list counts: "https, http" is cut to "https" and matches, "http,
      // https" does not. Without a comma find gives npos and substr keeps the whole value.
      if (kernel::text::TrimSpace(v.substr(0, v.find(','))) == "https") return true;
    } else if (EqualFoldASCII(name, "X-Forwarded-Ssl")) {
      if (v == "on") return true;
    } else if (EqualFoldASCII(name, "X-Url-Scheme")) {
      if (kernel::text::TrimSpace(v) == "https") return true;
    }
  }
  return false;
}

// The fields every answer carries, made once.
const kernel::http::Headers::Preset& SecurityPreset() {
  // Made on first use and never freed, so the reference that SecurityHeaders keeps in its handler
  // stays valid until the process ends.
  static const auto* preset = new kernel::http::Headers::Preset({
      {"X-XSS-Protection", "0"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Origin-Agent-Cluster", "?1"},
      {"Referrer-Policy", "no-referrer"},
      {"X-DNS-Prefetch-Control", "off"},
      {"X-Download-Options", "noopen"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
      {"Permissions-Policy", "geolocation=(), microphone=(), camera=(), payment=(), usb=()"},
  });
  return *preset;
}

}  // namespace

// A non-empty id sent by the client is kept; otherwise a new one is made. Both copies are set
// before Next, so the later steps can read the id and AccessLog finds it even when one of them
// fails.
Handler RequestID() {
  return [](Exchange& ex) -> kernel::Result<void> {
    std::string id(ex.Req().Header("X-Request-ID").value_or(""));
    if (id.empty()) id = kernel::uuidv7::NewV4String();
    ex.Res().headers.Set("X-Request-ID", id);
    ex.Values().Set(std::string(kRequestIDKey), std::move(id));
    return ex.Next();
  };
}

// The server already gives every request a context that nothing cancels (no
// connection event, no shutdown); this step keeps that promise for whatever
// context the chain is started with.
Handler DetachedContext() {
  return [](Exchange& ex) -> kernel::Result<void> {
    ex.SetCtx(ex.Ctx().WithoutCancel());
    return ex.Next();
  };
}

// Does its work after Next returns, so the latency covers every step below this one. A request for
// /health is never logged, not even when it fails.
Handler AccessLog(kernel::log::Logger logger) {
  return [logger = std::move(logger)](Exchange& ex) -> kernel::Result<void> {
    const auto start = std::chrono::steady_clock::now();
    auto result = ex.Next();
    if (ex.Req().path == "/health") return result;
    // A failure is answered once it reaches the top of the chain; the record
    // shows the status the client gets then.
    const int status = result ? ex.Res().status : kernel::http::FailureStatus(result.error());
    // A failed result is an Error whatever its status: a 404 that comes back as a failure logs as
    // Error, a 404 written as a normal answer logs as Warn.
    const auto level = (status >= 500 || !result) ? kernel::log::Level::Error
                       : status >= 400            ? kernel::log::Level::Warn
                                                  : kernel::log::Level::Info;
    // Tested before the attributes are built, so a disabled level costs no id lookup and no
    // allocation.
    if (!logger.Enabled(level)) return result;
    std::vector<kernel::log::Attr> attrs{
        {"request_id", RequestIDOf(ex)},
        {"method", ex.Req().method},
        {"path", ex.Req().path},
        {"status", status},
        {"latency", std::chrono::steady_clock::now() - start},
        {"ip", ex.Req().remote_ip},
    };
    if (!result) attrs.emplace_back("error", result.error().Message());
    logger.Log(level, "http request", attrs);
    return result;
  };
}

// The fields are set before Next, so an answer that a later step gives early carries them too, and
// a later step can still replace one.
Handler SecurityHeaders(std::int64_t hsts_max_age) {
  const auto& preset = SecurityPreset();
  return [hsts_max_age, &preset](Exchange& ex) -> kernel::Result<void> {
    auto& h = ex.Res().headers;
    h.Set(preset);
    // Zero turns the field off, and plain HTTP requests never get it. With 3600 over HTTPS the
    // value is "max-age=3600; includeSubDomains; preload".
    if (hsts_max_age != 0 && IsHTTPS(ex.Req())) {
      std::string v = "max-age=" + std::to_string(hsts_max_age) + "; includeSubDomains";
      if (hsts_max_age > 0) v += "; preload";
      h.Set("Strict-Transport-Security", std::move(v));
    }
    return ex.Next();
  };
}

Handler RefuseTrace() {
  return [](Exchange& ex) -> kernel::Result<void> {
    const auto& m = ex.Req().method;
    if (m == "TRACE" || m == "TRACK") {
      ex.Res().Send(405, kernel::http::kTextPlainUTF8, "Method Not Allowed");
      // Success without Next: the steps below never run, while those above see a normal 405 on the
      // way back.
      return {};
    }
    return ex.Next();
  };
}

Handler GlobalRateLimiter(std::int64_t max, std::chrono::nanoseconds window, RateLimitClock now) {
  RateLimitOptions o;
  o.now = std::move(now);
  o.max = max;
  o.window = window;
  o.detail = "rate limit exceeded";
  // The prefix test covers everything under /swagger, and also any other path that begins with
  // those characters.
  o.skip = [](const Exchange& ex) {
    const auto& req = ex.Req();
    return req.method == "OPTIONS" || req.path == "/health" || req.path.starts_with("/swagger");
  };
  return NewRateLimiter(std::move(o));
}

// One limiter for one route. Its skip is true for every request whose method and path key differs
// from route_key, which is captured by value because the handler outlives this call.
Handler EndpointRateLimiter(const std::string& route_key, const kernel::config::RateLimitRule& rule,
                            RateLimitClock now) {
  RateLimitOptions o;
  o.now = std::move(now);
  o.max = rule.Max;
  o.window = rule.Window;
  o.detail = "rate limit exceeded for " + route_key;
  o.skip = [route_key](const Exchange& ex) { return MethodPathKey(ex.Req().method, ex.Req().path) != route_key; };
  return NewRateLimiter(std::move(o));
}

kernel::Result<std::shared_ptr<AccessLogWriter>> UseDefaultMiddlewares(kernel::http::Router& router,
                                                                       const kernel::config::HTTPConfig& http) {
  // Both steps that can fail come before the first Use, so a failure leaves the router as it was.
  if (auto r = RegisterHTTPMetrics(); !r) return kernel::Fail(r.error());
  auto cors = CORS(http);
  if (!cors) return kernel::Fail(cors.error());

  // No step of the chain blocks: the access log hands its record to the
  // writer's buffer, the limiters and metrics take short locks. So routes
  // marked Blocking::Never run with the whole chain on the I/O thread.
  constexpr auto kInline = kernel::http::Blocking::Never;
  const auto& logger = kernel::log::Default();
  auto access_log = std::make_shared<AccessLogWriter>(logger);
  // The order matters. RequestID precedes AccessLog, which reads its id. Compression lies inside
  // AccessLog but outside HTTPMetrics, so the logged latency includes the packing and the measured
  // duration does not. Refused methods, preflights and limited requests are answered below
  // HTTPMetrics and are therefore still measured.
  router.Use(Recovery(), kInline);
  router.Use(RequestID(), kInline);
  router.Use(DetachedContext(), kInline);
  router.Use(AccessLog(logger.WithSink(access_log)), kInline);
  router.Use(Compression(), kInline);
  if (auto limit = RequestTimeLimit(http.RequestTimeout, http.RequestTimeoutByPath)) {
    router.Use(std::move(*limit), kInline);
  }
  router.Use(HTTPMetrics(), kInline);
  router.Use(SecurityHeaders(http.HSTSMaxAge), kInline);
  router.Use(RefuseTrace(), kInline);
  router.Use(std::move(*cors), kInline);
  router.Use(GlobalRateLimiter(http.RateLimitMax, http.RateLimitWindow), kInline);
  // Each rule adds a step of its own below the global limiter, so a request passes the global
  // limit first.
  for (const auto& [key, rule] : http.RateLimitByEndpoint) router.Use(EndpointRateLimiter(key, rule), kInline);
  // The caller gets the writer so that it can call Stop at shutdown; the logger in the chain uses
  // the same one as its sink.
  return access_log;
}

}  // namespace core::middleware
