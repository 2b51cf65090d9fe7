// The file store on MariaDB: guarded status writes, trash, purge, saves,
// reads, lists, exact name lookups and the reference lifecycle.
#include <gtest/gtest.h>

#include "files/errors.hpp"
#include "kernel/database_error.hpp"
#include "store_fixture.hpp"
#include "support/at_once.hpp"

namespace {

using filestest::Id;
using filestest::TimePoint;
namespace db = core::db;

// Gives each test a folder named "Docs" and a fresh actor id for the updated_by and deleted_by
// columns. The tests write through the store and then check the row with Reload. TakeStatements
// hands back the statements recorded so far and starts over, so a test calls it once to drop its
// own set-up and again to prove that a call ran none.
class FileStoreTest : public filestest::StoreTest {
 protected:
  // The base set-up comes first because MakeFolder already needs the store that it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    folder_ = MakeFolder("Docs");
    actor_ = kernel::uuidv7::MustNew();
  }
  files::Folder folder_;
  Id actor_;
};

// Fixed times for exact comparison: 56 years of 365 days, or 20,440 days, past the clock's epoch,
// plus the given seconds. Leap days are ignored, as only equality and order count: At(5) is the
// same value on each call and earlier than At(9). Whole seconds keep the comparison free of how
// many decimals a column stores.
TimePoint At(int seconds) { return TimePoint{} + std::chrono::hours(24 * 365 * 56) + std::chrono::seconds(seconds); }

// Walks one file from uploaded through processing and validated to ready, then fails a second one,
// checking after each step which columns were written and which were left alone.
TEST_F(FileStoreTest, TransitionStatusWritesThePerTargetColumns) {
  // With no status given the file starts as "uploaded", which is what "PENDING" has to be read as
  // for the first step to match the row.
  auto file = MakeFile(folder_, "a.pdf");
  TakeStatements();

  // The older spellings in any case are accepted on both sides.
  auto done = files_->TransitionStatus(
      ctx_, {.id = file.id, .expected_from = "PENDING", .to = "  Uploading ", .updated_by = actor_});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  auto row = Reload(file);
  EXPECT_EQ(row.status, "processing");
  EXPECT_TRUE(row.processing_started_at.has_value());
  // Entering "processing" stamps the start time only; the times that belong to later steps must
  // still be null.
  EXPECT_FALSE(row.processed_at || row.validated_at || row.failed_at);
  EXPECT_EQ(row.updated_by, actor_);

  // To "validated" with only the processing time: both columns take it.
  done = files_->TransitionStatus(
      ctx_, {.id = file.id, .expected_from = "processing", .to = "validated", .processed_at = At(5)});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  row = Reload(file);
  EXPECT_EQ(row.processed_at, At(5));
  EXPECT_EQ(row.validated_at, At(5));
  // This call named no updated_by, and the column is written all the same: the actor from the
  // first step is replaced by an empty id, not kept.
  EXPECT_TRUE(row.updated_by.Empty());

  // "ready" changes the status and who changed it, nothing else.
  done = files_->TransitionStatus(
      ctx_, {.id = file.id, .expected_from = "validated", .to = "ready", .updated_by = actor_, .processed_at = At(9)});
  ASSERT_TRUE(done.has_value());
  auto ready = Reload(file);
  EXPECT_EQ(ready.status, "ready");
  // The call passed At(9), but a move to "ready" ignores the times it is given, so At(5) from the
  // validation step stays.
  EXPECT_EQ(ready.processed_at, At(5));
  EXPECT_EQ(ready.validated_at, At(5));
  EXPECT_EQ(ready.processing_started_at, row.processing_started_at);

  // To "failed" with a blank reason, from "validated".
  auto other = MakeFile(folder_, "b.pdf", "validated");
  done = files_->TransitionStatus(
      ctx_,
      {.id = other.id, .expected_from = "validated", .to = "failed", .processed_at = At(7), .failure_reason = " "});
  ASSERT_TRUE(done.has_value());
  row = Reload(other);
  EXPECT_EQ(row.status, "failed");
  // The blank reason is replaced by a default text, and the same text goes to both failure_reason
  // and upload_error.
  EXPECT_EQ(row.failure_reason, "file processing failed");
  EXPECT_EQ(row.upload_error, "file processing failed");
  EXPECT_EQ(row.processed_at, At(7));
  EXPECT_TRUE(row.failed_at.has_value());
  // The given processing time fills processed_at only. failed_at gets a stamp of its own, so it
  // must not equal At(7).
  EXPECT_NE(row.failed_at, At(7));
  // The file was created directly as "validated", without a validation time, and failing it does
  // not add one.
  EXPECT_FALSE(row.validated_at.has_value());
}

TEST_F(FileStoreTest, RefusedPairsRunNoStatementAndExpectedStatusGuardsTheRow) {
  auto file = MakeFile(folder_, "a.pdf", "failed");
  const auto before = Reload(file);
  TakeStatements();
  // The row really is "failed", so the first pair matches its current status and can only be
  // refused by the transition rules. The others cover a status moved to itself, leaving "ready"
  // for "failed", a blank on either side, and "trashed" to "ready", which is the work of Restore.
  for (auto [from, to] : {std::pair{"failed", "processing"},
                          {"uploaded", "uploaded"},
                          {"ready", "failed"},
                          {"", "processing"},
                          {"uploaded", ""},
                          {"trashed", "ready"}}) {
    auto done = files_->TransitionStatus(ctx_, {.id = file.id, .expected_from = from, .to = to});
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().Is(files::ErrInvalidFileStatusTransition())) << from << " -> " << to;
  }
  // Checked before the next Reload, whose own read would otherwise be among the recorded
  // statements.
  EXPECT_TRUE(TakeStatements().empty());
  EXPECT_EQ(Reload(file).updated_at, before.updated_at);

  // An allowed pair whose expected status does not match, or a trashed row.
  auto done = files_->TransitionStatus(ctx_, {.id = file.id, .expected_from = "uploaded", .to = "processing"});
  ASSERT_FALSE(done.has_value());
  // "uploaded" to "processing" passes the rules, so the statement runs and finds no row in that
  // status. Callers can thus tell a forbidden pair (ErrInvalidFileStatusTransition) from a file
  // that has moved on (ErrNotFound).
  EXPECT_TRUE(done.error().Is(db::ErrNotFound()));
  auto trashed = MakeFile(folder_, "t.pdf", "ready");
  ASSERT_TRUE(files_->Delete(ctx_, trashed.id, actor_, std::nullopt).has_value());
  done = files_->TransitionStatus(ctx_, {.id = trashed.id, .expected_from = "ready", .to = "trashed"});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(db::ErrNotFound()));
}

TEST_F(FileStoreTest, ConcurrentTransitionsFromOneStatusHaveExactlyOneWinner) {
  auto file = MakeFile(folder_, "race.pdf");
  constexpr int kRacers = 4;
  // Two racers aim for "processing" and two for "failed", all from "uploaded". The first write
  // changes the status, so the rest match no row, even the one with the same target as the winner.
  // A read followed by an unguarded write would let several succeed.
  const auto results = testenv::AtOnce(kRacers, [&](int i) {
    const char* to = i % 2 ? "processing" : "failed";
    return files_->TransitionStatus(ctx_, {.id = file.id, .expected_from = "uploaded", .to = to});
  });
  int won = 0, lost = 0;
  for (const auto& done : results) {
    if (done) {
      ++won;
    } else if (done.error().Is(db::ErrNotFound())) {
      ++lost;
    }
  }
  // Any other error, such as a deadlock, is counted in neither total, so it shows up here as fewer
  // than three losers.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kRacers - 1);
}

TEST_F(FileStoreTest, FinalizeOnlyFromTheExpectedStatus) {
  auto target = MakeFolder("Target");
  auto uploaded = MakeFile(folder_, "u.pdf");
  auto validated = MakeFile(folder_, "v.pdf", "validated");
  // A slot other than "live" marks a file that does not hold its name yet. Both files can carry
  // the same one because their names differ.
  const std::string slot = kernel::uuidv7::MustNew().ToString();
  for (auto* f : {&uploaded, &validated}) {
    f->name_slot = slot;
    f->failure_reason = "old";
    f->upload_error = "old";
    ASSERT_TRUE(files_->Update(ctx_, *f).has_value());
  }
  // expected_from is left at its default, which accepts the validated file and refuses the
  // uploaded one.
  files::FileFinalizeParams params{.folder_id = target.id,
                                   .name = "Final.PDF",
                                   .name_normalized = "final.pdf",
                                   .extension = "pdf",
                                   .updated_by = actor_};
  params.id = uploaded.id;
  auto done = files_->Finalize(ctx_, params);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(db::ErrNotFound()));
  // A refused finalize must leave the row as it was, including the slot.
  EXPECT_EQ(Reload(uploaded).name_slot, slot);

  params.id = validated.id;
  ASSERT_TRUE(files_->Finalize(ctx_, params).has_value());
  auto row = Reload(validated);
  EXPECT_EQ(row.status, "ready");
  // Finalizing moves the file into the target folder under its final name, claims that name by
  // setting the slot to "live", and wipes the error texts of earlier attempts.
  EXPECT_EQ(row.name_slot, "live");
  EXPECT_EQ(row.folder_id, target.id);
  EXPECT_EQ(row.name, "Final.PDF");
  EXPECT_EQ(row.failure_reason, "");
  EXPECT_EQ(row.upload_error, "");

  params.id = uploaded.id;
  params.expected_from = "Pending";
  EXPECT_TRUE(files_->Finalize(ctx_, params).has_value());
}

TEST_F(FileStoreTest, DeleteTrashesOnlyALiveReadyFile) {
  for (const char* status : {"uploaded", "processing", "failed"}) {
    auto f = MakeFile(folder_, std::string(status) + ".pdf", status);
    auto done = files_->Delete(ctx_, f.id, actor_, At(100));
    ASSERT_FALSE(done.has_value()) << status;
    EXPECT_TRUE(done.error().Is(db::ErrNotFound()));
    EXPECT_EQ(Reload(f).status, status);
  }
  auto ready = MakeFile(folder_, "same.pdf", "ready");
  // Set beforehand so that a Delete without a purge time has an existing value to keep.
  ready.purge_at = At(50);
  ASSERT_TRUE(files_->Update(ctx_, ready).has_value());
  ASSERT_TRUE(files_->Delete(ctx_, ready.id, actor_, std::nullopt).has_value());
  auto row = Reload(ready);
  EXPECT_EQ(row.status, "trashed");
  EXPECT_TRUE(row.deleted_at.has_value());
  EXPECT_EQ(row.trashed_at, row.deleted_at);
  // The slot changes from "live" to the file's own id. That frees the name for a new file and
  // keeps trashed files of one name apart, since no two share an id.
  EXPECT_EQ(row.name_slot, ready.id.ToString());
  EXPECT_EQ(row.purge_at, At(50));  // no purge time given: kept
  EXPECT_EQ(row.deleted_by, actor_);

  // A second file of the same name trashed from the same folder keeps its row.
  auto twin = MakeFile(folder_, "same.pdf", "ready");
  ASSERT_TRUE(files_->Delete(ctx_, twin.id, actor_, At(60)).has_value());
  EXPECT_EQ(Reload(twin).name_slot, twin.id.ToString());
  EXPECT_EQ(Reload(twin).purge_at, At(60));
  // The row still exists but is no longer live and ready, so a second Delete reports not found and
  // does not trash it again.
  auto again = files_->Delete(ctx_, twin.id, actor_, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(db::ErrNotFound()));

  // The empty folder argument does not narrow the list: both files trashed from folder_ are
  // counted.
  auto trash = files_->ListTrashByFolder(ctx_, {}, "name ASC", 0, 0);
  ASSERT_TRUE(trash.has_value());
  EXPECT_EQ(trash->total, 2);
}

TEST_F(FileStoreTest, RestoreBringsATrashedFileBackUnlessItsNameIsTaken) {
  auto file = MakeFile(folder_, "a.pdf", "ready");
  auto live = files_->Restore(ctx_, file.id, actor_);
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().Is(db::ErrNotFound()));

  ASSERT_TRUE(files_->Delete(ctx_, file.id, actor_, At(10)).has_value());
  // Possible only because trashing the first file released "a.pdf"; the new file now holds the
  // "live" slot for that name.
  auto taker = MakeFile(folder_, "a.pdf", "ready");
  auto taken = files_->Restore(ctx_, file.id, actor_);
  ASSERT_FALSE(taken.has_value());
  // Restoring has to set the slot back to "live", which meets the taker's row on the unique key.
  // The whole write fails, so the file stays in the trash.
  EXPECT_TRUE(taken.error().Is(db::ErrDuplicatedKey()));
  EXPECT_EQ(Reload(file).status, "trashed");

  // Purging the taker removes its row and with it the claim on the name, so the same Restore now
  // succeeds.
  ASSERT_TRUE(files_->Purge(ctx_, taker.id).has_value());
  ASSERT_TRUE(files_->Restore(ctx_, file.id, actor_).has_value());
  auto row = Reload(file);
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.name_slot, "live");
  // The purge time At(10) from Delete must go too, or the restored file would still carry a date
  // for its removal.
  EXPECT_FALSE(row.deleted_at || row.trashed_at || row.purge_at);
}

TEST_F(FileStoreTest, UpdateSavesTheWholeRowAndInsertsWhenMissing) {
  auto file = MakeFile(folder_, "a.pdf");
  file.name = "b.pdf";
  file.etag.clear();
  file.thumbnail_bucket = "thumbs";
  file.checksum_sha256 = std::string(64, 'a');
  ASSERT_TRUE(files_->Update(ctx_, file).has_value());
  auto row = Reload(file);
  EXPECT_EQ(row.name, "b.pdf");
  EXPECT_EQ(row.thumbnail_bucket, "thumbs");
  EXPECT_EQ(row.created_at, file.created_at);

  // No row with the id: inserted.
  files::File fresh = file;
  fresh.id = kernel::uuidv7::MustNew();
  fresh.object_key = "files/fresh.pdf";
  ASSERT_TRUE(files_->Update(ctx_, fresh).has_value());
  EXPECT_EQ(Reload(fresh).object_key, "files/fresh.pdf");

  // An insert that meets another row's unique key overwrites that row.
  files::File clash = file;
  // The copy has a new id but still the object key of the stored file. The insert therefore turns
  // into an update of that row, which keeps its own id and takes the new name; the id in clash is
  // never stored.
  clash.id = kernel::uuidv7::MustNew();
  clash.name = "overwritten.pdf";
  ASSERT_TRUE(files_->Update(ctx_, clash).has_value());
  EXPECT_EQ(Reload(file).name, "overwritten.pdf");
  // Lookups return a result around an optional: the outer level tells whether the query worked,
  // the inner one whether a row was found. A missing row is thus an empty optional, not an error.
  EXPECT_FALSE(files_->GetByIDAny(ctx_, clash.id)->has_value());

  // Create keeps MySQL's own error for a second object key.
  files::File dup = MakeFile(folder_, "c.pdf");
  // With the id emptied, the copy cannot clash on the stored row's id, which leaves the object key
  // to cause the error.
  dup.id = {};
  auto created = files_->Create(ctx_, dup);
  ASSERT_FALSE(created.has_value());
  // 1062 is MySQL's number for a duplicate entry. Unlike Update, Create does not overwrite the
  // other row.
  EXPECT_EQ(kernel::DatabaseErrorNumber(created.error()), 1062u);
}

TEST_F(FileStoreTest, PurgeRemovesTheRowInAnyStateWithItsAttachments) {
  auto file = MakeFile(folder_, "a.pdf", "ready");
  files::Attachment link{.file_id = file.id, .ref_type = "base_photo", .ref_id = "42"};
  ASSERT_TRUE(attachments_->Create(ctx_, link).has_value());
  // The file is live and was never in the trash; Purge does not ask for a Delete first.
  ASSERT_TRUE(files_->Purge(ctx_, file.id).has_value());
  EXPECT_FALSE(files_->GetByIDAny(ctx_, file.id)->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 0);
  auto again = files_->Purge(ctx_, file.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(db::ErrNotFound()));
}

TEST_F(FileStoreTest, ReadsSeeOnlyTheRowsTheirConditionNames) {
  auto named = MakeFile(folder_, "a.pdf", "ready");
  auto uploading = MakeFile(folder_, "b.pdf");
  // A slot of its own means this file does not hold "b.pdf", so neither the name lookup nor the
  // folder list may show it.
  uploading.name_slot = kernel::uuidv7::MustNew().ToString();
  ASSERT_TRUE(files_->Update(ctx_, uploading).has_value());
  auto trashed = MakeFile(folder_, "c.pdf", "ready");
  ASSERT_TRUE(files_->Delete(ctx_, trashed.id, actor_, std::nullopt).has_value());
  TakeStatements();

  // The key is trimmed first. A blank one has nothing left to look for and gives an empty optional
  // without a query.
  EXPECT_FALSE(files_->GetByObjectKey(ctx_, "  \t")->has_value());
  EXPECT_TRUE(TakeStatements().empty());
  EXPECT_EQ((*files_->GetByObjectKey(ctx_, " " + named.object_key + " "))->id, named.id);
  EXPECT_FALSE(files_->GetByObjectKey(ctx_, trashed.object_key)->has_value());
  EXPECT_FALSE(files_->GetByID(ctx_, trashed.id)->has_value());
  // The one read here that still sees a trashed file; GetByID and GetByObjectKey both hide it.
  EXPECT_TRUE(files_->GetByIDAny(ctx_, trashed.id)->has_value());
  EXPECT_FALSE(files_->GetByFolderAndName(ctx_, folder_.id, "b.pdf")->has_value());
  EXPECT_FALSE(files_->GetByFolderAndName(ctx_, folder_.id, "c.pdf")->has_value());
  EXPECT_EQ((*files_->GetByFolderAndName(ctx_, folder_.id, "a.pdf"))->id, named.id);

  for (int i = 0; i < 6; ++i) MakeFile(folder_, "n" + std::to_string(i) + ".pdf");
  // A limit of 0 means no limit, and the offset of 5 is then ignored: all seven rows come back,
  // a.pdf and n0 to n5. The unnamed b.pdf and the trashed c.pdf are left out.
  auto all = files_->ListByFolder(ctx_, folder_.id, "name DESC", 0, 5);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->total, 7);
  ASSERT_EQ(all->rows.size(), 7u);
  EXPECT_EQ(all->rows.front().name, "n5.pdf");
  // Limit 2, offset 1: in ascending order a.pdf is skipped, so the page holds n0.pdf and n1.pdf
  // while the total still counts all seven.
  auto page = files_->ListByFolder(ctx_, folder_.id, "name ASC", 2, 1);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 7);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].name, "n0.pdf");
}

// Many MySQL collations treat é as e, ignore case or disregard trailing spaces. The lookups must
// not, or a name could return a different file.
TEST_F(FileStoreTest, NameLookupsCompareExactly) {
  MakeFile(folder_, "resume.pdf");
  MakeFile(folder_, "x");
  auto named = MakeFile(folder_, "résumé.pdf");
  // With one accent instead of two, this matches neither stored name, though a loose comparison
  // would find both.
  EXPECT_FALSE(files_->GetByFolderAndName(ctx_, folder_.id, "resumé.pdf")->has_value());
  EXPECT_EQ((*files_->GetByFolderAndName(ctx_, folder_.id, "résumé.pdf"))->id, named.id);
  EXPECT_NE((*files_->GetByFolderAndName(ctx_, folder_.id, "resume.pdf"))->id, named.id);
  EXPECT_FALSE(files_->GetByFolderAndName(ctx_, folder_.id, "x ")->has_value());
  EXPECT_FALSE(files_->GetByFolderAndName(ctx_, folder_.id, "X")->has_value());

  // Folder lookups follow the same rule. The empty parent id stands for the top level, where
  // MakeFolder put this one.
  auto sub = MakeFolder("Été");
  EXPECT_FALSE(folders_->GetByParentAndName(ctx_, {}, "Ete")->has_value());
  EXPECT_EQ((*folders_->GetByParentAndName(ctx_, {}, "Été"))->id, sub.id);
}

TEST_F(FileStoreTest, UpdateLifecycle) {
  auto file = MakeFile(folder_, "a.pdf");
  auto done =
      files_->UpdateLifecycle(ctx_, {.id = file.id, .status = "  ACTIVE ", .attached_at = At(1), .orphaned_at = At(2)});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  auto row = Reload(file);
  EXPECT_EQ(row.lifecycle_status, "active");
  EXPECT_EQ(row.attached_at, At(1));
  EXPECT_EQ(row.orphaned_at, At(2));

  // Clearing wins over a given time; the same values again are still done.
  for (int i = 0; i < 2; ++i) {
    done =
        files_->UpdateLifecycle(ctx_, {.id = file.id, .status = "", .orphaned_at = At(3), .clear_orphaned_at = true});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
  row = Reload(file);
  // A blank status is stored as "temp".
  EXPECT_EQ(row.lifecycle_status, "temp");
  EXPECT_FALSE(row.orphaned_at.has_value());

  TakeStatements();
  done = files_->UpdateLifecycle(ctx_, {.id = file.id, .status = " Gone "});
  ASSERT_FALSE(done.has_value());
  // The message quotes the status exactly as given, untrimmed, hence the two spaces before "Gone".
  // The check comes before any statement.
  EXPECT_EQ(done.error().Message(), "invalid file lifecycle status:  Gone ");
  EXPECT_TRUE(TakeStatements().empty());

  done = files_->UpdateLifecycle(ctx_, {.id = kernel::uuidv7::MustNew(), .status = "active"});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(db::ErrNotFound()));

  // A change from a status the file has left meanwhile changes nothing.
  ASSERT_TRUE(files_->UpdateLifecycle(ctx_, {.id = file.id, .status = "active"}).has_value());
  // The new status is valid and the file exists, but it is "active" and not "temp", so the
  // only_from condition matches nothing and the status stays.
  done = files_->UpdateLifecycle(ctx_, {.id = file.id, .status = "temp", .only_from = "temp"});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(db::ErrNotFound()));
  EXPECT_EQ(Reload(file).lifecycle_status, "active");
  done = files_->UpdateLifecycle(ctx_, {.id = file.id, .status = "orphan_pending", .only_from = " ACTIVE "});
  ASSERT_TRUE(done.has_value()) << "from the status it has: " << done.error().Message();
  // Both passes ask for the status the file already has, with only_from matching it. Success here
  // shows that an unchanged row is told apart from a failed condition.
  for (int i = 0; i < 2; ++i) {
    done = files_->UpdateLifecycle(ctx_, {.id = file.id, .status = "orphan_pending", .only_from = "orphan_pending"});
    ASSERT_TRUE(done.has_value()) << "the same values again: " << done.error().Message();
  }
  EXPECT_EQ(Reload(file).lifecycle_status, "orphan_pending");
}

TEST_F(FileStoreTest, ListFilesByLifecycle) {
  auto late = MakeFile(folder_, "late.pdf", "ready");
  auto early = MakeFile(folder_, "early.pdf", "ready");
  auto unstamped = MakeFile(folder_, "none.pdf", "ready");
  auto trashed = MakeFile(folder_, "trashed.pdf", "ready");
  auto gone = MakeFile(folder_, "gone.pdf", "ready");
  // The times are given out of creation order, so the expected lists can only come from sorting by
  // orphaned_at.
  for (auto [f, at] : {std::pair{&late, 20}, {&early, 10}, {&trashed, 5}, {&gone, 6}}) {
    ASSERT_TRUE(files_->UpdateLifecycle(ctx_, {.id = f->id, .status = "orphan_pending", .orphaned_at = At(at)}));
  }
  ASSERT_TRUE(files_->UpdateLifecycle(ctx_, {.id = unstamped.id, .status = "orphan_pending"}));
  ASSERT_TRUE(files_->Delete(ctx_, trashed.id, actor_, std::nullopt));
  // No orphaned_at is passed, and the earlier At(6) is kept: gone.pdf still sorts between
  // trashed.pdf at 5 and early.pdf at 10.
  ASSERT_TRUE(files_->UpdateLifecycle(ctx_, {.id = gone.id, .status = "orphan_pending", .lifecycle_delete = At(7)}));

  auto names = [&](const files::FileLifecycleListFilter& filter) {
    auto rows = files_->ListFilesByLifecycle(ctx_, filter);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.name);
    return out;
  };
  using V = std::vector<std::string>;
  // Oldest orphan time first, with the file that has none ahead of all. Without the exclude flags,
  // trashed and lifecycle-deleted files are listed too.
  EXPECT_EQ(names({.status = "orphan_pending"}), (V{"none.pdf", "trashed.pdf", "gone.pdf", "early.pdf", "late.pdf"}));
  // The bound is inclusive, so late.pdf at exactly 20 stays. none.pdf has no time to compare and
  // drops out, and the two flags remove trashed.pdf and gone.pdf.
  EXPECT_EQ(names({.status = "ORPHAN_PENDING",
                   .orphaned_before_eq = At(20),
                   .exclude_in_trash = true,
                   .exclude_lifecycle_deleted = true}),
            (V{"early.pdf", "late.pdf"}));
  // Three files lie at or before 19 (5, 6 and 10); the limit cuts after sorting, so the oldest is
  // returned.
  EXPECT_EQ(names({.status = "orphan_pending", .orphaned_before_eq = At(19), .limit = 1}), (V{"trashed.pdf"}));
  TakeStatements();
  // An unknown status gives an empty list without a query, whereas UpdateLifecycle answers one
  // with an error.
  EXPECT_EQ(names({.status = "archived"}), V{});
  EXPECT_TRUE(TakeStatements().empty());
}

// Adds nothing to the fixture; it only groups the reference tests under a name of their own.
class FileReferenceTest : public FileStoreTest {};

TEST_F(FileReferenceTest, AttachmentsCountAndMissingModulesCountNothing) {
  auto file = MakeFile(folder_, "a.pdf", "ready");
  TakeStatements();
  // An empty id cannot be referenced, so the answer is false without a query.
  EXPECT_FALSE(*files_->IsFileReferenced(ctx_, {}));
  EXPECT_TRUE(TakeStatements().empty());

  // master_settings and the profile tables do not exist yet.
  auto referenced = files_->IsFileReferenced(ctx_, file.id);
  ASSERT_TRUE(referenced.has_value()) << referenced.error().Message();
  // A table that does not exist counts as no reference and must not surface as an error, or no
  // file could be checked before every module is installed.
  EXPECT_FALSE(*referenced);

  // The ref_id names a record this test never created. The attachment row alone makes the file
  // referenced; its target is not looked up.
  files::Attachment link{.file_id = file.id, .ref_type = "base_photo", .ref_id = "deleted-base"};
  ASSERT_TRUE(attachments_->Create(ctx_, link).has_value());
  EXPECT_TRUE(*files_->IsFileReferenced(ctx_, file.id));
}

TEST_F(FileReferenceTest, OtherModulesTablesCountOnceTheyExist) {
  auto logo = MakeFile(folder_, "logo.png", "ready");
  auto old_logo = MakeFile(folder_, "old.png", "ready");
  auto photo = MakeFile(folder_, "photo.png", "ready");
  auto loose = MakeFile(folder_, "loose.png", "ready");
  // Made by the test with just a few columns. File ids are binary here but text in pilot_profiles,
  // so the check has to handle both forms.
  Sql("CREATE TABLE master_settings (id binary(16) PRIMARY KEY, logo_file_id binary(16), cover_file_id "
      "binary(16), deleted_at datetime(3))");
  Sql("CREATE TABLE pilot_profiles (user_id binary(16) PRIMARY KEY, photo_file_id varchar(64))");
  auto live = kernel::uuidv7::MustNew();
  auto deleted = kernel::uuidv7::MustNew();
  // Only the cover column is set, which shows that a logo is not the only settings reference that
  // counts.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO master_settings (id, cover_file_id) VALUES (?, ?)", {live, logo.id}));
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO master_settings (id, logo_file_id, deleted_at) VALUES (?, ?, NOW())",
                          {deleted, old_logo.id}));
  // The padding around the id checks that text ids are trimmed before they are compared.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO pilot_profiles (user_id, photo_file_id) VALUES (?, ?)",
                          {live, "  " + photo.id.ToString() + "  "}));

  EXPECT_TRUE(*files_->IsFileReferenced(ctx_, logo.id));
  EXPECT_FALSE(*files_->IsFileReferenced(ctx_, old_logo.id));  // only by a deleted settings row
  EXPECT_TRUE(*files_->IsFileReferenced(ctx_, photo.id));
  EXPECT_FALSE(*files_->IsFileReferenced(ctx_, loose.id));
  // The attachment test above relies on these tables being absent, so they are dropped again.
  Sql("DROP TABLE master_settings");
  Sql("DROP TABLE pilot_profiles");
}

}  // namespace
