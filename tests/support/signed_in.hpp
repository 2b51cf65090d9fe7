#pragma once
// A signed-in user for the HTTP tests of any module: permissions and roles
// written to the database, an account holding them, a token pair from the
// identity service and the cookie header a browser would send.
//
//   testauth::Accounts accounts(pool_);                   // identity tables migrated
//   auto alice = accounts.SignIn("alice@x.test", {"land.read", "land.create"});
//   testhttp::Do(port, "GET", "/api/v1/land/get-all", {alice.CookieHeader()});
//   v1.Group("/land", {identity::AuthRequired(accounts.Service())});
//
// The pool's database must hold the identity tables (MigrateIdentityTables
// does that on a fresh one). Failures are reported as test failures.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/handle.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "identity/auth.hpp"
#include "identity/auth_service.hpp"
#include "identity/store/records.hpp"
#include "identity/store/role.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/uuid.hpp"

namespace testauth {

// The cookie names every test configuration uses.
inline constexpr const char* kAccessCookie = "oskren_access";
inline constexpr const char* kRefreshCookie = "oskren_refresh";

// Secrets and cookie names set, Argon2 kept small so that cases stay fast.
inline kernel::config::AuthConfig TestAuthConfig() {
  kernel::config::AuthConfig c;
  c.PasswordPepper = "pepper";
  c.HashMemoryKB = 256;
  c.HashThreads = 1;
  c.JWTAccessSecret = "access-secret";
  c.JWTRefreshSecret = "refresh-secret";
  c.JWTAccessCookieName = kAccessCookie;
  c.JWTRefreshCookieName = kRefreshCookie;
  return c;
}

// The tables of the application core, the identity service and the file
// manager (users refer to attachments), migrated on the pool's database.
inline void MigrateIdentityTables(core::db::Pool& pool) {
  std::vector<core::db::Table> tables;
  for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables()}) {
    tables.insert(tables.end(), part.begin(), part.end());
  }
  auto done = core::schema::AutoMigrate(kernel::Context(), pool, core::schema::BuildMigrationList(tables));
  ASSERT_TRUE(done.has_value()) << done.error().Message();
}

// What a signed-in client holds.
struct SignedIn {
  identity::User user;
  identity::TokenPair tokens;

  // "Cookie" with both cookies, as a client that keeps them sends it.
  std::pair<std::string, std::string> CookieHeader() const {
    return {"Cookie", std::string(kAccessCookie) + "=" + tokens.access_token + "; " + kRefreshCookie + "=" +
                          tokens.refresh_token};
  }
  // "Cookie" with the access cookie alone (what a browser sends outside the
  // refresh path).
  std::pair<std::string, std::string> AccessCookieHeader() const {
    return {"Cookie", std::string(kAccessCookie) + "=" + tokens.access_token};
  }
};

class Accounts {
 public:
  explicit Accounts(std::shared_ptr<core::db::Pool> pool, kernel::config::AuthConfig cfg = TestAuthConfig())
      : pool_(std::move(pool)),
        repo_(std::make_shared<identity::AuthRepository>(core::db::Handle(pool_))),
        roles_(std::make_shared<identity::DBRoleRepository>(core::db::Handle(pool_))),
        tokens_(std::make_shared<identity::DBTokenStore>(core::db::Handle(pool_))),
        service_(identity::NewAuthService(repo_, roles_, tokens_, nullptr,
                                          {.Config = std::move(cfg), .DisableLegacyNoopEmailQueue = true})) {}

  // The service the guards of the routes under test are built on.
  identity::AuthService* Service() const { return service_.get(); }
  const std::shared_ptr<identity::AuthService>& ServicePtr() const { return service_; }
  const std::shared_ptr<identity::AuthRepository>& Repo() const { return repo_; }
  const std::shared_ptr<identity::DBRoleRepository>& Roles() const { return roles_; }
  const std::shared_ptr<identity::DBTokenStore>& Tokens() const { return tokens_; }

  // The permission row of key, written when missing (without PIN); a given
  // requires_pin is stored either way.
  identity::Permission Permission(const std::string& key, std::optional<bool> requires_pin = std::nullopt) {
    auto found = roles_->GetPermissionByKey(ctx_, key);
    EXPECT_TRUE(found.has_value()) << found.error().Message();
    identity::Permission p;
    if (found && found->has_value()) {
      p = **found;
    } else {
      p.id = kernel::uuidv7::MustNew();
      p.key = key;
      p.name = key;
      auto r = pool_->Exec(ctx_, "INSERT INTO permissions (id, name, `key`, requires_pin) VALUES (?, ?, ?, 0)",
                           {p.id, p.name, p.key});
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    }
    if (requires_pin) {
      auto r = pool_->Exec(ctx_, "UPDATE permissions SET requires_pin = ? WHERE id = ?", {*requires_pin, p.id});
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      p.requires_pin = *requires_pin;
    }
    return p;
  }

  // A new role holding the keys (permissions written when missing).
  identity::Role Role(const std::string& name, const std::vector<std::string>& keys = {}) {
    identity::Role role;
    role.name = name;
    role.code = name;
    auto r = roles_->CreateRole(ctx_, role);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    for (const auto& key : keys) {
      auto a = roles_->AssignPermission(ctx_, role.id, Permission(key).id);
      EXPECT_TRUE(a.has_value()) << a.error().Message();
    }
    return role;
  }

  // An active, verified account with the primary role and the assigned ones.
  identity::User User(const std::string& email, const kernel::Id& primary = {}, std::vector<kernel::Id> others = {}) {
    identity::User u;
    u.email = email;
    u.first_name = "First";
    u.last_name = "Last";
    u.is_active = true;
    u.role_id = primary;
    u.role_ids = std::move(others);
    auto r = repo_->CreateUser(ctx_, u);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    auto v = repo_->MarkEmailVerified(ctx_, u.id);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    auto stored = repo_->GetUserByID(ctx_, u.id);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    return stored && *stored ? **stored : u;
  }

  // A new session of the user, as a password sign-in would open it.
  SignedIn SignIn(const identity::User& user, std::string_view user_agent = "Mozilla/5.0 (X11; Linux x86_64)") {
    auto pair = service_->IssueTokensWithClientAndDeviceType(ctx_, user, user_agent, "127.0.0.1", "");
    EXPECT_TRUE(pair.has_value()) << pair.error().Message();
    return SignedIn{user, pair ? *pair : identity::TokenPair{}};
  }

  // A user whose primary role (named after the e-mail) holds exactly keys,
  // signed in.
  SignedIn SignIn(const std::string& email, const std::vector<std::string>& keys) {
    return SignIn(User(email, Role("role of " + email, keys).id));
  }

 private:
  kernel::Context ctx_;
  std::shared_ptr<core::db::Pool> pool_;
  std::shared_ptr<identity::AuthRepository> repo_;
  std::shared_ptr<identity::DBRoleRepository> roles_;
  std::shared_ptr<identity::DBTokenStore> tokens_;
  std::shared_ptr<identity::AuthService> service_;
};

}  // namespace testauth
