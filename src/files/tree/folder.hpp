#pragma once
// What the file manager service asks of the store of its folder tree, and the
// MySQL store that answers (table file_folders).
//
// A live folder has deleted_at NULL and name slot "live"; a trashed one holds
// its own id as name slot, so it never collides with a live name. The path
// cache is "/" and the names from the top down ("/Reports/2024"). Store
// conventions as in files/file.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/handle.hpp"
#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

struct FolderMoveParams {
  Id id;
  Id target_parent_id;  // empty: the top level
  std::string target_name;
  std::string target_name_normalized;
  Id updated_by;
};

// The place a write gives a folder row, and nothing else of it.
struct FolderPlaceParams {
  Id id;
  std::optional<Id> parent_id;  // none: the parent stays
  int depth = 0;
  std::string path_cache;
  bool out_of_trash = false;  // also clears the trash columns and makes the name slot "live"
  Id updated_by;
};

class FolderRepository {
 public:
  virtual ~FolderRepository() = default;

  // Inserts the row (id assigned when empty, times filled when unset).
  virtual kernel::Result<void> Create(const kernel::Context& ctx, Folder& folder) = 0;
  // Trashes this one live row (never its children): deleted_at now, the id's
  // text as name slot, purge_at when given. No live row: ErrNotFound().
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& deleted_by,
                                      std::optional<TimePoint> purge_at) = 0;
  // The live folder, or none.
  virtual kernel::Result<std::optional<Folder>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The folder, live or trashed, or none.
  virtual kernel::Result<std::optional<Folder>> GetByIDAny(const kernel::Context& ctx, const Id& id) = 0;
  // The live folder of that parent (top level for an empty id) with the
  // normalised name, smallest id first, or none.
  virtual kernel::Result<std::optional<Folder>> GetByParentAndName(const kernel::Context& ctx, const Id& parent_id,
                                                                   std::string_view name_normalized) = 0;
  // The same read as a locking read (FOR UPDATE): the name check of a write
  // inside WithNamesLocked or WithSubtreeLocked.
  virtual kernel::Result<std::optional<Folder>> GetByParentAndNameForUpdate(const kernel::Context& ctx,
                                                                            const Id& parent_id,
                                                                            std::string_view name_normalized) = 0;
  // For a write that gives a folder a name under parent_id (a create): runs fn
  // in one transaction (a save point inside one that ctx carries) that first
  // locks the names of parent_id (the parent row FOR UPDATE, or for an empty
  // id the named lock of the top level). fn gets the transaction's context
  // and the parent row as locked, live or trashed (none for the top level or
  // a missing row); its error rolls back. The tree lock
  // (files::store::LockFolderTree) comes before the names.
  using NamesBody = std::function<kernel::Result<void>(const kernel::Context& tx, const std::optional<Folder>& parent)>;
  virtual kernel::Result<void> WithNamesLocked(const kernel::Context& ctx, const Id& parent_id,
                                               const NamesBody& fn) = 0;
  // For a write over a whole subtree that lands it under parent_id (a
  // restore), or takes it into the trash or out for good: as
  // WithNamesLocked (the tree lock, then the parent's names), and after them
  // the folder folder_id and every folder below it, top down, each row FOR
  // UPDATE. fn gets the parent as locked and the subtree, the folder first
  // and then breadth first (live children before trashed ones, each by
  // name); an empty list when no row has the id. Moves hold the tree lock
  // too, so the two run one after the other.
  using SubtreeBody = std::function<kernel::Result<void>(const kernel::Context& tx, const std::optional<Folder>& parent,
                                                         const std::vector<Folder>& subtree)>;
  virtual kernel::Result<void> WithSubtreeLocked(const kernel::Context& ctx, const Id& parent_id, const Id& folder_id,
                                                 const SubtreeBody& fn) = 0;
  // The live folders of that parent.
  virtual kernel::Result<Page<Folder>> ListByParent(const kernel::Context& ctx, const Id& parent_id,
                                                    std::string_view sort, int limit, int offset) = 0;
  // Every trashed folder.
  virtual kernel::Result<Page<Folder>> ListTrash(const kernel::Context& ctx, std::string_view sort, int limit,
                                                 int offset) = 0;
  // The trashed folders of that parent.
  virtual kernel::Result<Page<Folder>> ListTrashByParent(const kernel::Context& ctx, const Id& parent_id,
                                                         std::string_view sort, int limit, int offset) = 0;
  // Moves and/or renames a live folder with its whole subtree in one
  // transaction under the tree lock (files::store::LockFolderTree); any
  // failure leaves the tree as it was. ErrNotFound() for a missing folder or
  // target; ErrInvalidMove() for a target that is the folder or lies inside
  // its subtree; core::db::ErrDuplicatedKey() when a live sibling holds the
  // name. Gives the folder as moved.
  virtual kernel::Result<Folder> MoveSubtree(const kernel::Context& ctx, const FolderMoveParams& params) = 0;
  // Deletes a trashed row for good; the parent reference refuses while child
  // rows exist (error 1451). No trashed row: ErrNotFound().
  virtual kernel::Result<void> Purge(const kernel::Context& ctx, const Id& id) = 0;
  // Brings a trashed row back in its old place in one transaction:
  // ErrNotFound() for a missing or live row, core::db::ErrDuplicatedKey() when
  // a live sibling holds the name.
  virtual kernel::Result<void> Restore(const kernel::Context& ctx, const Id& id, const Id& restored_by) = 0;
  // Writes the place of the row (parent when given, depth, path cache, and
  // the trash columns when it comes out of the trash), updated_by and
  // updated_at; name and every other column stay as stored. No row:
  // ErrNotFound().
  virtual kernel::Result<void> Place(const kernel::Context& ctx, const FolderPlaceParams& params) = 0;
  // Saves the whole row by id; inserts it when no row has the id.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, Folder& folder) = 0;
  // Marks the live row as changed: updated_by and updated_at = at, nothing
  // else (a concurrent move or trash is never undone). No live row:
  // ErrNotFound().
  virtual kernel::Result<void> Touch(const kernel::Context& ctx, const Id& id, const Id& updated_by, TimePoint at) = 0;
};

class FileManagerFolderRepository final : public FolderRepository {
 public:
  // Without a pool every operation answers core::db::ErrInvalidDB().
  explicit FileManagerFolderRepository(std::shared_ptr<core::db::Pool> pool) : db_(std::move(pool)) {}
  explicit FileManagerFolderRepository(core::db::Handle db) : db_(std::move(db)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, Folder& folder) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& deleted_by,
                              std::optional<TimePoint> purge_at) override;
  kernel::Result<std::optional<Folder>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Folder>> GetByIDAny(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<Folder>> GetByParentAndName(const kernel::Context& ctx, const Id& parent_id,
                                                           std::string_view name_normalized) override;
  kernel::Result<std::optional<Folder>> GetByParentAndNameForUpdate(const kernel::Context& ctx, const Id& parent_id,
                                                                    std::string_view name_normalized) override;
  kernel::Result<void> WithNamesLocked(const kernel::Context& ctx, const Id& parent_id, const NamesBody& fn) override;
  kernel::Result<void> WithSubtreeLocked(const kernel::Context& ctx, const Id& parent_id, const Id& folder_id,
                                         const SubtreeBody& fn) override;
  kernel::Result<Page<Folder>> ListByParent(const kernel::Context& ctx, const Id& parent_id, std::string_view sort,
                                            int limit, int offset) override;
  kernel::Result<Page<Folder>> ListTrash(const kernel::Context& ctx, std::string_view sort, int limit,
                                         int offset) override;
  kernel::Result<Page<Folder>> ListTrashByParent(const kernel::Context& ctx, const Id& parent_id, std::string_view sort,
                                                 int limit, int offset) override;
  kernel::Result<Folder> MoveSubtree(const kernel::Context& ctx, const FolderMoveParams& params) override;
  kernel::Result<void> Purge(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> Restore(const kernel::Context& ctx, const Id& id, const Id& restored_by) override;
  kernel::Result<void> Place(const kernel::Context& ctx, const FolderPlaceParams& params) override;
  kernel::Result<void> Update(const kernel::Context& ctx, Folder& folder) override;
  kernel::Result<void> Touch(const kernel::Context& ctx, const Id& id, const Id& updated_by, TimePoint at) override;

 private:
  kernel::Result<core::db::Executor*> Db(const kernel::Context& ctx) const;
  kernel::Result<std::optional<Folder>> NameHolder(const kernel::Context& ctx, const Id& parent_id,
                                                   std::string_view name_normalized, std::string_view lock) const;

  core::db::Handle db_;
};

// The path cache of a folder named `name` below a parent with path
// `parent_path`: the parent's path trimmed of blanks and trailing "/", then
// "/" and the name; "/" and the name when the parent path is empty.
std::string FolderPathCache(std::string_view parent_path, std::string_view name);

// `path` with `old_prefix` replaced by `new_prefix` when it equals the old
// prefix or continues it with "/"; any other path (and any path for an empty
// old prefix) unchanged.
std::string ReplaceFolderPathPrefix(std::string_view path, std::string_view old_prefix, std::string_view new_prefix);

}  // namespace files
