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

constexpr std::string_view kByName = "name ASC";

bool IsNotFound(const kernel::Error& err) { return err.Is(core::db::ErrNotFound()); }

// None for the hidden root, which no folder read shows.
kernel::Result<std::optional<Folder>> HideRoot(kernel::Result<std::optional<Folder>> found) {
  if (found && *found && isSystemRootFolder(&**found)) return std::optional<Folder>();
  return found;
}

// Deepest first (deepest = true) or shallowest first, keeping the order of
// folders of one depth.
void SortByDepth(std::vector<Folder>& folders, bool deepest) {
  std::stable_sort(folders.begin(), folders.end(),
                   [deepest](const Folder& a, const Folder& b) { return deepest ? a.depth > b.depth : a.depth < b.depth; });
}

}  // namespace

kernel::Result<Folder> FileManagerService::CreateFolderNode(const kernel::Context& ctx,
                                                            const CreateFolderParams& params) {
  auto name = normalizeFolderName(params.name);
  if (!name) return std::unexpected(name.error());
  Folder folder;
  folder.name = name->name;
  folder.name_normalized = name->normalized;
  if (!params.parent_id.Empty()) {
    auto parent = folders_->GetByID(ctx, params.parent_id);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::unexpected(ErrFolderNotFound());
    folder.parent_id = (*parent)->id;
    folder.depth = static_cast<std::uint16_t>((*parent)->depth + 1);
    folder.path_cache = FolderPathCache((*parent)->path_cache, folder.name);
  } else {
    folder.path_cache = FolderPathCache("", folder.name);
  }
  auto sibling = folders_->GetByParentAndName(ctx, folder.parent_id, folder.name_normalized);
  if (!sibling) return std::unexpected(sibling.error());
  if (*sibling) return std::unexpected(ErrDuplicateName());

  folder.name_slot = std::string(kNameSlotLive);
  folder.created_by = params.actor_id;
  folder.updated_by = params.actor_id;
  if (auto created = folders_->Create(ctx, folder); !created) return std::unexpected(created.error());
  auto read = folders_->GetByID(ctx, folder.id);
  if (read && *read) return std::move(**read);
  return folder;
}

kernel::Result<Folder> FileManagerService::MoveFolderNode(const kernel::Context& ctx, const Id& folder_id,
                                                          const MoveFolderParams& params) {
  auto found = folders_->GetByIDAny(ctx, folder_id);
  if (!found) return std::unexpected(found.error());
  // Moving or renaming the hidden root would turn it into a visible folder
  // and leave the service to make a second one: it is not there to move.
  if (!*found || isSystemRootFolder(&**found)) return std::unexpected(ErrFolderNotFound());
  const Folder& folder = **found;
  if (folder.deleted_at) return std::unexpected(WrapDetail(ErrInvalidMove(), "folder in trash cannot be moved"));

  std::string name = folder.name;
  std::string normalized = folder.name_normalized;
  if (params.name) {
    auto n = normalizeFolderName(*params.name);
    if (!n) return std::unexpected(n.error());
    name = std::move(n->name);
    normalized = std::move(n->normalized);
  }
  Id parent = folder.parent_id;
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
  auto moved = folders_->MoveSubtree(ctx, {.id = folder.id,
                                           .target_parent_id = parent,
                                           .target_name = name,
                                           .target_name_normalized = normalized,
                                           .updated_by = params.actor_id});
  if (!moved) {
    if (IsNotFound(moved.error())) return std::unexpected(ErrFolderNotFound());
    if (moved.error().Is(core::db::ErrDuplicatedKey())) return std::unexpected(ErrDuplicateName());
    if (moved.error().Is(ErrInvalidMove())) return std::unexpected(ErrInvalidMove());
    return std::unexpected(moved.error());
  }
  return std::move(*moved);
}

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

  auto root = GetOrCreateSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  auto top = folders_->ListByParent(ctx, Id(), kByName, 0, 0);
  if (!top) return std::unexpected(top.error());
  auto inner = folders_->ListByParent(ctx, root->id, kByName, 0, 0);
  if (!inner) return std::unexpected(inner.error());
  std::set<Id> taken{root->id};
  for (auto* list : {&top->rows, &inner->rows}) {
    for (auto& folder : *list) {
      if (isSystemRootFolder(&folder) || !taken.insert(folder.id).second) continue;
      out.folders.push_back(std::move(folder));
    }
  }
  std::stable_sort(out.folders.begin(), out.folders.end(), [](const Folder& a, const Folder& b) {
    return kernel::text::ToLowerUnicode(TrimSpace(a.name)) < kernel::text::ToLowerUnicode(TrimSpace(b.name));
  });
  auto files = files_->ListByFolder(ctx, root->id, kByName, 0, 0);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(files->rows);
  return out;
}

kernel::Result<void> FileManagerService::CreateFolder(const kernel::Context& ctx, Folder& folder) {
  return folders_->Create(ctx, folder);
}

kernel::Result<void> FileManagerService::UpdateFolder(const kernel::Context& ctx, Folder& folder) {
  return folders_->Update(ctx, folder);
}

kernel::Result<std::optional<Folder>> FileManagerService::GetFolderByID(const kernel::Context& ctx, const Id& id) {
  return HideRoot(folders_->GetByID(ctx, id));
}

kernel::Result<std::optional<Folder>> FileManagerService::GetFolderByIDAny(const kernel::Context& ctx, const Id& id) {
  return HideRoot(folders_->GetByIDAny(ctx, id));
}

kernel::Result<std::optional<Folder>> FileManagerService::GetFolderByParentAndName(const kernel::Context& ctx,
                                                                                   const Id& parent_id,
                                                                                   std::string_view name_normalized) {
  return HideRoot(folders_->GetByParentAndName(ctx, parent_id, name_normalized));
}

kernel::Result<Page<Folder>> FileManagerService::ListFoldersByParent(const kernel::Context& ctx, const Id& parent_id,
                                                                     std::string_view sort, int limit, int offset) {
  auto page = folders_->ListByParent(ctx, parent_id, FolderOrder(sort), limit, offset);
  if (!page || !parent_id.Empty()) return page;
  const auto before = page->rows.size();
  std::erase_if(page->rows, [](const Folder& f) { return isSystemRootFolder(&f); });
  const auto removed = static_cast<std::int64_t>(before - page->rows.size());
  if (page->total > removed) page->total -= removed;
  return page;
}

kernel::Result<void> FileManagerService::DeleteFolder(const kernel::Context& ctx, const Id& folder_id, const Id& actor,
                                                      std::optional<TimePoint> purge_at) {
  if (!purge_at) purge_at = defaultTrashPurgeAt(core::db::NowUTC());
  auto folder = folders_->GetByID(ctx, folder_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder || isSystemRootFolder(&**folder)) return std::unexpected(ErrFolderNotFound());
  auto subtree = collectFolderSubtreeAny(ctx, folder_id);
  if (!subtree) return std::unexpected(subtree.error());
  if (subtree->empty()) return std::unexpected(ErrFolderNotFound());

  auto files = listActiveFilesByFolders(ctx, *subtree);
  if (!files) return std::unexpected(files.error());
  // Only "ready" files go to the trash; the store leaves the others live.
  for (const auto& file : *files) {
    auto trashed = files_->Delete(ctx, file.id, actor, purge_at);
    if (!trashed && !IsNotFound(trashed.error())) return trashed;
  }
  SortByDepth(*subtree, true);
  for (const auto& f : *subtree) {
    if (f.deleted_at) continue;
    auto trashed = folders_->Delete(ctx, f.id, actor, purge_at);
    if (!trashed && !IsNotFound(trashed.error())) return trashed;
  }
  return {};
}

kernel::Result<void> FileManagerService::RestoreFolder(const kernel::Context& ctx, const Id& folder_id, const Id&, bool,
                                                       const Id& actor) {
  auto found = folders_->GetByIDAny(ctx, folder_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrFolderNotFound());
  const Folder folder = **found;
  if (!folder.deleted_at) return std::unexpected(ErrFolderNotInTrash());
  if (isSystemRootFolder(&folder)) return std::unexpected(ErrFolderNotFound());

  Id parent_id;
  int depth = 0;
  std::string parent_path;
  if (!folder.parent_id.Empty()) {
    if (folder.parent_id == folder.id) return std::unexpected(ErrInvalidMove());
    auto parent = folders_->GetByID(ctx, folder.parent_id);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::unexpected(ErrFolderNotFound());
    if (!isSystemRootFolder(&**parent)) {
      parent_id = (*parent)->id;
      depth = (*parent)->depth + 1;
      parent_path = (*parent)->path_cache;
    }
  }
  auto clash = folders_->GetByParentAndName(ctx, parent_id, folder.name_normalized);
  if (!clash) return std::unexpected(clash.error());
  if (*clash && (*clash)->id != folder.id) return std::unexpected(ErrDuplicateName());

  auto subtree = collectFolderSubtreeAny(ctx, folder.id);
  if (!subtree) return std::unexpected(subtree.error());
  if (subtree->empty()) return std::unexpected(ErrFolderNotFound());

  std::string old_root(TrimSpace(folder.path_cache));
  if (old_root.empty()) old_root = FolderPathCache("", folder.name);
  const std::string new_root = FolderPathCache(parent_path, folder.name);
  SortByDepth(*subtree, false);
  for (auto& f : *subtree) {
    if (f.id == folder.id) {
      f.parent_id = parent_id;
      f.depth = static_cast<std::uint16_t>(depth);
      f.path_cache = new_root;
    } else {
      f.depth = static_cast<std::uint16_t>(std::max(0, depth + (static_cast<int>(f.depth) - folder.depth)));
      f.path_cache = ReplaceFolderPathPrefix(f.path_cache, old_root, new_root);
    }
    if (f.deleted_at) {
      f.deleted_at.reset();
      f.deleted_by = Id();
      f.purge_at.reset();
      f.name_slot = std::string(kNameSlotLive);
    }
    f.updated_by = actor;
    if (auto saved = folders_->Update(ctx, f); !saved) return saved;
  }

  auto trashed = listTrashedFilesByFolders(ctx, *subtree);
  if (!trashed) return std::unexpected(trashed.error());
  for (auto& file : *trashed) {
    file.status = std::string(kFileStatusReady);
    file.deleted_at.reset();
    file.deleted_by = Id();
    file.trashed_at.reset();
    file.purge_at.reset();
    file.name_slot = std::string(kNameSlotLive);
    file.updated_by = actor;
    if (auto saved = files_->Update(ctx, file); !saved) return saved;
  }
  return {};
}

kernel::Result<std::vector<Folder>> FileManagerService::collectFolderSubtreeAny(const kernel::Context& ctx,
                                                                                const Id& root_id) {
  auto root = folders_->GetByIDAny(ctx, root_id);
  if (!root) return std::unexpected(root.error());
  std::vector<Folder> out;
  if (!*root) return out;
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

kernel::Result<std::vector<File>> FileManagerService::listAllFilesByFolders(const kernel::Context& ctx,
                                                                           const std::vector<Folder>& folders) {
  auto active = listActiveFilesByFolders(ctx, folders);
  if (!active) return active;
  auto trashed = listTrashedFilesByFolders(ctx, folders);
  if (!trashed) return trashed;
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
