// File nodes: direct uploads, placing a completed upload in a folder,
// finalising a validated file, moving and renaming, and the plain reads and
// writes.
#include <array>
#include <chrono>
#include <cstdio>

#include "core/db/db.hpp"
#include "files/errors.hpp"
#include "files/file_manager_service.hpp"
#include "files/tree/sort_rules.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace files {

using kernel::text::TrimSpace;

namespace {

// Bounds the search in resolveAvailableFileName, which makes one lookup per candidate; past this
// many it gives up with ErrDuplicateName.
constexpr int kMaxIndexedNames = 10000;

// Both conditions count: a file that is ready but still holds a temporary name slot, or is placed
// but not yet ready, can still be finalised.
bool IsPlacedReady(const File& file) {
  return kernel::text::ToLowerASCII(TrimSpace(file.name_slot)) == kNameSlotLive &&
         NormalizeFileStatus(file.status) == kFileStatusReady;
}

// Goes through the JSON string writer, so a status put into an error detail is escaped the way
// JSON strings are.
std::string Quoted(std::string_view text) {
  std::string out;
  kernel::json::AppendString(out, text);
  return out;
}

// Runs op on the items one after another. A failing item records its error and the rest still run,
// so the result has one entry per item, in input order, with index equal to the item's position.
template <class Item, class Op>
std::vector<BulkFileNodeResult> EachItem(const std::vector<Item>& items, Op op) {
  std::vector<BulkFileNodeResult> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    BulkFileNodeResult r;
    r.index = static_cast<int>(i);
    auto file = op(items[i]);
    if (file) {
      r.file = std::move(*file);
    } else {
      r.err = file.error();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Checks the parameters before storage is touched, then stores the object and writes a row in the
// system root folder, with status uploaded and a temporary name slot. Processing is requested in
// one of two ways, as TransactionalHandOff decides: by an outbox row inside the transaction, or by
// handOff after it.
kernel::Result<File> FileManagerService::UploadFileNode(const kernel::Context& ctx, const UploadFileParams& params) {
  if (!storage_) return std::unexpected(ErrStorageUnavailable());
  if (params.body == nullptr) return std::unexpected(ErrInvalidName());
  if (auto ok = CheckDeclaredSize(params.size_bytes); !ok) return std::unexpected(ok.error());
  auto name = normalizeUploadFileName(upload_policy_, params.name);
  if (!name) return std::unexpected(name.error());
  // A type that normalises to nothing becomes the generic binary one; the policy check, the stored
  // object and the row then all use this same value.
  std::string type = normalizeMimeTypeToken(params.content_type);
  if (type.empty()) type = "application/octet-stream";
  if (auto ok = validateUploadAgainstPolicy(upload_policy_, name->name, type, params.size_bytes); !ok) {
    return std::unexpected(ok.error());
  }
  // The object first, under a key of its own; the rows after, in one
  // transaction that a failure undoes, taking the object with it.
  const TimePoint now = core::db::NowUTC();
  // Fetched before the object is stored, so a failure here leaves nothing to remove.
  auto root = GetOrCreateSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  std::map<std::string, std::string> metadata{{"uploaded", kernel::handlers::TimeStringOrEmpty(now)}};
  if (const std::string folder = root->id.ToString(); !folder.empty()) metadata.emplace("folder_id", folder);
  auto stored = storage_->PutObject(ctx, {.object_key = buildImmutableFileObjectKey(name->name, now),
                                          .content_type = type,
                                          .size_bytes = params.size_bytes,
                                          .body = params.body,
                                          .metadata = std::move(metadata)});
  if (!stored) return std::unexpected(stored.error());

  File file;
  file.id = kernel::uuidv7::MustNew();
  file.folder_id = root->id;
  file.name = name->name;
  file.name_normalized = name->normalized;
  file.extension = extensionFromName(name->name);
  file.size_bytes = static_cast<std::uint64_t>(params.size_bytes);
  file.mime_type = type;
  file.bucket = stored->bucket;
  file.object_key = stored->object_key;
  file.object_version = stored->version_id;
  file.etag = stored->etag;
  file.status = std::string(kFileStatusUploaded);
  file.lifecycle_status = std::string(kFileLifecycleTemp);
  // Not the live slot, so IsPlacedReady stays false for this file until a later step places it.
  file.name_slot = tempUploadNameSlot();
  file.created_by = params.actor_id;
  file.updated_by = params.actor_id;
  const Id actor = params.actor_id;
  // Asked once, so that the branch inside the transaction and the one after it agree: the file is
  // queued or handed off, not both.
  const bool outbox = TransactionalHandOff();

  std::optional<File> written;
  auto done = InTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Copied inside the body, so each run of it starts from the untouched file.
    File row = file;
    if (auto created = files_->Create(tx, row); !created) return created;
    if (outbox) {
      // The outbox row shares the transaction with the file row: either both are committed or
      // neither is.
      if (auto queued = persistFileProcessingOutbox(tx, *file_outbox_, row, actor); !queued) return queued;
    } else {
      touchFoldersAfterCommit(tx, actor, {root->id});
    }
    // The caller and the event get the row as read back, not the values assembled above.
    auto read = ReadBack(tx, std::move(row));
    if (!read) return std::unexpected(read.error());
    if (auto marked = ensureLifecycleTempMarker(tx, *read); !marked) return marked;
    emitFileStatusRealtimeEvent(tx, *read, kFileStatusUploaded, actor, "");
    written = std::move(*read);
    return {};
  });
  if (!done) {
    // The transaction cannot undo the stored object, so it is deleted by hand. A failed deletion
    // is only logged; the caller still gets the error that made the upload fail.
    if (auto dropped = storage_->DeleteObject(ctx, stored->object_key); !dropped) {
      logger_.Error("uploaded object of a failed upload not removed",
                    {{"object_key", stored->object_key}, {"error", dropped.error()}});
    }
    return std::unexpected(done.error());
  }
  // Outside the transaction, so the row is committed before processing hears of it. An error here
  // is returned, but the file and its object stay.
  if (!outbox) {
    if (auto sent = handOff(ctx, *written, actor); !sent) return std::unexpected(sent.error());
  }
  return std::move(*written);
}

// Each item is a full UploadFileNode with its own transaction, so one failure does not undo the
// uploads before it.
std::vector<BulkFileNodeResult> FileManagerService::UploadFileNodesBulk(const kernel::Context& ctx,
                                                                        const std::vector<UploadFileParams>& items) {
  return EachItem(items, [&](const UploadFileParams& item) { return UploadFileNode(ctx, item); });
}

// Completes a pending upload intent and places its file in a folder in one go. The name is checked
// and the completion prepared before the transaction opens; inside it the folder is locked, the
// completion finished and the file placed under a free name. ValueThrough carries the placed file
// out of the transaction body.
kernel::Result<File> FileManagerService::CreateFileNodeFromUploadIntent(const kernel::Context& ctx,
                                                                        const CreateFileFromUploadIntentParams& params,
                                                                        std::optional<CompletedUpload>* made) {
  auto requested = normalizeFileName(params.name);
  if (!requested) return std::unexpected(requested.error());
  auto prepared = prepareCompletion(ctx, {.upload_intent_id = params.upload_intent_id, .actor_id = params.actor_id});
  if (!prepared) return std::unexpected(prepared.error());
  // The completion and the placement in one transaction: a placement that
  // fails leaves the intent pending and no file behind.
  std::optional<File> hand_off;
  auto placed = core::db::ValueThrough(
      [&](const auto& body) { return InTransaction(ctx, body); },
      [&](const kernel::Context& tx) -> kernel::Result<File> {
        // Clears what an earlier run of the body may have set, so the outputs describe only the
        // run that commits.
        hand_off.reset();
        if (made) made->reset();
        // A missing or empty folder id means the system root folder.
        auto target = resolveTargetFolderID(tx, params.folder_id, params.folder_provided, true);
        if (!target) return std::unexpected(target.error());
        // The folder is locked before the completion works on the file, the same folder-then-file
        // order that placeFileNode keeps. Two requests taking these locks in opposite orders could
        // block each other.
        if (auto locked = files_->LockFolderForPlacement(tx, *target); !locked) return std::unexpected(locked.error());
        auto file = finishCompletion(tx, *prepared, params.actor_id, hand_off, made);
        if (!file) return std::unexpected(file.error());
        // A file that is already live and ready is not placed a second time; the error also rolls
        // back the completion done just above.
        if (IsPlacedReady(*file)) return std::unexpected(ErrFileAlreadyFinalized());
        // With PickFree a taken name leads to an indexed one instead of an error. The folder
        // counts as provided, so the lock stays on the resolved target and does not follow the
        // file.
        return placeFileNode(
            tx, file->id,
            {.name = requested->name, .folder_id = *target, .folder_provided = true, .actor_id = params.actor_id},
            NameTaken::PickFree);
      });
  // The completion was rolled back with the placement, so the caller must not be left holding a
  // record of it.
  if (!placed) {
    if (made) made->reset();
    return std::unexpected(placed.error());
  }
  // hand_off only tells whether a hand-off is due. What is sent is the placed file, which carries
  // the final name and folder.
  if (hand_off) {
    if (auto sent = handOff(ctx, *placed, params.actor_id); !sent) return std::unexpected(sent.error());
  }
  return placed;
}

// Reverses a completed upload whose request failed later on, using the CompletedUpload that
// CreateFileNodeFromUploadIntent reported through made. The rows are changed in one transaction,
// and the object's lifecycle tag is set back to temporary after it.
kernel::Result<void> FileManagerService::GiveBackUpload(const kernel::Context& ctx, const CompletedUpload& upload) {
  // Giving back is an extra interface that the file repository may or may not implement; without
  // it the call is refused.
  auto* store = dynamic_cast<FileUploadGiveBack*>(files_.get());
  if (store == nullptr) return std::unexpected(ErrUploadIntentRepositoryDisabled());
  // The request may be over already (its client gone): the give-back runs
  // to its end all the same.
  const kernel::Context quiet = ctx.WithoutCancel();
  auto done = InTransaction(quiet, [&](const kernel::Context& tx) { return store->GiveBackUpload(tx, upload); });
  if (!done) {
    logger_.Error("upload of a failed request not given back", {{"file_id", upload.file_id.ToString()},
                                                                {"upload_intent_id", upload.intent.id.ToString()},
                                                                {"error", done.error()}});
    return done;
  }
  // Reached only when the transaction succeeded, so an object is not tagged temporary while its
  // rows still count it as completed. The tagging has no influence on the result.
  applyLifecycleTag(quiet, upload.intent.object_key, kFileLifecycleTemp);
  return {};
}

// Gives finalizeFileNode a transaction of its own, so its reads, the choice of name and the write
// commit or roll back together.
kernel::Result<File> FileManagerService::CreateFileNodeFromUpload(const kernel::Context& ctx,
                                                                  const CreateFileFromUploadParams& params) {
  return core::db::ValueThrough([&](const auto& body) { return InTransaction(ctx, body); },
                                [&](const kernel::Context& tx) { return finalizeFileNode(tx, params); });
}

// Turns a validated upload into a ready file in its folder. The first read serves the early
// refusals and supplies the expected status; the decisions that others could upset are made again
// under the placement lock, and the write takes effect only from that expected status.
kernel::Result<File> FileManagerService::finalizeFileNode(const kernel::Context& ctx,
                                                          const CreateFileFromUploadParams& params) {
  auto found = files_->GetByID(ctx, params.upload_file_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrFileNotFound());
  File file = std::move(**found);
  const std::string status = NormalizeFileStatus(file.status);
  // Tested before the transition check, so a repeated finalisation gets its own error and not the
  // general one about eligibility.
  if (IsPlacedReady(file)) return std::unexpected(ErrFileAlreadyFinalized());
  if (!ensureFileStatusTransition(status, kFileStatusReady)) {
    return std::unexpected(WrapDetail(ErrFileNotEligibleForFinalize(), "current status is " + Quoted(status)));
  }

  // Without a folder in the request the file stays where it is. A provided but empty folder id
  // means the system root folder.
  Id target = file.folder_id;
  if (params.folder_provided) {
    auto resolved = resolveTargetFolderID(ctx, params.folder_id, true, true);
    if (!resolved) return std::unexpected(resolved.error());
    target = *resolved;
  }
  std::string requested = file.name;
  if (params.name) {
    auto name = normalizeFileName(*params.name);
    if (!name) return std::unexpected(name.error());
    requested = name->name;
  }
  // The free name is picked and written under the target folder's names
  // lock: parallel finalisations of one name into one folder get one name
  // each. When the file changed folders since the read above and keeps its
  // folder, its new folder is the one to lock.
  std::optional<File> result;
  // target is passed by reference: lockPlacement may change it to the file's new folder, and the
  // body below then reads the changed value.
  auto done = lockPlacement(ctx, target, file.id, !params.folder_provided,
                            [&](const kernel::Context& tx, const std::optional<Folder>& folder,
                                const std::optional<File>& locked) -> kernel::Result<void> {
                              // Looked at again because the file may have been deleted between the
                              // first read and the lock.
                              if (!locked || locked->deleted_at) return kernel::Fail(ErrFileNotFound());
                              // Only a folder the caller named is checked here; a kept folder is
                              // not.
                              if (params.folder_provided && (!folder || folder->deleted_at))
                                return kernel::Fail(ErrFolderNotFound());
                              // The file itself is excluded from the search, so a name it already
                              // holds in this folder counts as free.
                              auto choice = resolveAvailableFileName(tx, target, requested, file.id);
                              if (!choice) return std::unexpected(choice.error());
                              auto finalized = files_->Finalize(tx, {.id = file.id,
                                                                     .expected_from = status,
                                                                     .folder_id = target,
                                                                     .name = choice->name,
                                                                     .name_normalized = choice->normalized,
                                                                     .extension = extensionFromName(choice->name),
                                                                     .updated_by = params.actor_id});
                              // The row was seen under the lock a moment ago, so not found here
                              // means that its status is no longer the expected one. That is
                              // reported as a conflict, not as a missing file.
                              if (!finalized && finalized.error().Is(core::db::ErrNotFound()))
                                return kernel::Fail(ErrFileStatusConflict());
                              if (!finalized) return finalized;
                              // The row as stored, read under the lock.
                              auto read = files_->GetByID(tx, file.id);
                              if (!read) return std::unexpected(read.error());
                              if (!*read) return kernel::Fail(ErrFileNotFound());
                              result = std::move(**read);
                              return {};
                            });
  if (!done) return std::unexpected(done.error());
  // Uses the folder from the stored row, which may differ from the one first read when the lock
  // followed the file.
  touchFoldersAfterCommit(ctx, params.actor_id, {result->folder_id});
  emitFileStatusRealtimeEvent(ctx, *result, kFileStatusReady, params.actor_id, "");
  return std::move(*result);
}

// Each item is finalised in its own transaction, so a conflict on one leaves the others in place.
std::vector<BulkFileNodeResult> FileManagerService::CreateFileNodesFromUploadBulk(
    const kernel::Context& ctx, const std::vector<CreateFileFromUploadParams>& items) {
  return EachItem(items, [&](const CreateFileFromUploadParams& item) { return CreateFileNodeFromUpload(ctx, item); });
}

// A caller who moves or renames asked for this very name, so a clash is refused with
// ErrDuplicateName instead of being solved with an index.
kernel::Result<File> FileManagerService::MoveFileNode(const kernel::Context& ctx, const Id& file_id,
                                                      const MoveFileParams& params) {
  return placeFileNode(ctx, file_id, params, NameTaken::Refuse);
}

// The shared core of moving and renaming. With only a name the file is renamed where it is, with
// only a folder it moves under its old name, and with both it does both at once. taken decides
// what happens when another file holds the name.
kernel::Result<File> FileManagerService::placeFileNode(const kernel::Context& ctx, const Id& file_id,
                                                       const MoveFileParams& params, NameTaken taken) {
  // This read also finds files in the trash, so they get the message about the trash instead of a
  // plain not found.
  auto found = files_->GetByIDAny(ctx, file_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ErrFileNotFound());
  if ((*found)->deleted_at) return std::unexpected(WrapDetail(ErrInvalidMove(), "file in trash cannot be moved"));

  // The target folder's names are locked, then the file: the checks below
  // read them as they are now, and a competing rename into the same folder
  // waits for this one. When the file changed folders since the read above
  // and keeps its folder, its new folder is the one to lock.
  Id target = params.folder_provided ? params.folder_id : (*found)->folder_id;
  std::optional<File> placed;
  // The folder the file leaves, noted under the lock so that it is the real one and not the one
  // from the first read.
  Id source;
  auto done = lockPlacement(
      ctx, target, file_id, !params.folder_provided,
      [&](const kernel::Context& tx, const std::optional<Folder>& folder,
          const std::optional<File>& locked) -> kernel::Result<void> {
        if (!locked) return kernel::Fail(ErrFileNotFound());
        if (locked->deleted_at) return kernel::Fail(WrapDetail(ErrInvalidMove(), "file in trash cannot be moved"));
        // A folder the caller named must exist and be outside the trash. When the file keeps its
        // folder, as in a plain rename, the folder is not examined.
        if (params.folder_provided && !target.Empty()) {
          if (!folder) return kernel::Fail(ErrFolderNotFound());
          if (folder->deleted_at) {
            return kernel::Fail(WrapDetail(ErrInvalidMove(), "destination folder in trash cannot be used"));
          }
        }
        // Starts from the locked row, not from the first read, so a rename that came in between is
        // kept when the request brings no name.
        File file = *locked;
        if (params.name) {
          auto n = normalizeFileName(*params.name);
          if (!n) return std::unexpected(n.error());
          file.name = std::move(n->name);
          file.name_normalized = std::move(n->normalized);
        }
        // Passing the file's own id keeps it from clashing with itself; otherwise a move into its
        // present folder would give it an indexed name.
        if (taken == NameTaken::PickFree) {
          auto choice = resolveAvailableFileName(tx, target, file.name, file.id);
          if (!choice) return std::unexpected(choice.error());
          file.name = std::move(choice->name);
          file.name_normalized = std::move(choice->normalized);
        } else {
          // The file may itself be the holder, as when it is saved under an unchanged name; only a
          // different file is a clash.
          auto holder = files_->GetByFolderAndNameForUpdate(tx, target, file.name_normalized);
          if (!holder) return std::unexpected(holder.error());
          if (*holder && (*holder)->id != file.id) return kernel::Fail(ErrDuplicateName());
        }

        // Only the placement is written: a status the processing worker
        // set meanwhile stays as it is.
        file.folder_id = target;
        // Derived from the final name, after any index was added or a new name applied, so name
        // and extension agree.
        file.extension = extensionFromName(file.name);
        file.name_slot = std::string(kNameSlotLive);
        file.updated_by = params.actor_id;
        auto written = files_->Place(tx, {.id = file.id,
                                          .folder_id = file.folder_id,
                                          .name = file.name,
                                          .name_normalized = file.name_normalized,
                                          .extension = file.extension,
                                          .updated_by = params.actor_id});
        // Not found means that the row could no longer be written, and becomes the file error
        // callers know; other errors pass through unchanged.
        if (!written) {
          if (written.error().Is(core::db::ErrNotFound())) return kernel::Fail(ErrFileNotFound());
          return written;
        }
        source = locked->folder_id;
        // The row as stored (its times and a status the worker set), read
        // under the lock.
        auto read = ReadBack(tx, std::move(file));
        if (!read) return std::unexpected(read.error());
        placed = std::move(*read);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  // Both folders changed: one lost the file and the other gained it. For a rename in place the two
  // ids are the same.
  touchFoldersAfterCommit(ctx, params.actor_id, {source, target});
  return std::move(*placed);
}

// Runs fn under the lock on the target folder and the file. With follow set, the lock must be on
// the folder the file is in now. Say target is A but the file has moved to B: the first attempt
// locks A, sees B and leaves without calling fn, and the second locks B and runs it. A file that
// keeps moving ends the search after three attempts with ErrFileNotFound.
kernel::Result<void> FileManagerService::lockPlacement(const kernel::Context& ctx, Id& target, const Id& file_id,
                                                       bool follow, const FileRepository::PlacementBody& fn) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool ran = false;
    std::optional<Id> moved_to;
    auto done = files_->WithPlacementLocked(ctx, target, file_id,
                                            [&](const kernel::Context& tx, const std::optional<Folder>& folder,
                                                const std::optional<File>& locked) -> kernel::Result<void> {
                                              // Leaves without an error and without writing, so
                                              // that the next attempt can lock the right folder. A
                                              // missing file does not count as moved: fn runs and
                                              // reports it.
                                              if (follow && locked && locked->folder_id != target) {
                                                moved_to = locked->folder_id;
                                                return {};
                                              }
                                              ran = true;
                                              return fn(tx, folder, locked);
                                            });
    // Past this line the attempt succeeded without running fn, which is the case where moved_to
    // was set.
    if (!done || ran) return done;
    // Also changes the caller's variable, so fn works with the folder that is really locked.
    target = *moved_to;
  }
  return std::unexpected(ErrFileNotFound());
}

// A provided, non-empty id must belong to a folder the repository finds. Anything else means the
// system root folder where allow_root permits it, and ErrFolderNotFound where it does not.
kernel::Result<Id> FileManagerService::resolveTargetFolderID(const kernel::Context& ctx, const Id& folder_id,
                                                             bool provided, bool allow_root) {
  if (provided && !folder_id.Empty()) {
    auto folder = folders_->GetByID(ctx, folder_id);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::unexpected(ErrFolderNotFound());
    return (*folder)->id;
  }
  if (!allow_root) return std::unexpected(ErrFolderNotFound());
  auto root = GetOrCreateSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  return root->id;
}

// A name is free when no file holds it or when the holder is the excluded file; with an empty
// exclude, each holder counts. The answer lasts only as long as the folder's names are locked, so
// callers lock first and write before they let go.
kernel::Result<bool> FileManagerService::isFileNameAvailable(const kernel::Context& ctx, const Id& folder_id,
                                                             std::string_view normalized, const Id& exclude) {
  auto holder = files_->GetByFolderAndNameForUpdate(ctx, folder_id, normalized);
  if (!holder) return std::unexpected(holder.error());
  return !*holder || (!exclude.Empty() && (*holder)->id == exclude);
}

// Returns the requested name if it is free, otherwise the first free indexed one. If the plain
// name and those with index 1 and 2 are taken, the loop ends at n = 3. The folder's names must be
// locked, or another request could take the chosen name before it is written.
kernel::Result<FileManagerService::NameChoice> FileManagerService::resolveAvailableFileName(const kernel::Context& ctx,
                                                                                            const Id& folder_id,
                                                                                            std::string_view requested,
                                                                                            const Id& exclude) {
  auto name = normalizeFileName(requested);
  if (!name) return std::unexpected(name.error());
  auto free = isFileNameAvailable(ctx, folder_id, name->normalized, exclude);
  if (!free) return std::unexpected(free.error());
  if (*free) return NameChoice{name->name, name->normalized};
  // Split so that the index can be added to the base while the extension stays as it was.
  const auto [base, extension] = splitNameAndExt(name->name);
  for (int n = 1; n <= kMaxIndexedNames; ++n) {
    // Normalised anew because adding the index makes a different name; the lookup needs its
    // normalised form, and a result that breaks the name rules ends the search with that error.
    auto candidate = normalizeFileName(indexedFileName(base, extension, n));
    if (!candidate) return std::unexpected(candidate.error());
    auto available = isFileNameAvailable(ctx, folder_id, candidate->normalized, exclude);
    if (!available) return std::unexpected(available.error());
    if (*available) return NameChoice{candidate->name, candidate->normalized};
  }
  return std::unexpected(ErrDuplicateName());
}

// The change counts as made by the updater, or by the creator when no updater is set.
kernel::Result<void> FileManagerService::CreateFile(const kernel::Context& ctx, File& file) {
  if (auto created = files_->Create(ctx, file); !created) return created;
  touchFoldersAfterCommit(ctx, file.updated_by.Empty() ? file.created_by : file.updated_by, {file.folder_id});
  return {};
}

kernel::Result<void> FileManagerService::UpdateFile(const kernel::Context& ctx, File& file) {
  return files_->Update(ctx, file);
}

kernel::Result<std::optional<File>> FileManagerService::GetFileByID(const kernel::Context& ctx, const Id& id) {
  return files_->GetByID(ctx, id);
}

// Unlike GetFileByID this is the read placeFileNode relies on to recognise a file in the trash, so
// callers should look at deleted_at.
kernel::Result<std::optional<File>> FileManagerService::GetFileByIDAny(const kernel::Context& ctx, const Id& id) {
  return files_->GetByIDAny(ctx, id);
}

kernel::Result<std::optional<File>> FileManagerService::GetFileByObjectKey(const kernel::Context& ctx,
                                                                           std::string_view key) {
  return files_->GetByObjectKey(ctx, key);
}

// The name is compared as given, so the caller must normalise it first.
kernel::Result<std::optional<File>> FileManagerService::GetFileByFolderAndName(const kernel::Context& ctx,
                                                                               const Id& folder_id,
                                                                               std::string_view name_normalized) {
  return files_->GetByFolderAndName(ctx, folder_id, name_normalized);
}

// FileOrder turns the sort text into the order the repository takes; limit and offset are passed
// on as they stand.
kernel::Result<Page<File>> FileManagerService::ListFilesByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                                 std::string_view sort, int limit, int offset) {
  return files_->ListByFolder(ctx, folder_id, FileOrder(sort), limit, offset);
}

}  // namespace files
