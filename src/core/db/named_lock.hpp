#pragma once
// Named locks of the server (GET_LOCK) held for the life of a transaction:
// for writers that must run one after the other where no row stands for
// what they share (the day's mission codes, the usernames).
//
//   auto got = core::db::TakeNamedLock(ctx, tx, "mission_code:" + prefix, std::chrono::seconds(10));
//   if (!got) return got;                      // a database error
//   if (!*got) return Fail(ErrBusy());         // still taken after the wait
//
// Named locks are the server's, not the database's: the name is qualified
// by a digest of the database's name, so that databases on one server do not
// serialise each other.
#include <chrono>
#include <string_view>

#include "core/db/db.hpp"

namespace core::db {

// Takes the lock `name` (at most 29 characters) on tx's connection, waiting
// up to wait: true once held, false when it stayed taken for the whole wait.
// It is released on that connection right after tx commits or rolls back
// (Tx::AfterEnd); tx is the outermost transaction, so that a save point
// inside it keeps the lock to its end. Taken twice in one transaction, it is
// held twice and released twice.
kernel::Result<bool> TakeNamedLock(const kernel::Context& ctx, Tx& tx, std::string_view name,
                                   std::chrono::seconds wait);

}  // namespace core::db
