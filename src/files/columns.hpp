#pragma once
// Inside the file manager's stores: one column table per record declares its
// table for the migration and drives its SELECT list, its insert, its
// whole-row save and its row decoder, so that a column is named once. Table
// and column names come from code.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "files/records.hpp"
#include "kernel/context.hpp"

namespace files::store {

template <class R>
using ColumnTable = core::db::ColumnTable<R>;

const ColumnTable<File>& FileColumns();
const ColumnTable<Folder>& FolderColumns();
const ColumnTable<Attachment>& AttachmentColumns();
const ColumnTable<FileUploadIntent>& UploadIntentColumns();
const ColumnTable<FileStatusRealtimeEvent>& StatusEventColumns();

// ---- statements shared by the stores ----

// "SELECT <columns> FROM <table> WHERE <condition>[ ORDER BY <order>][ LIMIT ? OFFSET ?]"
// with the limit only when above zero.
std::string SelectSql(std::string_view table, std::string_view columns, std::string_view condition,
                      std::string_view order, int limit, int offset, core::db::Params& params);

template <class R>
kernel::Result<std::vector<R>> ReadAll(const kernel::Context& ctx, core::db::Executor& db, const ColumnTable<R>& t,
                                       std::string_view condition, core::db::Params params, std::string_view order = {},
                                       int limit = 0, int offset = 0, std::string_view suffix = {}) {
  std::string sql = SelectSql(t.Table(), t.SelectList(), condition, order, limit, offset, params);
  if (!suffix.empty()) sql += " " + std::string(suffix);
  auto rows = db.Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(t.Decode(row));
  return out;
}

// The first row in id order, or none.
template <class R>
kernel::Result<std::optional<R>> ReadFirst(const kernel::Context& ctx, core::db::Executor& db, const ColumnTable<R>& t,
                                           std::string_view condition, core::db::Params params,
                                           std::string_view suffix = {}) {
  auto rows = ReadAll(ctx, db, t, condition, std::move(params), "`id`", 1, 0, suffix);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<R>();
  return std::optional<R>(std::move(rows->front()));
}

kernel::Result<std::int64_t> CountRows(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                                       std::string_view condition, core::db::Params params);

// The count of every matching row first, then the rows in the given order; a
// limit of zero or less reads every row and ignores the offset.
template <class R>
kernel::Result<Page<R>> ReadPage(const kernel::Context& ctx, core::db::Executor& db, const ColumnTable<R>& t,
                                 std::string_view condition, const core::db::Params& params, std::string_view order,
                                 int limit, int offset) {
  auto total = CountRows(ctx, db, t.Table(), condition, params);
  if (!total) return std::unexpected(total.error());
  auto rows = ReadAll(ctx, db, t, condition, params, order, limit, offset);
  if (!rows) return std::unexpected(rows.error());
  return Page<R>{std::move(*rows), *total};
}

// Inserts every column of r as it is.
template <class R>
kernel::Result<void> InsertRow(const kernel::Context& ctx, core::db::Executor& db, const ColumnTable<R>& t, const R& r,
                               const core::db::InsertOptions& options = {.timestamps = false}) {
  auto done = core::db::Insert(ctx, db, t.Table(), t.Names(), {t.Values(r)}, options);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Fills unset created_at and updated_at with now.
template <class R>
void StampCreated(R& r) {
  const auto now = core::db::NowUTC();
  if (!r.created_at) r.created_at = now;
  if (!r.updated_at) r.updated_at = now;
}

// GORM-style save of the whole row: every column by id (created_at only when
// the record carries one), updated_at now; when no row changes, an insert
// that overwrites every column of a row it collides with.
template <class R>
kernel::Result<void> SaveRow(const kernel::Context& ctx, core::db::Executor& db, const ColumnTable<R>& t, R& r) {
  r.updated_at = core::db::NowUTC();
  std::vector<std::pair<std::string, core::db::Param>> values;
  for (const auto& f : t.Fields()) {
    if (f.Name() == "id" || (f.Name() == "created_at" && !r.created_at)) continue;
    values.emplace_back(f.Name(), f.get(r));
  }
  auto updated = core::db::Update(ctx, db, t.Table(), std::move(values), "`id` = ?", {core::db::Param(r.id)}, false);
  if (!updated) return std::unexpected(updated.error());
  if (updated->affected_rows > 0) return {};
  if (!r.created_at) r.created_at = r.updated_at;
  std::string tail = "ON DUPLICATE KEY UPDATE ";
  bool first = true;
  for (const auto& f : t.Fields()) {
    if (f.Name() == "id") continue;
    const std::string q = core::db::QuoteIdent(f.Name());
    tail += (first ? "" : ", ") + q + " = VALUES(" + q + ")";
    first = false;
  }
  return InsertRow(ctx, db, t, r, {.timestamps = false, .tail = std::move(tail)});
}

// ErrNotFound() when a guarded write changed no row.
kernel::Result<void> Changed(const kernel::Result<core::db::ExecResult>& r);

// Like Changed, but a write that matched a row and left it as it was (the
// same values within the same millisecond) counts as done: on no change the
// condition is counted.
kernel::Result<void> ChangedOrMatched(const kernel::Context& ctx, core::db::Executor& db,
                                      const kernel::Result<core::db::ExecResult>& r, std::string_view table,
                                      std::string_view condition, core::db::Params params);

// Locks the names held inside the folder folder_id until the transaction
// that db is ends: the folder row (FOR UPDATE), or for an empty id, the top
// level, a named lock that stands for it. The names of a folder's files and
// of its child folders are unique only by the check a writer makes after
// this lock, with a locking read (the columns carry no unique key). The
// folder row as locked, live or trashed, or none when no row has the id; on
// a db that is no transaction nothing is locked and the row is read as is.
kernel::Result<std::optional<Folder>> LockFolderNames(const kernel::Context& ctx, core::db::Executor& db,
                                                      const Id& folder_id);

// Locks the shape of the whole folder tree until the transaction that db is
// ends: a named lock that every transaction writing folder rows holds first,
// before the top level's lock and any row: moves and renames, a subtree's way
// into the trash, back and out for good, and creates. A move locks rows up its
// target's ancestors, a subtree write locks them down from its folder, so
// two such writes that took rows first could each hold what the other waits
// for; a create locks its parent and then inserts into an index gap that a
// subtree write's locking reads of a neighbouring folder's children may
// hold. Writes that place a file lock one folder and its file and do not
// take it: uploads and file moves stay side by side. On a db that is no
// transaction nothing is locked.
kernel::Result<void> LockFolderTree(const kernel::Context& ctx, core::db::Executor& db);

// The name slot of a trashed row: the id's canonical text, or the text of a
// fresh UUIDv7 for an empty id, so that a trashed row never holds a name.
std::string DeletedNameSlot(const Id& id);

// Trimmed, ASCII lower-cased.
std::string TrimLower(std::string_view s);

}  // namespace files::store
