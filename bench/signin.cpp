// A signed-in administrator for bench/http, made directly in the database of
// a running oskren-api (which has migrated and seeded it): one user with the
// seeded role "admin" and a device session, issued with the same JWT secrets
// as the server's configuration. Prints the access cookie as
// "<name>=<token>", ready for a Cookie header.
//
//   oskren-bench-signin <host> <port> <user> <password> <database> <access secret> <refresh secret>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/db/db.hpp"
#include "identity/auth.hpp"
#include "identity/auth_service.hpp"
#include "identity/store/role.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/log.hpp"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench signin: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s host port user password database access-secret refresh-secret\n", argv[0]);
    return 2;
  }
  kernel::log::SetDefault(kernel::log::New("error", "json"));
  const auto ctx = kernel::Context::Background();
  core::db::ConnectionOptions options{.user = argv[3],
                                      .password = argv[4],
                                      .host = argv[1],
                                      .port = static_cast<unsigned>(std::atoi(argv[2])),
                                      .database = argv[5]};
  auto pool = core::db::Pool::Open(options);
  if (!pool) Die("open: " + pool.error().Message());

  core::db::Handle handle(*pool);
  auto repo = std::make_shared<identity::AuthRepository>(handle);
  auto roles = std::make_shared<identity::DBRoleRepository>(handle);
  auto store = std::make_shared<identity::DBTokenStore>(handle);
  kernel::config::AuthConfig cfg;
  cfg.JWTAccessSecret = argv[6];
  cfg.JWTRefreshSecret = argv[7];
  auto auth =
      identity::NewAuthService(repo, roles, store, nullptr, {.Config = cfg, .DisableLegacyNoopEmailQueue = true});

  auto admin = (*pool)->QueryOne(ctx, "SELECT `id` FROM `roles` WHERE `code` = 'admin'");
  if (!admin) Die("the admin role: " + admin.error().Message());
  identity::User user;
  user.email = "bench-" + std::to_string(std::time(nullptr)) + "@example.test";
  user.first_name = "Bench";
  user.last_name = "User";
  user.role_id = admin->Get<kernel::Id>(0);
  if (auto r = repo->CreateUser(ctx, user); !r) Die("create user: " + r.error().Message());
  auto tokens = auth->IssueTokensWithClientAndDeviceType(ctx, user, "bench", "127.0.0.1", "web");
  if (!tokens) Die("tokens: " + tokens.error().Message());
  std::printf("%s=%s\n", auth->AccessCookieName().c_str(), tokens->access_token.c_str());
  return 0;
}
