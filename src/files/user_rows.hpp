#pragma once
// The file manager's rows that are one user's own, for the delete of that
// user: the user's profile pictures (attachments of reference type
// "user_profile" whose reference id is the user's id) and the status events
// pushed to the user's own streams (file_status_realtime_events). Both name
// the user without a foreign key, so none is left naming nobody.
#include <string_view>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace files {

// The reference type of a user's profile pictures.
inline constexpr std::string_view kUserProfileRefType = "user_profile";

// Deletes those rows of the user, status events delivered or not, on x (the
// user delete's transaction); the users row's picture columns follow the
// attachments' foreign keys. A database error is returned as it is. An empty
// id deletes nothing.
kernel::Result<void> DeleteUserFileRows(const kernel::Context& ctx, core::db::Executor& x, const kernel::Id& user_id);

}  // namespace files
