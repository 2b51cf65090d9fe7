#pragma once
// The identity service on a migrated database: the account and role
// repositories, the token store, and a clock that tests move forward.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "identity/auth_service.hpp"
#include "store_fixture.hpp"
#include "support/signed_in.hpp"

namespace authtest {

using namespace std::chrono_literals;
using identity::Id;

// Wall time plus an offset that tests advance; shared by the service and the
// token store so that expiry moves for both.
struct TestClock {
  std::atomic<std::int64_t> offset_ns{0};
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_ns.load());
  }
  void Advance(std::chrono::nanoseconds d) { offset_ns += d.count(); }
};

class AuthServiceTest : public storetest::IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    repo_ = std::make_shared<identity::AuthRepository>(Handle());
    roles_ = std::make_shared<identity::DBRoleRepository>(Handle());
    store_ = std::make_shared<identity::DBTokenStore>(Handle(), [c = clock_] { return c->Now(); });
  }

  // Small Argon2 parameters keep the cases fast; the secrets are set.
  kernel::config::AuthConfig Config() const { return testauth::TestAuthConfig(); }

  std::shared_ptr<identity::AuthService> NewService(kernel::config::AuthConfig cfg,
                                                    std::shared_ptr<identity::TokenStore> store = nullptr) {
    auto s = identity::NewAuthService(repo_, roles_, store ? store : store_, nullptr,
                                      {.Config = std::move(cfg), .DisableLegacyNoopEmailQueue = true});
    s->SetClock([c = clock_] { return c->Now(); });
    return s;
  }
  std::shared_ptr<identity::AuthService> NewService() { return NewService(Config()); }

  // An active, verified account with the password set through the service.
  identity::User NewAccount(identity::AuthService& auth, const std::string& email, const std::string& password,
                            const Id& role = {}) {
    auto user = NewUser(email, role);
    auto hashed = auth.hashPassword(password);
    EXPECT_TRUE(hashed.has_value());
    EXPECT_TRUE(repo_->SetUserPassword(ctx_, user.id, hashed->hash, hashed->salt).has_value());
    EXPECT_TRUE(repo_->MarkEmailVerified(ctx_, user.id).has_value());
    auto stored = repo_->GetUserByID(ctx_, user.id);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    return **stored;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<identity::AuthRepository> repo_;
  std::shared_ptr<identity::DBRoleRepository> roles_;
  std::shared_ptr<identity::DBTokenStore> store_;
};

}  // namespace authtest
