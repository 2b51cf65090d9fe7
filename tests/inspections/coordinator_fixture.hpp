/*
 * Gives tests of the reserve aircraft coordinator a prepared database and short helpers around its
 * CreateDetailed call. SetUp builds on the sections fixture: it migrates the extra roster tables,
 * creates the flight service and then the coordinator that shares it, and last stores the rows
 * that Create falls back on. A test shapes its input with Before, Prepare and Item, sends it
 * through Create, and reduces the result to a CoordinatorOutcome it can compare as a whole. Count,
 * Ticks and StoredStatus then read the database directly or through the checklist service, so the
 * stored rows are checked apart from the returned value.
 */
#pragma once
// The reserve aircraft coordinator over the sections fixture and a flight
// service: helicopter H1 (nr1 fitted, nothing else) with two "bfi" files,
// one "fpwb" and one "afi", a flight without a takeover, and a signed-in
// actor's context.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flights/flight_repository.hpp"
#include "flights/flight_service.hpp"
#include "inspections/reserve_ac_coordinator.hpp"
#include "kernel/appctx.hpp"
#include "sections_fixture.hpp"

namespace sectionstest {

using inspections::FileChecklistItem;
using inspections::ReserveAcBeforeInspectionAttributes;
using inspections::ReserveAcPrepareInspectionAttributes;

// A default-constructed outcome stands for success, so a test can compare with an empty one to
// expect no refusal.
struct CoordinatorOutcome {
  int status = 0;
  std::string title;
  std::string detail;
  std::string pointer;
  friend bool operator==(const CoordinatorOutcome&, const CoordinatorOutcome&) = default;
};
// Maps a result to one of three shapes: success gives the empty outcome, a ReserveAcUpdateError
// gives its four parts, and every other error gives status -1 with its message as detail. The -1
// keeps an unexpected error from comparing equal to success.
template <class T>
inline CoordinatorOutcome CoordinatorOutcomeOf(const kernel::Result<T>& r) {
  if (r) return {};
  // The template keyword is required because the type of r depends on T; without it the compiler
  // reads the < after As as a comparison.
  const auto* v = r.error().template As<inspections::ReserveAcUpdateError>();
  if (!v) return {.status = -1, .detail = r.error().Message()};
  return {v->Status(), v->Title(), v->Detail(), v->Pointer()};
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CoordinatorOutcome.
inline void PrintTo(const CoordinatorOutcome& o, std::ostream* os) {
  *os << o.status << " " << o.title << " / " << o.detail << " @ " << o.pointer;
}

inline constexpr const char* kBeforeListPointer = "/data/attributes/inspection/before/file_checklist";
inline constexpr const char* kPrepareListPointer = "/data/attributes/inspection/prepare/file_checklist";

class CoordinatorTest : public SectionsTest {
 protected:
  void SetUp() override {
    // Must come first: the lines below already use pool_, ctx_ and the services, none of which
    // this class creates.
    SectionsTest::SetUp();
    // The flight reads join the duty rosters and the takeover crews.
    fleettest::MigrateFleetTables(
        *pool_, true, {"duty_rosters", "duty_roster_crews", "takeover_roster_crews", "takeover_other_people"});
    // Has to exist before the coordinator, which receives the pointer in its dependencies.
    flights_ = std::make_shared<flights::FlightService>(std::make_shared<flights::FlightRepository>(pool_));
    coordinator_ = std::make_shared<inspections::ReserveAcCoordinator>(inspections::ReserveAcCoordinator::Dependencies{
        .pool = pool_, .reserve = reserve_, .flights = flights_, .sections = SectionDependencies()});
    actor_user_ = User("Anna", "Crew");
    // Create passes this context together with actor_user_ as ActorUserID, so both name the same
    // user.
    actx_ = kernel::appctx::WithUserID(ctx_, actor_user_);
    h1_ = Helicopter();
    // Changes the row only; h1_ was filled before and is not read again, so take the flag from the
    // database and not from this object.
    auto flagged = pool_->Exec(ctx_, "UPDATE helicopters SET nr1 = 1 WHERE id = ?", {h1_.id});
    ASSERT_TRUE(flagged.has_value()) << flagged.error().Message();
    bfi1_ = File(h1_, "bfi", 1);
    bfi2_ = File(h1_, "bfi", 2);
    fpwb_ = File(h1_, "fpwb", 1);
    afi_ = File(h1_, "afi", 1);
    flight_ = Flight();
  }

  // The services of the sections; storage only when asked.
  inspections::ChecklistSections::Dependencies SectionDependencies(bool with_storage = false) {
    return {.inspections = inspections_,
            .before = before_,
            .prep = prep_,
            .checklist = checklist_,
            .helicopters = helicopters_,
            .helicopter_files = helicopter_files_,
            .storage = with_storage ? storage_ : nullptr};
  }

  // The returned id is the one Create writes into f. A failed store is recorded, but the helper
  // still returns.
  Id Flight(const Id& takeover = Id()) {
    flights::Flight f;
    f.date = std::chrono::year(2026) / 4 / 15;
    f.takeover_ac_id = takeover;
    auto done = flights_->Create(ctx_, f);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f.id;
  }

  // No argument leaves the checklist absent, which differs from passing an empty vector. The one
  // engine check set here fits H1, whose row has nr1 set.
  static ReserveAcBeforeInspectionAttributes Before(std::optional<std::vector<FileChecklistItem>> list = std::nullopt) {
    ReserveAcBeforeInspectionAttributes b;
    b.oil_engine_nr1_checked = true;
    b.fuel_amount = 400;
    b.fuel_unit = "kg";
    b.file_checklist = std::move(list);
    return b;
  }
  static ReserveAcPrepareInspectionAttributes Prepare(
      std::optional<std::vector<FileChecklistItem>> list = std::nullopt) {
    ReserveAcPrepareInspectionAttributes p;
    p.notam_briefing = true;
    p.file_checklist = std::move(list);
    return p;
  }
  static FileChecklistItem Item(const fleet::HelicopterFile& f, bool done = true) {
    return {.helicopter_file_id = f.id.ToString(), .is_done = done};
  }

  // An empty flight id is replaced by flight_, so a test that wants to send an empty one must call
  // CreateDetailed itself.
  kernel::Result<inspections::ReserveAc> Create(const Id& helicopter, ReserveAcBeforeInspectionAttributes before,
                                                ReserveAcPrepareInspectionAttributes prepare, Id flight = Id()) {
    return coordinator_->CreateDetailed(actx_, {.HelicopterID = helicopter,
                                                .FlightID = flight.Empty() ? flight_ : flight,
                                                .InspectionDate = At("2026-04-15 00:00:00"),
                                                .Before = std::move(before),
                                                .Prepare = std::move(prepare),
                                                .ActorUserID = actor_user_});
  }

  // Takes a bare table name, since a placeholder cannot stand for one, and not a whole statement
  // like the Count used by the other tests, which this name hides inside the class. A failed query
  // gives -1, so it cannot pass for an empty table.
  std::int64_t Count(const std::string& table) {
    auto row = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM " + table, {});
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0) : -1;
  }
  // Counts whole tables, so it fits only a test that has stored nothing in these five before the
  // refused call.
  void ExpectNothingStored() {
    for (const char* table : {"reserve_acs", "flight_inspections", "before_flight_inspections", "flight_prep_checks",
                              "flight_inspection_file_checklists"}) {
      EXPECT_EQ(Count(table), 0) << table;
    }
  }
  // The ticks of the inspection by file.
  std::map<Id, bool> Ticks(const Id& inspection) {
    // Keyed by file id, so two rows for one file would collapse into one entry; compare with Count
    // where the number of rows matters.
    std::map<Id, bool> out;
    auto rows = checklist_->ListByInspectionID(ctx_, inspection);
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& r : *rows) out[r.helicopter_file_id] = r.is_done;
    return out;
  }
  std::string StoredStatus(const Id& id) {
    auto row = pool_->QueryOne(ctx_, "SELECT status FROM reserve_acs WHERE id = ?", {id});
    // Gives an empty string both when no row matches and when the query fails, without recording a
    // failure.
    return row ? row->Get<std::string>(0) : "";
  }

  std::shared_ptr<flights::FlightService> flights_;
  std::shared_ptr<inspections::ReserveAcCoordinator> coordinator_;
  Id actor_user_;
  kernel::Context actx_;
  fleet::Helicopter h1_;
  fleet::HelicopterFile bfi1_, bfi2_, fpwb_, afi_;
  Id flight_;
};

}  // namespace sectionstest
