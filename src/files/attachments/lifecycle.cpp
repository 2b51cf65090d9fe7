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

std::optional<std::string> TrimmedCategory(const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  std::string trimmed(TrimSpace(*category));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The file a lifecycle change applies to: none for an empty id, without
// lifecycle operations, or for a missing or trashed file.
kernel::Result<std::optional<File>> LifecycleTarget(const kernel::Context& ctx, FileRepository& files,
                                                    FileLifecycleRepository* lifecycle, const Id& file_id) {
  if (file_id.Empty() || lifecycle == nullptr) return std::optional<File>();
  auto file = files.GetByIDAny(ctx, file_id);
  if (!file || !*file || !(*file)->deleted_at) return file;
  return std::optional<File>();
}

}  // namespace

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
  auto file = files_->GetByID(ctx, params.file_id);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::unexpected(ErrFileNotFound());
  if (NormalizeFileStatus((*file)->status) != kFileStatusReady) return std::unexpected(ErrFileNotReadyForAttachment());

  auto existing = attachments_->GetByRefAndFile(ctx, ref_type, ref_id, params.file_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(ErrAttachmentAlreadyExists());

  Attachment attachment;
  attachment.file_id = params.file_id;
  attachment.ref_type = ref_type;
  attachment.ref_id = ref_id;
  attachment.category = TrimmedCategory(params.category);
  attachment.sort_order = params.sort_order;
  attachment.is_primary = params.is_primary;
  attachment.attached_by = params.actor_id;
  if (auto created = attachments_->Create(ctx, attachment); !created) {
    if (kernel::DatabaseErrorNumber(created.error()) == 1062) return std::unexpected(ErrAttachmentAlreadyExists());
    return std::unexpected(created.error());
  }
  if (auto active = MarkFileActive(ctx, params.file_id, params.actor_id); !active) {
    return std::unexpected(active.error());
  }
  auto read = attachments_->GetByID(ctx, attachment.id);
  if (!read) return std::unexpected(read.error());
  if (*read) return std::move(**read);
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
  if (auto deleted = attachments_->Delete(ctx, id); !deleted) {
    if (IsNotFound(deleted.error())) return std::unexpected(ErrAttachmentNotFound());
    return deleted;
  }
  return ReconcileFileLifecycle(ctx, (*found)->file_id, Id());
}

kernel::Result<void> FileManagerService::MarkFileActive(const kernel::Context& ctx, const Id& file_id,
                                                        const Id& actor) {
  auto file = LifecycleTarget(ctx, *files_, Lifecycle(), file_id);
  if (!file) return std::unexpected(file.error());
  if (!*file) return {};
  auto set = setLifecycle(ctx, {.id = file_id,
                                .status = std::string(kFileLifecycleActive),
                                .updated_by = actor,
                                .attached_at = core::db::NowUTC(),
                                .clear_orphaned_at = true});
  if (!set) return std::unexpected(set.error());
  if (*set) applyLifecycleTag((*file)->object_key, "keep");
  return {};
}

kernel::Result<void> FileManagerService::ReconcileFileLifecycle(const kernel::Context& ctx, const Id& file_id,
                                                                const Id& actor) {
  auto file = LifecycleTarget(ctx, *files_, Lifecycle(), file_id);
  if (!file) return std::unexpected(file.error());
  if (!*file) return {};
  if (NormalizeFileLifecycleStatus((*file)->lifecycle_status) == kFileLifecycleDeleted) return {};
  auto referenced = Lifecycle()->IsFileReferenced(ctx, file_id);
  if (!referenced) return std::unexpected(referenced.error());
  if (*referenced) return MarkFileActive(ctx, file_id, actor);
  auto set = setLifecycle(ctx, {.id = file_id,
                                .status = std::string(kFileLifecycleOrphanPending),
                                .updated_by = actor,
                                .orphaned_at = core::db::NowUTC()});
  if (!set) return std::unexpected(set.error());
  if (*set) applyLifecycleTag((*file)->object_key, "keep");
  return {};
}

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
  for (const auto& file : *candidates) {
    if (ctx.Cancelled()) return kernel::Fail(kernel::ErrCanceled());
    ++stats.scanned;
    const std::string id = file.id.ToString();
    auto referenced = lifecycle->IsFileReferenced(ctx, file.id);
    if (!referenced) {
      if (stopped("file cleanup: reference check failed", id, referenced.error())) {
        return kernel::Fail(kernel::ErrCanceled());
      }
      continue;
    }
    if (*referenced) {
      if (auto active = MarkFileActive(ctx, file.id, Id()); !active) {
        if (stopped("file cleanup: re-activate failed", id, active.error())) return kernel::Fail(kernel::ErrCanceled());
      } else {
        ++stats.skipped;
      }
      continue;
    }
    if (dry_run) {
      ++stats.skipped;
      logger_.Info("file cleanup dry-run: candidate", {{"file_id", id}, {"object_key", file.object_key}});
      continue;
    }
    applyLifecycleTag(file.object_key, "delete");
    if (auto removed = deleteFileObjects(ctx, &file); !removed) {
      if (stopped("file cleanup: object delete failed", id, removed.error())) {
        return kernel::Fail(kernel::ErrCanceled());
      }
      continue;
    }
    auto marked = lifecycle->UpdateLifecycle(ctx, {.id = file.id,
                                                   .status = std::string(kFileLifecycleDeleted),
                                                   .lifecycle_delete = core::db::NowUTC(),
                                                   .clear_orphaned_at = true});
    if (!marked) {
      if (stopped("file cleanup: mark deleted failed", id, marked.error())) return kernel::Fail(kernel::ErrCanceled());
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
