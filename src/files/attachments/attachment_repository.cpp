// Attachment rows and the files they link, loaded in one extra read.
#include <map>

#include "core/db/id_list.hpp"
#include "files/attachments/attachment.hpp"
#include "files/columns.hpp"
#include "kernel/text.hpp"

namespace files {

namespace db = core::db;
using store::AttachmentColumns;

namespace {

// Loads the file of every attachment, live or trashed, in one read.
kernel::Result<void> LoadFiles(const kernel::Context& ctx, db::Executor& x, std::vector<Attachment>& attachments) {
  // Nothing to load, so no statement is sent with an empty id list.
  if (attachments.empty()) return {};
  std::vector<Id> ids;
  for (const auto& a : attachments) ids.push_back(a.file_id);
  // One IN list covers all attachments, so the cost is one statement whether there is one link or
  // a hundred. A file linked several times still comes back as one row.
  auto files = store::ReadAll(ctx, x, store::FileColumns(), "`id` IN (?)", {db::In(ids)});
  if (!files) return std::unexpected(files.error());
  std::map<Id, File> byId;
  // The key is copied before the file is moved, because a pair builds its first member before its
  // second.
  for (auto& f : *files) byId.emplace(f.id, std::move(f));
  for (auto& a : attachments) {
    // Copied and not moved, since two attachments may link the same file: a move for the first
    // would leave the second with an emptied one. An attachment whose file is not among the rows
    // keeps its file member as it was, without an error.
    if (auto it = byId.find(a.file_id); it != byId.end()) a.file = it->second;
  }
  return {};
}

}  // namespace

kernel::Result<std::vector<Attachment>> ReadAttachmentsWithFiles(const kernel::Context& ctx, db::Executor& x,
                                                                 std::span<const Id> ids) {
  const std::vector<Id> wanted = db::SetIDs(ids);
  // Tested after SetIDs, so a list holding nothing but empty ids needs no statement either.
  if (wanted.empty()) return std::vector<Attachment>{};
  auto found = store::ReadAll(ctx, x, AttachmentColumns(), "`id` IN (?)", {db::In(wanted)});
  if (!found) return std::unexpected(found.error());
  if (auto loaded = LoadFiles(ctx, x, *found); !loaded) return std::unexpected(loaded.error());
  // found holds the rows inside a result, so without the move returning them would copy the
  // vector.
  return std::move(*found);
}

kernel::Result<std::vector<Attachment>> ReadAttachmentsOfReferences(const kernel::Context& ctx, db::Executor& x,
                                                                    std::string_view ref_type,
                                                                    std::span<const std::string> ref_ids) {
  if (ref_ids.empty()) return std::vector<Attachment>{};
  const std::vector<std::string> ids(ref_ids.begin(), ref_ids.end());
  // ref_type is bound as given, without the trimming and lower-casing of GetByRefAndFile, so the
  // caller must pass it as stored. The order runs across all records: sort_order 0 from 09:00, 0
  // from 10:00, then 1 from 08:00. Picking out one ref_id keeps that order.
  auto found = store::ReadAll(ctx, x, AttachmentColumns(), "`ref_type` = ? AND `ref_id` IN (?)",
                              {std::string(ref_type), db::In(ids)}, "`sort_order` ASC, `created_at` ASC");
  if (!found) return std::unexpected(found.error());
  if (auto loaded = LoadFiles(ctx, x, *found); !loaded) return std::unexpected(loaded.error());
  return std::move(*found);
}

kernel::Result<db::Executor*> FileManagerAttachmentRepository::Db(const kernel::Context& ctx) const {
  // An empty handle becomes an ordinary error here, before anything dereferences it.
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  // Asked for anew with the context of each operation; the pointer is not owned and should not be
  // kept.
  return &db_.Get(ctx);
}

kernel::Result<void> FileManagerAttachmentRepository::Create(const kernel::Context& ctx, Attachment& attachment) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Both steps must precede the insert, which writes the values they set. They change the caller's
  // object, so it shows the stored values afterwards, and it stays changed when the insert fails.
  attachment.BeforeCreate();
  store::StampCreated(attachment);
  return store::InsertRow(ctx, **x, AttachmentColumns(), attachment);
}

kernel::Result<void> FileManagerAttachmentRepository::Delete(const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Removes only the link; the file's own row is not touched.
  return store::Changed((*x)->Exec(ctx, "DELETE FROM `attachments` WHERE `id` = ?", {id}));
}

kernel::Result<std::optional<Attachment>> FileManagerAttachmentRepository::GetByID(const kernel::Context& ctx,
                                                                                   const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Read as a list of at most one row because LoadFiles works on a vector.
  auto found = store::ReadAll(ctx, **x, AttachmentColumns(), "`id` = ?", {id}, "`id`", 1);
  if (!found) return std::unexpected(found.error());
  // A missing row is a success with an empty optional, not an error.
  if (found->empty()) return std::optional<Attachment>();
  if (auto loaded = LoadFiles(ctx, **x, *found); !loaded) return std::unexpected(loaded.error());
  return std::optional<Attachment>(std::move(found->front()));
}

kernel::Result<std::optional<Attachment>> FileManagerAttachmentRepository::LockByID(const kernel::Context& ctx,
                                                                                    const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // The lock is shared: several transactions can hold it on the same row at once, while a DELETE
  // from another one waits.
  return store::ReadFirst(ctx, **x, AttachmentColumns(), "`id` = ?", {id}, "LOCK IN SHARE MODE");
}

kernel::Result<std::vector<Attachment>> FileManagerAttachmentRepository::GetByIDs(const kernel::Context& ctx,
                                                                                  std::span<const Id> ids) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return ReadAttachmentsWithFiles(ctx, **x, ids);
}

kernel::Result<std::optional<Attachment>> FileManagerAttachmentRepository::GetByRefAndFile(const kernel::Context& ctx,
                                                                                           std::string_view ref_type,
                                                                                           std::string_view ref_id,
                                                                                           const Id& file_id) {
  // The type is lower-cased but the id keeps its case: " Contact " and " A1 " are searched as
  // "contact" and "A1".
  const std::string type = store::TrimLower(ref_type);
  const std::string_view id = kernel::text::TrimSpace(ref_id);
  // Checked before Db(), so a blank part answers none even without a pool.
  if (type.empty() || id.empty() || file_id.Empty()) return std::optional<Attachment>();
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadFirst(ctx, **x, AttachmentColumns(), "`ref_type` = ? AND `ref_id` = ? AND `file_id` = ?",
                          {type, id, file_id});
}

kernel::Result<Page<Attachment>> FileManagerAttachmentRepository::ListByReference(const kernel::Context& ctx,
                                                                                  const AttachmentListFilter& filter) {
  const std::string type = store::TrimLower(filter.ref_type);
  const std::string_view id = kernel::text::TrimSpace(filter.ref_id);
  if (type.empty() || id.empty()) return Page<Attachment>{};
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // The condition and params grow together: each placeholder added needs its value appended in the
  // same order.
  std::string condition = "`ref_type` = ? AND `ref_id` = ?";
  db::Params params{type, id};
  if (filter.category) {
    const std::string_view category = kernel::text::TrimSpace(*filter.category);
    if (category.empty()) {
      // Blank categories are stored as NULL, and a comparison with = never matches NULL, so this
      // case needs IS NULL and adds no parameter.
      condition += " AND `category` IS NULL";
    } else {
      condition += " AND `category` = ?";
      params.emplace_back(category);
    }
  }
  auto page =
      store::ReadPage(ctx, **x, AttachmentColumns(), condition, params, filter.sort, filter.limit, filter.offset);
  if (!page) return std::unexpected(page.error());
  // Loads files for the rows of this page only, in place, so their order stays.
  if (auto loaded = LoadFiles(ctx, **x, page->rows); !loaded) return std::unexpected(loaded.error());
  return page;
}

}  // namespace files
