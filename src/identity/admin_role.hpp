#pragma once
// The administrator: the user who holds the role whose effective code is
// "admin" (the role's code, or its name when the code is empty, compared
// lower-cased), as primary role or as an assigned one. The user
// administration and the contact directory ask it before they hand out that
// role, so that only an administrator makes another one.
//
//   auto admin = identity::IsActorAdmin(ctx, db, kernel::appctx::GetUserID(ctx));
//   auto grants = identity::HoldsAdminRole(ctx, db, role_ids);
//   if (*grants && !*admin) ... refuse ...
#include <vector>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace identity {

// The effective code of the administrator role.
inline constexpr std::string_view kAdminRoleCode = "admin";

// Whether the user holds the administrator role, primary or assigned: one
// statement; an empty id is no administrator and asks nothing. Database
// errors are returned.
kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx, core::db::Executor& db, const kernel::Id& actor);

// Whether one of the roles is the administrator role: one statement, none
// for no ids (ids naming no role count for nothing).
kernel::Result<bool> HoldsAdminRole(const kernel::Context& ctx, core::db::Executor& db,
                                    const std::vector<kernel::Id>& role_ids);

}  // namespace identity
