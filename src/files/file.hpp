#pragma once
// What the file manager service asks of the store of its files: the file
// rows themselves, their reference lifecycle, the upload intents, the
// processing outbox, the status events and the transaction that binds them.
// One MySQL store implements all of them (files/file_repository.hpp); the
// service reaches the optional ones by dynamic_cast on the store it is given.
//
// Store conventions: a getter answers a missing row with no record and no
// error; a guarded write that changes no row answers core::db::ErrNotFound();
// database errors pass unchanged (a violated unique key is error 1062); a
// list counts every matching row, then reads the page, and a limit of zero or
// less reads every row and ignores the offset; the sort text is an ORDER BY
// clause the caller picked from its own whitelist, never request text; every
// point in time written is UTC.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

// ---- parameter records ----

struct FileStatusTransitionParams {
  Id id;
  std::string expected_from;
  std::string to;
  Id updated_by;
  std::optional<TimePoint> processing_started_at;
  std::optional<TimePoint> processed_at;
  std::optional<TimePoint> validated_at;
  std::optional<TimePoint> failed_at;
  std::optional<std::string> failure_reason;
};

struct FileFinalizeParams {
  Id id;
  std::string expected_from;  // empty: "validated"
  Id folder_id;
  std::string name;
  std::string name_normalized;
  std::string extension;
  Id updated_by;
};

struct FilePlaceParams {
  Id id;
  Id folder_id;
  std::string name;
  std::string name_normalized;
  std::string extension;
  Id updated_by;
};

struct FileLifecycleTransitionParams {
  Id id;
  std::string status;
  Id updated_by;
  std::optional<TimePoint> attached_at;
  std::optional<TimePoint> orphaned_at;
  std::optional<TimePoint> lifecycle_delete;
  bool clear_orphaned_at = false;  // wins over orphaned_at
  // Changed only while the file is in this status (none: whatever it is): a
  // write that follows a plain read of the status cannot undo a change made
  // since.
  std::optional<std::string> only_from;
};

struct FileLifecycleListFilter {
  std::string status;
  std::optional<TimePoint> orphaned_before_eq;
  bool exclude_in_trash = false;
  bool exclude_lifecycle_deleted = false;
  int limit = 0;  // 0 or less: no limit
};

struct FileUploadIntentCompleteParams {
  Id id;
  Id updated_by;
  TimePoint completed_at{};  // unset: now
};

struct FileUploadIntentExpireParams {
  Id id;
  Id updated_by;
  TimePoint expired_at{};  // unset: now
};

// ---- interfaces ----

class FileRepository {
 public:
  virtual ~FileRepository() = default;

  // Inserts the row as given; the record receives its id and the defaults of
  // blank status, name slot and lifecycle status. Insert errors come back
  // unchanged (a second row with the same object key is error 1062).
  virtual kernel::Result<void> Create(const kernel::Context& ctx, File& file) = 0;
  // Trashes the live "ready" row: status "trashed", trashed_at = deleted_at =
  // now, the id's text as name slot, purge_at when given (kept otherwise).
  // Any other row: ErrNotFound().
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& deleted_by,
                                      std::optional<TimePoint> purge_at) = 0;
  // The live row in the expected status ("validated" when blank) becomes
  // "ready" and "live" in its folder with the given name; failure texts are
  // cleared. No such row: ErrNotFound().
  virtual kernel::Result<void> Finalize(const kernel::Context& ctx, const FileFinalizeParams& params) = 0;
  // The named live file of that folder (smallest id first), or none.
  virtual kernel::Result<std::optional<File>> GetByFolderAndName(const kernel::Context& ctx, const Id& folder_id,
                                                                 std::string_view name_normalized) = 0;
  // The same read as a locking read (FOR UPDATE): the name check of a write
  // inside WithPlacementLocked, which sees what a competing writer committed.
  virtual kernel::Result<std::optional<File>> GetByFolderAndNameForUpdate(const kernel::Context& ctx,
                                                                          const Id& folder_id,
                                                                          std::string_view name_normalized) = 0;
  // The live file, or none.
  virtual kernel::Result<std::optional<File>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The file, live or trashed, or none.
  virtual kernel::Result<std::optional<File>> GetByIDAny(const kernel::Context& ctx, const Id& id) = 0;
  // The live file with the trimmed object key; none (and no statement) for a
  // blank key.
  virtual kernel::Result<std::optional<File>> GetByObjectKey(const kernel::Context& ctx, std::string_view key) = 0;
  // The named live files of the folder.
  virtual kernel::Result<Page<File>> ListByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                  std::string_view sort, int limit, int offset) = 0;
  // The trashed files of the folder, or of every folder for an empty id.
  virtual kernel::Result<Page<File>> ListTrashByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                       std::string_view sort, int limit, int offset) = 0;
  // Places the live row in a folder under a name: folder_id, name,
  // name_normalized, extension, name slot "live", updated_by and updated_at;
  // status, lifecycle and every other column stay as stored. No live row:
  // ErrNotFound().
  virtual kernel::Result<void> Place(const kernel::Context& ctx, const FilePlaceParams& params) = 0;
  // Deletes the row in any state (its attachment rows go with it). No row:
  // ErrNotFound().
  virtual kernel::Result<void> Purge(const kernel::Context& ctx, const Id& id) = 0;
  // Brings a trashed row back as "ready" and "live" in one transaction:
  // ErrNotFound() for a missing or live row, core::db::ErrDuplicatedKey() when
  // a named live file holds the name in its folder.
  virtual kernel::Result<void> Restore(const kernel::Context& ctx, const Id& id, const Id& restored_by) = 0;
  // Brings every trashed row of the folder back as "ready" and "live", in one
  // statement that writes only the trash columns, the status, the name slot,
  // updated_by and updated_at; names are not checked. No trashed row is no
  // error.
  virtual kernel::Result<void> RestoreTrashedInFolder(const kernel::Context& ctx, const Id& folder_id,
                                                      const Id& restored_by) = 0;
  // Moves a live file from the expected status to the target in one guarded
  // update. A blank or refused pair: ErrInvalidFileStatusTransition() and no
  // statement. No live row in the expected status: ErrNotFound().
  virtual kernel::Result<void> TransitionStatus(const kernel::Context& ctx,
                                                const FileStatusTransitionParams& params) = 0;
  // For a write that gives a file a name in a folder (a rename, a move, a
  // restore): runs fn in one transaction (a save point inside one that ctx
  // carries) that first locks the names of folder_id (the folder row, FOR
  // UPDATE) and then the file row file_id, live or trashed. fn gets the
  // transaction's context, the folder row as locked (none when missing) and
  // the file row as locked (none when missing); its error rolls back. Two
  // such writes into one folder run one after the other.
  using PlacementBody = std::function<kernel::Result<void>(
      const kernel::Context& tx, const std::optional<Folder>& folder, const std::optional<File>& file)>;
  virtual kernel::Result<void> WithPlacementLocked(const kernel::Context& ctx, const Id& folder_id, const Id& file_id,
                                                   const PlacementBody& fn) = 0;
  // Takes the lock of WithPlacementLocked on folder_id's names in the
  // transaction ctx carries, ahead of a write that inserts a row naming the
  // folder: the insert's check of the folder row then finds it locked by
  // the writer itself, so two such writes into one folder wait for each
  // other instead of each holding the row shared and deadlocking on the
  // placement's lock.
  virtual kernel::Result<void> LockFolderForPlacement(const kernel::Context& ctx, const Id& folder_id) = 0;
  // For a write that decides on a file's state or its references (a link to
  // it, its lifecycle): runs fn in one transaction (a save point inside one
  // that ctx carries) that first locks the file row file_id, live or trashed
  // (FOR UPDATE). fn gets the transaction's context and the row as locked
  // (none when missing); its error rolls back. Two such writes on one file
  // run one after the other, and each sees what the other committed.
  using LockedFileBody =
      std::function<kernel::Result<void>(const kernel::Context& tx, const std::optional<File>& file)>;
  virtual kernel::Result<void> WithFileLocked(const kernel::Context& ctx, const Id& file_id,
                                              const LockedFileBody& fn) = 0;
  // Saves the whole row by id (updated_at now); inserts it when no row has the
  // id, overwriting a row it collides with. A record without an id is
  // inserted with a new one.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, File& file) = 0;
};

class FileLifecycleRepository {
 public:
  virtual ~FileLifecycleRepository() = default;

  // Whether an attachment row, a live master settings row (logo or cover) or
  // a profile's photo still points at the file. An empty id: no, and no
  // statement. Tables of modules not yet installed count nothing. The
  // attachment rows are read with a share lock, so the answer holds until
  // the caller's transaction ends.
  virtual kernel::Result<bool> IsFileReferenced(const kernel::Context& ctx, const Id& file_id) = 0;
  // The files in that lifecycle status, "orphaned_at ASC, id ASC"; an unknown
  // status gives an empty list and no statement.
  virtual kernel::Result<std::vector<File>> ListFilesByLifecycle(const kernel::Context& ctx,
                                                                 const FileLifecycleListFilter& filter) = 0;
  // Sets the lifecycle status of the row with the id, live or trashed. An
  // unknown status: "invalid file lifecycle status: <status as given>" and no
  // statement. No row: ErrNotFound().
  virtual kernel::Result<void> UpdateLifecycle(const kernel::Context& ctx,
                                               const FileLifecycleTransitionParams& params) = 0;
};

class FileUploadIntentRepository {
 public:
  virtual ~FileUploadIntentRepository() = default;

  // Inserts the intent (id and "pending" filled when blank); a repeated object
  // key is error 1062.
  virtual kernel::Result<void> CreateUploadIntent(const kernel::Context& ctx, FileUploadIntent& intent) = 0;
  // The intent, or none.
  virtual kernel::Result<std::optional<FileUploadIntent>> GetUploadIntentByID(const kernel::Context& ctx,
                                                                              const Id& id) = 0;
  // The same read with a row lock (FOR UPDATE, no skipping): inside
  // WithTransaction a second locker waits until the first transaction ends.
  virtual kernel::Result<std::optional<FileUploadIntent>> GetUploadIntentByIDForUpdate(const kernel::Context& ctx,
                                                                                       const Id& id) = 0;
  // "pending" -> "completed" (completed_at the time, now when unset). No
  // pending intent with the id: ErrNotFound().
  virtual kernel::Result<void> MarkUploadIntentCompleted(const kernel::Context& ctx,
                                                         const FileUploadIntentCompleteParams& params) = 0;
  // "pending" -> "expired"; completed_at stays NULL. No pending intent with
  // the id: ErrNotFound().
  virtual kernel::Result<void> MarkUploadIntentExpired(const kernel::Context& ctx,
                                                       const FileUploadIntentExpireParams& params) = 0;
};

// What a completion of an upload intent wrote when it made the file: enough
// to give the upload back when the request that completed it fails later.
struct CompletedUpload {
  Id file_id;
  Id outbox_message_id;     // empty when the hand-off went straight to the queue
  FileUploadIntent intent;  // as it was before: pending
};

class FileUploadGiveBack {
 public:
  virtual ~FileUploadGiveBack() = default;

  // Inside the caller's transaction: the file made from the intent goes, with
  // its attachments, status events and processing message, and the intent is
  // pending again with the times and author it had. An intent no longer
  // completed, or holding another object, gives ErrNotFound() and writes
  // nothing.
  virtual kernel::Result<void> GiveBackUpload(const kernel::Context& ctx, const CompletedUpload& upload) = 0;
};

class FileProcessingOutboxWriter {
 public:
  virtual ~FileProcessingOutboxWriter() = default;

  // Inserts the row (id, "pending" and available_at filled when unset); no
  // row: core::db::ErrInvalidData(). A repeated message id is error 1062.
  virtual kernel::Result<void> CreateFileProcessingOutboxMessage(const kernel::Context& ctx,
                                                                 FileProcessingOutboxMessage* message) = 0;
};

class FileStatusRealtimeEventWriter {
 public:
  virtual ~FileStatusRealtimeEventWriter() = default;

  // Builds the row with NewFileStatusRealtimeEvent (an unset time is now) and
  // inserts it undelivered; its refusal comes back with nothing stored.
  virtual kernel::Result<void> CreateFileStatusRealtimeEvent(const kernel::Context& ctx,
                                                             const FileStatusRealtimeEventInput& input) = 0;
};

// What the status poller reads and writes of the status event rows and of
// the files they name.
struct FileStatusMetadata {
  Id folder_id;  // empty when the file has none
  std::string mime_type;
};

class FileStatusRealtimeEventReader {
 public:
  virtual ~FileStatusRealtimeEventReader() = default;

  // At most limit undelivered rows, ordered by occurred_at, then id.
  virtual kernel::Result<std::vector<FileStatusRealtimeEvent>> ListPendingFileStatusRealtimeEvents(
      const kernel::Context& ctx, int limit) = 0;
  // The folder id and MIME type of the files with these ids, trashed ones
  // included, in one query; ids that name no file are left out.
  virtual kernel::Result<std::map<Id, FileStatusMetadata>> LoadFileStatusMetadata(const kernel::Context& ctx,
                                                                                  const std::vector<Id>& file_ids) = 0;
  // delivered_at and updated_at set to at on the rows with these ids that
  // are still undelivered.
  virtual kernel::Result<void> MarkFileStatusRealtimeEventsDelivered(const kernel::Context& ctx,
                                                                     const std::vector<Id>& ids, TimePoint at) = 0;
};

class FileTransactionalRepository {
 public:
  virtual ~FileTransactionalRepository() = default;

  // The step sees one store bound to the transaction, as both interfaces;
  // the same object also offers FileUploadIntentRepository.
  using Step = std::function<kernel::Result<void>(FileRepository& files, FileProcessingOutboxWriter& outbox)>;

  // Runs step in one transaction: committed when it succeeds, rolled back when
  // it returns an error (given back) or throws; on a store already bound to a
  // transaction, a save point inside it. No step: success, and no transaction
  // is opened.
  virtual kernel::Result<void> WithTransaction(const kernel::Context& ctx, const Step& step) = 0;

  using Body = std::function<kernel::Result<void>(const kernel::Context& tx)>;
  // Runs body in one transaction carried by the context it is given, so that
  // every store called with that context joins it (the folder store too):
  // committed when body succeeds, rolled back when it fails, run again whole
  // after a deadlock or a lock wait timeout; inside an open transaction, a
  // save point of it.
  virtual kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& body) = 0;
};

}  // namespace files
