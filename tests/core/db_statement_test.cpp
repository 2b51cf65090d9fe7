/*
 * Exercises the database layer against a live server: value conversion, error numbers, placeholder
 * expansion, transactions and their reruns, pool limits, deadlines and the statement cache.
 * Fixture tests send SQL through pool_ with ctx_, then check the returned rows or errors and,
 * where logging matters, the text that a log writer gathers in log_ under log_mu_. Tests that read
 * session counters or connection state first cut the pool to one connection, so that their
 * statements share one session. Tests that install a fault, observer or statement age work on the
 * same pool_, so the order of installing, arming and running matters. Row saturation and the
 * failed login are tested without the fixture.
 */
#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <future>

#include "core/db/connect.hpp"
#include "core/db/db.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "support/database_fixture.hpp"
#include "support/environment.hpp"

namespace db = core::db;
using kernel::Context;

namespace {

// The shared database fixture, with the pool's log lines kept.
class DbTest : public testenv::DatabaseTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it has to be checked
  // here before pool_ is used. The writer locks because statements, and so their log lines, can
  // come from several threads at once.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    pool_->SetLogWriter([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  // Runs a statement that the test needs to succeed. ASSERT_TRUE returns from this helper only: a
  // failure marks the test as failed, but the test body carries on with its next line.
  void Exec(const std::string& sql, db::Params params = {}) {
    auto r = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  // Gives -1 when the query fails, a value no real count can equal, so the caller's comparison
  // fails as well. The table name is quoted into the text because a placeholder can stand for a
  // value but not for an identifier.
  std::int64_t Count(const std::string& table) {
    auto row = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM " + db::QuoteIdent(table));
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::int64_t>(0) : -1;
  }

  // Returns a copy made under the lock, so a caller can search it while other statements are still
  // adding lines.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Guards log_, which the pool's writer appends to and Log() copies.
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(DbTest, TypedValuesRoundTrip) {
  Exec(
      "CREATE TABLE vals (id binary(16) PRIMARY KEY, at datetime(3) NULL, day date NULL, name varchar(191) NULL, "
      "body longtext NULL, data longblob NULL, small tinyint NULL, big bigint NULL, ubig bigint unsigned NULL, "
      "flag boolean NULL, ratio double NULL, price decimal(10,2) NULL)");
  kernel::Id::Bytes bytes{};
  // No two bytes are equal, so a swapped or shifted byte order would show up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);  // 0x00 to 0xff
  const kernel::Id id(bytes);
  // The first byte is 1 and the rest are zero, which gives the second row a key different from the
  // first.
  const kernel::Id other(kernel::Id::Bytes{1});
  // A leap day just before midnight: a shift of two seconds or more towards a later zone would
  // change the date too. The 123 milliseconds are the finest step datetime(3) can hold.
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} +
                  std::chrono::minutes{59} + std::chrono::seconds{58} + std::chrono::milliseconds{123};
  // Holds both quote characters, a backslash, a comment marker, a question mark and a character of
  // four UTF-8 bytes. A bound value has to pass through without being escaped, cut or taken for a
  // placeholder.
  const std::string name = "O'Brien \"quoted\" \\ back; -- not a comment ? Ünïcødé 🚁";
  // Zero bytes at both ends show that the length is carried separately from the content; 0x27 and
  // 0x5c are the quote and the backslash.
  const db::Blob data{0x00, 0xff, 0x27, 0x5c, 0x00};
  const std::string body(200000, 'x');  // larger than any small buffer
  // The numbers sit where a wrong intermediate type would lose them: -128 is the tinyint minimum,
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, and 18446744073709551615 is 2^64
  // - 1, beyond a signed 64-bit integer.
  Exec("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {id, db::TimePoint(at), std::chrono::year_month_day{std::chrono::year{1999} / 12 / 31}, name, body, data,
        std::int8_t{-128}, std::int64_t{-9007199254740993}, std::uint64_t{18446744073709551615ull}, true, 0.1,
        std::string("12.34")});
  // Only the key is given, so the other columns take their NULL default and serve the NULL checks
  // further down.
  Exec("INSERT INTO vals (id) VALUES (?)", {other});

  auto row = pool_->QueryOne(ctx_, "SELECT * FROM vals WHERE id = ?", {id});
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<kernel::Id>("id"), id);
  EXPECT_EQ(row->Get<db::TimePoint>("at"), at);
  EXPECT_EQ(row->Get<std::chrono::year_month_day>("day"), std::chrono::year{1999} / 12 / 31);
  EXPECT_EQ(row->Get<std::string>("name"), name);
  EXPECT_EQ(row->Get<std::string>("body"), body);
  EXPECT_EQ(row->Get<db::Blob>("data"), data);
  EXPECT_EQ(row->Get<int>("small"), -128);
  EXPECT_EQ(row->Get<std::int64_t>("big"), -9007199254740993);
  EXPECT_EQ(row->Get<std::uint64_t>("ubig"), 18446744073709551615ull);
  EXPECT_TRUE(row->Get<bool>("flag"));
  EXPECT_DOUBLE_EQ(row->Get<double>("ratio"), 0.1);
  // The decimal column is read twice, as a number and as text; the text form keeps the exact
  // digits.
  EXPECT_DOUBLE_EQ(row->Get<double>("price"), 12.34);
  EXPECT_EQ(row->Get<std::string>("price"), "12.34");

  // The stored datetime is the UTC wall clock, whatever the server's zone.
  auto text = pool_->QueryOne(
      ctx_, "SELECT DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f'), @@session.time_zone FROM vals WHERE id = ?", {id});
  ASSERT_TRUE(text.has_value());
  // %f prints six digits, so the stored 123 milliseconds appear as 123000.
  EXPECT_EQ(text->Get<std::string>(0), "2024-02-29 23:59:58.123000");
  EXPECT_EQ(text->Get<std::string>(1), "+00:00");

  auto nulls = pool_->QueryOne(ctx_, "SELECT * FROM vals WHERE id = ?", {other});
  ASSERT_TRUE(nulls.has_value());
  // Lists the columns other than the key. Reading them by IndexOf also checks that the names from
  // SELECT * lead to the right positions.
  for (const char* col : {"at", "day", "name", "body", "data", "small", "big", "ubig", "flag", "ratio", "price"}) {
    EXPECT_TRUE(nulls->IsNull(static_cast<std::size_t>(nulls->IndexOf(col)))) << col;
  }
  EXPECT_EQ(nulls->Get<std::optional<std::string>>("name"), std::nullopt);
  EXPECT_EQ(nulls->Get<std::optional<db::TimePoint>>("at"), std::nullopt);
  // An optional target on a column that is not NULL holds the value, so the same read works for
  // both kinds of row.
  EXPECT_EQ(row->Get<std::optional<std::int64_t>>("big"), -9007199254740993);

  // NULL parameters from nullptr, empty optionals and the empty id; NULL
  // reads back as the empty id.
  Exec("UPDATE vals SET name = ?, at = ?, data = ? WHERE id = ?",
       {std::optional<std::string>{}, nullptr, kernel::Id(), id});
  // The first column is 1 only if the three values are all NULL. The second returns the NULL data
  // itself, so that it can be read as an id.
  auto cleared =
      pool_->QueryOne(ctx_, "SELECT name IS NULL AND at IS NULL AND data IS NULL, data FROM vals WHERE id = ?", {id});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->Get<bool>(0));
  EXPECT_TRUE(cleared->Get<kernel::Id>(1).Empty());
}

TEST_F(DbTest, NowUtcHasMillisecondPrecision) {
  auto now = db::NowUTC();
  // Compares the remainder in the clock's own, possibly finer, unit; anything below a millisecond
  // would be lost in a datetime(3) column and break later equality checks.
  EXPECT_EQ(now.time_since_epoch() % std::chrono::milliseconds(1), std::chrono::system_clock::duration::zero());
  EXPECT_LE(std::chrono::system_clock::now() - now, std::chrono::seconds(1));
}

TEST_F(DbTest, NotFoundIsDistinctFromFailure) {
  Exec("CREATE TABLE t (id int PRIMARY KEY)");
  auto none = pool_->QueryOne(ctx_, "SELECT id FROM t WHERE id = ?", {1});
  ASSERT_FALSE(none.has_value());
  // An empty result has its own error, recognised by Is(), and carries server number 0 because the
  // statement itself did not fail on the server.
  EXPECT_TRUE(none.error().Is(db::ErrNotFound()));
  EXPECT_EQ(none.error().Message(), "record not found");
  EXPECT_EQ(kernel::DatabaseErrorNumber(none.error()), 0u);

  auto broken = pool_->QueryOne(ctx_, "SELECT nope FROM t WHERE id = ?", {1});
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().Is(db::ErrNotFound()));
  // 1054 is the server's number for an unknown column, so a broken query cannot be mistaken for a
  // missing row.
  EXPECT_EQ(kernel::DatabaseErrorNumber(broken.error()), 1054u);

  // Only the failure is logged, without its parameter values.
  auto log = Log();
  // The log shows the text with its placeholder and only the number of arguments, here 1, not
  // their values.
  EXPECT_NE(log.find("SELECT nope FROM t WHERE id = ? [args:1]"), std::string::npos) << log;
  // A loaded machine may log the read as slow; it is never logged as a failure.
  if (log.find("SLOW SQL") == std::string::npos) {
    // Checked only when no slow line was written, since a slow line would contain this SQL for a
    // legitimate reason.
    EXPECT_EQ(log.find("SELECT id FROM t"), std::string::npos) << log;
  }
  // rfind with position 0 can match only at the start, so this asks whether the log begins with a
  // line break.
  EXPECT_EQ(log.rfind("\r\n", 0), 0u);
}

TEST_F(DbTest, ServerNumbersOfConstraintFailures) {
  Exec("CREATE TABLE parent (id int PRIMARY KEY, email varchar(191) UNIQUE)");
  Exec("CREATE TABLE child (id int PRIMARY KEY, parent_id int, FOREIGN KEY (parent_id) REFERENCES parent (id))");
  Exec("INSERT INTO parent VALUES (1, 'pilot@example.org')");
  Exec("INSERT INTO child VALUES (1, 1)");

  // A statement that must fail, its bound values, and the server error number expected for it.
  struct Case {
    const char* sql;
    db::Params params;
    unsigned number;
  };
  // The four numbers mean: 1062 a duplicate unique key, 1452 a child without its parent, 1451 a
  // parent still referenced, 1048 NULL in a column that forbids it. As each statement fails, the
  // rows stay as set up and the cases do not affect one another.
  const std::vector<Case> cases = {
      {"INSERT INTO parent VALUES (?, ?)", {2, "pilot@example.org"}, 1062},
      {"INSERT INTO child VALUES (?, ?)", {2, 99}, 1452},
      {"DELETE FROM parent WHERE id = ?", {1}, 1451},
      {"INSERT INTO parent (id) VALUES (?)", {nullptr}, 1048},
  };
  for (const auto& c : cases) {
    auto r = pool_->Exec(ctx_, c.sql, c.params);
    ASSERT_FALSE(r.has_value()) << c.sql;
    const auto* err = r.error().As<kernel::DatabaseError>();
    // As() finds the typed server error inside the general one; without the check a null pointer
    // would be read on the next line.
    ASSERT_NE(err, nullptr) << r.error().Message();
    EXPECT_EQ(err->number(), c.number) << c.sql;
  }
  // The e-mail address bound to the failed insert stays out of the log.
  EXPECT_EQ(Log().find("pilot@example.org"), std::string::npos);
  // The server's message quotes the duplicate value. The logged form keeps the number and key name
  // but has a question mark where the value was.
  EXPECT_NE(Log().find("Error 1062: Duplicate entry '?' for key 'email'"), std::string::npos) << Log();
}

TEST_F(DbTest, ExecReportsAffectedRowsAndInsertId) {
  Exec("CREATE TABLE seq (id bigint AUTO_INCREMENT PRIMARY KEY, name varchar(20) UNIQUE, hits int NOT NULL DEFAULT 0)");
  auto first = pool_->Exec(ctx_, "INSERT INTO seq (name) VALUES (?)", {"a"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->last_insert_id, 1u);
  EXPECT_EQ(first->affected_rows, 1u);
  // Upsert written by the caller: 2 affected rows for an update of an existing key.
  auto up = pool_->Exec(ctx_, "INSERT INTO seq (name) VALUES (?) ON DUPLICATE KEY UPDATE hits = hits + 1", {"a"});
  ASSERT_TRUE(up.has_value());
  // MySQL counts an inserted row as 1 and an existing row changed by ON DUPLICATE KEY UPDATE as 2,
  // so 2 proves that the update branch ran.
  EXPECT_EQ(up->affected_rows, 2u);
  auto hits = pool_->QueryOne(ctx_, "SELECT hits FROM seq WHERE name = ?", {"a"});
  ASSERT_TRUE(hits.has_value());
  // The first insert left hits at its default 0 and the upsert added 1.
  EXPECT_EQ(hits->Get<int>(0), 1);
}

TEST_F(DbTest, InListExpandsToOnePlaceholderPerValue) {
  Exec("CREATE TABLE ids (id int PRIMARY KEY, label varchar(20))");
  // The label 'a?' and the literal '?' in the query below put question marks inside strings, where
  // they must not be counted as placeholders.
  Exec("INSERT INTO ids VALUES (1, 'a?'), (2, 'b'), (3, 'c'), (4, 'd')");
  // Out of order, and with 9, which has no row. From 4, 2 and 9, with id > 1, the query returns 2
  // and 4 in the order set by ORDER BY.
  std::vector<int> wanted{4, 2, 9};
  auto rows = pool_->Query(ctx_, "SELECT id FROM ids WHERE label <> '?' AND id IN (?) AND id > ? ORDER BY id",
                           {db::In(wanted), 1});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get<int>(0), 2);
  EXPECT_EQ((*rows)[1].Get<int>(0), 4);

  // An empty list has to give a valid statement that matches nothing; a plain expansion to IN ()
  // would be a syntax error.
  auto none = pool_->Query(ctx_, "SELECT id FROM ids WHERE id IN (?)", {db::In(std::vector<int>{})});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Two placeholders with one value must come back as an error instead of being run.
  auto mismatch = pool_->Query(ctx_, "SELECT id FROM ids WHERE id = ? OR id = ?", {1});
  ASSERT_FALSE(mismatch.has_value());
}

// A list is padded with its last value to a fixed length: the answer is the
// list's own, for IN and NOT IN, and lists of 5 to 8 values share one kept
// statement.
TEST_F(DbTest, InListsOfNearLengthsShareOneStatement) {
  // The counter read below belongs to a session, and statements are kept per connection, so every
  // query here has to use the same one.
  pool_->SetMaxOpenConns(1);
  Exec("CREATE TABLE ids (id int PRIMARY KEY)");
  Exec("INSERT INTO ids VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  // Binds the list as a single In() parameter and returns the ids found. A failed query is
  // reported and yields an empty list.
  auto ids = [&](const char* sql, const std::vector<int>& list) {
    std::vector<int> out;
    auto rows = pool_->Query(ctx_, sql, {db::In(list)});
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<int>(0));
    }
    return out;
  };
  // Reads how many statements this session has prepared so far. SHOW STATUS returns a name and a
  // value, hence column 1; -1 stands for a failed read.
  auto prepared = [&] {
    auto row = pool_->QueryOne(ctx_, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return row ? row->Get<std::int64_t>(1) : -1;
  };
  const char* in = "SELECT id FROM ids WHERE id IN (?) ORDER BY id";
  const char* not_in = "SELECT id FROM ids WHERE id NOT IN (?) ORDER BY id";
  // Five values, the low end of the shared range. These two calls cause the IN and the NOT IN
  // statement to be prepared for the first time.
  EXPECT_EQ(ids(in, {9, 2, 4, 1, 7}), (std::vector<int>{1, 2, 4, 7, 9}));
  EXPECT_EQ(ids(not_in, {9, 2, 4, 1, 7}), (std::vector<int>{3, 5, 6, 8}));
  (void)prepared();
  // The discarded call above lets the status query itself be prepared first, so that it cannot
  // raise the count between the two readings.
  const auto before = prepared();
  EXPECT_EQ(ids(in, {3, 5, 6, 8, 1, 2}), (std::vector<int>{1, 2, 3, 5, 6, 8}));
  EXPECT_EQ(ids(not_in, {1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<int>{9}));
  // Six values went through IN and eight through NOT IN since the first reading. An unchanged
  // count means that both reused the statements from the five-value calls.
  EXPECT_EQ(prepared(), before) << "lists of 5, 6 and 8 values run one statement each for IN and NOT IN";
  // Nine values lie past the shared range and a single value below it; for these only the answers
  // are checked, not the number of statements prepared.
  EXPECT_EQ(ids(in, {1, 2, 3, 4, 5, 6, 7, 8, 9}), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ids(in, {8}), (std::vector<int>{8}));
}

TEST_F(DbTest, InsertAndUpdateHelpersStampInUtc) {
  Exec(
      "CREATE TABLE stamped (id int PRIMARY KEY, name varchar(20), created_at datetime(3) NULL, updated_at datetime(3) "
      "NULL)");
  // Already cut to whole milliseconds like the column, so a row stamped within the same
  // millisecond still compares as not earlier.
  auto before = db::NowUTC();
  // Neither time column is named in the call; the helper adds both. Two value lists insert two
  // rows in one call.
  auto ins = db::Insert(ctx_, *pool_, "stamped", {"id", "name"}, {{1, "a"}, {2, "b"}});
  ASSERT_TRUE(ins.has_value()) << ins.error().Message();
  EXPECT_EQ(ins->affected_rows, 2u);
  auto row = pool_->QueryOne(ctx_, "SELECT created_at, updated_at FROM stamped WHERE id = ?", {2});
  ASSERT_TRUE(row.has_value());
  auto created = row->Get<db::TimePoint>(0);
  EXPECT_GE(created, before);
  EXPECT_LE(created - before, std::chrono::seconds(5));
  // Both columns of a new row hold the same instant, so a row never updated can be told by their
  // equality.
  EXPECT_EQ(row->Get<db::TimePoint>(1), created);

  // Columns keep milliseconds, so without a pause the update could fall in the same one as the
  // insert and the strict comparison at the end would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto upd = db::Update(ctx_, *pool_, "stamped", {{"name", "c"}}, "id = ?", {2});
  ASSERT_TRUE(upd.has_value()) << upd.error().Message();
  auto after = pool_->QueryOne(ctx_, "SELECT name, created_at, updated_at FROM stamped WHERE id = ?", {2});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Get<std::string>(0), "c");
  // The update must leave created_at alone and move only updated_at.
  EXPECT_EQ(after->Get<db::TimePoint>(1), created);
  EXPECT_GT(after->Get<db::TimePoint>(2), created);
}

// A statement run on its own that the server picks as a deadlock victim runs
// again: its caller sees the success, not the deadlock.
TEST_F(DbTest, ADeadlockVictimStatementRunsAgain) {
  Exec("CREATE TABLE pair (id int PRIMARY KEY, v int NOT NULL)");
  // Exists only to give the transaction many changed rows, which weigh in the server's choice of a
  // victim.
  Exec("CREATE TABLE heavy (id int PRIMARY KEY)");
  Exec("INSERT INTO pair VALUES (1, 0), (2, 0)");
  auto tx = db::Begin(ctx_, *pool_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  // The transaction has changed more rows than the statement will, so the
  // server rolls back the statement.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO heavy VALUES (?)", {i}).has_value());
  // Takes the lock on row 2 before the other thread starts, so that its update is sure to stop
  // there while it holds row 1.
  ASSERT_TRUE((*tx)->Query(ctx_, "SELECT v FROM pair WHERE id = 2 FOR UPDATE").has_value());

  // Takes row 1, then waits for row 2.
  auto racer = std::async(std::launch::async, [&] { return pool_->Exec(ctx_, "UPDATE pair SET v = v + 1"); });
  // Asks the server's process list whether the update has been running for more than 200 ms. The
  // query takes none of the locks on the pair table, so it cannot join the deadlock.
  auto waiting = [&] {
    // Still running after a while on a table of two rows: waiting for the lock.
    auto row = pool_->QueryOne(ctx_,
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                               "WHERE INFO LIKE 'UPDATE pair%' AND TIME_MS > 200");
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row && row->Get<std::int64_t>(0) > 0;
  };
  // Polls every 5 ms for at most 20 seconds, so that a missing lock wait ends in a failed
  // assertion and not in a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!waiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting()) << "the statement never waited for row 2";

  // The update holds row 1 and waits for row 2, while this transaction holds row 2 and now asks
  // for row 1. Success here means that the server rolled back the other side.
  auto closing = (*tx)->Query(ctx_, "SELECT v FROM pair WHERE id = 1 FOR UPDATE");  // closes the cycle
  ASSERT_TRUE(closing.has_value()) << closing.error().Message();
  // Releases both rows; until then the statement that runs again has to wait.
  ASSERT_TRUE((*tx)->Commit().has_value());
  ASSERT_EQ(racer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto updated = racer.get();
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  // The rerun covers both rows from the start, and the caller sees only its result.
  EXPECT_EQ(updated->affected_rows, 2u);
  // The log still records the deadlock that the caller did not see. Without this line the test
  // could pass with no deadlock at all.
  EXPECT_NE(Log().find("Error 1213"), std::string::npos) << "the first run was not the victim";
}

// Two transactions that take two rows in opposite orders deadlock; the
// victim runs again whole, so both writers succeed and both writes stand.
TEST_F(DbTest, ADeadlockVictimTransactionRunsAgainWhole) {
  Exec("CREATE TABLE pair (id int PRIMARY KEY, v int NOT NULL)");
  Exec("INSERT INTO pair VALUES (1, 0), (2, 0)");
  // Opens when both writers hold their first row, which makes the crossed locking certain and not
  // a matter of timing.
  std::latch first_rows(2);
  std::atomic<int> bodies{0};
  auto writer = [&](int first, int second) {
    // Lives outside the transaction body, so it keeps its value when the body runs again. A second
    // arrival would count the latch below zero, which the standard forbids.
    bool met = false;
    return db::WithTransaction(ctx_, *pool_, [&, first, second](const Context& tx) -> kernel::Result<void> {
      // Counts tries, not transactions, and is atomic because both writers raise it.
      ++bodies;
      auto& x = db::DB(tx, *pool_);
      // The error has to be returned from the body unchanged, since it is how WithTransaction
      // learns of a deadlock.
      if (auto r = x.Exec(tx, "UPDATE pair SET v = v + 1 WHERE id = ?", {first}); !r) return std::unexpected(r.error());
      if (!met) {  // only the first tries meet: a try that runs again goes straight on
        met = true;
        first_rows.arrive_and_wait();
      }
      if (auto r = x.Exec(tx, "UPDATE pair SET v = v + 10 WHERE id = ?", {second}); !r) {
        return std::unexpected(r.error());
      }
      return {};
    });
  };
  auto a = std::async(std::launch::async, [&] { return writer(1, 2); });
  auto b = std::async(std::launch::async, [&] { return writer(2, 1); });
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_TRUE(ra.has_value()) << ra.error().Message();
  EXPECT_TRUE(rb.has_value()) << rb.error().Message();
  // Two writers need one try each; a third body is the victim's second try.
  EXPECT_GE(bodies.load(), 3) << "no transaction ran again: there was no deadlock to resolve";
  auto rows = pool_->Query(ctx_, "SELECT v FROM pair ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  // Each row gets 1 from the writer that takes it first and 10 from the other, so 11. If the
  // victim's first update had survived its rollback, one row would show 12.
  EXPECT_EQ(rows->at(0).Get<int>(0), 11);
  EXPECT_EQ(rows->at(1).Get<int>(0), 11);
}

// A try that ends in a lock wait timeout leaves nothing: its writes roll
// back, its on-commit work is dropped, and its failure is taken back from
// the request's record; the last try's commit runs its work once.
TEST_F(DbTest, ALockWaitTimeoutRunsTheTransactionAgainAndOnlyTheLastTryCounts) {
  Exec("CREATE TABLE noted (id int PRIMARY KEY)");
  std::atomic<int> seen{0};
  // Counts inserts into noted and fails the second one. The prefix test comes first, so other
  // statements do not raise the count. The first try makes inserts 1 and 2, the second try makes 3
  // and 4, which pass.
  pool_->SetStatementFault([&](const Context&, std::string_view sql) -> std::optional<kernel::Error> {
    if (!sql.starts_with("INSERT INTO noted") || ++seen != 2) return std::nullopt;
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  });
  // Gives this context its own failure record, which is read again after the transaction to see
  // what remained in it.
  const auto ctx = kernel::dependency::WithRecord(ctx_);
  int tries = 0, committed = 0;
  auto done = db::WithTransaction(ctx, *pool_, [&](const Context& tx) -> kernel::Result<void> {
    ++tries;
    auto& x = db::DB(tx, *pool_);
    for (int id : {1, 2}) {
      // The first try inserts id 1 and then fails on id 2. Its id 1 must be gone before the next
      // try, or that one would stop on a duplicate key.
      if (auto r = x.Exec(tx, "INSERT INTO noted VALUES (?)", {id}); !r) return std::unexpected(r.error());
    }
    db::AfterCommit(tx, [&] { ++committed; });
    return {};
  });
  // The fault function refers to the local counter, so it is removed before the test ends, and the
  // count query below runs without it.
  pool_->SetStatementFault(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // One failed try and one good one, while the callback ran once.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(committed, 1);
  // A failure that a later try made good must not leave the request marked as having a failing
  // dependency.
  EXPECT_EQ(kernel::dependency::RecordOf(ctx)->Worst(), kernel::dependency::Failure::kNone);
  auto count = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM noted");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->Get<int>(0), 2);
}

// New records of two transactions meet in no lock: a locking read that finds
// nothing locks no gap, so the insert of the other waits for nothing.
TEST_F(DbTest, ALockingReadThatFindsNothingLocksNoGap) {
  // The index on owner holds only the value 1, so owners 100 and 200 both fall in the open range
  // after it.
  Exec("CREATE TABLE links (id int PRIMARY KEY, owner int NOT NULL, KEY idx_owner (owner))");
  Exec("INSERT INTO links VALUES (1, 1)");
  auto first = db::Begin(ctx_, *pool_);
  ASSERT_TRUE(first.has_value());
  // Succeeds with no rows. If the session locked gaps, this read would now hold the range after 1
  // until the commit below.
  ASSERT_TRUE((*first)->Query(ctx_, "SELECT id FROM links WHERE owner = 100 FOR UPDATE").has_value());
  // Another owner past the end of the index, in the same gap.
  const auto limited = ctx_.WithTimeout(std::chrono::seconds(3));
  auto second = db::WithTransaction(limited, *pool_, [&](const Context& tx) -> kernel::Result<void> {
    auto r = db::DB(tx, *pool_).Exec(tx, "INSERT INTO links VALUES (2, 200)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_TRUE(second.has_value()) << second.error().Message();
  ASSERT_TRUE((*first)->Commit().has_value());
}

TEST_F(DbTest, TransactionRollsBackOnEarlyReturnAndThrow) {
  Exec("CREATE TABLE acct (id int PRIMARY KEY, balance int NOT NULL)");
  auto failed = db::WithTransaction(ctx_, *pool_, [&](const Context& tx) -> kernel::Result<void> {
    // Inserts key 1, which the nested call then inserts again. Because both use one transaction,
    // the second insert meets the first at once as a duplicate.
    auto r = db::DB(tx, *pool_).Exec(tx, "INSERT INTO acct VALUES (?, ?)", {1, 100});
    if (!r) return std::unexpected(r.error());
    // Nested use joins the same transaction.
    auto inner = db::WithTransaction(tx, *pool_, [&](const Context& tx2) -> kernel::Result<void> {
      auto again = db::DB(tx2, *pool_).Exec(tx2, "INSERT INTO acct VALUES (?, ?)", {1, 5});
      if (!again) return std::unexpected(again.error());
      return {};
    });
    if (!inner) return std::unexpected(inner.error());  // duplicate key: early return
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(failed.error()), 1062u);
  // The outer insert had succeeded, so an empty table shows that the returned error rolled back
  // the whole transaction.
  EXPECT_EQ(Count("acct"), 0);

  EXPECT_THROW(
      {
        (void)db::WithTransaction(ctx_, *pool_, [&](const Context& tx) -> kernel::Result<void> {
          (void)db::DB(tx, *pool_).Exec(tx, "INSERT INTO acct VALUES (?, ?)", {2, 1});
          // Thrown after a successful insert: the exception must reach the caller, and the row
          // must still be rolled back.
          throw std::runtime_error("boom");
        });
      },
      std::runtime_error);
  EXPECT_EQ(Count("acct"), 0);

  {
    // Begin hands out a guard that owns the open transaction. Leaving the block destroys it, and
    // without a commit that means a rollback.
    auto tx = db::Begin(ctx_, *pool_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO acct VALUES (?, ?)", {3, 1}).has_value());
  }  // guard dropped without commit
  EXPECT_EQ(Count("acct"), 0);

  auto ok = db::WithTransaction(ctx_, *pool_, [&](const Context& tx) -> kernel::Result<int> {
    auto r = db::DB(tx, *pool_).Exec(tx, "INSERT INTO acct VALUES (?, ?)", {4, 7});
    if (!r) return std::unexpected(r.error());
    return 42;
  });
  ASSERT_TRUE(ok.has_value());
  // The value returned by the body passes through WithTransaction once the commit has succeeded.
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(Count("acct"), 1);
  // Commit, rollback, exception and dropped guard must each have given their connection back.
  EXPECT_EQ(pool_->Stats().in_use, 0);
}

TEST_F(DbTest, SelectForUpdateSerialisesWriters) {
  Exec("CREATE TABLE counter (id int PRIMARY KEY, n int NOT NULL)");
  Exec("INSERT INTO counter VALUES (1, 0)");
  // Four threads with ten rounds each make 40 increments, the value the counter must reach.
  constexpr int kThreads = 4, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = db::WithTransaction(ctx_, *pool_, [&](const Context& tx) -> kernel::Result<void> {
          auto& d = db::DB(tx, *pool_);
          // FOR UPDATE holds the row until the commit, so the next writer reads only after this
          // one has written. With a plain read, two writers could both see 5 and both write 6,
          // losing one increment.
          auto row = d.QueryOne(tx, "SELECT n FROM counter WHERE id = ? FOR UPDATE", {1});
          if (!row) return std::unexpected(row.error());
          auto n = row->Get<int>(0);
          // Widens the time between read and write, so that a missing lock would very likely show.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          auto w = d.Exec(tx, "UPDATE counter SET n = ? WHERE id = ?", {n + 1, 1});
          if (!w) return std::unexpected(w.error());
          return {};
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto row = pool_->QueryOne(ctx_, "SELECT n FROM counter WHERE id = 1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<int>(0), kThreads * kRounds);
}

TEST_F(DbTest, PoolNeverOpensMoreThanTheLimit) {
  kernel::config::MySQLConfig cfg;
  cfg.DSN = env_.dsn;
  cfg.MaxOpenConns = 2;
  cfg.MaxIdleConns = 5;  // capped at the open limit
  // A pool of its own, because the limits under test come from the configuration passed to
  // Connect.
  auto pool = db::Connect(cfg);
  ASSERT_TRUE(pool.has_value());
  std::atomic<std::int64_t> peak{0};
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      // Only this thread writes the peak, so a separate load and store lose no update.
      peak = std::max(peak.load(), (*pool)->Stats().open);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> errors{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&] {
      // Six sleeps of 100 ms on two connections take three rounds, about 300 ms; the check below
      // allows 10 ms less for timer differences. With more connections it would end sooner.
      if (!(*pool)->Exec(ctx_, "DO SLEEP(0.1)")) ++errors;
    });
  }
  for (auto& w : workers) w.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Set only after the workers have joined, so the sampling covers their whole run.
  stop = true;
  watch.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));  // three waves of two
  auto stats = (*pool)->Stats();
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_LE(stats.idle, 2);
  // With two connections for six workers that start together, some must have queued.
  EXPECT_GT(stats.wait_count, 0);
}

TEST_F(DbTest, ZeroIdleKeepsNoConnectionAndLifetimeRetires) {
  kernel::config::MySQLConfig cfg;
  cfg.DSN = env_.dsn;
  auto none = db::Connect(cfg);  // all four limits zero: unlimited open, none idle
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE((*none)->Exec(ctx_, "DO 1").has_value());
  // With no idle connection allowed, the one just used is closed when its statement ends, not
  // kept.
  EXPECT_EQ((*none)->Stats().open, 0);

  cfg.MaxIdleConns = 2;
  // The pause of 80 ms below outlasts this limit, so the first connection is too old when the
  // second query asks for one.
  cfg.ConnMaxLifetime = std::chrono::milliseconds(50);
  auto aging = db::Connect(cfg);
  ASSERT_TRUE(aging.has_value());
  auto id1 = (*aging)->QueryOne(ctx_, "SELECT CONNECTION_ID()");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto id2 = (*aging)->QueryOne(ctx_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id1 && id2);
  // The server gives each connection its own id, so a different id proves that a new one was
  // opened.
  EXPECT_NE(id1->Get<std::int64_t>(0), id2->Get<std::int64_t>(0));
  auto id3 = (*aging)->QueryOne(ctx_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id3.has_value());
  EXPECT_EQ(id2->Get<std::int64_t>(0), id3->Get<std::int64_t>(0));  // reused while young
}

TEST_F(DbTest, SlowStatementsAreLogged) {
  // Sleeps 250 ms to pass the 200 ms threshold that the log line names.
  ASSERT_TRUE(pool_->Exec(ctx_, "DO SLEEP(0.25)").has_value());
  auto log = Log();
  EXPECT_NE(log.find("SLOW SQL >= 200ms"), std::string::npos) << log;
  EXPECT_NE(log.find("DO SLEEP(0.25) [args:0]"), std::string::npos) << log;
}

// A statement the deadline stops comes back as the context's error (so the
// time-limit step answers 408), whether the server reports an interruption
// or, like SLEEP() and BENCHMARK(), returns a value; the driver's text stays
// in the statement log.
TEST_F(DbTest, StatementsStoppedByTheDeadlineReportTheDeadline) {
  // Covers a plain sleep, a statement with a SET STATEMENT prefix, a single long computation and a
  // join that grows with the fourth power of its table.
  const char* statements[] = {
      "SELECT SLEEP(2)",
      "SET STATEMENT group_concat_max_len = 4096 FOR SELECT SLEEP(2)",
      "SELECT BENCHMARK(2000000000, MD5('x'))",
      "SELECT COUNT(*) FROM information_schema.COLLATIONS a, information_schema.COLLATIONS b, "
      "information_schema.COLLATIONS c, information_schema.COLLATIONS d",
  };
  for (const char* sql : statements) {
    // Built anew for each statement, since a deadline is a point in time and would already have
    // passed for the second one.
    auto bounded = ctx_.WithTimeout(std::chrono::milliseconds(150));
    auto start = std::chrono::steady_clock::now();
    auto r = pool_->Query(bounded, sql);
    // The bound is below the two seconds the sleeps would take, so a statement left to run out
    // cannot meet it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << sql;
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_TRUE(r.error().Is(kernel::ErrDeadlineExceeded())) << sql << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "context deadline exceeded") << sql;
    // The caller gets no server error at all, so it cannot mistake the timeout for a database
    // fault.
    EXPECT_EQ(r.error().As<kernel::DatabaseError>(), nullptr) << sql;
  }
  EXPECT_NE(Log().find("max_statement_time"), std::string::npos) << "the server's own text is logged";

  auto cancel = std::make_shared<kernel::CancelSource>();
  auto cancelled = ctx_.WithCancel(cancel);
  // Cancelled before the call, so the statement is refused with the cancellation error and not the
  // deadline error.
  cancel->Cancel();
  auto refused = pool_->Exec(cancelled, "DO 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kernel::ErrCanceled()));
}

// The session's time limit follows each statement's deadline both ways and
// is lifted for statements without one, on the same connection.
TEST_F(DbTest, TimeLimitFollowsEachStatementOnOneConnection) {
  // A limit left behind by one statement can only affect the next if both use the same connection.
  pool_->SetMaxOpenConns(1);
  ASSERT_TRUE(pool_->Exec(ctx_.WithTimeout(std::chrono::seconds(30)), "DO 1").has_value());
  auto start = std::chrono::steady_clock::now();
  // Lowers the 30-second limit of the statement before it; the sleep of 8 seconds is longer than
  // the 6 allowed below.
  auto stopped = pool_->Query(ctx_.WithTimeout(std::chrono::milliseconds(300)), "SELECT SLEEP(8)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "limit lowered";
  ASSERT_FALSE(stopped.has_value());

  // The sleep of 0.8 seconds outlasts the previous 300 ms limit, so it completes only if the limit
  // has been raised again.
  auto longer = pool_->Query(ctx_.WithTimeout(std::chrono::seconds(20)), "SELECT SLEEP(0.8)");
  ASSERT_TRUE(longer.has_value()) << longer.error().Message();
  // SLEEP() returns 0 when it runs to its end and 1 when interrupted, so the value matters as well
  // as the success.
  EXPECT_EQ((*longer)[0].Get<int>(0), 0) << "not interrupted by the shorter limit before it";

  ASSERT_TRUE(pool_->Query(ctx_.WithTimeout(std::chrono::seconds(1)), "SELECT 1").has_value());
  // Has no deadline and sleeps past the one-second limit of the statement before, which therefore
  // must have been lifted.
  auto unbounded = pool_->Query(ctx_, "SELECT SLEEP(1.5)");
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().Message();
  EXPECT_EQ((*unbounded)[0].Get<int>(0), 0) << "no limit without a deadline";
}

// Many statements under deadlines they meet, from many threads on a few
// connections, are never stopped; one that overruns among them is, and its
// connection serves on.
TEST_F(DbTest, OnlyTheStatementsPastTheirDeadlineAreStopped) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // The limits run from 500 to 599 ms, so following statements on a connection seldom share
        // one. The time spent waiting for a connection counts against them too.
        if (!pool_->Query(ctx_.WithTimeout(std::chrono::milliseconds(500 + i)), "SELECT 1")) ++failed;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  // Runs on the main thread while the others are busy, so that stopping it could hit a neighbour
  // if the wrong statement were picked.
  auto stopped = pool_->Query(ctx_.WithTimeout(std::chrono::milliseconds(100)), "SELECT SLEEP(5)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "stopped, not run out";
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kernel::ErrDeadlineExceeded()));
  // From here the statements share a single connection; five successes in a row show that no late
  // stop reaches a following statement.
  pool_->SetMaxOpenConns(1);
  for (int i = 0; i < 5; ++i) {
    auto again = pool_->Query(ctx_.WithTimeout(std::chrono::seconds(5)), "SELECT SLEEP(0.01)");
    ASSERT_TRUE(again.has_value()) << again.error().Message();
  }
}

// Statements are prepared once per connection and run again from the cache,
// also after the table they read has changed.
TEST_F(DbTest, PreparedStatementsAreKeptPerConnection) {
  pool_->SetMaxOpenConns(1);
  Exec("CREATE TABLE kept (id int PRIMARY KEY, name varchar(20))");
  Exec("INSERT INTO kept VALUES (1, 'one'), (2, 'two')");
  // Reads the session's count of prepared statements; a failed read is reported and gives -1.
  auto prepared = [&] {
    auto row = pool_->QueryOne(ctx_, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::int64_t>(1) : -1;
  };
  auto bounded = ctx_.WithTimeout(std::chrono::seconds(30));
  // The first run prepares the statement, so the loop below should find it kept.
  ASSERT_TRUE(pool_->QueryOne(bounded, "SELECT name FROM kept WHERE id = ?", {1}).has_value());
  const auto before = prepared();
  for (int id : {1, 2, 1}) {
    auto row = pool_->QueryOne(bounded, "SELECT name FROM kept WHERE id = ?", {id});
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->Get<std::string>("name"), id == 1 ? "one" : "two");
  }
  // Three runs with changing values and the second status query added nothing to the count.
  EXPECT_EQ(prepared(), before) << "nothing prepared again, the status query included";

  // Changes both the set of columns and the type of name, so the kept statement now describes an
  // older form of the table.
  Exec("ALTER TABLE kept ADD COLUMN extra int NULL, MODIFY name varchar(40)");
  auto after = pool_->Query(bounded, "SELECT * FROM kept WHERE id = ?", {2});
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  // Same text as the statement kept before the change; it must still run and return the right
  // value.
  auto again = pool_->QueryOne(bounded, "SELECT name FROM kept WHERE id = ?", {2});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Get<std::string>(0), "two");
}

// A kept statement is prepared again once it is older than the pool's
// statement age, so that its plan follows the table: a count first run on a
// table of 3 rows, run again from the cache after the table has grown, read
// every row of the table; prepared again, it counts the entries of a small
// index.
TEST_F(DbTest, AnOldKeptStatementIsPlannedForTheTableAsItIsNow) {
  pool_->SetMaxOpenConns(1);
  Exec(
      "CREATE TABLE grown (id binary(16) PRIMARY KEY, email varchar(255) NOT NULL, pad varchar(200) NOT NULL, "
      "is_active tinyint(1) NOT NULL DEFAULT 1, UNIQUE KEY (email), KEY (is_active))");
  // A prefix that the table name completes. The seq_1_to_3 kind of table is MariaDB's sequence
  // engine, which yields the numbers of its range as rows without their being stored.
  const std::string rows =
      "INSERT INTO grown (id, email, pad) SELECT UNHEX(MD5(seq)), CONCAT('e', seq), "
      "REPEAT('x', 200) FROM ";
  Exec(rows + "seq_1_to_3");
  const char* count = "SELECT COUNT(*) FROM grown";
  // Prepares and keeps the count while the table holds 3 rows.
  ASSERT_EQ(pool_->QueryOne(ctx_, count)->Get<std::int64_t>(0), 3);
  Exec(rows + "seq_4_to_20000");
  // Looks up one read counter of this session by name and gives -1 if it is absent. The counters
  // only grow, so callers compare two readings.
  auto status = [&](std::string_view name) {
    auto found = pool_->Query(ctx_, "SHOW SESSION STATUS LIKE 'Handler_read%'");
    EXPECT_TRUE(found.has_value());
    if (found) {
      for (const auto& r : *found) {
        if (r.Get<std::string>(0) == name) return r.Get<std::int64_t>(1);
      }
    }
    return std::int64_t{-1};
  };

  // With an age of 1 ms and a pause of 5 ms, the kept count is too old when it runs again.
  pool_->SetStatementMaxAge(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both readings are taken after the table was filled, so the rows read by that insert do not
  // enter the differences.
  const auto rnd_before = status("Handler_read_rnd_next");
  const auto indexed_before = status("Handler_read_next");
  ASSERT_EQ(pool_->QueryOne(ctx_, count)->Get<std::int64_t>(0), 20000);
  // A full scan would raise this counter by at least 20000, one for each row. The bound is not
  // zero because the status queries read rows of their own.
  EXPECT_LT(status("Handler_read_rnd_next") - rnd_before, 20000) << "the count read every row of the table";
  // Walking an index steps once per entry, so 20000 entries show up here.
  EXPECT_GE(status("Handler_read_next") - indexed_before, 20000) << "the count read no index";
  // Puts the pool's usual age back.
  pool_->SetStatementMaxAge(db::kStatementMaxAge);
}

// An exception passing through the data layer (here a throwing observer)
// gives the connection back: on a one-connection pool the next statement runs.
TEST_F(DbTest, ExceptionsGiveTheConnectionBack) {
  // With a single connection, one that is not given back leaves nothing for the next statement.
  pool_->SetMaxOpenConns(1);
  std::atomic<bool> armed{false};
  std::string trigger;
  // Throws on the one statement named by trigger. It disarms itself first, so that a rollback or
  // the following check does not throw again.
  pool_->SetStatementObserver([&](std::string_view sql) {
    if (armed.load() && sql == trigger) {
      armed = false;
      throw std::runtime_error("observer failed");
    }
  });
  // The two-second limit turns a lost connection into a reported error instead of an endless wait.
  // The in_use check then confirms that nothing is still held.
  const auto next_statement_runs = [&](const char* after) {
    auto r = pool_->QueryOne(ctx_.WithTimeout(std::chrono::seconds(2)), "SELECT 1");
    EXPECT_TRUE(r.has_value()) << after << ": " << r.error().Message();
    EXPECT_EQ(pool_->Stats().in_use, 0) << after;
  };

  trigger = "DO 1";
  armed = true;
  EXPECT_THROW((void)pool_->Exec(ctx_, "DO 1"), std::runtime_error);
  next_statement_runs("a statement");

  trigger = "DO 2";
  armed = true;
  // Here the exception passes through the body and WithTransaction, so the open transaction has to
  // be ended before the connection can serve again.
  EXPECT_THROW((void)db::WithTransaction(ctx_, *pool_,
                                         [&](const Context& tx) -> kernel::Result<void> {
                                           return db::DB(tx, *pool_).Exec(tx, "DO 2").has_value()
                                                      ? kernel::Result<void>{}
                                                      : kernel::Fail("failed");
                                         }),
               std::runtime_error);
  next_statement_runs("a statement in a transaction");

  // The body succeeds and the exception comes from the commit that WithTransaction issues
  // afterwards.
  trigger = "COMMIT";
  armed = true;
  EXPECT_THROW((void)db::WithTransaction(ctx_, *pool_,
                                         [&](const Context& tx) -> kernel::Result<void> {
                                           return db::DB(tx, *pool_).Exec(tx, "DO 3").has_value()
                                                      ? kernel::Result<void>{}
                                                      : kernel::Fail("failed");
                                         }),
               std::runtime_error);
  next_statement_runs("the commit");

  // Thrown while the transaction is being opened, before the caller has received a guard that
  // could clean up.
  trigger = "START TRANSACTION";
  armed = true;
  EXPECT_THROW((void)db::Begin(ctx_, *pool_), std::runtime_error);
  next_statement_runs("the transaction start");
}

TEST_F(DbTest, RowReadsRefuseUnknownColumnsAndMalformedIds) {
  // One column of each kind: a number, two bytes that are too short for an id, and a NULL.
  auto row = pool_->QueryOne(ctx_, "SELECT 1 AS one, UNHEX('0102') AS short_id, NULL AS no_id");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<int>("one"), 1);
  EXPECT_THROW((void)row->Get<int>("onee"), db::RowError);
  // The row has columns 0 to 2, so index 3 is the first one past the end.
  EXPECT_THROW((void)row->Get<int>(3), db::RowError);
  EXPECT_THROW((void)row->Get<kernel::Id>("short_id"), db::RowError);
  // An optional allows for NULL only; a value of the wrong length is still an error and does not
  // become empty.
  EXPECT_THROW((void)row->Get<std::optional<kernel::Id>>("short_id"), db::RowError);
  EXPECT_TRUE(row->Get<kernel::Id>("no_id").Empty());
  EXPECT_EQ(row->Get<db::Blob>("short_id"), (db::Blob{1, 2})) << "bytes that are not an id stay readable";
}

// Values beyond the target's range (a huge decimal, a negative real read as
// unsigned) saturate instead of overflowing the conversion.
TEST(DbRow, OutOfRangeNumbersSaturate) {
  // The names are matched to the cells by position, so the two lists must keep the same order and
  // length.
  auto names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"huge", "tiny", "text", "neg", "nan", "fine"});
  db::Row row(names, {db::Cell{1e30}, db::Cell{-1e30}, db::Cell{std::string("99999999999999999999.5")}, db::Cell{-3.7},
                      db::Cell{std::nan("")}, db::Cell{std::string("-12.9")}});
  // 1e30 is far above both 64-bit maxima. A plain cast of such a double to an integer is undefined
  // in C++, so the range has to be checked before converting.
  EXPECT_EQ(row.Get<std::int64_t>("huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.Get<std::uint64_t>("huge"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(row.Get<std::int64_t>("tiny"), std::numeric_limits<std::int64_t>::min());
  // Text goes through the same limit: about 1e20 is above the signed maximum of about 9.2e18.
  EXPECT_EQ(row.Get<std::int64_t>("text"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.Get<std::uint64_t>("neg"), 0u);
  // The fraction is cut towards zero, so -3.7 gives -3 and the text -12.9 gives -12; rounding down
  // would give -4 and -13.
  EXPECT_EQ(row.Get<std::int64_t>("neg"), -3);
  // NaN compares false with both limits, so it needs a result of its own, here 0.
  EXPECT_EQ(row.Get<std::int64_t>("nan"), 0);
  EXPECT_EQ(row.Get<std::int64_t>("fine"), -12);
}

TEST(DbConnect, BadPasswordFailsWithoutRevealingIt) {
  auto env = testenv::MySQL();
  kernel::config::MySQLConfig cfg;
  // Everything except the password is taken from the test environment, so the login is the step
  // that fails.
  cfg.DSN = env.user + ":WrongSecret77@tcp(" + env.host + ":" + std::to_string(env.port) + ")/" + env.database;
  auto pool = db::Connect(cfg);
  ASSERT_FALSE(pool.has_value());
  // 1045 is the server's number for denied access, which shows that the server was reached and
  // that Connect reports its refusal.
  EXPECT_EQ(kernel::DatabaseErrorNumber(pool.error()), 1045u);
  EXPECT_EQ(pool.error().Message().find("WrongSecret77"), std::string::npos);
}

}  // namespace
