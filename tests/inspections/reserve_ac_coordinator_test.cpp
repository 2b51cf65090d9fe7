// The reserve aircraft coordinator on a real server: creates with their
// ticks and computed status, refusals and failures that leave nothing
// behind, partial updates, and an update racing a delete.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "coordinator_fixture.hpp"

namespace sectionstest {
namespace {

TEST_F(CoordinatorTest, CreateTicksAndComputesStatus) {
  auto ra = Create(h1_.id, Before({{Item(bfi1_), Item(bfi2_)}}), Prepare());
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  EXPECT_EQ(ra->status, "onprogress");  // 2 of 3
  EXPECT_EQ(StoredStatus(ra->id), "onprogress");
  EXPECT_EQ(Ticks(ra->inspection_id), (std::map<Id, bool>{{bfi1_.id, true}, {bfi2_.id, true}}));
  EXPECT_EQ(Count("before_flight_inspections"), 1);
  EXPECT_EQ(Count("flight_prep_checks"), 1);

  // The prepare list [] gives the fpwb file a row that is not done.
  auto second =
      Create(h1_.id, Before({{Item(bfi1_), Item(bfi2_)}}), Prepare(std::vector<FileChecklistItem>{}), Flight());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->status, "onprogress");
  EXPECT_EQ(Ticks(second->inspection_id), (std::map<Id, bool>{{bfi1_.id, true}, {bfi2_.id, true}, {fpwb_.id, false}}));

  auto all = Create(h1_.id, Before({{Item(bfi1_), Item(bfi2_)}}), Prepare({{Item(fpwb_)}}), Flight());
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->status, "approved");

  // A helicopter without bfi and fpwb files: the stage rows make it "onprogress".
  auto bare = Helicopter("Bare");
  auto none = Create(bare.id, Before(), Prepare(), Flight());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->status, "onprogress");
}

TEST_F(CoordinatorTest, RefusedOrFailedCreateLeavesNothing) {
  // The afi file in the before list: written bfi rows are rolled back too.
  EXPECT_EQ(
      CoordinatorOutcomeOf(Create(h1_.id, Before({{Item(bfi1_), Item(afi_)}}), Prepare())),
      (CoordinatorOutcome{422, "Validation error", "helicopter_file_id does not belong to selected helicopter/section",
                          kBeforeListPointer}));
  ExpectNothingStored();

  auto unchecked = Before();
  unchecked.oil_engine_nr1_checked.reset();
  EXPECT_EQ(CoordinatorOutcomeOf(Create(h1_.id, unchecked, Prepare())),
            (CoordinatorOutcome{400, "Create failed", "oil_engine_nr1_checked must be true for this helicopter", ""}));
  ExpectNothingStored();

  EXPECT_EQ(CoordinatorOutcomeOf(Create(h1_.id, Before(), Prepare({{{.helicopter_file_id = "nope"}}}))),
            (CoordinatorOutcome{422, "Validation error", "helicopter_file_id is invalid UUID", kPrepareListPointer}));
  ExpectNothingStored();
}

TEST_F(CoordinatorTest, CreateRefusesBadReferences) {
  const auto taken_ra = Create(h1_.id, Before(), Prepare(), Flight());
  ASSERT_TRUE(taken_ra.has_value());
  const Id takeover = kernel::uuidv7::MustNew();
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO takeover_acs (id, reserve_ac_id) VALUES (?, ?)", {takeover, taken_ra->id})
                  .has_value());
  const Id taken = Flight(takeover);
  const auto before = Count("flight_inspections");
  EXPECT_EQ(CoordinatorOutcomeOf(Create(h1_.id, Before(), Prepare(), taken)),
            (CoordinatorOutcome{422, "Validation error", "flight already has reserve_ac assigned",
                                "/data/attributes/flight_id"}));
  EXPECT_EQ(CoordinatorOutcomeOf(Create(h1_.id, Before(), Prepare(), kernel::uuidv7::MustNew())),
            (CoordinatorOutcome{422, "Validation error", "flight_id does not exist", "/data/attributes/flight_id"}));
  EXPECT_EQ(
      CoordinatorOutcomeOf(Create(kernel::uuidv7::MustNew(), Before(), Prepare())),
      (CoordinatorOutcome{422, "Validation error", "helicopter_id does not exist", "/data/attributes/helicopter_id"}));
  EXPECT_EQ(Count("flight_inspections"), before);
}

TEST_F(CoordinatorTest, UpdateChangesOnlyWhatIsSent) {
  auto ra = Create(h1_.id, Before({{Item(bfi1_), Item(bfi2_)}}), Prepare({{Item(fpwb_)}}));
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  ASSERT_EQ(ra->status, "approved");
  const auto update = [&](inspections::ReserveAcUpdateInput in) {
    in.ID = in.ID.Empty() ? ra->id : in.ID;
    in.ActorUserID = actor_user_;
    return coordinator_->UpdateDetailed(actx_, in);
  };

  // A blank helicopter id is ignored; an empty flight id is refused.
  auto same = update({.AircraftID = "  "});
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(same->aircraft_id, h1_.id);
  EXPECT_EQ(same->status, "approved");
  EXPECT_EQ(CoordinatorOutcomeOf(update({.FlightID = ""})),
            (CoordinatorOutcome{422, "Validation error", "flight_id is invalid UUID", "/data/attributes/flight_id"}));

  // is_done false clears one tick; a file listed done then not done ends not done.
  auto cleared = update({.Inspection = inspections::ReserveAcInspectionUpdateAttributes{
                             .before = Before({{Item(bfi1_, false), Item(bfi2_, true), Item(bfi2_, false)}})}});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Message();
  EXPECT_EQ(Ticks(ra->inspection_id), (std::map<Id, bool>{{bfi1_.id, false}, {bfi2_.id, false}, {fpwb_.id, true}}));
  EXPECT_EQ(cleared->status, "onprogress");

  // A bad id in the prepare list after a valid before part: nothing of it stays.
  auto fuel_before = pool_->QueryOne(ctx_, "SELECT fuel_amount FROM before_flight_inspections", {});
  ASSERT_TRUE(fuel_before.has_value());
  auto changed_before = Before({{Item(bfi1_)}});
  changed_before.fuel_amount = 999;
  EXPECT_EQ(CoordinatorOutcomeOf(
                update({.Inspection =
                            inspections::ReserveAcInspectionUpdateAttributes{
                                .before = changed_before, .prepare = Prepare({{{.helicopter_file_id = "x"}}})}})),
            (CoordinatorOutcome{422, "Validation error", "helicopter_file_id is invalid UUID", kPrepareListPointer}));
  EXPECT_FALSE(Ticks(ra->inspection_id)[bfi1_.id]);
  auto fuel_after = pool_->QueryOne(ctx_, "SELECT fuel_amount FROM before_flight_inspections", {});
  ASSERT_TRUE(fuel_after.has_value());
  EXPECT_EQ(fuel_after->Get<double>(0), fuel_before->Get<double>(0));

  // Moving to another helicopter counts its files.
  auto other = Helicopter("Other");
  const auto other_file = File(other, "bfi", 1);
  auto moved = update({.AircraftID = " " + other.id.ToString() + " "});
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->aircraft_id, other.id);
  EXPECT_EQ(moved->status, "pending");  // its one bfi file has no tick
  auto ticked = update({.Inspection = inspections::ReserveAcInspectionUpdateAttributes{
                            .inspection_date = "2026-04-16", .before = Before({{Item(other_file)}})}});
  ASSERT_TRUE(ticked.has_value()) << ticked.error().Message();
  EXPECT_EQ(ticked->status, "approved");
  auto fi = inspections_->GetByID(ctx_, ra->inspection_id);
  ASSERT_TRUE(fi.has_value() && *fi);
  EXPECT_EQ((*fi)->inspection_date, At("2026-04-16 00:00:00"));

  // A deleted reserve aircraft is not found.
  ASSERT_TRUE(reserve_->Delete(ctx_, ra->id, actor_user_).has_value());
  EXPECT_EQ(CoordinatorOutcomeOf(update({.AircraftID = h1_.id.ToString()})),
            (CoordinatorOutcome{404, "Not found", "reserve_ac not found", ""}));
}

TEST_F(CoordinatorTest, DeleteWaitsForARunningUpdate) {
  auto ra = Create(h1_.id, Before(), Prepare());
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  std::future<kernel::Result<void>> deleting;
  auto done = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto changed = coordinator_->UpdateDetailed(kernel::appctx::WithUserID(tx, actor_user_),
                                                {.ID = ra->id, .ActorUserID = actor_user_, .AircraftID = " "});
    if (!changed) return std::unexpected(changed.error());
    deleting = std::async(std::launch::async, [&] { return reserve_->Delete(ctx_, ra->id, actor_user_); });
    // The delete waits for the lock this transaction holds.
    EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  ASSERT_TRUE(deleting.get().has_value());
  auto row = pool_->QueryOne(ctx_, "SELECT deleted_at IS NOT NULL FROM reserve_acs WHERE id = ?", {ra->id});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Get<std::int64_t>(0), 1);
}

// The coordinator writes only the updater of a flight, and only once it
// holds the flight's row: a writer of other columns of that flight who
// commits while the coordinator runs keeps its change, and a flight deleted
// meanwhile stays deleted and gets no reserve aircraft.
TEST_F(CoordinatorTest, FlightWritesRacingTheCoordinatorKeepTheirColumns) {
  const Id other_writer = User("Otto", "Other");
  const auto flight_row = [&](const Id& flight) {
    auto row = pool_->QueryOne(
        ctx_, "SELECT status, mission_code, deleted_at IS NOT NULL, updated_by FROM flights WHERE id = ?", {flight});
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    struct {
      std::string status, code;
      bool deleted;
      Id updated_by;
    } out{row->Get<std::string>(0), row->Get<std::string>(1), row->Get<std::int64_t>(2) == 1, row->Get<Id>(3)};
    return out;
  };
  // Runs the statement on the flight in a transaction that the coordinator's
  // call (started inside it) has to wait for, then commits it.
  const auto racing = [&](const Id& flight, const std::string& sql,
                          const std::function<CoordinatorOutcome()>& call) -> CoordinatorOutcome {
    std::future<CoordinatorOutcome> running;
    auto done = db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
      auto written = db::DB(tx, *pool_).Exec(tx, sql, {other_writer, flight});
      if (!written) return std::unexpected(written.error());
      running = std::async(std::launch::async, call);
      EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return running.get();
  };
  constexpr const char* kRename =
      "UPDATE flights SET status = 'closed', mission_code = CONCAT(mission_code, '-R'), updated_by = ? WHERE id = ?";

  // A create on the flight.
  auto created = racing(flight_, kRename, [&] { return CoordinatorOutcomeOf(Create(h1_.id, Before(), Prepare())); });
  EXPECT_EQ(created, CoordinatorOutcome{});
  auto row = flight_row(flight_);
  EXPECT_EQ(row.status, "closed");
  EXPECT_TRUE(row.code.ends_with("-R")) << row.code;
  EXPECT_EQ(row.updated_by, actor_user_);

  // An update moving a reserve aircraft to another flight.
  const Id target = Flight();
  auto ra = Create(h1_.id, Before(), Prepare(), Flight());
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  auto moved = racing(target, kRename, [&] {
    return CoordinatorOutcomeOf(coordinator_->UpdateDetailed(
        actx_, {.ID = ra->id, .ActorUserID = actor_user_, .FlightID = target.ToString()}));
  });
  EXPECT_EQ(moved, CoordinatorOutcome{});
  row = flight_row(target);
  EXPECT_EQ(row.status, "closed");
  EXPECT_TRUE(row.code.ends_with("-R")) << row.code;
  EXPECT_EQ(row.updated_by, actor_user_);

  // A create on a flight being deleted.
  const Id doomed = Flight();
  const auto reserves = Count("reserve_acs");
  auto refused = racing(doomed, "UPDATE flights SET deleted_at = NOW(3), deleted_by = ? WHERE id = ?",
                        [&] { return CoordinatorOutcomeOf(Create(h1_.id, Before(), Prepare(), doomed)); });
  EXPECT_EQ(refused,
            (CoordinatorOutcome{422, "Validation error", "flight_id does not exist", "/data/attributes/flight_id"}));
  EXPECT_TRUE(flight_row(doomed).deleted);
  EXPECT_EQ(Count("reserve_acs"), reserves);
}

}  // namespace
}  // namespace sectionstest
