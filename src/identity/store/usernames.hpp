#pragma once
// One holder per username and per single sign-on e-mail. The index on
// users.username is not unique (older data may hold repeats), and the one on
// users.sso_email only turns a second holder into a failed write; so the
// writes that give a user either text run one after the other: each takes
// that text's named lock in its transaction, held to the transaction's end,
// and then looks for a holder with a locking read, so that of two concurrent
// writes of one value the later one sees the row of the earlier one and
// gives its own answer.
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

// The same for sso_email (compared as given: the callers pass it normalised),
// under a lock of its own; still taken after 10 s, it is the error
// "sso_email lock not obtained".
kernel::Result<bool> SSOEmailHeldByOther(const kernel::Context& ctx, core::db::Executor& x, std::string_view sso_email,
                                         const kernel::Id& exclude);

}  // namespace identity::store
