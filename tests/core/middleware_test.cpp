// The default middleware chain, over real loopback connections.
#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "core/middleware/middleware.hpp"
#include "kernel/metrics.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"

namespace {

using namespace std::chrono_literals;
using kernel::http::Exchange;
using testhttp::Do;
using testhttp::Reply;
using testhttp::TestServer;

// A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A server with the default chain over cfg, or with the steps install puts
// in front, and a few routes.
struct Chain {
  // Delegates to the other constructor, which has initialised every member before it calls the
  // lambda, so access_log keeps what is assigned here. Capturing cfg by reference is enough,
  // because the lambda runs before this constructor returns.
  explicit Chain(kernel::config::HTTPConfig cfg)
      : Chain([this, &cfg](kernel::http::Router& app) {
          auto r = core::middleware::UseDefaultMiddlewares(app, cfg);
          // A constructor has no result to return, so a refused configuration ends the test here,
          // before any request is sent.
          if (!r) throw std::runtime_error(r.error().Message());
          access_log = *r;
        }) {}
  // The order matters: install puts its steps in first, the routes follow, and the server is
  // started last, over a router that is already filled.
  explicit Chain(const std::function<void(kernel::http::Router&)>& install) {
    install(app);
    app.Get("/hello", {[](Exchange& ex) -> kernel::Result<void> {
              ex.Res().Send(200, "text/plain; charset=utf-8", "hello");
              return {};
            }});
    app.Get("/big", {[](Exchange& ex) -> kernel::Result<void> {
              // One repeated item is 11 bytes, so the body is 1 + 100 * 11 + 2 = 1103 bytes of
              // very regular text, large enough for the compression test and easy to shrink.
              ex.Res().Send(200, "application/json", "[" + Repeat("\"abcdefgh\",", 100) + "0]");
              return {};
            }});
    app.Get("/health", {[](Exchange& ex) -> kernel::Result<void> {
              ex.Res().Send(200, "application/json", "{}");
              return {};
            }});
    app.Get("/whoami", {[](Exchange& ex) -> kernel::Result<void> {
              // The value is looked up by pointer, so a request without an id answers "none"
              // instead of failing. The cast throws if the stored value is not a std::string.
              const auto* id = ex.Ctx().Values()->Get("requestid");
              ex.Res().Send(200, "text/plain", id ? std::any_cast<std::string>(*id) : "none");
              return {};
            }});
    // This route fails by returning an error and the next one by throwing. The chain answers 500
    // to both but logs them differently.
    app.Get("/fail", {[](Exchange&) -> kernel::Result<void> { return kernel::Fail("store unavailable"); }});
    app.Get("/panic", {[](Exchange&) -> kernel::Result<void> { throw std::runtime_error("boom"); }});
    app.Get("/wait", {[](Exchange& ex) -> kernel::Result<void> {
              // Polls for at most 300 * 5 ms = 1.5 s and leaves early once the context is done. A
              // request without a time limit therefore takes the full 1.5 s.
              for (int i = 0; i < 300 && !ex.Ctx().Done(); ++i) std::this_thread::sleep_for(5ms);
              // The context's error is handed on with the text "query" added, as a failing store
              // call might do. The time limit test expects 408 from it, not the 500 of an ordinary
              // failure.
              if (auto err = ex.Ctx().Err()) return kernel::Fail("query", *err);
              // The body tells the test whether a deadline was set at all, not just whether it ran
              // out.
              ex.Res().Send(200, "text/plain", ex.Ctx().Deadline() ? "limited" : "unlimited");
              return {};
            }});
    app.Post("/api/v1/auth/login", {[](Exchange& ex) -> kernel::Result<void> {
               ex.Res().Send(200, "text/plain", "in");
               return {};
             }});
    app.Get("/swagger/*", {[](Exchange& ex) -> kernel::Result<void> {
              ex.Res().Send(200, "text/plain", "doc");
              return {};
            }});
    server = std::make_unique<TestServer>(app);
  }
  std::uint16_t port() const { return server->port(); }

  // Stays null when the chain was built from an install function, so only tests that pass a
  // configuration may call Flush on it.
  std::shared_ptr<core::middleware::AccessLogWriter> access_log;  // with the default chain
  kernel::http::Router app;
  // Declared after app and so destroyed before it: the server is gone before the router it was
  // built from.
  std::unique_ptr<TestServer> server;
};

// The default limit is five requests a minute, which many of these tests would use up. With 10000,
// a 429 can't get in the way of what they check.
kernel::config::HTTPConfig Roomy() {
  kernel::config::HTTPConfig cfg;
  cfg.RateLimitMax = 10000;
  return cfg;
}

TEST(MiddlewareRequestID, EchoedOrGeneratedAndKeptAsRequestValue) {
  Chain chain(Roomy());
  // The client's id must show up in both places: the response header and the request value, which
  // /whoami sends back as its body.
  auto echoed = Do(chain.port(), "GET", "/whoami", {{"X-Request-ID", "abc"}});
  EXPECT_EQ(echoed.H("X-Request-ID"), "abc");
  EXPECT_EQ(echoed.body, "abc");

  auto fresh = Do(chain.port(), "GET", "/whoami");
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(fresh.H("X-Request-ID"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh.H("X-Request-ID");
  EXPECT_EQ(fresh.body, fresh.H("X-Request-ID"));
  EXPECT_NE(Do(chain.port(), "GET", "/whoami").body, fresh.body);
}

TEST(MiddlewareSecurity, HeadersOnEveryAnswerAndHSTSOnlyOverHTTPS) {
  auto cfg = Roomy();
  // Set above zero so that the missing Strict-Transport-Security header below is due to the plain
  // HTTP request, not to a switched-off setting.
  cfg.HSTSMaxAge = 600;
  Chain chain(cfg);
  // No route has this path, so the test also shows that the headers reach an answer no handler
  // wrote.
  const auto r = Do(chain.port(), "GET", "/nowhere");
  EXPECT_EQ(r.status, 404);
  const std::vector<std::pair<std::string, std::string>> expected = {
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
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(r.H(name), value) << name;
  EXPECT_FALSE(r.Header("Strict-Transport-Security"));
  EXPECT_FALSE(r.Header("Content-Security-Policy"));

  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Each set of fields marks the request as having reached a proxy over HTTPS. In the first, the
  // scheme nearest the client comes first in a list.
  for (const Fields& fields : std::vector<Fields>{{{"X-Forwarded-Proto", "https, http"}},
                                                  {{"X-Forwarded-Protocol", "https"}},
                                                  {{"X-Forwarded-Ssl", "on"}},
                                                  {{"X-Url-Scheme", "https"}},
                                                  // any header that says https is enough
                                                  {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Ssl", "on"}},
                                                  {{"X-Forwarded-Ssl", "off"}, {"X-Url-Scheme", "https"}}}) {
    EXPECT_EQ(Do(chain.port(), "GET", "/hello", fields).H("Strict-Transport-Security"),
              "max-age=600; includeSubDomains; preload")
        << fields.front().first << ": " << fields.front().second;
  }
  // Fields that must not count: plain http, a scheme in capitals (the comparison is
  // case-sensitive), "off", and a header that carries addresses, whatever its value.
  for (const Fields& fields : std::vector<Fields>{{{"X-Forwarded-Proto", "http"}},
                                                  {{"X-Forwarded-Proto", "HTTPS"}},
                                                  {{"X-Forwarded-Ssl", "off"}},
                                                  {{"X-Forwarded-For", "https"}}}) {
    EXPECT_FALSE(Do(chain.port(), "GET", "/hello", fields).Header("Strict-Transport-Security"))
        << fields.front().first << ": " << fields.front().second;
  }
}

// The head as written: each security header exactly once, in order, also
// when the handler replaced one or dropped another.
TEST(MiddlewareSecurity, EachSecurityHeaderIsWrittenOnceAndAHandlerMayReplaceOne) {
  Chain chain([](kernel::http::Router& app) {
    // A failing ASSERT returns from this lambda only; the Chain constructor would carry on and add
    // its own routes.
    ASSERT_TRUE(core::middleware::UseDefaultMiddlewares(app, Roomy()));
    app.Get("/framed", {[](Exchange& ex) -> kernel::Result<void> {
              // Set and Erase run after the chain has supplied its headers, so the handler has the
              // last word on both.
              ex.Res().headers.Set("X-Frame-Options", "SAMEORIGIN");
              ex.Res().headers.Erase("Cross-Origin-Embedder-Policy");
              ex.Res().Send(200, "text/plain", "framed");
              return {};
            }});
  });
  const std::vector<std::string> order = {"X-XSS-Protection",
                                          "X-Content-Type-Options",
                                          "X-Frame-Options",
                                          "Cross-Origin-Embedder-Policy",
                                          "Cross-Origin-Opener-Policy",
                                          "Cross-Origin-Resource-Policy",
                                          "Origin-Agent-Cluster",
                                          "Referrer-Policy",
                                          "X-DNS-Prefetch-Control",
                                          "X-Download-Options",
                                          "X-Permitted-Cross-Domain-Policies",
                                          "Permissions-Policy"};
  // The security headers among the head's fields, in the order written.
  auto security_of = [&order](const Reply& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
      // Neither sorts nor drops duplicates, so comparing the result with order catches a header
      // written twice, left out or moved.
      if (std::find(order.begin(), order.end(), name) != order.end()) names.push_back(name);
    }
    return names;
  };
  const auto plain = Do(chain.port(), "GET", "/hello");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(security_of(plain), order);
  // Guards the two index accesses that follow.
  ASSERT_GE(plain.headers.size(), 2u);
  EXPECT_EQ(plain.headers[0].first, "Date") << "the server's own";
  EXPECT_EQ(plain.headers[1].first, "X-Request-ID") << "the chain's first";

  const auto framed = Do(chain.port(), "GET", "/framed");
  ASSERT_EQ(framed.status, 200);
  std::vector<std::string> expected;
  // Two of the twelve names are left out here and one is added back at the end, so eleven are
  // expected: the replaced X-Frame-Options is written after the untouched ones, and the erased
  // header not at all.
  for (const auto& name : order) {
    if (name != "X-Frame-Options" && name != "Cross-Origin-Embedder-Policy") expected.push_back(name);
  }
  expected.push_back("X-Frame-Options");
  EXPECT_EQ(security_of(framed), expected);
  EXPECT_EQ(framed.H("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(framed.body, "framed");
}

TEST(MiddlewareTrace, TraceIsRefusedWith405) {
  Chain chain(Roomy());
  // /hello does exist for GET, so the 405 is about the method. The nosniff header shows that the
  // refusal still carries the chain's security headers.
  auto r = Do(chain.port(), "TRACE", "/hello");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
  EXPECT_EQ(r.H("X-Content-Type-Options"), "nosniff");
}

TEST(MiddlewareCORS, SpecificOriginsWithCredentials) {
  auto cfg = Roomy();
  // One exact origin and one that covers subdomains; the space after the comma is not part of the
  // second entry.
  cfg.CORSAllowOrigins = "https://app.example.com, https://*.oskren.test";
  cfg.CORSAllowCredentials = true;
  cfg.CORSMaxAge = 600;
  cfg.CORSExposeHeaders = "X-Request-ID, X-RateLimit-Remaining";
  Chain chain(cfg);

  // OPTIONS together with Origin and Access-Control-Request-Method makes a preflight, which is
  // answered with 204 and never gets to the route table.
  auto pre = Do(chain.port(), "OPTIONS", "/hello",
                {{"Origin", "https://APP.example.com"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.H("Access-Control-Allow-Origin"), "https://APP.example.com");  // matched in lower case, echoed as sent
  EXPECT_EQ(pre.H("Access-Control-Allow-Credentials"), "true");
  // No methods or request headers are configured here, so this is the default method list, and the
  // next line is the client's own request echoed back.
  EXPECT_EQ(pre.H("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(pre.H("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(pre.H("Access-Control-Max-Age"), "600");
  // The list is rejoined without the space it was configured with.
  EXPECT_EQ(pre.H("Access-Control-Expose-Headers"), "X-Request-ID,X-RateLimit-Remaining");
  // A preflight's answer depends on all three request headers, so a cache has to keep them apart.
  // The ordinary request below varies on Origin alone.
  EXPECT_EQ(pre.H("Vary"), "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");

  auto sub = Do(chain.port(), "GET", "/hello", {{"Origin", "https://ops.oskren.test"}});
  EXPECT_EQ(sub.body, "hello");
  EXPECT_EQ(sub.H("Access-Control-Allow-Origin"), "https://ops.oskren.test");
  EXPECT_EQ(sub.H("Vary"), "Origin");
  EXPECT_FALSE(sub.Header("Access-Control-Allow-Methods"));

  // An origin that isn't allowed still gets 204. The refusal lies in the missing allow headers,
  // which makes the browser block the call.
  auto stranger = Do(chain.port(), "OPTIONS", "/hello",
                     {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(stranger.status, 204);
  EXPECT_FALSE(stranger.Header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(stranger.Header("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(
      Do(chain.port(), "GET", "/hello", {{"Origin", "https://oskren.test"}}).Header("Access-Control-Allow-Origin"));

  // Vary is sent even when the request has no Origin; otherwise a cache could reuse this answer
  // for a request that has one.
  EXPECT_EQ(Do(chain.port(), "GET", "/hello").H("Vary"), "Origin");
  auto plain_options = Do(chain.port(), "OPTIONS", "/hello", {{"Origin", "https://app.example.com"}});
  EXPECT_EQ(plain_options.status, 405);  // not a preflight: the route table answers
  EXPECT_FALSE(plain_options.Header("Access-Control-Allow-Origin"));
}

TEST(MiddlewareCORS, EveryOriginTurnsCredentialsOff) {
  // An empty setting means every origin, just like a lone star with or without spaces around it.
  for (std::string origins : {"", "*", " * "}) {
    SCOPED_TRACE(origins);
    auto cfg = Roomy();
    cfg.CORSAllowOrigins = origins;
    // Asked for on purpose: browsers reject credentials combined with "*", so the chain has to
    // drop them.
    cfg.CORSAllowCredentials = true;
    Chain chain(cfg);
    auto r = Do(chain.port(), "OPTIONS", "/hello",
                {{"Origin", "https://x.example"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(r.H("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(r.Header("Access-Control-Allow-Credentials"));
    // The answer is the same for every origin, so there is nothing for a cache to vary on.
    EXPECT_FALSE(Do(chain.port(), "GET", "/hello").Header("Vary"));
  }
}

TEST(MiddlewareCORS, InvalidOriginEntryFailsNamingIt) {
  // In turn: no scheme, a scheme other than http or https, a path, a wildcard without a domain, a
  // query, and a star. The star is fine as the whole setting but not as one entry among others.
  for (std::string bad : {"app.example.com", "ftp://files.example", "https://a.example/path", "https://*",
                          "https://a.example?x=1", "*"}) {
    kernel::config::HTTPConfig cfg;
    // The valid entry in front means the message must pick out the faulty one, not just report the
    // list.
    cfg.CORSAllowOrigins = "https://ok.example," + bad;
    kernel::http::Router app;
    auto r = core::middleware::UseDefaultMiddlewares(app, cfg);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), testing::HasSubstr("\"" + bad + "\""));
  }
}

TEST(MiddlewareCompression, BrotliGzipOrDeflateByAcceptEncodingButNeverForEventStreams) {
  Chain chain(Roomy());
  // Without Accept-Encoding the body comes unpacked, and it serves as the reference for each
  // variant below.
  auto plain = Do(chain.port(), "GET", "/big");
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.Header("Content-Encoding"));

  // br is named last and still wins, so the server's preference decides, not the order in the
  // header.
  auto br = Do(chain.port(), "GET", "/big", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(br.H("Content-Encoding"), "br");
  EXPECT_EQ(br.H("Vary"), "Accept-Encoding");
  EXPECT_LT(br.body.size(), plain.body.size());
  std::string unpacked(plain.body.size() + 16, '\0');
  // Used both ways: on entry the room in the buffer, afterwards the number of bytes written. The
  // 16 spare bytes leave room for output longer than expected, which the comparison would then
  // show.
  std::size_t unpacked_size = unpacked.size();
  ASSERT_EQ(BrotliDecoderDecompress(br.body.size(), reinterpret_cast<const std::uint8_t*>(br.body.data()),
                                    &unpacked_size, reinterpret_cast<std::uint8_t*>(unpacked.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  unpacked.resize(unpacked_size);
  EXPECT_EQ(unpacked, plain.body);

  // q=0 rules an encoding out even though it is named. Brotli is excluded here, so gzip is next;
  // further down gzip is excluded and deflate is left.
  auto gz = Do(chain.port(), "GET", "/big", {{"Accept-Encoding", "gzip, deflate, br;q=0"}});
  EXPECT_EQ(gz.H("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.H("Vary"), "Accept-Encoding");
  EXPECT_LT(gz.body.size(), plain.body.size());
  EXPECT_EQ(testhttp::Inflate(gz.body, true), plain.body);

  auto df = Do(chain.port(), "GET", "/big", {{"Accept-Encoding", "gzip;q=0, deflate"}});
  EXPECT_EQ(df.H("Content-Encoding"), "deflate");
  EXPECT_EQ(testhttp::Inflate(df.body, false), plain.body);

  EXPECT_FALSE(Do(chain.port(), "GET", "/hello", {{"Accept-Encoding", "gzip"}}).Header("Content-Encoding"));  // small
  // Same route and encoding as a request that would be packed; only Accept differs, and that alone
  // turns compression off.
  auto sse = Do(chain.port(), "GET", "/big", {{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}});
  EXPECT_FALSE(sse.Header("Content-Encoding"));
  EXPECT_EQ(sse.body, plain.body);
}

TEST(MiddlewareTimeLimit, ExpiryBecomes408AndEventStreamsAndUnlistedPathsHaveNoLimit) {
  auto cfg = Roomy();
  // 100 ms is far below the 1.5 s that /wait can poll for, so the deadline is what ends the
  // handler.
  cfg.RequestTimeoutByPath = {{"GET /wait", 100ms}};
  Chain chain(cfg);
  auto r = Do(chain.port(), "GET", "/wait");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "Request Timeout");
  // The path has a limit, but this Accept value lifts it: the handler finds no deadline and runs
  // its full 1.5 s.
  EXPECT_EQ(Do(chain.port(), "GET", "/wait", {{"Accept", "text/event-stream"}}).body, "unlimited");

  auto none = Roomy();
  Chain unlimited(none);
  EXPECT_EQ(Do(unlimited.port(), "GET", "/wait").body, "unlimited");
}

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  // The returned function holds its own share of the counter, so it sees later calls to Advance
  // and stays usable even after the ManualClock is gone.
  core::middleware::RateLimitClock Fn() const {
    return [offset = offset_] {
      return core::middleware::FixedWindowLimiter::Clock::time_point(std::chrono::nanoseconds(offset->load()));
    };
  }
  void Advance(std::chrono::nanoseconds d) { offset_->fetch_add(d.count()); }

 private:
  // In nanoseconds, so the clock starts at one second. It is atomic because server threads read it
  // while the test thread moves it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
};

TEST(MiddlewareRateLimit, GlobalLimiterCountsSkipsAndRefusesWithTruthfulRetryAfter) {
  ManualClock clock;
  // Two requests per 3 s window, with the limiter as the only step in front of the routes.
  Chain chain([&clock](kernel::http::Router& app) { app.Use(core::middleware::GlobalRateLimiter(2, 3s, clock.Fn())); });
  auto first = Do(chain.port(), "GET", "/hello");
  EXPECT_EQ(first.H("X-RateLimit-Limit"), "2");
  EXPECT_EQ(first.H("X-RateLimit-Remaining"), "1");
  EXPECT_EQ(first.H("X-RateLimit-Reset"), "3");
  // Nine requests that must not count. If even one did, the next /hello would be refused instead
  // of reporting "0" remaining.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Do(chain.port(), "GET", "/health").status, 200);
    EXPECT_EQ(Do(chain.port(), "GET", "/swagger/index.html").status, 200);
    // /hello has no OPTIONS route, so the status isn't 200; what matters is that the limiter
    // didn't refuse it.
    EXPECT_NE(Do(chain.port(), "OPTIONS", "/hello").status, 429);
  }
  EXPECT_EQ(Do(chain.port(), "GET", "/hello").H("X-RateLimit-Remaining"), "0");

  // The third counted request in a window of two. The clock hasn't moved, so the whole 3 s are
  // still left to wait.
  auto refused = Do(chain.port(), "GET", "/hello");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.H("Content-Type"), "application/json");
  EXPECT_EQ(refused.body,
            R"({"errors":[{"detail":"rate limit exceeded","status":"429","title":"Too Many Requests"}]})");
  EXPECT_EQ(refused.H("Retry-After"), "3");
  EXPECT_FALSE(refused.Header("X-RateLimit-Remaining"));

  // 3 - 1.2 = 1.8 s remain, rounded up to 2. Rounding down would send the client back before the
  // window ends.
  clock.Advance(1200ms);
  EXPECT_EQ(Do(chain.port(), "GET", "/hello").H("Retry-After"), "2");  // what is left, not the window
  // 1.2 + 1.8 = 3 s, exactly the window's length, so the end already belongs to the next window.
  // Remaining is 1 again: the refused requests are not carried over.
  clock.Advance(1800ms);
  auto renewed = Do(chain.port(), "GET", "/hello");  // a new window
  EXPECT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.H("X-RateLimit-Remaining"), "1");
}

TEST(MiddlewareRateLimit, EndpointLimiterAppliesToItsExactMethodAndPathOnly) {
  ManualClock clock;
  Chain chain([&clock](kernel::http::Router& app) {
    // One request per 60 s for this method and path.
    app.Use(core::middleware::EndpointRateLimiter("POST /api/v1/auth/login", {1, 60s}, clock.Fn()));
  });
  EXPECT_EQ(Do(chain.port(), "POST", "/api/v1/auth/login").body, "in");
  // 59.5 s are left, which rounds up to the 60 expected below.
  clock.Advance(500ms);
  auto refused = Do(chain.port(), "POST", "/api/v1/auth/login");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      refused.body,
      R"({"errors":[{"detail":"rate limit exceeded for POST /api/v1/auth/login","status":"429","title":"Too Many Requests"}]})");
  EXPECT_EQ(refused.H("Retry-After"), "60");
  EXPECT_EQ(Do(chain.port(), "POST", "/api/v1/auth/login/").body, "in");
  // The limit for POST is used up by now, yet GET gets the route table's 405 and not 429, because
  // the method is part of the rule.
  EXPECT_EQ(Do(chain.port(), "GET", "/api/v1/auth/login").status, 405);

  // The configured rules are installed by the default chain.
  auto cfg = Roomy();
  // Roomy keeps the global limit out of the way, so the 429 below can only come from this rule.
  cfg.RateLimitByEndpoint = {{"POST /api/v1/auth/login", {1, 60s}}};
  Chain configured(cfg);
  EXPECT_EQ(Do(configured.port(), "POST", "/api/v1/auth/login").body, "in");
  EXPECT_EQ(Do(configured.port(), "POST", "/api/v1/auth/login").status, 429);
}

TEST(MiddlewareRateLimit, DefaultsAreFiveAMinute) {
  // An untouched configuration, unlike Roomy, to pin down the built-in limit.
  Chain chain(kernel::config::HTTPConfig{});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do(chain.port(), "GET", "/hello").status, 200);
  auto refused = Do(chain.port(), "GET", "/hello");
  EXPECT_EQ(refused.status, 429);
  // This limiter runs on real time. Since the wait is rounded up, 60 holds as long as the six
  // requests take less than a second.
  EXPECT_EQ(refused.H("Retry-After"), "60");
}

TEST(MiddlewareAccessLog, RecordsRequestsButNotHealthAndPanicsOnlyOnce) {
  // Set up before the chain so that it is already capturing when the first request is logged.
  testenv::LogCapture logs;
  Chain chain(Roomy());
  Do(chain.port(), "GET", "/hello", {{"X-Request-ID", "rid-1"}});
  Do(chain.port(), "GET", "/health");
  EXPECT_EQ(Do(chain.port(), "GET", "/fail").body, "Internal Server Error");
  auto missing = Do(chain.port(), "GET", "/missing");
  EXPECT_EQ(missing.body, "Cannot GET /missing");
  auto panic = Do(chain.port(), "GET", "/panic");
  EXPECT_EQ(panic.status, 500);
  EXPECT_EQ(panic.body, "Internal Server Error");

  // Records may still be waiting in the writer, so they are flushed before the capture is read.
  chain.access_log->Flush();
  auto records = logs.WithMsg("http request");
  // Five requests leave three records: /health is skipped, and /panic is logged under its own
  // message, checked at the end.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["request_id"], "rid-1");
  EXPECT_EQ(records[0]["path"], "/hello");
  EXPECT_EQ(records[0]["status"], 200);
  EXPECT_EQ(records[0]["ip"], "127.0.0.1");
  EXPECT_TRUE(records[0].contains("latency"));
  EXPECT_FALSE(records[0].contains("error"));

  // A failure returned up the chain is recorded with the status it is
  // answered with, at level error with its text.
  EXPECT_EQ(records[1]["level"], "ERROR");
  EXPECT_EQ(records[1]["status"], 500);
  EXPECT_EQ(records[1]["error"], "store unavailable");
  // An unknown path counts as a failure too, so it is logged as an error although the server did
  // nothing wrong.
  EXPECT_EQ(records[2]["level"], "ERROR");
  EXPECT_EQ(records[2]["status"], 404);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(records[2]["error"], "Cannot GET /missing");

  auto panics = logs.WithMsg("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["error"], "boom");
  EXPECT_EQ(panics[0]["path"], "/panic");
  EXPECT_FALSE(panics[0]["stack"].as_string().empty());
}

TEST(MiddlewareMetrics, CountsByRoutePatternAndSkipsHealth) {
  kernel::http::Router app;
  ASSERT_TRUE(core::middleware::UseDefaultMiddlewares(app, Roomy()));
  // The registry is shared by the whole process, so the test uses a path of its own; a common one
  // such as /hello would mix in requests from other tests.
  app.Get("/metrics-probe/:id", {[](Exchange& ex) -> kernel::Result<void> {
            ex.Res().Send(201, "text/plain", "x");
            return {};
          }});
  app.Get("/health", {[](Exchange& ex) -> kernel::Result<void> {
            ex.Res().Send(200, "text/plain", "x");
            return {};
          }});
  TestServer srv(app);
  Do(srv.port(), "GET", "/metrics-probe/1");
  Do(srv.port(), "GET", "/metrics-probe/2");
  Do(srv.port(), "GET", "/health");
  const std::string text = prometheus::TextSerializer().Serialize(kernel::metrics::DefaultRegistry().Collect());
  EXPECT_THAT(text, testing::HasSubstr("# HELP http_requests_total Total number of HTTP requests."));
  EXPECT_THAT(text,
              testing::HasSubstr(R"(http_requests_total{method="GET",path="/metrics-probe/:id",status="201"} 2)"));
  EXPECT_THAT(
      text,
      testing::HasSubstr(
          R"(http_request_duration_seconds_bucket{method="GET",path="/metrics-probe/:id",status="201",le="0.005"})"));
  // Looks through the whole registry, so it also covers the /health requests of other tests in the
  // same process.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(R"(path="/health")")));
}

// Each label set counts every request, however many worker threads served it.
TEST(MiddlewareMetrics, EveryLabelSetCountsEveryRequestFromEveryWorker) {
  kernel::http::Router app;
  ASSERT_TRUE(core::middleware::UseDefaultMiddlewares(app, Roomy()));
  app.Get("/metrics-spread/:status", {[](Exchange& ex) -> kernel::Result<void> {
            // The parameter chooses the status, so one pattern fills two label sets, 200 and 404.
            ex.Res().Send(ex.Param("status") == "missing" ? 404 : 200, "text/plain", "x");
            return {};
          }});
  app.Post("/metrics-spread/:status", {[](Exchange& ex) -> kernel::Result<void> {
             ex.Res().Send(202, "text/plain", "x");
             return {};
           }});
  TestServer srv(app);
  std::vector<std::thread> clients;
  // Even threads ask for "missing" and odd ones for "ok": 4 * 10 = 40 requests each. Every thread
  // also posts three times, 8 * 3 = 24. The threads overlap, so a lost update would show up as a
  // lower number.
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&srv, t] {
      for (int i = 0; i < 10; ++i) {
        Do(srv.port(), "GET", t % 2 ? "/metrics-spread/ok" : "/metrics-spread/missing");
        if (i < 3) Do(srv.port(), "POST", "/metrics-spread/ok");
      }
    });
  }
  // All requests must be finished before the registry is read, or the totals would come out short.
  for (auto& c : clients) c.join();
  const std::string text = prometheus::TextSerializer().Serialize(kernel::metrics::DefaultRegistry().Collect());
  for (const char* series :
       {R"(http_requests_total{method="GET",path="/metrics-spread/:status",status="200"} 40)",
        R"(http_requests_total{method="GET",path="/metrics-spread/:status",status="404"} 40)",
        R"(http_requests_total{method="POST",path="/metrics-spread/:status",status="202"} 24)",
        R"(http_request_duration_seconds_count{method="GET",path="/metrics-spread/:status",status="404"} 40)"}) {
    EXPECT_THAT(text, testing::HasSubstr(series));
  }
}

TEST(MiddlewareHelpers, RoutePatternMatching) {
  using core::middleware::RoutePatternMatches;
  struct Case {
    std::string pattern, path;
    bool match;
  };
  // What the rows pin down: a :name stands for exactly one segment, a star for the rest of the
  // path or nothing, a trailing slash is ignored, letter case counts, an empty path equals "/",
  // and an empty pattern matches nothing.
  for (const auto& c : std::vector<Case>{
           {"/api/v1/land/get/:uuid", "/api/v1/land/get/7", true},
           {"/api/v1/land/get/:uuid", "/api/v1/land/get/7/x", false},
           {"/api/v1/land/get/:uuid", "/api/v1/land/get", false},
           {"/api/v1/file-manager/*", "/api/v1/file-manager/files/a/b", true},
           {"/api/v1/file-manager/*", "/api/v1/file-manager", true},
           {"/api/v1/land/get-all", "/api/v1/land/get-all/", true},
           {"/api/v1/Land", "/api/v1/land", false},
           {"/", "", true},
           {"", "", false},
       }) {
    EXPECT_EQ(RoutePatternMatches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
}

TEST(MiddlewareHelpers, TimeoutOverridesExactFirstThenPatterns) {
  using core::middleware::TimeoutForRequest;
  // "nonsense" has no method and path, so it can't match a request; it is here to show that such a
  // key doesn't disturb the others.
  const std::map<std::string, std::chrono::nanoseconds> overrides = {
      {"GET /api/v1/land/get-all", 5s},
      {"POST /api/v1/file-manager/files/*", 120s},
      {"nonsense", 1s},
  };
  // The method is trimmed and put in capitals before the lookup, so " get " finds the GET entry.
  EXPECT_EQ(TimeoutForRequest(overrides, " get ", "/api/v1/land/get-all", "/"), 5s);
  EXPECT_EQ(TimeoutForRequest(overrides, "GET", "/api/v1/land/get-all/", "/"), 5s);
  EXPECT_EQ(TimeoutForRequest(overrides, "POST", "/api/v1/file-manager/files/upload", "/"), 120s);
  // The path fits the pattern, but that entry is for POST. No match gives an empty result, not a
  // zero duration.
  EXPECT_FALSE(TimeoutForRequest(overrides, "GET", "/api/v1/file-manager/files/upload", "/"));
  EXPECT_FALSE(TimeoutForRequest({}, "GET", "/x", "/"));
  EXPECT_EQ(core::middleware::MethodPathKey(" post ", " /a "), "POST /a");
}

TEST(MiddlewareHelpers, MethodsEventStreamsAndWildcards) {
  using core::middleware::NormalizeHTTPMethod;
  // Whatever the client sends ends up as a known name: blanks and case are evened out, an empty
  // method is UNKNOWN and an unfamiliar one OTHER.
  EXPECT_EQ(NormalizeHTTPMethod(" get "), "GET");
  EXPECT_EQ(NormalizeHTTPMethod(""), "UNKNOWN");
  EXPECT_EQ(NormalizeHTTPMethod("BREW"), "OTHER");
  kernel::http::Request req;
  // This path counts as an event stream with no Accept header set.
  req.path = "/api/v1/file-manager/events";
  EXPECT_TRUE(core::middleware::IsEventStreamRequest(req));
  // Moves to a neutral path first, so the next answer rests on the Accept header alone, which is
  // matched regardless of case and surrounding spaces.
  req.path = "/x";
  req.headers.Set("Accept", " Text/Event-Stream ");
  EXPECT_TRUE(core::middleware::IsEventStreamRequest(req));
  EXPECT_TRUE(core::middleware::ContainsWildcardOrigin("https://a.example, * "));
  // A star inside a host name covers subdomains only, so it must not be taken for "every origin",
  // which would turn credentials off.
  EXPECT_FALSE(core::middleware::ContainsWildcardOrigin("https://*.a.example"));
}

}  // namespace
