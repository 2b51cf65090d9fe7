#pragma once
// The file manager service: the one object behind the file manager's
// operations: the upload road (upload intents, their completion with the
// hand-off to processing, direct uploads), the file nodes (placing,
// finalising, moving, plain reads and writes), the folder tree, the trash
// with its purges, and the attachments with the file lifecycle.
//
//   files::FileManagerService service(folders, store, attachments,
//                                     {.storage = storage, .file_queue = queue, .enable_s3_tagging = true});
//   auto grant = service.RequestFileUploadIntent(ctx, {.name = "scan.pdf", .content_type = "application/pdf",
//                                                      .size_bytes = 1234, .actor_id = user});
//   // ... the client PUTs the bytes to grant->upload_url with grant->headers ...
//   auto file = service.CreateFileNodeFromUploadIntent(ctx, {.upload_intent_id = grant->upload_intent_id,
//                                                            .folder_id = folder, .folder_provided = true,
//                                                            .name = "scan.pdf", .actor_id = user});
//
// Every operation takes the request's context and answers the file
// manager's error values (files/errors.hpp) or a store or storage error
// unchanged. The service holds no mutable state besides its task runner;
// all requests share it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/queue/file_processing.hpp"
#include "files/attachments/attachment.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/file.hpp"
#include "files/names.hpp"
#include "files/storage/object_storage.hpp"
#include "files/tree/folder.hpp"
#include "files/uploads/processing_queue.hpp"
#include "files/uploads/task_queue.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/log.hpp"

namespace files {

// ---- argument and result records ----

struct RequestFileUploadIntentParams {
  std::string name;
  std::string content_type;
  std::int64_t size_bytes = 0;
  Id actor_id;
};

struct FileUploadIntentGrant {
  Id upload_intent_id;
  std::string bucket;
  std::string object_key;  // the key the client uploads to, as stored
  std::string name;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string method;  // upper case, "PUT" when the storage gives none
  std::string upload_url;
  // What the client must send with exactly these values; content-length is
  // among them (browsers set it themselves).
  std::map<std::string, std::string> headers;
  TimePoint expires_at{};
};

struct CompleteFileUploadIntentParams {
  Id upload_intent_id;
  Id actor_id;
};

struct CancelFileUploadIntentParams {
  Id upload_intent_id;
  Id actor_id;
};

struct UploadFileParams {
  std::string name;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::istream* body = nullptr;  // required; exactly size_bytes are read
  Id actor_id;
};

struct CreateFileFromUploadIntentParams {
  Id upload_intent_id;
  Id folder_id;
  bool folder_provided = false;  // provided and empty: the hidden root
  std::string name;
  Id actor_id;
};

struct CreateFileFromUploadParams {
  Id upload_file_id;
  Id folder_id;
  bool folder_provided = false;
  std::optional<std::string> name;  // absent: the current name
  Id actor_id;
};

struct MoveFileParams {
  std::optional<std::string> name;  // absent: the current name
  Id folder_id;
  bool folder_provided = false;  // not provided: the current folder
  Id actor_id;
};

struct BulkFileNodeResult {
  int index = 0;
  std::optional<File> file;          // on success
  std::optional<kernel::Error> err;  // on failure
};

struct CreateFolderParams {
  std::string name;
  Id parent_id;  // empty: the top level
  Id actor_id;
};

struct MoveFolderParams {
  std::optional<std::string> name;  // absent: the current name
  Id parent_id;                     // empty: the top level
  bool parent_provided = false;     // not provided: the current parent
  Id actor_id;
};

// The children of one folder, or the merged root view.
struct FolderNodes {
  std::vector<Folder> folders;
  std::vector<File> files;
};

// What a run over the expired trash purged before it ended; err is the
// failure that ended it early.
struct ExpiredTrashPurge {
  int purged_files = 0;
  int purged_folders = 0;
  std::optional<kernel::Error> err;
};

struct FileManagerServiceDependencies {
  // None: the file store, when it offers the intent operations.
  std::shared_ptr<FileUploadIntentRepository> upload_intent_repo;
  std::shared_ptr<ObjectStorage> storage;
  FileUploadPolicy upload_policy;
  // The direct hand-off; used when there is no outbox.
  std::shared_ptr<FileProcessingQueue> file_queue;
  // The outbox hand-off: both, and a file store with transactions.
  std::shared_ptr<FileProcessingOutboxWriter> file_outbox;
  std::shared_ptr<const core::queue::FileProcessingMessageSerializer> file_outbox_serializer;
  std::shared_ptr<FileStatusRealtimeEventWriter> file_status_events;
  // How long trashed items wait before purge (0: no purge time); negative
  // gives 720 hours.
  std::chrono::nanoseconds trash_retention{-1};
  std::optional<kernel::log::Logger> logger;  // none: the process default
  bool enable_s3_tagging = false;             // the "gc" lifecycle tag on stored objects
};

class FileManagerService final : public AttachmentService, public LifecycleManager {
 public:
  FileManagerService(std::shared_ptr<FolderRepository> folders, std::shared_ptr<FileRepository> files,
                     std::shared_ptr<AttachmentRepository> attachments, FileManagerServiceDependencies deps);
  // Waits for the tag tasks still queued (each ends within its 10 s).
  ~FileManagerService();

  // Runs fn in one transaction carried by the context fn gets, which the
  // service's operations and stores called with it join: what a handler
  // does over several operations for one item stands or falls together.
  // Inside an open transaction, a save point of it; without a file store
  // that opens transactions, fn runs as it is.
  kernel::Result<void> InTransaction(const kernel::Context& ctx,
                                     const std::function<kernel::Result<void>(const kernel::Context&)>& fn);

  // ---- hidden root ----

  // The live top-level "__system_root_files__", created on first use; a lost
  // creation race reads the winner's row.
  kernel::Result<Folder> GetOrCreateSystemRootFolder(const kernel::Context& ctx);
  // The hidden root when it exists, read only: for the reads, which never
  // write (none before its first use).
  kernel::Result<std::optional<Folder>> FindSystemRootFolder(const kernel::Context& ctx);

  // ---- upload intents ----

  // Presigns a PUT of a key the server chose, bound to the declared size and
  // type, and stores the pending intent.
  kernel::Result<FileUploadIntentGrant> RequestFileUploadIntent(const kernel::Context& ctx,
                                                                const RequestFileUploadIntentParams& params);
  // Checks the uploaded object, records the file in the hidden root as
  // "uploaded", hands it to processing and writes the "uploaded" event. A
  // repeated or concurrent completion answers the same file. Another user's
  // intent answers ErrUploadIntentNotFound.
  kernel::Result<File> CompleteFileUploadIntent(const kernel::Context& ctx,
                                                const CompleteFileUploadIntentParams& params);
  // A pending intent loses its object and expires; an expired one is left
  // alone; a completed one answers ErrUploadIntentAlreadyComplete.
  kernel::Result<void> CancelFileUploadIntent(const kernel::Context& ctx, const CancelFileUploadIntentParams& params);

  // ---- file nodes ----

  // Stores the body under a new key, then the row in the hidden root, and
  // hands it to processing.
  kernel::Result<File> UploadFileNode(const kernel::Context& ctx, const UploadFileParams& params);
  std::vector<BulkFileNodeResult> UploadFileNodesBulk(const kernel::Context& ctx,
                                                      const std::vector<UploadFileParams>& items);
  // Completes the intent and places its file in the folder under a free name
  // (the status stays what the completion gave). When made is given and this
  // call made the file, it receives what GiveBackUpload needs to undo that.
  kernel::Result<File> CreateFileNodeFromUploadIntent(const kernel::Context& ctx,
                                                      const CreateFileFromUploadIntentParams& params,
                                                      std::optional<CompletedUpload>* made = nullptr);
  // Undoes such a completion for a request that failed after it, in one
  // transaction: the file goes with its attachments, status events and
  // processing message, the intent is pending again, and its object (kept)
  // is marked temporary as before. A queue message already sent stays: the
  // worker then finds no file. A failure is logged and comes back.
  kernel::Result<void> GiveBackUpload(const kernel::Context& ctx, const CompletedUpload& upload);
  // Makes a "validated" file "ready" and "live" in its folder under a free
  // name.
  kernel::Result<File> CreateFileNodeFromUpload(const kernel::Context& ctx, const CreateFileFromUploadParams& params);
  std::vector<BulkFileNodeResult> CreateFileNodesFromUploadBulk(const kernel::Context& ctx,
                                                                const std::vector<CreateFileFromUploadParams>& items);
  // Renames and/or moves a live file; status and lifecycle stay, no event.
  kernel::Result<File> MoveFileNode(const kernel::Context& ctx, const Id& file_id, const MoveFileParams& params);

  // Inserts the row, then touches its folder chain.
  kernel::Result<void> CreateFile(const kernel::Context& ctx, File& file);
  kernel::Result<void> UpdateFile(const kernel::Context& ctx, File& file);
  kernel::Result<std::optional<File>> GetFileByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<File>> GetFileByIDAny(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<File>> GetFileByObjectKey(const kernel::Context& ctx, std::string_view key);
  kernel::Result<std::optional<File>> GetFileByFolderAndName(const kernel::Context& ctx, const Id& folder_id,
                                                             std::string_view name_normalized);
  // sort is a key of the file sort table ("name", "-size_bytes", ...); any
  // other text orders by "name ASC".
  kernel::Result<Page<File>> ListFilesByFolder(const kernel::Context& ctx, const Id& folder_id, std::string_view sort,
                                               int limit, int offset);

  // ---- folder tree ----

  // A folder at the top level or inside a live folder. ErrInvalidName,
  // ErrReservedName, ErrFolderNotFound (missing or trashed parent),
  // ErrDuplicateName (a live sibling of the same normalised name).
  kernel::Result<Folder> CreateFolderNode(const kernel::Context& ctx, const CreateFolderParams& params);
  // Renames and/or moves a live folder with its whole subtree. The hidden
  // root, like a missing folder or destination, is ErrFolderNotFound; a
  // trashed folder or destination and a move into its own subtree are
  // ErrInvalidMove; a live sibling's name ErrDuplicateName.
  kernel::Result<Folder> MoveFolderNode(const kernel::Context& ctx, const Id& folder_id,
                                        const MoveFolderParams& params);
  // The live children of a live folder by name; for an empty id the root
  // view: the top-level folders and those of the hidden root, sorted by
  // their trimmed lower-cased names, with the hidden root's files.
  kernel::Result<FolderNodes> ListNodesByParent(const kernel::Context& ctx, const Id& parent_id);
  kernel::Result<void> CreateFolder(const kernel::Context& ctx, Folder& folder);
  kernel::Result<void> UpdateFolder(const kernel::Context& ctx, Folder& folder);
  // The three reads answer none for the hidden root.
  kernel::Result<std::optional<Folder>> GetFolderByID(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<Folder>> GetFolderByIDAny(const kernel::Context& ctx, const Id& id);
  kernel::Result<std::optional<Folder>> GetFolderByParentAndName(const kernel::Context& ctx, const Id& parent_id,
                                                                 std::string_view name_normalized);
  // The live children of a parent (top level for an empty id, never the
  // hidden root). sort is a key of the folder sort table; "name ASC" else.
  kernel::Result<Page<Folder>> ListFoldersByParent(const kernel::Context& ctx, const Id& parent_id,
                                                   std::string_view sort, int limit, int offset);
  // Trashes the subtree: its "ready" files (others stay live inside), then
  // its folders deepest first. No purge time: the retention's.
  kernel::Result<void> DeleteFolder(const kernel::Context& ctx, const Id& folder_id, const Id& actor,
                                    std::optional<TimePoint> purge_at = std::nullopt);
  // Brings a trashed folder back where it was (the target arguments are not
  // used), rewriting depth and path across the subtree, with everything
  // trashed inside it. ErrFolderNotInTrash, ErrFolderNotFound (missing, the
  // hidden root, or a trashed former parent), ErrDuplicateName.
  kernel::Result<void> RestoreFolder(const kernel::Context& ctx, const Id& folder_id, const Id& target_parent_id,
                                     bool target_provided, const Id& actor);

  // ---- trash ----

  // Trashes a live "ready" file; any other file is ErrFileNotFound. Then the
  // folder chain and the "trashed" event.
  kernel::Result<void> DeleteFile(const kernel::Context& ctx, const Id& file_id, const Id& actor,
                                  std::optional<TimePoint> purge_at = std::nullopt);
  // Brings a trashed file back into its own folder as "ready" (the target
  // arguments are not used). ErrFileNotInTrash, ErrFolderNotFound (its folder
  // is trashed), ErrDuplicateName.
  kernel::Result<void> RestoreFile(const kernel::Context& ctx, const Id& file_id, const Id& target_folder_id,
                                   bool target_provided, const Id& actor);
  // Every trashed folder and file, most recently trashed first.
  kernel::Result<FolderNodes> ListTrashNodes(const kernel::Context& ctx);
  kernel::Result<Page<Folder>> ListTrashFoldersByParent(const kernel::Context& ctx, const Id& parent_id,
                                                        std::string_view sort, int limit, int offset);
  // Of every folder for an empty id.
  kernel::Result<Page<File>> ListTrashFilesByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                    std::string_view sort, int limit, int offset);
  // Removes a trashed file's row; its stored objects are deleted in the
  // background (15 s for all). ErrFileNotFound, ErrFileNotInTrash.
  kernel::Result<void> PurgeFileNode(const kernel::Context& ctx, const Id& file_id);
  // Removes a trashed folder with its whole subtree, files first, children
  // before parents; the objects of every removed file are deleted in the
  // background (30 s for all), also when the purge stops at an error.
  // ErrFolderNotFound (missing or the hidden root), ErrFolderNotInTrash.
  kernel::Result<void> PurgeFolderNode(const kernel::Context& ctx, const Id& folder_id);
  // Removes an earlier picture of a record's folder: a "ready" file through
  // the trash and an immediate purge in one transaction (its folder chain
  // touched and its objects deleted in the background after the commit), a
  // "failed" one with DiscardFile. A file still uploading or in processing
  // stays: ErrFileNotFound, as the trash answers for it.
  kernel::Result<void> RemoveEarlierPicture(const kernel::Context& ctx, const File& file, const Id& actor);
  // Removes a file's row whatever its status, without the trash; its stored
  // objects are deleted in the background. A row already gone is no error.
  kernel::Result<void> DiscardFile(const kernel::Context& ctx, const File& file);
  // The bare row removals, without checks and without object deletion.
  kernel::Result<void> PurgeFile(const kernel::Context& ctx, const Id& file_id);
  kernel::Result<void> PurgeFolder(const kernel::Context& ctx, const Id& folder_id);
  // Purges the trash that is due at now: files first (oldest trashing
  // first), then folders (shallowest first). A limit below 0 means none, 0
  // means 200; it counts files and folders together.
  ExpiredTrashPurge PurgeExpiredTrash(const kernel::Context& ctx, TimePoint now, int limit);

  // ---- attachments and lifecycle ----

  kernel::Result<Attachment> CreateAttachment(const kernel::Context& ctx,
                                              const CreateAttachmentParams& params) override;
  kernel::Result<std::optional<Attachment>> GetAttachmentByID(const kernel::Context& ctx, const Id& id) override;
  // GetAttachmentByID of many ids at once, for a list that shows a photo per
  // row: the links found, each with its file, in no order; the same
  // statements for any number of ids, none for an empty list.
  kernel::Result<std::vector<Attachment>> GetAttachmentsByIDs(const kernel::Context& ctx, std::span<const Id> ids);
  kernel::Result<Page<Attachment>> ListAttachmentsByReference(const kernel::Context& ctx,
                                                              const ListAttachmentsParams& params) override;
  // Removes the link, then reconciles its file. ErrAttachmentNotFound.
  kernel::Result<void> DeleteAttachment(const kernel::Context& ctx, const Id& id);
  kernel::Result<FileCleanupStats> CleanupOrphanPendingFiles(const kernel::Context& ctx, TimePoint now,
                                                             std::chrono::nanoseconds grace, int limit,
                                                             bool dry_run) override;
  kernel::Result<void> MarkFileActive(const kernel::Context& ctx, const Id& file_id, const Id& actor) override;
  kernel::Result<void> MarkAttachmentFileActive(const kernel::Context& ctx, const Id& attachment_id,
                                                const Id& actor) override;
  kernel::Result<void> ReconcileFileLifecycle(const kernel::Context& ctx, const Id& file_id, const Id& actor) override;

  // ---- helpers shared by the service's operations ----

  // Trashes the live "ready" row (the store's Delete); any other row is
  // ErrFileNotFound.
  kernel::Result<void> trashReadyFile(const kernel::Context& ctx, const Id& file_id, const Id& actor,
                                      std::optional<TimePoint> purge_at);
  // After a file went to the trash: touches its folder chain and writes the
  // "trashed" event with the row as it is now (file as given when it is gone).
  kernel::Result<void> announceTrashedFile(const kernel::Context& ctx, File file, const Id& actor);
  // Inside a transaction holding the file's lock: removes the trashed row
  // for good and adds its object keys to keys, for deletion once the
  // transaction commits. ErrFileNotFound (no row), ErrFileNotInTrash.
  kernel::Result<void> purgeTrashedRow(const kernel::Context& tx, const std::optional<File>& file,
                                       std::vector<std::string>& keys);
  // Marks each folder and every ancestor (the hidden root included) as
  // changed by actor at one instant, each once; trashed folders are passed
  // over, their ancestors still reached.
  kernel::Result<void> touchFolders(const kernel::Context& ctx, const Id& actor, const std::vector<Id>& folder_ids);
  // No purge time when the retention is 0; else now + retention.
  std::optional<TimePoint> defaultTrashPurgeAt(TimePoint now) const;

  std::chrono::nanoseconds trash_retention() const { return trash_retention_; }
  const FileUploadPolicy& upload_policy() const { return upload_policy_; }
  // Returns once the queued tag and object deletion tasks have run (for
  // tests and shutdown).
  void WaitForBackgroundTasks() { tasks_.WaitIdle(); }
  // Runs the queued tasks and refuses new ones; the process calls it at
  // shutdown, before the clients the tasks use go away.
  void StopBackgroundTasks() { tasks_.Drain(); }

 private:
  struct NameChoice {
    std::string name;
    std::string normalized;
  };

  bool TransactionalHandOff() const;
  kernel::Result<FileUploadIntent> ReadOwnIntent(const kernel::Context& ctx, const Id& id, const Id& actor);
  kernel::Result<ObjectMetadata> verifyUploadedObjectForIntent(const kernel::Context& ctx,
                                                               const FileUploadIntent& intent);
  File NewFileFromIntent(const FileUploadIntent& intent, const ObjectMetadata& object, const Id& root,
                         const Id& actor) const;
  // What a completion checked before it writes: the intent as read, and the
  // uploaded object when the intent was still pending (none when it was
  // completed already).
  struct UploadCompletion {
    FileUploadIntent intent;
    std::optional<ObjectMetadata> object;
  };
  // The reads and checks of a completion, the object's metadata among them,
  // made before any transaction opens.
  kernel::Result<UploadCompletion> prepareCompletion(const kernel::Context& ctx,
                                                     const CompleteFileUploadIntentParams& params);
  // The completion's writes, inside the transaction tx carries. On the
  // direct path a file made here is given in hand_off: its queue message
  // goes only once the transaction has committed (handOff).
  kernel::Result<File> finishCompletion(const kernel::Context& tx, const UploadCompletion& prepared, const Id& actor,
                                        std::optional<File>& hand_off, std::optional<CompletedUpload>* made = nullptr);
  // The direct path's queue message for a committed file; a failure marks
  // the file "failed" (FailHandOff) and comes back.
  kernel::Result<void> handOff(const kernel::Context& ctx, File& file, const Id& actor);
  kernel::Result<File> completeDirect(const kernel::Context& ctx, const FileUploadIntent& intent,
                                      const ObjectMetadata& object, const Id& actor, std::optional<File>& hand_off,
                                      std::optional<CompletedUpload>* made);
  kernel::Result<File> completeFileUploadIntentDurable(const kernel::Context& ctx, const FileUploadIntent& intent,
                                                       const Id& actor, const ObjectMetadata& object,
                                                       std::optional<CompletedUpload>* made);
  kernel::Result<File> AdoptExistingFile(const kernel::Context& ctx, File file, const Id& intent_id, const Id& actor);
  // The file's processing message as an outbox row; row_id, when given, gets
  // the row's id.
  kernel::Result<void> persistFileProcessingOutbox(const kernel::Context& ctx, FileProcessingOutboxWriter& outbox,
                                                   const File& file, const Id& actor, Id* row_id = nullptr);
  kernel::Result<void> enqueueUploadedFileForProcessing(const kernel::Context& ctx, const File& file, const Id& actor);
  kernel::Result<FileProcessingJob> buildFileProcessingJob(const File& file, const Id& actor) const;
  // The direct path's hand-off failure: the file "failed" with the reason,
  // the "failed" event, and the hand-off error back.
  kernel::Error FailHandOff(const kernel::Context& ctx, File& file, const Id& actor, const kernel::Error& err);
  // Writes the status event once the transaction ctx carries has committed
  // (at once without one), as a best-effort step: the event only tells the
  // open event streams; the file row holds the status.
  void emitFileStatusRealtimeEvent(const kernel::Context& ctx, const File& file, std::string_view status,
                                   const Id& actor, std::string_view failure_reason);
  // Runs fn once the transaction ctx carries has committed (at once without
  // one), under the after-commit best-effort step: its failure is logged
  // with what, and leaves the answer as it is. Only for derived writes and
  // notifications that nothing decides on.
  void afterCommit(const kernel::Context& ctx, std::string what,
                   std::function<kernel::Result<void>(const kernel::Context&)> fn);
  // touchFolders after the commit (afterCommit): the folders' change marks
  // are shown and sorted on, never decided on, and the next change in the
  // folder sets them again. Touching inside the write's transaction would
  // lock the folders from the bottom up, against the order of a subtree's
  // delete.
  void touchFoldersAfterCommit(const kernel::Context& ctx, const Id& actor, std::vector<Id> folder_ids);
  // The row of file.id as stored now, trashed or not; file itself when it
  // cannot be read.
  // file as stored now; a file no longer there is answered as given.
  kernel::Result<File> ReadBack(const kernel::Context& ctx, File file);

  // What a placement does when another live file holds the name in the
  // target folder.
  enum class NameTaken { Refuse, PickFree };
  // MoveFileNode's work: under the target folder's names lock the name is
  // checked (ErrDuplicateName) or the next free indexed one taken.
  // CreateFileNodeFromUpload's work, inside its transaction.
  kernel::Result<File> finalizeFileNode(const kernel::Context& ctx, const CreateFileFromUploadParams& params);
  kernel::Result<File> placeFileNode(const kernel::Context& ctx, const Id& file_id, const MoveFileParams& params,
                                     NameTaken taken);
  // Runs fn inside WithPlacementLocked of target and the file. With follow
  // set (the write keeps the file's folder), a file found in another folder
  // than target is locked again there, and target becomes that folder; after
  // three such moves, ErrFileNotFound.
  kernel::Result<void> lockPlacement(const kernel::Context& ctx, Id& target, const Id& file_id, bool follow,
                                     const FileRepository::PlacementBody& fn);
  kernel::Result<Id> resolveTargetFolderID(const kernel::Context& ctx, const Id& folder_id, bool provided,
                                           bool allow_root);
  // The requested name when free in the folder, else the first free indexed
  // one ("name (1).ext", ...). Its reads are locking reads: made inside the
  // folder's names lock, they see what a competing writer committed.
  kernel::Result<NameChoice> resolveAvailableFileName(const kernel::Context& ctx, const Id& folder_id,
                                                      std::string_view requested, const Id& exclude);
  kernel::Result<bool> isFileNameAvailable(const kernel::Context& ctx, const Id& folder_id, std::string_view normalized,
                                           const Id& exclude);

  // The subtree of a folder in any state, root first, breadth first (live
  // children before trashed ones); empty for a missing root.
  kernel::Result<std::vector<Folder>> collectFolderSubtreeAny(const kernel::Context& ctx, const Id& root_id);
  kernel::Result<std::vector<File>> listActiveFilesByFolders(const kernel::Context& ctx,
                                                             const std::vector<Folder>& folders);
  kernel::Result<std::vector<File>> listTrashedFilesByFolders(const kernel::Context& ctx,
                                                              const std::vector<Folder>& folders);
  kernel::Result<std::vector<File>> listAllFilesByFolders(const kernel::Context& ctx,
                                                          const std::vector<Folder>& folders);
  // Deletes the distinct keys one after another under one deadline of its
  // own, in the background; each failure is logged.
  // Queued only once the transaction ctx carries has committed (at once
  // without one): a rolled back purge keeps its objects.
  void deleteObjectsInBackground(const kernel::Context& ctx, std::vector<std::string> keys,
                                 std::chrono::seconds deadline);
  // The object key and the thumbnail key of the file, trimmed, when not blank.
  static std::vector<std::string> ObjectKeysOf(const File& file);
  // The file's objects with the caller's context, stopping at the first
  // failure.
  kernel::Result<void> deleteFileObjects(const kernel::Context& ctx, const File* file);
  FileLifecycleRepository* Lifecycle() const;
  // UpdateLifecycle on the lifecycle store: true when a row was written,
  // false when none had the id.
  kernel::Result<bool> setLifecycle(const kernel::Context& ctx, const FileLifecycleTransitionParams& params);

  // Inside a transaction holding the file's lock: "active", attached_at now,
  // orphaned_at cleared, tag "keep" once committed; ErrFileNotFound for a
  // missing, trashed or lifecycle-deleted file.
  kernel::Result<void> markLockedFileActive(const kernel::Context& tx, const std::optional<File>& file,
                                            const Id& actor);

  // Clears the orphan mark of a "temp" file (the orphan clean-up decides on
  // it), and tags its object once committed; a file marked otherwise since,
  // or gone, is left as it is.
  kernel::Result<void> ensureLifecycleTempMarker(const kernel::Context& ctx, const File& file);
  // Sets the object's tag gc=value in the background once the transaction
  // ctx carries has committed (at once without one); nothing on rollback.
  void applyLifecycleTag(const kernel::Context& ctx, std::string_view object_key, std::string_view value);

  std::shared_ptr<FolderRepository> folders_;
  std::shared_ptr<FileRepository> files_;
  std::shared_ptr<AttachmentRepository> attachments_;
  std::shared_ptr<FileUploadIntentRepository> intents_;
  std::shared_ptr<ObjectStorage> storage_;
  FileUploadPolicy upload_policy_;
  std::shared_ptr<FileProcessingQueue> file_queue_;
  std::shared_ptr<FileProcessingOutboxWriter> file_outbox_;
  std::shared_ptr<const core::queue::FileProcessingMessageSerializer> file_outbox_serializer_;
  std::shared_ptr<FileStatusRealtimeEventWriter> file_status_events_;
  std::chrono::nanoseconds trash_retention_;
  kernel::log::Logger logger_;
  bool enable_s3_tagging_;
  // Last: drained first, while the storage the tasks use is still held.
  TaskQueue tasks_{2};
};

}  // namespace files
