#pragma once
// What the file manager service asks of the store of attachments (links of a
// file to a record of another module, named by a reference type and id), and
// the MySQL store that answers (table attachments). Store conventions as in
// files/file.hpp.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/handle.hpp"
#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

struct AttachmentListFilter {
  std::string ref_type;
  std::string ref_id;
  // Absent: any category. Given: that category trimmed, or "no category"
  // when it trims to nothing.
  std::optional<std::string> category;
  std::string sort;
  int limit = 0;
  int offset = 0;
};

class AttachmentRepository {
 public:
  virtual ~AttachmentRepository() = default;

  // Inserts the link (id, trimmed reference and NULL blank category from its
  // before-create rule). A second link of the file to the same record is
  // error 1062; an unknown file fails on the foreign key.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, Attachment& attachment) = 0;
  // Removes the link. No row: ErrNotFound().
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) = 0;
  // The link with its file (live or trashed) loaded, or none.
  virtual kernel::Result<std::optional<Attachment>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The link without its file, or none, read with a locking read: inside a
  // transaction it is the committed row, which cannot be removed until the
  // transaction ends.
  virtual kernel::Result<std::optional<Attachment>> LockByID(const kernel::Context& ctx, const Id& id) = 0;
  // The links of ids with their files (live or trashed) loaded, as
  // ReadAttachmentsWithFiles reads them: in no order, unknown and empty ids
  // left out.
  virtual kernel::Result<std::vector<Attachment>> GetByIDs(const kernel::Context& ctx, std::span<const Id> ids) = 0;
  // The link of that file to that record (reference trimmed, its type
  // lower-cased), without its file; none, and no statement, when any of the
  // three is blank.
  virtual kernel::Result<std::optional<Attachment>> GetByRefAndFile(const kernel::Context& ctx,
                                                                    std::string_view ref_type, std::string_view ref_id,
                                                                    const Id& file_id) = 0;
  // The links of a record with their files loaded in one more read; an empty
  // page, and no statement, for a blank reference.
  virtual kernel::Result<Page<Attachment>> ListByReference(const kernel::Context& ctx,
                                                           const AttachmentListFilter& filter) = 0;
};

// The attachments of ids with their files (live or trashed) loaded, for the
// records of other modules that show a photo: two statements for any number
// of ids, none for an empty list; empty and unknown ids are left out.
kernel::Result<std::vector<Attachment>> ReadAttachmentsWithFiles(const kernel::Context& ctx, core::db::Executor& db,
                                                                 std::span<const Id> ids);

// The attachments of one reference type over several records (ref_ids as
// stored), ordered by sort_order, then created_at, each with its file (live
// or trashed) loaded: two statements, none for an empty list.
kernel::Result<std::vector<Attachment>> ReadAttachmentsOfReferences(const kernel::Context& ctx, core::db::Executor& db,
                                                                    std::string_view ref_type,
                                                                    std::span<const std::string> ref_ids);

class FileManagerAttachmentRepository final : public AttachmentRepository {
 public:
  // Without a pool every operation answers core::db::ErrInvalidDB().
  explicit FileManagerAttachmentRepository(std::shared_ptr<core::db::Pool> pool) : db_(std::move(pool)) {}
  explicit FileManagerAttachmentRepository(core::db::Handle db) : db_(std::move(db)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, Attachment& attachment) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Attachment>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Attachment>> LockByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::vector<Attachment>> GetByIDs(const kernel::Context& ctx, std::span<const Id> ids) override;
  kernel::Result<std::optional<Attachment>> GetByRefAndFile(const kernel::Context& ctx, std::string_view ref_type,
                                                            std::string_view ref_id, const Id& file_id) override;
  kernel::Result<Page<Attachment>> ListByReference(const kernel::Context& ctx,
                                                   const AttachmentListFilter& filter) override;

 private:
  kernel::Result<core::db::Executor*> Db(const kernel::Context& ctx) const;

  core::db::Handle db_;
};

}  // namespace files
