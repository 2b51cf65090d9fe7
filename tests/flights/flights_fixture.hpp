/*
 * Gives flight tests a common base class whose set-up migrates a database, puts a repository on
 * the pool and a service on that same repository. The builders return fresh ids which the caller
 * hands to the next builder, parents before children. Flights are written through the repository,
 * the other rows as plain SQL through Run. Normalised stands apart from the class: it replaces the
 * ids and instants that change with each run, so that an answer can be compared with a stored
 * text.
 */
#pragma once
// A fresh database with every declared table, the flight store and service
// on it, and builders for the rows around a flight: users, bases,
// helicopters, flight inspections, reserve aircraft, takeovers with their
// crew and other people, duty rosters with their crew.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "flights/flight_repository.hpp"
#include "flights/flight_service.hpp"
#include "identity/schema_fixture.hpp"
#include "kernel/uuid.hpp"

namespace flightstest {

namespace db = core::db;
using flights::Flight;
using kernel::Id;
using namespace std::chrono_literals;

inline Id NewId() { return kernel::uuidv7::MustNew(); }

// The answer with every UUID replaced by its place of first appearance
// ("<1>", "<2>", ...) and every instant of another month than the fixture's
// fixed April 2026 by "<now>": what stays the same from run to run.
inline std::string Normalised(const std::string& text) {
  // Upper-case hex digits do not count, so a UUID is recognised only in lower case.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto uuid_at = [&](std::size_t i) {
    if (i + 36 > text.size()) return false;
    for (std::size_t k = 0; k < 36; ++k) {
      const char c = text[i + k];
      // The condition before the question mark picks the four hyphen places; each branch is true
      // on a mismatch.
      if (k == 8 || k == 13 || k == 18 || k == 23 ? c != '-' : !hex(c)) return false;
    }
    return true;
  };
  const auto instant_at = [&](std::size_t i) {
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (i + shape.size() > text.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if (shape[k] == 'd' ? !digit(text[i + k]) : text[i + k] != shape[k]) return false;
    }
    // "2026-04-20T08:04:00Z" stays readable in the answer, while "2030-01-01T00:00:00Z" is
    // replaced.
    return text.compare(i, 7, "2026-04") != 0;
  };
  std::map<std::string, std::size_t> seen;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (uuid_at(i)) {
      // emplace leaves a known UUID's entry alone and returns it, so a repeated UUID keeps its
      // first number; a new one gets the count so far plus one, starting at 1.
      auto [it, fresh] = seen.emplace(text.substr(i, 36), seen.size() + 1);
      out += "<" + std::to_string(it->second) + ">";
      i += 36;
    } else if (instant_at(i)) {
      out += "<now>";
      // The length of the shape above; both have to change together.
      i += 20;
    } else {
      out += text[i++];
    }
  }
  return out;
}

class FlightTest : public schematest::SchemaFixture {
 protected:
  void SetUp() override {
    // The base comes first because the repository below needs its pool.
    schematest::SchemaFixture::SetUp();
    Migrate();
    repo_ = std::make_shared<flights::FlightRepository>(pool_);
    service_ = std::make_shared<flights::FlightService>(repo_);
    TakeStatements();
  }

  void Run(const std::string& sql, db::Params params) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    // A fatal assertion returns from Run only. The builder that called it goes on and still
    // returns its id, with the failure recorded.
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }

  Id User(const std::string& first, const std::string& last) {
    const Id id = NewId();
    // The id in the address keeps each user's email distinct, and Normalised can still turn it
    // into a fixed text such as "<5>@x.test".
    Run("INSERT INTO users (id, email, first_name, last_name) VALUES (?, ?, ?, ?)",
        {id, id.ToString() + "@x.test", first, last});
    return id;
  }
  Id Base() {
    const Id id = NewId();
    // The last eight of the 36 characters. A version 7 UUID begins with its time, so the front
    // part could be equal for ids made close together.
    Run("INSERT INTO bases (id, base) VALUES (?, ?)", {id, "Base " + id.ToString().substr(28)});
    return id;
  }
  Id Helicopter() {
    const Id id = NewId();
    Run("INSERT INTO helicopters (id, designation, identifier, type) VALUES (?, 'Christoph', ?, 'EC135')",
        {id, "D-H" + id.ToString().substr(28)});
    return id;
  }
  Id Inspection() {
    const Id id = NewId();
    Run("INSERT INTO flight_inspections (id, inspection_date, status) VALUES (?, CURRENT_DATE, 'Draft')", {id});
    return id;
  }
  Id ReserveAc(const Id& helicopter, const Id& inspection) {
    const Id id = NewId();
    Run("INSERT INTO reserve_acs (id, status, helicopter_id, inspection_id) VALUES (?, 'pending', ?, ?)",
        {id, helicopter, inspection});
    return id;
  }
  // A takeover of a new base with a reserve aircraft of a new helicopter.
  struct TakeoverRows {
    Id takeover, base, reserve_ac, helicopter, inspection;
  };
  TakeoverRows Takeover() {
    // Built from the leaves up: the reserve aircraft needs the helicopter's and inspection's ids,
    // the takeover needs the base's and the reserve aircraft's.
    TakeoverRows t;
    t.base = Base();
    t.helicopter = Helicopter();
    t.inspection = Inspection();
    t.reserve_ac = ReserveAc(t.helicopter, t.inspection);
    t.takeover = NewId();
    Run("INSERT INTO takeover_acs (id, base_id, reserve_ac_id) VALUES (?, ?, ?)", {t.takeover, t.base, t.reserve_ac});
    return t;
  }
  Id TakeoverCrew(const Id& takeover, bool deleted = false) {
    const Id id = NewId();
    // With deleted set, the row is stored already stamped as soft-deleted; otherwise deleted_at is
    // NULL and the row is live. The roster builders use the same switch.
    Run("INSERT INTO takeover_roster_crews (id, takeover_id, role_code, crew_type, name_label, deleted_at) VALUES "
        "(?, ?, 'pilot', 'main', ?, IF(?, NOW(3), NULL))",
        {id, takeover, id.ToString(), deleted});
    return id;
  }
  Id TakeoverPerson(const Id& takeover) {
    const Id id = NewId();
    Run("INSERT INTO takeover_other_people (id, takeover_id, name) VALUES (?, ?, 'Guest')", {id, takeover});
    return id;
  }
  Id Roster(const Id& flight, bool deleted = false) {
    const Id id = NewId();
    // Each roster gets a new base of its own.
    Run("INSERT INTO duty_rosters (id, flight_id, base_id, duty_date, deleted_at) VALUES (?, ?, ?, CURRENT_DATE, "
        "IF(?, NOW(3), NULL))",
        {id, flight, Base(), deleted});
    return id;
  }
  Id RosterCrew(const Id& roster, const Id& user, bool deleted = false) {
    const Id id = NewId();
    Run("INSERT INTO duty_roster_crews (id, roster_id, user_id, role_code, deleted_at) VALUES (?, ?, ?, 'pilot', "
        "IF(?, NOW(3), NULL))",
        {id, roster, user, deleted});
    return id;
  }

  // A stored flight of date with the given code, takeover and creator.
  Flight MakeFlight(std::chrono::year_month_day date, const std::string& code = "", const Id& takeover = Id(),
                    const Id& creator = Id()) {
    // Goes past the service, so no number is issued and the code is stored as given. This lets a
    // test place codes such as 999 or those of another day.
    Flight f;
    f.date = date;
    f.mission_code = code;
    f.takeover_ac_id = takeover;
    f.created_by = creator;
    f.updated_by = creator;
    auto done = repo_->Create(ctx_, f);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f;
  }

  std::shared_ptr<flights::FlightRepository> repo_;
  std::shared_ptr<flights::FlightService> service_;
};

}  // namespace flightstest
