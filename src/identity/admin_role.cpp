/*
 * Answers whether a user holds the administrator role and whether a list of role ids contains it,
 * each with one COUNT that compares the same effective code.
 */
#include "identity/admin_role.hpp"

#include <string>

namespace identity {

kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx, core::db::Executor& db, const kernel::Id& actor) {
  if (actor.Empty()) return false;
  // The LEFT JOINs keep a user with only a primary role or only assigned ones; a role that is
  // absent gives NULL, which matches neither comparison.
  auto row = db.QueryOne(ctx,
                         "SELECT COUNT(*) FROM `users` AS actor_users "
                         "LEFT JOIN `user_roles` ur ON ur.`user_id` = actor_users.`id` "
                         "LEFT JOIN `roles` role_primary ON role_primary.`id` = actor_users.`role_id` "
                         "LEFT JOIN `roles` role_assigned ON role_assigned.`id` = ur.`role_id` "
                         "WHERE actor_users.`id` = ? AND ("
                         "LOWER(COALESCE(NULLIF(role_primary.`code`, ''), role_primary.`name`)) = ? OR "
                         "LOWER(COALESCE(NULLIF(role_assigned.`code`, ''), role_assigned.`name`)) = ?)",
                         {actor, std::string(kAdminRoleCode), std::string(kAdminRoleCode)});
  if (!row) return std::unexpected(row.error());
  // The count is of joined rows, not users: a primary administrator with three assigned roles
  // gives 3, so test for above zero, not for 1.
  return row->Get<std::int64_t>(0) > 0;
}

kernel::Result<bool> HoldsAdminRole(const kernel::Context& ctx, core::db::Executor& db,
                                    const std::vector<kernel::Id>& role_ids) {
  // Dropping empty ids first makes a list of nothing but empty ids end as false before the query.
  std::vector<kernel::Id> ids;
  for (const auto& id : role_ids) {
    if (!id.Empty()) ids.push_back(id);
  }
  if (ids.empty()) return false;
  auto row = db.QueryOne(ctx,
                         "SELECT COUNT(*) FROM `roles` WHERE `id` IN (?) AND "
                         "LOWER(COALESCE(NULLIF(`code`, ''), `name`)) = ?",
                         {core::db::In(ids), std::string(kAdminRoleCode)});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

}  // namespace identity
