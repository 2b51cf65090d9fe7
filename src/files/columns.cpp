#include "files/columns.hpp"

#include "kernel/http/message.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace files::store {

const ColumnTable<Folder>& FolderColumns() {
  using R = Folder;
  static const ColumnTable<R> t(std::string(R::TableName()), {
                                                                 Col<R>("id", &R::id),
                                                                 Col<R>("parent_id", &R::parent_id),
                                                                 Col<R>("name", &R::name),
                                                                 Col<R>("name_normalized", &R::name_normalized),
                                                                 Col<R>("depth", &R::depth),
                                                                 Col<R>("path_cache", &R::path_cache),
                                                                 Col<R>("name_slot", &R::name_slot),
                                                                 Col<R>("created_at", &R::created_at),
                                                                 Col<R>("created_by", &R::created_by),
                                                                 Col<R>("updated_at", &R::updated_at),
                                                                 Col<R>("updated_by", &R::updated_by),
                                                                 Col<R>("deleted_at", &R::deleted_at),
                                                                 Col<R>("deleted_by", &R::deleted_by),
                                                                 Col<R>("purge_at", &R::purge_at),
                                                             });
  return t;
}

const ColumnTable<File>& FileColumns() {
  using R = File;
  static const ColumnTable<R> t(std::string(R::TableName()),
                                {
                                    Col<R>("id", &R::id),
                                    Col<R>("folder_id", &R::folder_id),
                                    Col<R>("name", &R::name),
                                    Col<R>("name_normalized", &R::name_normalized),
                                    Col<R>("extension", &R::extension),
                                    Col<R>("size_bytes", &R::size_bytes),
                                    Col<R>("mime_type", &R::mime_type),
                                    Col<R>("bucket", &R::bucket),
                                    Col<R>("object_key", &R::object_key),
                                    Col<R>("object_version", &R::object_version),
                                    Col<R>("etag", &R::etag),
                                    Col<R>("thumbnail_mime_type", &R::thumbnail_mime_type),
                                    Col<R>("thumbnail_size_bytes", &R::thumbnail_size_bytes),
                                    Col<R>("thumbnail_bucket", &R::thumbnail_bucket),
                                    Col<R>("thumbnail_object_key", &R::thumbnail_object_key),
                                    Col<R>("thumbnail_object_version", &R::thumbnail_object_version),
                                    Col<R>("thumbnail_etag", &R::thumbnail_etag),
                                    Col<R>("checksum_sha256", &R::checksum_sha256),
                                    Col<R>("status", &R::status),
                                    Col<R>("processing_started_at", &R::processing_started_at),
                                    Col<R>("processed_at", &R::processed_at),
                                    Col<R>("validated_at", &R::validated_at),
                                    Col<R>("failed_at", &R::failed_at),
                                    Col<R>("failure_reason", &R::failure_reason),
                                    Col<R>("upload_error", &R::upload_error),
                                    Col<R>("name_slot", &R::name_slot),
                                    Col<R>("created_at", &R::created_at),
                                    Col<R>("created_by", &R::created_by),
                                    Col<R>("updated_at", &R::updated_at),
                                    Col<R>("updated_by", &R::updated_by),
                                    Col<R>("deleted_at", &R::deleted_at),
                                    Col<R>("deleted_by", &R::deleted_by),
                                    Col<R>("trashed_at", &R::trashed_at),
                                    Col<R>("purge_at", &R::purge_at),
                                    Col<R>("lifecycle_status", &R::lifecycle_status),
                                    Col<R>("attached_at", &R::attached_at),
                                    Col<R>("orphaned_at", &R::orphaned_at),
                                    Col<R>("lifecycle_deleted_at", &R::lifecycle_deleted_at),
                                });
  return t;
}

const ColumnTable<Attachment>& AttachmentColumns() {
  using R = Attachment;
  static const ColumnTable<R> t(std::string(R::TableName()), {
                                                                 Col<R>("id", &R::id),
                                                                 Col<R>("file_id", &R::file_id),
                                                                 Col<R>("ref_type", &R::ref_type),
                                                                 Col<R>("ref_id", &R::ref_id),
                                                                 Col<R>("category", &R::category),
                                                                 Col<R>("sort_order", &R::sort_order),
                                                                 Col<R>("is_primary", &R::is_primary),
                                                                 Col<R>("attached_by", &R::attached_by),
                                                                 Col<R>("created_at", &R::created_at),
                                                                 Col<R>("updated_at", &R::updated_at),
                                                             });
  return t;
}

const ColumnTable<FileUploadIntent>& UploadIntentColumns() {
  using R = FileUploadIntent;
  static const ColumnTable<R> t(std::string(R::TableName()), {
                                                                 Col<R>("id", &R::id),
                                                                 Col<R>("name", &R::name),
                                                                 Col<R>("name_normalized", &R::name_normalized),
                                                                 Col<R>("extension", &R::extension),
                                                                 Col<R>("size_bytes", &R::size_bytes),
                                                                 Col<R>("mime_type", &R::mime_type),
                                                                 Col<R>("bucket", &R::bucket),
                                                                 Col<R>("object_key", &R::object_key),
                                                                 Col<R>("status", &R::status),
                                                                 Col<R>("expires_at", &R::expires_at),
                                                                 Col<R>("completed_at", &R::completed_at),
                                                                 Col<R>("created_at", &R::created_at),
                                                                 Col<R>("created_by", &R::created_by),
                                                                 Col<R>("updated_at", &R::updated_at),
                                                                 Col<R>("updated_by", &R::updated_by),
                                                             });
  return t;
}

const ColumnTable<FileStatusRealtimeEvent>& StatusEventColumns() {
  using R = FileStatusRealtimeEvent;
  static const ColumnTable<R> t(std::string(R::TableName()), {
                                                                 Col<R>("id", &R::id),
                                                                 Col<R>("file_id", &R::file_id),
                                                                 Col<R>("user_id", &R::user_id),
                                                                 Col<R>("status", &R::status),
                                                                 Col<R>("name", &R::name),
                                                                 Col<R>("failure_reason", &R::failure_reason),
                                                                 Col<R>("occurred_at", &R::occurred_at),
                                                                 Col<R>("delivered_at", &R::delivered_at),
                                                                 Col<R>("created_at", &R::created_at),
                                                                 Col<R>("updated_at", &R::updated_at),
                                                             });
  return t;
}

std::string SelectSql(std::string_view table, std::string_view columns, std::string_view condition,
                      std::string_view order, int limit, int offset, core::db::Params& params) {
  std::string sql = "SELECT " + std::string(columns) + " FROM " + core::db::QuoteIdent(table) + " WHERE ";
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
  return row->Get<std::int64_t>(0);
}

kernel::Result<void> Changed(const kernel::Result<core::db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->affected_rows == 0) return kernel::Fail(core::db::ErrNotFound());
  return {};
}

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

std::string DeletedNameSlot(const Id& id) {
  if (!id.Empty()) return id.ToString();
  return kernel::uuidv7::MustNew().ToString();
}

std::string TrimLower(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

}  // namespace files::store
