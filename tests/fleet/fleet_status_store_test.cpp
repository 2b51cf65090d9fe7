// The fleet status store on a real database: sheets with their schedules
// and links, the replacing update, marking serviced into the log under the
// sheet's lock, the newest live sheet per helicopter, the history, the hex
// filter, the flight figures over the chain with and without the optional
// tables, the schedule display order, and the helicopter "mcf" status
// filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fleet/status/fleet_status_handler.hpp"
#include "fleet_status_fixture.hpp"
#include "kernel/text.hpp"
#include "support/order_plans.hpp"

namespace {

namespace db = core::db;
using fleet::FleetStatus;
using fleet::Helicopter;
using fleet::MaintenanceSchedule;
using fleet::MaintenanceScheduleAttributes;
using fleettest::FleetStatusTest;
using fleettest::FlightRow;
using kernel::Id;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Keeps the vector's order, so an ElementsAre on the result checks the order the rows were loaded
// in as well as their types.
std::vector<std::string> Types(const std::vector<MaintenanceSchedule>& rows) {
  std::vector<std::string> out;
  for (const auto& s : rows) out.push_back(s.inspection_type);
  return out;
}

// Checks the sheet as read back by its id, not the object handed to the store, so each expectation
// below is about what reached the database.
TEST_F(FleetStatusTest, CreateWritesTheRowItsSchedulesAndItsLinkInOneGo) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const Id attachment = Attachment("manual.pdf");
  FleetStatus fs = Sheet(h, {"ENG1", "A/F"}, false, {attachment});
  EXPECT_FALSE(fs.id.Empty());
  const FleetStatus got = Load(fs.id);
  EXPECT_EQ(got.status, "active");
  EXPECT_FALSE(got.serviced_at.has_value());
  ASSERT_TRUE(got.helicopter.has_value());
  EXPECT_EQ(got.helicopter->designation, "Christoph 1");
  EXPECT_THAT(Types(got.maintenance_schedules), ElementsAre("ENG1", "A/F"));  // creation order
  for (const auto& s : got.maintenance_schedules) {
    EXPECT_EQ(s.fleet_status_id, fs.id);
    // The version of a UUID sits in the upper four bits of byte 6, so a byte such as 0x7A shifted
    // right by 4 gives 7.
    EXPECT_EQ(s.id.Data()[6] >> 4, 7);  // UUIDv7
  }
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].file_attachment_id, attachment);
  ASSERT_TRUE(got.files[0].attachment.has_value());
  EXPECT_EQ(got.files[0].attachment->id, attachment);
}

// An update takes the lists on the object as the whole truth: schedules left out of it are removed
// and links still on it are kept. The second half shows that a refused update changes nothing.
TEST_F(FleetStatusTest, UpdateReplacesTheListsAndAnUnknownHelicopterFailsWithTheForeignKey) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const Id attachment = Attachment("manual.pdf");
  // Loaded again after creation so that fs carries the stored link row. Its id is compared after
  // the update to show that the link was kept.
  FleetStatus fs = Load(Sheet(h, {"A/F", "ENG1", "MAIN1"}, false, {attachment}).id);
  // Three schedules become one. The count over the whole table below is 1 and not 4, so the old
  // rows are really deleted and not just missing from the loaded sheet.
  fs.maintenance_schedules = {{.inspection_type = "ENG2", .type = "100 h", .due = "12.03."}};
  fs.mcf = true;
  ASSERT_TRUE(fleet_repo_->Update(ctx_, fs).has_value());
  const FleetStatus got = Load(fs.id);
  EXPECT_THAT(Types(got.maintenance_schedules), ElementsAre("ENG2"));
  EXPECT_EQ(got.maintenance_schedules[0].due, "12.03.");
  EXPECT_TRUE(got.mcf);
  ASSERT_EQ(got.files.size(), 1u);  // written back unchanged
  EXPECT_EQ(got.files[0].id, fs.files[0].id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM maintenance_schedules"), 1);

  // The copy is valid except for a helicopter id that no row has. MariaDB and MySQL answer a
  // missing parent row with error 1452, and the store has to pass that number through.
  FleetStatus bad = got;
  bad.helicopter_id = kernel::uuidv7::MustNew();
  auto refused = fleet_repo_->Update(ctx_, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(kernel::DatabaseErrorNumber(refused.error()), 1452u);
  EXPECT_THAT(Types(Load(fs.id).maintenance_schedules), ElementsAre("ENG2"));  // rolled back
}

// Marking a sheet serviced turns each of its schedules into one log row and empties the sheet's
// list, while the attachment links stay where they are.
TEST_F(FleetStatusTest, MarkServicedMovesTheSchedulesIntoTheLogAndKeepsTheLinks) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const Id actor = kernel::uuidv7::MustNew();
  FleetStatus fs = Sheet(h, {"A/F", "ENG1", "X1"}, false, {Attachment("a.pdf")});
  // A time in the past tells the time handed in apart from the moment of the call. The comparisons
  // below are exact, so the value has to survive the round trip through the column without
  // rounding.
  const auto at = db::NowUTC() - std::chrono::hours(2);
  ASSERT_TRUE(fleet_repo_->MarkServiced(ctx_, fs.id, at, actor).has_value());
  FleetStatus got = Load(fs.id);
  EXPECT_EQ(got.status, "serviced");
  EXPECT_EQ(got.serviced_at, at);
  EXPECT_TRUE(got.maintenance_schedules.empty());
  EXPECT_EQ(got.files.size(), 1u);
  // A limit of 0 does not mean no rows: the loop below has to see all three.
  auto history = fleet_repo_->ListServiceHistoryByHelicopterID(ctx_, h.id, 0, 0);
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  ASSERT_EQ(history->total, 3);
  std::vector<std::string> types;
  for (const auto& log : history->rows) {
    EXPECT_EQ(log.serviced_at, at);
    EXPECT_EQ(log.created_by, actor);
    EXPECT_EQ(log.fleet_status_id, fs.id);
    types.push_back(log.inspection_type);
  }
  // The three rows share one serviced_at, so their order among themselves is left open here.
  EXPECT_THAT(types, UnorderedElementsAre("A/F", "ENG1", "X1"));

  // Without schedules: marked again, no log rows.
  const auto later = db::NowUTC();
  // A second marking moves serviced_at forward but has no schedules left to copy, so the log stays
  // at the three rows of the first.
  ASSERT_TRUE(fleet_repo_->MarkServiced(ctx_, fs.id, later, actor).has_value());
  EXPECT_EQ(Load(fs.id).serviced_at, later);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_status_service_logs"), 3);

  // An id without a sheet is an error here, unlike Delete, which accepts an unknown id silently.
  auto unknown = fleet_repo_->MarkServiced(ctx_, kernel::uuidv7::MustNew(), later, actor);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(db::ErrNotFound()));
}

// Covers both rules for choosing a sheet, the creation time and then the id, and the ids a caller
// may pass without harm: repeated, empty, or of a helicopter without a sheet.
TEST_F(FleetStatusTest, LatestIsTheNewestLiveSheetAndTheLargerIdWithinOneMillisecond) {
  const Helicopter a = Make("A", "D-HAAA"), b = Make("B", "D-HBBB"), none = Make("C", "D-HCCC");
  FleetStatus first = Sheet(a, {"ENG1"}), second = Sheet(a, {}, true);
  // Both of one millisecond: the larger id wins.
  Exec("UPDATE fleet_statuses SET created_at = ? WHERE helicopter_id = ?", {db::NowUTC(), a.id});
  // Which of the two ids is larger is worked out here and not assumed from the order of creation,
  // since both may come from the same millisecond.
  const Id larger = std::max(first.id, second.id);
  const FleetStatus older = Sheet(b, {"A/F"});
  const FleetStatus newer = Sheet(b, {"MAIN1"});
  // Pushes the older sheet a full day back, so the order of b's two sheets does not hang on how
  // fast the test runs. The newer one would win if its deletion were ignored.
  Exec("UPDATE fleet_statuses SET created_at = created_at - INTERVAL 1 DAY WHERE id = ?", {older.id});
  ASSERT_TRUE(fleet_repo_->Delete(ctx_, newer.id, {}).has_value());  // b falls back to the older one

  // Empties the list of recorded statements, so the count after the lookup covers the lookup
  // alone.
  TakeStatements();
  // Five ids go in and two sheets come out: a is named twice but has one entry, none has no sheet
  // and so no entry, and the empty id is passed over.
  auto latest = fleet_repo_->LatestByHelicopterIDs(ctx_, {a.id, b.id, none.id, a.id, Id()});
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  // The number stays at four for several helicopters because each kind of row is read for all
  // sheets together, not sheet by sheet.
  EXPECT_EQ(TakeStatements().size(), 4u);  // the sheets, helicopters, schedules, links
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ(latest->at(fleet::FleetStatusKey(a.id)).id, larger);
  const FleetStatus& of_b = latest->at(fleet::FleetStatusKey(b.id));
  EXPECT_EQ(of_b.id, older.id);
  EXPECT_THAT(Types(of_b.maintenance_schedules), ElementsAre("A/F"));
  ASSERT_TRUE(of_b.helicopter.has_value());
  EXPECT_EQ(of_b.helicopter->designation, "B");

  // With nothing but empty ids left there is nothing to look up, and the store answers with an
  // empty map without touching the database.
  auto empty = fleet_repo_->LatestByHelicopterIDs(ctx_, {Id(), Id()});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(TakeStatements().empty());
}

// However many sheets the page's helicopters have, their newest is read off
// the index, one row each, not by a sort of all their sheets.
TEST_F(FleetStatusTest, TheNewestSheetsAreReadOffTheIndex) {
  const Helicopter a = Make("A", "D-HAAA"), b = Make("B", "D-HBBB");
  Sheet(a);
  // Recording starts after the sheet is created, so the first recorded statement is the one that
  // looks up the newest sheets. The check on the table name below guards that assumption.
  StartRecording();
  ASSERT_TRUE(fleet_repo_->LatestByHelicopterIDs(ctx_, {a.id, b.id}).has_value());
  const auto recorded = TakeRecorded();
  ASSERT_FALSE(recorded.empty());
  const Recorded& sheets = recorded.front();
  ASSERT_NE(sheets.sql.find("`fleet_statuses`"), std::string::npos) << sheets.sql;
  // EXPLAIN takes the statement without a leading SET STATEMENT ... FOR.
  std::string sql = sheets.sql;
  // The text searched for is five characters long, so adding 5 lands on the statement itself:
  // \"SET STATEMENT a=1 FOR SELECT ...\" becomes \"SELECT ...\".
  if (sql.starts_with("SET STATEMENT ")) sql = sql.substr(sql.find(" FOR ") + 5);
  // The table is filled before the plan is taken, because on a table with a single row the
  // optimizer may choose a scan that says nothing about a large one.
  testplans::FillTable(*pool_, ctx_, "fleet_statuses", testplans::kFilledRows, {a.id, b.id});
  // A fatal assertion inside a helper only leaves that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  const auto plan = testplans::Plan(*pool_, ctx_, sql, sheets.params);
  ASSERT_FALSE(plan.empty());
  // Each sorting step is added as its own failure, so one run shows them all together with the
  // statement.
  for (const auto& step : testplans::SortedScans(plan)) ADD_FAILURE() << step.Describe() << "\n" << sql;
}

TEST_F(FleetStatusTest, DeleteIsSoftAndTheHistoryOfADeletedSheetStays) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  FleetStatus fs = Sheet(h, {"A/F", "ENG1"});
  // Serviced an hour before the next sheet, which fixes the order of the history: MAIN2 first,
  // then the two rows of this sheet.
  ASSERT_TRUE(fleet_repo_->MarkServiced(ctx_, fs.id, db::NowUTC() - std::chrono::hours(1), {}).has_value());
  FleetStatus next = Sheet(h, {"MAIN2"});
  ASSERT_TRUE(fleet_repo_->MarkServiced(ctx_, next.id, db::NowUTC(), {}).has_value());
  ASSERT_TRUE(fleet_repo_->Delete(ctx_, fs.id, pilot_).has_value());
  ASSERT_TRUE(fleet_repo_->Delete(ctx_, kernel::uuidv7::MustNew(), pilot_).has_value());  // unknown: no error
  // A deleted sheet reads as a success holding no value, not as an error, so both levels are
  // checked.
  auto gone = fleet_repo_->GetByID(ctx_, fs.id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // The row is still in the table and names who deleted it. A count of 1 also shows that deleting
  // the unknown id marked no other sheet.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_statuses WHERE deleted_by = ?", {pilot_}), 1);

  // The total counts all three log rows whatever the page holds: two rows at offset 0 here, and
  // the remaining one at offset 2 below.
  auto history = fleet_repo_->ListServiceHistoryByHelicopterID(ctx_, h.id, 2, 0);
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  EXPECT_EQ(history->total, 3);
  ASSERT_EQ(history->rows.size(), 2u);
  EXPECT_EQ(history->rows[0].inspection_type, "MAIN2");  // newest serviced_at first
  ASSERT_TRUE(history->rows[0].helicopter.has_value());
  auto rest = fleet_repo_->ListServiceHistoryByHelicopterID(ctx_, h.id, 2, 2);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->rows.size(), 1u);
  // Only the sheet is checked, as A/F and ENG1 were logged with the same time and either may come
  // last.
  EXPECT_EQ(rest->rows[0].fleet_status_id, fs.id);
}

// The search text is compared with the plain hex digits of the sheet's id and of its helicopter's
// id. Spaces around it and upper case make no difference.
TEST_F(FleetStatusTest, TheListFilterMatchesHexDigitsOfIdsNotCanonicalTexts) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const FleetStatus fs = Sheet(h);
  Sheet(Make("Other", "D-HOTH"));
  std::string hex = fs.id.ToString();
  std::erase(hex, '-');
  // Takes the last 12 of the 32 digits. The first 12 of a UUIDv7 are its time in milliseconds,
  // which sheets created close together can share, so they would not single out one sheet.
  const std::string upper = kernel::text::ToUpperASCII(hex.substr(20));
  auto by_hex = fleet_service_->List(ctx_, "  " + upper + " ", "", 0, 0);
  ASSERT_TRUE(by_hex.has_value()) << by_hex.error().Message();
  ASSERT_EQ(by_hex->total, 1);
  EXPECT_EQ(by_hex->rows[0].id, fs.id);
  std::string helicopter_hex = h.id.ToString();
  std::erase(helicopter_hex, '-');
  auto by_helicopter = fleet_service_->List(ctx_, helicopter_hex, "-created_at", 0, 0);
  ASSERT_TRUE(by_helicopter.has_value());
  EXPECT_EQ(by_helicopter->total, 1);
  // The canonical text contains hyphens, which never occur among hex digits, so even the full id
  // of an existing sheet finds nothing.
  auto by_uuid = fleet_service_->List(ctx_, fs.id.ToString(), "", 0, 0);
  ASSERT_TRUE(by_uuid.has_value());
  EXPECT_EQ(by_uuid->total, 0);
  // The page holds a single row while the total still counts both sheets.
  auto all = fleet_service_->List(ctx_, "", "created_at", 1, 1);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->total, 2);
  EXPECT_EQ(all->rows.size(), 1u);
}

// ---- the flight figures ----

TEST_F(FleetStatusTest, TheSummaryAddsTheLiveChainOfTheHelicopter) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const Helicopter other = Make("Other", "D-HOTH");
  // The two live flights give 3600 + 1800 = 5400 seconds, 2 + 3 = 5 landings and 1 + 2 = 3 brake
  // cycles. The peak is a maximum and not a sum: 90.5 against 0 stays 90.5.
  Flight(h, {.seconds = 3600, .landings = 2, .max_n1 = 90.5, .max_n2 = 0, .rotor_brake = 1, .hook_releases = 0});
  Flight(h, {.seconds = 1800, .landings = 3, .max_n1 = 0, .max_n2 = 0, .rotor_brake = 2});
  Flight(other, {.seconds = 7200, .landings = 9});
  for (FlightRow deleted :
       {FlightRow{.data_deleted = true}, FlightRow{.mission_deleted = true}, FlightRow{.flight_deleted = true},
        FlightRow{.takeover_deleted = true}, FlightRow{.reserve_deleted = true}}) {
    // Each of these flights has one deleted link of the chain. The figures are far larger than the
    // live ones, and the N2 of 99 would give a peak where none is expected, so a single missed
    // deletion check shows up.
    deleted.seconds = 100'000;
    deleted.landings = 50;
    deleted.max_n2 = 99;
    Flight(h, deleted);
  }
  auto stats = fleet_repo_->GetSummaryStatsByHelicopterID(ctx_, h.id);
  ASSERT_TRUE(stats.has_value()) << stats.error().Message();
  EXPECT_EQ(stats->FlightCount, 2);
  // The LL makes the product 64 bits wide: 5,400,000,000,000 does not fit into 32.
  EXPECT_EQ(stats->TotalDurationNanoseconds, 5400LL * 1'000'000'000);
  EXPECT_EQ(stats->TotalRotorBrakeCycles, 3);
  EXPECT_EQ(stats->TotalHoistRotations, 0);  // no optional tables

  auto summary = fleet_service_->GetSummaryByHelicopterID(ctx_, h.id);
  ASSERT_TRUE(summary.has_value());
  // 5400 seconds divided by 3600 are 1.5 hours, and both engines carry the same hours as the
  // airframe.
  EXPECT_EQ(summary->airframe_hours, 1.5);
  EXPECT_EQ(summary->airframe_cycles, 5.0);
  EXPECT_EQ(summary->engine_1.hours, 1.5);
  EXPECT_EQ(summary->engine_2.hours, 1.5);
  EXPECT_EQ(summary->engine_1.gpc_ng_n1, 90.5);
  EXPECT_FALSE(summary->engine_2.gpc_ng_n1.has_value());
  EXPECT_FALSE(summary->engine_1.ptc_nf_n2.has_value());
  EXPECT_FALSE(summary->engine_2.ptc_nf_n2.has_value());  // peak N2 of 0
  EXPECT_EQ(summary->hook_releases, 0.0);

  // Without any flight the figures are absent, not 0, so a helicopter that never flew can be told
  // from one whose sum is 0.
  auto idle = fleet_service_->GetSummaryByHelicopterID(ctx_, Make("Idle", "D-HIDL").id);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->airframe_hours.has_value());
  EXPECT_FALSE(idle->landings.has_value());

  TakeStatements();
  // An empty id is answered with zero figures before any statement is sent.
  auto no_id = fleet_repo_->GetSummaryStatsByHelicopterID(ctx_, Id());
  ASSERT_TRUE(no_id.has_value());
  EXPECT_EQ(no_id->FlightCount, 0);
  EXPECT_TRUE(TakeStatements().empty());
}

TEST_F(FleetStatusTest, TheOptionalFlightTablesAddTheirRotationsWhenTheyExist) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const Id data = Flight(h, {.seconds = 3600, .landings = 2});
  // The same optional rows are attached to this deleted flight too, so every sum would double if
  // they were added without regard to the chain.
  const Id gone = Flight(h, {.seconds = 3600, .landings = 2, .mission_deleted = true});
  // The fixture's store was built before the tables existed, so its statement leaves them out.
  EXPECT_EQ(fleet_repo_->SummaryStatement().find("heslo_flights"), std::string::npos);
  Exec("CREATE TABLE heslo_flights (id int AUTO_INCREMENT PRIMARY KEY, flight_data_id binary(16), rot bigint NULL)");
  Exec("CREATE TABLE logging_slings (id int AUTO_INCREMENT PRIMARY KEY, flight_data_id binary(16))");
  Exec("CREATE TABLE hec_flights (id int AUTO_INCREMENT PRIMARY KEY, flight_data_id binary(16), hec_cycle bigint)");
  for (const Id& fd : {data, gone}) {
    // The row with NULL must neither turn the sum into NULL nor count as a rotation: 4 and NULL
    // give 4.
    Exec("INSERT INTO heslo_flights (flight_data_id, rot) VALUES (?, 4), (?, NULL)", {fd, fd});
    // This table has no number column, so its rows are counted: three rows are three rotations.
    Exec("INSERT INTO logging_slings (flight_data_id) VALUES (?), (?), (?)", {fd, fd, fd});
    Exec("INSERT INTO hec_flights (flight_data_id, hec_cycle) VALUES (?, 5)", {fd});
  }
  fleet::FleetStatusRepository probed(pool_);  // probes at construction
  auto stats = probed.GetSummaryStatsByHelicopterID(ctx_, h.id);
  ASSERT_TRUE(stats.has_value()) << stats.error().Message();
  // Two heslo_flights rows and three logging_slings rows would make six combinations in a plain
  // join. The count of 1 shows that the optional rows do not multiply the flight or its landings.
  EXPECT_EQ(stats->FlightCount, 1);
  EXPECT_EQ(stats->TotalHoistRotations, 4);
  EXPECT_EQ(stats->TotalLoggingRotations, 3);
  EXPECT_EQ(stats->TotalHecRotations, 5);
  // The cycles are 2 landings plus 4, 3 and 5 rotations, 14 together.
  EXPECT_EQ(fleet::buildFleetStatusSummary(*stats).airframe_cycles, 2.0 + 4 + 3 + 5);
}

// ---- the schedule order ----

TEST(FleetStatusSchedules, StandardTypesFirstThenOthersByFirstAppearance) {
  // Only the type and the task are filled in, which is enough to follow each entry through the
  // sorting.
  const auto entries = [](std::vector<std::pair<std::string, std::string>> in) {
    std::vector<MaintenanceSchedule> out;
    for (auto& [type, task] : in) out.push_back({.inspection_type = type, .type = task});
    return out;
  };
  // Writes an entry as \"type:task\", so a standard type without a schedule shows up as its name
  // with nothing after the colon, such as \"ENG2:\".
  const auto shown = [](const std::vector<MaintenanceScheduleAttributes>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.inspection_type + ":" + s.type);
    return out;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> want;
  };
  // In the first case ENG2 and MAIN1 have no schedule and get an empty entry, and X1 follows the
  // five standard types with x before y. The third shows that case matters, as a/f is not A/F. In
  // the last, Y appeared before X, so both Y entries come ahead of X.
  for (const auto& c : std::vector<Case>{
           {{{"MAIN2", "m"}, {"X1", "x"}, {"A/F", "a"}, {"X1", "y"}, {"ENG1", "e"}},
            {"A/F:a", "ENG1:e", "ENG2:", "MAIN1:", "MAIN2:m", "X1:x", "X1:y"}},
           {{}, {"A/F:", "ENG1:", "ENG2:", "MAIN1:", "MAIN2:"}},
           {{{"a/f", "lower"}, {"A/F", "1"}, {"A/F", "2"}},
            {"A/F:1", "A/F:2", "ENG1:", "ENG2:", "MAIN1:", "MAIN2:", "a/f:lower"}},
           {{{"Y", "1"}, {"X", "2"}, {"Y", "3"}}, {"A/F:", "ENG1:", "ENG2:", "MAIN1:", "MAIN2:", "Y:1", "Y:3", "X:2"}},
       }) {
    EXPECT_EQ(shown(fleet::fleetStatusMaintenanceSchedules(entries(c.in))), c.want);
  }
  // With no schedules at all the first entry is the A/F placeholder, whose other fields are empty
  // strings.
  const auto placeholder = fleet::fleetStatusMaintenanceSchedules({}).front();
  EXPECT_EQ(placeholder, (MaintenanceScheduleAttributes{"A/F", "", "", ""}));
}

// ---- the race ----

TEST_F(FleetStatusTest, MarkServicedRacingAnUpdateLosesNoSchedule) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  // Which side gets the lock first changes from run to run, so several rounds, each on a new
  // sheet, give both orders a chance.
  for (int round = 0; round < 5; ++round) {
    FleetStatus fs = Load(Sheet(h, {"A/F", "ENG1"}).id);
    std::atomic<bool> go{false};
    std::thread updater([&] {
      while (!go) std::this_thread::yield();
      // The copy was loaded before either side started, so the update works from a list that the
      // marking may already have moved to the log.
      FleetStatus changed = fs;
      changed.maintenance_schedules = {{.inspection_type = "MAIN1", .type = "new"},
                                       {.inspection_type = "MAIN2", .type = "new"}};
      EXPECT_TRUE(fleet_repo_->Update(ctx_, changed).has_value());
    });
    go = true;
    EXPECT_TRUE(fleet_repo_->MarkServiced(ctx_, fs.id, db::NowUTC(), {}).has_value());
    // Joined before counting, otherwise the counts could be taken while the update is still under
    // way.
    updater.join();
    // Every schedule either reached the log or is still on the sheet.
    const std::int64_t logged =
        Count("SELECT COUNT(*) FROM fleet_status_service_logs WHERE fleet_status_id = ?", {fs.id});
    const std::int64_t open = Count("SELECT COUNT(*) FROM maintenance_schedules WHERE fleet_status_id = ?", {fs.id});
    // Only the update writes the type 'new', so finding it in the log proves that the update was
    // committed before the marking.
    const std::int64_t new_logged =
        Count("SELECT COUNT(*) FROM fleet_status_service_logs WHERE fleet_status_id = ? AND type = 'new'", {fs.id});
    if (new_logged > 0) {
      EXPECT_EQ(logged, 2) << "round " << round;  // the update came first: its two were logged
      EXPECT_EQ(open, 0);
    } else {
      EXPECT_EQ(logged, 2) << "round " << round;  // the original two were logged, the update's two are open
      EXPECT_EQ(open, 2);
    }
  }
}

// ---- the helicopter status filter ----

TEST_F(FleetStatusTest, TheNewestSheetsMCFFlagDecidesTheHelicopterStatusFilter) {
  // Three helicopters with the same MCF flag but different other states, to show which state wins
  // when several apply.
  const Helicopter flagged = Make("Flagged", "D-HFLG");
  const Helicopter grounded = Make("Grounded", "D-HAOG", true, false);
  const Helicopter booked = Make("Booked", "D-HBKD");
  Book(booked);
  // This one is flagged too, yet it is listed only under aog, so aog goes before mcf.
  Sheet(grounded, {}, true);
  const FleetStatus mcf = Sheet(flagged, {}, true);
  // Booked and flagged: it is listed under mcf and no longer under booked, so mcf goes before
  // booked.
  Sheet(booked, {}, true);
  const auto list = [&](std::string status) {
    auto page = service_->List(ctx_, {.statuses = {std::move(status)}});
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& h : page->rows) out.push_back(h.designation);
    }
    // Sorted here because only the members of each status matter, not the order of the page.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(list("mcf"), ElementsAre("Booked", "Flagged"));
  EXPECT_THAT(list("booked"), ElementsAre());
  EXPECT_THAT(list("available"), ElementsAre());
  EXPECT_THAT(list("aog"), ElementsAre("Grounded"));

  // A newer sheet without MCF clears it.
  Exec("UPDATE fleet_statuses SET created_at = created_at - INTERVAL 1 MINUTE WHERE id = ?", {mcf.id});
  Sheet(flagged);
  EXPECT_THAT(list("mcf"), ElementsAre("Booked"));
  EXPECT_THAT(list("available"), ElementsAre("Flagged"));
}

}  // namespace
