// The file store's transactions on MariaDB: row-locked upload intents, the
// intent marks, rollback of file, outbox and intent rows together, and the
// status events.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "files/errors.hpp"
#include "kernel/database_error.hpp"
#include "store_fixture.hpp"

namespace {

using filestest::Id;
using filestest::TimePoint;
namespace db = core::db;

class FileTransactionTest : public filestest::StoreTest {
 protected:
  files::FileUploadIntent MakeIntent(const std::string& key) {
    files::FileUploadIntent intent{.name = "a.pdf",
                                   .name_normalized = "a.pdf",
                                   .mime_type = "application/pdf",
                                   .bucket = "bucket",
                                   .object_key = key,
                                   .status = "",
                                   .expires_at = db::NowUTC() + std::chrono::minutes(15)};
    auto done = files_->CreateUploadIntent(ctx_, intent);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return intent;
  }

  std::string IntentStatus(const Id& id) {
    auto got = files_->GetUploadIntentByID(ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? (*got)->status : "";
  }

  // Waits until some transaction waits for a row lock. InnoDB refreshes what
  // INNODB_TRX shows only when it was not read for 100 ms, so polling faster
  // than that would keep showing the first answer.
  void AwaitLockWait() {
    for (int i = 0; i < 100; ++i) {
      if (Count("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'") > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    FAIL() << "no transaction ever waited for the lock";
  }

  files::FileProcessingOutboxMessage OutboxRow(const std::string& id) {
    files::FileProcessingOutboundMessage m{.id = id, .body = {'{', '}'}};
    auto row = files::NewFileProcessingOutboxMessage({}, &m);
    EXPECT_TRUE(row.has_value());
    return *row;
  }
};

TEST_F(FileTransactionTest, SecondLockerWaitsAndThenReadsCompleted) {
  auto intent = MakeIntent("files/locked.pdf");
  std::promise<void> locked;
  std::promise<void> release;
  std::thread first([&] {
    auto done = files_->WithTransaction(ctx_, [&](files::FileRepository& repo, files::FileProcessingOutboxWriter&) {
      auto& intents = dynamic_cast<files::FileUploadIntentRepository&>(repo);
      auto got = intents.GetUploadIntentByIDForUpdate(ctx_, intent.id);
      if (!got) return kernel::Result<void>(std::unexpected(got.error()));
      locked.set_value();
      release.get_future().wait();
      return intents.MarkUploadIntentCompleted(ctx_, {.id = intent.id});
    });
    EXPECT_TRUE(done.has_value()) << done.error().Message();
  });
  locked.get_future().wait();

  std::string seen;
  std::thread second([&] {
    auto done = files_->WithTransaction(ctx_, [&](files::FileRepository& repo, files::FileProcessingOutboxWriter&) {
      auto got = dynamic_cast<files::FileUploadIntentRepository&>(repo).GetUploadIntentByIDForUpdate(ctx_, intent.id);
      if (!got) return kernel::Result<void>(std::unexpected(got.error()));
      seen = (*got)->status;
      return kernel::Result<void>();
    });
    EXPECT_TRUE(done.has_value()) << done.error().Message();
  });
  AwaitLockWait();
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(seen, "completed");
}

TEST_F(FileTransactionTest, IntentMarksCompareAndSetOnPending) {
  auto completed = MakeIntent("files/c.pdf");
  EXPECT_EQ(completed.status, "pending");
  auto actor = kernel::uuidv7::MustNew();
  ASSERT_TRUE(files_->MarkUploadIntentCompleted(ctx_, {.id = completed.id, .updated_by = actor}).has_value());
  auto row = **files_->GetUploadIntentByID(ctx_, completed.id);
  EXPECT_EQ(row.status, "completed");
  ASSERT_TRUE(row.completed_at.has_value());
  EXPECT_EQ(row.completed_at, row.updated_at);
  EXPECT_EQ(row.updated_by, actor);

  auto expired = MakeIntent("files/e.pdf");
  ASSERT_TRUE(files_->MarkUploadIntentExpired(ctx_, {.id = expired.id}).has_value());
  row = **files_->GetUploadIntentByID(ctx_, expired.id);
  EXPECT_EQ(row.status, "expired");
  EXPECT_FALSE(row.completed_at.has_value());

  for (const auto& id : {completed.id, expired.id, kernel::uuidv7::MustNew()}) {
    auto again = files_->MarkUploadIntentCompleted(ctx_, {.id = id});
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(db::ErrNotFound()));
    auto expire = files_->MarkUploadIntentExpired(ctx_, {.id = id});
    ASSERT_FALSE(expire.has_value());
    EXPECT_TRUE(expire.error().Is(db::ErrNotFound()));
  }
  EXPECT_EQ(IntentStatus(expired.id), "expired");
  EXPECT_FALSE(files_->GetUploadIntentByID(ctx_, kernel::uuidv7::MustNew())->has_value());

  // Two concurrent marks: one changes the row.
  auto raced = MakeIntent("files/r.pdf");
  kernel::Result<void> a, b;
  std::thread t1([&] { a = files_->MarkUploadIntentCompleted(ctx_, {.id = raced.id}); });
  std::thread t2([&] { b = files_->MarkUploadIntentExpired(ctx_, {.id = raced.id}); });
  t1.join();
  t2.join();
  EXPECT_NE(a.has_value(), b.has_value());
}

TEST_F(FileTransactionTest, AFailingStepRollsBackFileOutboxAndIntentRows) {
  auto folder = MakeFolder("Docs");
  auto intent = MakeIntent("files/tx.pdf");
  auto outbox_rows = [&] { return Count("SELECT COUNT(*) FROM file_processing_outbox_messages"); };

  auto step = [&](bool fail_by_throwing) {
    return [&, fail_by_throwing](files::FileRepository& repo,
                                 files::FileProcessingOutboxWriter& outbox) -> kernel::Result<void> {
      auto& intents = dynamic_cast<files::FileUploadIntentRepository&>(repo);
      if (auto r = intents.GetUploadIntentByIDForUpdate(ctx_, intent.id); !r) return std::unexpected(r.error());
      files::File file{.folder_id = folder.id,
                       .name = "a.pdf",
                       .name_normalized = "a.pdf",
                       .mime_type = "application/pdf",
                       .bucket = "bucket",
                       .object_key = "files/tx.pdf"};
      if (auto r = repo.Create(ctx_, file); !r) return r;
      auto row = OutboxRow("m-1");
      if (auto r = outbox.CreateFileProcessingOutboxMessage(ctx_, &row); !r) return r;
      if (auto r = intents.MarkUploadIntentCompleted(ctx_, {.id = intent.id}); !r) return r;
      if (fail_by_throwing) throw std::runtime_error("worker fault");
      return kernel::Fail("step failed");
    };
  };

  auto done = files_->WithTransaction(ctx_, step(false));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "step failed");
  EXPECT_THROW((void)files_->WithTransaction(ctx_, step(true)), std::runtime_error);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_files"), 0);
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(IntentStatus(intent.id), "pending");

  // The same step without the failure commits everything.
  done = files_->WithTransaction(ctx_, [&](files::FileRepository& repo, files::FileProcessingOutboxWriter& outbox) {
    auto row = OutboxRow("m-2");
    if (auto r = outbox.CreateFileProcessingOutboxMessage(ctx_, &row); !r) return r;
    return dynamic_cast<files::FileUploadIntentRepository&>(repo).MarkUploadIntentCompleted(ctx_, {.id = intent.id});
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(outbox_rows(), 1);
  EXPECT_EQ(IntentStatus(intent.id), "completed");

  // No step: success without a transaction.
  TakeStatements();
  EXPECT_TRUE(files_->WithTransaction(ctx_, {}).has_value());
  EXPECT_TRUE(TakeStatements().empty());
}

TEST_F(FileTransactionTest, ATransactionInsideABoundStoreIsASavePoint) {
  auto done =
      files_->WithTransaction(ctx_, [&](files::FileRepository& repo, files::FileProcessingOutboxWriter& outbox) {
        auto kept = OutboxRow("kept");
        if (auto r = outbox.CreateFileProcessingOutboxMessage(ctx_, &kept); !r) return r;
        auto inner = dynamic_cast<files::FileTransactionalRepository&>(repo).WithTransaction(
            ctx_, [&](files::FileRepository&, files::FileProcessingOutboxWriter& nested) -> kernel::Result<void> {
              auto dropped = OutboxRow("dropped");
              if (auto r = nested.CreateFileProcessingOutboxMessage(ctx_, &dropped); !r) return r;
              return kernel::Fail("inner step failed");
            });
        EXPECT_FALSE(inner.has_value());
        return kernel::Result<void>();
      });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages WHERE message_id = 'kept'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages WHERE message_id = 'dropped'"), 0);
}

TEST_F(FileTransactionTest, OutboxInsertFillsItsDefaults) {
  auto missing = files_->CreateFileProcessingOutboxMessage(ctx_, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(db::ErrInvalidData()));

  auto row = OutboxRow("m-1");
  row.status.clear();
  ASSERT_TRUE(files_->CreateFileProcessingOutboxMessage(ctx_, &row).has_value());
  EXPECT_FALSE(row.id.Empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_processing_outbox_messages WHERE status = 'pending' "
                  "AND attributes = 'null' AND kind = 'file_manager.processing'"),
            1);
  auto again = OutboxRow("m-1");
  auto dup = files_->CreateFileProcessingOutboxMessage(ctx_, &again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(dup.error()), 1062u);
}

TEST_F(FileTransactionTest, StatusEventsAreBuiltThroughTheirConstructor) {
  const auto file = kernel::uuidv7::MustNew();
  const auto user = kernel::uuidv7::MustNew();
  auto refused = files_->CreateFileStatusRealtimeEvent(ctx_, {.file_id = file, .status = "ready"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "user id must be uuid bytes");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_realtime_events"), 0);

  const auto before = db::NowUTC();
  ASSERT_TRUE(files_
                  ->CreateFileStatusRealtimeEvent(
                      ctx_, {.file_id = file, .user_id = user, .status = "pending", .name = " a.pdf "})
                  .has_value());
  auto rows = pool_->Query(ctx_, "SELECT status, name, occurred_at, delivered_at FROM file_status_realtime_events");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get<std::string>(0), "uploaded");
  EXPECT_EQ((*rows)[0].Get<std::string>(1), "a.pdf");
  EXPECT_GE((*rows)[0].Get<TimePoint>(2), before);
  EXPECT_TRUE((*rows)[0].IsNull(3));

  files::FileManagerFileRepository none(nullptr);
  auto no_db = none.CreateFileStatusRealtimeEvent(ctx_, {.file_id = file, .user_id = user, .status = "ready"});
  ASSERT_FALSE(no_db.has_value());
  EXPECT_TRUE(no_db.error().Is(db::ErrInvalidDB()));
}

}  // namespace
