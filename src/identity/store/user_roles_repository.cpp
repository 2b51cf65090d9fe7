/*
 * Stores a user's roles as rows of user_roles and reads them back with the primary role in front.
 * Writes share one path: the list is normalised, the user's old rows are deleted and the new ones
 * inserted, so a caller passes the complete list and not a change to it. Delete and insert are
 * separate statements, and only the caller's transaction makes them one change. Reads load the
 * rows of many users at once by role name, and ChooseUserRoles then settles the order for each
 * user.
 */
#include <algorithm>

#include "identity/store/rows.hpp"
#include "identity/store/user_roles.hpp"

namespace identity {

namespace db = core::db;

std::vector<Id> NormalizeAssignedRoleIDs(const Id& primary, const std::vector<Id>& role_ids) {
  std::vector<Id> out;
  auto add = [&](const Id& id) {
    // The search through out keeps the first occurrence of an id: primary A with the list B, A,
    // empty, B gives A, B.
    if (!id.Empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  add(primary);
  for (const auto& id : role_ids) add(id);
  return out;
}

kernel::Result<void> ReplaceUserRolesTx(const kernel::Context& ctx, db::Executor& tx, const Id& user_id,
                                        const Id& primary, const std::vector<Id>& role_ids) {
  const auto ids = NormalizeAssignedRoleIDs(primary, role_ids);
  if (user_id.Empty()) return {};
  if (auto r = tx.Exec(ctx, "DELETE FROM `user_roles` WHERE `user_id` = ?", {user_id}); !r) {
    return std::unexpected(r.error());
  }
  // The old rows are already deleted here, so an empty list leaves the user without any assigned
  // role.
  if (ids.empty()) return {};
  const Id by = rows::ActingUser(ctx);
  const auto now = db::NowUTC();
  const auto& t = store::UserRoleColumns();
  std::vector<db::Params> values;
  values.reserve(ids.size());
  for (const auto& role : ids) {
    UserRole link;
    link.BeforeCreate();
    link.user_id = user_id;
    link.role_id = role;
    // The insert below runs with its own timestamps switched off, so the times must be set here.
    // Using one now gives all rows of a replacement the same time.
    link.created_at = link.updated_at = now;
    link.created_by = link.updated_by = by;
    values.push_back(t.Values(link));
  }
  return rows::Done(db::Insert(ctx, tx, t.Table(), t.Names(), std::move(values), {.timestamps = false}));
}

kernel::Result<std::vector<Id>> ListUserRoleIDsTx(const kernel::Context& ctx, db::Executor& tx, const Id& user_id) {
  auto found = tx.Query(ctx, "SELECT `role_id` FROM `user_roles` WHERE `user_id` = ?", {user_id});
  if (!found) return std::unexpected(found.error());
  std::vector<Id> ids;
  for (const auto& r : *found) {
    if (auto id = r.Get<std::optional<Id>>(0); id && !id->Empty()) ids.push_back(*id);
  }
  return ids;
}

kernel::Result<void> ReplacePrimaryUserRoleTx(const kernel::Context& ctx, db::Executor& tx, const Id& user_id,
                                              const Id& current_primary, const Id& next_primary) {
  auto assigned = ListUserRoleIDsTx(ctx, tx, user_id);
  if (!assigned) return std::unexpected(assigned.error());
  // The current primary has to go here, or it would stay on as an ordinary role. With A, B, C
  // assigned, current A and next B, this leaves C, and the replacement stores B, C.
  std::erase_if(*assigned, [&](const Id& id) { return id == current_primary || id == next_primary; });
  return ReplaceUserRolesTx(ctx, tx, user_id, next_primary, *assigned);
}

kernel::Result<std::map<Id, std::vector<UserRoleJoinRow>>> LoadUserRoleRows(const kernel::Context& ctx,
                                                                            db::Executor& db,
                                                                            const std::vector<Id>& user_ids) {
  std::map<Id, std::vector<UserRoleJoinRow>> out;
  if (user_ids.empty()) return out;
  // The inner join drops assignments whose role no longer exists, and a user without rows gets no
  // entry in the map, so callers look users up with find.
  auto found = db.Query(ctx,
                        "SELECT ur.`user_id`, `roles`.`id` AS role_id, `roles`.`name` AS role_name, "
                        "`roles`.`description` AS role_description FROM `user_roles` ur "
                        "JOIN `roles` ON `roles`.`id` = ur.`role_id` WHERE ur.`user_id` IN (?) "
                        "ORDER BY `roles`.`name` ASC",
                        {db::In(user_ids)});
  if (!found) return std::unexpected(found.error());
  for (const auto& r : *found) {
    UserRoleJoinRow row{r.Get<Id>(0), r.Get<Id>(1), r.Get<std::string>(2), r.Get<std::optional<std::string>>(3)};
    // The rows arrive sorted by role name across all users; appending keeps that order within each
    // user's list.
    out[row.user_id].push_back(std::move(row));
  }
  return out;
}

kernel::Result<std::map<Id, UserRoleJoinRow>> LoadRoleRowsByID(const kernel::Context& ctx, db::Executor& db,
                                                               const std::vector<Id>& role_ids) {
  std::map<Id, UserRoleJoinRow> out;
  if (role_ids.empty()) return out;
  auto found = db.Query(ctx, "SELECT `id`, `name`, `description` FROM `roles` WHERE `id` IN (?)", {db::In(role_ids)});
  if (!found) return std::unexpected(found.error());
  for (const auto& r : *found) {
    UserRoleJoinRow row{{}, r.Get<Id>(0), r.Get<std::string>(1), r.Get<std::optional<std::string>>(2)};
    out[row.role_id] = std::move(row);
  }
  return out;
}

std::vector<UserRoleJoinRow> ChooseUserRoles(std::vector<UserRoleJoinRow> rows, const Id& primary,
                                             std::optional<UserRoleJoinRow> fallback) {
  if (rows.size() >= 2 && !primary.Empty()) {
    auto first = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.role_id == primary; });
    // A rotation and not a swap, so that the others stay in name order: X, Y, P, Z with primary P
    // becomes P, X, Y, Z. A primary that is not among the rows changes nothing and is not added.
    if (first != rows.end()) std::rotate(rows.begin(), first, first + 1);
  }
  if (rows.empty() && fallback) rows.push_back(std::move(*fallback));
  return rows;
}

kernel::Result<void> AttachAuthUserRoles(const kernel::Context& ctx, db::Executor& db,
                                         const std::vector<User*>& users) {
  std::vector<Id> user_ids;
  std::vector<Id> primaries;
  for (const User* u : users) {
    if (!u || u->id.Empty()) continue;
    user_ids.push_back(u->id);
    if (!u->role_id.Empty()) primaries.push_back(u->role_id);
  }
  auto by_user = LoadUserRoleRows(ctx, db, user_ids);
  if (!by_user) return std::unexpected(by_user.error());
  // Both reads finish before the loop below touches a record, which is what leaves all records
  // unchanged on an error.
  auto by_role = LoadRoleRowsByID(ctx, db, primaries);
  if (!by_role) return std::unexpected(by_role.error());

  for (User* u : users) {
    if (!u) continue;
    std::vector<UserRoleJoinRow> rows;
    // The rows are copied and not moved out of the map, because the list may hold two records of
    // the same user.
    if (auto it = by_user->find(u->id); !u->id.Empty() && it != by_user->end()) rows = it->second;
    std::optional<UserRoleJoinRow> fallback;
    if (!u->id.Empty() && !u->role_id.Empty()) {
      // A primary role without a roles row gives no fallback, so a user who has no assignments
      // either ends with empty lists.
      if (auto it = by_role->find(u->role_id); it != by_role->end()) fallback = it->second;
    }
    const auto chosen = ChooseUserRoles(std::move(rows), u->role_id, std::move(fallback));
    u->role_ids.clear();
    u->roles.clear();
    for (const auto& r : chosen) {
      u->role_ids.push_back(r.role_id);
      Role role;
      role.id = r.role_id;
      role.name = r.role_name;
      role.description = r.role_description;
      u->roles.push_back(std::move(role));
    }
  }
  return {};
}

}  // namespace identity
