/*
 * Wires the inspection and helicopter services to one database pool and gives tests builders that
 * lay down rows in it. Builders go through a service where one is at hand and through plain SQL
 * where the fixture has none or the test must choose the time. Ids flow from parent to child:
 * Helicopter feeds File and Reserve, Inspection feeds Reserve, Stage and Tick, and File feeds
 * Tick, so parents are built first. A failing builder records a test failure and still returns, so
 * the test runs on. Sections hands the same services to the code under test, which therefore sees
 * the rows the builders made.
 */
#pragma once
// The reserve aircraft service, the file checklist and the checklist
// sections on a fresh database with every table the last daily inspection
// reads (users, the pilot and technician profiles, bases and their
// categories) and a fresh moto bucket for the helicopters' documents;
// builders for users, bases, helicopters with their files, reserve aircraft
// and stage rows at given times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files/service_fixture.hpp"
#include "fleet/helicopter_files/helicopter_file_repository.hpp"
#include "fleet/helicopter_files/helicopter_file_service.hpp"
#include "fleet/helicopter_fixture.hpp"
#include "inspections/before_flight.hpp"
#include "inspections/checklist_sections.hpp"
#include "inspections/file_checklist.hpp"
#include "inspections/flight_inspection.hpp"
#include "inspections/prep_check.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/uuid.hpp"

namespace sectionstest {

namespace db = core::db;
using kernel::Id;

// "2026-04-15 10:00:00" as a UTC instant.
inline db::TimePoint At(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // All six numbers are required. A bare "2026-04-15" yields 3 and records a failure, but the
  // function goes on with the time left at zero.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << text;
  // The first operand has to be a std::chrono::year: it turns the slashes into date building,
  // where plain ints would be divided.
  const std::chrono::sys_days day = std::chrono::year(y) / mo / d;
  // sys_days counts days from 1970 in UTC, so the local time zone plays no part. "2026-04-15
  // 10:00:00" becomes day 20558 plus ten hours.
  return day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

// The pool, context, actor, file service and storage used below are not declared here but
// inherited.
class SectionsTest : public filestest::ServiceTest {
 protected:
  void SetUp() override {
    // The base goes first, since the migration and the repositories below need its pool_.
    filestest::ServiceTest::SetUp();
    fleettest::MigrateFleetTables(*pool_, true,
                                  {"flight_inspection_file_checklists", "before_flight_inspections",
                                   "flight_prep_checks", "pilot_profiles", "technician_profiles", "bases",
                                   "base_categories"});
    reserve_repo_ = std::make_shared<inspections::ReserveAcRepository>(pool_);
    reserve_ = std::make_shared<inspections::ReserveAcService>(reserve_repo_);
    checklist_repo_ = std::make_shared<inspections::FlightInspectionFileChecklistRepository>(pool_);
    checklist_ = std::make_shared<inspections::FlightInspectionFileChecklistService>(checklist_repo_);
    // The inspection repository stays a local because no test member is needed for it, yet two
    // services share it: inspections_ and prep_, which takes it as its second argument.
    auto inspection_repo = std::make_shared<inspections::FlightInspectionRepository>(pool_);
    inspections_ = std::make_shared<inspections::FlightInspectionService>(inspection_repo);
    before_ = std::make_shared<inspections::BeforeFlightInspectionService>(
        std::make_shared<inspections::BeforeFlightInspectionRepository>(pool_));
    prep_ = std::make_shared<inspections::FlightPrepCheckService>(
        std::make_shared<inspections::FlightPrepCheckRepository>(pool_), inspection_repo);
    helicopters_ = std::make_shared<fleet::HelicopterService>(std::make_shared<fleet::HelicopterRepository>(pool_));
    helicopter_files_ =
        std::make_shared<fleet::HelicopterFileService>(std::make_shared<fleet::HelicopterFileRepository>(pool_));
    // Drops the statements recorded during set-up, so a test that counts statements starts from an
    // empty record.
    TakeStatements();
  }

  // The sections over the services; storage only when asked.
  inspections::ChecklistSections Sections(bool with_storage = false) {
    // Each call makes a new object over the same services, so it can be called before or after
    // rows are built. Without with_storage the storage pointer is null, and the sections have to
    // work without one.
    return inspections::ChecklistSections({.inspections = inspections_,
                                           .before = before_,
                                           .prep = prep_,
                                           .checklist = checklist_,
                                           .helicopters = helicopters_,
                                           .helicopter_files = helicopter_files_,
                                           .storage = with_storage ? storage_ : nullptr});
  }

  // The email is made from the new id, so two users with the same names still have different
  // addresses.
  Id User(const std::string& first, const std::string& last, const std::string& username = "") {
    const Id id = kernel::uuidv7::MustNew();
    auto done = pool_->Exec(ctx_,
                            "INSERT INTO users (id, email, username, first_name, last_name) VALUES (?, ?, ?, ?, ?)",
                            {id, id.ToString() + "@x.test", username, first, last});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }

  void Profile(const std::string& table, const Id& user, const std::string& short_name,
               const std::string& license) {
    // Only pilot_profiles is given a pilot_category. For another table both pieces stay empty and
    // the statement keeps its three columns; the two must change together, or columns and values
    // no longer match in number.
    const std::string extra = table == "pilot_profiles" ? ", pilot_category" : "";
    const std::string value = table == "pilot_profiles" ? ", 'pilot'" : "";
    // A placeholder can stand for a value but not for a table name, so the table is joined into
    // the text and must be a name written in the test.
    auto done = pool_->Exec(ctx_,
                            "INSERT INTO " + table + " (user_id, short_name, license_no" + extra +
                                ") VALUES (?, ?, ?" + value + ")",
                            {user, short_name, license});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
  }

  // A live base of a new category with that key.
  Id Base(const std::string& name, const std::string& abbreviation, const std::string& category_key) {
    const Id category = kernel::uuidv7::MustNew();
    // The category goes in before the base, which carries its id. KEY is a reserved word in SQL
    // here, hence the backquotes; its value also serves as the category's name.
    auto made = pool_->Exec(ctx_, "INSERT INTO base_categories (id, `key`, name) VALUES (?, ?, ?)",
                            {category, category_key, category_key});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    const Id id = kernel::uuidv7::MustNew();
    auto done = pool_->Exec(ctx_,
                            "INSERT INTO bases (id, base, base_abbreviation, base_category_id) VALUES (?, ?, ?, ?)",
                            {id, name, abbreviation, category});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }

  // The default designation has a blank at either end, so code that trims it and code that passes
  // it on unchanged give different texts.
  fleet::Helicopter Helicopter(const std::string& designation = " Christoph 1 ") {
    fleet::Helicopter h;
    h.designation = designation;
    // The counter gives each helicopter of a test its own identifier: D-H1, then D-H2.
    h.identifier = "D-H" + std::to_string(++helicopter_count_);
    h.type = "EC135";
    auto done = helicopters_->Create(ctx_, h);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return h;
  }

  // A helicopter file of the section at position, its document stored in
  // moto under name.
  fleet::HelicopterFile File(const fleet::Helicopter& h, std::string section, std::int64_t position,
                             const std::string& name = "doc.pdf") {
    // The running number keeps names apart when several files use the default: "1-doc.pdf", then
    // "2-doc.pdf". A test that checks a file name has to expect this prefix.
    files::File f = StoredFile(Root(), std::to_string(++file_count_) + "-" + name);
    // Three records hang together: the stored file, an attachment that ties it to the helicopter,
    // and the helicopter file row that points at the attachment. Each needs the id of the one
    // before, so the order is fixed.
    auto attached = service_->CreateAttachment(ctx_, {.file_id = f.id,
                                                      .ref_type = "helicopter",
                                                      .ref_id = h.id.ToString(),
                                                      .category = std::string("helicopter_file"),
                                                      .actor_id = actor_});
    EXPECT_TRUE(attached.has_value()) << attached.error().Message();
    // If the attachment failed, the row gets an empty id instead of reading a result that isn't
    // there; the failure is already recorded above.
    fleet::HelicopterFile row{.section = std::move(section),
                              .position = position,
                              .helicopter_id = h.id,
                              .file_attachment_id = attached ? attached->id : Id()};
    auto done = helicopter_files_->Create(ctx_, row);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return row;
  }

  // A flight inspection of the day.
  Id Inspection(const std::string& day = "2026-04-15 00:00:00") {
    inspections::FlightInspection fi;
    // The day passes through At, so the caller must give a time of day as well, even for a date.
    fi.inspection_date = At(day);
    auto done = inspections_->CreateDraft(ctx_, fi);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return fi.id;
  }

  // A live reserve aircraft of the helicopter on the inspection, last
  // updated by updater at updated_at.
  inspections::ReserveAc Reserve(const Id& helicopter, const Id& inspection, const Id& updater = Id(),
                                 const std::string& updated_at = "2026-04-15 06:00:00", const Id& base = Id()) {
    inspections::ReserveAc ra;
    ra.aircraft_id = helicopter;
    ra.inspection_id = inspection;
    ra.base_id = base;
    // The updater is stored as creator too, so a test can't tell the two apart on a row built
    // here.
    ra.created_by = ra.updated_by = updater;
    auto done = reserve_->Create(ctx_, ra);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    // The chosen time is written past the service, after Create, so that a time set while creating
    // can't replace it. The returned struct isn't read again: its updated_at is not the one now in
    // the row.
    auto stamped = pool_->Exec(ctx_, "UPDATE reserve_acs SET updated_at = ? WHERE id = ?", {At(updated_at), ra.id});
    EXPECT_TRUE(stamped.has_value()) << stamped.error().Message();
    return ra;
  }

  // A stage row ("before_flight_inspections", "flight_prep_checks" or
  // "after_flight_inspections") of the inspection saved by user at time.
  void Stage(const std::string& table, const Id& inspection, const Id& user, const std::string& time) {
    // Only the columns named here are set, and the rest take their defaults. Both times are the
    // same, and the user is recorded as updater only. The table name is joined into the text, so
    // it must be one of the stage tables.
    auto done = pool_->Exec(ctx_,
                            "INSERT INTO " + table +
                                " (id, flight_inspection_id, created_at, updated_at, updated_by) VALUES (?, ?, ?, ?, ?)",
                            {kernel::uuidv7::MustNew(), inspection, At(time), At(time), user});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
  }

  // A checklist row of the inspection and file.
  inspections::FlightInspectionFileChecklist Tick(const Id& inspection, const Id& file, bool done) {
    inspections::FlightInspectionFileChecklist row;
    // The file id is that of the row File returns, not of its attachment or stored document. With
    // done false the row exists but is unticked, which differs from having no row at all.
    row.flight_inspection_id = inspection;
    row.helicopter_file_id = file;
    row.is_done = done;
    auto made = checklist_->Create(ctx_, row);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return row;
  }

  // These repositories are the very objects their services use, so a test can go below the service
  // and still work on the same store.
  std::shared_ptr<inspections::ReserveAcRepository> reserve_repo_;
  std::shared_ptr<inspections::ReserveAcService> reserve_;
  std::shared_ptr<inspections::FlightInspectionFileChecklistRepository> checklist_repo_;
  std::shared_ptr<inspections::FlightInspectionFileChecklistService> checklist_;
  std::shared_ptr<inspections::FlightInspectionService> inspections_;
  std::shared_ptr<inspections::BeforeFlightInspectionService> before_;
  std::shared_ptr<inspections::FlightPrepCheckService> prep_;
  std::shared_ptr<fleet::HelicopterService> helicopters_;
  std::shared_ptr<fleet::HelicopterFileService> helicopter_files_;

 private:
  // GoogleTest builds a new fixture object for each test, so both numberings start again at 1.
  int helicopter_count_ = 0;
  int file_count_ = 0;
};

}  // namespace sectionstest
