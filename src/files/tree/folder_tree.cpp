// The folder tree: creating and moving folders, the explorer listing with the
// merged root view, the folder reads and lists, and the trash cycle of a
// whole subtree.
#include <algorithm>
#include <deque>
#include <set>

#include "core/db/db.hpp"
#include "files/errors.hpp"
#include "files/file_manager_service.hpp"
#include "files/tree/sort_rules.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

// Keeps folder rows consistent: each carries its parent's id, its depth and a cached path, and
// creating or restoring a folder has to set the three together. Both of these, and the trashing of
// a subtree, do their work in a callback under the store's locks, where rows read earlier are
// checked again. A move is checked here on plain reads and then left to the folder store. The
// single-folder reads and the top-level listings leave out the hidden system root. The helpers at
// the end walk a subtree and gather its files, for the trash and for the final removal.
constexpr std::string_view kByName = "name ASC";

// The store's error for a missing row. Callers either turn it into the service's own not-found
// error or, within a subtree, pass over it so that one row does not stop the rest.
bool IsNotFound(const kernel::Error& err) { return err.Is(core::db::ErrNotFound()); }

// None for the hidden root, which no folder read shows.
kernel::Result<std::optional<Folder>> HideRoot(kernel::Result<std::optional<Folder>> found) {
  // An error or an empty result falls through unchanged. A found root becomes an empty optional
  // and not an error, the same answer as for an unknown id.
  if (found && *found && isSystemRootFolder(&**found)) return std::optional<Folder>();
  return found;
}

// Deepest first (deepest = true) or shallowest first, keeping the order of
// folders of one depth.
void SortByDepth(std::vector<Folder>& folders, bool deepest) {
  // Depths are compared strictly, so equal ones count as ties: with deepest = true, depths 1, 3,
  // 2, 3 become 3, 3, 2, 1.
  std::stable_sort(folders.begin(), folders.end(),
                   [deepest](const Folder& a, const Folder& b) { return deepest ? a.depth > b.depth : a.depth < b.depth; });
}

}  // namespace

// Creates a folder under params.parent_id, or at the top level when that id is empty. What depends
// on the name alone is prepared before the lock; what depends on other rows is worked out inside
// the callback.
kernel::Result<Folder> FileManagerService::CreateFolderNode(const kernel::Context& ctx,
                                                            const CreateFolderParams& params) {
  // A name the normalizer rejects ends the call before any lock is taken. The result holds the
  // name itself and the normalized form by which siblings are searched below.
  auto name = normalizeFolderName(params.name);
  if (!name) return std::unexpected(name.error());
  Folder folder;
  folder.name = name->name;
  folder.name_normalized = name->normalized;
  folder.name_slot = std::string(kNameSlotLive);
  folder.created_by = params.actor_id;
  folder.updated_by = params.actor_id;
  // The parent's names are locked before the parent and the name are
  // checked: of two creations of one name the second sees the first.
  auto created = folders_->WithNamesLocked(
      ctx, params.parent_id,
      [&](const kernel::Context& tx, const std::optional<Folder>& parent) -> kernel::Result<void> {
        // An empty parent id means the top level: no parent row is needed, and the folder keeps
        // the parent id and depth of a fresh Folder.
        if (!params.parent_id.Empty()) {
          // A trashed parent counts as missing, so that no live folder is created beneath a
          // trashed one.
          if (!parent || parent->deleted_at) return kernel::Fail(ErrFolderNotFound());
          folder.parent_id = parent->id;
          // One level below the parent: a parent at depth 2 gives a child at depth 3. Depth and
          // path are derived from the parent row handed to the callback, not from an earlier read
          // that a move could have made stale.
          folder.depth = static_cast<std::uint16_t>(parent->depth + 1);
          folder.path_cache = FolderPathCache(parent->path_cache, folder.name);
        } else {
          folder.path_cache = FolderPathCache("", folder.name);
        }
        // Any row found is a clash, since the new folder has no row of its own yet; a restore has
        // to tell the two apart.
        auto sibling = folders_->GetByParentAndNameForUpdate(tx, folder.parent_id, folder.name_normalized);
        if (!sibling) return std::unexpected(sibling.error());
        if (*sibling) return kernel::Fail(ErrDuplicateName());
        if (auto made = folders_->Create(tx, folder); !made) return made;
        // The row as stored (its times), read in the same transaction: a
        // failed read undoes the create.
        auto read = folders_->GetByID(tx, folder.id);
        if (!read) return std::unexpected(read.error());
        // If the read finds no row, the folder keeps the values built above and the create still
        // succeeds.
        if (*read) folder = std::move(**read);
        return {};
      });
  // The callback fills folder through its capture by reference, so it is returned only once the
  // whole transaction has succeeded.
  if (!created) return std::unexpected(created.error());
  return folder;
}

// Moves a folder, renames it, or does both; what the parameters leave out keeps its present value.
// The checks here sort out the plain cases with their own errors, and MoveSubtree then does the
// actual change.
kernel::Result<Folder> FileManagerService::MoveFolderNode(const kernel::Context& ctx, const Id& folder_id,
                                                          const MoveFolderParams& params) {
  // This read also returns trashed rows, so a folder in the trash can be refused with a reason
  // instead of as not found.
  auto found = folders_->GetByIDAny(ctx, folder_id);
  if (!found) return std::unexpected(found.error());
  // Moving or renaming the hidden root would turn it into a visible folder
  // and leave the service to make a second one: it is not there to move.
  if (!*found || isSystemRootFolder(&**found)) return std::unexpected(ErrFolderNotFound());
  const Folder& folder = **found;
  if (folder.deleted_at) return std::unexpected(WrapDetail(ErrInvalidMove(), "folder in trash cannot be moved"));

  std::string name = folder.name;
  std::string normalized = folder.name_normalized;
  // The name and its normalized form change together; with only one replaced, the row would be
  // searched under a name it does not bear.
  if (params.name) {
    auto n = normalizeFolderName(*params.name);
    if (!n) return std::unexpected(n.error());
    name = std::move(n->name);
    normalized = std::move(n->normalized);
  }
  Id parent = folder.parent_id;
  // Tells two meanings of an empty parent_id apart: not provided keeps the present parent,
  // provided but empty moves the folder to the top level.
  if (params.parent_provided) {
    parent = params.parent_id;
    if (!parent.Empty()) {
      auto destination = folders_->GetByIDAny(ctx, parent);
      if (!destination) return std::unexpected(destination.error());
      if (!*destination) return std::unexpected(ErrFolderNotFound());
      if ((*destination)->deleted_at) {
        return std::unexpected(WrapDetail(ErrInvalidMove(), "destination folder in trash cannot be used"));
      }
    }
  }
  // The store gets the full target even where nothing changes: a plain rename passes the present
  // parent, a plain move the present name.
  auto moved = folders_->MoveSubtree(ctx, {.id = folder.id,
                                           .target_parent_id = parent,
                                           .target_name = name,
                                           .target_name_normalized = normalized,
                                           .updated_by = params.actor_id});
  // Known store errors are translated and others go out as they are. No sibling is searched in
  // this method, so a name already taken shows up as the store's duplicate key.
  if (!moved) {
    if (IsNotFound(moved.error())) return std::unexpected(ErrFolderNotFound());
    if (moved.error().Is(core::db::ErrDuplicatedKey())) return std::unexpected(ErrDuplicateName());
    // A fresh ErrInvalidMove goes out, without whatever detail the store's error carried.
    if (moved.error().Is(ErrInvalidMove())) return std::unexpected(ErrInvalidMove());
    return std::unexpected(moved.error());
  }
  return std::move(*moved);
}

// Lists the folders and files directly under one folder. An empty parent id gives the merged root
// view: folders stored without a parent, folders stored inside the hidden root, and the hidden
// root's files.
kernel::Result<FolderNodes> FileManagerService::ListNodesByParent(const kernel::Context& ctx, const Id& parent_id) {
  FolderNodes out;
  if (!parent_id.Empty()) {
    auto parent = folders_->GetByID(ctx, parent_id);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::unexpected(ErrFolderNotFound());
    auto folders = folders_->ListByParent(ctx, parent_id, kByName, 0, 0);
    if (!folders) return std::unexpected(folders.error());
    auto files = files_->ListByFolder(ctx, parent_id, kByName, 0, 0);
    if (!files) return std::unexpected(files.error());
    out.folders = std::move(folders->rows);
    out.files = std::move(files->rows);
    return out;
  }

  // A listing writes nothing: before its first use there is no hidden root,
  // and nothing in it.
  auto root = FindSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  auto top = folders_->ListByParent(ctx, Id(), kByName, 0, 0);
  if (!top) return std::unexpected(top.error());
  // Without a hidden root there is no second list to merge, so the top-level folders keep the
  // store's order and the files stay empty.
  if (!*root) {
    for (auto& folder : top->rows) {
      if (!isSystemRootFolder(&folder)) out.folders.push_back(std::move(folder));
    }
    return out;
  }
  auto inner = folders_->ListByParent(ctx, (*root)->id, kByName, 0, 0);
  if (!inner) return std::unexpected(inner.error());
  // Starts with the root's own id, so the root is not listed, and then lets each folder id in once
  // even if it turns up in both lists.
  std::set<Id> taken{(*root)->id};
  for (auto* list : {&top->rows, &inner->rows}) {
    for (auto& folder : *list) {
      if (isSystemRootFolder(&folder) || !taken.insert(folder.id).second) continue;
      out.folders.push_back(std::move(folder));
    }
  }
  // Each list came sorted by name, but one after the other they are not: "apple", "pear" followed
  // by "Fig" has to become "apple", "Fig", "pear". Names are compared trimmed and in lower case;
  // where they are equal that way, top-level folders stay ahead of those from the hidden root.
  std::stable_sort(out.folders.begin(), out.folders.end(), [](const Folder& a, const Folder& b) {
    return kernel::text::ToLowerUnicode(TrimSpace(a.name)) < kernel::text::ToLowerUnicode(TrimSpace(b.name));
  });
  auto files = files_->ListByFolder(ctx, (*root)->id, kByName, 0, 0);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(files->rows);
  return out;
}

// Stores the row as the caller built it. This method does not normalize the name, look at the
// parent or siblings, or work out depth and path as CreateFolderNode does, so these must already
// be right.
kernel::Result<void> FileManagerService::CreateFolder(const kernel::Context& ctx, Folder& folder) {
  return folders_->Create(ctx, folder);
}

// Passes the row to the store with no checks of its own. To change a name or parent together with
// the rows below, go through MoveFolderNode.
kernel::Result<void> FileManagerService::UpdateFolder(const kernel::Context& ctx, Folder& folder) {
  return folders_->Update(ctx, folder);
}

kernel::Result<std::optional<Folder>> FileManagerService::GetFolderByID(const kernel::Context& ctx, const Id& id) {
  return HideRoot(folders_->GetByID(ctx, id));
}

kernel::Result<std::optional<Folder>> FileManagerService::GetFolderByIDAny(const kernel::Context& ctx, const Id& id) {
  return HideRoot(folders_->GetByIDAny(ctx, id));
}

// The name goes to the store as given, so the caller must have normalized it, as CreateFolderNode
// does before its own search.
kernel::Result<std::optional<Folder>> FileManagerService::GetFolderByParentAndName(const kernel::Context& ctx,
                                                                                   const Id& parent_id,
                                                                                   std::string_view name_normalized) {
  return HideRoot(folders_->GetByParentAndName(ctx, parent_id, name_normalized));
}

kernel::Result<Page<Folder>> FileManagerService::ListFoldersByParent(const kernel::Context& ctx, const Id& parent_id,
                                                                     std::string_view sort, int limit, int offset) {
  auto page = folders_->ListByParent(ctx, parent_id, FolderOrder(sort), limit, offset);
  // An error goes out unchanged, and so does a page of a real folder's children; only a top-level
  // page is searched for the hidden root.
  if (!page || !parent_id.Empty()) return page;
  const auto before = page->rows.size();
  std::erase_if(page->rows, [](const Folder& f) { return isSystemRootFolder(&f); });
  const auto removed = static_cast<std::int64_t>(before - page->rows.size());
  if (page->total > removed) page->total -= removed;
  return page;
}

// Trashes a folder with its live files and subfolders. The purge time is settled once, before the
// lock, so all rows trashed by this call share it and fall due together.
kernel::Result<void> FileManagerService::DeleteFolder(const kernel::Context& ctx, const Id& folder_id, const Id& actor,
                                                      std::optional<TimePoint> purge_at) {
  if (!purge_at) purge_at = defaultTrashPurgeAt(core::db::NowUTC());
  auto folder = folders_->GetByID(ctx, folder_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder || isSystemRootFolder(&**folder)) return std::unexpected(ErrFolderNotFound());
  // The subtree is locked from the top and trashed in one transaction: a
  // move or restore inside it waits, and a failure leaves it as it was.
  return folders_->WithSubtreeLocked(ctx, (*folder)->parent_id, folder_id,
                                     [&](const kernel::Context& tx, const std::optional<Folder>&,
                                         const std::vector<Folder>& locked) -> kernel::Result<void> {
                                       // The first locked row is the folder itself. It may have
                                       // been removed or trashed since the read above, so the
                                       // locked state decides.
                                       if (locked.empty() || locked.front().deleted_at)
                                         return kernel::Fail(ErrFolderNotFound());
                                       // A copy, because the locked rows are const and have to be
                                       // sorted below.
                                       std::vector<Folder> subtree = locked;
                                       auto files = listActiveFilesByFolders(tx, subtree);
                                       if (!files) return std::unexpected(files.error());
                                       // Only "ready" files go to the trash; the store leaves the others live.
                                       for (const auto& file : *files) {
                                         auto trashed = files_->Delete(tx, file.id, actor, purge_at);
                                         // A not-found is passed over so that one file does not
                                         // stop the rest; any other error leaves the callback and
                                         // fails the whole delete.
                                         if (!trashed && !IsNotFound(trashed.error())) return trashed;
                                       }
                                       // Children go before their parents, so no step leaves a
                                       // live folder under a trashed one: a chain of depths 1, 2,
                                       // 3 is trashed as 3, 2, 1.
                                       SortByDepth(subtree, true);
                                       for (const auto& f : subtree) {
                                         // A subfolder trashed earlier on its own keeps its own
                                         // deletion and purge times.
                                         if (f.deleted_at) continue;
                                         auto trashed = folders_->Delete(tx, f.id, actor, purge_at);
                                         if (!trashed && !IsNotFound(trashed.error())) return trashed;
                                       }
                                       return {};
                                     });
}

// Takes a folder and its subtree out of the trash, back to the former parent, with depth and paths
// worked out anew because that parent may have moved meanwhile. The two unnamed parameters are
// ignored: the row decides the place, not the caller.
kernel::Result<void> FileManagerService::RestoreFolder(const kernel::Context& ctx, const Id& folder_id, const Id&, bool,
                                                       const Id& actor) {
  // A folder trashed, restored, moved and trashed again since the first read
  // has another former parent: the restore starts over from it.
  constexpr int kAttempts = 3;
  // An attempt ends in success, in an error or with moved set; only the last goes round again.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto found = folders_->GetByIDAny(ctx, folder_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(ErrFolderNotFound());
    // A copy kept for the whole attempt: its parent_id is what the locked row is compared with.
    const Folder folder = **found;
    if (!folder.deleted_at) return std::unexpected(ErrFolderNotInTrash());
    if (isSystemRootFolder(&folder)) return std::unexpected(ErrFolderNotFound());

    // Where it lands: its regular parent, or the top level when it had none
    // or sat in the hidden root. The hidden root never moves or goes to the
    // trash, so that choice holds; the parent itself is checked again below,
    // under its lock.
    Id parent_id;
    if (!folder.parent_id.Empty()) {
      if (folder.parent_id == folder.id) return std::unexpected(ErrInvalidMove());
      auto parent = folders_->GetByID(ctx, folder.parent_id);
      if (!parent) return std::unexpected(parent.error());
      // The former parent has to be there; a folder whose parent is gone is refused, not put at
      // the top level instead.
      if (!*parent) return std::unexpected(ErrFolderNotFound());
      // For the hidden root parent_id stays empty, so a folder that sat inside it comes back
      // without a parent. The merged root view shows both kinds side by side.
      if (!isSystemRootFolder(&**parent)) parent_id = (*parent)->id;
    }

    bool moved = false;
    auto done = folders_->WithSubtreeLocked(
        ctx, parent_id, folder.id,
        [&](const kernel::Context& tx, const std::optional<Folder>& parent,
            const std::vector<Folder>& subtree) -> kernel::Result<void> {
          if (subtree.empty()) return kernel::Fail(ErrFolderNotFound());
          const Folder& root = subtree.front();
          if (!root.deleted_at) return kernel::Fail(ErrFolderNotInTrash());
          // The lock was taken for the parent read earlier. If the row now names another one, the
          // wrong parent is locked, so the callback ends without a write and the loop reads again.
          if (root.parent_id != folder.parent_id) {
            moved = true;
            return {};
          }
          int depth = 0;
          std::string parent_path;
          if (!parent_id.Empty()) {
            if (!parent || parent->deleted_at) return kernel::Fail(ErrFolderNotFound());
            depth = parent->depth + 1;
            parent_path = parent->path_cache;
          }
          // Searched under the target parent, which differs from the row's own parent_id when the
          // folder sat in the hidden root.
          auto clash = folders_->GetByParentAndNameForUpdate(tx, parent_id, root.name_normalized);
          if (!clash) return std::unexpected(clash.error());
          // The folder's own row already exists and may be the one found; only another folder of
          // that name is a clash.
          if (*clash && (*clash)->id != root.id) return kernel::Fail(ErrDuplicateName());

          // The prefix to replace in the cached paths of the descendants. A row with a blank path
          // falls back to the path it would have at the top level.
          std::string old_root(TrimSpace(root.path_cache));
          if (old_root.empty()) old_root = FolderPathCache("", root.name);
          const std::string new_root = FolderPathCache(parent_path, root.name);
          // Only the place and the trash columns are written, from the rows
          // as locked: what else changed in the subtree meanwhile stays.
          for (const auto& f : subtree) {
            // The trash flag is set row by row: a subfolder trashed before the root comes back as
            // well, while a live one only gets its new place.
            FolderPlaceParams place{.id = f.id, .out_of_trash = f.deleted_at.has_value(), .updated_by = actor};
            if (f.id == root.id) {
              place.parent_id = parent_id;
              place.depth = depth;
              place.path_cache = new_root;
            } else {
              // A descendant keeps its distance from the root: root at depth 2, f at 4 and a new
              // root depth of 1 give 1 + (4 - 2) = 3. Its parent_id is left unset, since its
              // parent moves along with it. The max holds the result at 0 or more.
              place.depth = std::max(0, depth + (static_cast<int>(f.depth) - root.depth));
              place.path_cache = ReplaceFolderPathPrefix(f.path_cache, old_root, new_root);
            }
            if (auto placed = folders_->Place(tx, place); !placed) return placed;
          }
          // Files follow once all folders have their place; a failure here still fails the whole
          // restore, folders included.
          for (const auto& f : subtree) {
            if (auto restored = files_->RestoreTrashedInFolder(tx, f.id, actor); !restored) return restored;
          }
          return {};
        });
    if (!done) return done;
    if (!moved) return {};
  }
  // Three attempts in a row found the parent changed, and the restore gives up without having
  // written anything.
  return std::unexpected(ErrFolderNotFound());
}

// Collects a folder and everything below it, live and trashed, breadth first: the root leads, and
// each folder comes after the one it was found under. An unknown root gives an empty list, not an
// error. No lock is taken here.
kernel::Result<std::vector<Folder>> FileManagerService::collectFolderSubtreeAny(const kernel::Context& ctx,
                                                                                const Id& root_id) {
  auto root = folders_->GetByIDAny(ctx, root_id);
  if (!root) return std::unexpected(root.error());
  std::vector<Folder> out;
  if (!*root) return out;
  // Without the seen ids, a loop in the parent links would keep the queue filled for ever, and a
  // folder trashed between the two queries below could be collected twice.
  std::set<Id> seen{(*root)->id};
  std::deque<Id> queue{(*root)->id};
  out.push_back(std::move(**root));
  while (!queue.empty()) {
    const Id parent = queue.front();
    queue.pop_front();
    auto live = folders_->ListByParent(ctx, parent, kByName, 0, 0);
    if (!live) return std::unexpected(live.error());
    auto trashed = folders_->ListTrashByParent(ctx, parent, kByName, 0, 0);
    if (!trashed) return std::unexpected(trashed.error());
    for (auto* list : {&live->rows, &trashed->rows}) {
      for (auto& child : *list) {
        if (!seen.insert(child.id).second) continue;
        queue.push_back(child.id);
        out.push_back(std::move(child));
      }
    }
  }
  return out;
}

// Gathers the files that lie directly in the given folders. Subfolders are not followed, so
// callers pass the whole subtree. One failed query fails the whole call, with no partial list.
kernel::Result<std::vector<File>> FileManagerService::listActiveFilesByFolders(const kernel::Context& ctx,
                                                                              const std::vector<Folder>& folders) {
  std::vector<File> out;
  for (const auto& folder : folders) {
    auto page = files_->ListByFolder(ctx, folder.id, kByName, 0, 0);
    if (!page) return std::unexpected(page.error());
    std::move(page->rows.begin(), page->rows.end(), std::back_inserter(out));
  }
  return out;
}

kernel::Result<std::vector<File>> FileManagerService::listTrashedFilesByFolders(const kernel::Context& ctx,
                                                                               const std::vector<Folder>& folders) {
  std::vector<File> out;
  for (const auto& folder : folders) {
    if (folder.id.Empty()) continue;  // an empty id would list every folder's trash
    auto page = files_->ListTrashByFolder(ctx, folder.id, kByName, 0, 0);
    if (!page) return std::unexpected(page.error());
    std::move(page->rows.begin(), page->rows.end(), std::back_inserter(out));
  }
  return out;
}

// Joins live and trashed files, each id once, for the folder purge, which has to remove both
// kinds.
kernel::Result<std::vector<File>> FileManagerService::listAllFilesByFolders(const kernel::Context& ctx,
                                                                           const std::vector<Folder>& folders) {
  auto active = listActiveFilesByFolders(ctx, folders);
  if (!active) return active;
  auto trashed = listTrashedFilesByFolders(ctx, folders);
  if (!trashed) return trashed;
  // The lists come from separate queries, so a file trashed between them could be in both; the
  // first copy, from the live list, is kept.
  std::set<Id> seen;
  std::vector<File> out;
  for (auto* list : {&*active, &*trashed}) {
    for (auto& file : *list) {
      if (seen.insert(file.id).second) out.push_back(std::move(file));
    }
  }
  return out;
}

}  // namespace files
