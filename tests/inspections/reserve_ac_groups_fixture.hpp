/*
 * Runs an HTTP server for each test over services that share one database pool, so rows a test
 * writes directly are what its next request reads. SetUp works in dependency order: the base
 * fixture, the extra tables, the signed-in accounts, the services, the handler, the routes and
 * finally the server. A test then prepares rows with Book or Sql, sends a request with Call and
 * examines the answer through GroupReply. TearDown stops the server before the base fixture cleans
 * up.
 */
#pragma once
// The reserve aircraft routes over HTTP with the helicopter overview and the
// after-flight inspection wired: the coordinator fixture, an administrator
// and a "pilot" user (both with every reserve_ac key), the mission and
// flight data tables, and builders for bookings (a reserve aircraft taken
// over by a flight of a day) and flown missions.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "coordinator_fixture.hpp"
#include "flights/mission_repository.hpp"
#include "flights/mission_service.hpp"
#include "identity/guards.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace sectionstest {

namespace json = boost::json;

// The accessors throw when the body lacks the expected member, so an error answer read as data
// ends the test there. They return references into body, so the reply must stay alive while they
// are in use.
struct GroupReply {
  int status = 0;
  json::value body;

  const json::object& Attributes() const { return body.at("data").at("attributes").as_object(); }
  const json::object& Meta() const { return body.at("meta").as_object(); }
  const json::array& Data() const { return body.at("data").as_array(); }
  // Looks at the first error only. "pointer" is special because it is nested under "source"; other
  // keys are read from the error itself. An absent member gives an empty string, so a test can
  // also check that there is no pointer.
  std::string Error(std::string_view key) const {
    const auto& e = body.at("errors").at(0).as_object();
    if (key == "pointer") {
      return e.contains("source") ? std::string(e.at("source").at("pointer").as_string()) : std::string();
    }
    return e.contains(key) ? std::string(e.at(key).as_string()) : std::string();
  }
};

// A reserve aircraft of a helicopter with its flight inspection, taken over
// by a flight.
struct Booking {
  inspections::ReserveAc reserve;
  // The link between the other two: its row refers to the reserve aircraft, and the flight refers
  // to it. The flight has no direct reference to the reserve aircraft here.
  Id takeover;
  Id flight;
};

class ReserveAcRoutesTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    fleettest::MigrateFleetTables(
        *pool_, true, {"missions", "flight_data", "icaos", "no_icao_codes", "duty_rosters", "duty_roster_crews"});
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    const std::vector<std::string> keys = {"reserve_ac.create", "reserve_ac.read", "reserve_ac.update",
                                           "reserve_ac.delete"};
    // Both roles get the same keys, so a different answer for the two users cannot come from a
    // missing permission.
    admin_ = accounts_->SignIn(accounts_->User("admin@x.test", accounts_->Role("admin", keys).id));
    pilot_ = accounts_->SignIn(accounts_->User("pilot@x.test", accounts_->Role("pilot", keys).id));
    after_ = std::make_shared<inspections::AfterFlightInspectionService>(
        std::make_shared<inspections::AfterFlightInspectionRepository>(pool_));
    // Must exist before the mission service, which takes a copy of this pointer and would
    // otherwise hold null. The handler below receives the same instance.
    flight_data_ = std::make_shared<flights::FlightDataService>(std::make_shared<flights::FlightDataRepository>(pool_));
    missions_ = std::make_shared<flights::MissionService>(std::make_shared<flights::MissionRepository>(pool_),
                                                          flight_data_, pool_);
    handler_ = std::make_shared<inspections::ReserveAcHandler>(inspections::ReserveAcHandler::Dependencies{
        .reserve = reserve_,
        .flights = flights_,
        .coordinator = coordinator_,
        .sections = SectionDependencies(true),
        .groups = std::make_shared<inspections::ReserveAcGroups>(
            inspections::ReserveAcGroups::Dependencies{.reserve = reserve_,
                                                       .flights = flights_,
                                                       .helicopters = helicopters_,
                                                       .helicopter_files = helicopter_files_,
                                                       .before = before_,
                                                       .prep = prep_,
                                                       .storage = storage_,
                                                       .auth = accounts_->ServicePtr()}),
        .after_flight = std::make_shared<inspections::AfterFlightInspections>(
            inspections::AfterFlightInspections::Dependencies{.pool = pool_,
                                                              .reserve = reserve_,
                                                              .after = after_,
                                                              .flights = flights_,
                                                              .missions = missions_,
                                                              .flight_data = flight_data_,
                                                              .sections = SectionDependencies(true)})});
    // The guards capture this raw pointer, so accounts_ has to outlive every request that the
    // router serves.
    auto* auth = accounts_->Service();
    const core::entity::Guards guards{identity::AuthRequired(auth),
                                      [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
    auto v1 = router_.Group("/api/v1");
    inspections::ReserveAcRouteFile(handler_, guards)(v1);
    inspections::LastFlightsInspectionRouteFile(handler_, guards)(v1);
    // The same routes without the sign-in guard: no acting user.
    auto open = router_.Group("/open");
    inspections::ReserveAcRouteFile(handler_, {})(open);
    // Started last, once all routes are registered and the services behind them exist.
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  void TearDown() override {
    server_.reset();
    CoordinatorTest::TearDown();
  }

  // Without a user the request is sent as the administrator. The cookie goes out on every call,
  // also to the /open routes, where no guard reads it.
  GroupReply Call(std::string_view method, const std::string& path, const std::string& body = "",
                  const testauth::SignedIn* who = nullptr) {
    auto reply = testhttp::Do(server_->port(), method, path,
                              {(who ? *who : admin_).AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    GroupReply r{reply.status, {}};
    boost::system::error_code ec;
    // With an error code the parser does not throw: an empty or non-JSON body leaves null here,
    // and the status can still be checked.
    r.body = json::parse(reply.body, ec);
    return r;
  }

  // A failed ASSERT leaves only this helper. The calling test is marked as failed but continues
  // with its next line.
  void Sql(const std::string& sql, core::db::Params params = {}) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }

  // A reserve aircraft of the helicopter, last changed by updater, taken
  // over by a flight on day ("YYYY-MM-DD").
  Booking Book(const Id& helicopter, const std::string& day, const Id& updater = Id()) {
    // For day "2026-04-15" the inspection is dated 00:00:00 and the reserve aircraft counts as
    // updated at 06:00:00 that day. The rows are made in the order of their references: reserve
    // aircraft, takeover, flight. The flight's date is set afterwards, so that it falls on the
    // same day.
    Booking b;
    b.reserve = Reserve(helicopter, Inspection(day + " 00:00:00"), updater, day + " 06:00:00");
    b.takeover = kernel::uuidv7::MustNew();
    Sql("INSERT INTO takeover_acs (id, reserve_ac_id) VALUES (?, ?)", {b.takeover, b.reserve.id});
    b.flight = Flight(b.takeover);
    Sql("UPDATE flights SET date = ? WHERE id = ?", {day, b.flight});
    return b;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_, pilot_;
  std::shared_ptr<inspections::AfterFlightInspectionService> after_;
  std::shared_ptr<flights::MissionService> missions_;
  std::shared_ptr<flights::FlightDataService> flight_data_;
  std::shared_ptr<inspections::ReserveAcHandler> handler_;
  kernel::http::Router router_;
  // Declared last and so destroyed first, ahead of the router, handler and accounts it depends on,
  // even if TearDown did not reset it.
  std::unique_ptr<testhttp::TestServer> server_;
};

}  // namespace sectionstest
