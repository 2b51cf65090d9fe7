#pragma once
// One holder per username. The index on users.username is not unique (older
// data may hold repeats), so the writes that give a user a username run one
// after the other: each takes the usernames' named lock in its transaction,
// held to the transaction's end, and then looks for a holder with a locking
// read, so that of two concurrent writes of one name the later one sees the
// row of the earlier one.
//
//   auto held = identity::store::UsernameHeldByOther(tx, db, name, user.id);
//   if (!held) return std::unexpected(held.error());
//   if (*held) return kernel::Fail(ErrUsernameTaken());
//   ... write the user ...
#include <string_view>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity::store {

// Whether a user other than exclude (empty: any user) holds username,
// compared as given (the callers trim it); an empty username is held by
// nobody. On a transaction (x a core::db::Tx) the usernames' lock is taken
// first; still taken after 10 s, it is the error "username lock not
// obtained". Elsewhere it is a plain read.
kernel::Result<bool> UsernameHeldByOther(const kernel::Context& ctx, core::db::Executor& x, std::string_view username,
                                         const kernel::Id& exclude);

}  // namespace identity::store
