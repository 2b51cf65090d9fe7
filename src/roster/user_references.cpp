/*
 * Answers a user delete in two passes over the crew rows: a count of live references that can
 * refuse it, then a read of the remaining ids and an update that clears them.
 */
#include "roster/user_references.hpp"

#include <cstdint>
#include <vector>

#include "core/schema/reference_guard.hpp"
#include "kernel/translate.hpp"

namespace roster {

kernel::Result<void> ReleaseUserFromTakeoverCrews(const kernel::Context& ctx, core::db::Executor& x,
                                                  const kernel::Id& user_id) {
  if (user_id.Empty()) return {};
  auto live = x.QueryOne(ctx,
                         "SELECT COUNT(*) FROM `takeover_roster_crews` c JOIN `takeover_acs` t ON t.`id` = c.`takeover_id` "
                         "WHERE c.`user_id` = ? AND c.`deleted_at` IS NULL AND t.`deleted_at` IS NULL",
                         {user_id});
  if (!live) return std::unexpected(live.error());
  if (live->Get<std::int64_t>(0) > 0) {
    return kernel::Fail(
        kernel::apperrors::NewDeleteConflictError({core::schema::ModuleNameFromTable("takeover_roster_crews")}));
  }
  // Cleared by id, so that only those rows are locked.
  auto rows = x.Query(ctx, "SELECT `id` FROM `takeover_roster_crews` WHERE `user_id` = ?", {user_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<kernel::Id> ids;
  for (const auto& r : *rows) ids.push_back(r.Get<kernel::Id>(0));
  if (ids.empty()) return {};
  // An empty id list has already returned, so the IN list holds at least one id. The repeated
  // user_id test leaves alone a row that was given to another user after the ids were read.
  auto cleared =
      x.Exec(ctx, "UPDATE `takeover_roster_crews` SET `user_id` = NULL WHERE `id` IN (?) AND `user_id` = ?",
             {core::db::In(ids), user_id});
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

}  // namespace roster
