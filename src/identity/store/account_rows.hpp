#pragma once
// The rows of the identity tables that are one user's own: the roles given
// to the user, the single sign-on link, the Microsoft tokens, password and
// security PIN reset tokens, e-mailed sign-in codes, the TOTP secret, the
// passkeys, and in the runtime token store the user's device sessions (the
// list, each listed session's record and the refresh entries naming it, the
// session version), the invitation resend cooldown and every entry whose
// value is the user's id (invitation and verification links). None has a
// foreign key to users; a user delete removes them in its transaction, so
// that no credential, session or link outlives its account.
#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity::store {

// Deletes the user's own rows of those tables on x; the first failure is
// returned (and the caller's transaction rolls back).
kernel::Result<void> DeleteUserOwnRows(const kernel::Context& ctx, core::db::Executor& x, const kernel::Id& user_id);

}  // namespace identity::store
