#include "identity/store/usernames.hpp"

#include <chrono>
#include <string>

#include "core/db/named_lock.hpp"

namespace identity::store {

namespace {

// Whether a user other than exclude holds value in column, asked after the
// named lock (on a transaction) with a locking read, which sees the rows the
// lock's earlier holders committed whatever the transaction read before.
kernel::Result<bool> HeldByOther(const kernel::Context& ctx, core::db::Executor& x, std::string_view column,
                                 std::string_view lock, std::string_view value, const kernel::Id& exclude) {
  if (value.empty()) return false;
  if (auto* tx = dynamic_cast<core::db::Tx*>(&x)) {
    auto got = core::db::TakeNamedLock(ctx, *tx, lock, std::chrono::seconds(10));
    if (!got) return std::unexpected(got.error());
    if (!*got) return kernel::Fail(std::string(column) + " lock not obtained");
  }
  std::string sql = "SELECT `id` FROM `users` WHERE " + core::db::QuoteIdent(column) + " = ?";
  core::db::Params params{std::string(value)};
  if (!exclude.Empty()) {
    sql += " AND `id` <> ?";
    params.emplace_back(exclude);
  }
  auto rows = x.Query(ctx, sql + " LIMIT 1 LOCK IN SHARE MODE", std::move(params));
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

}  // namespace

kernel::Result<bool> UsernameHeldByOther(const kernel::Context& ctx, core::db::Executor& x, std::string_view username,
                                         const kernel::Id& exclude) {
  return HeldByOther(ctx, x, "username", "users.username", username, exclude);
}

kernel::Result<bool> SSOEmailHeldByOther(const kernel::Context& ctx, core::db::Executor& x, std::string_view sso_email,
                                         const kernel::Id& exclude) {
  return HeldByOther(ctx, x, "sso_email", "users.sso_email", sso_email, exclude);
}

}  // namespace identity::store
