#pragma once
// Reference rows of the identity tables, written at every start after the
// schema migration: by upserts and by inserts that keep existing rows, never
// by deletes. The caller adds its prefix to a failure ("seed roles: ...").
#include <string_view>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {

// The mail domain of the roster users' addresses.
inline constexpr std::string_view kRosterSeedMailDomain = "roster.oskren.local";

// Users without a time zone get "UTC".
kernel::Result<void> SeedUsersTimezoneDefault(const kernel::Context& ctx, core::db::Pool& db);

// The eight roles; an existing role (same name or code) gets the seeded code
// and description.
kernel::Result<void> SeedRoles(const kernel::Context& ctx, core::db::Pool& db);

// The permission catalogue; an existing permission (same key or name) gets
// the seeded name and description but keeps its requires_pin.
kernel::Result<void> SeedPermissions(const kernel::Context& ctx, core::db::Pool& db);

// admin gets every permission in the table, staff and pilot their fixed
// lists; existing pairs stay. A missing role or permission fails with the
// data layer's not-found error.
kernel::Result<void> SeedRolePermissions(const kernel::Context& ctx, core::db::Pool& db);

// Five trial users of the duty roster with their roles, in one transaction;
// a seed whose role is missing is skipped.
kernel::Result<void> SeedRosterUsers(const kernel::Context& ctx, core::db::Pool& db);

// Whether SEED_ROSTER_USERS asks for the roster users: "true" in any case,
// surrounding blanks ignored.
bool RosterSeedRequested();
bool RosterSeedRequested(std::string_view value);

}  // namespace identity
