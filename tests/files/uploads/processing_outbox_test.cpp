// The relay's side of the file-processing outbox on MariaDB: claimers that
// skip each other's locked rows, stale locks, marks and the count.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "files/store_fixture.hpp"

namespace {

using filestest::Id;
using filestest::TimePoint;
namespace db = core::db;
using namespace std::chrono_literals;

// Rows enter through the same factory and repository calls the tests link to the relay's claims,
// while status is read back by plain SQL, independently of the repository. Times are offsets from
// one instant taken per test, so the age of a lock or row does not depend on how long the test
// runs.
class ProcessingOutboxTest : public filestest::StoreTest {
 protected:
  // The checks here are EXPECT, since ASSERT can't be used in a function that returns a value.
  Id Enqueue(const std::string& message_id, TimePoint available_at) {
    files::FileProcessingOutboundMessage m{.id = message_id, .body = {'{', '}'}};
    auto row = files::NewFileProcessingOutboxMessage(available_at, &m);
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(files_->CreateFileProcessingOutboxMessage(ctx_, &*row).has_value());
    return row->id;
  }
  std::string Status(const Id& id) {
    auto row = pool_->QueryOne(ctx_, "SELECT status FROM file_processing_outbox_messages WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::string>(0) : "";
  }
  TimePoint now_ = db::NowUTC();
};

// One claimer holds its transaction open on a second thread while another claims through the pool.
// Two promises fix the order: the batch is handed out once rows are locked, and the transaction
// ends only on release.
TEST_F(ProcessingOutboxTest, ClaimersPassOverEachOthersLockedRows) {
  // Availability runs from 10 seconds ago for m-0 to 7 seconds ago for m-3, which makes m-0 the
  // oldest.
  for (int i = 0; i < 4; ++i) Enqueue("m-" + std::to_string(i), now_ - std::chrono::seconds(10 - i));

  // The first claimer keeps its transaction, and so its row locks, open.
  std::promise<std::vector<files::FileProcessingOutboxMessage>> first_batch;
  std::promise<void> release;
  std::thread first([&] {
    auto done = files_->WithTransaction(ctx_, [&](files::FileRepository& repo, files::FileProcessingOutboxWriter&) {
      // The claim must go through the transaction's own repository; made through files_, it would
      // not belong to the transaction held open here.
      auto& relay = dynamic_cast<files::FileManagerFileRepository&>(repo);
      auto claimed = relay.ClaimPendingFileProcessingOutboxMessages(ctx_, 2, now_, 0s, "relay-a");
      if (!claimed) return kernel::Result<void>(std::unexpected(claimed.error()));
      first_batch.set_value(*claimed);
      release.get_future().wait();
      return kernel::Result<void>();
    });
    EXPECT_TRUE(done.has_value()) << done.error().Message();
  });
  auto a = first_batch.get_future().get();

  // The limit of 10 exceeds the two rows left, so only the locks can keep the batch at two. The
  // blank worker name is stored as "worker".
  auto second = std::async(std::launch::async,
                           [&] { return files_->ClaimPendingFileProcessingOutboxMessages(ctx_, 10, now_, 0s, "  "); });
  const bool waited = second.wait_for(10s) != std::future_status::ready;
  // Release and join come before any ASSERT, because an early return with the thread still
  // joinable would terminate the process.
  release.set_value();
  first.join();
  EXPECT_FALSE(waited) << "the second claimer waited for the first one's locks";
  auto b = second.get();
  ASSERT_TRUE(b.has_value()) << b.error().Message();

  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].message_id, "m-0");  // oldest available first
  EXPECT_EQ(a[0].locked_by, "relay-a");
  EXPECT_EQ(a[0].attempts, 1);
  ASSERT_EQ(b->size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : a) ids.insert(r.message_id);
  for (const auto& r : *b) {
    ids.insert(r.message_id);
    EXPECT_EQ(r.locked_by, "worker");
    EXPECT_EQ(r.status, "processing");
  }
  EXPECT_EQ(ids.size(), 4u);
}

// Four claimers times three rows is exactly the 12 enqueued, so the total is reached only if each
// gets a full batch.
TEST_F(ProcessingOutboxTest, ManyConcurrentClaimersGetDisjointBatches) {
  constexpr int kRows = 12;
  for (int i = 0; i < kRows; ++i) Enqueue("m-" + std::to_string(i), now_ - 1s);
  std::vector<std::future<kernel::Result<std::vector<files::FileProcessingOutboxMessage>>>> claims;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the tasks run.
    claims.push_back(std::async(std::launch::async, [&, i] {
      return files_->ClaimPendingFileProcessingOutboxMessages(ctx_, 3, now_, 60s, "relay-" + std::to_string(i));
    }));
  }
  // A multiset keeps a row claimed twice, so comparing its size with that of a plain set exposes
  // duplicates.
  std::multiset<std::string> seen;
  for (auto& c : claims) {
    auto batch = c.get();
    ASSERT_TRUE(batch.has_value()) << batch.error().Message();
    for (const auto& r : *batch) seen.insert(r.message_id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(ProcessingOutboxTest, StaleLocksAreReclaimedAndTheCountSeesEveryProcessingRow) {
  auto stale = Enqueue("stale", now_ - 120s);
  auto fresh = Enqueue("fresh", now_ - 120s);
  auto later = Enqueue("later", now_ + 60s);
  // Locks aged 61 and 59 seconds sit on either side of a one-minute limit.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE file_processing_outbox_messages SET status = 'processing', attempts = 1, "
                          "locked_by = 'gone', locked_at = ? WHERE id = ?",
                          {now_ - 61s, stale}));
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE file_processing_outbox_messages SET status = 'processing', attempts = 1, "
                          "locked_at = ? WHERE id = ?",
                          {now_ - 59s, fresh}));
  // Both processing rows count whatever the age of their lock; "later" does not, being available
  // only in 60 seconds.
  EXPECT_EQ(*files_->CountPendingFileProcessingOutboxMessages(ctx_, now_), 2);

  // A limit of 0 and a negative lock time fall back to usable defaults: the 61-second lock is
  // taken over, its attempts going from 1 to 2, while the 59-second one stands.
  auto claimed = files_->ClaimPendingFileProcessingOutboxMessages(ctx_, 0, now_, -1s, "relay-b");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].id, stale);
  EXPECT_EQ((*claimed)[0].attempts, 2);
  EXPECT_EQ((*claimed)[0].locked_by, "relay-b");
  // Zero is no literal lock time either, or the 59-second lock would count as expired here.
  EXPECT_TRUE(files_->ClaimPendingFileProcessingOutboxMessages(ctx_, 5, now_, 0s, "relay-b")->empty());

  // The marks: published and dead rows are never claimed again; a retry is.
  ASSERT_TRUE(files_->MarkFileProcessingOutboxMessagePublished(ctx_, stale, now_).has_value());
  ASSERT_TRUE(files_->MarkFileProcessingOutboxMessageDead(ctx_, fresh, now_, "gave up").has_value());
  // The retry moves "later" from the future to a second ago, and its 5001-character error is cut
  // to 4096 bytes.
  ASSERT_TRUE(
      files_->MarkFileProcessingOutboxMessageRetry(ctx_, later, now_ - 1s, " " + std::string(5000, 'x')).has_value());
  // Marking an id that has no row still succeeds.
  EXPECT_TRUE(files_->MarkFileProcessingOutboxMessageDead(ctx_, kernel::uuidv7::MustNew(), now_, "").has_value());
  EXPECT_EQ(Status(stale), "published");
  EXPECT_EQ(Status(fresh), "dead");
  EXPECT_EQ(Count("SELECT LENGTH(last_error) FROM file_processing_outbox_messages WHERE id = ?", {later}), 4096);
  // An hour on, lock age can no longer shield a row, so the published and dead ones are left out
  // by their status alone.
  claimed = files_->ClaimPendingFileProcessingOutboxMessages(ctx_, 5, now_ + 1h, 0s, "relay-c");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].id, later);
}

}  // namespace
