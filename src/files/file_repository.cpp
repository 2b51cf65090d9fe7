// The file rows: guarded status writes, trash and purge, reads and lists, and
// the reference lifecycle.
#include "files/file_repository.hpp"

#include <array>

#include "core/schema/probe_cache.hpp"
#include "files/columns.hpp"
#include "files/errors.hpp"
#include "kernel/text.hpp"

namespace files {

namespace db = core::db;
using store::FileColumns;

namespace {

using Values = std::vector<std::pair<std::string, db::Param>>;

// The expected status is tested in the same statement that writes the new one, so a caller whose
// picture of the row is out of date matches nothing instead of overwriting a newer status.
// Parameters go in as id, then status.
constexpr std::string_view kLiveInStatus = "`id` = ? AND `deleted_at` IS NULL AND `status` = ?";
constexpr std::string_view kLive = "`id` = ? AND `deleted_at` IS NULL";

// What a row out of the trash gets: "ready", "live", no trash marks.
Values RestoredValues(const Id& restored_by) {
  // "ready" is also the one status Delete accepts, so a file comes back as it was trashed. The
  // "live" slot is what NameHolder and ListByFolder look for; without it the file would be
  // restored but stay invisible to both.
  return {{"trashed_at", nullptr},      {"deleted_at", nullptr},     {"deleted_by", nullptr},     {"purge_at", nullptr},
          {"status", kFileStatusReady}, {"updated_by", restored_by}, {"name_slot", kNameSlotLive}};
}

// The file row, live or trashed, locked until the transaction ends.
kernel::Result<std::optional<File>> LockFileRow(const kernel::Context& tx, db::Executor& x, const Id& id) {
  // There is no filter on `deleted_at`, because Restore has to lock a trashed row. A missing row
  // is an empty optional, not an error, so whoever gets the result must test for it and for
  // `deleted_at`.
  return store::ReadFirst(tx, x, FileColumns(), "`id` = ?", {id}, "FOR UPDATE");
}

}  // namespace

// The executor is looked up by context. Code running inside WithPlacementLocked or WithFileLocked
// must therefore pass on the `tx` it was given, not the outer `ctx`, or its statements would not
// belong to the transaction that holds the locks.
kernel::Result<db::Executor*> FileManagerFileRepository::Db(const kernel::Context& ctx) const {
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  return &db_.Get(ctx);
}

kernel::Result<void> FileManagerFileRepository::Create(const kernel::Context& ctx, File& file) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Runs ahead of the defaults below, so whatever it leaves blank is still filled in. The caller's
  // own object is changed, and stays changed if the insert then fails.
  file.BeforeCreate();
  // Blank includes whitespace: a status of "  " is replaced, while any other text is stored as
  // given, without normalising or checking it.
  if (kernel::text::TrimSpace(file.status).empty()) file.status = kFileStatusUploaded;
  if (kernel::text::TrimSpace(file.name_slot).empty()) file.name_slot = kNameSlotLive;
  if (kernel::text::TrimSpace(file.lifecycle_status).empty()) file.lifecycle_status = kFileLifecycleTemp;
  store::StampCreated(file);
  return store::InsertRow(ctx, **x, FileColumns(), file);
}

// An empty id means the file was never stored, so it goes through Create and its defaults.
// Otherwise the given object is saved with no expected status to guard it; a caller that must not
// overwrite a concurrent change should read and save the file inside WithFileLocked.
kernel::Result<void> FileManagerFileRepository::Update(const kernel::Context& ctx, File& file) {
  if (file.id.Empty()) return Create(ctx, file);
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::SaveRow(ctx, **x, FileColumns(), file);
}

kernel::Result<void> FileManagerFileRepository::TransitionStatus(const kernel::Context& ctx,
                                                                 const FileStatusTransitionParams& params) {
  const std::string from = NormalizeFileStatus(params.expected_from);
  const std::string to = NormalizeFileStatus(params.to);
  // Refused before the database is touched, so a forbidden step has its own error and is not
  // confused with a row that has meanwhile left `expected_from`.
  if (from.empty() || to.empty() || !CanTransitionFileStatus(from, to)) {
    return kernel::Fail(ErrInvalidFileStatusTransition());
  }
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());

  // One clock reading serves the whole write, so times the caller leaves out come out equal to
  // each other and to `updated_at`.
  const TimePoint now = db::NowUTC();
  Values set{{"status", to}, {"updated_by", params.updated_by}};
  // A new run starts clean: the end times and failure text of an earlier attempt are wiped, so a
  // retried file does not look failed while it is being processed. Target statuses without a
  // branch here change only the status, `updated_by` and `updated_at`.
  if (to == kFileStatusProcessing) {
    set.emplace_back("processing_started_at", params.processing_started_at.value_or(now));
    for (const char* column : {"processed_at", "validated_at", "failed_at", "failure_reason"}) {
      set.emplace_back(column, nullptr);
    }
    set.emplace_back("upload_error", "");
  } else if (to == kFileStatusValidated) {
    // A missing validation time falls back to the processing time, not to the clock. With
    // `processed_at` 10:00:00, no `validated_at` and a clock at 10:00:05, both columns get
    // 10:00:00 and `updated_at` gets 10:00:05.
    const TimePoint processed = params.processed_at.value_or(now);
    set.emplace_back("processed_at", processed);
    set.emplace_back("validated_at", params.validated_at.value_or(processed));
    set.emplace_back("failed_at", nullptr);
    set.emplace_back("failure_reason", nullptr);
    set.emplace_back("upload_error", "");
  } else if (to == kFileStatusFailed) {
    // A failed row always carries a reason: "  timeout " is stored as "timeout", and a missing or
    // all-blank one becomes the fixed text. The same string goes to `failure_reason` and
    // `upload_error`, so the two agree.
    std::string reason(kernel::text::TrimSpace(params.failure_reason.value_or("")));
    if (reason.empty()) reason = "file processing failed";
    set.emplace_back("processed_at", params.processed_at.value_or(now));
    // Drops the mark of an earlier validation, so a row cannot read as both validated and failed.
    set.emplace_back("validated_at", nullptr);
    set.emplace_back("failed_at", params.failed_at.value_or(now));
    set.emplace_back("failure_reason", reason);
    set.emplace_back("upload_error", reason);
  }
  set.emplace_back("updated_at", now);
  // The comparison uses the normalised `from`, so it matches only rows whose status is stored in
  // that form.
  return store::Changed(db::Update(ctx, **x, File::TableName(), std::move(set), kLiveInStatus, {params.id, from}));
}

// Folder, name and the ready status are written in one statement, so no reader sees a ready file
// still lacking its final place. CanTransitionFileStatus is not consulted; the expected status in
// the condition is the guard. Nor is the name looked up here: a caller that needs it unique checks
// under the folder's names lock first.
kernel::Result<void> FileManagerFileRepository::Finalize(const kernel::Context& ctx, const FileFinalizeParams& params) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  std::string expected = NormalizeFileStatus(params.expected_from);
  // Without a stated starting point only a validated file can become ready; one that is still
  // processing matches nothing.
  if (expected.empty()) expected = kFileStatusValidated;
  Values set{
      {"failure_reason", nullptr},
      {"folder_id", params.folder_id},
      {"name", params.name},
      {"name_normalized", params.name_normalized},
      {"extension", params.extension},
      {"status", kFileStatusReady},
      {"name_slot", kNameSlotLive},
      {"upload_error", ""},
      {"updated_by", params.updated_by},
  };
  return store::Changed(db::Update(ctx, **x, File::TableName(), std::move(set), kLiveInStatus, {params.id, expected}));
}

// Moves or renames a live file whatever its status, and leaves that status alone. As in Finalize,
// whether the name is already taken is for the caller to settle beforehand.
kernel::Result<void> FileManagerFileRepository::Place(const kernel::Context& ctx, const FilePlaceParams& params) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  Values set{
      {"folder_id", params.folder_id},         {"name", params.name},
      {"name_normalized", params.name_normalized}, {"extension", params.extension},
      {"name_slot", kNameSlotLive},            {"updated_by", params.updated_by},
  };
  // Placing a file where it already is, under the same name and by the same user, may change no
  // column. The condition and id are passed a second time so that such a row can be told from one
  // that is trashed or gone.
  return store::ChangedOrMatched(ctx, **x, db::Update(ctx, **x, File::TableName(), std::move(set), kLive, {params.id}),
                                 File::TableName(), kLive, {params.id});
}

// Moves a ready file to the trash and keeps its row; Purge is what removes it.
kernel::Result<void> FileManagerFileRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& deleted_by,
                                                       std::optional<TimePoint> purge_at) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  const TimePoint now = db::NowUTC();
  // Replacing the "live" slot frees the name at once, so another file can take it while this one
  // is in the trash. The new slot is built from the id, so trashed files that share a name do not
  // share one fixed slot value.
  Values set{
      {"status", kFileStatusTrashed}, {"trashed_at", now},        {"deleted_at", now},
      {"deleted_by", deleted_by},     {"updated_by", deleted_by}, {"name_slot", store::DeletedNameSlot(id)},
  };
  // Without a date the column is left as it is. RestoredValues clears it, so a date from an
  // earlier stay in the trash does not carry over into the next one.
  if (purge_at) set.emplace_back("purge_at", *purge_at);
  set.emplace_back("updated_at", now);
  // A second Delete finds `deleted_at` set and matches nothing, so the first trash time and user
  // are kept.
  return store::Changed(db::Update(ctx, **x, File::TableName(), std::move(set), kLiveInStatus, {id, kFileStatusReady}));
}

kernel::Result<void> FileManagerFileRepository::Restore(const kernel::Context& ctx, const Id& id,
                                                        const Id& restored_by) {
  // This unlocked read is needed to learn the folder, whose lock must be taken before the file's.
  // Its answer may be stale by the time the locks are held, so it decides nothing final.
  auto found = GetByIDAny(ctx, id);
  if (!found) return std::unexpected(found.error());
  if (!*found || !(*found)->deleted_at) return kernel::Fail(db::ErrNotFound());
  // The name is checked under the folder's names lock with a locking read,
  // so that of two restores into one name the second sees the first.
  return WithPlacementLocked(ctx, (*found)->folder_id, id,
                             [&](const kernel::Context& tx, const std::optional<Folder>&,
                                 const std::optional<File>& file) -> kernel::Result<void> {
                               // Tested again on the locked row: another restore or a purge may
                               // have got in since the first read.
                               if (!file || !file->deleted_at) return kernel::Fail(db::ErrNotFound());
                               auto holder = NameHolder(tx, file->folder_id, file->name_normalized, "FOR UPDATE");
                               if (!holder) return std::unexpected(holder.error());
                               // A taken name stops the restore before anything is written. The
                               // file is not renamed; the caller has to free the name or choose
                               // another way.
                               if (*holder) return kernel::Fail(db::ErrDuplicatedKey());
                               auto x = Db(tx);
                               if (!x) return std::unexpected(x.error());
                               // Both marks of the trash are required, so a row with `deleted_at`
                               // set but some other status is not brought back.
                               return store::Changed(db::Update(
                                   tx, **x, File::TableName(), RestoredValues(restored_by),
                                   "`id` = ? AND `deleted_at` IS NOT NULL AND `status` = ?", {id, kFileStatusTrashed}));
                             });
}

// Brings back all trashed files of the folder in one statement, including those trashed one by one
// earlier. Unlike Restore it takes no names lock and looks up no names.
kernel::Result<void> FileManagerFileRepository::RestoreTrashedInFolder(const kernel::Context& ctx, const Id& folder_id,
                                                                       const Id& restored_by) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  auto done = db::Update(ctx, **x, File::TableName(), RestoredValues(restored_by),
                         "`folder_id` = ? AND `deleted_at` IS NOT NULL", {folder_id});
  // The row count is not examined, so a folder with nothing in the trash is a success.
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<void> FileManagerFileRepository::Purge(const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // The id is the sole condition: trashed or live, the row goes for good. Callers must first
  // settle that it may go, for instance with IsFileReferenced. Nothing here touches the stored
  // object behind `object_key`.
  return store::Changed((*x)->Exec(ctx, "DELETE FROM `file_files` WHERE `id` = ?", {id}));
}

kernel::Result<std::optional<File>> FileManagerFileRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // A trashed file gives an empty optional, just like an unknown id; use GetByIDAny to tell them
  // apart.
  return store::ReadFirst(ctx, **x, FileColumns(), "`id` = ? AND `deleted_at` IS NULL", {id});
}

kernel::Result<std::optional<File>> FileManagerFileRepository::GetByIDAny(const kernel::Context& ctx, const Id& id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadFirst(ctx, **x, FileColumns(), "`id` = ?", {id});
}

kernel::Result<std::optional<File>> FileManagerFileRepository::GetByObjectKey(const kernel::Context& ctx,
                                                                              std::string_view key) {
  const std::string_view trimmed = kernel::text::TrimSpace(key);
  // A blank key is answered with "no file" before the database is needed, so it succeeds even when
  // none is set.
  if (trimmed.empty()) return std::optional<File>();
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return store::ReadFirst(ctx, **x, FileColumns(), "`object_key` = ? AND `deleted_at` IS NULL", {trimmed});
}

kernel::Result<std::optional<File>> FileManagerFileRepository::GetByFolderAndName(const kernel::Context& ctx,
                                                                                  const Id& folder_id,
                                                                                  std::string_view name_normalized) {
  // A plain read without a lock: the name may be taken again by the time the caller acts on the
  // answer.
  return NameHolder(ctx, folder_id, name_normalized, {});
}

kernel::Result<std::optional<File>> FileManagerFileRepository::GetByFolderAndNameForUpdate(
    const kernel::Context& ctx, const Id& folder_id, std::string_view name_normalized) {
  // The lock lasts no longer than the transaction behind `ctx`, so call this in the same
  // transaction as the write that takes the name.
  return NameHolder(ctx, folder_id, name_normalized, "FOR UPDATE");
}

kernel::Result<std::optional<File>> FileManagerFileRepository::NameHolder(const kernel::Context& ctx,
                                                                          const Id& folder_id,
                                                                          std::string_view name_normalized,
                                                                          std::string_view lock) const {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // The name must arrive already normalised, since it is compared as given. The literal 'live' has
  // to stay equal to kNameSlotLive, which Create, Finalize and Place rely on; if they drifted
  // apart, taken names would look free.
  return store::ReadFirst(ctx, **x, FileColumns(),
                          "`folder_id` = ? AND `name_normalized` = ? AND `name_slot` = 'live' AND `deleted_at` IS NULL",
                          {folder_id, name_normalized}, lock);
}

kernel::Result<void> FileManagerFileRepository::WithPlacementLocked(const kernel::Context& ctx, const Id& folder_id,
                                                                    const Id& file_id, const PlacementBody& fn) {
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  // The locks are held while `fn` runs and an error from it is returned to Transact, so checks and
  // writes that belong together should all be made inside it.
  return db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto& x = in.Get(tx);
    // The folder first, then the file: every placement takes them in this order.
    auto folder = store::LockFolderNames(tx, x, folder_id);
    if (!folder) return std::unexpected(folder.error());
    auto file = LockFileRow(tx, x, file_id);
    if (!file) return std::unexpected(file.error());
    // Either row may be missing, and that is not treated as an error here: `fn` must test what it
    // needs. Restore, for one, ignores the folder and tests the file.
    return fn(tx, *folder, *file);
  });
}

// For callers that already run a transaction: none is opened here, and without one the lock would
// end with the statement. The folder is not handed back, so success does not tell whether it
// exists.
kernel::Result<void> FileManagerFileRepository::LockFolderForPlacement(const kernel::Context& ctx,
                                                                       const Id& folder_id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  auto folder = store::LockFolderNames(ctx, **x, folder_id);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

// Locks just the file. A body that also needs the folder's names should start from
// WithPlacementLocked instead: taking the folder after the file reverses the order used there, and
// two such transactions could deadlock.
kernel::Result<void> FileManagerFileRepository::WithFileLocked(const kernel::Context& ctx, const Id& file_id,
                                                               const LockedFileBody& fn) {
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  return db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto file = LockFileRow(tx, in.Get(tx), file_id);
    if (!file) return std::unexpected(file.error());
    return fn(tx, *file);
  });
}

kernel::Result<Page<File>> FileManagerFileRepository::ListByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                                   std::string_view sort, int limit, int offset) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // These are the conditions NameHolder uses, so the files listed are the ones whose names count
  // as taken in the folder.
  return store::ReadPage(ctx, **x, FileColumns(), "`folder_id` = ? AND `deleted_at` IS NULL AND `name_slot` = 'live'",
                         {folder_id}, sort, limit, offset);
}

kernel::Result<Page<File>> FileManagerFileRepository::ListTrashByFolder(const kernel::Context& ctx, const Id& folder_id,
                                                                        std::string_view sort, int limit, int offset) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  std::string condition = "`deleted_at` IS NOT NULL";
  db::Params params;
  // An empty folder id lists the trash of all folders. Condition and parameter are added together
  // so that placeholders and values stay in step.
  if (!folder_id.Empty()) {
    condition += " AND `folder_id` = ?";
    params.emplace_back(folder_id);
  }
  return store::ReadPage(ctx, **x, FileColumns(), condition, params, sort, limit, offset);
}

kernel::Result<void> FileManagerFileRepository::UpdateLifecycle(const kernel::Context& ctx,
                                                                const FileLifecycleTransitionParams& params) {
  const std::string status = NormalizeFileLifecycleStatus(params.status);
  // Only the status itself is checked, not the step from the old one: there is no transition table
  // as in TransitionStatus. A caller that cares about the starting point sets `only_from`.
  if (!IsFileLifecycleStatus(status)) return kernel::Fail("invalid file lifecycle status: " + params.status);
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  Values set{{"lifecycle_status", status}, {"updated_by", params.updated_by}};
  // Fields the caller leaves out are not written, so their columns keep what they hold.
  if (params.attached_at) set.emplace_back("attached_at", *params.attached_at);
  // Clearing wins when a clear and a new time are both given.
  if (params.clear_orphaned_at) {
    set.emplace_back("orphaned_at", nullptr);
  } else if (params.orphaned_at) {
    set.emplace_back("orphaned_at", *params.orphaned_at);
  }
  if (params.lifecycle_delete) set.emplace_back("lifecycle_deleted_at", *params.lifecycle_delete);
  std::string condition = "`id` = ?";
  db::Params where{params.id};
  // Turns the write into a compare-and-set. Without it the row is moved from whatever lifecycle
  // status it has, and trashed rows are reached either way.
  if (params.only_from) {
    condition += " AND `lifecycle_status` = ?";
    where.emplace_back(NormalizeFileLifecycleStatus(*params.only_from));
  }
  // `where` is passed without a move because the check below needs it again. With `only_from` A
  // and status B, a repeated call matches nothing, as the row already holds B; the tolerance for
  // unchanged rows covers only rows the condition still finds.
  auto done = db::Update(ctx, **x, File::TableName(), std::move(set), condition, where);
  // Only the id (and status) is matched, so the same values twice within a
  // millisecond change nothing: that is still the row's update, not a
  // missing row.
  return store::ChangedOrMatched(ctx, **x, done, File::TableName(), condition, std::move(where));
}

kernel::Result<std::vector<File>> FileManagerFileRepository::ListFilesByLifecycle(
    const kernel::Context& ctx, const FileLifecycleListFilter& filter) {
  const std::string status = NormalizeFileLifecycleStatus(filter.status);
  // An unknown status gives an empty list, where UpdateLifecycle reports an error.
  if (!IsFileLifecycleStatus(status)) return std::vector<File>();
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  std::string condition = "`lifecycle_status` = ?";
  db::Params params{status};
  // The bound is inclusive: a cutoff of 10:00:00 takes in a file orphaned at exactly 10:00:00.
  // Rows without an orphan time are left out.
  if (filter.orphaned_before_eq) {
    condition += " AND `orphaned_at` IS NOT NULL AND `orphaned_at` <= ?";
    params.emplace_back(*filter.orphaned_before_eq);
  }
  if (filter.exclude_in_trash) condition += " AND `deleted_at` IS NULL";
  if (filter.exclude_lifecycle_deleted) condition += " AND `lifecycle_deleted_at` IS NULL";
  // Oldest orphans come first, and the id settles equal times, so a limited batch is always cut at
  // a definite place.
  return store::ReadAll(ctx, **x, FileColumns(), condition, std::move(params), "`orphaned_at` ASC, `id` ASC",
                        filter.limit);
}

// Asks one table after another and stops at the first reference. A failed query comes back as an
// error, never as "not referenced", so a caller about to delete the file must not read an error as
// false.
kernel::Result<bool> FileManagerFileRepository::IsFileReferenced(const kernel::Context& ctx, const Id& file_id) {
  if (file_id.Empty()) return false;
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());

  struct Count {
    std::string_view table;  // owned by another module: counted once it exists
    std::string_view sql;
  };
  // Compared with the id in its own type. The settings queries join the file row, so a setting
  // that points at a purged file does not count, while one pointing at a trashed file does.
  static constexpr std::array kById{
      // A locking read: inside a transaction that read earlier it still
      // counts the links committed since, not those of its older snapshot.
      Count{"", "SELECT COUNT(1) FROM attachments WHERE file_id = ? LOCK IN SHARE MODE"},
      Count{"master_settings",
            "SELECT COUNT(1) FROM master_settings ms JOIN file_files f ON f.id = ms.logo_file_id "
            "WHERE f.id = ? AND ms.deleted_at IS NULL"},
      Count{"master_settings",
            "SELECT COUNT(1) FROM master_settings ms JOIN file_files f ON f.id = ms.cover_file_id "
            "WHERE f.id = ? AND ms.deleted_at IS NULL"},
  };
  // These columns are compared as text, trimmed so that padded values still match. TRIM around the
  // column keeps an ordinary index on it from being used.
  static constexpr std::array kByText{
      Count{"pilot_profiles", "SELECT COUNT(1) FROM pilot_profiles WHERE TRIM(photo_file_id) = ?"},
      Count{"doctor_profiles", "SELECT COUNT(1) FROM doctor_profiles WHERE TRIM(photo_file_id) = ?"},
      Count{"air_rescuer_profiles", "SELECT COUNT(1) FROM air_rescuer_profiles WHERE TRIM(photo_file_id) = ?"},
      Count{"technician_profiles", "SELECT COUNT(1) FROM technician_profiles WHERE TRIM(photo_file_id) = ?"},
      Count{"flight_assistant_profiles",
            "SELECT COUNT(1) FROM flight_assistant_profiles WHERE TRIM(photo_file_id) = ?"},
      Count{"staff_profiles", "SELECT COUNT(1) FROM staff_profiles WHERE TRIM(photo_file_id) = ?"},
  };

  // A fresh cache per call: a module installed while the process runs is
  // counted from then on.
  core::schema::SchemaCache schema(**x);
  auto any = [&](const Count& count, const db::Param& value) -> kernel::Result<bool> {
    // A module that is not installed holds no references. Without this probe its missing table
    // would make the query fail, and with it the whole check. Entries that name no table are
    // queried without a probe.
    if (!count.table.empty() && !schema.HasTable(ctx, count.table)) return false;
    auto row = (*x)->QueryOne(ctx, count.sql, {value});
    if (!row) return std::unexpected(row.error());
    return row->Get<std::int64_t>(0) > 0;
  };
  for (const auto& count : kById) {
    auto found = any(count, db::Param(file_id));
    // Both an error and a hit end the search; only a clean "no" moves on to the next query.
    if (!found || *found) return found;
  }
  const db::Param text(file_id.ToString());
  for (const auto& count : kByText) {
    auto found = any(count, text);
    if (!found || *found) return found;
  }
  // Reached only after each table that exists has counted zero.
  return false;
}

}  // namespace files
