// The trash: single files in and out of it, the trash listings, the final
// removal of files and folder subtrees with their stored objects, and the
// scheduled purge of trash whose time has come.
#include <algorithm>

#include "core/db/db.hpp"
#include "files/errors.hpp"
#include "files/file_manager_service.hpp"
#include "files/tree/sort_rules.hpp"
#include "kernel/text.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

// Takes files and folder subtrees into the trash, back out of it, or away for good. A purge
// removes the rows first and collects their object keys; the stored objects are deleted only after
// the commit, by a background task. Restoring and purging a file use the same lock and look at the
// row again under it, so that one of them sees what the other did. The scheduled purge works
// through the same single-node purges as a direct call, one file or folder at a time.
constexpr std::chrono::seconds kFilePurgeDeadline{15};
// The deadline covers a whole batch of objects deleted one after another, and a folder's batch
// holds those of its entire subtree.
constexpr std::chrono::seconds kFolderPurgeDeadline{30};
// Used when the scheduled purge is called with limit 0.
constexpr int kDefaultExpiredPurgeLimit = 200;

bool IsNotFound(const kernel::Error& err) { return err.Is(core::db::ErrNotFound()); }

// Whether a trashed row is due at now: a set purge_at decides alone; else
// deleted_at plus a positive retention.
bool IsDue(const std::optional<TimePoint>& deleted_at, const std::optional<TimePoint>& purge_at, TimePoint now,
           std::chrono::nanoseconds retention) {
  // A live row is not due, even if a purge time is set on it.
  if (!deleted_at) return false;
  // The exact moment counts as due. A purge time still ahead holds the row back even if the
  // retention has already run out.
  if (purge_at) return *purge_at <= now;
  // Without a positive retention, a row that has no purge time of its own does not fall due at
  // all.
  if (retention <= std::chrono::nanoseconds::zero()) return false;
  // With 30 days of retention, a row trashed on 1 March is due from 31 March, at the same time of
  // day. The cast brings the retention to the resolution of TimePoint.
  return *deleted_at + std::chrono::duration_cast<TimePoint::duration>(retention) <= now;
}

}  // namespace

// Moves one file to the trash. The read up front sorts out missing and already trashed files; if
// the file changes after it, the store's own delete inside the transaction has the last word.
kernel::Result<void> FileManagerService::DeleteFile(const kernel::Context& ctx, const Id& file_id, const Id& actor,
                                                    std::optional<TimePoint> purge_at) {
  if (!purge_at) purge_at = defaultTrashPurgeAt(core::db::NowUTC());
  auto found = files_->GetByIDAny(ctx, file_id);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->deleted_at) return std::unexpected(ErrFileNotFound());
  // The trash and the read of the row as trashed in one transaction; the
  // folder chain and the event once it has committed.
  return InTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    if (auto trashed = trashReadyFile(tx, file_id, actor, purge_at); !trashed) return trashed;
    // Returned from inside the transaction, so a failed read of the trashed row undoes the trash
    // as well.
    return announceTrashedFile(tx, **found, actor);
  });
}

// The trash step shared by DeleteFile and RemoveEarlierPicture, which call it inside their
// transactions. The store's not-found becomes ErrFileNotFound, so that callers need not know the
// store's errors.
kernel::Result<void> FileManagerService::trashReadyFile(const kernel::Context& ctx, const Id& file_id, const Id& actor,
                                                        std::optional<TimePoint> purge_at) {
  auto trashed = files_->Delete(ctx, file_id, actor, purge_at);
  if (!trashed && IsNotFound(trashed.error())) return std::unexpected(ErrFileNotFound());
  return trashed;
}

// Works on its own copy of the file, which it changes before the read. It has to be called after
// the row was trashed and in the same transaction, or the event would not show the trashed row.
kernel::Result<void> FileManagerService::announceTrashedFile(const kernel::Context& ctx, File file, const Id& actor) {
  touchFoldersAfterCommit(ctx, actor, {file.folder_id});
  // The event is the row as trashed, with the time of the trash (the row as
  // read before it would carry its previous change's).
  file.updated_at.reset();
  auto read = ReadBack(ctx, std::move(file));
  if (!read) return std::unexpected(read.error());
  emitFileStatusRealtimeEvent(ctx, *read, kFileStatusTrashed, actor, "");
  return {};
}

// Puts a trashed file back into the folder it was trashed from; that folder must be live and the
// name free in it. The two unnamed parameters are ignored. The first read mainly tells which
// folder to lock.
kernel::Result<void> FileManagerService::RestoreFile(const kernel::Context& ctx, const Id& file_id, const Id&, bool,
                                                     const Id& actor) {
  auto found = files_->GetByIDAny(ctx, file_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrFileNotFound());
  if (!(*found)->deleted_at) return std::unexpected(ErrFileNotInTrash());
  // The folder's names and the file are locked before they are checked, and
  // only the trash columns are written back: of two restores into one name
  // the second sees the first, and a change of other columns made meanwhile
  // stays.
  const Id folder_id = (*found)->folder_id;
  // Set as the last step of the callback, so it holds a value whenever the code after the error
  // check uses it.
  std::optional<File> read;
  auto done = files_->WithPlacementLocked(ctx, folder_id, file_id,
                                          [&](const kernel::Context& tx, const std::optional<Folder>& folder,
                                              const std::optional<File>& file) -> kernel::Result<void> {
                                            if (!file) return kernel::Fail(ErrFileNotFound());
                                            if (!file->deleted_at) return kernel::Fail(ErrFileNotInTrash());
                                            // If the file has moved to another folder since the
                                            // first read, the folder locked here is not its own.
                                            // This is answered like a missing or trashed folder.
                                            if (!folder || folder->deleted_at || file->folder_id != folder_id)
                                              return kernel::Fail(ErrFolderNotFound());
                                            auto holder = files_->GetByFolderAndNameForUpdate(tx, folder_id,
                                                                                              file->name_normalized);
                                            if (!holder) return std::unexpected(holder.error());
                                            // Only another file of the same normalized name blocks
                                            // the restore.
                                            if (*holder && (*holder)->id != file_id)
                                              return kernel::Fail(ErrDuplicateName());
                                            auto restored = files_->Restore(tx, file_id, actor);
                                            // The row was there and trashed a few lines earlier,
                                            // so a not-found from the store is reported as a file
                                            // that is not in the trash.
                                            if (!restored && restored.error().Is(core::db::ErrNotFound()))
                                              return kernel::Fail(ErrFileNotInTrash());
                                            if (!restored) return restored;
                                            // The row as restored, read under the lock.
                                            File as_restored = *file;
                                            // The copy of the locked row is brought to its state
                                            // after the restore: ready, no trash columns, a live
                                            // name slot and the new editor. It has to stay in step
                                            // with what the store's Restore writes.
                                            as_restored.status = std::string(kFileStatusReady);
                                            as_restored.deleted_at.reset();
                                            as_restored.deleted_by = Id();
                                            as_restored.trashed_at.reset();
                                            as_restored.purge_at.reset();
                                            as_restored.name_slot = std::string(kNameSlotLive);
                                            as_restored.updated_by = actor;
                                            as_restored.updated_at.reset();
                                            auto row = ReadBack(tx, std::move(as_restored));
                                            if (!row) return std::unexpected(row.error());
                                            read = std::move(*row);
                                            return {};
                                          });
  if (!done) return done;
  // Reached only when the restore has succeeded; told earlier, clients could hear of a restore
  // that was then rolled back.
  touchFoldersAfterCommit(ctx, actor, {folder_id});
  emitFileStatusRealtimeEvent(ctx, *read, kFileStatusReady, actor, "");
  return {};
}

// The whole trash as two flat lists, latest deletion first. The empty folder id asks for the
// trashed files of every folder.
kernel::Result<FolderNodes> FileManagerService::ListTrashNodes(const kernel::Context& ctx) {
  auto folders = folders_->ListTrash(ctx, "deleted_at DESC", 0, 0);
  if (!folders) return std::unexpected(folders.error());
  auto files = files_->ListTrashByFolder(ctx, Id(), "deleted_at DESC", 0, 0);
  if (!files) return std::unexpected(files.error());
  return FolderNodes{std::move(folders->rows), std::move(files->rows)};
}

// No filter for the hidden root is needed here, unlike in ListFoldersByParent, since the root is
// refused by the folder delete.
kernel::Result<Page<Folder>> FileManagerService::ListTrashFoldersByParent(const kernel::Context& ctx,
                                                                          const Id& parent_id, std::string_view sort,
                                                                          int limit, int offset) {
  return folders_->ListTrashByParent(ctx, parent_id, FolderOrder(sort), limit, offset);
}

// An empty folder_id is passed on and lists the trashed files of every folder, as in
// ListTrashNodes.
kernel::Result<Page<File>> FileManagerService::ListTrashFilesByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                                      std::string_view sort, int limit, int offset) {
  return files_->ListTrashByFolder(ctx, folder_id, FileOrder(sort), limit, offset);
}

// Names the stored objects that belong to a file: its content and, if there is one, its thumbnail.
// Keys are trimmed and blank ones dropped, so the list has zero to two entries.
std::vector<std::string> FileManagerService::ObjectKeysOf(const File& file) {
  std::vector<std::string> keys;
  if (auto key = TrimSpace(file.object_key); !key.empty()) keys.emplace_back(key);
  if (file.thumbnail_object_key) {
    if (auto key = TrimSpace(*file.thumbnail_object_key); !key.empty()) keys.emplace_back(key);
  }
  return keys;
}

// Works in two stages: the commit hook holds the work back until the rows are gone, then a posted
// task deletes the objects. Deleting them at once could leave a row without its object if the
// transaction were rolled back.
void FileManagerService::deleteObjectsInBackground(const kernel::Context& ctx, std::vector<std::string> keys,
                                                   std::chrono::seconds deadline) {
  // Keys gathered from many rows may repeat or be empty. Cleaning comes before the check below, so
  // a list of nothing but empty keys posts no task.
  keys = uniqueNonEmptyStrings(keys);
  if (!storage_ || keys.empty()) return;
  // The hook uses the service through this, but the posted task gets storage, keys and logger as
  // captures of its own and does not reach into the service when it runs.
  core::db::AfterCommit(ctx, [this, keys = std::move(keys), deadline] {
    // Its own deadline, not the request's: the purge has answered already.
    tasks_.Post([storage = storage_, keys, deadline, logger = logger_] {
      // One deadline for the whole loop, not renewed for each object: what early deletes use up is
      // missing for later ones.
      const auto ctx = kernel::Context::Background().WithTimeout(deadline);
      for (const auto& key : keys) {
        // A failure is logged and the loop goes on. Nothing here tries again and the row is
        // already gone, so the logged key is what remains to find the object by.
        if (auto done = storage->DeleteObject(ctx, key); !done) {
          logger.Error("failed to delete purged object", {{"object_key", key}, {"error", done.error()}});
        }
      }
    });
  });
}

// Removes a trashed file for good, first its row and then its objects. A live file is refused: it
// has to go to the trash first.
kernel::Result<void> FileManagerService::PurgeFileNode(const kernel::Context& ctx, const Id& file_id) {
  auto found = files_->GetByIDAny(ctx, file_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrFileNotFound());
  if (!(*found)->deleted_at) return std::unexpected(ErrFileNotInTrash());
  // Checked again under the lock a restore takes: a file restored meanwhile
  // stays.
  std::vector<std::string> keys;
  // The callback fills keys, which are used only after success; on an error the method returns
  // before any object is given up for deletion.
  auto done = files_->WithPlacementLocked(
      ctx, (*found)->folder_id, file_id,
      [&](const kernel::Context& tx, const std::optional<Folder>&,
          const std::optional<File>& file) -> kernel::Result<void> { return purgeTrashedRow(tx, file, keys); });
  if (!done) return done;
  deleteObjectsInBackground(ctx, std::move(keys), kFilePurgeDeadline);
  return {};
}

// The locked part of a file purge, shared by PurgeFileNode and RemoveEarlierPicture. The caller
// must pass the row as read inside tx, because its deleted_at decides. Keys are appended only
// after the row's purge has succeeded, behind those the caller already holds.
kernel::Result<void> FileManagerService::purgeTrashedRow(const kernel::Context& tx, const std::optional<File>& file,
                                                         std::vector<std::string>& keys) {
  if (!file) return kernel::Fail(ErrFileNotFound());
  if (!file->deleted_at) return kernel::Fail(ErrFileNotInTrash());
  auto purged = files_->Purge(tx, file->id);
  if (!purged && IsNotFound(purged.error())) return kernel::Fail(ErrFileNotFound());
  if (!purged) return purged;
  auto own = ObjectKeysOf(*file);
  keys.insert(keys.end(), own.begin(), own.end());
  return {};
}

// Removes a trashed folder with all that lies below it, live or trashed: files first, then folders
// from the deepest up. The hidden root is answered as not found.
kernel::Result<void> FileManagerService::PurgeFolderNode(const kernel::Context& ctx, const Id& folder_id) {
  auto found = folders_->GetByIDAny(ctx, folder_id);
  if (!found) return std::unexpected(found.error());
  if (!*found || isSystemRootFolder(&**found)) return std::unexpected(ErrFolderNotFound());
  if (!(*found)->deleted_at) return std::unexpected(ErrFolderNotInTrash());

  // The subtree is locked from the top and removed in one transaction; the
  // stored objects go only once the rows are gone for good.
  std::vector<std::string> keys;
  auto done = folders_->WithSubtreeLocked(ctx, (*found)->parent_id, folder_id,
                                          [&](const kernel::Context& tx, const std::optional<Folder>&,
                                              const std::vector<Folder>& locked) -> kernel::Result<void> {
                                            if (locked.empty()) return kernel::Fail(ErrFolderNotFound());
                                            // The folder may have been restored while this call
                                            // waited for the lock; then nothing below it is
                                            // removed.
                                            if (!locked.front().deleted_at) return kernel::Fail(ErrFolderNotInTrash());
                                            std::vector<Folder> subtree = locked;
                                            auto files = listAllFilesByFolders(tx, subtree);
                                            if (!files) return std::unexpected(files.error());
                                            for (const auto& file : *files) {
                                              // A file still live is put through the trash first,
                                              // with no actor and no purge time, since its row is
                                              // removed right after.
                                              if (!file.deleted_at) {
                                                auto trashed = files_->Delete(tx, file.id, Id(), std::nullopt);
                                                if (!trashed && !IsNotFound(trashed.error())) return trashed;
                                              }
                                              auto purged = files_->Purge(tx, file.id);
                                              // A not-found is passed over, so that one absent row
                                              // does not undo the removal of the rest.
                                              if (!purged && !IsNotFound(purged.error())) return purged;
                                              auto own = ObjectKeysOf(file);
                                              keys.insert(keys.end(), own.begin(), own.end());
                                            }
                                            // Children go before their parents: depths 1, 2, 2, 3
                                            // are purged as 3, 2, 2, 1, so no folder is removed
                                            // while a deeper one still has its row.
                                            std::stable_sort(
                                                subtree.begin(), subtree.end(),
                                                [](const Folder& a, const Folder& b) { return a.depth > b.depth; });
                                            for (const auto& folder : subtree) {
                                              if (!folder.deleted_at) {
                                                auto trashed = folders_->Delete(tx, folder.id, Id(), std::nullopt);
                                                if (!trashed && !IsNotFound(trashed.error())) return trashed;
                                              }
                                              auto purged = folders_->Purge(tx, folder.id);
                                              if (!purged && !IsNotFound(purged.error())) return purged;
                                            }
                                            return {};
                                          });
  if (!done) return done;
  deleteObjectsInBackground(ctx, std::move(keys), kFolderPurgeDeadline);
  return {};
}

// Removes a picture outright instead of leaving it in the trash. A status that may not be replaced
// is answered as not found, and one that may be but is not ready goes to DiscardFile.
kernel::Result<void> FileManagerService::RemoveEarlierPicture(const kernel::Context& ctx, const File& file,
                                                              const Id& actor) {
  if (!IsReplaceablePicture(file.status)) return std::unexpected(ErrFileNotFound());
  // A picture that is not ready takes the short way: no trash step, no event and no touch of the
  // folder chain.
  if (NormalizeFileStatus(file.status) != kFileStatusReady) return DiscardFile(ctx, file);
  // Trashed and purged in one transaction under the lock a restore takes;
  // the stored objects go only once the row is gone for good.
  std::vector<std::string> keys;
  auto done =
      files_->WithPlacementLocked(ctx, file.folder_id, file.id,
                                  [&](const kernel::Context& tx, const std::optional<Folder>&,
                                      const std::optional<File>& locked) -> kernel::Result<void> {
                                    // A picture trashed since the caller read it is left in the
                                    // trash, where it can still be restored.
                                    if (!locked || locked->deleted_at) return kernel::Fail(ErrFileNotFound());
                                    // The purge time is now, but the row does not wait for the
                                    // scheduled purge: it is removed a few lines on, in the same
                                    // transaction.
                                    if (auto trashed = trashReadyFile(tx, file.id, actor, core::db::NowUTC()); !trashed)
                                      return trashed;
                                    // Read again because the locked row is from before the trash:
                                    // purgeTrashedRow would see no deleted_at on it and refuse.
                                    auto row = files_->GetByIDAny(tx, file.id);
                                    if (!row) return std::unexpected(row.error());
                                    return purgeTrashedRow(tx, *row, keys);
                                  });
  if (!done) return done;
  // The folder chain only after the commit: touching it locks the folders
  // from the bottom up, against the order of a subtree's delete, which locks
  // them from the top while this transaction holds the picture's folder. The
  // row is gone for good: the event carries the picture as it was.
  touchFoldersAfterCommit(ctx, actor, {file.folder_id});
  // With the row gone there is nothing to read back, so the event is built from the caller's copy,
  // and the time of its previous change is cleared.
  File trashed = file;
  trashed.updated_at.reset();
  emitFileStatusRealtimeEvent(ctx, trashed, kFileStatusTrashed, actor, "");
  deleteObjectsInBackground(ctx, std::move(keys), kFilePurgeDeadline);
  return {};
}

// Removes a file's row without the trash and without a lock. A row already gone counts as done,
// and the objects named by the caller's copy are deleted in that case too.
kernel::Result<void> FileManagerService::DiscardFile(const kernel::Context& ctx, const File& file) {
  auto keys = ObjectKeysOf(file);
  if (auto purged = files_->Purge(ctx, file.id); !purged && !IsNotFound(purged.error())) return purged;
  deleteObjectsInBackground(ctx, std::move(keys), kFilePurgeDeadline);
  return {};
}

// Removes only the row: this method neither asks whether the file is in the trash nor deletes its
// stored objects. PurgeFileNode does both.
kernel::Result<void> FileManagerService::PurgeFile(const kernel::Context& ctx, const Id& file_id) {
  return files_->Purge(ctx, file_id);
}

// Asks the store to purge this one id, without the checks, the walk through the subtree or the
// object deletion of PurgeFolderNode.
kernel::Result<void> FileManagerService::PurgeFolder(const kernel::Context& ctx, const Id& folder_id) {
  return folders_->Purge(ctx, folder_id);
}

// Purges due files first and then due folders, each through its own call. An error ends the run
// but does not undo earlier purges: it comes back in out.err beside the counts reached so far.
ExpiredTrashPurge FileManagerService::PurgeExpiredTrash(const kernel::Context& ctx, TimePoint now, int limit) {
  ExpiredTrashPurge out;
  auto files = files_->ListTrashByFolder(ctx, Id(), "deleted_at ASC", 0, 0);
  if (!files) {
    out.err = files.error();
    return out;
  }
  auto folders = folders_->ListTrash(ctx, "deleted_at ASC", 0, 0);
  if (!folders) {
    out.err = folders.error();
    return out;
  }
  // Rows that are not due are dropped here, after the query, because the decision may rest on the
  // configured retention and not on the row alone.
  std::erase_if(files->rows, [&](const File& f) { return !IsDue(f.deleted_at, f.purge_at, now, trash_retention_); });
  std::erase_if(folders->rows,
                [&](const Folder& f) { return !IsDue(f.deleted_at, f.purge_at, now, trash_retention_); });
  // Shallowest first, against the order inside a single purge: a due parent takes its whole
  // subtree with it, and a due subfolder listed later is then simply not found and not counted.
  std::stable_sort(folders->rows.begin(), folders->rows.end(),
                   [](const Folder& a, const Folder& b) { return a.depth < b.depth; });

  // A negative limit means no cap: 5 stops after five, 0 becomes 200, and -1 goes through
  // everything due.
  const bool limited = limit >= 0;
  if (limit == 0) limit = kDefaultExpiredPurgeLimit;
  for (const auto& file : files->rows) {
    if (limited && out.purged_files >= limit) return out;
    auto purged = PurgeFileNode(ctx, file.id);
    // A file purged or restored by someone else since the listing is neither an error nor counted;
    // any other failure ends the run.
    if (purged) {
      ++out.purged_files;
    } else if (!purged.error().Is(ErrFileNotFound()) && !purged.error().Is(ErrFileNotInTrash())) {
      out.err = purged.error();
      return out;
    }
  }
  for (const auto& folder : folders->rows) {
    // Files and folders share one limit: with limit 10 and 7 files purged, at most 3 folders
    // follow. A folder counts as one, however much its subtree holds.
    if (limited && out.purged_files + out.purged_folders >= limit) break;
    auto purged = PurgeFolderNode(ctx, folder.id);
    if (purged) {
      ++out.purged_folders;
    } else if (!purged.error().Is(ErrFolderNotFound()) && !purged.error().Is(ErrFolderNotInTrash())) {
      out.err = purged.error();
      return out;
    }
  }
  return out;
}

}  // namespace files
