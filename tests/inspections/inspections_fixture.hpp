/*
 * Prepares the database and object graph that inspection tests derive from. SetUp migrates the
 * tables first, then builds each repository on the shared pool and each service on its repository,
 * and finally clears the statement record. The builders chain along the stored links: a reserve
 * aircraft row joins a helicopter to a flight inspection, which is how InspectionOf ties
 * capabilities to an inspection. AnswerOf turns a refusal into a plain value that tests can
 * compare and print.
 */
#pragma once
// A fresh database with the file manager, fleet and inspections tables
// migrated as at start-up, the five stores and the four services on it, and
// builders for helicopters, flight inspections and reserve aircraft.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "files/records.hpp"
#include "fleet/fleet.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/before_flight.hpp"
#include "inspections/flight_inspection.hpp"
#include "inspections/inspections.hpp"
#include "inspections/prep_check.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/appctx.hpp"
#include "kernel/database_error.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"

namespace inspectionstest {

namespace db = core::db;
using inspections::HelicopterCapabilities;
using kernel::Id;

// The answer of a typed refusal, or status 0 for any other error.
struct Answer {
  int status = 0;
  std::string title;
  std::string detail;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// Any error that is not a ValidationError gives the empty Answer, so such errors cannot be told
// apart here; print the message when the kind matters.
inline Answer AnswerOf(const kernel::Error& err) {
  const auto* v = err.As<inspections::ValidationError>();
  if (!v) return {};
  return {v->Status(), v->Title(), v->Detail()};
}
inline void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " " << a.title << " / " << a.detail; }

class InspectionTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    // Provides pool_ and ctx_, which everything below needs.
    testenv::DatabaseTest::SetUp();
    std::vector<db::Table> tables = files::Tables();
    for (auto& t : fleet::Tables()) tables.push_back(std::move(t));
    for (auto& t : inspections::Tables()) tables.push_back(std::move(t));
    // All three groups of tables go into one list, so a single migration run covers them. A
    // failure ends SetUp, and GoogleTest then skips the test body.
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    inspections_repo_ = std::make_shared<inspections::FlightInspectionRepository>(pool_);
    reserve_repo_ = std::make_shared<inspections::ReserveAcRepository>(pool_);
    before_repo_ = std::make_shared<inspections::BeforeFlightInspectionRepository>(pool_);
    after_repo_ = std::make_shared<inspections::AfterFlightInspectionRepository>(pool_);
    prep_repo_ = std::make_shared<inspections::FlightPrepCheckRepository>(pool_);
    inspections_ = std::make_shared<inspections::FlightInspectionService>(inspections_repo_);
    before_ = std::make_shared<inspections::BeforeFlightInspectionService>(before_repo_);
    after_ = std::make_shared<inspections::AfterFlightInspectionService>(after_repo_);
    // Takes the inspection repository as well as its own, so both must exist by now.
    prep_ = std::make_shared<inspections::FlightPrepCheckService>(prep_repo_, inspections_repo_);
    actor_ = kernel::uuidv7::MustNew();
    // The same context as ctx_ with the actor's id added; use ctx_ itself for a call without a
    // user.
    as_actor_ = kernel::appctx::WithUserID(ctx_, actor_);
    // Drops the statements of the migration, so a test that looks at the record sees only its own.
    TakeStatements();
  }

  // A stored helicopter with the given capability flags.
  Id Helicopter(HelicopterCapabilities caps = {}) {
    const Id id = kernel::uuidv7::MustNew();
    // The text of an id has 36 characters, so this keeps the last six and gives a 9-character
    // identifier. The end is used because a version 7 id begins with its time, which ids made
    // close together share.
    const std::string identifier = "D-H" + id.ToString().substr(30);
    auto done = pool_->Exec(ctx_,
                            "INSERT INTO helicopters (id, designation, identifier, type, nr1, nr2, lh, rh, mgb, igb, "
                            "tgb) VALUES (?, 'Christoph', ?, 'EC135', ?, ?, ?, ?, ?, ?, ?)",
                            {id, identifier, caps.nr1, caps.nr2, caps.lh, caps.rh, caps.mgb, caps.igb, caps.tgb});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }

  // A stored draft flight inspection of today.
  Id Inspection() {
    inspections::FlightInspection fi;
    // Carries the time of day too; CreateDraft cuts it to the UTC day.
    fi.inspection_date = db::NowUTC();
    auto done = inspections_->CreateDraft(ctx_, fi);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return fi.id;
  }

  // A stored reserve aircraft of the helicopter on the inspection.
  inspections::ReserveAc Reserve(const Id& helicopter, const Id& inspection, std::string status = "pending",
                                 bool deleted = false) {
    inspections::ReserveAc ra;
    ra.status = std::move(status);
    ra.aircraft_id = helicopter;
    ra.inspection_id = inspection;
    // Create fills in ra.id, which the delete below and the caller rely on.
    auto done = reserve_repo_->Create(ctx_, ra);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    if (deleted) {
      // Only the id is handed over, so the returned record still looks as it did before the
      // delete.
      auto gone = reserve_repo_->Delete(ctx_, ra.id, actor_);
      EXPECT_TRUE(gone.has_value()) << gone.error().Message();
    }
    return ra;
  }

  // A flight inspection whose live reserve aircraft holds a helicopter of caps.
  Id InspectionOf(HelicopterCapabilities caps) {
    const Id fi = Inspection();
    // The status stays "pending" and the row is not deleted, so the inspection leads to exactly
    // one helicopter with these flags.
    Reserve(Helicopter(caps), fi);
    return fi;
  }

  // 16 bytes read from 15: no usable id.
  static Id FifteenBytes() {
    // One byte short of the 16 an id needs. If FromBytes refuses them, the result is the empty id,
    // so callers get a value either way.
    const std::vector<std::uint8_t> bytes(15, 0x01);
    auto id = Id::FromBytes(bytes);
    return id ? *id : Id();
  }

  // Tests may use a repository directly or go through its service; both work on the same object,
  // as the pointers are shared.
  std::shared_ptr<inspections::FlightInspectionRepository> inspections_repo_;
  std::shared_ptr<inspections::ReserveAcRepository> reserve_repo_;
  std::shared_ptr<inspections::BeforeFlightInspectionRepository> before_repo_;
  std::shared_ptr<inspections::AfterFlightInspectionRepository> after_repo_;
  std::shared_ptr<inspections::FlightPrepCheckRepository> prep_repo_;
  std::shared_ptr<inspections::FlightInspectionService> inspections_;
  std::shared_ptr<inspections::BeforeFlightInspectionService> before_;
  std::shared_ptr<inspections::AfterFlightInspectionService> after_;
  std::shared_ptr<inspections::FlightPrepCheckService> prep_;
  // A fresh id for each test; SetUp stores no user row for it.
  Id actor_;
  kernel::Context as_actor_;
};

}  // namespace inspectionstest
