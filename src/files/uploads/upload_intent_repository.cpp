// The upload intents of the file store: insert, reads (one with a row lock),
// the compare-and-set marks on "pending", and the give-back of a completion.
#include "files/columns.hpp"
#include "files/file_repository.hpp"

namespace files {

namespace db = core::db;
using store::UploadIntentColumns;

// Both preparing steps work on the caller's own object before the insert, so what they set is in
// the row and in the caller's copy alike.
kernel::Result<void> FileManagerFileRepository::CreateUploadIntent(const kernel::Context& ctx,
                                                                   FileUploadIntent& intent) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  intent.BeforeCreate();
  store::StampCreated(intent);
  return store::InsertRow(ctx, **x, UploadIntentColumns(), intent);
}

kernel::Result<std::optional<FileUploadIntent>> FileManagerFileRepository::GetUploadIntentByID(
    const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadFirst(ctx, **x, UploadIntentColumns(), "`id` = ?", {id});
}

kernel::Result<std::optional<FileUploadIntent>> FileManagerFileRepository::GetUploadIntentByIDForUpdate(
    const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // The row lock lasts until the surrounding transaction ends, so this read guards a later write
  // only when both run in one transaction.
  return store::ReadFirst(ctx, **x, UploadIntentColumns(), "`id` = ?", {id}, "FOR UPDATE");
}

// The status test sits in the WHERE clause, so of two requests racing to replace "pending" only
// one can match. A missing intent and one that is no longer pending look the same to the caller.
kernel::Result<void> FileManagerFileRepository::MarkUploadIntentCompleted(
    const kernel::Context& ctx, const FileUploadIntentCompleteParams& params) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // An unset time means now. The same instant goes into completed_at and updated_at.
  const TimePoint at = params.completed_at == TimePoint{} ? db::NowUTC() : params.completed_at;
  return store::Changed(db::Update(
      ctx, **x, FileUploadIntent::TableName(),
      {{"status", kUploadIntentCompleted}, {"completed_at", at}, {"updated_by", params.updated_by}, {"updated_at", at}},
      "`id` = ? AND `status` = ?", {params.id, kUploadIntentPending}));
}

// expired_at is stored only as updated_at; the deadline in expires_at stays as it was granted.
kernel::Result<void> FileManagerFileRepository::MarkUploadIntentExpired(const kernel::Context& ctx,
                                                                        const FileUploadIntentExpireParams& params) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  const TimePoint at = params.expired_at == TimePoint{} ? db::NowUTC() : params.expired_at;
  return store::Changed(
      db::Update(ctx, **x, FileUploadIntent::TableName(),
                 {{"status", kUploadIntentExpired}, {"updated_by", params.updated_by}, {"updated_at", at}},
                 "`id` = ? AND `status` = ?", {params.id, kUploadIntentPending}));
}

// Undoes one completion: removes the rows that name the file, then the file, and puts the intent
// back to pending. These are several statements, so the caller needs a transaction around them for
// the lock to hold and for a failure midway to leave nothing half undone.
kernel::Result<void> FileManagerFileRepository::GiveBackUpload(const kernel::Context& ctx,
                                                               const CompletedUpload& upload) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  auto intent = GetUploadIntentByIDForUpdate(ctx, upload.intent.id);
  if (!intent) return std::unexpected(intent.error());
  // Nothing is deleted unless the intent is still completed and still names the same object.
  if (!*intent || (*intent)->status != kUploadIntentCompleted || (*intent)->object_key != upload.intent.object_key) {
    return std::unexpected(db::ErrNotFound());
  }
  // Children first: the attachments and events name the file.
  for (std::string_view sql : {"DELETE FROM `attachments` WHERE `file_id` = ?",
                               "DELETE FROM `file_status_realtime_events` WHERE `file_id` = ?"}) {
    if (auto done = (*x)->Exec(ctx, sql, {upload.file_id}); !done) return std::unexpected(done.error());
  }
  // A direct hand-off records no outbox id, so there is no outbox row to remove for it.
  if (!upload.outbox_message_id.Empty()) {
    if (auto done =
            (*x)->Exec(ctx, "DELETE FROM `file_processing_outbox_messages` WHERE `id` = ?", {upload.outbox_message_id});
        !done) {
      return std::unexpected(done.error());
    }
  }
  // Only a failing statement stops the give-back. A file row that is already gone, or has another
  // key, is not an error.
  if (auto done = (*x)->Exec(ctx, "DELETE FROM `file_files` WHERE `id` = ? AND `object_key` = ?",
                             {upload.file_id, upload.intent.object_key});
      !done) {
    return std::unexpected(done.error());
  }
  // updated_by and updated_at come from the copy taken before the completion marked the intent, so
  // the row gets its earlier stamps back. The status guard again admits only a completed intent.
  return store::Changed(db::Update(ctx, **x, FileUploadIntent::TableName(),
                                   {{"status", kUploadIntentPending},
                                    {"completed_at", std::nullopt},
                                    {"updated_by", upload.intent.updated_by},
                                    {"updated_at", upload.intent.updated_at}},
                                   "`id` = ? AND `status` = ?", {upload.intent.id, kUploadIntentCompleted}));
}

}  // namespace files
