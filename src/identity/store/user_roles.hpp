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

// The users' live roles, each user's by role name; no statement for no ids.
kernel::Result<std::map<Id, std::vector<UserRoleJoinRow>>> LoadUserRoleRows(const kernel::Context& ctx,
                                                                            core::db::Executor& db,
                                                                            const std::vector<Id>& user_ids);

// The stored roles of the ids; no statement for no ids.
kernel::Result<std::map<Id, UserRoleJoinRow>> LoadRoleRowsByID(const kernel::Context& ctx, core::db::Executor& db,
                                                               const std::vector<Id>& role_ids);

// Fills role_ids and roles (id, name, description) of each account: the
// primary role first, then the others by name; without user_roles rows the
// stored primary role alone. At most two statements for the whole list; on
// an error no record is changed.
kernel::Result<void> AttachAuthUserRoles(const kernel::Context& ctx, core::db::Executor& db,
                                         const std::vector<User*>& users);

}  // namespace identity
