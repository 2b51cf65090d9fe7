// The duty roster store on a real server, on one fixture: two HEMS bases, a
// regular one and an inactive one; two rosters of the first HEMS base and one
// of the regular base on one day; a crew member with an account and one
// without. Then the transaction: rollback, joining a carried transaction and
// the roster lock between two transactions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "kernel/database_error.hpp"
#include "roster/duty_roster.hpp"
#include "roster_fixture.hpp"

namespace {

using rostertest::Id;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace db = core::db;
using roster::duty_roster::TxRepository;

// Drops the value and keeps the error, so that results of different types fit into the one list of
// refusals that HeaderWritesAndTheirMissingRows walks through.
template <class T>
kernel::Result<void> Void(const kernel::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Two rosters share one base and one day on purpose: lookups by day have to cope with more than
// one match. The regular base has a roster on the same day, which shows whether a read keeps the
// categories apart.
class DutyRosterTest : public rostertest::RosterTest {
 protected:
  void SetUp() override {
    RosterTest::SetUp();
    repo_ = std::make_unique<roster::DutyRosterRepository>(pool_);
    // The sort keys run against the names: Gamma has 1 and Alpha has 2. A list sorted by name and
    // a list sorted by key therefore come out differently.
    hems_ = Base({.name = "Alpha", .sortkey = 2, .shift_start = "06:00:00", .shift_end = "21:00:00"});
    hems2_ = Base({.name = "Beta", .shift_start = "07:30:00"});
    first_hems_ = Base({.name = "Gamma", .sortkey = 1, .shift_time = " 06:00-21:00 "});
    // Its id is not kept. The base exists only so that the list of active bases has something to
    // leave out.
    Base({.name = "Inactive", .active = false});
    regular_ = Base({.name = "Regio", .category = "regular"});
    doctor_ = User("Anna", "Berg", "+49 1", "Notarzt");
    a_ = Roster(hems_, Day(10));
    b_ = Roster(hems_, Day(10));
    r_ = Roster(regular_, Day(10));
    // Stored without name, phone, email or shift, so whatever a read shows for this row has to
    // come from the account. The next row is the opposite: no account and all texts of its own.
    account_crew_ = Crew(a_, "doctor", doctor_, "", {}, 0);
    other_crew_ = Crew(a_, "other_person", Id(), "Max Muster", "max@x.test", 7 * 3600);
  }

  // CreateHeader puts the new id into the roster, which lives inside the callback only. It is
  // copied out to the outer variable before the transaction ends.
  Id Roster(const Id& base, std::chrono::year_month_day day) {
    Id id;
    auto done = repo_->InTx(ctx_, [&](const kernel::Context& tx, TxRepository& r) -> kernel::Result<void> {
      roster::DutyRoster roster;
      roster.base_id = base;
      roster.duty_date = day;
      auto created = r.CreateHeader(tx, roster);
      id = roster.id;
      return created;
    });
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }

  // Two fields follow from the others. Without a name there is no phone either, which leaves both
  // to the account. A start of 0 also sets the end to 0, meaning no shift; any other start ends at
  // 19 * 3600 seconds, 19:00.
  roster::DutyRosterCrew CrewRecord(const Id& roster, const std::string& role, const Id& user,
                                    const std::string& name, const std::string& email, int shift_start) {
    roster::DutyRosterCrew c;
    c.roster_id = roster;
    c.role_code = role;
    c.user_id = user;
    c.name_label = name;
    c.email = email;
    c.mobile_phone = name.empty() ? "" : "+49 2";
    c.shift_start = std::chrono::seconds(shift_start);
    c.shift_end = std::chrono::seconds(shift_start ? 19 * 3600 : 0);
    return c;
  }
  // Inserts at once, outside a transaction of the test's own, and returns the id that InsertCrew
  // wrote into the record.
  Id Crew(const Id& roster, const std::string& role, const Id& user, const std::string& name,
          const std::string& email, int shift_start) {
    auto c = CrewRecord(roster, role, user, name, email, shift_start);
    auto done = repo_->InsertCrew(ctx_, c);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return c.id;
  }

  // Keeps the order of the list, so a test can check the sorting with ElementsAre or ignore it
  // with UnorderedElementsAre.
  static std::vector<Id> IdsOf(const std::vector<roster::HeaderView>& headers) {
    std::vector<Id> out;
    for (const auto& h : headers) out.push_back(h.id);
    return out;
  }

  std::unique_ptr<roster::DutyRosterRepository> repo_;
  Id hems_, hems2_, first_hems_, regular_, doctor_, a_, b_, r_, account_crew_, other_crew_;
};

TEST_F(DutyRosterTest, LookupsByBaseAndDayTakeTheUTCDay) {
  // The lookup takes a point in time and not a date. An afternoon has to be cut to its day before
  // it can match the stored date.
  auto ids = repo_->FindRosterIDsByBaseDate(ctx_, hems_, Afternoon(10));
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_THAT(*ids, UnorderedElementsAre(a_, b_));
  // One hour before midnight UTC is still the 10th. A conversion to a local zone ahead of UTC
  // would look on the 11th and find nothing.
  auto one = repo_->FindRosterIDByBaseDate(ctx_, hems_, std::chrono::sys_days(Day(10)) + std::chrono::hours(23));
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  // Both rosters fit and no order is promised between them, so either id is right.
  EXPECT_TRUE(*one == a_ || *one == b_);
  auto none = repo_->FindRosterIDByBaseDate(ctx_, hems_, Afternoon(11));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  // Finding no roster is a success with an empty id, so a caller has to test the id as well as the
  // result.
  EXPECT_TRUE(none->Empty());
  auto empty = repo_->FindRosterIDsByBaseDate(ctx_, hems_, Afternoon(11));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(DutyRosterTest, HeaderReadsByCategoryWithTheFallbackByID) {
  // The Roster helper sets no shift, so it is written by SQL here. The regular roster keeps its
  // NULL columns for the comparison further down.
  Run("UPDATE duty_rosters SET shift_start = '06:00:00', shift_end = '21:00:00' WHERE id = ?", {a_});
  auto a = repo_->GetHeaderByIDByBaseType(ctx_, a_, " BASE ");  // the regular category first, then any
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(a->has_value());
  // The roster belongs to a HEMS base although the regular category was asked for, so it was the
  // second read, by id alone, that found it.
  EXPECT_EQ((*a)->base_id, hems_);
  EXPECT_EQ((*a)->base_name, "Alpha");
  EXPECT_EQ((*a)->base_abbreviation, "Alp");
  EXPECT_EQ((*a)->duty_date, Day(10));
  EXPECT_EQ((*a)->shift_start, "06:00:00");
  EXPECT_EQ((*a)->shift_end, "21:00:00");
  EXPECT_EQ((*a)->helicopter_id, "");
  auto r = repo_->GetHeaderByID(ctx_, r_);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->shift_start, "");  // NULL reads as empty

  // An empty base id stands for all bases, but still of the HEMS category only: the regular roster
  // of the same day is not in the list.
  auto hems = repo_->ListHeadersByRange(ctx_, Id(), Day(1), Day(31));
  ASSERT_TRUE(hems.has_value()) << hems.error().Message();
  EXPECT_THAT(IdsOf(*hems), UnorderedElementsAre(a_, b_));
  // Both ends of the range are the 10th and the roster is found, so the first and the last day are
  // included.
  auto regular = repo_->ListHeadersByRangeByBaseType(ctx_, regular_, Day(10), Day(10), "base");
  ASSERT_TRUE(regular.has_value());
  EXPECT_THAT(IdsOf(*regular), ElementsAre(r_));
  auto other_base = repo_->ListHeadersByRange(ctx_, hems2_, Day(1), Day(31));
  ASSERT_TRUE(other_base.has_value());
  EXPECT_TRUE(other_base->empty());
  auto outside = repo_->ListHeadersByRange(ctx_, Id(), Day(11), Day(31));
  ASSERT_TRUE(outside.has_value());
  EXPECT_TRUE(outside->empty());

  // Ordered by base name, then day.
  const Id later = Roster(first_hems_, Day(12)), earlier = Roster(first_hems_, Day(9));
  auto ordered = repo_->ListHeadersByRange(ctx_, Id(), Day(1), Day(31));
  ASSERT_TRUE(ordered.has_value());
  ASSERT_EQ(ordered->size(), 4u);
  // Positions 0 and 1 are Alpha's two rosters of the same day, whose order is left open. Gamma
  // follows with the 9th before the 12th, although the 12th was created first.
  EXPECT_EQ((*ordered)[2].id, earlier);
  EXPECT_EQ((*ordered)[3].id, later);
}

// The read over every base stands in for a miss of the category's read,
// never for a failure of it.
TEST_F(DutyRosterTest, AHeaderReadByCategoryThatFailsIsAFailure) {
  // Only the statement that filters by category fails; the others run normally. The fallback by id
  // would find the roster, so a read that ignored the first error would return a result here.
  pool_->SetStatementFault([](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
    if (sql.find("bc.key = ?") == std::string_view::npos) return std::nullopt;
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  });
  auto a = repo_->GetHeaderByIDByBaseType(ctx_, a_, "base");
  // Taken away before the first ASSERT, which may leave the test early. The fault would otherwise
  // stay on the pool.
  pool_->SetStatementFault(nullptr);
  ASSERT_FALSE(a.has_value()) << "the roster was found by the read over every base";
  EXPECT_NE(a.error().Message().find("Lock wait timeout"), std::string::npos) << a.error().Message();
}

TEST_F(DutyRosterTest, ARosterWithoutItsBaseRowIsMissingWhileASoftDeletedBaseStillJoins) {
  const Id gone_base = Base({.name = "Gone"});
  const Id orphan = Roster(gone_base, Day(10));
  // Three rows are changed in different ways: this base is removed from the table, Alpha is only
  // marked as deleted, and so is the roster b_. Only the roster of the marked base may still be
  // read.
  Run("DELETE FROM bases WHERE id = ?", {gone_base});
  Run("UPDATE bases SET deleted_at = NOW(3) WHERE id = ?", {hems_});
  Run("UPDATE duty_rosters SET deleted_at = NOW(3) WHERE id = ?", {b_});

  auto got = repo_->GetHeaderByID(ctx_, orphan);
  // The call succeeds and the optional inside is empty. A roster that cannot be joined to its base
  // is treated as not there, not as a failure.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  auto deleted = repo_->GetHeaderByID(ctx_, b_);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->has_value());
  auto list = repo_->ListHeadersByRange(ctx_, Id(), Day(10), Day(10));
  ASSERT_TRUE(list.has_value());
  // One entry is left of the three HEMS rosters of the day: the orphan has no base to join and b_
  // is deleted.
  EXPECT_THAT(IdsOf(*list), ElementsAre(a_));
  auto joined = repo_->GetHeaderByID(ctx_, a_);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_EQ((*joined)->base_name, "Alpha");
}

TEST_F(DutyRosterTest, CrewReadsFallBackOnTheAccountAndReadZeroShiftsAsEmpty) {
  // One crew is deleted and the next one belongs to a roster that is not asked for. Neither may
  // appear among the two rows expected below.
  const Id deleted = Crew(a_, "pilot", Id(), "Old Pilot", "", 0);
  Run("UPDATE duty_roster_crews SET deleted_at = NOW(3) WHERE id = ?", {deleted});
  Crew(r_, "pilot", Id(), "Regio Pilot", "", 0);

  auto crews = repo_->GetCrewsByRosterIDs(ctx_, {a_, b_});
  ASSERT_TRUE(crews.has_value()) << crews.error().Message();
  ASSERT_EQ(crews->size(), 2u);
  const auto& doctor = (*crews)[0];  // "doctor" before "other_person"
  EXPECT_EQ(doctor.id, account_crew_);
  EXPECT_EQ(doctor.user_id, doctor_);
  // The row has no name label, so the first and last name of the account are joined. The role
  // shown is the account's as well, while role_code stays what the row holds.
  EXPECT_EQ(doctor.name, "Anna Berg");
  EXPECT_EQ(doctor.role, "Notarzt");
  EXPECT_EQ(doctor.role_code, "doctor");
  EXPECT_EQ(doctor.mobile_phone, "+49 1");
  EXPECT_THAT(doctor.email, ::testing::StartsWith("Anna."));
  // The stored 00:00:00 means no shift and is read as an empty text, not as midnight.
  EXPECT_EQ(doctor.shift_start, "");
  EXPECT_EQ(doctor.shift_end, "");
  const auto& other = (*crews)[1];
  EXPECT_EQ(other.id, other_crew_);
  EXPECT_TRUE(other.user_id.Empty());
  EXPECT_EQ(other.name, "Max Muster");
  // There is no account to give a role name, so the code itself is shown.
  EXPECT_EQ(other.role, "other_person");
  EXPECT_EQ(other.mobile_phone, "+49 2");
  EXPECT_EQ(other.email, "max@x.test");
  // 7 * 3600 seconds come back as 07:00:00: a shift that is not zero is formatted with its
  // seconds.
  EXPECT_EQ(other.shift_start, "07:00:00");
  EXPECT_EQ(other.shift_end, "19:00:00");

  // Empties the record of statements, so that the check below sees only what the call with no ids
  // sends. That must be nothing, as an empty IN list is no valid SQL.
  TakeStatements();
  auto none = repo_->GetCrewsByRosterIDs(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(TakeStatements().empty());
}

TEST_F(DutyRosterTest, BaseDefaultShiftInItsThreeShapes) {
  struct Case {
    Id base;
    std::string type;
    std::string want;
  };
  // Start and end are joined with a dash, a start alone is given without one, and the old text is
  // used as it is apart from the blanks around it. A base with none of them gives an empty text.
  for (const auto& c : std::vector<Case>{{hems_, "hems", "06:00:00-21:00:00"},
                                         {hems2_, "", "07:30:00"},
                                         {first_hems_, "HEMS", "06:00-21:00"},
                                         {regular_, "base", ""}}) {
    auto got = repo_->GetBaseDefaultShift(ctx_, c.base, c.type);
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Neither live nor active is asked; the category is, when given.
  Run("UPDATE bases SET deleted_at = NOW(3), is_active = 0 WHERE id = ?", {hems_});
  auto deleted = repo_->GetBaseDefaultShift(ctx_, hems_, "hems");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, "06:00:00-21:00:00");
  // An id that exists under another category and an id that does not exist end the same way, in
  // not found. A base without a shift, in contrast, is a success with an empty text.
  for (const auto& [base, type] : std::vector<std::pair<Id, std::string>>{{hems_, "base"},
                                                                          {kernel::uuidv7::MustNew(), ""}}) {
    auto missing = repo_->GetBaseDefaultShift(ctx_, base, type);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Is(db::ErrNotFound()));
  }
}

TEST_F(DutyRosterTest, BasesByTypeAreTheActiveOnesInSortOrder) {
  const auto idsOf = [](const std::vector<roster::BaseView>& bases) {
    std::vector<Id> out;
    for (const auto& b : bases) out.push_back(b.id);
    return out;
  };
  // A 15-byte value makes no id: the filter drops out.
  const auto fifteen = Id::FromBytes(std::vector<std::uint8_t>(15, 1));
  ASSERT_FALSE(fifteen.has_value());
  // The failed conversion becomes an empty id, which the list reads as no filter, so all active
  // HEMS bases are returned.
  auto all = repo_->ListHEMSBases(ctx_, fifteen.value_or(Id()));
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Gamma with key 1 and Alpha with key 2 come before Beta, which was given no key. The inactive
  // base is left out.
  EXPECT_THAT(idsOf(*all), ElementsAre(first_hems_, hems_, hems2_));
  EXPECT_EQ((*all)[1].base_name, "Alpha");
  EXPECT_EQ((*all)[1].base_abbreviation, "Alp");
  auto one = repo_->ListBasesByType(ctx_, hems_, "hems");
  ASSERT_TRUE(one.has_value());
  EXPECT_THAT(idsOf(*one), ElementsAre(hems_));
  auto regular = repo_->ListBasesByType(ctx_, Id(), "Base");
  ASSERT_TRUE(regular.has_value());
  EXPECT_THAT(idsOf(*regular), ElementsAre(regular_));
}

TEST_F(DutyRosterTest, CategoryKey) {
  // Only "base" leads to the regular category, with blanks and case ignored. All the other texts
  // here give "hems", even "regular", so the key of a category must not be passed where a type is
  // expected.
  for (const auto& [type, want] : std::vector<std::pair<std::string, std::string>>{
           {"base", "regular"}, {" BaSe ", "regular"}, {"", "hems"}, {"regular", "hems"}, {"hems", "hems"}}) {
    EXPECT_EQ(roster::rosterBaseCategoryKey(type), want) << type;
  }
}

TEST_F(DutyRosterTest, HeaderWritesAndTheirMissingRows) {
  const Id actor = kernel::uuidv7::MustNew();
  const Id flight = kernel::uuidv7::MustNew();
  // The flight is set by SQL because the update below is to be checked against it. The record then
  // carries an empty flight id, yet the stored one survives: UpdateHeader does not write that
  // column.
  Run("UPDATE duty_rosters SET flight_id = ? WHERE id = ?", {flight, a_});
  auto done = repo_->InTx(ctx_, [&](const kernel::Context& tx, TxRepository& r) -> kernel::Result<void> {
    auto roster = r.LockRosterByID(tx, a_);
    if (!roster) return std::unexpected(roster.error());
    roster->base_id = hems2_;
    roster->duty_date = Day(11);
    roster->flight_id = Id();
    roster->updated_by = actor;
    if (auto u = r.UpdateHeader(tx, *roster); !u) return u;
    // An update that changes no value may report zero changed rows. Not found must therefore not
    // be concluded from that number alone, or saving a roster twice would fail.
    return r.UpdateHeader(tx, *roster);  // the same values again: still found
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  auto stored = repo_->GetRosterByID(ctx_, a_);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->base_id, hems2_);
  EXPECT_EQ(stored->duty_date, Day(11));
  EXPECT_EQ(stored->updated_by, actor);
  EXPECT_EQ(stored->flight_id, flight);

  ASSERT_TRUE(repo_->SoftDeleteHeader(ctx_, a_, actor).has_value());
  roster::DutyRoster missing = *stored;
  // The calls run while the list is being built, in the order written. All of them work on a
  // roster that is deleted or was not there, and the loop then demands the same error from each.
  const std::vector<std::pair<std::string, kernel::Result<void>>> refusals = {
      {"soft delete again", repo_->SoftDeleteHeader(ctx_, a_, actor)},
      {"update deleted", repo_->UpdateHeader(ctx_, missing)},
      {"get deleted", Void(repo_->GetRosterByID(ctx_, a_))},
      {"lock unknown", Void(repo_->LockRosterByID(ctx_, kernel::uuidv7::MustNew()))},
  };
  for (const auto& [name, result] : refusals) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_TRUE(result.error().Is(db::ErrNotFound())) << name << ": " << result.error().Message();
  }

  // The hard delete also reaches a roster that is already soft-deleted, and its crew rows go with
  // it.
  ASSERT_TRUE(repo_->HardDeleteHeader(ctx_, a_).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ?", {a_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ?", {a_}), 0);
}

TEST_F(DutyRosterTest, CrewFiltersExactAndLoose) {
  const Id actor = kernel::uuidv7::MustNew();
  // The same person without an account on the second roster of the day.
  Crew(b_, "other_person", Id(), "Max Muster", "max@x.test", 7 * 3600);
  // Equal in every compared field to the row stored in SetUp, so the exact check finds it. The
  // cases below start from this match.
  auto same = CrewRecord(a_, "other_person", Id(), "Max Muster", "max@x.test", 7 * 3600);
  auto exists = repo_->CrewExists(ctx_, same);
  ASSERT_TRUE(exists.has_value()) << exists.error().Message();
  EXPECT_TRUE(*exists);
  // Each case changes one field of a fresh copy, so a match that survives points to exactly the
  // field the check ignores. The exact check treats an empty field as a value to compare, not as a
  // wildcard.
  for (auto change : std::vector<std::function<void(roster::DutyRosterCrew&)>>{
           [](auto& c) { c.email = ""; },                       // the empty text only matches the empty text
           [&](auto& c) { c.user_id = doctor_; },               // a user where the row has none
           [](auto& c) { c.date_start = Day(10); },             // a date where the row has none
           [](auto& c) { c.shift_start = std::chrono::hours(8); },
           [](auto& c) { c.crew_type = "additional"; }}) {
    auto other = same;
    change(other);
    auto found = repo_->CrewExists(ctx_, other);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(*found);
  }

  // Loose: the name alone finds the person on both rosters.
  roster::DutyRosterCrew filter;
  filter.role_code = "other_person";
  filter.crew_type = " ";
  filter.name_label = "Max Muster";
  // The filter names neither email, phone nor shift, and both rows are found in spite of their
  // values there. In the loose match a field that is not set does not narrow the result.
  auto matched = repo_->MatchCrewByFilter(ctx_, {a_, b_}, filter);
  ASSERT_TRUE(matched.has_value()) << matched.error().Message();
  ASSERT_EQ(matched->size(), 2u);
  EXPECT_EQ((*matched)[0].name, "Max Muster");
  // A shift that is set does count: 08:00 against the stored 07:00 leaves no match.
  filter.shift_start = std::chrono::hours(8);
  auto narrowed = repo_->MatchCrewByFilter(ctx_, {a_, b_}, filter);
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_TRUE(narrowed->empty());
  roster::DutyRosterCrew by_user;
  by_user.role_code = "doctor";
  by_user.user_id = doctor_;
  by_user.name_label = "Someone Else";  // the user decides
  auto doctor = repo_->MatchCrewByFilter(ctx_, {a_, b_}, by_user);
  ASSERT_TRUE(doctor.has_value());
  ASSERT_EQ(doctor->size(), 1u);
  EXPECT_EQ((*doctor)[0].id, account_crew_);
  EXPECT_EQ((*doctor)[0].name, "Anna Berg");
  TakeStatements();
  // No rosters means no match, and the answer is given without asking the server.
  auto none = repo_->MatchCrewByFilter(ctx_, {}, by_user);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(TakeStatements().empty());

  // Soft deletes.
  ASSERT_TRUE(repo_->SoftDeleteCrewForDate(ctx_, hems_, Afternoon(10), same, actor).has_value());
  // The record names roster a_, but the delete goes by base and day, so the same person is removed
  // from b_ as well. The next count confirms it with two rows marked by the actor.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE name_label = 'Max Muster' AND deleted_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE name_label = 'Max Muster' AND deleted_by = ? AND "
                  "updated_by = ?",
                  {actor, actor}),
            2);
  // An empty user id must not be read as any user: the doctor's row has the same role and type and
  // has to stay. The empty list of rows in the next call must not delete anything either.
  ASSERT_TRUE(repo_->SoftDeleteCrewByUser(ctx_, a_, "doctor", "main", Id(), actor).has_value());
  ASSERT_TRUE(repo_->SoftDeleteCrewRows(ctx_, {}, actor).has_value());
  auto live = repo_->ListActiveCrewsByRosterID(ctx_, a_);
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].id, account_crew_);
  ASSERT_TRUE(repo_->SoftDeleteCrewByUser(ctx_, a_, "doctor", "main", doctor_, actor).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ? AND deleted_at IS NULL", {a_}), 0);

  // Two live rows equal in every key column (a NULL date would make them
  // distinct) clash with the server's own error.
  auto again = CrewRecord(a_, "doctor", doctor_, "", "", 0);
  again.date_start = again.date_end = Day(10);
  ASSERT_TRUE(repo_->InsertCrew(ctx_, again).has_value());
  auto twin = again;
  // The first insert wrote its id into the record and the copy has it too. Clearing it makes the
  // clash come from the key columns and not from the repeated id.
  twin.id = Id();
  auto clash = repo_->InsertCrew(ctx_, twin);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(clash.error()), 1062u);
  ASSERT_TRUE(repo_->SoftDeleteCrewsByRosterID(ctx_, a_, actor).has_value());
  // The roster now has only soft-deleted crews, and the hard delete removes those too. The count
  // below has no filter on deleted_at for that reason.
  ASSERT_TRUE(repo_->HardDeleteCrewsByRosterID(ctx_, a_).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ?", {a_}), 0);
}

TEST_F(DutyRosterTest, InTxRollsBackEveryStatementAndJoinsACarriedTransaction) {
  const kernel::Error boom("boom");
  auto failed = repo_->InTx(ctx_, [&](const kernel::Context& tx, TxRepository& r) -> kernel::Result<void> {
    roster::DutyRoster roster;
    roster.base_id = hems2_;
    roster.duty_date = Day(20);
    // Three kinds of writes are made before the failure: a new header, a new crew and a soft
    // delete of existing rows. The counts below check that each one is undone.
    if (auto c = r.CreateHeader(tx, roster); !c) return c;
    auto crew = CrewRecord(roster.id, "pilot", Id(), "P", "", 0);
    if (auto c = r.InsertCrew(tx, crew); !c) return c;
    if (auto d = r.SoftDeleteCrewsByRosterID(tx, a_, Id()); !d) return d;
    // Returning an error is what makes InTx roll back. The same error reaches the caller, so its
    // text can be compared afterwards.
    return std::unexpected(boom);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE base_id = ?", {hems2_}), 0);
  // Both crews from SetUp are live again, so the soft delete did not outlast the transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ? AND deleted_at IS NULL", {a_}), 2);

  // Inside an outer transaction InTx joins it: the outer failure undoes it.
  auto outer = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    // The context handed in carries the outer transaction. The inner call succeeds but must not
    // commit by itself, or the error returned after it would come too late to undo the delete.
    auto inner = repo_->InTx(tx, [&](const kernel::Context& itx, TxRepository& r) -> kernel::Result<void> {
      return r.SoftDeleteHeader(itx, b_, Id());
    });
    if (!inner) return inner;
    return std::unexpected(boom);
  });
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ? AND deleted_at IS NULL", {b_}), 1);
}

TEST_F(DutyRosterTest, ASecondLockOfARosterWaitsUntilTheFirstCommits) {
  const Id writer = kernel::uuidv7::MustNew();
  // The two promises fix the order of events: locked tells the test that the first transaction
  // holds the row, and release lets that transaction go on. Without them either thread could take
  // the lock first.
  std::promise<void> locked;
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    return repo_->InTx(ctx_, [&](const kernel::Context& tx, TxRepository& r) -> kernel::Result<void> {
      auto roster = r.LockRosterByID(tx, a_);
      if (!roster) return std::unexpected(roster.error());
      locked.set_value();
      release.get_future().wait();
      // A new id that no other write uses. When the second transaction reads it, it must have seen
      // the row as the first one committed it, and not as it was when the wait began.
      roster->updated_by = writer;
      return r.UpdateHeader(tx, *roster);
    });
  });
  // The second transaction starts only after this, so it is certain to be the one that waits.
  locked.get_future().wait();
  // Written by the second thread and read by the test while that thread is still running, hence
  // atomic.
  std::atomic<bool> second_has_lock = false;
  auto second = std::async(std::launch::async, [&] {
    return repo_->InTx(ctx_, [&](const kernel::Context& tx, TxRepository& r) -> kernel::Result<void> {
      auto roster = r.LockRosterByID(tx, a_);
      if (!roster) return std::unexpected(roster.error());
      second_has_lock = true;
      // What the first transaction committed is what the lock reads.
      EXPECT_EQ(roster->updated_by, writer);
      return {};
    });
  });
  // The second transaction waits on the row lock, whatever time it is given.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(second_has_lock);
  release.set_value();
  // The first result is collected before the second, since the second transaction can go on only
  // once the first has ended and given up its lock.
  auto one = first.get();
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  auto two = second.get();
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_TRUE(second_has_lock);
}

}  // namespace
