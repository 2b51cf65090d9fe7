// The folder tree: row writes, the trash cycle of one row, reads and lists,
// and the move of a folder with its whole subtree.
#include <deque>
#include <set>

#include "files/columns.hpp"
#include "files/errors.hpp"
#include "files/tree/folder.hpp"
#include "kernel/text.hpp"

namespace files {

namespace db = core::db;
using store::FolderColumns;

namespace {

using Values = std::vector<std::pair<std::string, db::Param>>;

// "parent_id IS NULL" for the top level, else "parent_id = ?" with the id.
std::string ParentScope(const Id& parent_id, db::Params& params) {
  // In SQL a comparison with NULL matches no row, so the top level needs IS NULL. No parameter is
  // added here, which keeps placeholders and parameters in step.
  if (parent_id.Empty()) return "`parent_id` IS NULL";
  // The id goes in at the moment its placeholder is written, so callers must append their own
  // parameters in the order their text follows this condition.
  params.emplace_back(parent_id);
  return "`parent_id` = ?";
}

// Takes one parameter, the normalized name. A trashed row fails both fixed tests, since Delete
// sets deleted_at and replaces the slot, so its old name is free for another folder.
constexpr std::string_view kLiveName = "`name_normalized` = ? AND `name_slot` = 'live' AND `deleted_at` IS NULL";

// Whether `candidate` is `ancestor` or lies below it, walking parent links
// upwards over live folders. Under the tree lock no other move changes
// these links meanwhile, so two crossed moves cannot both pass this check
// and join two subtrees into a cycle; the reads are locking reads, which see
// the links as the move before this one left them. A stored cycle ends the
// walk where an id repeats.
kernel::Result<bool> IsDescendant(const kernel::Context& ctx, db::Executor& x, Id candidate, const Id& ancestor) {
  std::set<Id> seen;
  while (!candidate.Empty()) {
    // The test comes before the read, so a candidate equal to the ancestor counts as inside it.
    // With D under B under A and ancestor B, the walk reads D, steps to B and answers true.
    if (candidate == ancestor) return true;
    if (!seen.insert(candidate).second) return false;
    auto current =
        store::ReadFirst(ctx, x, FolderColumns(), "`id` = ? AND `deleted_at` IS NULL", {candidate}, "FOR UPDATE");
    if (!current) return std::unexpected(current.error());
    // A missing or trashed folder breaks the chain: nothing above it is looked at and the answer
    // is false.
    if (!*current) return false;
    // A top-level folder has an empty parent id, which ends the loop with false.
    candidate = (*current)->parent_id;
  }
  return false;
}

// Rewrites path and depth of every descendant of `root`, level by level,
// trashed ones included. A stored cycle ends the rewrite where an id repeats.
kernel::Result<void> RewriteDescendants(const kernel::Context& ctx, db::Executor& x, const Id& root,
                                        std::string_view old_prefix, std::string_view new_prefix, int depth_delta,
                                        const Id& updated_by) {
  std::deque<Id> queue{root};
  // The root counts as seen from the start, so a cycle leading back to it cannot rewrite the row
  // that MoveSubtree has already updated itself.
  std::set<Id> seen{root};
  while (!queue.empty()) {
    const Id parent = queue.front();
    queue.pop_front();
    // Locking reads: a child moved away meanwhile is no longer read here,
    // and one moved in is rewritten with the rest.
    auto children = store::ReadAll(ctx, x, FolderColumns(), "`parent_id` = ?", {parent}, {}, 0, 0, "FOR UPDATE");
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      // Skipping before the update matters: a second pass over the same row would add depth_delta
      // twice.
      if (!seen.insert(child.id).second) continue;
      // A row without a stored path keeps it empty, yet its depth is still updated and its
      // children are still visited. Otherwise, with "/a/b" becoming "/c/b", a child at "/a/b/x"
      // ends at "/c/b/x".
      const std::string path =
          child.path_cache.empty() ? std::string() : ReplaceFolderPathPrefix(child.path_cache, old_prefix, new_prefix);
      // The sum is done in int so that a negative delta works, and is held at 0 from below: depth
      // 3 with delta -2 gives 1, depth 1 with delta -2 gives 0.
      const int depth = std::max(0, static_cast<int>(child.depth) + depth_delta);
      auto done =
          db::Update(ctx, x, Folder::TableName(), {{"path_cache", path}, {"depth", depth}, {"updated_by", updated_by}},
                     "`id` = ?", {child.id});
      if (!done) return std::unexpected(done.error());
      // The same prefixes and delta serve every level, because a descendant's stored path and
      // depth stay in their old form until its own turn comes.
      queue.push_back(child.id);
    }
  }
  return {};
}

// The subtree of root_id, root first, then breadth first with each folder's
// live children before its trashed ones, each by name; every row locked (FOR
// UPDATE), top down. Empty when no row has the id. A stored cycle ends the
// walk where an id repeats.
kernel::Result<std::vector<Folder>> LockSubtree(const kernel::Context& ctx, db::Executor& x, const Id& root_id) {
  std::vector<Folder> out;
  auto root = store::ReadFirst(ctx, x, FolderColumns(), "`id` = ?", {root_id}, "FOR UPDATE");
  if (!root) return std::unexpected(root.error());
  // A missing root is a success with an empty list, so the caller has to test for it.
  if (!*root) return out;
  std::set<Id> seen{root_id};
  out.push_back(std::move(**root));
  // The result list is also the work queue: children are appended behind the rows still to be
  // expanded. The loop goes by index because push_back may reallocate the vector and would
  // invalidate iterators.
  for (std::size_t next = 0; next < out.size(); ++next) {
    // The first sort key is a condition, and false sorts before true, so live children precede
    // trashed ones. A row that is not deleted but whose slot is not 'live' is left out, together
    // with whatever lies below it.
    auto children = store::ReadAll(ctx, x, FolderColumns(),
                                   "`parent_id` = ? AND (`deleted_at` IS NOT NULL OR `name_slot` = 'live')",
                                   {out[next].id}, "`deleted_at` IS NOT NULL, `name`", 0, 0, "FOR UPDATE");
    if (!children) return std::unexpected(children.error());
    for (auto& child : *children) {
      if (seen.insert(child.id).second) out.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace

// Blanks around the parent path and its trailing slashes are dropped, so exactly one slash joins
// the parts: "/a//" and "docs" give "/a/docs", while an empty parent or "/" gives "/docs". The
// name is appended as it is.
std::string FolderPathCache(std::string_view parent_path, std::string_view name) {
  std::string_view parent = kernel::text::TrimSpace(parent_path);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent) + "/" + std::string(name);
}

std::string ReplaceFolderPathPrefix(std::string_view path, std::string_view old_prefix, std::string_view new_prefix) {
  // Without this exit an empty prefix would match any path that starts with a slash and put
  // new_prefix in front of it.
  if (old_prefix.empty()) return std::string(path);
  if (path == old_prefix) return std::string(new_prefix);
  // The character after the prefix must be a slash, so "/a/b" matches "/a/b/c" but not its sibling
  // "/a/bc". The size test comes first to keep that index within the path.
  if (path.size() > old_prefix.size() && path.starts_with(old_prefix) && path[old_prefix.size()] == '/') {
    // The remainder keeps its leading slash, so none is added between the two parts.
    return std::string(new_prefix) + std::string(path.substr(old_prefix.size()));
  }
  return std::string(path);
}

// Gives the executor that belongs to the context passed in. Code running inside a transaction body
// must therefore pass the body's own tx, not the outer ctx.
kernel::Result<db::Executor*> FileManagerFolderRepository::Db(const kernel::Context& ctx) const {
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  return &db_.Get(ctx);
}

// Fills in the caller's folder before inserting it. No name check happens here; a caller that
// needs one can hold the parent's names with WithNamesLocked and look the name up first.
kernel::Result<void> FileManagerFolderRepository::Create(const kernel::Context& ctx, Folder& folder) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  folder.BeforeCreate();
  // The name checks and ListByParent require the 'live' slot, so a row stored with a blank one
  // would appear in neither.
  if (kernel::text::TrimSpace(folder.name_slot).empty()) folder.name_slot = kNameSlotLive;
  store::StampCreated(folder);
  return store::InsertRow(ctx, **x, FolderColumns(), folder);
}

// A folder without an id is treated as new and goes through Create, so the caller's object gains
// the values filled in there.
kernel::Result<void> FileManagerFolderRepository::Update(const kernel::Context& ctx, Folder& folder) {
  if (folder.id.Empty()) return Create(ctx, folder);
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::SaveRow(ctx, **x, FolderColumns(), folder);
}

// Changes only the two update columns of a live folder. The condition is handed over twice so that
// an update which changes no values can be told from one that found no row.
kernel::Result<void> FileManagerFolderRepository::Touch(const kernel::Context& ctx, const Id& id, const Id& updated_by,
                                                        TimePoint at) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ChangedOrMatched(
      ctx, **x,
      db::Update(ctx, **x, Folder::TableName(), {{"updated_by", updated_by}, {"updated_at", at}},
                 "`id` = ? AND `deleted_at` IS NULL", {id}, false),
      Folder::TableName(), "`id` = ? AND `deleted_at` IS NULL", {id});
}

// Trashes this one row; its children are not touched. The condition on deleted_at keeps a second
// delete from overwriting who trashed the folder and when.
kernel::Result<void> FileManagerFolderRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& deleted_by,
                                                         std::optional<TimePoint> purge_at) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Taken once, so deleted_at and updated_at carry the same instant.
  const TimePoint now = db::NowUTC();
  // The slot is derived from the id, which frees the live name at once and keeps trashed folders
  // of the same name apart.
  Values set{{"deleted_at", now},
             {"deleted_by", deleted_by},
             {"updated_by", deleted_by},
             {"name_slot", store::DeletedNameSlot(id)}};
  // Without a purge time the column is left as it stands rather than set to NULL.
  if (purge_at) set.emplace_back("purge_at", *purge_at);
  set.emplace_back("updated_at", now);
  return store::Changed(
      db::Update(ctx, **x, Folder::TableName(), std::move(set), "`id` = ? AND `deleted_at` IS NULL", {id}));
}

// Works in two steps: a plain read finds out which parent's names to lock, then everything read
// there is checked again under the locks. Only this row leaves the trash, and its stored path and
// depth stay as they are.
kernel::Result<void> FileManagerFolderRepository::Restore(const kernel::Context& ctx, const Id& id,
                                                          const Id& restored_by) {
  auto found = GetByIDAny(ctx, id);
  if (!found) return std::unexpected(found.error());
  if (!*found || !(*found)->deleted_at) return kernel::Fail(db::ErrNotFound());
  // The parent's names, then the row, then the name check with a locking
  // read: of two restores into one name the second sees the first.
  const Id parent_id = (*found)->parent_id;
  return WithNamesLocked(ctx, parent_id,
                         [&](const kernel::Context& tx, const std::optional<Folder>&) -> kernel::Result<void> {
                           auto x = Db(tx);
                           if (!x) return std::unexpected(x.error());
                           // The first read held no lock, so the folder may have been restored,
                           // purged or moved since. This one holds the row until the transaction
                           // ends.
                           auto row = store::ReadFirst(tx, **x, FolderColumns(), "`id` = ?", {id}, "FOR UPDATE");
                           if (!row) return std::unexpected(row.error());
                           // A changed parent means that the names locked are those of the wrong
                           // folder, so the restore stops as if the row were not found.
                           if (!*row || !(*row)->deleted_at || (*row)->parent_id != parent_id)
                             return kernel::Fail(db::ErrNotFound());
                           // The row being restored cannot clash with itself, because it is still
                           // trashed and NameHolder looks at live rows only.
                           auto clash = NameHolder(tx, parent_id, (*row)->name_normalized, "FOR UPDATE");
                           if (!clash) return std::unexpected(clash.error());
                           if (*clash) return kernel::Fail(db::ErrDuplicatedKey());
                           return store::Changed(db::Update(tx, **x, Folder::TableName(),
                                                            {{"deleted_at", nullptr},
                                                             {"deleted_by", nullptr},
                                                             {"purge_at", nullptr},
                                                             {"updated_by", restored_by},
                                                             {"name_slot", kNameSlotLive}},
                                                            "`id` = ? AND `deleted_at` IS NOT NULL", {id}));
                         });
}

// Writes position values already worked out by the caller and computes or checks nothing itself.
// The condition is the id alone, so a trashed row can be placed too.
kernel::Result<void> FileManagerFolderRepository::Place(const kernel::Context& ctx, const FolderPlaceParams& params) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  Values set{{"depth", params.depth}, {"path_cache", params.path_cache}, {"updated_by", params.updated_by}};
  // An unset parent leaves the folder where it is; only depth and path are then rewritten.
  if (params.parent_id) set.emplace_back("parent_id", *params.parent_id);
  // Clears the same trash columns as Restore and puts the slot back to 'live', so the folder holds
  // its name again. A clash has to be ruled out beforehand.
  if (params.out_of_trash) {
    for (const char* column : {"deleted_at", "deleted_by", "purge_at"}) set.emplace_back(column, nullptr);
    set.emplace_back("name_slot", kNameSlotLive);
  }
  set.emplace_back("updated_at", db::NowUTC());
  return store::ChangedOrMatched(
      ctx, **x, db::Update(ctx, **x, Folder::TableName(), std::move(set), "`id` = ?", {params.id}, false),
      Folder::TableName(), "`id` = ?", {params.id});
}

// Runs fn in a transaction that holds the tree lock and then the parent's names. MoveSubtree locks
// in the same order; taking them the other way round could make two writers wait for each other.
// fn has to use the tx it is given for its reads and writes.
kernel::Result<void> FileManagerFolderRepository::WithNamesLocked(const kernel::Context& ctx, const Id& parent_id,
                                                                  const NamesBody& fn) {
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  return db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto& x = in.Get(tx);
    if (auto tree = store::LockFolderTree(tx, x); !tree) return tree;
    auto parent = store::LockFolderNames(tx, x, parent_id);
    if (!parent) return std::unexpected(parent.error());
    return fn(tx, *parent);
  });
}

// Runs fn with the parent and the locked rows of the subtree, root first. fn is called even when
// no row has folder_id, so it must handle an empty list.
kernel::Result<void> FileManagerFolderRepository::WithSubtreeLocked(const kernel::Context& ctx, const Id& parent_id,
                                                                    const Id& folder_id, const SubtreeBody& fn) {
  // The tree and the parent's names as for any folder write, then the
  // subtree from the top.
  return WithNamesLocked(ctx, parent_id,
                         [&](const kernel::Context& tx, const std::optional<Folder>& parent) -> kernel::Result<void> {
                           auto x = Db(tx);
                           if (!x) return std::unexpected(x.error());
                           auto subtree = LockSubtree(tx, **x, folder_id);
                           if (!subtree) return std::unexpected(subtree.error());
                           return fn(tx, parent, *subtree);
                         });
}

// Removes a row for good, but only from the trash: a live folder does not match the condition and
// stays.
kernel::Result<void> FileManagerFolderRepository::Purge(const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::Changed(
      (*x)->Exec(ctx, "DELETE FROM `file_folders` WHERE `id` = ? AND `deleted_at` IS NOT NULL", {id}));
}

// A trashed folder reads as absent here. Absence is an empty optional, while an error means that
// the read itself failed.
kernel::Result<std::optional<Folder>> FileManagerFolderRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadFirst(ctx, **x, FolderColumns(), "`id` = ? AND `deleted_at` IS NULL", {id});
}

// Sees live and trashed rows alike, which Restore needs to find its folder; callers must look at
// deleted_at themselves.
kernel::Result<std::optional<Folder>> FileManagerFolderRepository::GetByIDAny(const kernel::Context& ctx,
                                                                              const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadFirst(ctx, **x, FolderColumns(), "`id` = ?", {id});
}

// A plain read without a lock, so the name may be taken right after the answer. Use the ForUpdate
// variant when a write depends on it.
kernel::Result<std::optional<Folder>> FileManagerFolderRepository::GetByParentAndName(
    const kernel::Context& ctx, const Id& parent_id, std::string_view name_normalized) {
  return NameHolder(ctx, parent_id, name_normalized, {});
}

// The lock lasts only as long as the surrounding transaction, so this belongs in a body such as
// the one run by WithNamesLocked.
kernel::Result<std::optional<Folder>> FileManagerFolderRepository::GetByParentAndNameForUpdate(
    const kernel::Context& ctx, const Id& parent_id, std::string_view name_normalized) {
  return NameHolder(ctx, parent_id, name_normalized, "FOR UPDATE");
}

kernel::Result<std::optional<Folder>> FileManagerFolderRepository::NameHolder(const kernel::Context& ctx,
                                                                              const Id& parent_id,
                                                                              std::string_view name_normalized,
                                                                              std::string_view lock) const {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  db::Params params;
  // ParentScope adds the parent id first when there is one, so the name has to be appended after
  // it to meet its own placeholder.
  std::string condition = ParentScope(parent_id, params) + " AND " + std::string(kLiveName);
  params.emplace_back(name_normalized);
  return store::ReadFirst(ctx, **x, FolderColumns(), condition, std::move(params), lock);
}

kernel::Result<Page<Folder>> FileManagerFolderRepository::ListByParent(const kernel::Context& ctx, const Id& parent_id,
                                                                       std::string_view sort, int limit, int offset) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  db::Params params;
  // The fixed tests hold no placeholders, so the parent id is the sole parameter wherever it
  // stands in the text.
  std::string condition = "`deleted_at` IS NULL AND `name_slot` = 'live' AND " + ParentScope(parent_id, params);
  return store::ReadPage(ctx, **x, FolderColumns(), condition, params, sort, limit, offset);
}

// Covers trashed folders at every level, including those whose parent is trashed as well.
kernel::Result<Page<Folder>> FileManagerFolderRepository::ListTrash(const kernel::Context& ctx, std::string_view sort,
                                                                    int limit, int offset) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadPage(ctx, **x, FolderColumns(), "`deleted_at` IS NOT NULL", {}, sort, limit, offset);
}

// Works because Delete leaves parent_id alone, so a trashed folder is still found under its old
// parent. An empty parent_id selects only the trashed top-level folders, not the whole trash.
kernel::Result<Page<Folder>> FileManagerFolderRepository::ListTrashByParent(const kernel::Context& ctx,
                                                                            const Id& parent_id, std::string_view sort,
                                                                            int limit, int offset) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  db::Params params;
  std::string condition = "`deleted_at` IS NOT NULL AND " + ParentScope(parent_id, params);
  return store::ReadPage(ctx, **x, FolderColumns(), condition, params, sort, limit, offset);
}

// Moves, renames or does both in one transaction: lock, check the target, check the name, write
// the folder, then rewrite what lies below it. The folder returned is built from the row read and
// the values written, not read again.
kernel::Result<Folder> FileManagerFolderRepository::MoveSubtree(const kernel::Context& ctx,
                                                                const FolderMoveParams& params) {
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  std::optional<Folder> result;
  auto done = db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto& x = in.Get(tx);
    // The tree first: a competing move, or a subtree's trip into the trash
    // or out of it, waits here holding nothing. Then the target's names and
    // the folder, and the names stay as checked below until the end.
    if (auto tree = store::LockFolderTree(tx, x); !tree) return tree;
    auto target = store::LockFolderNames(tx, x, params.target_parent_id);
    if (!target) return std::unexpected(target.error());
    auto found =
        store::ReadFirst(tx, x, FolderColumns(), "`id` = ? AND `deleted_at` IS NULL", {params.id}, "FOR UPDATE");
    if (!found) return std::unexpected(found.error());
    if (!*found) return kernel::Fail(db::ErrNotFound());
    Folder folder = std::move(**found);

    // These defaults serve a move to the top level: depth 0 and an empty parent path, so "docs"
    // gets the path "/docs".
    int depth = 0;
    std::string parent_path;
    // Checked apart from the walk below and before the target's state, so a folder moved into
    // itself is always an invalid move.
    if (params.target_parent_id == folder.id) return kernel::Fail(ErrInvalidMove());
    if (!params.target_parent_id.Empty()) {
      if (!*target || (*target)->deleted_at) return kernel::Fail(db::ErrNotFound());
      // Without this check a folder could be hung below its own descendant, which would cut the
      // whole branch off from the top level.
      auto inside = IsDescendant(tx, x, params.target_parent_id, folder.id);
      if (!inside) return std::unexpected(inside.error());
      if (*inside) return kernel::Fail(ErrInvalidMove());
      depth = (*target)->depth + 1;
      parent_path = (*target)->path_cache;
    }

    db::Params clash_params;
    // The folder itself is excluded because it may already hold the target name under the same
    // parent, as when only the spelling changes and the normalized name stays equal.
    std::string clash =
        ParentScope(params.target_parent_id, clash_params) + " AND " + std::string(kLiveName) + " AND `id` <> ?";
    // Parameter order follows the text: parent id if any, then name, then the excluded id.
    clash_params.emplace_back(params.target_name_normalized);
    clash_params.emplace_back(folder.id);
    auto holder = store::ReadFirst(tx, x, FolderColumns(), clash, std::move(clash_params), "FOR UPDATE");
    if (!holder) return std::unexpected(holder.error());
    if (*holder) return kernel::Fail(db::ErrDuplicatedKey());

    const std::string path = FolderPathCache(parent_path, params.target_name);
    auto updated = db::Update(tx, x, Folder::TableName(),
                              {{"parent_id", params.target_parent_id},
                               {"name", params.target_name},
                               {"name_normalized", params.target_name_normalized},
                               {"depth", depth},
                               {"path_cache", path},
                               {"updated_by", params.updated_by}},
                              "`id` = ? AND `deleted_at` IS NULL", {folder.id});
    // Moving a folder to where it already is may change no values, so a row that merely matches
    // must also pass.
    if (auto ok = store::ChangedOrMatched(tx, x, updated, Folder::TableName(), "`id` = ? AND `deleted_at` IS NULL",
                                          {folder.id});
        !ok) {
      return std::unexpected(ok.error());
    }
    // A move that alters neither path nor depth leaves every descendant's values correct, so the
    // walk over the subtree is spared.
    if (path != folder.path_cache || depth != folder.depth) {
      // Uses the old path and depth still held in folder, so it must run before the assignments
      // below. Moving "/a/b" (depth 1) under "/x/y" (depth 1) gives "/x/y/b", depth 2 and delta 1;
      // a child "/a/b/c" goes from depth 2 to 3 at "/x/y/b/c".
      auto rewritten =
          RewriteDescendants(tx, x, folder.id, folder.path_cache, path, depth - folder.depth, params.updated_by);
      if (!rewritten) return std::unexpected(rewritten.error());
    }
    folder.parent_id = params.target_parent_id;
    folder.name = params.target_name;
    folder.name_normalized = params.target_name_normalized;
    folder.depth = static_cast<std::uint16_t>(depth);
    folder.path_cache = path;
    folder.updated_by = params.updated_by;
    result = std::move(folder);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // The body sets result just before its only successful return, so it holds a folder once done
  // has passed.
  return std::move(*result);
}

}  // namespace files
