// The runtime token store on MariaDB: expiry to the millisecond, the
// insert-only write, and the one-use and counting operations under
// concurrent callers.
#include "identity/store/token_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db/migrate.hpp"
#include "identity/store/records.hpp"
#include "support/database_fixture.hpp"

namespace {

namespace db = core::db;
using namespace std::chrono_literals;
using identity::TokenValue;
using TimePoint = core::db::TimePoint;

// Runs the token store against a real database table and checks its answers both through the store
// and through direct SQL. The fixture creates the table by migration and supplies a clock that
// moves only when a test advances it, so expiry is reached without sleeping. Stores made by the
// fixture share that clock and one connection pool. The concurrent tests start threads on one key,
// join them, and then count winners or compare the numbers handed out. The last two suites cover
// upgrading an older table and the form of hashed keys.
TokenValue V(std::string_view s) { return TokenValue(s.begin(), s.end()); }

class TokenStoreTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The largest group of threads here is 20, so 24 connections let each caller hold its own.
    // With fewer, calls would queue in the pool and overlap less in the database.
    pool_->SetMaxOpenConns(24);
    pool_->SetMaxIdleConns(24);
    auto done = db::MigrateTables(ctx_, *pool_, db::MigrationList{identity::TokenEntry::Schema()});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // A clock the test moves; starts at a fixed instant with milliseconds.
  TimePoint Now() {
    // The store calls this clock from whichever thread is using it, so reads and moves of the time
    // share one lock.
    std::lock_guard lock(clockMu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }
  // The clock callback captures the fixture, so a store must not outlive the test. Advancing the
  // clock ages the entries of every store made here.
  identity::DBTokenStore Store() {
    return identity::DBTokenStore(db::Handle(pool_), [this] { return Now(); });
  }

  // A failed read is recorded as a test failure and then returned as nullopt, so in a passing test
  // nullopt means that no live entry was found.
  std::optional<TokenValue> MustGet(identity::TokenStore& store, std::string_view key) {
    auto v = store.Get(ctx_, key);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? *v : std::nullopt;
  }

  // Counts stored rows whether or not they have expired, which Get cannot show. The key is
  // compared as given, so pass it already trimmed.
  std::int64_t Rows(std::string_view key) {
    return Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key = ?", {key});
  }

 private:
  std::mutex clockMu_;
  // The odd milliseconds matter: a column or conversion that dropped the fraction would store
  // 53.000 instead of 53.589 and fail the exact comparisons.
  TimePoint now_ = std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 9h + 26min + 53s + 589ms;
};

TEST_F(TokenStoreTest, ExpiryIsExactToTheMillisecond) {
  auto store = Store();
  struct Case {
    const char* what;
    std::chrono::nanoseconds ttl;
    std::chrono::milliseconds later;
    bool live;
  };
  const Case cases[] = {
      {"one millisecond before expiry", 5ms, 4ms, true},
      {"expires_at equal to now", 5ms, 5ms, false},
      {"one millisecond after expiry", 5ms, 6ms, false},
      {"lifetime of 15 s, read 1 ms before", 15s, 14999ms, true},
      {"no lifetime, a year later", 0s, std::chrono::milliseconds(365LL * 24 * 3600 * 1000), true},
      {"negative lifetime", -1s, 1000ms, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock is not set back between cases, so each case writes a fresh key and measures its
    // lifetime from the current time.
    const std::string key = "case:" + std::to_string(n++);
    ASSERT_TRUE(store.Set(ctx_, key, V("v"), c.ttl).has_value());
    // Zero and negative lifetimes both mean no expiry and are stored as NULL, not as a time
    // already past.
    if (c.ttl <= 0s) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key = ? AND expires_at IS NULL", {key}), 1);
    }
    Advance(c.later);
    // The read must come before the row count, because it is the read that removes an expired row.
    // In the first case the entry is written at 53.589 and expires at 53.594, so a read at 53.593
    // still finds it. The second is written at 53.593 and read at 53.598, exactly its expiry, and
    // is gone.
    EXPECT_EQ(MustGet(store, key).has_value(), c.live);
    EXPECT_EQ(Rows(key), c.live ? 1 : 0) << "an expired read removes the row";
  }
}

TEST_F(TokenStoreTest, SetReplacesValueAndExpiryKeepsCreatedAtAndAdvancesUpdatedAt) {
  auto store = Store();
  ASSERT_TRUE(store.Set(ctx_, "  auth:k  ", V("one"), 10s).has_value());
  // The clock has not moved since the write, so this is the exact creation time the row should
  // keep.
  const TimePoint first = Now();
  Advance(1500ms);
  ASSERT_TRUE(store.Set(ctx_, "auth:k", V("two"), 0s).has_value());
  // No key is named in the query: the padded and the plain spelling should have written the same
  // single row.
  auto row = pool_->QueryOne(ctx_, "SELECT value, expires_at, created_at, updated_at FROM auth_runtime_tokens");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<std::string>(0), "two");
  EXPECT_TRUE(row->IsNull(1));
  EXPECT_EQ(row->Get<TimePoint>(2), first);
  EXPECT_EQ(row->Get<TimePoint>(3), first + 1500ms);
  EXPECT_EQ(MustGet(store, " auth:k"), V("two")) << "keys are trimmed";
}

TEST_F(TokenStoreTest, BlankKeysEmptyValuesAndAMissingHandle) {
  auto store = Store();
  // A key of blanks is empty once trimmed. Writes refuse it with an error, while reads and deletes
  // treat it as an entry that does not exist.
  auto set = store.Set(ctx_, "   ", V("x"), 0s);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "token store key is required");
  auto once = store.SetIfNotExists(ctx_, "", V("x"), 1s);
  ASSERT_FALSE(once.has_value());
  EXPECT_TRUE(once.error().Is(identity::ErrTokenStoreKeyRequired()));
  EXPECT_FALSE(MustGet(store, " ").has_value());
  EXPECT_TRUE(store.Delete(ctx_, " ").has_value());
  EXPECT_TRUE(store.Delete(ctx_, "absent").has_value());

  // An empty value can be written, but Get and Take report it as absent, so it cannot serve as a
  // marker that a key is present.
  ASSERT_TRUE(store.Set(ctx_, "empty", {}, 0s).has_value());
  EXPECT_FALSE(MustGet(store, "empty").has_value());
  auto taken = store.Take(ctx_, "empty");
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->has_value());

  // A store without a database can be constructed; the error comes from each call instead.
  identity::DBTokenStore none{db::Handle(nullptr)};
  for (auto r : {none.Delete(ctx_, "k"), none.Set(ctx_, "k", V("v"), 0s)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "token store db is required");
  }
  EXPECT_FALSE(none.Get(ctx_, "k").has_value());
  EXPECT_FALSE(none.Take(ctx_, "k").has_value());
  EXPECT_FALSE(none.Increment(ctx_, "k", 1s).has_value());
}

TEST_F(TokenStoreTest, SetIfNotExistsCreatesOnlyWhereNoLiveEntryHoldsTheKey) {
  auto store = Store();
  auto first = store.SetIfNotExists(ctx_, "lock", V("a"), 15s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto second = store.SetIfNotExists(ctx_, " lock ", V("b"), 30s);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(MustGet(store, "lock"), V("a"));
  // The refused call asked for 30 s, so finding the expiry still at 15 s shows that it left the
  // whole row alone, not just the value.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE expires_at = ?", {Now() + 15s}), 1)
      << "expiry unchanged";

  Advance(15s);  // now expired, row still stored
  auto zero = store.SetIfNotExists(ctx_, "lock", V("c"), 0s);
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(*zero) << "lifetime 0 does not purge";
  // Checked with SQL because a Get would remove the expired row, and the next call would then have
  // nothing to purge.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key = 'lock' AND value = 'a'"), 1);

  // With a positive lifetime the expired row is cleared first, so the insert succeeds where the
  // call with lifetime 0 was refused.
  auto purged = store.SetIfNotExists(ctx_, "lock", V("d"), 1s);
  ASSERT_TRUE(purged.has_value());
  EXPECT_TRUE(*purged);
  EXPECT_EQ(MustGet(store, "lock"), V("d"));
}

TEST_F(TokenStoreTest, ConcurrentSetIfNotExistsHasOneWinner) {
  auto store = Store();
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The loop counter is copied because it changes while threads run. The other captures are
    // references, which hold because the threads are joined before the locals go away.
    threads.emplace_back([&, i] {
      auto r = store.SetIfNotExists(ctx_, "auth:refresh:lock:s", V(std::to_string(i)), 15s);
      if (r && *r) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(TokenStoreTest, ExpiredReadNeverRemovesAnEntryWrittenMeanwhile) {
  auto store = Store();
  // The test does not control how the two threads interleave, so it repeats the race, each round
  // on its own key.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "auth:race:" + std::to_string(round);
    ASSERT_TRUE(store.Set(ctx_, key, V("old"), 1ms).has_value());
    Advance(1ms);
    // The reader may find the old entry expired and go on to remove it just after the writer has
    // replaced it. A removal by key alone would then delete the new value. In either order the new
    // value must remain.
    std::thread reader([&] { (void)store.Get(ctx_, key); });
    std::thread writer([&] { ASSERT_TRUE(store.Set(ctx_, key, V("new"), 1h).has_value()); });
    reader.join();
    writer.join();
    EXPECT_EQ(MustGet(store, key), V("new"));
  }
}

TEST_F(TokenStoreTest, TakeGivesALiveEntryToExactlyOneOfManyCallers) {
  auto store = Store();
  ASSERT_TRUE(store.Set(ctx_, "auth:pin_action:t", V("user|action"), 5min).has_value());
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = store.Take(ctx_, "auth:pin_action:t");
      // A failed ASSERT returns from this lambda only, so the other threads carry on and are still
      // joined.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // The outer result says whether the call worked, the inner optional whether this caller got
      // the entry. The 19 losers must succeed with nothing, not fail.
      if (*r) {
        EXPECT_EQ(**r, V("user|action"));
        ++got;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(Rows("auth:pin_action:t"), 0);

  ASSERT_TRUE(store.Set(ctx_, "expired", V("v"), 1ms).has_value());
  Advance(1ms);
  auto late = store.Take(ctx_, "expired");
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value()) << "an expired entry is not handed out";
}

TEST_F(TokenStoreTest, CompareAndDeleteRemovesOnlyTheValueThatWasRead) {
  auto store = Store();
  ASSERT_TRUE(store.Set(ctx_, "auth:sso_state:s", V("first"), 1min).has_value());
  auto read = MustGet(store, "auth:sso_state:s");
  // Stands for another writer getting in between the read and the delete, which makes the value
  // read above stale.
  ASSERT_TRUE(store.Set(ctx_, "auth:sso_state:s", V("second"), 1min).has_value());

  auto stale = store.CompareAndDelete(ctx_, "auth:sso_state:s", *read);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(MustGet(store, "auth:sso_state:s"), V("second"));

  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto r = store.CompareAndDelete(ctx_, " auth:sso_state:s ", V("second"));
      if (r && *r) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(Rows("auth:sso_state:s"), 0);

  ASSERT_TRUE(store.Set(ctx_, "expired", V("v"), 1ms).has_value());
  Advance(1ms);
  auto late = store.CompareAndDelete(ctx_, "expired", V("v"));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
}

TEST_F(TokenStoreTest, CompareAndSwapReplacesOnlyTheValueThatWasRead) {
  auto store = Store();
  EXPECT_FALSE(*store.CompareAndSwap(ctx_, "cas", V("a"), V("b"), 1s));  // absent
  ASSERT_TRUE(store.Set(ctx_, "cas", V("a"), 1s).has_value());
  EXPECT_FALSE(*store.CompareAndSwap(ctx_, "cas", V("x"), V("b"), 1s));  // another value
  EXPECT_EQ(*MustGet(store, "cas"), V("a"));
  EXPECT_TRUE(*store.CompareAndSwap(ctx_, "cas", V("a"), V("b"), 2s));
  // The clock has not moved, so value and expiry both stay the same. MariaDB by default reports no
  // affected rows for such an update, so that count alone cannot decide the answer.
  EXPECT_TRUE(*store.CompareAndSwap(ctx_, "cas", V("b"), V("b"), 2s));  // unchanged counts as replaced
  // At 1.5 s the first lifetime of 1 s would have ended but the swapped one of 2 s has not; the
  // next step reaches 2.5 s, past both.
  Advance(1500ms);
  EXPECT_EQ(*MustGet(store, "cas"), V("b"));  // the new lifetime
  Advance(1s);
  EXPECT_FALSE(*store.CompareAndSwap(ctx_, "cas", V("b"), V("c"), 1s));  // expired

  // Of concurrent swaps from one read, exactly one wins.
  ASSERT_TRUE(store.Set(ctx_, "race", V("0"), 0ns).has_value());
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own store object, so the single winner must come from the database and
      // not from state inside one store.
      auto s = Store();
      // The new values run from 1 to 8 and never equal the expected "0"; a swap that wrote "0"
      // back would let a second caller win too.
      if (*s.CompareAndSwap(ctx_, "race", V("0"), V(std::to_string(i + 1)), 0ns)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(TokenStoreTest, ConcurrentIncrementsHandOutEachNumberOnce) {
  auto store = Store();
  std::mutex mu;
  std::vector<std::int64_t> seen;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = store.Increment(ctx_, "auth:security_pin:attempt:u", 15min);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // The lock covers only the list. The increment runs before it is taken, so the calls
      // themselves still overlap.
      std::lock_guard lock(mu);
      seen.push_back(*r);
    });
  }
  for (auto& t : threads) t.join();
  // Threads finish in any order, so the numbers are sorted first. Equality with 1 to 20 then rules
  // out both duplicates and gaps.
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i + 1;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(MustGet(store, "auth:security_pin:attempt:u"), V("20")) << "Get reads the counter as decimal text";
}

TEST_F(TokenStoreTest, IncrementStartsOverOnAnExpiredOrForeignEntryAndRenewsTheLifetime) {
  auto store = Store();
  auto inc = [&](std::string_view key, std::chrono::nanoseconds ttl) {
    auto r = store.Increment(ctx_, key, ttl);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : -1;
  };
  // Counting from the first call, the expiry is at 10 ms, then 19 after the call at 9, then 28
  // after the call at 18. The call at 28 meets the expiry exactly and starts again at 1.
  EXPECT_EQ(inc("c", 10ms), 1);
  Advance(9ms);
  EXPECT_EQ(inc(" c ", 10ms), 2);
  Advance(9ms);
  EXPECT_EQ(inc("c", 10ms), 3) << "each attempt renews the lifetime";
  Advance(10ms);
  EXPECT_EQ(inc("c", 10ms), 1) << "an expired counter starts over";

  // Text that is not a number is replaced by a new count, while the "41" written below through Set
  // is accepted as a number and continued.
  ASSERT_TRUE(store.Set(ctx_, "text", V("not a number"), 0s).has_value());
  EXPECT_EQ(inc("text", 0s), 1);
  ASSERT_TRUE(store.Set(ctx_, "forever", V("41"), 0s).has_value());
  EXPECT_EQ(inc("forever", 0s), 42);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key = 'forever' AND expires_at IS NULL"), 1);
}

TEST_F(TokenStoreTest, WorksInsideACallersTransaction) {
  auto store = Store();
  auto done = db::Handle(pool_).Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) {
    identity::DBTokenStore bound(in, [this] { return Now(); });
    if (auto r = bound.Set(tx, "auth:tx", V("v"), 0s); !r) return r;
    // The count runs through the pool, outside the transaction, so it must not see the uncommitted
    // row.
    EXPECT_EQ(Rows("auth:tx"), 0) << "not visible outside before commit";
    // Returning a failure makes the transaction roll back, which is why the read afterwards finds
    // nothing.
    return kernel::Result<void>(kernel::Fail("abort"));
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(MustGet(store, "auth:tx").has_value());
}

// Does not migrate during set-up, so the test can first create the table in its older form.
class TokenTableMigrationTest : public testenv::DatabaseTest {};

TEST_F(TokenTableMigrationTest, ASecondPrecisionExpiryColumnBecomesMillisecondsInPlace) {
  Sql("CREATE TABLE auth_runtime_tokens (store_key varchar(255) NOT NULL PRIMARY KEY, value longblob NOT NULL, "
      "expires_at datetime NULL, created_at datetime(3) NULL, updated_at datetime(3) NULL, "
      "KEY idx_auth_runtime_tokens_expires_at (expires_at))");
  Sql("INSERT INTO auth_runtime_tokens VALUES ('kept', 'v', '2026-03-14 09:26:53', NULL, NULL)");
  const db::MigrationList list{identity::TokenEntry::Schema()};
  ASSERT_TRUE(db::MigrateTables(ctx_, *pool_, list).has_value());
  auto type = db::ColumnType(ctx_, *pool_, "auth_runtime_tokens", "expires_at");
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(*type, "datetime(3)");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key = 'kept' AND "
                  "expires_at = '2026-03-14 09:26:53.000'"),
            1);
  // Discards the schema statements recorded so far, so that the check below sees only those of the
  // second run.
  TakeDdl();
  ASSERT_TRUE(db::MigrateTables(ctx_, *pool_, list).has_value());
  EXPECT_TRUE(TakeDdl().empty()) << "a second start changes nothing";
}

TEST(HashedTokenKey, CarriesThePrefixAndTheDigestNeverTheToken) {
  const std::string token = "q4Yt3Cwz0dY2k7mVQ1pA9xRzL8sE5nBh";
  for (auto prefix : {identity::kPINActionKeyPrefix, identity::kEmailVerifyKeyPrefix, identity::kInviteKeyPrefix,
                      identity::kTOTPChallengeKeyPrefix, identity::kTOTPChallengeAttemptKeyPrefix,
                      identity::kEmailOTPChallengeKeyPrefix, identity::kWebAuthnChallengeKeyPrefix,
                      identity::kSSOStateKeyPrefix, identity::kMicrosoftReauthKeyPrefix}) {
    SCOPED_TRACE(std::string(prefix));
    const std::string key = identity::HashedTokenKey(prefix, token);
    EXPECT_EQ(key.rfind(prefix, 0), 0u);
    // A SHA-256 digest is 64 hexadecimal characters, which leaves at most 191 of the column's 255
    // for a prefix.
    EXPECT_EQ(key.size(), prefix.size() + 64);
    EXPECT_EQ(key.find(token), std::string::npos);
    EXPECT_EQ(key.find(token.substr(0, 8)), std::string::npos);
    EXPECT_LE(key.size(), 255u) << "fits store_key";
  }
  // The known SHA-256 of "abc" pins the algorithm and the lower-case hex; changing either would
  // make entries already stored unreachable.
  EXPECT_EQ(identity::HashedTokenKey("p:", "abc"),
            "p:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(identity::HashedTokenKey("p:", "abc"), identity::HashedTokenKey("p:", " abc"))
      << "trimming is the caller's";
}

}  // namespace
