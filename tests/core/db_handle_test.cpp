// Handles bound to the pool or to a transaction: a transaction of its own
// on the pool, a save point inside an open one.
#include "core/db/handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "support/database_fixture.hpp"

namespace {

namespace db = core::db;

class HandleTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Sql("CREATE TABLE notes (id int PRIMARY KEY, text varchar(16) NOT NULL)");
  }
  kernel::Result<void> Note(const kernel::Context& ctx, const db::Handle& h, int id) {
    auto r = h.Get(ctx).Exec(ctx, "INSERT INTO notes (id, text) VALUES (?, 'n')", {id});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::int64_t Notes() { return Count("SELECT COUNT(*) FROM notes"); }
};

TEST_F(HandleTest, OnThePoolATransactionCommitsOrRollsBackAsAWhole) {
  db::Handle h(pool_);
  ASSERT_TRUE(h.Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) {
                 EXPECT_NE(in.OpenTransaction(tx), nullptr);
                 return Note(tx, in, 1);
               }).has_value());
  auto failed = h.Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    if (auto r = Note(tx, in, 2); !r) return r;
    return kernel::Fail("stop");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "stop");
  EXPECT_EQ(Notes(), 1);
}

TEST_F(HandleTest, InsideAnOpenTransactionAFailureRollsBackToItsSavePointOnly) {
  db::Handle h(pool_);
  auto outer = h.Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    if (auto r = Note(tx, in, 1); !r) return r;
    auto inner = in.Transact(tx, [&](const kernel::Context& tx2, const db::Handle& in2) -> kernel::Result<void> {
      if (auto r = Note(tx2, in2, 2); !r) return r;
      return kernel::Fail("inner fails");
    });
    EXPECT_FALSE(inner.has_value());
    // A pool handle joins the transaction the context carries.
    auto joined = h.Transact(tx, [&](const kernel::Context& tx3, const db::Handle& in3) { return Note(tx3, in3, 3); });
    EXPECT_TRUE(joined.has_value());
    EXPECT_EQ(Notes(), 0) << "nothing visible before the outer commit";
    return {};
  });
  ASSERT_TRUE(outer.has_value()) << outer.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notes WHERE id IN (1, 3)"), 2);
  EXPECT_EQ(Notes(), 2);

  auto all = h.Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    auto inner = in.Transact(tx, [&](const kernel::Context& tx2, const db::Handle& in2) { return Note(tx2, in2, 4); });
    if (!inner) return inner;
    return kernel::Fail("outer fails");
  });
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(Notes(), 2) << "a released save point goes with its outer transaction";
}

}  // namespace

namespace {

// Session state taken in a transaction (here a named lock) is given back on
// the transaction's own connection when it ends, whichever way it ends.
TEST_F(HandleTest, AfterEndStatementsRunOnTheConnectionWhenTheTransactionEnds) {
  // Named locks are the server's: the database's name keeps this one to the test.
  const auto free = [&] { return Count("SELECT IS_FREE_LOCK(CONCAT('handle_test@', DATABASE()))"); };
  for (bool commit : {true, false}) {
    auto tx = db::Begin(ctx_, *pool_);
    ASSERT_TRUE(tx.has_value());
    auto got = (*tx)->QueryOne(ctx_, "SELECT GET_LOCK(CONCAT('handle_test@', DATABASE()), 0)");
    ASSERT_TRUE(got.has_value());
    (*tx)->AfterEnd("SELECT RELEASE_LOCK(CONCAT(?, DATABASE()))", {"handle_test@"});
    EXPECT_EQ(free(), 0) << commit;
    ASSERT_TRUE((commit ? (*tx)->Commit() : (*tx)->Rollback()).has_value());
    EXPECT_EQ(free(), 1) << commit;
    (*tx)->AfterEnd("SELECT 1");  // ignored once ended
  }
}

}  // namespace

namespace {

// What a write asks to run on commit runs once its outermost transaction
// has committed, and not at all when the write is rolled back.
TEST_F(HandleTest, OnCommitCallbacksFollowTheOutermostCommitAndNeverARollback) {
  db::Handle h(pool_);
  std::vector<std::string> ran;
  auto note = [&](std::string what) { return [&ran, what] { ran.push_back(what); }; };

  db::AfterCommit(ctx_, note("outside"));
  EXPECT_EQ(ran, std::vector<std::string>{"outside"}) << "without a transaction it runs at once";
  ran.clear();

  struct Case {
    const char* name;
    bool fail_outer;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"committed", false, {"outer", "joined", "save point"}}, Case{"rolled back", true, {}}}) {
    ran.clear();
    auto done = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
      db::AfterCommit(tx, note("outer"));
      // A nested WithTransaction joins the transaction; its callback waits for the outer commit.
      auto joined = db::WithTransaction(tx, *pool_, [&](const kernel::Context& inner) -> kernel::Result<void> {
        db::AfterCommit(inner, note("joined"));
        return {};
      });
      if (!joined) return joined;
      // A save point that is released keeps its callback; one rolled back to drops it.
      auto kept = h.Transact(tx, [&](const kernel::Context& sp, const db::Handle& in) -> kernel::Result<void> {
        db::AfterCommit(sp, note("save point"));
        return Note(sp, in, 1);
      });
      if (!kept) return kept;
      auto undone = h.Transact(tx, [&](const kernel::Context& sp, const db::Handle&) -> kernel::Result<void> {
        db::AfterCommit(sp, note("undone save point"));
        return kernel::Fail("save point fails");
      });
      EXPECT_FALSE(undone.has_value());
      EXPECT_TRUE(ran.empty()) << c.name << ": nothing runs before the commit";
      if (c.fail_outer) return kernel::Fail("outer fails");
      return {};
    });
    EXPECT_EQ(done.has_value(), !c.fail_outer) << c.name;
    EXPECT_EQ(ran, c.want) << c.name;
    Sql("DELETE FROM notes");
  }

  // A callback runs after the connection went back: it may use the pool at once.
  auto tx = db::Begin(ctx_, *pool_);
  ASSERT_TRUE(tx.has_value());
  std::int64_t seen = -1;
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO notes (id, text) VALUES (7, 'n')").has_value());
  (*tx)->OnCommit([&] { seen = Notes(); });
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_EQ(seen, 1) << "the committed row is visible to the callback";
  (*tx)->OnCommit(note("late"));  // ignored once ended
  EXPECT_TRUE(std::find(ran.begin(), ran.end(), "late") == ran.end());
}

}  // namespace

namespace {

// When the rollback to a save point fails, the outer transaction cannot keep
// what came before and drop what came after: it is rolled back whole, and
// what its caller writes next, through the handle or through the context,
// fails with that failure instead of running on the pool on its own.
TEST_F(HandleTest, AFailedRollbackToASavePointGivesUpTheWholeTransaction) {
  pool_->SetStatementFault([](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
    if (!sql.starts_with("ROLLBACK TO SAVEPOINT")) return std::nullopt;
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  });
  db::Handle h(pool_);
  std::vector<std::string> after;
  auto outer = h.Transact(ctx_, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
    if (auto r = Note(tx, in, 1); !r) return r;
    // A step whose refusal the caller takes as an answer and goes on.
    (void)in.Transact(tx, [&](const kernel::Context& sp, const db::Handle& in2) -> kernel::Result<void> {
      if (auto r = Note(sp, in2, 2); !r) return r;
      return kernel::Fail("refused");
    });
    for (const auto& written : {Note(tx, in, 3), Note(tx, h, 4)}) {
      after.push_back(written ? "written" : written.error().Message());
    }
    auto direct = db::DB(tx, *pool_).Exec(tx, "INSERT INTO notes (id, text) VALUES (5, 'n')");
    after.push_back(direct ? "written" : direct.error().Message());
    return {};
  });
  pool_->SetStatementFault(nullptr);
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(kernel::dependency::OfDatabaseError(outer.error()), kernel::dependency::Failure::kConflict)
      << outer.error().Message();
  ASSERT_FALSE(after.empty());  // a try for each time the transaction ran again
  for (const auto& a : after) EXPECT_NE(a, "written");
  EXPECT_EQ(Notes(), 0);
}

}  // namespace
