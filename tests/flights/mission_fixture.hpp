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

  // Fills the mission's form so that the mission is complete.
  void CompleteForm(const Mission& m) {
    auto form = flight_data_->GetByID(ctx_, m.flight_data_id);
    ASSERT_TRUE(form.has_value() && form->has_value());
    flights::FlightData fd = **form;
    const Id airfield = NewId();
    Run("INSERT INTO icaos (id, name, icao_code) VALUES (?, 'Airfield', ?)", {airfield, airfield.ToString().substr(32)});
    fd.from_icao_id = fd.to_icao_id = airfield;
    fd.take_off = std::chrono::sys_days{std::chrono::year{2026} / 4 / 20} + std::chrono::hours{8};
    fd.landing = std::chrono::sys_days{std::chrono::year{2026} / 4 / 20} + std::chrono::hours{9};
    fd.duration = fd.red = fd.flight_plan_time = 60'000'000'000;
    fd.max_n1 = fd.max_n2 = fd.flight_plan_distance = fd.flight_plan_true_course = 1;
    fd.fuel_before_flight = fd.fuel_upload = fd.fuel_after_flight = fd.fuel_planning = 1;
    fd.pax_count = fd.landing_count = fd.rotor_brake_cycle = 1;
    fd.ticket_no = fd.engine = fd.delivery_note_number = fd.customer_name = fd.other_information = "x";
    ASSERT_TRUE(flights::IsComplete(&fd));
    auto saved = flight_data_->Update(ctx_, &fd);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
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
