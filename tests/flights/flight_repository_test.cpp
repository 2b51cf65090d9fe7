// The flight store on a real server: the derived ids and names, the takeover
// preloads and their statement count, the lists and their filters, and the
// writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/registry.hpp"
#include "flights/takeover_view.hpp"
#include "flights_fixture.hpp"

namespace flightstest {
namespace {

using namespace std::chrono;
using ::testing::UnorderedElementsAre;

// Keeps the order of the list it is given, so comparing the result with a vector also checks the
// sort order. Tests that fix no order match it with UnorderedElementsAre instead.
std::vector<Id> IdsOf(const std::vector<Flight>& flights) {
  std::vector<Id> out;
  for (const auto& f : flights) out.push_back(f.id);
  return out;
}

// The takeover records declared here are migrated by the modules that write
// them: each table once.
TEST(TakeoverRecords, EachTableIsMigratedOnce) {
  // A count of zero means no module declares the table, and two means two modules would both
  // migrate it; the check fails either way and prints the table's name.
  const auto declared = app::DeclaredTables();
  for (const std::string& name :
       {flights::TakeoverAcColumns().Table(), flights::ReserveAcColumns().Table(),
        flights::FlightInspectionColumns().Table(), flights::TakeoverRosterCrewColumns().Table(),
        flights::TakeoverOtherPersonColumns().Table()}) {
    EXPECT_EQ(std::count_if(declared.begin(), declared.end(), [&](const db::Table& d) { return d.name == name; }), 1)
        << name;
  }
}

// Sets up two contrasting flights. rostered_ has a creator, an updater, a live roster and a
// takeover with all its relations; orphan_ has no takeover, a soft-deleted roster and a creator
// whose user row is gone.
class FlightReadTest : public FlightTest {
 protected:
  void SetUp() override {
    FlightTest::SetUp();
    creator_ = User("Cara", "Creator");
    // The empty last name makes the joined name end in a blank, which the read has to trim.
    updater_ = User("Uwe", "");
    rows_ = Takeover();
    crew_ = TakeoverCrew(rows_.takeover);
    // The second argument makes the crew row soft-deleted. The full read still returns it, so both
    // crew ids are kept for the tests.
    gone_crew_ = TakeoverCrew(rows_.takeover, true);
    person_ = TakeoverPerson(rows_.takeover);
    rostered_ = MakeFlight(2026y / 4 / 24, "M-042426-001", rows_.takeover, creator_);
    // Written straight to the table, so the rostered_ object in memory is not refreshed. The tests
    // take only its id and read the rest back.
    Run("UPDATE flights SET updated_by = ? WHERE id = ?", {updater_, rostered_.id});
    roster_ = Roster(rostered_.id);
    // This user must exist while the flight is made and is deleted further down, which leaves the
    // flight with no user row to take a name from.
    const Id removed = User("Rita", "Removed");
    orphan_ = MakeFlight(2026y / 4 / 25, "M-042526-001", Id(), removed);
    gone_roster_ = Roster(orphan_.id, true);
    Run("DELETE FROM users WHERE id = ?", {removed});
    // Taking the statements also clears them, so those run by the setup don't count in a test.
    TakeStatements();
  }

  Id creator_, updater_, crew_, gone_crew_, person_, roster_, gone_roster_;
  TakeoverRows rows_;
  Flight rostered_, orphan_;
};

// Covers the full set of preloads on a single flight, then checks that the three lookups by a
// related id lead to the same flight.
TEST_F(FlightReadTest, ReadsGiveTheDerivedIdsTheNamesAndTheFullTakeover) {
  // The result has two layers: the outer one holds an error if the read failed, the inner one is
  // empty if no flight was found. Both are checked before the flight is dereferenced.
  auto got = repo_->GetByID(ctx_, rostered_.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const Flight& f = **got;
  EXPECT_EQ(f.duty_roster_id, roster_);
  EXPECT_EQ(f.reserve_ac_id, rows_.reserve_ac);
  EXPECT_EQ(f.created_by_name, "Cara Creator");
  EXPECT_EQ(f.updated_by_name, "Uwe");  // a missing part is empty, the blank trimmed
  EXPECT_EQ(f.status, "draft");
  EXPECT_EQ(f.mission_code, "M-042426-001");

  ASSERT_TRUE(f.takeover.loaded);
  ASSERT_TRUE(f.takeover.value.has_value());
  const auto& t = *f.takeover.value;
  EXPECT_EQ(t.id, rows_.takeover);
  ASSERT_TRUE(t.base.has_value());
  EXPECT_EQ(t.base->id, rows_.base);
  ASSERT_TRUE(t.reserve_ac.has_value());
  const auto& ra = *t.reserve_ac;
  ASSERT_TRUE(ra.aircraft.has_value());
  EXPECT_EQ(ra.aircraft->id, rows_.helicopter);
  // The expected identifier is "D-H" followed by the helicopter id's text from position 28 to its
  // end, so it follows from the id and needs no fixed value here.
  EXPECT_EQ(ra.aircraft->identifier, "D-H" + rows_.helicopter.ToString().substr(28));
  ASSERT_TRUE(ra.inspection.has_value());
  EXPECT_EQ(ra.inspection->id, rows_.inspection);
  EXPECT_EQ(ra.inspection->status, "Draft");
  std::vector<Id> crews;
  for (const auto& c : t.roster_crews) crews.push_back(c.id);
  EXPECT_THAT(crews, UnorderedElementsAre(crew_, gone_crew_));  // soft-deleted rows included
  // An assertion and not an expectation, because the next check indexes element 0.
  ASSERT_EQ(t.other_people.size(), 1u);
  EXPECT_EQ(t.other_people[0].name, "Guest");

  // The other readers find the same flight.
  for (auto read : {repo_->GetByTakeoverAcID(ctx_, rows_.takeover), repo_->GetByReserveAcID(ctx_, rows_.reserve_ac),
                    repo_->GetByDutyRosterID(ctx_, roster_)}) {
    // All three reads have already run when the loop starts, since the braced list is built first.
    // A failure here therefore doesn't stop the later lookups from having been made.
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->id, rostered_.id);
    // A crew list that isn't empty shows that these lookups load the full set, as GetByID does.
    EXPECT_TRUE((*read)->takeover.value && !(*read)->takeover.value->roster_crews.empty());
  }
}

TEST_F(FlightReadTest, ADeletedRosterTakeoverOrCreatorLeavesItsFieldEmpty) {
  auto orphan = repo_->GetByID(ctx_, orphan_.id);
  ASSERT_TRUE(orphan.has_value() && orphan->has_value());
  EXPECT_TRUE((*orphan)->duty_roster_id.Empty());  // its roster is soft-deleted
  EXPECT_EQ((*orphan)->created_by_name, "");       // its creator is gone
  EXPECT_TRUE((*orphan)->takeover.loaded);
  EXPECT_FALSE((*orphan)->takeover.value.has_value());
  // A lookup through a soft-deleted roster succeeds with an empty result; it is not an error.
  auto by_gone_roster = repo_->GetByDutyRosterID(ctx_, gone_roster_);
  ASSERT_TRUE(by_gone_roster.has_value());
  EXPECT_FALSE(by_gone_roster->has_value());

  // From here the takeover is soft-deleted while the flight still points to it. The two paths then
  // differ: the derived reserve_ac_id needs a live takeover, but the preload follows the stored
  // key and returns the deleted record with its deleted_at set.
  Run("UPDATE takeover_acs SET deleted_at = NOW(3) WHERE id = ?", {rows_.takeover});
  auto got = repo_->GetByID(ctx_, rostered_.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->reserve_ac_id.Empty());
  ASSERT_TRUE((*got)->takeover.value.has_value());  // still preloaded
  EXPECT_TRUE((*got)->takeover.value->deleted_at.has_value());
  EXPECT_TRUE((*got)->takeover.value->reserve_ac.has_value());
  auto by_reserve = repo_->GetByReserveAcID(ctx_, rows_.reserve_ac);
  ASSERT_TRUE(by_reserve.has_value());
  EXPECT_FALSE(by_reserve->has_value());  // only through a live takeover
}

TEST_F(FlightReadTest, TheShortSetBringsTheReserveAircraftWithoutBaseAndCrews) {
  // Two roster ids go in and one flight comes out, because the soft-deleted roster leads to no
  // flight.
  auto by_rosters = repo_->ListByDutyRosterIDs(ctx_, {roster_, gone_roster_});
  ASSERT_TRUE(by_rosters.has_value()) << by_rosters.error().Message();
  ASSERT_EQ(IdsOf(*by_rosters), std::vector<Id>{rostered_.id});
  // The search text is part of M-042426-001 but not of M-042526-001, so orphan_ drops out and the
  // list holds one flight.
  auto list = repo_->List(ctx_, {.search = "M-042426"});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->flights.size(), 1u);
  EXPECT_EQ(list->flights[0].created_by_name, "Cara Creator");
  for (const Flight& f : {by_rosters->front(), list->flights.front()}) {
    ASSERT_TRUE(f.takeover.value.has_value());
    const auto& t = *f.takeover.value;
    // The takeover has a base, crew rows and a person; the short set reads
    // none, but tells that it has people.
    EXPECT_FALSE(t.base.has_value());
    EXPECT_TRUE(t.roster_crews.empty());
    EXPECT_TRUE(t.other_people.empty());
    EXPECT_TRUE(t.has_people);
    ASSERT_TRUE(t.reserve_ac.has_value());
    EXPECT_TRUE(t.reserve_ac->aircraft.has_value());
    EXPECT_TRUE(t.reserve_ac->inspection.has_value());
  }
  // The list by takeover ids loads the full set with crews, unlike the list by roster ids above.
  auto by_takeovers = repo_->ListByTakeoverAcIDs(ctx_, {rows_.takeover});
  ASSERT_TRUE(by_takeovers.has_value());
  ASSERT_EQ(IdsOf(*by_takeovers), std::vector<Id>{rostered_.id});
  EXPECT_FALSE(by_takeovers->front().takeover.value->roster_crews.empty());
}

TEST_F(FlightReadTest, EmptyIdListsAndKeylessRelationsRunNoStatement) {
  // Clears what was recorded before, so the empty result below speaks for the two list calls
  // alone.
  TakeStatements();
  auto a = repo_->ListByTakeoverAcIDs(ctx_, {});
  auto b = repo_->ListByDutyRosterIDs(ctx_, {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(a->empty() && b->empty());
  EXPECT_THAT(TakeStatements(), ::testing::IsEmpty());
  // The orphan has no takeover: one statement, the flight read itself.
  auto got = repo_->GetByID(ctx_, orphan_.id);
  ASSERT_TRUE(got.has_value());
  // With no takeover key there is nothing to preload, so a second statement here would be a
  // preload run for no key.
  EXPECT_EQ(TakeStatements().size(), 1u);
}

// Guards against loading relations row by row. If crews were read per flight, a page of 20 would
// need 20 statements for them and a page of 2 only 2, so equal counts rule that out.
TEST_F(FlightTest, APreloadedPageTakesAFixedNumberOfStatements) {
  const Id creator = User("Paul", "Pager");
  for (int i = 0; i < 20; ++i) {
    // Each flight gets a takeover of its own. With a shared one, a load per takeover would cost
    // the same for any page size and go unnoticed.
    auto t = Takeover();
    TakeoverCrew(t.takeover);
    TakeoverPerson(t.takeover);
    MakeFlight(2026y / 4 / 24, "M-042426-" + std::to_string(100 + i), t.takeover, creator);
  }
  // Clears the record, runs the read and returns how many statements it took. An ASSERT that fails
  // inside the read leaves only that lambda, so the count is still returned and compared.
  auto statements = [&](auto read) {
    TakeStatements();
    read();
    return TakeStatements().size();
  };
  // Full set: count, page, the takeovers with their reserve aircraft,
  // helicopters, flight inspections and bases, crews, other people.
  const auto full20 = statements([&] {
    auto page = repo_->ListByCreatedBy(ctx_, creator, {.limit = 20});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    ASSERT_EQ(page->flights.size(), 20u);
    for (const auto& f : page->flights) {
      ASSERT_TRUE(f.takeover.value.has_value());
      // Each takeover has one crew row, so a size of 1 shows that the rows fetched together were
      // handed to the right takeovers.
      EXPECT_EQ(f.takeover.value->roster_crews.size(), 1u);
      EXPECT_TRUE(f.takeover.value->reserve_ac->aircraft.has_value());
    }
  });
  const auto full2 = statements([&] { ASSERT_TRUE(repo_->ListByCreatedBy(ctx_, creator, {.limit = 2}).has_value()); });
  // Count, page, takeovers, crews and other people make 5; aircraft, inspections and bases come
  // with the takeovers and add none.
  EXPECT_EQ(full20, 5u);
  EXPECT_EQ(full2, full20);
  // Short set: count, page, the takeovers with their reserve aircraft,
  // helicopters and flight inspections, and whether they have people.
  const auto short20 = statements([&] {
    auto page = repo_->List(ctx_, {.limit = 20});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    for (const auto& f : page->flights) {
      ASSERT_TRUE(f.takeover.value.has_value());
      EXPECT_TRUE(f.takeover.value->roster_crews.empty());
      EXPECT_TRUE(f.takeover.value->has_people);
      EXPECT_TRUE(f.takeover.value->reserve_ac->inspection.has_value());
    }
  });
  // Count, page and takeovers make 3. has_people is filled without a statement of its own.
  EXPECT_EQ(short20, 3u);
}

// The default page of everyone's and of one creator's flights walks an index
// in the list's order (date, then creation, newest first) among the live
// flights: no sort of the table.
TEST_F(FlightTest, TheDefaultPagesReadTheirOrderOffAnIndex) {
  const Id creator = User("Ida", "Index");
  // Needs MariaDB's sequence tables. Of 3000 flights every third has the creator and every fourth
  // is deleted, which leaves 2250 live ones, 750 of them the creator's. The dates repeat after 300
  // days, so ten flights share each date and created_at has to break the tie.
  Run("INSERT INTO flights (id, status, date, created_at, updated_at, created_by, deleted_at) "
      "SELECT UNHEX(REPLACE(UUID(), '-', '')), 'draft', DATE('2026-01-01') + INTERVAL (seq % 300) DAY, "
      "NOW(3) - INTERVAL seq SECOND, NOW(3), IF(seq % 3 = 0, ?, NULL), IF(seq % 4 = 0, NOW(3), NULL) "
      "FROM seq_1_to_3000",
      {creator});
  // Refreshes the table statistics, so the optimizer picks its index from the rows just inserted.
  Run("ANALYZE TABLE flights", {});
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "one creator's" : "everyone's");
    TakeStatements();
    auto page = own ? service_->ListByCreatedBy(ctx_, creator, {.limit = 20}) : service_->List(ctx_, {.limit = 20});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    ASSERT_EQ(page->flights.size(), 20u);
    std::string sql;
    // Picks the page statement out of the recorded ones by its ORDER BY text, which the count
    // doesn't carry. If the order changes, nothing matches and the assertion below fails before an
    // empty EXPLAIN is run.
    for (const auto& s : TakeStatements()) {
      if (s.find("ORDER BY flights.date DESC, flights.created_at DESC") != std::string::npos) sql = s;
    }
    ASSERT_FALSE(sql.empty());
    // The values must follow the order of the placeholders in the recorded SQL: the creator if
    // there is one, then limit 20 and offset 0.
    db::Params params;
    if (own) params.emplace_back(creator);
    params.insert(params.end(), {20, 0});
    auto plan = pool_->Query(ctx_, "EXPLAIN " + sql, params);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    // EXPLAIN lists tables in join order. flights has to come first, because its index gives the
    // order of the rows only when it drives the join.
    const auto& first = plan->front();
    EXPECT_EQ(first.Get<std::string>("table"), "flights");
    const std::string key = first.Get<std::string>("key");
    // One creator's page may use either index: the general one already gives the order and can
    // skip other creators' rows.
    EXPECT_TRUE(key == "idx_flights_live_order" || (own && key == "idx_flights_creator_order")) << key;
    EXPECT_EQ(first.Get<std::string>("Extra").find("filesort"), std::string::npos) << first.Get<std::string>("Extra");
  }
}

// Five flights, each varying one condition: two count for the member, and the others fail through
// a deleted crew row, a deleted roster or a different crew member.
TEST_F(FlightTest, ListByUserIDFindsLiveCrewFlightsWhoeverCreatedThem) {
  const Id member = User("Max", "Member");
  const Id other = User("Olga", "Other");
  Flight mine = MakeFlight(2026y / 4 / 20, "M-042026-001", Id(), other);
  RosterCrew(Roster(mine.id), member);
  Flight newer = MakeFlight(2026y / 4 / 22, "M-042226-001");
  RosterCrew(Roster(newer.id), member);
  Flight crew_gone = MakeFlight(2026y / 4 / 21);
  RosterCrew(Roster(crew_gone.id), member, true);
  Flight roster_gone = MakeFlight(2026y / 4 / 21);
  RosterCrew(Roster(roster_gone.id, true), member);
  Flight not_mine = MakeFlight(2026y / 4 / 21);
  RosterCrew(Roster(not_mine.id), other);

  // With both numbers zero the whole list comes back, so a limit of zero means no limit.
  auto page = repo_->ListByUserID(ctx_, member, 0, 0);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(IdsOf(page->flights), (std::vector<Id>{newer.id, mine.id}));  // newest date first
  EXPECT_EQ(page->flights[1].created_by_name, "Olga Other");
  auto second = repo_->ListByUserID(ctx_, member, 1, 1);
  ASSERT_TRUE(second.has_value());
  // The total counts all matches, not the rows of the page: one flight is returned, yet the total
  // stays 2.
  EXPECT_EQ(second->total, 2);
  EXPECT_EQ(IdsOf(second->flights), std::vector<Id>{mine.id});
}

TEST_F(FlightTest, ListFiltersBySearchAndDateAndPagesOnlyWithALimit) {
  const Id creator = User("Cara", "Creator");
  Flight a = MakeFlight(2026y / 4 / 24, "M-042426-001", Id(), creator);
  Flight b = MakeFlight(2026y / 4 / 24, "M-042426-002", Id(), creator);
  Flight c = MakeFlight(2026y / 4 / 25, "M-042526-001");
  Flight gone = MakeFlight(2026y / 4 / 25, "M-042526-002");
  // Its code also ends in -002 and its date is that of c, so the "-002" and date cases would
  // return it too if deleted flights weren't left out.
  ASSERT_TRUE(repo_->Delete(ctx_, gone.id, creator).has_value());

  // want is the page in its exact order; total is the number of matches before limit and offset
  // apply.
  struct Case {
    flights::flight::ListQuery query;
    std::vector<Id> want;
    std::int64_t total;
  };
  // The search text acts as a LIKE pattern, so its wildcards work: "%" matches every code, and in
  // "0424_6" the "_" stands for the 2 of 042426. Limit 2 with offset 2 skips a and b and leaves c.
  // Cases without a sort match at most one flight, so their order doesn't matter.
  const std::vector<Case> cases = {
      {{.sort = "flights.mission_code ASC"}, {a.id, b.id, c.id}, 3},
      {{.sort = "flights.mission_code ASC", .limit = 2}, {a.id, b.id}, 3},
      {{.sort = "flights.mission_code ASC", .limit = 2, .offset = 2}, {c.id}, 3},
      {{.search = "%", .sort = "flights.mission_code ASC"}, {a.id, b.id, c.id}, 3},
      {{.search = "0424_6", .sort = "flights.mission_code ASC"}, {a.id, b.id}, 2},
      {{.search = "-002"}, {b.id}, 1},
      {{.date = "2026-04-25"}, {c.id}, 1},
      {{.search = "001", .date = "2026-04-24"}, {a.id}, 1},
      {{.search = "M-9"}, {}, 0},
  };
  for (const auto& tc : cases) {
    auto page = repo_->List(ctx_, tc.query);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->total, tc.total) << tc.query.search << " " << tc.query.date << " " << tc.query.limit;
    EXPECT_EQ(IdsOf(page->flights), tc.want) << tc.query.search << " " << tc.query.date << " " << tc.query.limit;
  }
  // "M-04" fits all three live codes; c drops out because it was made without this creator.
  auto mine = repo_->ListByCreatedBy(ctx_, creator, {.search = "M-04"});
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  EXPECT_EQ(mine->total, 2);
  EXPECT_THAT(IdsOf(mine->flights), UnorderedElementsAre(a.id, b.id));
}

TEST_F(FlightTest, CreateTakesTheDefaultStatusAndUpdateSavesStoredColumnsOnly) {
  Flight f = MakeFlight(2026y / 4 / 24, "M-042426-001");
  EXPECT_FALSE(f.id.Empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE status = 'draft'"), 1);

  const auto t = Takeover();
  f.status = "draft";
  // An empty code is stored as NULL, which the count below relies on.
  f.mission_code = "";
  f.takeover_ac_id = t.takeover;
  // This name and the roster id below are filled in by reads. The table has columns with the same
  // names, and an update must leave them NULL even when the object carries values.
  f.created_by_name = "Not Stored";
  f.duty_roster_id = NewId();
  ASSERT_TRUE(repo_->Update(ctx_, f).has_value());
  // No id is needed in the condition, because f is the only flight in the table at this point.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE mission_code IS NULL AND takeover_ac_id = ? AND "
                  "created_by_name IS NULL AND duty_roster_id IS NULL",
                  {t.takeover}),
            1);
  f.takeover_ac_id = Id();  // a zero value is written too
  ASSERT_TRUE(repo_->Update(ctx_, f).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE takeover_ac_id IS NULL"), 1);

  Flight fresh;
  fresh.id = NewId();
  fresh.status = "draft";
  fresh.date = 2026y / 4 / 26;
  ASSERT_TRUE(repo_->Update(ctx_, fresh).has_value());  // no row with the id: inserted
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE id = ?", {fresh.id}), 1);
}

TEST_F(FlightTest, DeleteIsASoftDeleteThatSucceedsTwiceAndKeepsTheFirstTime) {
  const Id actor = User("Del", "Eter");
  Flight f = MakeFlight(2026y / 4 / 24);
  const Id mission = NewId();
  // A mission that belongs to the flight, used at the end to show that deleting the flight doesn't
  // delete it as well.
  Run("INSERT INTO missions (id, flight_id, type) VALUES (?, ?, 'HEMS')", {mission, f.id});
  ASSERT_TRUE(repo_->Delete(ctx_, f.id, actor).has_value());
  // The row is found only if both deleted_by and updated_by hold the actor, so this one read
  // checks both and fetches the time to compare later.
  auto first = pool_->QueryOne(
      ctx_, "SELECT deleted_at FROM flights WHERE id = ? AND deleted_by = ? AND updated_by = ?", {f.id, actor, actor});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Lets the clock move on, so that a second delete that wrote the time again would give a
  // different value.
  std::this_thread::sleep_for(20ms);
  // A different user repeats the delete. The call succeeds, but the time and the actor of the
  // first delete must both stay.
  ASSERT_TRUE(repo_->Delete(ctx_, f.id, User("Sec", "Ond")).has_value());
  ASSERT_TRUE(repo_->Delete(ctx_, NewId(), actor).has_value());  // no such flight
  auto second = pool_->QueryOne(ctx_, "SELECT deleted_at, deleted_by FROM flights WHERE id = ?", {f.id});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Get<db::TimePoint>(0), first->Get<db::TimePoint>(0));
  EXPECT_EQ(second->Get<Id>(1), actor);
  // The row is still in the table, yet the read by id reports no flight and no error.
  auto got = repo_->GetByID(ctx_, f.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions WHERE id = ? AND deleted_at IS NULL", {mission}), 1);
}

}  // namespace
}  // namespace flightstest
