#pragma once
// What other modules use of the file manager to keep their references to
// files consistent: the attachment operations and the file lifecycle that
// follows the references. FileManagerService implements both; the attachment
// resolver and the lifecycle hooks (files/attachments/attachment_resolver.hpp) take them
// as interfaces, so a caller without a file manager passes nothing.
//
// A file starts "temp"; it becomes "active" when something references it,
// "orphan_pending" when its last reference goes away, and "deleted" once the
// orphan clean-up has removed its stored objects after the grace period (the
// row stays).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

struct CreateAttachmentParams {
  Id file_id;
  std::string ref_type;  // trimmed and lower-cased
  std::string ref_id;    // trimmed
  std::optional<std::string> category;  // blank: none
  std::int32_t sort_order = 0;
  bool is_primary = false;
  Id actor_id;
};

struct ListAttachmentsParams {
  std::string ref_type;
  std::string ref_id;
  std::optional<std::string> category;  // blank: no category filter
  std::string sort;  // a key of the attachment sort table; default "sort_order ASC, created_at DESC"
  int limit = 0;     // 0 or less: every row
  int offset = 0;
};

struct FileCleanupStats {
  int scanned = 0;
  int deleted = 0;
  int skipped = 0;
  int failed = 0;
  bool dry_run = false;
};

class AttachmentService {
 public:
  virtual ~AttachmentService() = default;

  // Links a live "ready" file to a record and marks the file active, in one
  // transaction under the file's row lock; gives the link with its file.
  // ErrAttachmentRefRequired, ErrFileNotFound (also for a file whose objects
  // the orphan clean-up removed), ErrFileNotReadyForAttachment,
  // ErrAttachmentAlreadyExists; a refusal or failure at any step writes
  // nothing.
  virtual kernel::Result<Attachment> CreateAttachment(const kernel::Context& ctx,
                                                      const CreateAttachmentParams& params) = 0;
  // The link with its file, or none.
  virtual kernel::Result<std::optional<Attachment>> GetAttachmentByID(const kernel::Context& ctx, const Id& id) = 0;
  // The links of one record with their files; ErrAttachmentRefRequired for a
  // blank reference.
  virtual kernel::Result<Page<Attachment>> ListAttachmentsByReference(const kernel::Context& ctx,
                                                                      const ListAttachmentsParams& params) = 0;
  // The live file, or none.
  virtual kernel::Result<std::optional<File>> GetFileByID(const kernel::Context& ctx, const Id& id) = 0;
};

class LifecycleManager {
 public:
  virtual ~LifecycleManager() = default;

  // Takes the "orphan_pending" files orphaned no later than now minus grace
  // (at most limit, 100 when not positive); for each it locks the file row,
  // checks once more that it is an untrashed orphan nothing references and
  // (unless dry_run) marks it "deleted" under that lock, then deletes its
  // stored objects once the mark is committed. A file changed meanwhile is
  // skipped. Single failures are counted and logged, never fatal; only the
  // candidate read fails the run.
  virtual kernel::Result<FileCleanupStats> CleanupOrphanPendingFiles(const kernel::Context& ctx, TimePoint now,
                                                                     std::chrono::nanoseconds grace, int limit,
                                                                     bool dry_run) = 0;
  // "active", attached_at now, orphaned_at cleared, tag "keep" once the
  // change is committed; checked and written under the file's row lock, in
  // the transaction ctx carries when there is one, so that a write that
  // references the file and this mark commit together. ErrFileNotFound for
  // a missing or trashed file and for one whose objects the orphan clean-up
  // removed; nothing for an empty id.
  virtual kernel::Result<void> MarkFileActive(const kernel::Context& ctx, const Id& file_id, const Id& actor) = 0;
  // MarkFileActive of the attachment's file, the attachment read with a
  // locking read under the file's lock (so that it cannot go until the
  // caller's transaction ends). ErrAttachmentNotFound when no attachment has
  // the id; nothing for an empty id.
  virtual kernel::Result<void> MarkAttachmentFileActive(const kernel::Context& ctx, const Id& attachment_id,
                                                        const Id& actor) = 0;
  // A referenced file becomes active; an unreferenced one "orphan_pending"
  // with a new orphaned_at, decided under the file's row lock. "deleted",
  // trashed and missing files stay.
  virtual kernel::Result<void> ReconcileFileLifecycle(const kernel::Context& ctx, const Id& file_id,
                                                      const Id& actor) = 0;
};

}  // namespace files
