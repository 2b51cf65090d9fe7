// The outbox relay operations on a real database: claims, locks going stale,
// marks and the pending count, on the pool and inside a caller's transaction.
#include "core/queue/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/db/migrate.hpp"
#include "support/at_once.hpp"
#include "support/database_fixture.hpp"

namespace {

namespace db = core::db;
namespace outbox = core::queue::outbox;
using core::schema::OutboxMessageRow;
using namespace std::chrono_literals;

// Lock, Read and several Count queries spell this table name out in their SQL, so a change here
// must be made there as well.
constexpr std::string_view kTable = "email_outbox_messages";

// Tests put rows in with Add, force a lock with Lock and check the stored columns with Read. Lock
// and Read work on the e-mail table only; Add also takes another table name.
class OutboxTest : public testenv::DatabaseTest {
 protected:
  // The base set-up has to run first, since pool_ is dereferenced straight after it. A failed
  // ASSERT here makes GoogleTest skip the test body, so no test runs without its tables.
  void SetUp() override {
    DatabaseTest::SetUp();
    auto done = db::MigrateTables(
        ctx_, *pool_,
        db::MigrationList{core::schema::EmailOutboxMessage::Schema(), core::schema::OutboxTable("other_outbox")});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // Returns the row as Insert left it, with the id that Insert filled in; Lock and Read find the
  // stored row by that id. The insert is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  OutboxMessageRow Add(std::string message_id, db::TimePoint available_at, std::string_view table = kTable,
                       std::optional<db::TimePoint> created_at = std::nullopt) {
    OutboxMessageRow row;
    row.created_at = created_at;
    row.message_id = std::move(message_id);
    row.kind = "email.dispatch";
    row.job_type = "generic";
    row.body = {'{', '}'};
    row.available_at = available_at;
    auto done = outbox::Insert(ctx_, *pool_, table, row);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return row;
  }

  // Puts a row into "processing", locked at locked_at.
  void Lock(const OutboxMessageRow& row, db::TimePoint locked_at) {
    // Only status and locked_at are written. locked_by stays empty and attempts stays 0, so the
    // first real claim of such a row still reports attempts 1.
    auto done =
        pool_->Exec(ctx_, "UPDATE `email_outbox_messages` SET `status` = 'processing', `locked_at` = ? WHERE `id` = ?",
                    {locked_at, row.id});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // The numbers given to Get follow the column order of the SELECT, so a new column belongs at the
  // end or shifts them all. Fields that are not selected, such as id and message_id, keep their
  // defaults in the result.
  OutboxMessageRow Read(const OutboxMessageRow& row) {
    auto r = pool_->QueryOne(ctx_,
                             "SELECT `status`, `locked_at`, `locked_by`, `last_error`, `attempts`, `available_at`, "
                             "`published_at`, `updated_at` FROM `email_outbox_messages` WHERE `id` = ?",
                             {row.id});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    OutboxMessageRow out;
    // EXPECT does not stop the function, so a failed query has to leave here, before r is
    // dereferenced.
    if (!r) return out;
    out.status = r->Get<std::string>(0);
    out.locked_at = r->Get<std::optional<db::TimePoint>>(1);
    out.locked_by = r->Get<std::string>(2);
    out.last_error = r->Get<std::string>(3);
    out.attempts = r->Get<std::int64_t>(4);
    out.available_at = r->Get<db::TimePoint>(5);
    out.published_at = r->Get<std::optional<db::TimePoint>>(6);
    out.updated_at = r->Get<std::optional<db::TimePoint>>(7);
    return out;
  }

  // Keeps the order of the rows, so comparing the result with a list checks the claim order too.
  std::vector<std::string> Ids(const std::vector<OutboxMessageRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.message_id);
    return ids;
  }
};

TEST_F(OutboxTest, InsertAppliesTheBeforeCreateRule) {
  // status, available_at and id are left unset on purpose: Insert takes the row by reference and
  // writes its defaults back into it.
  OutboxMessageRow row;
  row.message_id = "m-1";
  row.kind = "email.dispatch";
  row.job_type = "generic";
  row.body = {'x'};
  ASSERT_TRUE(outbox::Insert(ctx_, *pool_, kTable, row).has_value());
  EXPECT_FALSE(row.id.Empty());
  EXPECT_EQ(row.status, "pending");
  EXPECT_NE(row.available_at, db::TimePoint{});
  auto stored = Read(row);
  EXPECT_EQ(stored.status, "pending");
  EXPECT_EQ(stored.attempts, 0);
  // Holds only if the time handed back is no finer than what the column stores; otherwise the
  // value read would differ in its last digits.
  EXPECT_EQ(stored.available_at, row.available_at);
  // Attributes that were not set are stored as SQL NULL, not as an empty value.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `email_outbox_messages` WHERE `attributes` IS NULL"), 1);
}

TEST_F(OutboxTest, ClaimTakesDueRowsOldestFirstAndLocksThem) {
  const auto now = db::NowUTC();
  // The rows go in out of order, so the expected order cannot come from the order of insertion.
  Add("later", now - 1s);
  Add("first", now - 10s);
  Add("tie-b", now - 5s, kTable, now - 3s);  // same available_at, created after tie-a
  Add("tie-a", now - 5s, kTable, now - 4s);
  Add("future", now + 1h);

  // The limit of 10 is above the four due rows, so only the due time keeps "future" out. The
  // worker name is stored without its outer blanks.
  auto claimed = outbox::ClaimPending(ctx_, *pool_, kTable, 10, now, 0s, "  relay-7  ");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_EQ(Ids(*claimed), (std::vector<std::string>{"first", "tie-a", "tie-b", "later"}));
  // The claimed rows are compared with the table, because a relay works from the returned copy and
  // does not read the row again.
  for (const auto& r : *claimed) {
    EXPECT_EQ(r.status, "processing");
    EXPECT_EQ(r.locked_by, "relay-7");
    // attempts counts claims, not failures: it goes from 0 to 1 as the row is taken.
    EXPECT_EQ(r.attempts, 1);
    auto stored = Read(r);
    EXPECT_EQ(stored.status, "processing");
    EXPECT_EQ(stored.locked_at, r.locked_at);
    EXPECT_EQ(stored.updated_at, r.updated_at);
    EXPECT_EQ(stored.attempts, 1);
  }
  // Nothing is due any more: the claimed rows are locked, the last is in the future.
  auto again = outbox::ClaimPending(ctx_, *pool_, kTable, 10, now, 0s, "relay-8");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST_F(OutboxTest, ClaimLimitBelowOneTakesOneAndBlankWorkerIsWorker) {
  const auto now = db::NowUTC();
  Add("a", now - 2s);
  Add("b", now - 1s);
  // A limit of 0 is raised to 1, so the older "a" is taken and "b" stays. The blank name is empty
  // once trimmed and becomes "worker".
  auto claimed = outbox::ClaimPending(ctx_, *pool_, kTable, 0, now, 0s, "   ");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].message_id, "a");
  EXPECT_EQ(Read((*claimed)[0]).locked_by, "worker");
}

TEST_F(OutboxTest, StaleLockIsClaimedAgainWithTheDefaultTTL) {
  const auto now = db::NowUTC();
  auto stale = Add("stale", now - 2min);
  auto fresh = Add("fresh", now - 2min);
  Lock(stale, now - 61s);
  Lock(fresh, now - 59s);
  // A negative TTL selects the default. The locks are 61 and 59 seconds old and only the first is
  // taken, which places the default between the two.
  auto claimed = outbox::ClaimPending(ctx_, *pool_, kTable, 10, now, -5s, "relay");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(Ids(*claimed), std::vector<std::string>{"stale"});
  EXPECT_EQ((*claimed)[0].attempts, 1);
  EXPECT_EQ(Read(fresh).status, "processing");
  // Still empty, as Lock left it: the claim did not touch the row it passed over.
  EXPECT_EQ(Read(fresh).locked_by, "");

  // Claimed again once its own lock goes stale: attempts count up once more.
  auto later = outbox::ClaimPending(ctx_, *pool_, kTable, 10, now + 61s, 60s, "relay");
  ASSERT_TRUE(later.has_value());
  // At now + 61s the lock on "stale" is about 61 seconds old and the one on "fresh" is 59 + 61 =
  // 120, both over 60. "stale" leads despite its newer lock: available_at is equal, and it was
  // added first.
  EXPECT_EQ(Ids(*later), (std::vector<std::string>{"stale", "fresh"}));
  EXPECT_EQ((*later)[0].attempts, 2);
}

TEST_F(OutboxTest, ConcurrentClaimersNeverShareARow) {
  const auto now = db::NowUTC();
  constexpr int kRows = 40;
  // Row 0 fell due 40 seconds ago and row 39 one second ago, so all are due and no two share a
  // time.
  for (int i = 0; i < kRows; ++i) Add("m-" + std::to_string(i), now - std::chrono::seconds(kRows - i));

  constexpr int kClaimers = 4;
  // Sized before the threads start and indexed by claimer, so each thread writes to its own slot
  // and no mutex is needed.
  std::vector<std::vector<std::string>> got(kClaimers);
  std::vector<std::string> errors(kClaimers);
  testenv::AtOnce(kClaimers, [&](int c) {
    kernel::Context ctx;
    // Each claimer takes batches of three until one comes back empty. All pass the same now, so no
    // lock grows old enough to be claimed again during the test.
    for (;;) {
      auto claimed = outbox::ClaimPending(ctx, *pool_, kTable, 3, now, 60s, "relay-" + std::to_string(c));
      if (!claimed) {
        errors[c] = claimed.error().Message();
        return;
      }
      if (claimed->empty()) return;
      for (const auto& r : *claimed) got[c].push_back(r.message_id);
    }
  });
  std::multiset<std::string> all;
  for (int c = 0; c < kClaimers; ++c) {
    EXPECT_EQ(errors[c], "") << "claimer " << c;
    all.insert(got[c].begin(), got[c].end());
  }
  // The total shows that no row was left out; the set below drops duplicates, so an equal size
  // shows that none was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a row was claimed twice";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `email_outbox_messages` WHERE `attempts` = 1"), kRows);
}

TEST_F(OutboxTest, MarksMatchByIdAndKeepTheirFields) {
  const auto now = db::NowUTC();
  auto row = Add("m", now - 1s);
  ASSERT_TRUE(outbox::ClaimPending(ctx_, *pool_, kTable, 1, now, 60s, "relay").has_value());

  // Retry: trimmed, cut to 4,096 bytes, available later, lock cleared.
  const std::string long_error = "  " + std::string(5000, 'e') + "  ";
  // MarkRetry is given the next available time but not the current one, so updated_at can only be
  // checked against a lower bound.
  const auto before = db::NowUTC();
  ASSERT_TRUE(outbox::MarkRetry(ctx_, *pool_, kTable, row.id, now + 30s, long_error).has_value());
  auto retried = Read(row);
  EXPECT_EQ(retried.status, "pending");
  // Trimming comes before cutting. Cut first, the two leading blanks would use up two of the 4,096
  // bytes and leave 4,094 letters.
  EXPECT_EQ(retried.last_error, std::string(4096, 'e'));
  EXPECT_EQ(retried.available_at, now + 30s);
  EXPECT_FALSE(retried.locked_at.has_value());
  EXPECT_EQ(retried.locked_by, "");
  ASSERT_TRUE(retried.updated_at.has_value());
  EXPECT_GE(*retried.updated_at, before);

  // Published: clears error and lock, stamps published_at and updated_at.
  Lock(row, now);
  const auto published_at = now + 1s;
  // The row was locked again just before, since the retry had cleared locked_at and the check for
  // a cleared lock would prove nothing.
  ASSERT_TRUE(outbox::MarkPublished(ctx_, *pool_, kTable, row.id, published_at).has_value());
  auto published = Read(row);
  EXPECT_EQ(published.status, "published");
  EXPECT_EQ(published.last_error, "");
  EXPECT_FALSE(published.locked_at.has_value());
  EXPECT_EQ(published.published_at, published_at);
  EXPECT_EQ(published.updated_at, published_at);

  // Dead, even from "published": the marks do not look at the status.
  const auto failed_at = now + 2s;
  ASSERT_TRUE(outbox::MarkDead(ctx_, *pool_, kTable, row.id, failed_at, "\tgave up\n").has_value());
  auto dead = Read(row);
  EXPECT_EQ(dead.status, "dead");
  EXPECT_EQ(dead.last_error, "gave up");
  // The failure time goes into both available_at and updated_at.
  EXPECT_EQ(dead.available_at, failed_at);
  EXPECT_EQ(dead.updated_at, failed_at);

  // A missing row is no error.
  kernel::Id::Bytes bytes;
  bytes.fill(0xab);
  const kernel::Id missing(bytes);
  // Success therefore does not tell the caller that a row was changed.
  EXPECT_TRUE(outbox::MarkPublished(ctx_, *pool_, kTable, missing, now).has_value());
}

TEST(OutboxText, LastErrorIsNeverCutInsideACharacter) {
  // 4,095 ASCII bytes and then a two-byte character across the limit.
  const std::string text = std::string(4095, 'a') + "\xC3\xA9" + "tail";
  // The text reaches 4,097 bytes with the two-byte character. A plain cut at 4,096 would keep only
  // its first byte, so the whole character is dropped and 4,095 bytes remain.
  EXPECT_EQ(outbox::LastErrorText(text), std::string(4095, 'a'));
  // Here 4,094 + 2 is exactly 4,096, so the character fits and stays.
  EXPECT_EQ(outbox::LastErrorText(std::string(4094, 'a') + "\xC3\xA9"), std::string(4094, 'a') + "\xC3\xA9");
}

TEST_F(OutboxTest, CountCoversEveryProcessingRowAndOnlyDuePendingOnes) {
  const auto now = db::NowUTC();
  Add("due", now - 1s);
  Add("future", now + 1h);
  auto stale = Add("stale", now - 1h);
  auto fresh = Add("fresh", now - 1h);
  auto done = Add("done", now - 1h);
  Lock(stale, now - 1h);
  Lock(fresh, now);
  ASSERT_TRUE(outbox::MarkPublished(ctx_, *pool_, kTable, done.id, now).has_value());
  auto count = outbox::CountPending(ctx_, *pool_, kTable, now);
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  // "due", "stale" and "fresh" make three. "fresh" counts although its lock is new and a claim
  // would pass it over; "future" is not due and "done" is published.
  EXPECT_EQ(*count, 3);
}

TEST_F(OutboxTest, RunsInsideTheCallersTransactionAndOnAnyTable) {
  const auto now = db::NowUTC();
  // Rolled back with the caller's transaction: insert and claim alike.
  auto rolled = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Insert and claim both go through the handle taken from tx, which ties them to the open
    // transaction. Through the pool they would not be undone with it.
    auto& handle = db::DB(tx, *pool_);
    OutboxMessageRow row;
    row.message_id = "in-tx";
    row.kind = "file.process";
    row.job_type = "generic";
    row.body = {'b'};
    row.available_at = now - 1s;
    if (auto r = outbox::Insert(tx, handle, "other_outbox", row); !r) return r;
    // The claim finds a row that the same transaction inserted and has not committed yet.
    auto claimed = outbox::ClaimPending(tx, handle, "other_outbox", 5, now, 60s, "relay");
    if (!claimed) return std::unexpected(claimed.error());
    EXPECT_EQ(Ids(*claimed), std::vector<std::string>{"in-tx"});
    // Returning an error is what makes WithTransaction roll back, so the failed result checked
    // below is the expected outcome.
    return kernel::Fail("undo");
  });
  ASSERT_FALSE(rolled.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `other_outbox`"), 0);

  Add("kept", now - 1s, "other_outbox");
  // The row went to the other table only, so the table name given to Insert decides where it is
  // stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `email_outbox_messages`"), 0);
  auto count = outbox::CountPending(ctx_, *pool_, "other_outbox", now);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

}  // namespace
