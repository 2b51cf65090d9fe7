// The flight inspection store and service on a real server: the draft
// status, the UTC day of the date, and the sort allow-list.
#include <gtest/gtest.h>

#include "inspections_fixture.hpp"

namespace inspectionstest {
namespace {

using namespace std::chrono;

class FlightInspectionTest : public InspectionTest {
 protected:
  // The cast makes the server return the date as text such as "2026-04-16", so the comparison
  // involves no date conversion on the client. A missing row fails the test and gives an empty
  // string.
  std::string StoredDate(const Id& id) {
    auto row = pool_->QueryOne(
        ctx_, "SELECT CAST(inspection_date AS CHAR), status FROM flight_inspections WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::string>(0) : "";
  }
};

// The stored day is that of the instant in UTC, not of the caller's clock. 23:30 on the 15th at
// -02:00 is 01:30 UTC on the 16th, and 00:30 on the 16th at +02:00 is 22:30 UTC on the 15th, so
// the two cases move the day in opposite directions.
TEST_F(FlightInspectionTest, ADraftIsStoredAsDraftOnTheUTCDayOfItsDate) {
  struct Case {
    const char* name;
    sys_seconds when;  // the instant the caller gives
    const char* stored;
  };
  // 2026-04-15T23:30:00-02:00 and 2026-04-16T00:30:00+02:00.
  const Case cases[] = {
      {"late west of UTC", sys_days{2026y / 4 / 15} + 23h + 30min + 2h, "2026-04-16"},
      {"early east of UTC", sys_days{2026y / 4 / 16} + 30min - 2h, "2026-04-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspections::FlightInspection fi;
    fi.inspection_date = c.when;
    // Set on purpose to something other than Draft: CreateDraft has to override what the caller
    // gives.
    fi.status = "Completed";
    ASSERT_TRUE(inspections_->CreateDraft(ctx_, fi).has_value());
    EXPECT_EQ(StoredDate(fi.id), c.stored);
    auto got = inspections_->GetByID(ctx_, fi.id);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->status, "Draft");
    EXPECT_EQ((*got)->inspection_date, floor<days>(c.when));
  }
}

TEST_F(FlightInspectionTest, UpdateCutsTheDateAndSavesEveryColumn) {
  const Id id = Inspection();
  auto got = inspections_->GetByID(ctx_, id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Starts from a copy of the stored record, because the save writes the other columns back as
  // well.
  auto fi = **got;
  // The 22 hours must be cut off by Update, as CreateDraft does.
  fi.inspection_date = sys_days{2026y / 1 / 2} + 22h;
  fi.status = "InProgress";
  ASSERT_TRUE(inspections_->Update(ctx_, fi).has_value());
  EXPECT_EQ(StoredDate(id), "2026-01-02");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_inspections WHERE status = 'InProgress'"), 1);

  // A record no row has is inserted by the save.
  inspections::FlightInspection fresh;
  // The caller supplies the id here. The status is left at the struct's default, which the check
  // constraint has to accept for the insert to work.
  fresh.id = kernel::uuidv7::MustNew();
  fresh.inspection_date = sys_days{2026y / 3 / 1};
  ASSERT_TRUE(inspections_->Update(ctx_, fresh).has_value());
  EXPECT_EQ(StoredDate(fresh.id), "2026-03-01");

  // A status outside the three fails on the check constraint.
  fi.status = "closed";
  auto refused = inspections_->Update(ctx_, fi);
  ASSERT_FALSE(refused.has_value());
  // 4025 is MariaDB's number for a failed check constraint; MySQL reports another one, so this
  // line ties the test to MariaDB.
  EXPECT_EQ(kernel::DatabaseErrorNumber(refused.error()), 4025u);

  auto none = inspections_->GetByID(ctx_, kernel::uuidv7::MustNew());
  // An unknown id is a successful read with an empty optional, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(FlightInspectionTest, ListOrdersByTheAllowedKeysAndCountsEveryRow) {
  // Filled in order of creation: index 0 is 1 January, index 1 is 3 January and index 2 is 2
  // January. As this differs from date order, a list sorted by creation would not pass.
  std::vector<Id> by_day;  // oldest day first
  for (auto day : {sys_days{2026y / 1 / 1}, sys_days{2026y / 1 / 3}, sys_days{2026y / 1 / 2}}) {
    inspections::FlightInspection fi;
    fi.inspection_date = day;
    ASSERT_TRUE(inspections_->CreateDraft(ctx_, fi).has_value());
    by_day.push_back(fi.id);
  }
  const std::vector<Id> ascending = {by_day[0], by_day[2], by_day[1]};
  const std::vector<Id> descending = {by_day[1], by_day[2], by_day[0]};
  auto ids = [](const inspections::FlightInspectionPage& page) {
    std::vector<Id> out;
    for (const auto& r : page.rows) out.push_back(r.id);
    return out;
  };
  struct Case {
    const char* sort;
    std::vector<Id> order;
  };
  // Keys are case-sensitive, so "Inspection_Date" is treated like the unknown "name" and the empty
  // key: newest date first.
  for (const auto& c : {Case{"inspection_date", ascending}, Case{"-inspection_date", descending},
                        Case{"Inspection_Date", descending}, Case{"name", descending}, Case{"", descending}}) {
    SCOPED_TRACE(c.sort);
    auto page = inspections_->List(ctx_, c.sort, 0, 0);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->total, 3);
    EXPECT_EQ(ids(*page), c.order);
  }
  // Skips 3 January and takes one row, 2 January, while the total still counts all three.
  auto paged = inspections_->List(ctx_, "-inspection_date", 1, 1);
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->total, 3);
  EXPECT_EQ(ids(*paged), std::vector<Id>{by_day[2]});
}

}  // namespace
}  // namespace inspectionstest
