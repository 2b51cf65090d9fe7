// Attachments (links of files to records of other modules) and the file
// lifecycle that follows the references: marking files active, reconciling
// them when a reference goes away, and the orphan clean-up.
#include "core/db/db.hpp"
#include "files/errors.hpp"
#include "files/file_manager_service.hpp"
#include "files/tree/sort_rules.hpp"
#include "kernel/database_error.hpp"
#include "kernel/text.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

constexpr int kDefaultCleanupLimit = 100;

bool IsNotFound(const kernel::Error& err) { return err.Is(core::db::ErrNotFound()); }

// Whether the orphan clean-up has removed the file's stored objects.
bool IsLifecycleDeleted(const File& file) {
  return file.lifecycle_deleted_at || NormalizeFileLifecycleStatus(file.lifecycle_status) == kFileLifecycleDeleted;
}

std::optional<std::string> TrimmedCategory(const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  std::string trimmed(TrimSpace(*category));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Whether a reference may name the file: it exists, is not in the trash and
// still has its stored objects.
bool IsReferenceable(const std::optional<File>& file) {
  return file && !file->deleted_at && !IsLifecycleDeleted(*file);
}

}  // namespace

kernel::Result<void> FileManagerService::markLockedFileActive(const kernel::Context& tx,
                                                              const std::optional<File>& file, const Id& actor) {
  if (!IsReferenceable(file)) return kernel::Fail(ErrFileNotFound());
  auto set = setLifecycle(tx, {.id = file->id,
                               .status = std::string(kFileLifecycleActive),
                               .updated_by = actor,
                               .attached_at = core::db::NowUTC(),
                               .clear_orphaned_at = true});
  if (!set) return std::unexpected(set.error());
  if (*set) applyLifecycleTag(tx, file->object_key, "keep");
  return {};
}

kernel::Result<bool> FileManagerService::setLifecycle(const kernel::Context& ctx,
                                                      const FileLifecycleTransitionParams& params) {
  auto set = Lifecycle()->UpdateLifecycle(ctx, params);
  if (set) return true;
  if (IsNotFound(set.error())) return false;
  return std::unexpected(set.error());
}

FileLifecycleRepository* FileManagerService::Lifecycle() const {
  return dynamic_cast<FileLifecycleRepository*>(files_.get());
}

kernel::Result<Attachment> FileManagerService::CreateAttachment(const kernel::Context& ctx,
                                                                const CreateAttachmentParams& params) {
  if (!attachments_) return std::unexpected(ErrAttachmentRepositoryDisabled());
  const std::string ref_type = kernel::text::ToLowerASCII(TrimSpace(params.ref_type));
  const std::string ref_id(TrimSpace(params.ref_id));
  if (ref_type.empty() || ref_id.empty()) return std::unexpected(ErrAttachmentRefRequired());

  Attachment attachment;
  attachment.file_id = params.file_id;
  attachment.ref_type = ref_type;
  attachment.ref_id = ref_id;
  attachment.category = TrimmedCategory(params.category);
  attachment.sort_order = params.sort_order;
  attachment.is_primary = params.is_primary;
  attachment.attached_by = params.actor_id;
  // The file is locked before it is checked, and the link and the file's
  // "active" mark are written together under that lock: an orphan clean-up
  // of the file runs wholly before (the file is gone) or after (the file is
  // referenced and stays).
  auto done = files_->WithFileLocked(
      ctx, params.file_id, [&](const kernel::Context& tx, const std::optional<File>& file) -> kernel::Result<void> {
        if (!IsReferenceable(file)) return kernel::Fail(ErrFileNotFound());
        if (NormalizeFileStatus(file->status) != kFileStatusReady) return kernel::Fail(ErrFileNotReadyForAttachment());
        auto existing = attachments_->GetByRefAndFile(tx, ref_type, ref_id, params.file_id);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return kernel::Fail(ErrAttachmentAlreadyExists());
        if (auto created = attachments_->Create(tx, attachment); !created) {
          if (kernel::DatabaseErrorNumber(created.error()) == 1062) return kernel::Fail(ErrAttachmentAlreadyExists());
          return created;
        }
        if (Lifecycle() != nullptr) {
          if (auto marked = markLockedFileActive(tx, file, params.actor_id); !marked) return marked;
        }
        // The row as stored, read in the same transaction: a failed read
        // undoes the link.
        auto read = attachments_->GetByID(tx, attachment.id);
        if (!read) return std::unexpected(read.error());
        if (*read) attachment = std::move(**read);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return attachment;
}

kernel::Result<std::optional<Attachment>> FileManagerService::GetAttachmentByID(const kernel::Context& ctx,
                                                                                const Id& id) {
  if (!attachments_) return std::unexpected(ErrAttachmentRepositoryDisabled());
  return attachments_->GetByID(ctx, id);
}

kernel::Result<std::vector<Attachment>> FileManagerService::GetAttachmentsByIDs(const kernel::Context& ctx,
                                                                                std::span<const Id> ids) {
  if (!attachments_) return std::unexpected(ErrAttachmentRepositoryDisabled());
  return attachments_->GetByIDs(ctx, ids);
}

kernel::Result<Page<Attachment>> FileManagerService::ListAttachmentsByReference(const kernel::Context& ctx,
                                                                                const ListAttachmentsParams& params) {
  if (!attachments_) return std::unexpected(ErrAttachmentRepositoryDisabled());
  const std::string ref_type = kernel::text::ToLowerASCII(TrimSpace(params.ref_type));
  const std::string ref_id(TrimSpace(params.ref_id));
  if (ref_type.empty() || ref_id.empty()) return std::unexpected(ErrAttachmentRefRequired());
  return attachments_->ListByReference(ctx, {.ref_type = ref_type,
                                             .ref_id = ref_id,
                                             .category = TrimmedCategory(params.category),
                                             .sort = AttachmentOrder(params.sort),
                                             .limit = params.limit,
                                             .offset = params.offset});
}

kernel::Result<void> FileManagerService::DeleteAttachment(const kernel::Context& ctx, const Id& id) {
  if (!attachments_) return std::unexpected(ErrAttachmentRepositoryDisabled());
  auto found = attachments_->GetByID(ctx, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrAttachmentNotFound());
  // The link goes and the file's mark follows in one transaction under the
  // file's lock (taken first, as a create takes it): a failure leaves both.
  const Id file_id = (*found)->file_id;
  return files_->WithFileLocked(
      ctx, file_id, [&](const kernel::Context& tx, const std::optional<File>&) -> kernel::Result<void> {
        if (auto deleted = attachments_->Delete(tx, id); !deleted) {
          if (IsNotFound(deleted.error())) return kernel::Fail(ErrAttachmentNotFound());
          return deleted;
        }
        return ReconcileFileLifecycle(tx, file_id, Id());
      });
}

kernel::Result<void> FileManagerService::MarkFileActive(const kernel::Context& ctx, const Id& file_id,
                                                        const Id& actor) {
  if (file_id.Empty() || Lifecycle() == nullptr) return {};
  // Checked and marked under the file's lock, in the caller's transaction
  // when it has one: a clean-up of the file runs wholly before (the file is
  // gone and the caller refused) or after (the file is active and stays).
  return files_->WithFileLocked(
      ctx, file_id, [&](const kernel::Context& tx, const std::optional<File>& file) -> kernel::Result<void> {
        return markLockedFileActive(tx, file, actor);
      });
}

kernel::Result<void> FileManagerService::MarkAttachmentFileActive(const kernel::Context& ctx, const Id& attachment_id,
                                                                  const Id& actor) {
  if (attachment_id.Empty() || Lifecycle() == nullptr) return {};
  if (!attachments_) return std::unexpected(ErrAttachmentRepositoryDisabled());
  auto found = attachments_->LockByID(ctx, attachment_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrAttachmentNotFound());
  const Id file_id = (*found)->file_id;
  return files_->WithFileLocked(
      ctx, file_id, [&](const kernel::Context& tx, const std::optional<File>& file) -> kernel::Result<void> {
        // Read again under the file's lock: a link removed meanwhile no
        // longer keeps the file, and one held here cannot go until the
        // caller's transaction ends.
        auto held = attachments_->LockByID(tx, attachment_id);
        if (!held) return std::unexpected(held.error());
        if (!*held || (*held)->file_id != file_id) return kernel::Fail(ErrAttachmentNotFound());
        return markLockedFileActive(tx, file, actor);
      });
}

kernel::Result<void> FileManagerService::ReconcileFileLifecycle(const kernel::Context& ctx, const Id& file_id,
                                                                const Id& actor) {
  auto* lifecycle = Lifecycle();
  if (file_id.Empty() || lifecycle == nullptr) return {};
  // Decided under the file's lock: a link made meanwhile is either counted
  // here or made after the file is marked.
  return files_->WithFileLocked(
      ctx, file_id, [&](const kernel::Context& tx, const std::optional<File>& file) -> kernel::Result<void> {
        if (!file || file->deleted_at) return {};
        if (IsLifecycleDeleted(*file)) return {};
        auto referenced = lifecycle->IsFileReferenced(tx, file_id);
        if (!referenced) return std::unexpected(referenced.error());
        if (*referenced) return markLockedFileActive(tx, file, actor);
        auto set = setLifecycle(tx, {.id = file_id,
                                     .status = std::string(kFileLifecycleOrphanPending),
                                     .updated_by = actor,
                                     .orphaned_at = core::db::NowUTC()});
        if (!set) return std::unexpected(set.error());
        if (*set) applyLifecycleTag(tx, file->object_key, "keep");
        return {};
      });
}

namespace {

// What a clean-up of one candidate found under its lock.
enum class CleanupVerdict {
  kMoved,         // no longer an untrashed orphan: trashed, purged, taken back or removed meanwhile
  kReferenced,    // referenced again, marked active
  kUnreferenced,  // still an orphan nothing points at (marked deleted unless dry)
};

}  // namespace

kernel::Result<FileCleanupStats> FileManagerService::CleanupOrphanPendingFiles(const kernel::Context& ctx,
                                                                               TimePoint now,
                                                                               std::chrono::nanoseconds grace,
                                                                               int limit, bool dry_run) {
  FileCleanupStats stats{.dry_run = dry_run};
  auto* lifecycle = Lifecycle();
  if (lifecycle == nullptr) return stats;
  TimePoint cutoff = now;
  if (grace > std::chrono::nanoseconds::zero()) cutoff -= std::chrono::duration_cast<TimePoint::duration>(grace);
  if (limit <= 0) limit = kDefaultCleanupLimit;
  auto candidates = lifecycle->ListFilesByLifecycle(ctx, {.status = std::string(kFileLifecycleOrphanPending),
                                                          .orphaned_before_eq = cutoff,
                                                          .exclude_in_trash = true,
                                                          .exclude_lifecycle_deleted = true,
                                                          .limit = limit});
  if (!candidates) return std::unexpected(candidates.error());

  // A failure of one file is counted and logged and the run goes on; a run
  // stopped meanwhile (the process ends) ends with the cancellation instead,
  // reporting nothing as failed.
  auto stopped = [&](std::string_view what, const std::string& id, const kernel::Error& err) {
    if (ctx.Cancelled()) return true;
    ++stats.failed;
    logger_.Error(what, {{"file_id", id}, {"error", err}});
    return false;
  };
  for (const auto& candidate : *candidates) {
    if (ctx.Cancelled()) return kernel::Fail(kernel::ErrCanceled());
    ++stats.scanned;
    const std::string id = candidate.id.ToString();
    // The row is locked and checked again, and marked "deleted" in the same
    // transaction: a link made meanwhile either waits and finds the file
    // gone, or commits first and the file stays. Its objects go only once
    // the mark is committed.
    CleanupVerdict verdict = CleanupVerdict::kMoved;
    std::string_view step = "file cleanup: reference check failed";
    File removed;
    auto done = files_->WithFileLocked(
        ctx, candidate.id, [&](const kernel::Context& tx, const std::optional<File>& file) -> kernel::Result<void> {
          if (!file || file->deleted_at || IsLifecycleDeleted(*file) ||
              NormalizeFileLifecycleStatus(file->lifecycle_status) != kFileLifecycleOrphanPending) {
            return {};
          }
          auto referenced = lifecycle->IsFileReferenced(tx, candidate.id);
          if (!referenced) return std::unexpected(referenced.error());
          if (*referenced) {
            verdict = CleanupVerdict::kReferenced;
            step = "file cleanup: re-activate failed";
            return markLockedFileActive(tx, file, Id());
          }
          verdict = CleanupVerdict::kUnreferenced;
          if (dry_run) return {};
          step = "file cleanup: mark deleted failed";
          removed = *file;
          return lifecycle->UpdateLifecycle(tx, {.id = candidate.id,
                                                 .status = std::string(kFileLifecycleDeleted),
                                                 .lifecycle_delete = core::db::NowUTC(),
                                                 .clear_orphaned_at = true});
        });
    if (!done) {
      if (stopped(step, id, done.error())) return kernel::Fail(kernel::ErrCanceled());
      continue;
    }
    if (verdict != CleanupVerdict::kUnreferenced) {
      ++stats.skipped;
      continue;
    }
    if (dry_run) {
      ++stats.skipped;
      logger_.Info("file cleanup dry-run: candidate", {{"file_id", id}, {"object_key", candidate.object_key}});
      continue;
    }
    applyLifecycleTag(ctx, removed.object_key, "delete");
    if (auto gone = deleteFileObjects(ctx, &removed); !gone) {
      if (stopped("file cleanup: object delete failed", id, gone.error())) return kernel::Fail(kernel::ErrCanceled());
      continue;
    }
    ++stats.deleted;
  }
  logger_.Info("file cleanup completed", {{"scanned", stats.scanned},
                                          {"deleted", stats.deleted},
                                          {"skipped", stats.skipped},
                                          {"failed", stats.failed},
                                          {"dry_run", stats.dry_run}});
  return stats;
}

kernel::Result<void> FileManagerService::deleteFileObjects(const kernel::Context& ctx, const File* file) {
  if (file == nullptr || !storage_) return {};
  for (const auto& key : ObjectKeysOf(*file)) {
    if (auto done = storage_->DeleteObject(ctx, key); !done) return done;
  }
  return {};
}

}  // namespace files
