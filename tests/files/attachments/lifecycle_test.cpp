// Attachments and the file lifecycle against MariaDB and moto: links that
// make files active, deletions that leave them orphaned, the "gc" tag on the
// stored object, the orphan clean-up in its dry and real runs, and links
// racing the clean-up.
#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/cleanup_race.hpp"
#include "files/counting_storage.hpp"
#include "files/errors.hpp"
#include "files/service_fixture.hpp"
#include "support/at_once.hpp"

namespace {

using files::Id;

class LifecycleTest : public filestest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_ = NewService({.tagging = true});
    folder_ = Folder("Docs");
  }

  // The object's "gc" tag once every tag task has run ("" without one).
  std::string GcTag(const std::string& key) {
    service_->WaitForBackgroundTasks();
    std::string url = *storage_->PresignGetObject(ctx_, key, std::chrono::minutes(1));
    url.insert(url.find('?') + 1, "tagging&");
    const std::string body = storagetest::Call("GET", url, {}).body;
    const auto at = body.find("<Key>gc</Key><Value>");
    if (at == std::string::npos) return "";
    const auto start = at + std::string("<Key>gc</Key><Value>").size();
    return body.substr(start, body.find('<', start) - start);
  }

  files::Attachment Attach(const files::File& file, const std::string& ref_id = "base-1",
                           std::int32_t sort_order = 0) {
    auto made = service_->CreateAttachment(ctx_, {.file_id = file.id,
                                                  .ref_type = " Base_Photo ",
                                                  .ref_id = " " + ref_id + " ",
                                                  .category = "  ",
                                                  .sort_order = sort_order,
                                                  .actor_id = actor_});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : files::Attachment{};
  }

  // An unreferenced file orphaned `days` ago.
  files::File Orphan(const std::string& name, int days) {
    auto f = StoredFile(folder_, name);
    Run("UPDATE file_files SET lifecycle_status = 'orphan_pending', orphaned_at = NOW(3) - INTERVAL " +
        std::to_string(days) + " DAY WHERE name = '" + name + "'");
    return f;
  }

  // After a race of the clean-up with a write naming the file: the write's
  // one reference and the file active with its objects, or no reference
  // and the file deleted.
  void ExpectOneWinner(const files::File& file, const kernel::Error* refused, std::int64_t references) {
    const auto row = Reload(file);
    if (refused == nullptr) {
      EXPECT_EQ(references, 1);
      EXPECT_EQ(row.lifecycle_status, "active");
      EXPECT_FALSE(row.lifecycle_deleted_at);
      EXPECT_TRUE(ObjectExists(file.object_key));
    } else {
      EXPECT_TRUE(refused->Is(files::ErrFileNotFound())) << refused->Message();
      EXPECT_EQ(references, 0);
      EXPECT_EQ(row.lifecycle_status, "deleted");
      EXPECT_FALSE(ObjectExists(file.object_key));
    }
  }

  files::Folder folder_;
};

TEST_F(LifecycleTest, AttachmentsMakeFilesActiveAndTheirRemovalOrphansThem) {
  auto file = StoredFile(folder_, "photo.png");
  auto first = Attach(file);
  EXPECT_EQ(first.ref_type, "base_photo");
  EXPECT_EQ(first.ref_id, "base-1");
  EXPECT_FALSE(first.category);
  ASSERT_TRUE(first.file);
  EXPECT_EQ(first.file->id, file.id);
  auto active = Reload(file);
  EXPECT_EQ(active.lifecycle_status, "active");
  EXPECT_TRUE(active.attached_at);
  EXPECT_FALSE(active.orphaned_at);
  EXPECT_EQ(GcTag(file.object_key), "keep");

  auto again = service_->CreateAttachment(
      ctx_, {.file_id = file.id, .ref_type = "base_photo", .ref_id = "base-1", .actor_id = actor_});
  EXPECT_TRUE(again.error().Is(files::ErrAttachmentAlreadyExists()));
  auto processing = StoredFile(folder_, "wip.png", "processing");
  EXPECT_TRUE(service_->CreateAttachment(ctx_, {.file_id = processing.id, .ref_type = "t", .ref_id = "1"})
                  .error()
                  .Is(files::ErrFileNotReadyForAttachment()));
  EXPECT_TRUE(service_->CreateAttachment(ctx_, {.file_id = file.id, .ref_type = " ", .ref_id = "1"})
                  .error()
                  .Is(files::ErrAttachmentRefRequired()));

  auto second = Attach(file, "base-2");
  auto other = Attach(StoredFile(folder_, "b.png"), "base-1", 5);
  auto listed = service_->ListAttachmentsByReference(ctx_, {.ref_type = "BASE_PHOTO", .ref_id = "base-1", .sort = "-sort_order"});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->total, 2);
  EXPECT_EQ(listed->rows[0].id, other.id);
  EXPECT_EQ(listed->rows[1].id, first.id);
  ASSERT_TRUE(listed->rows[1].file);

  // One of two links gone: still active, attached_at renewed.
  ASSERT_TRUE(service_->DeleteAttachment(ctx_, first.id));
  EXPECT_EQ(Reload(file).lifecycle_status, "active");
  // The last one gone: orphaned, kept for the grace period.
  ASSERT_TRUE(service_->DeleteAttachment(ctx_, second.id));
  auto orphan = Reload(file);
  EXPECT_EQ(orphan.lifecycle_status, "orphan_pending");
  EXPECT_TRUE(orphan.orphaned_at);
  EXPECT_EQ(GcTag(file.object_key), "keep");
  EXPECT_TRUE(service_->DeleteAttachment(ctx_, second.id).error().Is(files::ErrAttachmentNotFound()));
  EXPECT_FALSE(service_->GetAttachmentByID(ctx_, second.id)->has_value());
}

TEST_F(LifecycleTest, TheCleanupDeletesObjectsOfFilesLeftUnreferenced) {
  auto a = Orphan("a.txt", 40);
  auto b = Orphan("b.txt", 40);
  auto recent = Orphan("recent.txt", 2);
  auto again = Orphan("again.txt", 40);

  // A dry run changes nothing.
  auto dry = service_->CleanupOrphanPendingFiles(ctx_, core::db::NowUTC(), std::chrono::hours(24 * 30), 0, true);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->scanned, 3);
  EXPECT_EQ(dry->skipped, 3);
  EXPECT_EQ(dry->deleted, 0);
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(Logged("file cleanup dry-run: candidate").size(), 3u);
  EXPECT_TRUE(ObjectExists(a.object_key));

  // A file referenced again is taken back into use.
  Attach(again);
  Run("UPDATE file_files SET lifecycle_status = 'orphan_pending', orphaned_at = NOW(3) - INTERVAL 40 DAY "
      "WHERE name = 'again.txt'");

  // The grace of 30 days spares the recent orphan.
  auto real = service_->CleanupOrphanPendingFiles(ctx_, core::db::NowUTC(), std::chrono::hours(24 * 30), 0, false);
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ(real->scanned, 3);
  EXPECT_EQ(real->deleted, 2);
  EXPECT_EQ(real->skipped, 1);
  EXPECT_EQ(real->failed, 0);
  for (const auto& f : {a, b}) {
    auto row = Reload(f);
    EXPECT_EQ(row.lifecycle_status, "deleted");
    EXPECT_TRUE(row.lifecycle_deleted_at);
    EXPECT_FALSE(row.orphaned_at);
    EXPECT_EQ(row.status, "ready");  // the row stays
    EXPECT_FALSE(ObjectExists(f.object_key));
  }
  EXPECT_EQ(Reload(again).lifecycle_status, "active");
  EXPECT_EQ(Reload(recent).lifecycle_status, "orphan_pending");
  ASSERT_EQ(Logged("file cleanup completed").size(), 2u);
  auto done = Logged("file cleanup completed").back();
  EXPECT_EQ(done.at("deleted").as_int64(), 2);
  EXPECT_EQ(done.at("dry_run").as_bool(), false);

  // Grace 0 takes every orphan up to now.
  auto all = service_->CleanupOrphanPendingFiles(ctx_, core::db::NowUTC(), std::chrono::nanoseconds::zero(), 1, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->deleted, 1);
  EXPECT_EQ(Reload(recent).lifecycle_status, "deleted");
  // A deleted file is left alone by a reconcile.
  ASSERT_TRUE(service_->ReconcileFileLifecycle(ctx_, recent.id, actor_));
  EXPECT_EQ(Reload(recent).lifecycle_status, "deleted");
}

TEST_F(LifecycleTest, WithoutTaggingNoTagIsWritten) {
  service_ = NewService({.tagging = false});
  auto file = StoredFile(folder_, "plain.png");
  Attach(file);
  EXPECT_EQ(Reload(file).lifecycle_status, "active");
  EXPECT_EQ(GcTag(file.object_key), "");
}

// Eight rounds of a clean-up racing a link to the orphan it is about to
// remove, the link started a little later each round and the object store
// slowed down, so that the link lands in every phase of the clean-up's work.
// Whichever wins, no link points at a file whose objects are gone.
TEST_F(LifecycleTest, ACleanupAndALinkOfOneOrphanHaveOneWinner) {
  auto slow = std::make_shared<filestest::CountingStorage>(storage_);
  slow->delete_delay = std::chrono::milliseconds(40);
  service_ = NewService({.storage = slow});
  int linked = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto file = Orphan("race-" + std::to_string(round) + ".txt", 40);
    kernel::Result<files::Attachment> made;
    auto cleaned = filestest::CleanupRacing(
        *service_, ctx_, round,
        [&] {
          made = service_->CreateAttachment(
              ctx_, {.file_id = file.id, .ref_type = "base_photo", .ref_id = "race", .actor_id = actor_});
        },
        std::chrono::milliseconds(6));
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    EXPECT_EQ(cleaned->failed, 0);
    linked += made ? 1 : 0;
    ExpectOneWinner(file, made ? nullptr : &made.error(),
                    Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {file.id}));
  }
  RecordProperty("links_that_won", linked);
}

// Eight rounds of the removal of a file's only link racing a new link of the
// same file: the file ends "active", never orphaned while a link holds it.
TEST_F(LifecycleTest, ALinkMadeWhileTheLastOneGoesKeepsTheFileActive) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto file = StoredFile(folder_, "swap-" + std::to_string(round) + ".png");
    auto old = Attach(file, "old");
    kernel::Result<void> removed;
    kernel::Result<files::Attachment> made;
    testenv::AtOnce({[&] { removed = service_->DeleteAttachment(ctx_, old.id); },
                     [&] {
                       std::this_thread::sleep_for(std::chrono::milliseconds(round));
                       made = service_->CreateAttachment(
                           ctx_, {.file_id = file.id, .ref_type = "base_photo", .ref_id = "new", .actor_id = actor_});
                     }});
    ASSERT_TRUE(removed) << removed.error().Message();
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {file.id}), 1);
    const auto row = Reload(file);
    EXPECT_EQ(row.lifecycle_status, "active");
    EXPECT_FALSE(row.orphaned_at);
  }
}

// A link refused at its last step (the file's "active" mark) leaves neither
// the link nor a changed file behind; a file the clean-up has removed cannot
// be linked at all.
TEST_F(LifecycleTest, ALinkRefusedMidwayWritesNothing) {
  auto orphan = Orphan("half.txt", 40);
  Run("CREATE TRIGGER refuse_activation BEFORE UPDATE ON file_files FOR EACH ROW "
      "BEGIN IF NEW.lifecycle_status = 'active' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'activation refused'; END IF; END");
  auto made = service_->CreateAttachment(ctx_, {.file_id = orphan.id, .ref_type = "t", .ref_id = "1"});
  Run("DROP TRIGGER refuse_activation");
  EXPECT_FALSE(made);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {orphan.id}), 0);
  EXPECT_EQ(Reload(orphan).lifecycle_status, "orphan_pending");

  auto cleaned = service_->CleanupOrphanPendingFiles(ctx_, core::db::NowUTC(), std::chrono::hours(24), 0, false);
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  EXPECT_EQ(cleaned->deleted, 1);
  auto late = service_->CreateAttachment(ctx_, {.file_id = orphan.id, .ref_type = "t", .ref_id = "1"});
  EXPECT_TRUE(late.error().Is(files::ErrFileNotFound()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {orphan.id}), 0);
  EXPECT_EQ(Reload(orphan).lifecycle_status, "deleted");
}

// Only a file that exists, is not in the trash and still has its objects
// can be marked as referenced; the refusal changes nothing.
TEST_F(LifecycleTest, OnlyAFileThatIsStillThereBecomesActive) {
  auto trashed = StoredFile(folder_, "trashed.png");
  Run("UPDATE file_files SET deleted_at = NOW(3) WHERE name = 'trashed.png'");
  auto removed = Orphan("removed.png", 40);
  Run("UPDATE file_files SET lifecycle_status = 'deleted', lifecycle_deleted_at = NOW(3), orphaned_at = NULL "
      "WHERE name = 'removed.png'");
  struct Case {
    const char* name;
    Id id;
  };
  for (const Case& c : {Case{"missing", Id::Parse("01900000-0000-7000-8000-0000000000aa").value()},
                        Case{"trashed", trashed.id}, Case{"lifecycle-deleted", removed.id}}) {
    auto marked = service_->MarkFileActive(ctx_, c.id, actor_);
    ASSERT_FALSE(marked) << c.name;
    EXPECT_TRUE(marked.error().Is(files::ErrFileNotFound())) << c.name << ": " << marked.error().Message();
  }
  EXPECT_EQ(Reload(trashed).lifecycle_status, "temp");
  EXPECT_EQ(Reload(removed).lifecycle_status, "deleted");
  EXPECT_TRUE(service_->MarkFileActive(ctx_, Id(), actor_)) << "no file: nothing to do";

  // A record keeping a reference it held already is not refused for it;
  // one naming the file anew is.
  EXPECT_TRUE(files::activateFileReference(ctx_, service_.get(), trashed.id, trashed.id, actor_));
  EXPECT_TRUE(files::activateFileReference(ctx_, service_.get(), Id(), trashed.id, actor_)
                  .error()
                  .Is(files::ErrFileNotFound()));

  // An attachment gone by now cannot be named, like a gone file.
  auto file = StoredFile(folder_, "linked.png");
  auto link = Attach(file);
  ASSERT_TRUE(service_->DeleteAttachment(ctx_, link.id));
  EXPECT_TRUE(service_->MarkAttachmentFileActive(ctx_, link.id, actor_).error().Is(files::ErrAttachmentNotFound()));
  EXPECT_TRUE(files::activateAttachmentReference(ctx_, service_.get(), Id(), link.id, actor_)
                  .error()
                  .Is(files::ErrFileNotFound()));
  EXPECT_TRUE(files::activateAttachmentReference(ctx_, service_.get(), link.id, link.id, actor_));
  EXPECT_EQ(Reload(file).lifecycle_status, "orphan_pending");
}

// The "keep" tag follows an activation only once it is committed: one rolled
// back with the write around it tags nothing and leaves the file as it was.
TEST_F(LifecycleTest, ARolledBackActivationTagsNothing) {
  auto file = Orphan("rolled.png", 1);
  const std::string tag = GcTag(file.object_key);
  ASSERT_NE(tag, "keep");
  auto done = core::db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    if (auto marked = service_->MarkFileActive(tx, file.id, actor_); !marked) return marked;
    return kernel::Fail("the write fails after the mark");
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(GcTag(file.object_key), tag);
  EXPECT_EQ(Reload(file).lifecycle_status, "orphan_pending");

  auto linked = StoredFile(folder_, "linked.png");
  const std::string linked_tag = GcTag(linked.object_key);
  auto refused = core::db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto made = service_->CreateAttachment(tx, {.file_id = linked.id, .ref_type = "t", .ref_id = "1"});
    if (!made) return std::unexpected(made.error());
    return kernel::Fail("the write fails after the link");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(GcTag(linked.object_key), linked_tag);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {linked.id}), 0);

  ASSERT_TRUE(core::db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) {
    return service_->MarkFileActive(tx, file.id, actor_);
  }));
  EXPECT_EQ(GcTag(file.object_key), "keep");
  EXPECT_EQ(Reload(file).lifecycle_status, "active");
}

// Eight rounds of the clean-up racing a write that names an orphan by its
// file id in a row of its own and activates it in the same transaction,
// the write started a little later each round. Whichever wins: the row and
// an "active" file with its objects, or no row and a "deleted" file.
TEST_F(LifecycleTest, ACleanupAndAWriteNamingTheFileHaveOneWinner) {
  Run("CREATE TABLE logo_refs (id int PRIMARY KEY, file_id binary(16) NOT NULL)");
  auto slow = std::make_shared<filestest::CountingStorage>(storage_);
  slow->delete_delay = std::chrono::milliseconds(40);
  service_ = NewService({.storage = slow});
  int written = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto file = Orphan("named-" + std::to_string(round) + ".png", 40);
    kernel::Result<void> wrote;
    auto cleaned = filestest::CleanupRacing(
        *service_, ctx_, round,
        [&] {
          wrote = core::db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
            auto row = core::db::DB(tx, *pool_)
                           .Exec(tx, "INSERT INTO logo_refs (id, file_id) VALUES (?, ?)", {round, file.id});
            if (!row) return std::unexpected(row.error());
            return files::activateFileReference(tx, service_.get(), Id(), file.id, actor_);
          });
        },
        std::chrono::milliseconds(6));
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    EXPECT_EQ(cleaned->failed, 0);
    written += wrote ? 1 : 0;
    ExpectOneWinner(file, wrote ? nullptr : &wrote.error(),
                    Count("SELECT COUNT(*) FROM logo_refs WHERE file_id = ?", {file.id}));
  }
  RecordProperty("writes_that_won", written);
}

}  // namespace
