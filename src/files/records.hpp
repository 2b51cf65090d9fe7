#pragma once
// The file manager's records: files, folders, attachment references, upload
// intents, the file-processing outbox and the per-user status events. Each
// names its table, declares it for the migrator and prepares a new row before
// it is inserted.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"
#include "core/schema/record.hpp"
#include "core/schema/tables.hpp"

namespace files {

using core::schema::Bytes;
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

// The outbox row's before-create rule is the shared one: a new id when empty,
// status "pending" when blank, available_at now when unset.
struct FileProcessingOutboxMessage : core::schema::OutboxMessageRow {
  static constexpr std::string_view TableName() { return "file_processing_outbox_messages"; }
  static const core::db::Table& Schema();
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

// One page of a list and the count of every row that matched.
template <class R>
struct Page {
  std::vector<R> rows;
  std::int64_t total = 0;
};

// ---- Status vocabularies ----

// The processing status of a file (file_files.status).
inline constexpr std::string_view kFileStatusUploaded = "uploaded";
inline constexpr std::string_view kFileStatusProcessing = "processing";
inline constexpr std::string_view kFileStatusValidated = "validated";
inline constexpr std::string_view kFileStatusReady = "ready";
inline constexpr std::string_view kFileStatusFailed = "failed";
inline constexpr std::string_view kFileStatusTrashed = "trashed";

// The reference lifecycle of a file (file_files.lifecycle_status).
inline constexpr std::string_view kFileLifecycleTemp = "temp";
inline constexpr std::string_view kFileLifecycleActive = "active";
inline constexpr std::string_view kFileLifecycleOrphanPending = "orphan_pending";
inline constexpr std::string_view kFileLifecycleDeleted = "deleted";

// The status of an upload intent.
inline constexpr std::string_view kUploadIntentPending = "pending";
inline constexpr std::string_view kUploadIntentCompleted = "completed";
inline constexpr std::string_view kUploadIntentExpired = "expired";

// name_slot of a row that holds its name in its folder.
inline constexpr std::string_view kNameSlotLive = "live";

// Trimmed and lower-cased; the older spellings "pending" and "uploading" read
// as "uploaded" and "processing". Any other text comes back unchecked.
std::string NormalizeFileStatus(std::string_view status);

// True for one of the six processing statuses (already normalised).
bool IsFileStatus(std::string_view status);

// Whether a record's earlier picture may give way to a new one: it is
// "ready", or its processing "failed" and it will never be (any spelling that
// NormalizeFileStatus reads so). A picture still being uploaded or processed
// may not.
bool IsReplaceablePicture(std::string_view status);

// After normalising both sides, true only for uploaded -> processing | failed,
// processing -> validated | failed, validated -> ready | failed and
// ready -> trashed. Nothing leaves "failed" or "trashed".
bool CanTransitionFileStatus(std::string_view from, std::string_view to);

// Trimmed and lower-cased; blank reads as "temp". Not checked.
std::string NormalizeFileLifecycleStatus(std::string_view status);

// True for one of the four lifecycle statuses (already normalised).
bool IsFileLifecycleStatus(std::string_view status);

// Trimmed and lower-cased.
std::string NormalizeFileUploadIntentStatus(std::string_view status);

// ---- Messages and events ----

// One queue message as the relay publishes it.
struct FileProcessingOutboundMessage {
  std::string id;
  Bytes body;
  // Absent is distinct from empty: an absent map is stored as JSON null.
  std::optional<std::map<std::string, std::string>> attributes;
  std::string message_group_id;
  std::string deduplication_id;
};

// The outbox row for message, available at now (the current time when
// unset), in UTC. Checks, in this order: "outbound message is required",
// "outbound message id is required" (blank id), "outbound message body is
// required". Kind and job type come from the attributes "message_kind" and
// "job_type", else "file_manager.processing" and "file_processing". The row's
// id stays empty for the insert to assign.
kernel::Result<FileProcessingOutboxMessage> NewFileProcessingOutboxMessage(
    TimePoint now, const FileProcessingOutboundMessage* message);

// The reverse conversion for a relay: "file processing outbox message is
// required", a failure to decode the attributes, "message id is required",
// "message body is required".
kernel::Result<FileProcessingOutboundMessage> OutboundMessage(const FileProcessingOutboxMessage* row);

// What the status event writer is given.
struct FileStatusRealtimeEventInput {
  Id file_id;
  Id user_id;
  std::string status;
  std::string name;
  std::string failure_reason;
  TimePoint occurred_at{};  // unset: now
};

// The event row for input: "file id must be uuid bytes" (checked first),
// "user id must be uuid bytes", "invalid status" (unless the normalised status
// is one of the six); the normalised status, the trimmed name and reason, the
// time in UTC. delivered_at stays unset and the id empty.
kernel::Result<FileStatusRealtimeEvent> NewFileStatusRealtimeEvent(const FileStatusRealtimeEventInput& input);

}  // namespace files
