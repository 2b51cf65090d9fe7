#pragma once
// The whole application on a loopback port, wired as the server wires it
// and serving the route table it registers, and an administrator signed in
// who holds every permission (none asks for a PIN, so that every route is
// reached).
//
//   class ListPages : public testapp::ServedAppTest {};
//   TEST_F(ListPages, ...) {
//     Serve();
//     for (const auto& route : router_.Routes()) ... testhttp::Do(server_->port(), "GET", target, headers_) ...
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/registry.hpp"
#include "app/wiring.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "kernel/http/router.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace testapp {

class ServedAppTest : public testenv::DatabaseTest {
 protected:
  // Migrates and seeds the database, wires the application on it and
  // starts serving; headers_ then sign the administrator in.
  void Serve() {
    ASSERT_TRUE(app::BootstrapData(ctx_, *pool_).has_value());
    kernel::config::AppConfig cfg;
    cfg.Queue.OutboxEnabled = true;
    cfg.FileQueue.OutboxEnabled = true;
    cfg.Logging.Level = "error";
    cfg.Auth = testauth::TestAuthConfig();
    cfg.HTTP.RateLimitMax = 1'000'000;
    auto repos = app::initializeRepositories(pool_);
    ASSERT_TRUE(repos.has_value());
    repos_.emplace(std::move(*repos));
    auto infra = app::initializeInfrastructure(ctx_, pool_, cfg);
    ASSERT_TRUE(infra.has_value()) << infra.error().Message();
    infra_.emplace(std::move(*infra));
    auto services = app::initializeServices(&*repos_, &*infra_, cfg);
    ASSERT_TRUE(services.has_value()) << services.error().Message();
    services_.emplace(std::move(*services));
    auto handlers = app::initializeHandlers(&*services_, &*infra_);
    ASSERT_TRUE(handlers.has_value()) << handlers.error().Message();
    handlers_.emplace(std::move(*handlers));
    ASSERT_TRUE(app::initializeRealtimeComponents(ctx_, &*repos_, &*services_, &*infra_).has_value());
    app::RegisterErrorTranslations();
    auto access_log = core::middleware::UseDefaultMiddlewares(router_, cfg.HTTP);
    ASSERT_TRUE(access_log.has_value()) << access_log.error().Message();
    access_log_ = *access_log;
    core::routes::RegisterRoutes(router_, app::ServedRoutes(*handlers_, *services_));

    // The seeded administrator role holds every permission.
    auto role = pool_->QueryOne(ctx_, "SELECT `id` FROM `roles` WHERE `name` = 'admin'");
    ASSERT_TRUE(role.has_value()) << role.error().Message();
    ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `permissions` SET `requires_pin` = 0").has_value());
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    admin_ = accounts_->SignIn(accounts_->User("admin@x.test", role->Get<kernel::Id>(0)));
    headers_ = {admin_.CookieHeader()};
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop().has_value());
    }
    if (access_log_) access_log_->Stop();
    if (infra_) infra_->Tasks->StopAll();
    kernel::userctx::WireUserNameGetter(nullptr);
    testenv::DatabaseTest::TearDown();
  }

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

  // The answer to GET target, signed in; none for an event stream (an
  // answer that never ends is no list).
  std::optional<testhttp::Answer> Ask(const std::string& target) const {
    testhttp::Conn conn(server_->port());
    conn.Send(testhttp::RequestText("GET", target, headers_));
    if (!conn.ReadUntil("\r\n\r\n", std::chrono::seconds(30))) throw std::runtime_error("no answer to GET " + target);
    if (conn.Raw().substr(0, conn.Raw().find("\r\n\r\n")).find("text/event-stream") != std::string::npos) {
      return std::nullopt;
    }
    auto reply = conn.Read(std::chrono::seconds(30));
    if (!reply) throw std::runtime_error("no answer to GET " + target);
    return testhttp::AsJSON(*reply);
  }

  std::optional<app::Repositories> repos_;
  std::optional<app::Infrastructure> infra_;
  std::optional<app::Services> services_;
  std::optional<app::Handlers> handlers_;
  std::shared_ptr<core::middleware::AccessLogWriter> access_log_;
  kernel::http::Router router_;
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<testhttp::TestServer> server_;
};

}  // namespace testapp
