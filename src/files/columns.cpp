/*
 * Holds the column lists of the five file tables and the SQL, result and lock helpers the stores
 * share. Each column is tied to a record field, and the templates in columns.hpp walk those lists
 * to read, insert and save rows. A read passes through SelectSql, which adds the paging values to
 * the caller's parameters, and a write's result goes through Changed or ChangedOrMatched, which
 * turn "no such row" into ErrNotFound. A transaction that writes folder rows calls LockFolderTree
 * before LockFolderNames; the reverse order could deadlock. The column tables are the only state
 * kept between calls, and they are constant.
 */
#include "files/columns.hpp"

#include <chrono>

#include "core/db/named_lock.hpp"
#include "kernel/http/message.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace files::store {

namespace db = core::db;

namespace {

// Names compare exactly: "résumé.pdf" is not "resume.pdf", nor "x" "x ".
db::Column NormalizedName(std::int64_t size) {
  // The column folds nothing itself: two spellings count as one name only when the writer stores
  // the same normalized text for both. The size follows that of the table's name column, 128 for
  // folders and 255 for files.
  return db::Text("name_normalized", size).NotNull().Collate("utf8mb4_nopad_bin");
}

// Live rows share the value 'live', while a trashed row takes the text from DeletedNameSlot, 36
// characters for a UUID with its hyphens, hence char(36). The default is raw SQL, so the inner
// quotes are part of it.
db::Column NameSlot() { return db::Sql("name_slot", "char(36)").NotNull().Default("'live'"); }

// A folder reference: follows a changed id, refuses the folder's delete.
db::ForeignKey FolderKey(std::string name, std::string column) {
  // Restrict means that a folder row can be deleted only after its child folders and files are
  // gone, so a purge has to work from the bottom up.
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = "file_folders",
          .ref_columns = {"id"},
          .on_update = db::FkAction::Cascade,
          .on_delete = db::FkAction::Restrict};
}

}  // namespace

// parent_id may be null, since a top-level folder has no parent, and a null value is not checked
// by the foreign key. The index over parent, normalized name and slot is not declared unique,
// whatever its prefix suggests: it serves the lookup, and a duplicate name does not fail at the
// insert.
const ColumnTable<Folder>& FolderColumns() {
  using R = Folder;
  // Built on the first call and kept until the process ends. C++ guards this initialisation
  // against concurrent first calls, so callers may hold on to the reference.
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("parent_id"), &R::parent_id),
              db::Field(db::Text("name", 128).NotNull(), &R::name),
              db::Field(NormalizedName(128), &R::name_normalized),
              db::Field(db::Uint("depth", 16).NotNull().Default("0"), &R::depth),
              db::Field(db::Text("path_cache", 2048), &R::path_cache),
              db::Field(NameSlot(), &R::name_slot),
          },
          db::AuditFieldsOf<R>(),
          db::Fields<R>({
              db::Field(db::Timestamp("deleted_at"), &R::deleted_at),
              db::Field(db::Id("deleted_by"), &R::deleted_by),
              db::Field(db::Timestamp("purge_at"), &R::purge_at),
          })),
      {.indexes = {{"idx_file_folders_parent_active", {"parent_id", "deleted_at"}, false},
                   {"uq_file_folders_parent_name_slot", {"parent_id", "name_normalized", "name_slot"}, false},
                   {"idx_file_folders_deleted_at", {"deleted_at"}, false},
                   {"idx_file_folders_purge_at", {"purge_at"}, false}},
       .foreign_keys = {FolderKey("fk_file_folders_parent", "parent_id")}});
  return t;
}

// A file carries two separate states: status and lifecycle_status, each with its own default.
// InsertRow writes every column, so these defaults serve only inserts that leave the column out.
// Both object keys are unique, and files without a thumbnail do not collide because a unique index
// admits many nulls. The index on lifecycle_status and orphaned_at suits the orphan clean-up,
// which fixes the first and takes a range of the second.
const ColumnTable<File>& FileColumns() {
  using R = File;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("folder_id").NotNull(), &R::folder_id),
              db::Field(db::Text("name", 255).NotNull(), &R::name),
              db::Field(NormalizedName(255), &R::name_normalized),
              db::Field(db::Text("extension", 32), &R::extension),
              db::Field(db::Uint("size_bytes").NotNull().Default("0"), &R::size_bytes),
              db::Field(db::Text("mime_type", 255).NotNull(), &R::mime_type),
              db::Field(db::Text("bucket", 128).NotNull(), &R::bucket),
              db::Field(db::Text("object_key", 512).NotNull(), &R::object_key),
              db::Field(db::Text("object_version", 128), &R::object_version),
              db::Field(db::Text("etag", 128), &R::etag),
              db::Field(db::Text("thumbnail_mime_type", 255), &R::thumbnail_mime_type),
              db::Field(db::Uint("thumbnail_size_bytes"), &R::thumbnail_size_bytes),
              db::Field(db::Text("thumbnail_bucket", 128), &R::thumbnail_bucket),
              db::Field(db::Text("thumbnail_object_key", 512), &R::thumbnail_object_key),
              db::Field(db::Text("thumbnail_object_version", 128), &R::thumbnail_object_version),
              db::Field(db::Text("thumbnail_etag", 128), &R::thumbnail_etag),
              db::Field(db::Sql("checksum_sha256", "char(64)"), &R::checksum_sha256),
              db::Field(db::Text("status", 32).NotNull().Default("'uploaded'"), &R::status),
              db::Field(db::Timestamp("processing_started_at"), &R::processing_started_at),
              db::Field(db::Timestamp("processed_at"), &R::processed_at),
              db::Field(db::Timestamp("validated_at"), &R::validated_at),
              db::Field(db::Timestamp("failed_at"), &R::failed_at),
              db::Field(db::Sql("failure_reason", "text"), &R::failure_reason),
              db::Field(db::Sql("upload_error", "text"), &R::upload_error),
              db::Field(NameSlot(), &R::name_slot),
          },
          db::AuditFieldsOf<R>(),
          db::Fields<R>({
              db::Field(db::Timestamp("deleted_at"), &R::deleted_at),
              db::Field(db::Id("deleted_by"), &R::deleted_by),
              db::Field(db::Timestamp("trashed_at"), &R::trashed_at),
              db::Field(db::Timestamp("purge_at"), &R::purge_at),
              db::Field(db::Text("lifecycle_status", 32).NotNull().Default("'temp'"), &R::lifecycle_status),
              db::Field(db::Timestamp("attached_at"), &R::attached_at),
              db::Field(db::Timestamp("orphaned_at"), &R::orphaned_at),
              db::Field(db::Timestamp("lifecycle_deleted_at"), &R::lifecycle_deleted_at),
          })),
      {.indexes = {{"idx_file_files_folder_active", {"folder_id", "deleted_at"}, false},
                   // A folder's live files by name, and the trash newest first.
                   {"idx_file_files_folder_live_name", {"folder_id", "deleted_at", "name_slot", "name"}, false},
                   {"idx_file_files_deleted_at", {"deleted_at"}, false},
                   {"uq_file_files_folder_name_slot", {"folder_id", "name_normalized", "name_slot"}, false},
                   {"uq_file_files_object_key", {"object_key"}, true},
                   {"uq_file_files_thumbnail_object_key", {"thumbnail_object_key"}, true},
                   {"idx_file_files_status_updated", {"status", "updated_at"}, false},
                   {"idx_file_files_purge_at", {"purge_at"}, false},
                   {"idx_file_files_lifecycle_status_orphaned", {"lifecycle_status", "orphaned_at"}, false}},
       .foreign_keys = {FolderKey("fk_file_files_folder", "folder_id")}});
  return t;
}

// A record can hold a given file only once, even under different categories, because category is
// not in the unique index; CreateAttachment reads that collision (error 1062) as "already exists".
// Unlike the folder keys, this foreign key cascades on delete: removing a file row silently
// removes its links.
const ColumnTable<Attachment>& AttachmentColumns() {
  using R = Attachment;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Id("file_id").NotNull(), &R::file_id),
              db::Field(db::Text("ref_type", 64).NotNull(), &R::ref_type),
              db::Field(db::Text("ref_id", 191).NotNull(), &R::ref_id),
              db::Field(db::Text("category", 64), &R::category),
              db::Field(db::Int("sort_order", 32).NotNull().Default("0"), &R::sort_order),
              db::Field(db::Bool("is_primary").NotNull().Default("false"), &R::is_primary),
              db::Field(db::Id("attached_by"), &R::attached_by),
          },
          db::TimestampFieldsOf<R>()),
      {.indexes = {{"idx_attachments_file_id", {"file_id"}, false},
                   {"idx_attachments_ref_sort", {"ref_type", "ref_id", "sort_order", "created_at"}, false},
                   {"idx_attachments_ref_category", {"ref_type", "ref_id", "category"}, false},
                   {"uq_attachments_ref_file", {"ref_type", "ref_id", "file_id"}, true}},
       .foreign_keys = {{.name = "fk_attachments_file",
                         .columns = {"file_id"},
                         .ref_table = "file_files",
                         .ref_columns = {"id"},
                         .on_update = db::FkAction::Cascade,
                         .on_delete = db::FkAction::Cascade}}});
  return t;
}

// An intent has no folder column and no foreign key, so it holds no name in any folder. Its
// name_normalized uses the table's default collation, not the exact one of files and folders, so
// comparisons on it may behave differently.
const ColumnTable<FileUploadIntent>& UploadIntentColumns() {
  using R = FileUploadIntent;
  static const ColumnTable<R> t(
      std::string(R::TableName()),
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Text("name", 255).NotNull(), &R::name),
              db::Field(db::Text("name_normalized", 255).NotNull(), &R::name_normalized),
              db::Field(db::Text("extension", 32), &R::extension),
              db::Field(db::Uint("size_bytes").NotNull().Default("0"), &R::size_bytes),
              db::Field(db::Text("mime_type", 255).NotNull(), &R::mime_type),
              db::Field(db::Text("bucket", 128).NotNull(), &R::bucket),
              db::Field(db::Text("object_key", 512).NotNull().Unique("uq_file_upload_intents_object_key"),
                        &R::object_key),
              db::Field(db::Text("status", 32).NotNull().Default("'pending'").Index(), &R::status),
              db::Field(db::Timestamp("expires_at").NotNull().Index(), &R::expires_at),
              db::Field(db::Timestamp("completed_at"), &R::completed_at),
          },
          db::AuditFieldsOf<R>()));
  return t;
}

// file_id is indexed but has no foreign key, so deleting a file leaves its events in place. The
// event keeps its own name and failure reason and can be read without the file row.
const ColumnTable<FileStatusRealtimeEvent>& StatusEventColumns() {
  using R = FileStatusRealtimeEvent;
  static const ColumnTable<R> t(std::string(R::TableName()),
                                db::Fields<R>(
                                    {
                                        db::Field(db::Id("id").PrimaryKey(), &R::id),
                                        db::Field(db::Id("file_id").NotNull().Index(), &R::file_id),
                                        db::Field(db::Id("user_id").NotNull().Index(), &R::user_id),
                                        db::Field(db::Text("status", 32).NotNull().Index(), &R::status),
                                        db::Field(db::Text("name", 255).NotNull(), &R::name),
                                        db::Field(db::Sql("failure_reason", "text"), &R::failure_reason),
                                        db::Field(db::Timestamp("occurred_at").NotNull().Index(), &R::occurred_at),
                                        db::Field(db::Timestamp("delivered_at").Index(), &R::delivered_at),
                                    },
                                    db::TimestampFieldsOf<R>()));
  return t;
}

// Only the table name is quoted; columns, condition and order go in as written, so outside values
// belong in params behind a "?". The condition's values must already be in params, since the
// paging values are appended after them. With the condition "`id` = ?", params {7}, limit 20 and
// offset -5, the text ends in "LIMIT ? OFFSET ?" and params become {7, 20, 0}.
std::string SelectSql(std::string_view table, std::string_view columns, std::string_view condition,
                      std::string_view order, int limit, int offset, core::db::Params& params) {
  std::string sql = "SELECT " + std::string(columns) + " FROM " + core::db::QuoteIdent(table) + " WHERE ";
  // The condition must not be empty, or the statement would break after WHERE.
  sql += condition;
  if (!kernel::text::TrimSpace(order).empty()) sql += " ORDER BY " + std::string(order);
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset > 0 ? offset : 0);
  }
  return sql;
}

kernel::Result<std::int64_t> CountRows(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                                       std::string_view condition, core::db::Params params) {
  auto row =
      db.QueryOne(ctx, "SELECT COUNT(*) FROM " + core::db::QuoteIdent(table) + " WHERE " + std::string(condition),
                  std::move(params));
  if (!row) return std::unexpected(row.error());
  // COUNT(*) without grouping yields one row even when nothing matches, so zero arrives as a value
  // and not as a missing row.
  return row->Get<std::int64_t>(0);
}

// Takes the whole result so that a write can be wrapped directly. A database error passes through
// unchanged, which keeps it distinct from ErrNotFound.
kernel::Result<void> Changed(const kernel::Result<core::db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->affected_rows == 0) return kernel::Fail(core::db::ErrNotFound());
  return {};
}

// One affected row ends here without a second query; none affected but one counted is still
// success; none and none is ErrNotFound. params must hold the condition's values only, not those
// the write assigned, and db should be the executor that ran the write, so that the count sees the
// same transaction.
kernel::Result<void> ChangedOrMatched(const kernel::Context& ctx, core::db::Executor& db,
                                      const kernel::Result<core::db::ExecResult>& r, std::string_view table,
                                      std::string_view condition, core::db::Params params) {
  if (!r) return std::unexpected(r.error());
  if (r->affected_rows > 0) return {};
  auto matched = CountRows(ctx, db, table, condition, std::move(params));
  if (!matched) return std::unexpected(matched.error());
  if (*matched == 0) return kernel::Fail(core::db::ErrNotFound());
  return {};
}

// An empty optional has two meanings: for an empty id it is the normal answer, for any other id it
// says that the folder does not exist. Callers must tell them apart by the id they passed.
kernel::Result<std::optional<Folder>> LockFolderNames(const kernel::Context& ctx, core::db::Executor& db,
                                                      const Id& folder_id) {
  auto* tx = dynamic_cast<core::db::Tx*>(&db);
  if (folder_id.Empty()) {
    if (tx == nullptr) return std::optional<Folder>();
    // The top level has no row to lock, so a fixed name takes its place, and writers of top-level
    // names queue on it.
    auto got = core::db::TakeNamedLock(ctx, *tx, "file_folders.top", std::chrono::seconds(10));
    if (!got) return std::unexpected(got.error());
    if (!*got) return kernel::Fail("folder name lock not obtained");
    return std::optional<Folder>();
  }
  // The suffix lands after LIMIT 1, where SQL expects FOR UPDATE. The id is the primary key, so
  // the limit hides no other match.
  return ReadFirst(ctx, db, FolderColumns(), "`id` = ?", {folder_id}, tx ? "FOR UPDATE" : "");
}

kernel::Result<void> LockFolderTree(const kernel::Context& ctx, core::db::Executor& db) {
  auto* tx = dynamic_cast<core::db::Tx*>(&db);
  if (tx == nullptr) return {};
  // Long enough for a purge of a large subtree ahead of it.
  auto got = core::db::TakeNamedLock(ctx, *tx, "file_folders.tree", std::chrono::seconds(30));
  if (!got) return std::unexpected(got.error());
  // Going on without the lock would lose the ordering it gives, so failing to obtain it is an
  // error and the caller must give up its write.
  if (!*got) return kernel::Fail("folder tree lock not obtained");
  return {};
}

std::string DeletedNameSlot(const Id& id) {
  // Using the row's own id keeps trashed namesakes apart: two deleted copies of "a.pdf" in one
  // folder get different slots, and neither equals 'live'.
  if (!id.Empty()) return id.ToString();
  return kernel::uuidv7::MustNew().ToString();
}

// Only ASCII letters are folded: " PDF " becomes "pdf", while "É" stays as it is.
std::string TrimLower(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

}  // namespace files::store
