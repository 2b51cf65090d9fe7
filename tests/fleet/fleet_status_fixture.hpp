/*
 * Builds the stored rows that fleet status tests start from and reads sheets back. Set-up first
 * lets the base fixture run, then creates the pilot and a repository and service sharing one pool.
 * Sheets go in through the repository, while flight data goes in as plain rows, parents before
 * children. An attachment's id can be handed to the sheet builder, which links it to the new
 * sheet.
 */
#pragma once
// The helicopter fixture with the fleet status store and service, the flight
// chain down to flight data (missions, flight_data), a pilot for the flight
// data rows, and builders for sheets, flights and attachments.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/attachments/attachment.hpp"
#include "files/file_repository.hpp"
#include "files/tree/folder.hpp"
#include "fleet/status/fleet_status_repository.hpp"
#include "fleet/status/fleet_status_service.hpp"
#include "helicopter_fixture.hpp"
#include "support/signed_in.hpp"

namespace fleettest {

using fleet::FleetStatus;
using fleet::MaintenanceSchedule;

// One flight data row and the parts of its chain that may be soft-deleted.
struct FlightRow {
  // Given in seconds but stored in nanoseconds: 5400 becomes a duration of 5'400'000'000'000,
  // which the overview shows as 1.5 hours.
  std::int64_t seconds = 0;
  std::int64_t landings = 0;
  double max_n1 = 0;
  double max_n2 = 0;
  std::int64_t rotor_brake = 0;
  std::int64_t hook_releases = 0;
  // Each flag stamps deleted_at on its own row alone; the rows below it in the chain stay live
  // unless their flags are set too.
  bool data_deleted = false, mission_deleted = false, flight_deleted = false, takeover_deleted = false,
       reserve_deleted = false;
};

class FleetStatusTest : public HelicopterTest {
 protected:
  // Set in the constructor so the list is complete before SetUp starts.
  FleetStatusTest() { more_tables_ = {"missions", "flight_data"}; }

  // The base goes first because everything built here takes pool_, and the pilot must exist before
  // Flight stores its id.
  void SetUp() override {
    HelicopterTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    pilot_ = accounts_->User("pilot@x.test").id;
    fleet_repo_ = std::make_shared<fleet::FleetStatusRepository>(pool_);
    fleet_service_ = std::make_shared<fleet::FleetStatusService>(fleet_repo_);
  }

  // A stored sheet of h with schedules of these types (task "<type> task").
  FleetStatus Sheet(const Helicopter& h, const std::vector<std::string>& types = {}, bool mcf = false,
                    std::vector<Id> attachments = {}) {
    // Goes past the service and the HTTP checks, so a test can store what it likes. The id is not
    // set here: Create fills it into fs, which is why fs is returned after the call.
    FleetStatus fs;
    fs.helicopter_id = h.id;
    fs.mcf = mcf;
    for (const auto& t : types) fs.maintenance_schedules.push_back({.inspection_type = t, .type = t + " task"});
    for (const auto& a : attachments) fs.files.push_back({.file_attachment_id = a});
    auto done = fleet_repo_->Create(ctx_, fs);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return fs;
  }

  FleetStatus Load(const Id& id) {
    auto got = fleet_repo_->GetByID(ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    // Two layers are tested: the read may fail, or it may find no sheet. Either one fails the test
    // and gives an empty sheet, since a helper returning a value cannot use ASSERT.
    return got && *got ? **got : FleetStatus{};
  }

  // A ready attachment of a stored file; gives its id.
  Id Attachment(const std::string& name) {
    files::FileManagerFileRepository file_repo(pool_);
    files::FileManagerAttachmentRepository attachments(pool_);
    // The folder is made on the first call and reused through folder_, so several attachments in
    // one test share it.
    if (folder_.Empty()) {
      files::FileManagerFolderRepository folders(pool_);
      files::Folder folder;
      folder.name = folder.name_normalized = "Fleet";
      folder.path_cache = "/Fleet";
      EXPECT_TRUE(folders.Create(ctx_, folder).has_value());
      folder_ = folder.id;
    }
    files::File f;
    f.folder_id = folder_;
    f.name = f.name_normalized = name;
    f.mime_type = "application/pdf";
    f.bucket = "bucket";
    f.object_key = "fleet/" + name;
    EXPECT_TRUE(file_repo.Create(ctx_, f).has_value());
    files::Attachment a;
    a.file_id = f.id;
    a.ref_type = "fleet_status";
    // Holds the name, not a sheet id; the tie to a sheet comes from passing the returned id to
    // Sheet.
    a.ref_id = name;
    EXPECT_TRUE(attachments.Create(ctx_, a).has_value());
    return a.id;
  }

  // The chain of one flight data row of h; gives the flight data id.
  Id Flight(const Helicopter& h, const FlightRow& row) {
    // Gives the deleted_at value: the current time for a deleted row, null for a live one.
    const auto when = [](bool deleted) { return deleted ? db::Param(db::NowUTC()) : db::Param(nullptr); };
    const Id reserve = kernel::uuidv7::MustNew(), inspection = kernel::uuidv7::MustNew();
    const Id takeover = kernel::uuidv7::MustNew(), flight = kernel::uuidv7::MustNew();
    const Id mission = kernel::uuidv7::MustNew(), data = kernel::uuidv7::MustNew();
    // Insert order follows the references: inspection, reserve, takeover, flight, mission, data.
    // Every call makes a fresh chain, so two flights of one helicopter share no row but the
    // helicopter and the pilot.
    Insert("flight_inspections", {{"id", inspection}, {"inspection_date", db::NowUTC()}});
    Insert("reserve_acs", {{"id", reserve},
                           {"helicopter_id", h.id},
                           {"inspection_id", inspection},
                           {"deleted_at", when(row.reserve_deleted)}});
    Insert("takeover_acs", {{"id", takeover}, {"reserve_ac_id", reserve}, {"deleted_at", when(row.takeover_deleted)}});
    Insert("flights",
           {{"id", flight},
            {"date", std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::March, std::chrono::day{2}}},
            {"takeover_ac_id", takeover},
            {"deleted_at", when(row.flight_deleted)}});
    Insert("missions",
           {{"id", mission}, {"flight_id", flight}, {"type", "HEMS"}, {"deleted_at", when(row.mission_deleted)}});
    Insert("flight_data", {{"id", data},
                           {"mission_id", mission},
                           {"pilot_id", pilot_},
                           {"duration", row.seconds * 1'000'000'000},
                           {"landing_count", row.landings},
                           {"rotor_brake_cycle", row.rotor_brake},
                           {"hook_releases", row.hook_releases},
                           {"max_n1", row.max_n1},
                           {"max_n2", row.max_n2},
                           {"deleted_at", when(row.data_deleted)}});
    return data;
  }

  // ASSERT leaves only this helper on failure; the calling test is marked failed but runs on.
  void Exec(const std::string& sql, db::Params params = {}) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  Id pilot_;
  Id folder_;
  std::shared_ptr<fleet::FleetStatusRepository> fleet_repo_;
  std::shared_ptr<fleet::FleetStatusService> fleet_service_;
};

}  // namespace fleettest
