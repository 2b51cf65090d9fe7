#pragma once
// The takeovers' side of deleting a user: their crew rows name users in
// takeover_roster_crews.user_id, which no foreign key guards.
#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace roster {

// Run in a user delete's transaction, after the user's row is locked. A
// live crew row of a live takeover that names the user refuses the delete:
// a kernel::DeleteConflictError naming "takeover roster crews", and nothing
// is changed. Otherwise the rows that no read shows any more (soft-deleted
// crew rows, rows of deleted takeovers) stop naming the user: their user_id
// is cleared, as the duty roster crews' foreign key clears theirs. The
// takeover writes read the users they name with a shared lock, so none can
// slip a crew row in between the user's lock and this check.
kernel::Result<void> ReleaseUserFromTakeoverCrews(const kernel::Context& ctx, core::db::Executor& x,
                                                  const kernel::Id& user_id);

}  // namespace roster
