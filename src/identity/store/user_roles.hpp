#pragma once
// A user's roles: the primary role in users.role_id and the assigned roles
// as rows of user_roles. Every write puts the primary role into user_roles
// too, first; every read shows it first and the others by role name. The
// account repository and the user and contact repositories share these
// functions.
//
// Writes run on the caller's open transaction and never commit or roll back
// themselves; reads run on the executor they are given. Database errors are
// returned unchanged.
#include <map>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "identity/store/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace identity {

// One role of a user as the reads see it.
struct UserRoleJoinRow {
  Id user_id;  // empty for a row of LoadRoleRowsByID
  Id role_id;
  std::string role_name;
  std::optional<std::string> role_description;
};

// The role ids to store: the primary first when it is set, then the listed
// ids in order, skipping empty ids and repeats.
std::vector<Id> NormalizeAssignedRoleIDs(const Id& primary, const std::vector<Id>& role_ids);

// Replaces every user_roles row of the user by the normalised list (one
// multi-row insert, by-columns = the acting user or NULL). An empty user id
// does nothing and succeeds.
kernel::Result<void> ReplaceUserRolesTx(const kernel::Context& ctx, core::db::Executor& tx, const Id& user_id,
                                        const Id& primary, const std::vector<Id>& role_ids);

// The role ids of the user's user_roles rows, in the order the database
// returns them (rows naming no 16-byte id are skipped).
kernel::Result<std::vector<Id>> ListUserRoleIDsTx(const kernel::Context& ctx, core::db::Executor& tx,
                                                  const Id& user_id);

// Makes next_primary the user's first role: the assigned ids without the
// current and the next primary, replaced (ReplaceUserRolesTx) with
// next_primary first, so the former primary loses its assignment.
kernel::Result<void> ReplacePrimaryUserRoleTx(const kernel::Context& ctx, core::db::Executor& tx, const Id& user_id,
                                              const Id& current_primary, const Id& next_primary);

// The users' live roles, each user's by role name; no statement for no ids.
kernel::Result<std::map<Id, std::vector<UserRoleJoinRow>>> LoadUserRoleRows(const kernel::Context& ctx,
                                                                            core::db::Executor& db,
                                                                            const std::vector<Id>& user_ids);

// The stored roles of the ids; no statement for no ids.
kernel::Result<std::map<Id, UserRoleJoinRow>> LoadRoleRowsByID(const kernel::Context& ctx, core::db::Executor& db,
                                                               const std::vector<Id>& role_ids);

// The roles one user is shown with, out of the user's rows by role name:
// with two rows or more the primary role's row moved to the front (the
// others keep their order); one row alone as it is; without rows the
// fallback, when there is one.
std::vector<UserRoleJoinRow> ChooseUserRoles(std::vector<UserRoleJoinRow> rows, const Id& primary,
                                             std::optional<UserRoleJoinRow> fallback);

// Fills role_ids and roles (id, name, description) of each account: the
// primary role first, then the others by name; without user_roles rows the
// stored primary role alone. At most two statements for the whole list; on
// an error no record is changed.
kernel::Result<void> AttachAuthUserRoles(const kernel::Context& ctx, core::db::Executor& db,
                                         const std::vector<User*>& users);

// The same for the records of another module that hold what a users row
// read with its primary role's join gives: members id, role_id, role_name,
// role_description (texts), role_ids (assignable from std::vector<Id>) and
// roles (a vector of records with id, name and description). Without
// user_roles rows the primary role alone, from the joined name and
// description (empty when that role no longer exists), and nothing without a
// primary role. One statement for the whole list; afterwards role_ids is
// present, possibly empty. On an error no record is changed.
template <class U>
kernel::Result<void> AttachUserDomainRoles(const kernel::Context& ctx, core::db::Executor& db,
                                           const std::vector<U*>& users) {
  std::vector<Id> user_ids;
  for (const U* u : users) {
    if (u && !u->id.Empty()) user_ids.push_back(u->id);
  }
  auto by_user = LoadUserRoleRows(ctx, db, user_ids);
  if (!by_user) return std::unexpected(by_user.error());
  for (U* u : users) {
    if (!u) continue;
    std::vector<UserRoleJoinRow> rows;
    if (auto it = by_user->find(u->id); !u->id.Empty() && it != by_user->end()) rows = it->second;
    std::optional<UserRoleJoinRow> fallback;
    if (!u->id.Empty() && !u->role_id.Empty()) {
      fallback = UserRoleJoinRow{u->id, u->role_id, u->role_name, u->role_description};
    }
    std::vector<Id> ids;
    u->roles.clear();
    for (auto& r : ChooseUserRoles(std::move(rows), u->role_id, std::move(fallback))) {
      ids.push_back(r.role_id);
      auto& role = u->roles.emplace_back();
      role.id = r.role_id;
      role.name = std::move(r.role_name);
      role.description = r.role_description.value_or("");
    }
    u->role_ids = std::move(ids);
  }
  return {};
}

}  // namespace identity
