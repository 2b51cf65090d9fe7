#pragma once
// The MySQL store of the file manager's files (file_files), with the upload
// intents, the processing outbox and the status events on the same handle.
//
//   files::FileManagerFileRepository store(pool);
//   auto done = store.WithTransaction(ctx, [&](files::FileRepository& files, files::FileProcessingOutboxWriter& outbox)
//   {
//     auto& intents = dynamic_cast<files::FileUploadIntentRepository&>(files);
//     auto intent = intents.GetUploadIntentByIDForUpdate(ctx, id);    // locked until the end
//     ...                                                              // an error return rolls back
//   });
//
// The store keeps no state besides its database handle and holds no business
// rule beyond the guards written into its statements. Statements run under
// the caller's context; one bound to a transaction runs every statement in it.
#include <chrono>
#include <memory>

#include "core/db/db.hpp"
#include "core/db/handle.hpp"
#include "files/file.hpp"

namespace files {

class FileManagerFileRepository final : public FileRepository,
                                        public FileLifecycleRepository,
                                        public FileUploadIntentRepository,
                                        public FileProcessingOutboxWriter,
                                        public FileStatusRealtimeEventWriter,
                                        public FileStatusRealtimeEventReader,
                                        public FileTransactionalRepository,
                                        public FileUploadGiveBack {
 public:
  // Without a pool every operation answers core::db::ErrInvalidDB(). On a
  // handle bound to a transaction every statement runs in it.
  explicit FileManagerFileRepository(std::shared_ptr<core::db::Pool> pool) : db_(std::move(pool)) {}
  explicit FileManagerFileRepository(core::db::Handle db) : db_(std::move(db)) {}

  // FileRepository
  kernel::Result<void> Create(const kernel::Context& ctx, File& file) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& deleted_by,
                              std::optional<TimePoint> purge_at) override;
  kernel::Result<void> Finalize(const kernel::Context& ctx, const FileFinalizeParams& params) override;
  kernel::Result<std::optional<File>> GetByFolderAndName(const kernel::Context& ctx, const Id& folder_id,
                                                         std::string_view name_normalized) override;
  kernel::Result<std::optional<File>> GetByFolderAndNameForUpdate(const kernel::Context& ctx, const Id& folder_id,
                                                                  std::string_view name_normalized) override;
  kernel::Result<std::optional<File>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<File>> GetByIDAny(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<File>> GetByObjectKey(const kernel::Context& ctx, std::string_view key) override;
  kernel::Result<Page<File>> ListByFolder(const kernel::Context& ctx, const Id& folder_id, std::string_view sort,
                                          int limit, int offset) override;
  kernel::Result<Page<File>> ListTrashByFolder(const kernel::Context& ctx, const Id& folder_id, std::string_view sort,
                                               int limit, int offset) override;
  kernel::Result<void> Place(const kernel::Context& ctx, const FilePlaceParams& params) override;
  kernel::Result<void> Purge(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> Restore(const kernel::Context& ctx, const Id& id, const Id& restored_by) override;
  kernel::Result<void> RestoreTrashedInFolder(const kernel::Context& ctx, const Id& folder_id,
                                              const Id& restored_by) override;
  kernel::Result<void> TransitionStatus(const kernel::Context& ctx, const FileStatusTransitionParams& params) override;
  kernel::Result<void> Update(const kernel::Context& ctx, File& file) override;
  kernel::Result<void> WithPlacementLocked(const kernel::Context& ctx, const Id& folder_id, const Id& file_id,
                                           const PlacementBody& fn) override;
  kernel::Result<void> LockFolderForPlacement(const kernel::Context& ctx, const Id& folder_id) override;
  kernel::Result<void> WithFileLocked(const kernel::Context& ctx, const Id& file_id,
                                      const LockedFileBody& fn) override;

  // FileLifecycleRepository
  kernel::Result<bool> IsFileReferenced(const kernel::Context& ctx, const Id& file_id) override;
  kernel::Result<std::vector<File>> ListFilesByLifecycle(const kernel::Context& ctx,
                                                         const FileLifecycleListFilter& filter) override;
  kernel::Result<void> UpdateLifecycle(const kernel::Context& ctx,
                                       const FileLifecycleTransitionParams& params) override;

  // FileUploadIntentRepository
  kernel::Result<void> CreateUploadIntent(const kernel::Context& ctx, FileUploadIntent& intent) override;
  kernel::Result<std::optional<FileUploadIntent>> GetUploadIntentByID(const kernel::Context& ctx,
                                                                      const Id& id) override;
  kernel::Result<std::optional<FileUploadIntent>> GetUploadIntentByIDForUpdate(const kernel::Context& ctx,
                                                                               const Id& id) override;
  kernel::Result<void> MarkUploadIntentCompleted(const kernel::Context& ctx,
                                                 const FileUploadIntentCompleteParams& params) override;
  kernel::Result<void> MarkUploadIntentExpired(const kernel::Context& ctx,
                                               const FileUploadIntentExpireParams& params) override;

  // FileUploadGiveBack
  kernel::Result<void> GiveBackUpload(const kernel::Context& ctx, const CompletedUpload& upload) override;

  // FileProcessingOutboxWriter
  kernel::Result<void> CreateFileProcessingOutboxMessage(const kernel::Context& ctx,
                                                         FileProcessingOutboxMessage* message) override;

  // FileStatusRealtimeEventWriter
  kernel::Result<void> CreateFileStatusRealtimeEvent(const kernel::Context& ctx,
                                                     const FileStatusRealtimeEventInput& input) override;

  // FileStatusRealtimeEventReader
  kernel::Result<std::vector<FileStatusRealtimeEvent>> ListPendingFileStatusRealtimeEvents(const kernel::Context& ctx,
                                                                                           int limit) override;
  kernel::Result<std::map<Id, FileStatusMetadata>> LoadFileStatusMetadata(const kernel::Context& ctx,
                                                                          const std::vector<Id>& file_ids) override;
  kernel::Result<void> MarkFileStatusRealtimeEventsDelivered(const kernel::Context& ctx, const std::vector<Id>& ids,
                                                             TimePoint at) override;

  // FileTransactionalRepository
  kernel::Result<void> WithTransaction(const kernel::Context& ctx, const Step& step) override;
  kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& body) override;

  // The relay's side of the processing outbox, for the outside relay program
  // (nothing in this process calls them). The e-mail outbox shares the rules:
  // core/queue/outbox.hpp.
  //
  // Claims at most limit rows (1 when below 1) for worker_id ("worker" when
  // blank) in one transaction: due pending rows, and processing rows locked
  // longer ago than lock_ttl (60 s when not positive), which count one more
  // attempt. FOR UPDATE SKIP LOCKED: concurrent claimers get disjoint batches
  // without waiting for each other.
  kernel::Result<std::vector<FileProcessingOutboxMessage>> ClaimPendingFileProcessingOutboxMessages(
      const kernel::Context& ctx, std::int64_t limit, TimePoint now, std::chrono::nanoseconds lock_ttl,
      std::string_view worker_id);
  // The marks check nothing (an unknown id is no error) and the last one
  // wins; last_error is trimmed and cut to 4,096 bytes on a character boundary.
  kernel::Result<void> MarkFileProcessingOutboxMessagePublished(const kernel::Context& ctx, const Id& id,
                                                                TimePoint published_at);
  kernel::Result<void> MarkFileProcessingOutboxMessageRetry(const kernel::Context& ctx, const Id& id,
                                                            TimePoint available_at, std::string_view last_error);
  kernel::Result<void> MarkFileProcessingOutboxMessageDead(const kernel::Context& ctx, const Id& id,
                                                           TimePoint failed_at, std::string_view last_error);
  // Due pending rows plus every processing row, stale or not.
  kernel::Result<std::int64_t> CountPendingFileProcessingOutboxMessages(const kernel::Context& ctx, TimePoint now);

 private:
  // The bound transaction, else the one ctx carries, else the pool;
  // core::db::ErrInvalidDB() without a pool.
  kernel::Result<core::db::Executor*> Db(const kernel::Context& ctx) const;
  // The named live file of the folder, read with the lock clause given
  // (empty for none).
  kernel::Result<std::optional<File>> NameHolder(const kernel::Context& ctx, const Id& folder_id,
                                                 std::string_view name_normalized, std::string_view lock) const;

  core::db::Handle db_;
};

}  // namespace files
