// The duty roster writes on a real server: create with the spreading of
// ranged crews over the other days, update with its replacements and the
// removal of ranged rows no longer covered, the deletes, the rollback of a
// failure in the middle of a spread and two updates spreading in opposite
// orders. Then the base's default shift and the shift defaults of an update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>

#include "kernel/database_error.hpp"
#include "roster/duty_roster_service.hpp"
#include "roster_fixture.hpp"

namespace {

using rostertest::Id;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace db = core::db;
using std::chrono::sys_days;

// Both ends belong to the range: {16, 18} covers the 16th, 17th and 18th. The order of the two is
// not checked here, so a test can also build the reversed {18, 16}.
struct Range {
  unsigned start, end;  // days of March 2026
};

// Each test starts from two bases, two pilots and a doctor. The helpers build the records, run the
// service and count the stored rows by SQL, so the expectations do not lean on the service's own
// reads.
class DutyRosterServiceTest : public rostertest::RosterTest {
 protected:
  // The parent's set-up runs first, because the repository below is built on pool_. Alpha has a
  // default shift and Beta has none; the shift tests at the end of the file rely on that
  // difference.
  void SetUp() override {
    RosterTest::SetUp();
    repo_ = std::make_shared<roster::DutyRosterRepository>(pool_);
    service_ = std::make_unique<roster::DutyRosterService>(repo_);
    base_ = Base({.name = "Alpha", .shift_start = "06:00:00", .shift_end = "21:00:00"});
    other_base_ = Base({.name = "Beta"});
    pilot_ = User("Paul", "Pilot", "+49 1", "Pilot");
    pilot2_ = User("Petra", "Pilot", "+49 2", "");
    doctor_ = User("Dora", "Doc", "+49 3", "Notarzt");
  }

  // Without a range the dates stay unset and the assignment belongs to the roster's own day only.
  // With one, the service copies it to the other days it covers. roster_id is left unset, since
  // the roster may not exist yet.
  roster::DutyRosterCrew Account(const std::string& role, const Id& user, std::optional<Range> range = {}) const {
    roster::DutyRosterCrew c;
    c.role_code = role;
    c.user_id = user;
    if (range) {
      c.date_start = Day(range->start);
      c.date_end = Day(range->end);
    }
    c.created_by = c.updated_by = actor_;
    return c;
  }
  // A person without an account: no user id, so the name and the phone tell one from another. An
  // update with a different phone therefore adds a second row for the same name.
  roster::DutyRosterCrew Other(const std::string& name, const std::string& phone) const {
    roster::DutyRosterCrew c;
    c.role_code = "other_person";
    c.name_label = name;
    c.mobile_phone = phone;
    c.created_by = c.updated_by = actor_;
    return c;
  }

  // The id stays empty, as Create expects to fill it in. Update puts the id of an existing roster
  // into the same header.
  roster::DutyRoster Header(unsigned day) const {
    roster::DutyRoster r;
    r.base_id = base_;
    r.duty_date = Day(day);
    r.created_by = r.updated_by = actor_;
    return r;
  }
  // The crews are taken by value because the service changes the vector it is given. The check is
  // an EXPECT, since an ASSERT cannot be used in a function that returns a value; after a failure
  // the caller gets an empty id.
  Id Create(unsigned day, std::vector<roster::DutyRosterCrew> crews) {
    auto header = Header(day);
    auto done = service_->Create(ctx_, header, crews);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return header.id;
  }
  // The result is handed back unchecked, so that a test can expect a failure. The day has to be
  // passed again even when it does not change, because the header is written as a whole with base
  // and day.
  kernel::Result<void> Update(const Id& id, unsigned day, std::vector<roster::DutyRosterCrew> crews) {
    auto header = Header(day);
    header.id = id;
    return service_->Update(ctx_, header, crews);
  }

  // The live rosters of the base on the day.
  std::vector<Id> RostersOn(unsigned day) {
    auto ids = repo_->FindRosterIDsByBaseDate(ctx_, base_, sys_days(Day(day)));
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<Id>{};
  }
  // The user's live rows on the base's live rosters of the day.
  std::int64_t LiveOn(const Id& user, unsigned day) {
    // The day comes from the roster and not from the crew row. A row with the range 16-18 carries
    // the same two dates on all three rosters, so its own dates could not tell which day holds it.
    return Count(
        "SELECT COUNT(*) FROM duty_roster_crews c JOIN duty_rosters r ON r.id = c.roster_id WHERE c.user_id = ? AND "
        "c.deleted_at IS NULL AND r.deleted_at IS NULL AND r.base_id = ? AND r.duty_date = ?",
        {user, base_, Day(day)});
  }
  Id LiveRowOf(const Id& roster, const Id& user) {
    auto row = pool_->QueryOne(
        ctx_, "SELECT id FROM duty_roster_crews WHERE roster_id = ? AND user_id = ? AND deleted_at IS NULL",
        {roster, user});
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<Id>(0) : Id();
  }
  // The condition is appended behind an AND, so a condition with an OR in it would need its own
  // parentheses. The parameters fill the question marks of the condition alone.
  std::int64_t Live(const std::string& condition, db::Params params) {
    return Count("SELECT COUNT(*) FROM duty_roster_crews WHERE deleted_at IS NULL AND " + condition, std::move(params));
  }

  // Shared with the service. The tests also call it directly where they need a row the service
  // would not write in that form, such as a ranged crew on one roster only.
  std::shared_ptr<roster::DutyRosterRepository> repo_;
  std::unique_ptr<roster::DutyRosterService> service_;
  // The author of the records the helpers build. Tests that check who deleted or edited something
  // make a second id, so that the two cannot be confused.
  const Id actor_ = kernel::uuidv7::MustNew();
  Id base_, other_base_, pilot_, pilot2_, doctor_;
};

TEST_F(DutyRosterServiceTest, CreateSpreadsARangeOverTheOtherDaysOfTheBase) {
  // The 18th has a roster before the spread and the 17th has none, so one call goes through both
  // cases: using a roster that is there and making a new one.
  const Id existing_18 = Create(18, {});
  auto header = Header(16);
  // Three crews on the 16th, but only the pilot has a range. The expected live rows are therefore
  // 3 on the 16th, and 1 each on the 17th and the 18th.
  std::vector crews = {Account("pilot", pilot_, Range{16, 18}), Account("doctor", doctor_), Other("Max", "+49 9")};
  auto done = service_->Create(ctx_, header, crews);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  ASSERT_FALSE(header.id.Empty());
  EXPECT_THAT(RostersOn(16), UnorderedElementsAre(header.id));
  // The crews passed in carry their write form: no shift is 00:00:00.
  EXPECT_EQ(crews[1].shift_start, std::chrono::seconds(0));
  EXPECT_EQ(crews[1].shift_end, std::chrono::seconds(0));
  EXPECT_EQ(Live("roster_id = ?", {header.id}), 3);
  // The same count as the line above, so all three rows hold a zero shift and none holds NULL,
  // which this comparison would not match.
  EXPECT_EQ(Live("roster_id = ? AND shift_start = '00:00:00' AND shift_end = '00:00:00'", {header.id}), 3);

  // The 17th gets a new roster with the record's authors; the 18th's is used.
  const auto on_17 = RostersOn(17);
  // An ASSERT, because on_17[0] is read right after it.
  ASSERT_EQ(on_17.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ? AND created_by = ? AND updated_by = ? AND "
                  "flight_id IS NULL",
                  {on_17[0], actor_, actor_}),
            1);
  EXPECT_THAT(RostersOn(18), UnorderedElementsAre(existing_18));
  for (const auto& [roster, day] : {std::pair{on_17[0], 17}, std::pair{existing_18, 18}}) {
    EXPECT_EQ(Live("roster_id = ?", {roster}), 1) << day;
    // The copies keep the whole range 16-18 instead of being cut to their own day. A later update
    // or delete can recognise them by it as parts of one assignment.
    EXPECT_EQ(Live("roster_id = ? AND user_id = ? AND role_code = 'pilot' AND date_start = ? AND date_end = ?",
                   {roster, pilot_, Day(16), Day(18)}),
              1)
        << day;
  }
  // The days just outside the range get no roster, which guards both ends against being off by
  // one.
  EXPECT_TRUE(RostersOn(15).empty());
  EXPECT_TRUE(RostersOn(19).empty());
}

TEST_F(DutyRosterServiceTest, UpdateWithoutCrewsChangesTheHeaderOnly) {
  const Id id = Create(16, {Account("pilot", pilot_, Range{16, 17}), Account("doctor", doctor_)});
  const Id editor = kernel::uuidv7::MustNew();
  // Built by hand so that base, day and editor all differ from what is stored. created_by stays
  // empty here, and the query below still finds actor_ in it: an update leaves the first author
  // alone.
  roster::DutyRoster header;
  header.id = id;
  header.base_id = other_base_;
  header.duty_date = Day(20);
  header.updated_by = editor;
  std::vector<roster::DutyRosterCrew> none;
  auto done = service_->Update(ctx_, header, none);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ? AND base_id = ? AND duty_date = ? AND updated_by = ? "
                  "AND created_by = ?",
                  {id, other_base_, Day(20), editor, actor_}),
            1);
  // An empty crew list means that the crews are not touched, not that they are all removed. Even
  // the pilot's copy on the 17th at the first base stays, although the roster itself moved to the
  // 20th at the other base.
  EXPECT_EQ(Live("roster_id = ?", {id}), 2);
  EXPECT_EQ(LiveOn(pilot_, 17), 1);
}

TEST_F(DutyRosterServiceTest, UpdateReplacesAnAccountHolderAndAddsOnlyANewOtherPerson) {
  const Id id = Create(16, {Account("doctor", doctor_), Other("Max", "+49 9")});
  const Id old_doctor_row = LiveRowOf(id, doctor_);

  // The same list again. The doctor's row is soft-deleted and stored under a new id, while Max is
  // found as he is and keeps his row, so two rows stay live.
  auto again = Update(id, 16, {Account("doctor", doctor_), Other("Max", "+49 9")});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Live("roster_id = ?", {id}), 2);
  EXPECT_NE(LiveRowOf(id, doctor_), old_doctor_row);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE id = ? AND deleted_at IS NOT NULL AND deleted_by = ?",
                  {old_doctor_row, actor_}),
            1);
  // This count includes soft-deleted rows. It would be 2 if Max had been replaced in the way the
  // doctor was.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ? AND name_label = 'Max'", {id}), 1);

  auto other_phone = Update(id, 16, {Other("Max", "+49 8")});
  ASSERT_TRUE(other_phone.has_value()) << other_phone.error().Message();
  // The new phone makes a second Max and the first one is kept, because a person without an
  // account is added and not replaced.
  EXPECT_EQ(Live("roster_id = ? AND name_label = 'Max'", {id}), 2);
  EXPECT_EQ(Live("roster_id = ? AND user_id = ?", {id, doctor_}), 1);  // not named, stays
}

TEST_F(DutyRosterServiceTest, UpdateRemovesRangedRowsNoLongerCoveredOnEveryDay) {
  // The range starts a day before the roster's own day, so the spread has to go backwards to the
  // 15th as well as forwards to the 17th.
  const Id id = Create(16, {Account("pilot", pilot_, Range{15, 17}), Account("pilot", pilot2_, Range{15, 17}),
                            Account("doctor", doctor_)});
  for (unsigned d : {15u, 16u, 17u}) {
    ASSERT_EQ(LiveOn(pilot_, d), 1) << d;
    ASSERT_EQ(LiveOn(pilot2_, d), 1) << d;
  }
  // The first pilot is left out; the second one's range shrinks to 16-17.
  auto done = Update(id, 16, {Account("doctor", doctor_), Account("pilot", pilot2_, Range{16, 17})});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  for (unsigned d : {15u, 16u, 17u}) EXPECT_EQ(LiveOn(pilot_, d), 0) << d;
  EXPECT_EQ(LiveOn(pilot2_, 15), 0);
  for (unsigned d : {16u, 17u}) EXPECT_EQ(LiveOn(pilot2_, d), 1) << d;
  // Exactly two rows carry the new range, one on the 16th and one on the 17th. With one live row
  // on each of these days, no row with the old range 15-17 is left beside them.
  EXPECT_EQ(Live("user_id = ? AND date_start = ? AND date_end = ?", {pilot2_, Day(16), Day(17)}), 2);
  EXPECT_EQ(Live("user_id = ?", {doctor_}), 1);
}

TEST_F(DutyRosterServiceTest, ARangedAssignmentSentAgainOrReAddedIsStored) {
  const Id id = Create(16, {Account("pilot", pilot_, Range{16, 18})});
  for (int round = 0; round < 2; ++round) {
    // The stored rows have the same user, role and dates as the new ones. Two live rows with the
    // same key clash, so the old ones must be soft-deleted before the new ones go in.
    auto same = Update(id, 16, {Account("pilot", pilot_, Range{16, 18})});
    ASSERT_TRUE(same.has_value()) << round << ": " << same.error().Message();
  }
  for (unsigned d : {16u, 17u, 18u}) EXPECT_EQ(LiveOn(pilot_, d), 1) << d;
  // Two rounds over three days replace 2 x 3 = 6 rows. They stay in the table as soft-deleted
  // ones.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE user_id = ? AND deleted_at IS NOT NULL", {pilot_}), 6);

  auto removed = Update(id, 16, {Account("doctor", doctor_)});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  for (unsigned d : {16u, 17u, 18u}) EXPECT_EQ(LiveOn(pilot_, d), 0) << d;
  // Adding the pilot back finds his earlier rows soft-deleted under the same key on all three
  // days. They must not stand in the way of the new ones.
  auto back = Update(id, 16, {Account("pilot", pilot_, Range{16, 18})});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  for (unsigned d : {16u, 17u, 18u}) EXPECT_EQ(LiveOn(pilot_, d), 1) << d;
}

TEST_F(DutyRosterServiceTest, ARangeEndingBeforeItStartsIsRefusedByTheDatabase) {
  auto header = Header(16);
  // A valid crew travels with the reversed range, so the empty tables below show that the good row
  // and the header are dropped together with the bad one.
  std::vector crews = {Account("doctor", doctor_), Account("pilot", pilot_, Range{18, 16})};
  auto done = service_->Create(ctx_, header, crews);
  ASSERT_FALSE(done.has_value());
  // The error has to carry a database error number, which shows that the refusal came from the
  // server's own rule and was passed on unchanged. Either of the two numbers is accepted.
  EXPECT_THAT(kernel::DatabaseErrorNumber(done.error()), ::testing::AnyOf(3819u, 4025u));
  // A caller that reuses the header after the failure does not hold the id of a roster that was
  // rolled back.
  EXPECT_TRUE(header.id.Empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews"), 0);
}

TEST_F(DutyRosterServiceTest, DeleteCrewsRemovesMatchesOnEveryRosterOfTheDaysOnce) {
  const Id id = Create(16, {Account("pilot", pilot_, Range{16, 18}), Account("doctor", doctor_)});
  // A second roster of the 17th at the base with the same assignment.
  roster::DutyRoster second = Header(17);
  std::vector<roster::DutyRosterCrew> none;
  // The spread has already made one roster for the 17th, so this one gives the day two. The copy
  // is then inserted through the repository, because creating it through the service would spread
  // it again.
  ASSERT_TRUE(service_->Create(ctx_, second, none).has_value());
  auto copy = Account("pilot", pilot_, Range{16, 18});
  copy.roster_id = second.id;
  // The direct insert goes past the service, which writes a crew without a shift as zero. The copy
  // gets the same values by hand to match the rows of the spread.
  copy.shift_start = copy.shift_end = std::chrono::seconds(0);
  ASSERT_TRUE(repo_->InsertCrew(ctx_, copy).has_value());

  const Id remover = kernel::uuidv7::MustNew();
  std::vector<roster::DutyRosterCrew> nothing;
  auto empty = service_->DeleteCrews(ctx_, Id(), nothing, remover);  // no filters: not even the roster is read
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The user is right but the role is not. Both have to match, and a filter that finds nothing
  // gives an empty list, not an error.
  std::vector misses = {Account("rescuer", doctor_)};
  auto missed = service_->DeleteCrews(ctx_, id, misses, remover);
  ASSERT_TRUE(missed.has_value()) << missed.error().Message();
  EXPECT_TRUE(missed->empty());

  // Overlapping filters: the range and the roster's own day.
  std::vector filters = {Account("pilot", pilot_, Range{16, 18}), Account("pilot", pilot_)};
  // The range alone matches four rows: one on the 16th, two on the 17th and one on the 18th. The
  // second filter meets the row of the 16th again, and it must not be returned twice.
  auto removed = service_->DeleteCrews(ctx_, id, filters, remover);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  ASSERT_EQ(removed->size(), 4u);
  std::set<Id> ids;
  for (const auto& row : *removed) {
    ids.insert(row.id);
    EXPECT_EQ(row.user_id, pilot_);
    EXPECT_EQ(row.name, "Paul Pilot");
    EXPECT_EQ(row.date_start, Day(16));
  }
  // Four different ids in four rows: no row is listed twice in place of another one.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE user_id = ? AND deleted_by = ? AND updated_by = ?",
                  {pilot_, remover, remover}),
            4);
  EXPECT_EQ(Live("user_id = ?", {doctor_}), 1);

  std::vector one = {Account("doctor", doctor_)};
  // With a filter to apply the roster is looked up, so an unknown id is an error here, while the
  // call without filters above succeeded even with an empty id.
  auto unknown = service_->DeleteCrews(ctx_, kernel::uuidv7::MustNew(), one, remover);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(db::ErrNotFound()));
}

TEST_F(DutyRosterServiceTest, DeleteKeepsOtherDaysAndHardDeleteRemovesForGood) {
  const Id id = Create(16, {Account("pilot", pilot_, Range{16, 17})});
  // at() throws when the spread made no roster for the 17th, which ends the test here instead of
  // reading past the end.
  const Id on_17 = RostersOn(17).at(0);
  const Id remover = kernel::uuidv7::MustNew();

  auto unknown = service_->Delete(ctx_, kernel::uuidv7::MustNew(), remover);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(db::ErrNotFound()));
  auto updated = Update(kernel::uuidv7::MustNew(), 16, {Account("doctor", doctor_)});
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().Is(db::ErrNotFound()));

  ASSERT_TRUE(service_->Delete(ctx_, id, remover).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ? AND deleted_at IS NOT NULL AND deleted_by = ? AND "
                  "updated_by = ?",
                  {id, remover, remover}),
            1);
  EXPECT_EQ(Live("roster_id = ?", {id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ? AND deleted_by = ?", {id, remover}), 1);
  // The copy on the 17th belongs to a roster of its own. Deleting the roster it was spread from
  // does not reach it.
  EXPECT_EQ(LiveOn(pilot_, 17), 1);
  // Only a live roster can be deleted, so a repeated delete reports not found and does not
  // overwrite who deleted it first.
  auto twice = service_->Delete(ctx_, id, remover);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(db::ErrNotFound()));
  // Even without crews the header has to match a live roster; a deleted one is not brought back by
  // an update.
  auto deleted = Update(id, 16, {});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().Is(db::ErrNotFound()));

  // Unlike the soft delete, a hard delete of an unknown id is no error: there is nothing to remove
  // and the wanted state already holds.
  ASSERT_TRUE(service_->HardDelete(ctx_, kernel::uuidv7::MustNew()).has_value());
  ASSERT_TRUE(service_->HardDelete(ctx_, on_17).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ?", {on_17}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE roster_id = ?", {on_17}), 0);
  ASSERT_TRUE(service_->HardDelete(ctx_, id).has_value());  // a soft-deleted roster too
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters"), 0);
}

TEST_F(DutyRosterServiceTest, AFailureInTheMiddleOfASpreadLeavesNothing) {
  const Id id = Create(16, {Account("doctor", doctor_)});
  // The trigger reads the day from the roster of the new crew row. The roster of the 18th must
  // therefore already be inserted when the failure comes, and the rollback has to take it away
  // again.
  Sql("CREATE TRIGGER refuse_18th BEFORE INSERT ON duty_roster_crews FOR EACH ROW BEGIN IF (SELECT duty_date FROM "
      "duty_rosters WHERE id = NEW.roster_id) = '2026-03-18' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
      "'refused'; END IF; END");

  auto header = Header(15);
  // The 18th lies inside the range with covered days on both sides of it, so the failure falls
  // among the inserts of a longer spread.
  std::vector crews = {Account("pilot", pilot_, Range{15, 19})};
  auto created = service_->Create(ctx_, header, crews);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(created.error()), 1644u);  // the statement's own error
  EXPECT_TRUE(header.id.Empty());

  // The update starts from a roster that exists. Its header change, Max's row and the spread days
  // must all be undone, and not just the rosters that were newly made.
  auto updated = Update(id, 16, {Account("pilot", pilot_, Range{16, 19}), Other("Max", "")});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(updated.error()), 1644u);

  EXPECT_THAT(RostersOn(16), UnorderedElementsAre(id));
  for (unsigned d : {15u, 17u, 18u, 19u}) EXPECT_TRUE(RostersOn(d).empty()) << d;
  // Soft-deleted rows count here too. The single row is the doctor's from the start, so nothing
  // was replaced or left behind as deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews"), 1);
  EXPECT_EQ(Live("roster_id = ? AND user_id = ?", {id, doctor_}), 1);
}

TEST_F(DutyRosterServiceTest, TwoUpdatesSpreadingInOppositeOrdersBothLandWhole) {
  std::vector<Id> rosters;
  // All four rosters exist beforehand, so the two updates compete for locks on the same rows
  // instead of creating rosters for the days.
  for (unsigned d = 16; d <= 19; ++d) rosters.push_back(Create(d, {}));
  // A slow crew insert lets both take their own roster's lock before either
  // reaches the other's.
  Sql("CREATE TRIGGER slow_crew BEFORE INSERT ON duty_roster_crews FOR EACH ROW SET @slept = SLEEP(0.1)");
  for (int round = 0; round < 3; ++round) {
    std::promise<void> go;
    // A shared future, because both threads wait on the one signal and a plain future has a single
    // owner.
    std::shared_future<void> start = go.get_future().share();
    const auto run = [&](const Id& roster, unsigned day, const Id& user) {
      // The roster, day and user are copied, since the parameters of run are gone by the time the
      // thread uses them. What is captured by reference lives until both get() calls below have
      // returned.
      return std::async(std::launch::async, [&, roster, day, user] {
        start.wait();
        // Each update names only its own pilot. The one that commits last therefore removes the
        // other pilot's ranged rows on all four days, which is what makes a clear winner.
        return Update(roster, day, {Account("pilot", user, Range{16, 19})});
      });
    };
    auto ascending = run(rosters.front(), 16, pilot_);   // locks 16, then 17, 18, 19
    auto descending = run(rosters.back(), 19, pilot2_);  // locks 19, then 16, 17, 18
    go.set_value();
    const auto first = ascending.get();
    const auto second = descending.get();
    // The deadlock's victim runs again once the other has committed: both
    // succeed, and the one that committed last holds every day whole.
    EXPECT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_TRUE(second.has_value()) << second.error().Message();
    // One day is enough to tell the winner. The loop then demands that this pilot holds all four
    // days and the other one none, so a mix of the two spreads fails.
    const Id last = LiveOn(pilot_, 16) == 1 ? pilot_ : pilot2_;
    for (unsigned d = 16; d <= 19; ++d) {
      EXPECT_EQ(LiveOn(last, d), 1) << round << " " << d;
      EXPECT_EQ(LiveOn(last == pilot_ ? pilot2_ : pilot_, d), 0) << round << " " << d;
    }
    for (unsigned d = 16; d <= 19; ++d) EXPECT_EQ(RostersOn(d).size(), 1u) << d;
    Run("DELETE FROM duty_roster_crews");  // each round starts without crews
  }
}

// ---- The base's default shift ----

TEST_F(DutyRosterServiceTest, BaseDefaultShiftRangeByTheShiftRangeRule) {
  // The old text form has blanks around it and no seconds. It is trimmed, split at the dash and
  // filled up to 06:00:00 and 21:00:00.
  const Id legacy = Base({.name = "Gamma", .shift_time = " 06:00-21:00 "});
  // A single time without an end is used for both sides, so the pair is 07:30:00 and 07:30:00.
  const Id start_only = Base({.name = "Delta", .shift_start = "07:30:00"});
  // 25:00 is no time of day. That side comes back empty while the valid 21:00 is kept, so one bad
  // half does not discard the other.
  const Id regular = Base({.name = "Regio", .category = "regular", .shift_time = "25:00-21:00"});
  struct Case {
    Id base;
    std::string type;
    std::string start, end;
  };
  // An empty base id and a base without any shift both give two empty texts and no error. The type
  // selects the category: "base" finds the regular base, and an empty type finds a HEMS one.
  for (const auto& c : std::vector<Case>{{Id(), "hems", "", ""},
                                         {base_, "hems", "06:00:00", "21:00:00"},
                                         {legacy, "", "06:00:00", "21:00:00"},
                                         {start_only, "hems", "07:30:00", "07:30:00"},
                                         {other_base_, "hems", "", ""},
                                         {regular, "base", "", "21:00:00"}}) {
    auto shift = service_->ResolveBaseDefaultShiftRange(ctx_, c.base, c.type);
    ASSERT_TRUE(shift.has_value()) << c.base.ToString() << ": " << shift.error().Message();
    EXPECT_THAT(*shift, Pair(c.start, c.end)) << c.base.ToString();
  }
  // An existing base asked for under the wrong category is as unknown as an id that does not
  // exist.
  for (const auto& [missing, type] : {std::pair{kernel::uuidv7::MustNew(), "hems"}, std::pair{regular, "hems"}}) {
    auto shift = service_->ResolveBaseDefaultShiftRange(ctx_, missing, type);
    ASSERT_FALSE(shift.has_value());
    EXPECT_TRUE(shift.error().Is(db::ErrNotFound()));
  }
}

TEST_F(DutyRosterServiceTest, ShiftDefaultsOfAnUpdateTakeTheBaseForAMissingSide) {
  const Id unknown = kernel::uuidv7::MustNew();
  struct Case {
    Id base;
    std::string start, end;
    std::string want_start, want_end;
  };
  // Both sides set: no lookup, so an unknown base is no error.
  for (const auto& c : std::vector<Case>{{unknown, " 08:00:00 ", "20:00:00 ", "08:00:00", "20:00:00"},
                                         {base_, "08:00:00", " ", "08:00:00", "21:00:00"},
                                         {base_, "", "20:00:00", "06:00:00", "20:00:00"},
                                         {base_, "", "", "06:00:00", "21:00:00"},
                                         {Id(), "", "20:00:00", "", "20:00:00"}}) {
    // Blank text counts as not given: for " 08:00:00" with an end of " " the end is taken from
    // Alpha as 21:00:00. A given side is only trimmed. With an empty base id the open side stays
    // empty.
    auto shift = roster::ResolveDutyRosterShiftDefaultsForUpdate(ctx_, *service_, c.base, "hems", c.start, c.end);
    ASSERT_TRUE(shift.has_value()) << c.start << "|" << c.end << ": " << shift.error().Message();
    EXPECT_THAT(*shift, Pair(c.want_start, c.want_end)) << c.start << "|" << c.end;
  }
  // One open side is enough to need the base, so the unknown id that did no harm in the first case
  // is an error here.
  auto missing = roster::ResolveDutyRosterShiftDefaultsForUpdate(ctx_, *service_, unknown, "hems", "08:00:00", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(db::ErrNotFound()));
}

}  // namespace
