/*
 * Asks the server for a lock on the transaction's connection and, once it is held, queues the
 * release there; both statements build the lock's name from the same expression, so they mean the
 * same lock.
 */
#include "core/db/named_lock.hpp"

#include <cstdint>
#include <string>

namespace core::db {

namespace {
// The lock's name for one placeholder, the caller's name.
constexpr std::string_view kLockNameSql = "CONCAT(?, '@', MD5(DATABASE()))";
}  // namespace

kernel::Result<bool> TakeNamedLock(const kernel::Context& ctx, Tx& tx, std::string_view name,
                                   std::chrono::seconds wait) {
  const std::string lock(name);
  auto got = tx.QueryOne(ctx, "SELECT GET_LOCK(" + std::string(kLockNameSql) + ", ?)",
                         {lock, static_cast<std::int64_t>(wait.count())});
  if (!got) return std::unexpected(got.error());
  // GET_LOCK gives 0 on a timeout and NULL on an error; both return false before a release is
  // queued.
  if (got->IsNull(0) || got->Get<std::int64_t>(0) != 1) return false;
  tx.AfterEnd("SELECT RELEASE_LOCK(" + std::string(kLockNameSql) + ")", {lock});
  return true;
}

}  // namespace core::db
