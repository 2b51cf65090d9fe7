// The upload intents of the file store: insert, reads (one with a row lock)
// and the compare-and-set marks on "pending".
#include "files/columns.hpp"
#include "files/file_repository.hpp"

namespace files {

namespace db = core::db;
using store::UploadIntentColumns;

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
  return store::ReadFirst(ctx, **x, UploadIntentColumns(), "`id` = ?", {id}, "FOR UPDATE");
}

kernel::Result<void> FileManagerFileRepository::MarkUploadIntentCompleted(
    const kernel::Context& ctx, const FileUploadIntentCompleteParams& params) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  const TimePoint at = params.completed_at == TimePoint{} ? db::NowUTC() : params.completed_at;
  return store::Changed(db::Update(
      ctx, **x, FileUploadIntent::TableName(),
      {{"status", kUploadIntentCompleted}, {"completed_at", at}, {"updated_by", params.updated_by}, {"updated_at", at}},
      "`id` = ? AND `status` = ?", {params.id, kUploadIntentPending}));
}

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

}  // namespace files
