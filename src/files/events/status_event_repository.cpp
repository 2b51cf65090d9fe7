// The status events of the file store: one undelivered row per change and
// user, written here and by the processing worker, read and marked delivered
// by the status poller.
#include "files/columns.hpp"
#include "files/file_repository.hpp"

namespace files {

namespace db = core::db;

// Db(ctx) is asked on each call, so a row written under the context that InTransaction gives its
// body belongs to that transaction and goes when it rolls back. A refused input returns before
// anything is stamped or written.
kernel::Result<void> FileManagerFileRepository::CreateFileStatusRealtimeEvent(
    const kernel::Context& ctx, const FileStatusRealtimeEventInput& input) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  auto event = NewFileStatusRealtimeEvent(input);
  if (!event) return std::unexpected(event.error());
  event->BeforeCreate();
  store::StampCreated(*event);
  return store::InsertRow(ctx, **x, store::StatusEventColumns(), *event);
}

kernel::Result<std::vector<FileStatusRealtimeEvent>> FileManagerFileRepository::ListPendingFileStatusRealtimeEvents(
    const kernel::Context& ctx, int limit) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Reading claims nothing: the same rows come back until they are marked, so a caller must mark
  // one batch before it reads the next. The id breaks ties between rows with equal `occurred_at`.
  return store::ReadAll(ctx, **x, store::StatusEventColumns(), "`delivered_at` IS NULL", {},
                        "`occurred_at` ASC, `id` ASC", limit);
}

kernel::Result<std::map<Id, FileStatusMetadata>> FileManagerFileRepository::LoadFileStatusMetadata(
    const kernel::Context& ctx, const std::vector<Id>& file_ids) {
  std::map<Id, FileStatusMetadata> out;
  // MySQL rejects an empty IN list, so no ids gives an empty map without a query.
  if (file_ids.empty()) return out;
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  auto rows =
      (*x)->Query(ctx, "SELECT `id`, `folder_id`, `mime_type` FROM `file_files` WHERE `id` IN (?)", {db::In(file_ids)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Columns are read by position: the indexes must follow the order of the SELECT list.
    out[row.Get<Id>(0)] = {.folder_id = row.Get<Id>(1), .mime_type = row.Get<std::string>(2)};
  }
  return out;
}

kernel::Result<void> FileManagerFileRepository::MarkFileStatusRealtimeEventsDelivered(const kernel::Context& ctx,
                                                                                      const std::vector<Id>& ids,
                                                                                      TimePoint at) {
  if (ids.empty()) return {};
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // The NULL guard keeps the first delivery time: a row marked at 10:00:00 and named again at
  // 10:00:05 stays at 10:00:00.
  auto done = db::Update(ctx, **x, FileStatusRealtimeEvent::TableName(), {{"delivered_at", at}, {"updated_at", at}},
                         "`id` IN (?) AND `delivered_at` IS NULL", {db::In(ids)}, false);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace files
