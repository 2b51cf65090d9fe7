// Mission codes and the flight service: the code rule, numbering on a real
// server (deleted codes, past 999, concurrent creations, the prefix lock and
// its release), and the sort allow-list of the lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/db/handle.hpp"
#include "flights/mission_code.hpp"
#include "flights_fixture.hpp"

namespace flightstest {
namespace {

using namespace std::chrono;
namespace mc = flights::mission_code;

// The number after the prefix is read and raised by one, padded to three digits but not cut to
// them: 007 gives 008, 999 gives 1000. Blanks around the whole code are dropped and a plus sign is
// accepted, so "+41" gives 042. An empty code, another day's or lower-case prefix, a negative
// number, or text that is not wholly a number starts again at 001.
TEST(MissionCode, NextFromLatestFollowsTheLatestCodeOfThePrefix) {
  struct Case {
    const char* latest;
    const char* want;
  };
  const std::string prefix = "M-042426-";
  for (const auto& c :
       {Case{"", "M-042426-001"}, Case{"  M-042426-007 \t", "M-042426-008"}, Case{"M-042426-abc", "M-042426-001"},
        Case{"M-042426-999", "M-042426-1000"}, Case{"M-042426-1000", "M-042426-1001"},
        Case{"M-042426-+41", "M-042426-042"}, Case{"M-042426--5", "M-042426-001"}, Case{"M-042426-000", "M-042426-001"},
        Case{"M-042426-", "M-042426-001"}, Case{"M-042426-1 2", "M-042426-001"}, Case{"M-042526-005", "M-042426-001"},
        Case{"m-042426-005", "M-042426-001"}}) {
    EXPECT_EQ(mc::NextFromLatest(prefix, c.latest), c.want) << "'" << c.latest << "'";
  }
}

// UTC has fixed expectations. The local zone is checked against the C library's own conversion of
// the same instant, so the test holds on a machine set to any zone, even where 23:30 UTC is
// already the next day.
TEST(MissionCode, BuildPrefixWritesMonthDayAndYearOfTheZone) {
  const auto t = sys_days{2026y / 4 / 24} + 23h + 30min;
  EXPECT_EQ(mc::BuildPrefix(t, mc::Zone::UTC), "M-042426-");
  EXPECT_EQ(mc::BuildPrefix(sys_days{2031y / 12 / 1}, mc::Zone::UTC), "M-120131-");
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char want[16];
  std::strftime(want, sizeof want, "M-%m%d%y-", &local);
  EXPECT_EQ(mc::BuildPrefix(t, mc::Zone::Local), want);
}

// Blanks are dropped only at the ends and a single leading minus turns the order to DESC. "- date"
// and "--date" therefore match no key and give the default, as do a key in other letter case and a
// column that exists but is not listed, such as id.
TEST(FlightSort, KeysAreTrimmedAndMatchedExactly) {
  struct Case {
    const char* key;
    const char* want;
  };
  const char* kDefault = "flights.date DESC, flights.created_at DESC";
  for (const auto& c : {Case{"-date", "flights.date DESC"}, Case{"Date", kDefault}, Case{" date ", "flights.date ASC"},
                        Case{"", kDefault}, Case{"mission_code", "flights.mission_code ASC"},
                        Case{"-created_at", "flights.created_at DESC"}, Case{"updated_at", "flights.updated_at ASC"},
                        Case{"--date", kDefault}, Case{"- date", kDefault}, Case{"id", kDefault},
                        Case{"date; DROP TABLE flights", kDefault}}) {
    EXPECT_EQ(flights::NormalizeFlightSort(c.key), c.want) << "'" << c.key << "'";
  }
}

class FlightServiceTest : public FlightTest {
 protected:
  // The prefix comes from the present local day, not from the flight's date: the flights below are
  // dated 24 April 2026 and still get today's prefix.
  std::string Prefix() { return mc::BuildPrefix(kernel::NowInstant(), mc::Zone::Local); }

  Flight Create() {
    Flight f;
    f.date = 2026y / 4 / 24;
    // A code the service has to overwrite; were it kept, the comparisons with the prefix would
    // fail.
    f.mission_code = "M-CALLER-1";
    // The service writes the new id and code back into f, which is why f can be returned as the
    // stored flight.
    auto done = service_->Create(ctx_, f);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f;
  }
  // The lock name is an SQL expression with one placeholder for the prefix, shared with the code
  // that takes the lock, so both speak of the same name. IS_FREE_LOCK answers 1 for a free lock
  // and 0 for one held by a session.
  bool LockFree(const std::string& prefix) {
    return Count("SELECT IS_FREE_LOCK(" + std::string(mc::kLockNameSql) + ")", {prefix}) == 1;
  }
};

TEST_F(FlightServiceTest, CreateNumbersTheDayReplacingTheCallersCode) {
  const std::string p = Prefix();
  Flight first = Create();
  EXPECT_FALSE(first.id.Empty());
  EXPECT_EQ(first.mission_code, p + "001");
  EXPECT_EQ(Create().mission_code, p + "002");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE status = 'draft' AND mission_code LIKE ?", {p + "%"}), 2);
  // Were this code counted, the next number would be 501 instead of 003.
  MakeFlight(2026y / 4 / 24, "M-010199-500");  // another day's code does not count
  EXPECT_EQ(Create().mission_code, p + "003");
  EXPECT_TRUE(LockFree(p));  // released after the commit
}

TEST_F(FlightServiceTest, ADeletedFlightsCodeIsIssuedAgain) {
  const std::string p = Prefix();
  Create();
  Flight second = Create();
  // With 002 deleted, 001 is the latest code left, so the next creation gets 002 once more.
  ASSERT_TRUE(service_->Delete(ctx_, second.id, NewId()).has_value());
  EXPECT_EQ(Create().mission_code, p + "002");
}

TEST_F(FlightServiceTest, NumbersGoOnPast999) {
  const std::string p = Prefix();
  MakeFlight(2026y / 4 / 24, p + "998");
  MakeFlight(2026y / 4 / 24, p + "999");
  // As text, 1000 sorts before 999. A latest code picked by plain text order would stay 999 and
  // give 1000 again, which the second and third creations would show.
  EXPECT_EQ(Create().mission_code, p + "1000");
  EXPECT_EQ(Create().mission_code, p + "1001");
  EXPECT_EQ(Create().mission_code, p + "1002");
}

TEST_F(FlightServiceTest, ConcurrentCreationsGetDistinctCodes) {
  const std::string p = Prefix();
  constexpr int kCreators = 8;
  // Sized before the threads start, so each thread writes only its own element and no element
  // moves; the vectors need no mutex.
  std::vector<std::string> codes(kCreators);
  std::vector<std::string> errors(kCreators);
  {
    // A jthread joins in its destructor, so leaving this block waits for all creators before codes
    // and errors are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCreators; ++i) {
      threads.emplace_back([&, i] {
        Flight f;
        f.date = 2026y / 4 / 24;
        auto done = service_->Create(ctx_, f);
        if (!done) errors[i] = done.error().Message();
        codes[i] = f.mission_code;
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCreators));
  // Eight distinct codes with 008 as the greatest mean that no number was skipped. Text order is
  // good enough here because all have three digits.
  EXPECT_EQ(*distinct.rbegin(), p + "008");
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT mission_code) FROM flights"), kCreators);
}

TEST_F(FlightServiceTest, InACarriedTransactionTheLockIsHeldToItsEnd) {
  const std::string p = Prefix();
  Id made;
  auto done = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    Flight f;
    f.date = 2026y / 4 / 24;
    if (auto r = service_->Create(tx, f); !r) return r;
    made = f.id;
    // Another session cannot see the uncommitted flight yet. If the lock were released here, that
    // session could read the same latest code and issue 001 too.
    EXPECT_FALSE(LockFree(p));  // the create's save point is over, the transaction is not
    Flight g;
    g.date = 2026y / 4 / 24;
    // A named lock can be taken again by the session that holds it, so this does not wait for
    // itself; the session also sees its own uncommitted 001.
    if (auto r = service_->Create(tx, g); !r) return r;  // the lock again, on the same connection
    EXPECT_EQ(g.mission_code, p + "002");
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_TRUE(LockFree(p));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE id = ?", {made}), 1);

  // Rolled back: no flight, and the lock is free again.
  auto failed = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    Flight f;
    f.date = 2026y / 4 / 24;
    if (auto r = service_->Create(tx, f); !r) return r;
    // Fails after the flight was inserted, so the rollback has a row to undo.
    return kernel::Fail("later step failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(LockFree(p));
  // The two flights of the committed transaction remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights"), 2);
}

TEST_F(FlightServiceTest, ACreateThatCannotTakeTheLockInsertsNothing) {
  const std::string p = Prefix();
  // Another session holds the prefix's lock for the whole wait.
  auto holder = db::Begin(ctx_, *pool_);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(mc::LockPrefix(ctx_, **holder, p).has_value());
  Flight f;
  f.date = 2026y / 4 / 24;
  // The holder does not let go before the rollback below, so the timeout is what ends this wait.
  auto done = service_->Create(ctx_.WithTimeout(1s), f);
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights"), 0);
  ASSERT_TRUE((*holder)->Rollback().has_value());
  EXPECT_TRUE(LockFree(p));
  // The refused creation used up no number.
  EXPECT_EQ(Create().mission_code, p + "001");
}

TEST_F(FlightServiceTest, ListsMapTheSortKey) {
  const Id creator = NewId();
  Flight older = MakeFlight(2026y / 4 / 20, "M-042026-001", Id(), creator);
  Flight newer = MakeFlight(2026y / 4 / 22, "M-042226-001", Id(), creator);
  // A failed page gives an empty list besides the reported error, so the value of a failed result
  // is never read.
  auto ids = [](const kernel::Result<flights::FlightPage>& page) {
    std::vector<Id> out;
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    if (page) {
      for (const auto& f : page->flights) out.push_back(f.id);
    }
    return out;
  };
  EXPECT_EQ(ids(service_->List(ctx_, {.sort = " date "})), (std::vector<Id>{older.id, newer.id}));
  EXPECT_EQ(ids(service_->List(ctx_, {.sort = "-date"})), (std::vector<Id>{newer.id, older.id}));
  EXPECT_EQ(ids(service_->List(ctx_, {.sort = "Date"})), (std::vector<Id>{newer.id, older.id}));  // the default
  EXPECT_EQ(ids(service_->ListByCreatedBy(ctx_, creator, {.sort = "mission_code"})),
            (std::vector<Id>{older.id, newer.id}));
  // A key that is not listed never reaches the query; the default order, latest date first,
  // answers instead.
  EXPECT_EQ(ids(service_->ListByCreatedBy(ctx_, creator, {.sort = "flights.id; --"})),
            (std::vector<Id>{newer.id, older.id}));
}

}  // namespace
}  // namespace flightstest
