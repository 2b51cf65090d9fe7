#include "identity/store/usernames.hpp"

#include <chrono>
#include <string>

#include "core/db/named_lock.hpp"

namespace identity::store {

kernel::Result<bool> UsernameHeldByOther(const kernel::Context& ctx, core::db::Executor& x, std::string_view username,
                                         const kernel::Id& exclude) {
  if (username.empty()) return false;
  if (auto* tx = dynamic_cast<core::db::Tx*>(&x)) {
    auto got = core::db::TakeNamedLock(ctx, *tx, "users.username", std::chrono::seconds(10));
    if (!got) return std::unexpected(got.error());
    if (!*got) return kernel::Fail("username lock not obtained");
  }
  std::string sql = "SELECT `id` FROM `users` WHERE `username` = ?";
  core::db::Params params{std::string(username)};
  if (!exclude.Empty()) {
    sql += " AND `id` <> ?";
    params.emplace_back(exclude);
  }
  auto rows = x.Query(ctx, sql + " LIMIT 1 LOCK IN SHARE MODE", std::move(params));
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

}  // namespace identity::store
