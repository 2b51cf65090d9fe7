#include "files/records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/db/db.hpp"
#include "kernel/http/message.hpp"
#include "kernel/text.hpp"

namespace files {

namespace db = core::db;

namespace {

// Names compare exactly: "résumé.pdf" is not "resume.pdf", nor "x" "x ".
db::Column NormalizedName(std::int64_t size) {
  return db::Text("name_normalized", size).NotNull().Collate("utf8mb4_nopad_bin");
}

db::Column NameSlot() { return db::Sql("name_slot", "char(36)").NotNull().Default("'live'"); }

// A folder reference: follows a changed id, refuses the folder's delete.
db::ForeignKey FolderKey(std::string name, std::string column) {
  return {.name = std::move(name),
          .columns = {std::move(column)},
          .ref_table = "file_folders",
          .ref_columns = {"id"},
          .on_update = db::FkAction::Cascade,
          .on_delete = db::FkAction::Restrict};
}

bool IsUnset(const TimePoint& t) { return t == TimePoint{}; }

}  // namespace

const db::Table& Folder::Schema() {
  static const db::Table t{
      .name = "file_folders",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("parent_id"),
              db::Text("name", 128).NotNull(),
              NormalizedName(128),
              db::Uint("depth", 16).NotNull().Default("0"),
              db::Text("path_cache", 2048),
              NameSlot(),
          },
          db::AuditColumns(),
          std::vector<db::Column>{
              db::Timestamp("deleted_at"),
              db::Id("deleted_by"),
              db::Timestamp("purge_at"),
          }),
      .indexes = {{"idx_file_folders_parent_active", {"parent_id", "deleted_at"}, false},
                  {"uq_file_folders_parent_name_slot", {"parent_id", "name_normalized", "name_slot"}, false},
                  {"idx_file_folders_deleted_at", {"deleted_at"}, false},
                  {"idx_file_folders_purge_at", {"purge_at"}, false}},
      .foreign_keys = {FolderKey("fk_file_folders_parent", "parent_id")},
  };
  return t;
}

const db::Table& File::Schema() {
  static const db::Table t{
      .name = "file_files",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("folder_id").NotNull(),
              db::Text("name", 255).NotNull(),
              NormalizedName(255),
              db::Text("extension", 32),
              db::Uint("size_bytes").NotNull().Default("0"),
              db::Text("mime_type", 255).NotNull(),
              db::Text("bucket", 128).NotNull(),
              db::Text("object_key", 512).NotNull(),
              db::Text("object_version", 128),
              db::Text("etag", 128),
              db::Text("thumbnail_mime_type", 255),
              db::Uint("thumbnail_size_bytes"),
              db::Text("thumbnail_bucket", 128),
              db::Text("thumbnail_object_key", 512),
              db::Text("thumbnail_object_version", 128),
              db::Text("thumbnail_etag", 128),
              db::Sql("checksum_sha256", "char(64)"),
              db::Text("status", 32).NotNull().Default("'uploaded'"),
              db::Timestamp("processing_started_at"),
              db::Timestamp("processed_at"),
              db::Timestamp("validated_at"),
              db::Timestamp("failed_at"),
              db::Sql("failure_reason", "text"),
              db::Sql("upload_error", "text"),
              NameSlot(),
          },
          db::AuditColumns(),
          std::vector<db::Column>{
              db::Timestamp("deleted_at"),
              db::Id("deleted_by"),
              db::Timestamp("trashed_at"),
              db::Timestamp("purge_at"),
              db::Text("lifecycle_status", 32).NotNull().Default("'temp'"),
              db::Timestamp("attached_at"),
              db::Timestamp("orphaned_at"),
              db::Timestamp("lifecycle_deleted_at"),
          }),
      .indexes = {{"idx_file_files_folder_active", {"folder_id", "deleted_at"}, false},
                  {"uq_file_files_folder_name_slot", {"folder_id", "name_normalized", "name_slot"}, false},
                  {"uq_file_files_object_key", {"object_key"}, true},
                  {"uq_file_files_thumbnail_object_key", {"thumbnail_object_key"}, true},
                  {"idx_file_files_status_updated", {"status", "updated_at"}, false},
                  {"idx_file_files_purge_at", {"purge_at"}, false},
                  {"idx_file_files_lifecycle_status_orphaned", {"lifecycle_status", "orphaned_at"}, false}},
      .foreign_keys = {FolderKey("fk_file_files_folder", "folder_id")},
  };
  return t;
}

const db::Table& Attachment::Schema() {
  static const db::Table t{
      .name = "attachments",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("file_id").NotNull(),
              db::Text("ref_type", 64).NotNull(),
              db::Text("ref_id", 191).NotNull(),
              db::Text("category", 64),
              db::Int("sort_order", 32).NotNull().Default("0"),
              db::Bool("is_primary").NotNull().Default("false"),
              db::Id("attached_by"),
          },
          db::Timestamps()),
      .indexes = {{"idx_attachments_file_id", {"file_id"}, false},
                  {"idx_attachments_ref_sort", {"ref_type", "ref_id", "sort_order", "created_at"}, false},
                  {"idx_attachments_ref_category", {"ref_type", "ref_id", "category"}, false},
                  {"uq_attachments_ref_file", {"ref_type", "ref_id", "file_id"}, true}},
      .foreign_keys = {{.name = "fk_attachments_file",
                        .columns = {"file_id"},
                        .ref_table = "file_files",
                        .ref_columns = {"id"},
                        .on_update = db::FkAction::Cascade,
                        .on_delete = db::FkAction::Cascade}},
  };
  return t;
}

const db::Table& FileUploadIntent::Schema() {
  static const db::Table t{
      .name = "file_upload_intents",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Text("name", 255).NotNull(),
              db::Text("name_normalized", 255).NotNull(),
              db::Text("extension", 32),
              db::Uint("size_bytes").NotNull().Default("0"),
              db::Text("mime_type", 255).NotNull(),
              db::Text("bucket", 128).NotNull(),
              db::Text("object_key", 512).NotNull().Unique("uq_file_upload_intents_object_key"),
              db::Text("status", 32).NotNull().Default("'pending'").Index(),
              db::Timestamp("expires_at").NotNull().Index(),
              db::Timestamp("completed_at"),
          },
          db::AuditColumns()),
  };
  return t;
}

const db::Table& FileProcessingOutboxMessage::Schema() {
  static const db::Table t = core::schema::OutboxTable(std::string(TableName()));
  return t;
}

const db::Table& FileStatusRealtimeEvent::Schema() {
  static const db::Table t{
      .name = "file_status_realtime_events",
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Id("file_id").NotNull().Index(),
              db::Id("user_id").NotNull().Index(),
              db::Text("status", 32).NotNull().Index(),
              db::Text("name", 255).NotNull(),
              db::Sql("failure_reason", "text"),
              db::Timestamp("occurred_at").NotNull().Index(),
              db::Timestamp("delivered_at").Index(),
          },
          db::Timestamps()),
  };
  return t;
}

void Attachment::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  if (auto t = kernel::text::TrimSpace(ref_type); !t.empty()) ref_type = std::string(t);
  if (auto t = kernel::text::TrimSpace(ref_id); !t.empty()) ref_id = std::string(t);
  if (category) {
    auto t = kernel::text::TrimSpace(*category);
    if (t.empty()) {
      category.reset();
    } else {
      category = std::string(t);
    }
  }
}

void FileUploadIntent::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  if (kernel::text::TrimSpace(status).empty()) status = "pending";
}

void FileStatusRealtimeEvent::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  if (IsUnset(occurred_at)) occurred_at = core::db::NowUTC();
}

std::vector<db::Table> Tables() {
  return {Folder::Schema(),
          File::Schema(),
          Attachment::Schema(),
          FileUploadIntent::Schema(),
          FileProcessingOutboxMessage::Schema(),
          FileStatusRealtimeEvent::Schema()};
}

std::string NormalizeFileStatus(std::string_view status) {
  std::string s = kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
  if (s == "pending") return std::string(kFileStatusUploaded);
  if (s == "uploading") return std::string(kFileStatusProcessing);
  return s;
}

bool IsFileStatus(std::string_view status) {
  static constexpr std::array kAll{kFileStatusUploaded, kFileStatusProcessing, kFileStatusValidated,
                                   kFileStatusReady,    kFileStatusFailed,     kFileStatusTrashed};
  return std::find(kAll.begin(), kAll.end(), status) != kAll.end();
}

bool CanTransitionFileStatus(std::string_view from, std::string_view to) {
  using Pair = std::pair<std::string_view, std::string_view>;
  static constexpr std::array kAllowed{
      Pair{kFileStatusUploaded, kFileStatusProcessing},  Pair{kFileStatusUploaded, kFileStatusFailed},
      Pair{kFileStatusProcessing, kFileStatusValidated}, Pair{kFileStatusProcessing, kFileStatusFailed},
      Pair{kFileStatusValidated, kFileStatusReady},      Pair{kFileStatusValidated, kFileStatusFailed},
      Pair{kFileStatusReady, kFileStatusTrashed},
  };
  const std::string f = NormalizeFileStatus(from);
  const std::string t = NormalizeFileStatus(to);
  return std::find(kAllowed.begin(), kAllowed.end(), Pair{f, t}) != kAllowed.end();
}

std::string NormalizeFileLifecycleStatus(std::string_view status) {
  std::string s = kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
  return s.empty() ? std::string(kFileLifecycleTemp) : s;
}

bool IsFileLifecycleStatus(std::string_view status) {
  return status == kFileLifecycleTemp || status == kFileLifecycleActive || status == kFileLifecycleOrphanPending ||
         status == kFileLifecycleDeleted;
}

std::string NormalizeFileUploadIntentStatus(std::string_view status) {
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
}

}  // namespace files
