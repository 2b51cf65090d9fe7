// The sign-in limiters of the /auth route table take their figures from the
// identity service, one set of counters per instance.
#include <gtest/gtest.h>

#include "identity/auth_routes.hpp"
#include "identity/auth_service.hpp"
#include "support/server_support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AuthRouteLimiters, FiguresComeFromTheServiceAndEachInstanceCountsAlone) {
  // The small limits are reached within a few requests, and the two windows differ so that
  // Retry-After shows which setting was used.
  kernel::config::AuthConfig cfg;
  cfg.LoginIPRateMax = 2;
  cfg.LoginIPRateWindow = 90s;
  cfg.ForgotPasswordIPRateMax = 1;
  cfg.ForgotPasswordIPRateWindow = 2min;
  auto svc = identity::NewAuthService(nullptr, nullptr, nullptr, nullptr, {.Config = cfg});
  const kernel::http::Handler ok = [](kernel::http::Exchange& ex) -> kernel::Result<void> {
    ex.Res().Send(200, "text/plain", "ok");
    return {};
  };
  kernel::http::Router app;
  app.Post("/login", {identity::loginIPLimiter(*svc), ok});
  // Each call to the factory makes a limiter with its own counters. This route and the next use
  // the same settings, yet spending the single request allowed here leaves the other's untouched.
  app.Post("/forgot-password", {identity::forgotPasswordIPLimiter(*svc), ok});
  app.Post("/pin/forgot", {identity::forgotPasswordIPLimiter(*svc), ok});
  testhttp::TestServer server(app);

  EXPECT_EQ(testhttp::Do(server.port(), "POST", "/login").status, 200);
  EXPECT_EQ(testhttp::Do(server.port(), "POST", "/login").status, 200);
  auto refused = testhttp::Do(server.port(), "POST", "/login");
  EXPECT_EQ(refused.status, 429);
  // The requests follow one another at once, so the wait is the full window in seconds: 90s gives
  // 90, and 2min below gives 120.
  EXPECT_EQ(refused.H("Retry-After"), "90");

  EXPECT_EQ(testhttp::Do(server.port(), "POST", "/forgot-password").status, 200);
  auto second = testhttp::Do(server.port(), "POST", "/forgot-password");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.H("Retry-After"), "120");
  // Its own budget, untouched by the other two routes.
  EXPECT_EQ(testhttp::Do(server.port(), "POST", "/pin/forgot").status, 200);
}

}  // namespace
