// The service's construction, the hidden root, the folder-chain touch, the
// status events and the lifecycle marker with its object tag.
#include "files/file_manager_service.hpp"

#include <deque>
#include <set>

#include "core/db/db.hpp"
#include "files/errors.hpp"
#include "kernel/dependency.hpp"
#include "kernel/text.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

// Stands in only for a negative configured retention. A configured 0 passes the constructor's
// check unchanged and means that trashed items get no purge time.
constexpr std::chrono::nanoseconds kDefaultTrashRetention = std::chrono::hours(720);
// Bounds each tag call, so that one stuck storage request cannot hold up the drain in the
// destructor for longer than this.
constexpr std::chrono::seconds kLifecycleTagTimeout{10};

}  // namespace

// Negative retention is replaced here once, so the other methods can rely on a value of zero or
// more. The optional parts stay null when not given, and each method that uses one checks it
// first.
FileManagerService::FileManagerService(std::shared_ptr<FolderRepository> folders, std::shared_ptr<FileRepository> files,
                                       std::shared_ptr<AttachmentRepository> attachments,
                                       FileManagerServiceDependencies deps)
    : folders_(std::move(folders)),
      files_(std::move(files)),
      attachments_(std::move(attachments)),
      intents_(std::move(deps.upload_intent_repo)),
      storage_(std::move(deps.storage)),
      upload_policy_(normalizeUploadPolicy(deps.upload_policy)),
      file_queue_(std::move(deps.file_queue)),
      file_outbox_(std::move(deps.file_outbox)),
      file_outbox_serializer_(std::move(deps.file_outbox_serializer)),
      file_status_events_(std::move(deps.file_status_events)),
      trash_retention_(deps.trash_retention >= std::chrono::nanoseconds::zero() ? deps.trash_retention
                                                                                : kDefaultTrashRetention),
      logger_(deps.logger ? *deps.logger : kernel::log::Default()),
      enable_s3_tagging_(deps.enable_s3_tagging) {
  // Reads the member, since the parameter of that name was moved from above. The cast gives null
  // when there is no file store or it lacks the intent operations, so intents_ can still be null
  // afterwards.
  if (!intents_) intents_ = std::dynamic_pointer_cast<FileUploadIntentRepository>(files_);
}

// Drains while all members are still alive, before their destruction begins.
FileManagerService::~FileManagerService() { tasks_.Drain(); }

// With a retention of 720 hours, an item trashed on 1 March at 00:00 is due on 31 March at 00:00.
// With 0 the result is empty.
std::optional<TimePoint> FileManagerService::defaultTrashPurgeAt(TimePoint now) const {
  if (trash_retention_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return kernel::InstantAfter(now, trash_retention_);
}

// The empty Id as parent stands for the top level. A root not made yet is an empty optional, not
// an error; the error is for a service without a folder store.
kernel::Result<std::optional<Folder>> FileManagerService::FindSystemRootFolder(const kernel::Context& ctx) {
  if (!folders_) return std::unexpected(ErrFolderNotFound());
  return folders_->GetByParentAndName(ctx, Id(), kSystemRootFolderName);
}

// The first read takes no names lock, so once the root exists calls end there. Only a miss goes on
// to the locked check and create.
kernel::Result<Folder> FileManagerService::GetOrCreateSystemRootFolder(const kernel::Context& ctx) {
  if (!folders_) return std::unexpected(ErrFolderNotFound());
  auto found = folders_->GetByParentAndName(ctx, Id(), kSystemRootFolderName);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);

  // parent_id stays empty, which places the row at the top level. The same constant serves as name
  // and normalized name, because the lookups search by it.
  Folder root;
  root.name = std::string(kSystemRootFolderName);
  root.name_normalized = root.name;
  root.depth = 0;
  root.path_cache = "/" + root.name;
  root.name_slot = std::string(kNameSlotLive);
  // Made under the top level's names lock, so that two first uses make one;
  // the one that waited reads the other's row.
  std::optional<Folder> existing;
  auto created = folders_->WithNamesLocked(
      ctx, Id(), [&](const kernel::Context& tx, const std::optional<Folder>&) -> kernel::Result<void> {
        // The check is repeated under the lock because the earlier miss may be outdated by now. A
        // locking read sees what a competing writer has committed.
        auto holder = folders_->GetByParentAndNameForUpdate(tx, Id(), kSystemRootFolderName);
        if (!holder) return std::unexpected(holder.error());
        if (*holder) {
          existing = std::move(*holder);
          return {};
        }
        return folders_->Create(tx, root);
      });
  if (!created) return std::unexpected(created.error());
  if (existing) return std::move(*existing);
  return root;
}

// Walks upwards breadth first. For folders A and B that share the parent P, the queue yields A, B,
// P, P and the second P is skipped. A store error ends the walk, and folders touched before it
// stay touched unless ctx carries a transaction that rolls back.
kernel::Result<void> FileManagerService::touchFolders(const kernel::Context& ctx, const Id& actor,
                                                      const std::vector<Id>& folder_ids) {
  if (!folders_) return {};
  const TimePoint now = core::db::NowUTC();
  std::deque<Id> queue;
  for (const auto& id : folder_ids) {
    if (!id.Empty()) queue.push_back(id);
  }
  std::set<Id> handled;
  while (!queue.empty()) {
    const Id id = queue.front();
    queue.pop_front();
    // Besides sparing shared ancestors a second write, this ends the loop even if parent links
    // formed a cycle.
    if (!handled.insert(id).second) continue;
    // The read includes trashed folders, as their parent is needed to go on. A missing row ends
    // only its own branch.
    auto folder = folders_->GetByIDAny(ctx, id);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) continue;
    // Must come before the trashed check below, or the ancestors of a trashed folder would not be
    // reached.
    if (!(*folder)->parent_id.Empty()) queue.push_back((*folder)->parent_id);
    if ((*folder)->deleted_at) continue;
    auto touched = folders_->Touch(ctx, id, actor, now);
    // A folder trashed since the read is passed over, like any trashed one.
    if (!touched && !touched.error().Is(core::db::ErrNotFound())) return touched;
  }
  return {};
}

// A null files_ also takes the plain path, as the cast then gives null. There, a failing fn does
// not undo the writes it made before.
kernel::Result<void> FileManagerService::InTransaction(
    const kernel::Context& ctx, const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
  auto* transactional = dynamic_cast<FileTransactionalRepository*>(files_.get());
  if (!transactional) return fn(ctx);
  return transactional->InTransaction(ctx, fn);
}

// The callback keeps copies of ctx, what and fn but only a bare pointer to the service, so the
// service must outlive the transaction ctx carries.
void FileManagerService::afterCommit(const kernel::Context& ctx, std::string what,
                                     std::function<kernel::Result<void>(const kernel::Context&)> fn) {
  core::db::AfterCommit(ctx, [this, ctx, what = std::move(what), fn = std::move(fn)] {
    // ctx's transaction has ended by now: the stores called with it run on
    // the pool.
    const auto step = kernel::dependency::BestEffort(ctx, kernel::dependency::Step::kAfterCommit);
    if (auto done = fn(step); !done) logger_.Error(what, {{"error", done.error()}});
  });
}

void FileManagerService::touchFoldersAfterCommit(const kernel::Context& ctx, const Id& actor,
                                                 std::vector<Id> folder_ids) {
  afterCommit(ctx, "folder chain not touched", [this, actor, ids = std::move(folder_ids)](const kernel::Context& step) {
    return touchFolders(step, actor, ids);
  });
}

// The input is filled at the time of the call and only the write is deferred, so later changes to
// file do not reach the event. An unknown status or a file without an id yields no event and no
// error.
void FileManagerService::emitFileStatusRealtimeEvent(const kernel::Context& ctx, const File& file,
                                                     std::string_view status, const Id& actor,
                                                     std::string_view failure_reason) {
  if (!file_status_events_ || file.id.Empty()) return;
  const std::string normalized = NormalizeFileStatus(status);
  if (!IsFileStatus(normalized)) return;
  Id user;
  // The first id that is set wins: with an empty actor and a creator u1, the event goes out under
  // u1. With all three empty nothing is written.
  for (const Id* candidate : {&actor, &file.created_by, &file.updated_by}) {
    if (!candidate->Empty()) {
      user = *candidate;
      break;
    }
  }
  if (user.Empty()) return;
  FileStatusRealtimeEventInput input;
  input.file_id = file.id;
  input.user_id = user;
  input.status = normalized;
  input.name = std::string(TrimSpace(file.name));
  input.failure_reason = std::string(TrimSpace(failure_reason));
  // A reason of blanks only is empty after trimming, so it too falls back to the one stored on the
  // file.
  if (input.failure_reason.empty()) input.failure_reason = std::string(TrimSpace(file.failure_reason));
  input.occurred_at = file.updated_at.value_or(core::db::NowUTC());
  // The event is a notification: the operation that caused it stands either way.
  afterCommit(ctx, "file status event not written",
              [events = file_status_events_, input = std::move(input)](const kernel::Context& step) {
                return events->CreateFileStatusRealtimeEvent(step, input);
              });
}

kernel::Result<void> FileManagerService::ensureLifecycleTempMarker(const kernel::Context& ctx, const File& file) {
  if (file.id.Empty() || file.deleted_at) return {};
  if (NormalizeFileLifecycleStatus(file.lifecycle_status) != kFileLifecycleTemp) return {};
  // Without a lifecycle store no row is written, but the object is still tagged below.
  if (auto* lifecycle = dynamic_cast<FileLifecycleRepository*>(files_.get())) {
    // `file` was read without a lock: a file marked otherwise since (an
    // attachment made it active, say) keeps that mark and its tag.
    auto set = lifecycle->UpdateLifecycle(ctx, {.id = file.id,
                                                .status = std::string(kFileLifecycleTemp),
                                                .updated_by = file.updated_by,
                                                .clear_orphaned_at = true,
                                                .only_from = std::string(kFileLifecycleTemp)});
    if (!set) {
      // Not found covers both a missing row and one no longer temporary. Returning here skips the
      // tag, which would otherwise replace the "keep" of a file made active meanwhile.
      if (set.error().Is(core::db::ErrNotFound())) return {};
      return set;
    }
  }
  applyLifecycleTag(ctx, file.object_key, kFileLifecycleTemp);
  return {};
}

void FileManagerService::applyLifecycleTag(const kernel::Context& ctx, std::string_view object_key,
                                           std::string_view value) {
  // A null storage, or one without tagging, gives null here and the call does nothing.
  auto tagging = std::dynamic_pointer_cast<ObjectTaggingStorage>(storage_);
  // Copied into strings because the views may be gone when the deferred task runs.
  const std::string key(TrimSpace(object_key));
  const std::string tag(TrimSpace(value));
  if (!enable_s3_tagging_ || !tagging || key.empty() || tag.empty()) return;
  // The tag follows the lifecycle change only once that is committed; a
  // change rolled back tags nothing. Its own deadline, not the request's:
  // the answer does not wait for it.
  core::db::AfterCommit(ctx, [this, tagging, key, tag] {
    // The task holds the storage and a copy of the logger itself, and does not use the service.
    tasks_.Post([tagging, key, tag, logger = logger_] {
      // Created inside the task, so time spent waiting in the queue does not count against the
      // deadline.
      const auto ctx = kernel::Context::Background().WithTimeout(kLifecycleTagTimeout);
      auto done = tagging->PutObjectTagging(ctx, key, {{"gc", tag}});
      if (!done) {
        logger.Error("failed to apply lifecycle object tag",
                     {{"object_key", key}, {"tag", "gc=" + tag}, {"error", done.error()}});
      }
    });
  });
}

}  // namespace files
