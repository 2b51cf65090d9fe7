/*
 * Runs two DELETE statements in turn on the caller's executor, profile picture attachments first
 * and status events second, and stops at the first database error.
 */
#include "files/user_rows.hpp"

#include <string>

#include "files/records.hpp"

namespace files {

kernel::Result<void> DeleteUserFileRows(const kernel::Context& ctx, core::db::Executor& x, const kernel::Id& user_id) {
  if (user_id.Empty()) return {};
  // ref_id is bound as the id's text, while user_id below is bound as the id itself.
  auto pictures = x.Exec(
      ctx, "DELETE FROM " + core::db::QuoteIdent(Attachment::TableName()) + " WHERE `ref_type` = ? AND `ref_id` = ?",
      {std::string(kUserProfileRefType), user_id.ToString()});
  if (!pictures) return std::unexpected(pictures.error());
  auto events =
      x.Exec(ctx, "DELETE FROM " + core::db::QuoteIdent(FileStatusRealtimeEvent::TableName()) + " WHERE `user_id` = ?",
             {user_id});
  if (!events) return std::unexpected(events.error());
  return {};
}

}  // namespace files
