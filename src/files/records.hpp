#pragma once
// The file manager's records: files, folders, attachment references, upload
// intents, the file-processing outbox and the per-user status events. Each
// names its table, declares it for the migrator and prepares a new row before
// it is inserted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/schema.hpp"
#include "core/schema/record.hpp"
#include "core/schema/tables.hpp"

namespace files {

using core::schema::Id;
using core::schema::TimePoint;

struct Folder : core::schema::AuditFields {
  Id id;
  Id parent_id;  // empty for a top-level folder
  std::string name;
  std::string name_normalized;
  std::uint16_t depth = 0;
  std::string path_cache;
  std::string name_slot = "live";
  std::optional<TimePoint> deleted_at;
  Id deleted_by;
  std::optional<TimePoint> purge_at;

  static constexpr std::string_view TableName() { return "file_folders"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct File : core::schema::AuditFields {
  Id id;
  Id folder_id;
  std::string name;
  std::string name_normalized;
  std::string extension;
  std::uint64_t size_bytes = 0;
  std::string mime_type;
  std::string bucket;
  std::string object_key;
  std::string object_version;
  std::string etag;
  std::optional<std::string> thumbnail_mime_type;
  std::uint64_t thumbnail_size_bytes = 0;
  std::optional<std::string> thumbnail_bucket;
  std::optional<std::string> thumbnail_object_key;
  std::optional<std::string> thumbnail_object_version;
  std::optional<std::string> thumbnail_etag;
  std::string checksum_sha256;
  std::string status = "uploaded";
  std::optional<TimePoint> processing_started_at;
  std::optional<TimePoint> processed_at;
  std::optional<TimePoint> validated_at;
  std::optional<TimePoint> failed_at;
  std::string failure_reason;
  std::string upload_error;
  std::string name_slot = "live";
  std::optional<TimePoint> deleted_at;
  Id deleted_by;
  std::optional<TimePoint> trashed_at;
  std::optional<TimePoint> purge_at;
  std::string lifecycle_status = "temp";
  std::optional<TimePoint> attached_at;
  std::optional<TimePoint> orphaned_at;
  std::optional<TimePoint> lifecycle_deleted_at;

  std::optional<Folder> folder;  // loaded relation

  static constexpr std::string_view TableName() { return "file_files"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct Attachment {
  Id id;
  Id file_id;
  std::string ref_type;
  std::string ref_id;
  std::optional<std::string> category;
  std::int32_t sort_order = 0;
  bool is_primary = false;
  Id attached_by;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  std::optional<File> file;  // loaded relation

  static constexpr std::string_view TableName() { return "attachments"; }
  static const core::db::Table& Schema();
  // A new id when empty; ref_type and ref_id trimmed unless they trim to
  // nothing; a category that trims to nothing is stored as NULL.
  void BeforeCreate();
};

struct FileUploadIntent : core::schema::AuditFields {
  Id id;
  std::string name;
  std::string name_normalized;
  std::string extension;
  std::uint64_t size_bytes = 0;
  std::string mime_type;
  std::string bucket;
  std::string object_key;
  std::string status = "pending";
  TimePoint expires_at{};
  std::optional<TimePoint> completed_at;

  static constexpr std::string_view TableName() { return "file_upload_intents"; }
  static const core::db::Table& Schema();
  // A new id when empty; status "pending" when blank.
  void BeforeCreate();
};

struct FileProcessingOutboxMessage : core::schema::OutboxMessageRow {
  static constexpr std::string_view TableName() { return "file_processing_outbox_messages"; }
  static const core::db::Table& Schema();
  // A new id when empty; status "pending" when blank; available_at now when unset.
  void BeforeCreate();
};

struct FileStatusRealtimeEvent {
  Id id;
  Id file_id;
  Id user_id;
  std::string status;
  std::string name;
  std::string failure_reason;
  TimePoint occurred_at{};
  std::optional<TimePoint> delivered_at;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  static constexpr std::string_view TableName() { return "file_status_realtime_events"; }
  static const core::db::Table& Schema();
  // A new id when empty; occurred_at now when unset.
  void BeforeCreate();
};

// Every table of this module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace files
