#pragma once
// The rows of the identity tables that are one user's own: the roles given
// to the user, the single sign-on link, the Microsoft tokens, password and
// security PIN reset tokens, e-mailed sign-in codes, the TOTP secret and the
// passkeys. None has a foreign key to users; a user delete removes them in
// its transaction, so that no credential outlives its account.
#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity::store {

// Deletes the user's own rows of those tables on x; the first failure is
// returned (and the caller's transaction rolls back).
kernel::Result<void> DeleteUserOwnRows(const kernel::Context& ctx, core::db::Executor& x, const kernel::Id& user_id);

}  // namespace identity::store
