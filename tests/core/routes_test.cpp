// The route root over a real connection: root answers, groups and slots, the
// API document and its viewer, the sign-in limiters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "core/routes/signin_limiters.hpp"
#include "core/routes/swagger.hpp"
#include "support/server_support.hpp"

namespace {

using namespace std::chrono_literals;
using core::routes::RouteSlot;
using kernel::http::Exchange;
using testhttp::Do;

// The handler keeps its own copy of body, so it stays valid after Text returns. It answers without
// calling Next, which makes it the end of a chain.
kernel::http::Handler Text(std::string body) {
  return [body](Exchange& ex) -> kernel::Result<void> {
    ex.Res().Send(200, "text/plain", body);
    return {};
  };
}

// A temporary folder with a fake viewer package and a secret next to it.
struct Assets {
  // The process id in the folder name keeps test programs running at once apart. Two Assets alive
  // in one process would share the folder, and the first destructor would empty it for both.
  Assets() {
    root = std::filesystem::temp_directory_path() / ("oskren-swagger-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "dist");
    std::ofstream(root / "dist" / "swagger-ui.css") << "body{}";
    std::ofstream(root / "secret.txt") << "top secret";
    // The link has an ordinary .css name inside dist but leads to the secret outside it, so a
    // check of the name alone would let it through.
    std::filesystem::create_symlink(root / "secret.txt", root / "dist" / "leak.css");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links that a test
  // adds under root are no trouble here.
  ~Assets() { std::filesystem::remove_all(root); }
  std::string dir() const { return (root / "dist").string(); }
  std::filesystem::path root;
};

// A whole application behind a listening test server. The middlewares go in first, then the
// routes, and the server starts last, when the table is complete.
struct App {
  // Zero for login_max and login_window is handed on to the limiter, which then applies its own
  // defaults: five requests and 60 seconds, as the limiter test below shows.
  explicit App(std::string assets_dir, std::int64_t login_max = 0, std::chrono::nanoseconds login_window = {}) {
    kernel::config::HTTPConfig cfg;
    // With the general limit this high, the 429 answers in the limiter tests come from the sign-in
    // limiters.
    cfg.RateLimitMax = 10000;
    if (auto r = core::middleware::UseDefaultMiddlewares(app, cfg); !r) throw std::runtime_error(r.error().Message());
    core::routes::RouteDependencies deps;
    deps.swagger_assets_dir = std::move(assets_dir);
    // The entry is added before Next, so a request that ends in 404 or 405 is recorded too. The
    // lock is held until Next returns, and std::mutex is not recursive, so a handler behind this
    // step must not lock mu itself.
    deps.audit_middleware = [this](Exchange& ex) -> kernel::Result<void> {
      std::lock_guard lock(mu);
      audited.push_back(ex.Req().method + " " + ex.Req().path);
      return ex.Next();
    };
    // Registered out of slot order on purpose: the slots decide.
    deps.route_files[RouteSlot::Land].push_back([](kernel::http::Router& v1) {
      kernel::http::RouteDoc doc;
      doc.summary = "Get one land";
      doc.tags = {"land"};
      v1.Group("/land").Get("/get/:uuid", {Text("land")}, doc);
      v1.Get("/auth/whoami", {Text("land slot")});
    });
    // Captures by value, so the route file carries its own copies of the two limits. Its
    // /auth/whoami has the same path as the one in the Land slot above, and the answer tells which
    // slot was registered first.
    deps.route_files[RouteSlot::Auth].push_back([=](kernel::http::Router& v1) {
      auto auth = v1.Group("/auth");
      auth.Post("/login", {core::routes::LoginIPLimiter(login_max, login_window), Text("signed in")});
      auth.Post("/forgot-password", {core::routes::ForgotPasswordIPLimiter(0, {}), Text("sent")});
      auth.Get("/whoami", {Text("auth slot")});
    });
    core::routes::RegisterRoutes(app, deps);
    server = std::make_unique<testhttp::TestServer>(app);
  }
  std::uint16_t port() const { return server->port(); }

  kernel::http::Router app;
  std::mutex mu;
  std::vector<std::string> audited;
  // Declared last and therefore destroyed first: the server is gone before app, mu and audited,
  // which the audit step uses through this. Moving it up would break that order.
  std::unique_ptr<testhttp::TestServer> server;
};

// Bodies are compared as exact text, so a change in key order or spacing fails the test as well.
// The three version paths must answer alike.
TEST(RoutesRoot, HealthAndBuildInformationBodies) {
  App app("");
  auto health = Do(app.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.H("Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"data":{"type":"health","attributes":{"status":"ok"}}})");
  for (const char* path : {"/version", "/api/version", "/api/build-info"}) {
    auto r = Do(app.port(), "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.H("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"buildTime":"unknown","commit":"unknown","version":"dev"})") << path;
  }
}

// Five requests are sent and four are recorded. GET /api/version is answered by a route registered
// before the /api group, so the group's step does not see it. POST on the same path passes that
// route by, runs the step and then ends in 405.
TEST(RoutesRoot, ApiGroupStepRunsForEverythingUnderApiExceptEarlierRoutes) {
  App app("");
  Do(app.port(), "GET", "/api/version");
  auto wrong = Do(app.port(), "POST", "/api/version");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method Not Allowed");
  EXPECT_EQ(Do(app.port(), "GET", "/api/v1/nothing").status, 404);
  EXPECT_EQ(Do(app.port(), "GET", "/api/v1/land/get/9").body, "land");
  EXPECT_EQ(Do(app.port(), "GET", "/api/v1/auth/whoami").body, "auth slot");  // Auth's slot comes first
  // Handlers append to audited while holding mu, so the test takes the same lock to read it.
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.audited, (std::vector<std::string>{"POST /api/version", "GET /api/v1/nothing", "GET /api/v1/land/get/9",
                                                   "GET /api/v1/auth/whoami"}));
}

// The land request comes first so that its series exists when /metrics is read. Its path label
// holds the pattern with :uuid and not the requested /get/1, so different ids share one series.
TEST(RoutesRoot, MetricsExpositionListsTheHTTPFamilies) {
  App app("");
  Do(app.port(), "GET", "/api/v1/land/get/1");
  auto r = Do(app.port(), "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.H("Content-Type"), testing::StartsWith("text/plain; version=0.0.4"));
  EXPECT_THAT(r.body,
              testing::HasSubstr(R"(http_requests_total{method="GET",path="/api/v1/land/get/:uuid",status="200"})"));
  EXPECT_THAT(r.body, testing::HasSubstr("# TYPE http_request_duration_seconds histogram"));
  EXPECT_THAT(r.body, testing::Not(testing::HasSubstr(R"(path="/metrics")")));
}

// A route's :uuid becomes {uuid} in the document, as Swagger 2.0 writes path parameters, and is
// listed as a parameter found in the path. The viewer's own file route stays out.
TEST(RoutesSwagger, DocumentIsGeneratedFromTheRouteTable) {
  App app("");
  auto r = Do(app.port(), "GET", "/swagger/doc.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.H("Content-Type"), "application/json");
  auto doc = boost::json::parse(r.body).as_object();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/");
  // Without host and schemes, Swagger 2.0 clients use the host and scheme that served the
  // document, so one document fits each deployment.
  EXPECT_FALSE(doc.contains("host"));
  EXPECT_FALSE(doc.contains("schemes"));
  auto& info = doc["info"].as_object();
  EXPECT_EQ(info["title"], "Oskren API");
  EXPECT_EQ(info["version"], "1.0");
  EXPECT_THAT(std::string(info["description"].as_string()), testing::StartsWith("Oskren backend API (JSON:API)."));
  auto& paths = doc["paths"].as_object();
  ASSERT_TRUE(paths.contains("/api/v1/land/get/{uuid}"));
  auto& op = paths["/api/v1/land/get/{uuid}"].as_object()["get"].as_object();
  EXPECT_EQ(op["summary"], "Get one land");
  EXPECT_EQ(op["parameters"].as_array()[0].as_object()["name"], "uuid");
  EXPECT_EQ(op["parameters"].as_array()[0].as_object()["in"], "path");
  EXPECT_TRUE(paths.contains("/api/v1/auth/login"));
  EXPECT_TRUE(paths.contains("/health"));
  EXPECT_FALSE(paths.contains("/swagger/{path}"));
}

TEST(RoutesSwagger, ViewerRedirectsServesItsPageAndFilesButNothingOutsideTheFolder) {
  Assets assets;
  App app(assets.dir());
  auto bare = Do(app.port(), "GET", "/swagger/");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.H("Location"), "/swagger/index.html");

  auto index = Do(app.port(), "GET", "/swagger/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.H("Content-Type"), testing::StartsWith("text/html"));
  EXPECT_THAT(index.body, testing::HasSubstr("doc.json"));

  auto css = Do(app.port(), "GET", "/swagger/swagger-ui.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");

  // Different ways out of the folder: dot segments plain and percent-encoded, a link inside dist,
  // a dotfile and a doubled slash that could turn the rest into an absolute path. missing.js is
  // the ordinary miss; a refused path answers 404 just like it.
  for (const char* path : {"/swagger/../secret.txt", "/swagger/..%2fsecret.txt", "/swagger/%2e%2e/secret.txt",
                           "/swagger/leak.css", "/swagger/.hidden", "/swagger//etc/passwd", "/swagger/missing.js"}) {
    auto r = Do(app.port(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_THAT(r.body, testing::Not(testing::HasSubstr("top secret"))) << path;
  }
}

// A missing package is no failure of the route: the page still answers 200 and names the setting
// to use, and the document needs no files from the package.
TEST(RoutesSwagger, WithoutTheViewerPackageThePageSaysSoAndTheDocumentIsServed) {
  App app("/nonexistent/swagger-ui-dist");
  auto page = Do(app.port(), "GET", "/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, testing::HasSubstr("not installed"));
  EXPECT_THAT(page.body, testing::HasSubstr("SWAGGER_UI_DIR"));
  EXPECT_EQ(Do(app.port(), "GET", "/swagger/swagger-ui.css").status, 404);
  EXPECT_EQ(Do(app.port(), "GET", "/swagger/doc.json").status, 200);
  EXPECT_TRUE(core::routes::SafeAssetName("swagger-ui-bundle.js"));
  EXPECT_FALSE(core::routes::SafeAssetName("a/../b"));
}

// The places are added from the lowest rank to the highest, and each step expects the newest to
// win: share/oskren/swagger-ui beside bin, then swagger-ui inside bin, then SWAGGER_UI_DIR. The
// test relies on the variable being unset when it starts and unsets it again at the end.
TEST(RoutesSwagger, AssetsAreFoundByTheSettingNextToTheExecutableOrInAnInstalledTree) {
  Assets assets;  // root/dist holds a package
  namespace fs = std::filesystem;
  const fs::path bin = assets.root / "bin";
  fs::create_directories(bin);
  EXPECT_EQ(core::routes::FindSwaggerAssets("", bin.string()), "");
  fs::create_directories(assets.root / "share" / "oskren");
  fs::create_directory_symlink(assets.dir(), assets.root / "share" / "oskren" / "swagger-ui");
  // The path is expected without a "bin/.." in it, so the result has to be normalised and not just
  // joined.
  EXPECT_EQ(core::routes::FindSwaggerAssets("", bin.string()), (assets.root / "share/oskren/swagger-ui").string());
  fs::create_directory_symlink(assets.dir(), bin / "swagger-ui");
  // The share link still exists, so this shows the rank and not merely the lookup.
  EXPECT_EQ(core::routes::FindSwaggerAssets("", bin.string()), (bin / "swagger-ui").string());

  ::setenv("SWAGGER_UI_DIR", assets.dir().c_str(), 1);
  EXPECT_EQ(core::routes::FindSwaggerAssets("", bin.string()), assets.dir());
  ::setenv("SWAGGER_UI_DIR", "/nonexistent/viewer", 1);
  EXPECT_EQ(core::routes::FindSwaggerAssets("", bin.string()), "");  // named but missing: nothing else is tried
  ::unsetenv("SWAGGER_UI_DIR");
}

TEST(RoutesSignInLimiters, LoginCountsPerAddressApartFromForgotPassword) {
  App app("");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Do(app.port(), "POST", "/api/v1/auth/login").body, "signed in");
  }
  // The sixth request: the five above used up the default allowance for this address.
  auto refused = Do(app.port(), "POST", "/api/v1/auth/login");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            R"({"errors":[{"detail":"rate limit exceeded","status":"429","title":"Too Many Requests"}]})");
  EXPECT_EQ(refused.H("Retry-After"), "60");
  // Sent when the login allowance is already spent, so the answer "sent" shows that
  // forgot-password keeps a count of its own.
  EXPECT_EQ(Do(app.port(), "POST", "/api/v1/auth/forgot-password").body, "sent");
}

// With a maximum of 1 the first login takes the whole allowance and the second is refused. The 90s
// window appears in Retry-After as plain seconds, in place of the default 60.
TEST(RoutesSignInLimiters, ConfiguredWindowIsWhatRetryAfterShows) {
  App app("", 1, 90s);
  EXPECT_EQ(Do(app.port(), "POST", "/api/v1/auth/login").status, 200);
  auto refused = Do(app.port(), "POST", "/api/v1/auth/login");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.H("Retry-After"), "90");
}

}  // namespace
