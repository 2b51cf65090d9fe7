#pragma once
// The flight fixture with the mission store and service on it, the flight
// data store and service they write the forms through, and helpers for the
// seeded mission types.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "flights/flight_data.hpp"
#include "flights/flights_fixture.hpp"
#include "flights/mission_repository.hpp"
#include "flights/mission_service.hpp"

namespace flightstest {

using flights::Mission;

class MissionTest : public FlightTest {
 protected:
  void SetUp() override {
    FlightTest::SetUp();
    flight_data_ = std::make_shared<flights::FlightDataService>(std::make_shared<flights::FlightDataRepository>(pool_));
    missions_repo_ = std::make_shared<flights::MissionRepository>(pool_);
    missions_ = std::make_shared<flights::MissionService>(missions_repo_, flight_data_, pool_);
    creator_ = User("Ada", "Pilot");
    TakeStatements();
  }

  // The id of the seeded type or of a seeded HEMS subtype.
  Id TypeID(const std::string& code) {
    auto row = pool_->QueryOne(ctx_, "SELECT id FROM mission_categories WHERE code_type = ?", {code});
    EXPECT_TRUE(row.has_value()) << code;
    return row ? row->Get<Id>(0) : Id();
  }
  Id SubtypeID(const std::string& code) {
    auto row = pool_->QueryOne(ctx_, "SELECT id FROM mission_subcategories WHERE sub_type = ?", {code});
    EXPECT_TRUE(row.has_value()) << code;
    return row ? row->Get<Id>(0) : Id();
  }

  // A mission of the flight by the creator, as a client sends it.
  Mission Draft(const Id& flight, const std::string& type, const Id& subtype = Id(), const std::string& note = "") {
    Mission m;
    m.flight_id = flight;
    m.type = type;
    m.subtype_id = subtype;
    m.note = note;
    m.created_by = creator_;
    m.updated_by = creator_;
    return m;
  }
  // A stored HEMS mission (PRIM) of the flight.
  Mission MakeMission(const Id& flight, const std::string& type = "HEMS") {
    Mission m = Draft(flight, type, type == "HEMS" ? SubtypeID("PRIM") : Id());
    auto done = missions_->Create(ctx_, &m);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return m;
  }

  std::int64_t LiveMissions(const Id& flight) {
    return Count("SELECT COUNT(*) FROM missions WHERE flight_id = ? AND deleted_at IS NULL", {flight});
  }
  std::int64_t LiveForms(const Id& mission) {
    return Count("SELECT COUNT(*) FROM flight_data WHERE mission_id = ? AND deleted_at IS NULL", {mission});
  }

  std::shared_ptr<flights::FlightDataService> flight_data_;
  std::shared_ptr<flights::MissionRepository> missions_repo_;
  std::shared_ptr<flights::MissionService> missions_;
  Id creator_;
};

}  // namespace flightstest
