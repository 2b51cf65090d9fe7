#pragma once
// The whole application on a loopback port over a test's database: bootstrap
// data, every repository, service and handler as start-up builds them, the
// default middleware chain and the routes the server registers, asked by an
// administrator (the seeded role holds every permission; no permission asks
// for a PIN here, so that every route is reached).
//
//   testenv::WholeApp app;
//   app.Start(ctx_, pool_);
//   if (HasFatalFailure()) return;
//   for (const auto& route : app.router.Routes()) { ... app.Get(target) ... }
//   app.Stop();
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/registry.hpp"
#include "app/wiring.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "kernel/http/router.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"
#include "support/route_requests.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace testenv {

class WholeApp {
 public:
  WholeApp() = default;
  WholeApp(const WholeApp&) = delete;
  WholeApp& operator=(const WholeApp&) = delete;
  ~WholeApp() { Stop(); }

  // Boots it all, with object storage when storage is given; failures are
  // reported as fatal test failures.
  void Start(const kernel::Context& ctx, std::shared_ptr<core::db::Pool> pool,
             std::optional<kernel::config::FileStorageConfig> storage = std::nullopt) {
    pool_ = std::move(pool);
    ASSERT_TRUE(app::BootstrapData(ctx, *pool_).has_value());
    kernel::config::AppConfig cfg;
    cfg.Queue.OutboxEnabled = true;
    cfg.FileQueue.OutboxEnabled = true;
    cfg.Logging.Level = "error";
    cfg.Auth = testauth::TestAuthConfig();
    // A route is sent many times in a row from one address.
    cfg.Auth.LoginIPRateMax = 1'000'000;
    cfg.Auth.ForgotPasswordIPRateMax = 1'000'000;
    cfg.HTTP.RateLimitMax = 1'000'000;
    // A key of the tests' own for the TOTP secrets.
    cfg.Auth.TOTPSecretKeyB64 = std::string(kTOTPSecretKeyB64);
    cfg.Auth.TOTPIssuer = "Oskren tests";
    cfg.Auth.WebAuthnRPID = std::string(kWebAuthnRPID);
    cfg.Auth.WebAuthnRPOrigins = {std::string(kWebAuthnOrigin)};
    if (storage) cfg.FileStorage = *storage;
    auto repos = app::initializeRepositories(pool_);
    ASSERT_TRUE(repos.has_value());
    repos_.emplace(std::move(*repos));
    auto infra = app::initializeInfrastructure(ctx, pool_, cfg);
    ASSERT_TRUE(infra.has_value()) << infra.error().Message();
    infra_.emplace(std::move(*infra));
    auto services = app::initializeServices(&*repos_, &*infra_, cfg);
    ASSERT_TRUE(services.has_value()) << services.error().Message();
    services_.emplace(std::move(*services));
    auto handlers = app::initializeHandlers(&*services_, &*infra_);
    ASSERT_TRUE(handlers.has_value()) << handlers.error().Message();
    handlers_.emplace(std::move(*handlers));
    ASSERT_TRUE(app::initializeRealtimeComponents(ctx, &*repos_, &*services_, &*infra_).has_value());
    app::RegisterErrorTranslations();
    auto access_log = core::middleware::UseDefaultMiddlewares(router, cfg.HTTP);
    ASSERT_TRUE(access_log.has_value()) << access_log.error().Message();
    access_log_ = *access_log;
    core::routes::RegisterRoutes(router, app::ServedRoutes(*handlers_, *services_));

    auto role = pool_->QueryOne(ctx, "SELECT `id` FROM `roles` WHERE `name` = 'admin'");
    ASSERT_TRUE(role.has_value()) << role.error().Message();
    ASSERT_TRUE(pool_->Exec(ctx, "UPDATE `permissions` SET `requires_pin` = 0").has_value());
    testauth::Accounts accounts(pool_);
    admin = accounts.SignIn(accounts.User("admin@x.test", role->Get<kernel::Id>(0)));
    server_ = std::make_unique<testhttp::TestServer>(router);
  }

  std::uint16_t port() const { return server_->port(); }

  // The route's pattern with a fresh id in every parameter segment.
  static std::string Target(const std::string& pattern) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
      const std::size_t slash = pattern.find('/', at + 1);
      const std::string segment = pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (segment.size() > 1 && (segment[1] == ':' || segment[1] == '+' || segment[1] == '*')) {
        out += "/" + kernel::uuidv7::MustNew().ToString();
      } else {
        out += segment;
      }
      if (slash == std::string::npos) break;
      at = slash;
    }
    return out;
  }

  // The administrator's GET of target; none for an event stream (an answer
  // that never ends is no list).
  std::optional<testhttp::Answer> Get(const std::string& target) const {
    testhttp::Conn conn(port());
    conn.Send(testhttp::RequestText("GET", target, Headers()));
    if (!conn.ReadUntil("\r\n\r\n", std::chrono::seconds(30))) throw std::runtime_error("no answer to GET " + target);
    if (conn.Raw().substr(0, conn.Raw().find("\r\n\r\n")).find("text/event-stream") != std::string::npos) {
      return std::nullopt;
    }
    auto reply = conn.Read(std::chrono::seconds(30));
    if (!reply) throw std::runtime_error("no answer to GET " + target);
    return testhttp::AsJSON(*reply);
  }
  // The administrator's cookies.
  std::vector<std::pair<std::string, std::string>> Headers() const { return {admin.CookieHeader()}; }

  // Stands in for the outside file worker from now on: every uploaded file
  // is marked ready within a few milliseconds, as the worker would once it
  // has checked it.
  void RunFileWorkerStandIn() {
    if (worker_.joinable()) return;
    worker_stop_ = false;
    worker_ = std::thread([this] {
      while (!worker_stop_) {
        (void)pool_->Exec(kernel::Context::Background(),
                          "UPDATE `file_files` SET `status` = 'ready' WHERE `status` IN ('uploaded', 'processing', "
                          "'validated')");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  void StopFileWorkerStandIn() {
    worker_stop_ = true;
    if (worker_.joinable()) worker_.join();
  }

  // Stops the server and the background work; idempotent.
  void Stop() {
    StopFileWorkerStandIn();
    if (server_) {
      EXPECT_TRUE(server_->Stop().has_value());
      server_.reset();
    }
    if (access_log_) {
      access_log_->Stop();
      access_log_.reset();
    }
    if (infra_) {
      infra_->Tasks->StopAll();
      infra_.reset();
      kernel::userctx::WireUserNameGetter(nullptr);
    }
  }

  // The services as wired, for what a test sets up through them.
  const app::Services& services() const { return *services_; }

  kernel::http::Router router;
  testauth::SignedIn admin;

 private:
  std::thread worker_;
  std::atomic<bool> worker_stop_{false};
  std::shared_ptr<core::db::Pool> pool_;
  std::optional<app::Repositories> repos_;
  std::optional<app::Infrastructure> infra_;
  std::optional<app::Services> services_;
  std::optional<app::Handlers> handlers_;
  std::shared_ptr<core::middleware::AccessLogWriter> access_log_;
  std::unique_ptr<testhttp::TestServer> server_;
};

}  // namespace testenv
