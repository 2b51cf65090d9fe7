// The trash of the file manager service against MariaDB and moto: single
// files in and out, purges that remove rows and then the stored objects in
// the background, and the scheduled purge of what is due.
#include <gtest/gtest.h>

#include <atomic>

#include "files/errors.hpp"
#include "files/counting_storage.hpp"
#include "files/service_fixture.hpp"
#include "support/at_once.hpp"

namespace {

using files::Id;

class TrashTest : public filestest::ServiceTest {
 protected:
  std::vector<std::string> Events(const Id& file) {
    auto rows = pool_->Query(ctx_, "SELECT status FROM file_status_realtime_events WHERE file_id = ? ORDER BY occurred_at, id",
                             {file});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Get<std::string>(0));
    return out;
  }
  bool FileRowExists(const files::File& f) { return Count("SELECT COUNT(*) FROM file_files WHERE id = ?", {f.id}) == 1; }
  bool FolderRowExists(const files::Folder& f) {
    return Count("SELECT COUNT(*) FROM file_folders WHERE id = ?", {f.id}) == 1;
  }
  // Makes a trashed row due (purge_at in the past) or not.
  void PurgeAt(std::string_view table, const Id& id, const std::string& when) {
    auto done = pool_->Exec(ctx_, "UPDATE " + std::string(table) + " SET purge_at = " + when + " WHERE id = ?", {id});
    ASSERT_TRUE(done) << done.error().Message();
  }
};

TEST_F(TrashTest, FilesGoToTheTrashAndComeBack) {
  auto folder = Folder("Docs");
  auto ready = StoredFile(folder, "a.txt");
  for (const char* status : {"failed", "processing", "uploaded"}) {
    SCOPED_TRACE(status);
    auto other = StoredFile(folder, std::string(status) + ".txt", status);
    EXPECT_TRUE(service_->DeleteFile(ctx_, other.id, actor_).error().Is(files::ErrFileNotFound()));
  }
  ASSERT_TRUE(service_->DeleteFile(ctx_, ready.id, actor_));
  auto trashed = Reload(ready);
  EXPECT_EQ(trashed.status, "trashed");
  EXPECT_EQ(trashed.name_slot, ready.id.ToString());
  EXPECT_TRUE(trashed.purge_at);
  EXPECT_TRUE(service_->DeleteFile(ctx_, ready.id, actor_).error().Is(files::ErrFileNotFound()));
  EXPECT_TRUE(service_->PurgeFileNode(ctx_, StoredFile(folder, "live.txt").id).error().Is(files::ErrFileNotInTrash()));

  // A live file of the same name blocks the restore; so does a trashed folder.
  auto twin = StoredFile(folder, "a.txt");
  EXPECT_TRUE(service_->RestoreFile(ctx_, ready.id, Id(), false, actor_).error().Is(files::ErrDuplicateName()));
  ASSERT_TRUE(service_->DeleteFile(ctx_, twin.id, actor_));
  ASSERT_TRUE(service_->RestoreFile(ctx_, ready.id, Id(), false, actor_));
  EXPECT_EQ(Reload(ready).status, "ready");
  EXPECT_EQ(Reload(ready).name_slot, "live");
  EXPECT_FALSE(Reload(ready).purge_at);
  EXPECT_EQ(Events(ready.id), (std::vector<std::string>{"trashed", "ready"}));
  EXPECT_TRUE(service_->RestoreFile(ctx_, ready.id, Id(), false, actor_).error().Is(files::ErrFileNotInTrash()));

  ASSERT_TRUE(service_->DeleteFile(ctx_, ready.id, actor_));
  ASSERT_TRUE(service_->DeleteFolder(ctx_, folder.id, actor_));
  EXPECT_TRUE(service_->RestoreFile(ctx_, ready.id, Id(), false, actor_).error().Is(files::ErrFolderNotFound()));

  auto trash = service_->ListTrashNodes(ctx_);
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->folders.size(), 1u);
  ASSERT_EQ(trash->files.size(), 3u);  // a.txt, its twin, and live.txt trashed with the folder
  for (std::size_t i = 1; i < trash->files.size(); ++i) {
    EXPECT_GE(*trash->files[i - 1].deleted_at, *trash->files[i].deleted_at);  // newest first
  }
}

TEST_F(TrashTest, TheEventsOfATrashAndARestoreCarryTheirOwnTime) {
  auto folder = Folder("Docs");
  auto file = StoredFile(folder, "a.txt");
  // The file's last change lies well in the past.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE file_files SET updated_at = UTC_TIMESTAMP(3) - INTERVAL 50 SECOND WHERE id = ?",
                          {file.id}));
  // Microseconds from the event of status to the row's column (0: the same instant).
  auto gap = [&](const char* status, const char* column) {
    auto row = pool_->QueryOne(ctx_,
                               "SELECT TIMESTAMPDIFF(MICROSECOND, e.occurred_at, f." + std::string(column) +
                                   ") FROM file_status_realtime_events e JOIN file_files f ON f.id = e.file_id "
                                   "WHERE e.file_id = ? AND e.status = ?",
                               {file.id, std::string(status)});
    EXPECT_TRUE(row) << (row ? "" : row.error().Message());
    return row ? row->Get<std::int64_t>(0) : -1;
  };
  ASSERT_TRUE(service_->DeleteFile(ctx_, file.id, actor_));
  EXPECT_EQ(gap("trashed", "deleted_at"), 0);
  EXPECT_EQ(gap("trashed", "updated_at"), 0);

  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE file_files SET updated_at = UTC_TIMESTAMP(3) - INTERVAL 50 SECOND WHERE id = ?",
                          {file.id}));
  ASSERT_TRUE(service_->RestoreFile(ctx_, file.id, Id(), false, actor_));
  EXPECT_EQ(gap("ready", "updated_at"), 0);
}

TEST_F(TrashTest, APurgeRemovesTheRowThenEachObjectOnce) {
  auto counting = std::make_shared<filestest::CountingStorage>(storage_);
  files::FileManagerServiceDependencies deps;
  deps.storage = counting;
  deps.logger = kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, log_);
  files::FileManagerService service(folder_store_, file_store_, attachment_store_, std::move(deps));

  auto folder = Folder("Pics");
  auto file = StoredFile(folder, "p.png");
  Run("UPDATE file_files SET thumbnail_object_key = CONCAT(' ', object_key, ' ')");
  ASSERT_TRUE(service.DeleteFile(ctx_, file.id, actor_));
  ASSERT_TRUE(service.PurgeFileNode(ctx_, file.id));
  EXPECT_FALSE(FileRowExists(file));
  service.WaitForBackgroundTasks();
  EXPECT_EQ(counting->deletions.load(), 1);
  EXPECT_FALSE(ObjectExists(file.object_key));
  EXPECT_TRUE(service.PurgeFileNode(ctx_, file.id).error().Is(files::ErrFileNotFound()));
}

// A purge and a restore of one trashed file, of a folder with another
// trashed file in it, at the same moment: the one that comes second sees the
// first. A restore that succeeded leaves a live file, never a removed row.
TEST_F(TrashTest, APurgeRacingARestoreNeverRemovesWhatCameBack) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    auto folder = Folder("F" + tag);
    auto inner = Folder("Inner", &folder);
    auto file = StoredFile(folder, "a.txt");
    auto nested = StoredFile(inner, "b.txt");
    ASSERT_TRUE(service_->DeleteFile(ctx_, file.id, actor_));
    ASSERT_TRUE(service_->DeleteFolder(ctx_, inner.id, actor_));

    kernel::Result<void> purged, restored, folder_purged, folder_restored;
    testenv::AtOnce({[&] { purged = service_->PurgeFileNode(ctx_, file.id); },
                     [&] { restored = service_->RestoreFile(ctx_, file.id, Id(), false, actor_); },
                     [&] { folder_purged = service_->PurgeFolderNode(ctx_, inner.id); },
                     [&] { folder_restored = service_->RestoreFolder(ctx_, inner.id, Id(), false, actor_); }});
    for (const auto& [purge, restore, exists] :
         {std::tuple{&purged, &restored, FileRowExists(file)},
          std::tuple{&folder_purged, &folder_restored, FolderRowExists(inner) && FileRowExists(nested)}}) {
      EXPECT_NE(purge->has_value(), restore->has_value());
      EXPECT_EQ(exists, restore->has_value());
    }
    if (restored && !purged) {
      EXPECT_TRUE(purged.error().Is(files::ErrFileNotInTrash())) << purged.error().Message();
      EXPECT_FALSE(Reload(file).deleted_at);
    }
    if (folder_restored && !folder_purged) {
      EXPECT_TRUE(folder_purged.error().Is(files::ErrFolderNotInTrash())) << folder_purged.error().Message();
      EXPECT_FALSE(Reload(inner).deleted_at);
      EXPECT_EQ(Reload(nested).status, "ready");
    }
  }
}

TEST_F(TrashTest, AFolderPurgeTakesTheWholeSubtreeOrNothing) {
  auto top = Folder("Top");
  auto child = Folder("Child", &top);
  auto live = StoredFile(child, "a.txt", "processing");  // still live inside the trashed folder
  auto blocker = StoredFile(child, "blocker.txt");
  auto trashed = StoredFile(top, "t.txt");
  ASSERT_TRUE(service_->DeleteFile(ctx_, trashed.id, actor_));
  ASSERT_TRUE(service_->DeleteFolder(ctx_, top.id, actor_));
  EXPECT_TRUE(service_->PurgeFolderNode(ctx_, Folder("Live").id).error().Is(files::ErrFolderNotInTrash()));

  // The database refuses to remove one row: the purge removes nothing, and
  // no object goes.
  Sql("CREATE TRIGGER refuse_blocker BEFORE DELETE ON file_files FOR EACH ROW "
      "BEGIN IF OLD.name = 'blocker.txt' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  auto stopped = service_->PurgeFolderNode(ctx_, top.id);
  ASSERT_FALSE(stopped);
  service_->WaitForBackgroundTasks();
  for (const auto* f : {&trashed, &live, &blocker}) {
    SCOPED_TRACE(f->name);
    EXPECT_TRUE(FileRowExists(*f));
    EXPECT_TRUE(ObjectExists(f->object_key));
  }
  EXPECT_EQ(Reload(live).status, "processing");
  EXPECT_FALSE(Reload(live).deleted_at);
  EXPECT_TRUE(FileRowExists(blocker));
  EXPECT_TRUE(ObjectExists(blocker.object_key));
  EXPECT_TRUE(FolderRowExists(top));

  Sql("DROP TRIGGER refuse_blocker");
  ASSERT_TRUE(service_->PurgeFolderNode(ctx_, top.id));
  service_->WaitForBackgroundTasks();
  EXPECT_FALSE(FolderRowExists(top));
  EXPECT_FALSE(FolderRowExists(child));
  for (const auto* f : {&trashed, &live, &blocker}) {
    EXPECT_FALSE(FileRowExists(*f));
    EXPECT_FALSE(ObjectExists(f->object_key));
  }
}

TEST_F(TrashTest, AFailedObjectDeletionIsLogged) {
  auto folder = Folder("F");
  auto file = StoredFile(folder, "x.txt");
  // moto answers a delete of a missing key with success; a store that cannot
  // be reached does not.
  auto cfg = cfg_;
  cfg.Endpoint = "http://127.0.0.1:1";
  cfg.AutoCreateBucket = false;
  auto unreachable = files::storage::NewFileObjectStorage(ctx_, cfg);
  ASSERT_TRUE(unreachable) << unreachable.error().Message();
  files::FileManagerServiceDependencies deps;
  deps.storage = *unreachable;
  deps.logger = kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, log_);
  files::FileManagerService service(folder_store_, file_store_, attachment_store_, std::move(deps));
  ASSERT_TRUE(service.DeleteFile(ctx_, file.id, actor_));
  ASSERT_TRUE(service.PurgeFileNode(ctx_, file.id));
  service.WaitForBackgroundTasks();
  auto logged = Logged("failed to delete purged object");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("level").as_string(), "ERROR");
  EXPECT_TRUE(logged[0].contains("object_key"));
  EXPECT_TRUE(logged[0].contains("error"));
}

TEST_F(TrashTest, ExpiredTrashIsPurgedFilesFirstWithinTheLimit) {
  auto folder = Folder("Keep");
  std::vector<files::File> due;
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    auto f = StoredFile(folder, name);
    ASSERT_TRUE(service_->DeleteFile(ctx_, f.id, actor_));
    PurgeAt("file_files", f.id, "NOW(3) - INTERVAL 1 HOUR");
    due.push_back(f);
  }
  // Trashed a year ago but with a purge time still to come: not due.
  auto later = StoredFile(folder, "later.txt");
  ASSERT_TRUE(service_->DeleteFile(ctx_, later.id, actor_));
  Run("UPDATE file_files SET deleted_at = NOW(3) - INTERVAL 365 DAY, purge_at = NOW(3) + INTERVAL 1 HOUR "
      "WHERE name = 'later.txt'");
  Run("UPDATE file_files SET deleted_at = NOW(3) - INTERVAL 3 HOUR WHERE name = '1.txt'");
  const auto now = core::db::NowUTC();

  auto one = service_->PurgeExpiredTrash(ctx_, now, 1);
  EXPECT_FALSE(one.err);
  EXPECT_EQ(one.purged_files, 1);
  EXPECT_EQ(one.purged_folders, 0);
  EXPECT_FALSE(FileRowExists(due[0]));  // the earliest trashed
  EXPECT_TRUE(FileRowExists(due[1]));

  // A due folder with a due subfolder and a due file inside: the file is
  // purged first and counted; the folder counts once; the subfolder is
  // gone with it.
  auto outer = Folder("Outer");
  auto inner = Folder("Inner", &outer);
  auto inside = StoredFile(inner, "in.txt");
  ASSERT_TRUE(service_->DeleteFile(ctx_, inside.id, actor_));
  ASSERT_TRUE(service_->DeleteFolder(ctx_, outer.id, actor_));
  for (const Id& id : {outer.id, inner.id}) PurgeAt("file_folders", id, "NOW(3) - INTERVAL 1 MINUTE");
  PurgeAt("file_files", inside.id, "NOW(3) - INTERVAL 1 MINUTE");
  // Without purge_at: due once deleted_at plus the retention (720 h) passed.
  auto old_folder = Folder("Ancient");
  ASSERT_TRUE(service_->DeleteFolder(ctx_, old_folder.id, actor_));
  Run("UPDATE file_folders SET purge_at = NULL, deleted_at = NOW(3) - INTERVAL 31 DAY WHERE name = 'Ancient'");

  auto zero = service_->PurgeExpiredTrash(ctx_, now + std::chrono::seconds(1), 0);  // 0: the default of 200
  EXPECT_FALSE(zero.err);
  EXPECT_EQ(zero.purged_files, 3);  // 2.txt, 3.txt, in.txt
  EXPECT_EQ(zero.purged_folders, 2);  // Ancient, Outer (Inner went with it)
  EXPECT_FALSE(FolderRowExists(inner));
  EXPECT_TRUE(FileRowExists(later));

  auto none = service_->PurgeExpiredTrash(ctx_, now + std::chrono::hours(2), -1);  // no limit: later is due now
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.purged_files, 1);
  EXPECT_FALSE(FileRowExists(later));

  // Without a retention an item without purge_at is never due.
  auto no_retention = NewService({.retention = std::chrono::nanoseconds::zero()});
  auto last = StoredFile(folder, "last.txt");
  ASSERT_TRUE(no_retention->DeleteFile(ctx_, last.id, actor_));
  EXPECT_FALSE(Reload(last).purge_at);
  Run("UPDATE file_files SET deleted_at = NOW(3) - INTERVAL 999 DAY WHERE name = 'last.txt'");
  EXPECT_EQ(no_retention->PurgeExpiredTrash(ctx_, core::db::NowUTC(), -1).purged_files, 0);
}

// An earlier picture goes through the trash and out for good in one step: a
// purge the store refuses leaves it live with its object in place.
TEST_F(TrashTest, AnEarlierPictureIsRemovedWhollyOrNotAtAll) {
  auto folder = Folder("Pics");
  auto picture = StoredFile(folder, "old.png");
  Run("CREATE TRIGGER refuse_purge BEFORE DELETE ON file_files FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'purge refused'");
  auto refused = service_->RemoveEarlierPicture(ctx_, picture, actor_);
  Run("DROP TRIGGER refuse_purge");
  EXPECT_FALSE(refused);
  auto row = Reload(picture);
  EXPECT_EQ(row.status, "ready");
  EXPECT_FALSE(row.deleted_at);
  service_->WaitForBackgroundTasks();
  EXPECT_TRUE(ObjectExists(picture.object_key));

  ASSERT_TRUE(service_->RemoveEarlierPicture(ctx_, picture, actor_));
  EXPECT_FALSE(FileRowExists(picture));
  service_->WaitForBackgroundTasks();
  EXPECT_FALSE(ObjectExists(picture.object_key));
}

}  // namespace
