#pragma once
// A fresh database with every declared table migrated and the two base
// categories, and builders for the rows the roster and takeover stores read:
// bases, users with a role, helicopters, flight inspections and reserve
// aircraft.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/db/save.hpp"
#include "identity/schema_fixture.hpp"
#include "inspections/records.hpp"
#include "kernel/uuid.hpp"
#include "org/seed.hpp"

namespace rostertest {

namespace db = core::db;
using kernel::Id;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

class RosterTest : public schematest::SchemaFixture {
 protected:
  void SetUp() override {
    SchemaFixture::SetUp();
    Migrate();
    auto seeded = org::SeedBaseCategories(ctx_, *pool_);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
  }

  struct BaseRow {
    std::string name;
    std::string category = "hems";  // a base_categories key
    std::optional<std::int64_t> sortkey;
    bool active = true;
    std::optional<std::string> shift_start, shift_end;  // "HH:MM:SS"
    std::string shift_time;                             // the legacy text
  };
  Id Base(const BaseRow& b) {
    const Id id = kernel::uuidv7::MustNew();
    Run("INSERT INTO bases (id, base, base_abbreviation, base_category_id, sortkey, is_active, default_shift_start, "
        "default_shift_end, default_shift_time) SELECT ?, ?, ?, id, ?, ?, ?, ?, ? FROM base_categories WHERE `key` = ?",
        {id, b.name, b.name.substr(0, 3), b.sortkey, b.active, b.shift_start, b.shift_end, b.shift_time, b.category});
    return id;
  }

  // A user with a role of that name (none for an empty one).
  Id User(const std::string& first, const std::string& last, const std::string& phone, const std::string& role) {
    Id role_id;
    if (!role.empty()) {
      role_id = kernel::uuidv7::MustNew();
      Run("INSERT INTO roles (id, code, name) VALUES (?, ?, ?)", {role_id, "r" + role_id.ToString().substr(28), role});
    }
    const Id id = kernel::uuidv7::MustNew();
    Run("INSERT INTO users (id, email, first_name, last_name, mobile_phone, role_id) VALUES (?, ?, ?, ?, ?, ?)",
        {id, first + "." + id.ToString().substr(28) + "@x.test", first, last, phone, role_id});
    return id;
  }

  // A reserve aircraft with its helicopter and a flight inspection.
  inspections::ReserveAc Reserve() {
    const Id heli = kernel::uuidv7::MustNew();
    Run("INSERT INTO helicopters (id, designation, identifier, type) VALUES (?, 'Christoph', ?, 'EC135')",
        {heli, "D-H" + heli.ToString().substr(30)});
    inspections::FlightInspection fi;
    fi.inspection_date = db::NowUTC();
    EXPECT_TRUE(db::InsertRecord(ctx_, *pool_, inspections::FlightInspectionColumns(), fi).has_value());
    inspections::ReserveAc ra;
    ra.aircraft_id = heli;
    ra.inspection_id = fi.id;
    EXPECT_TRUE(db::InsertRecord(ctx_, *pool_, inspections::ReserveAcColumns(), ra).has_value());
    return ra;
  }

  void Run(const std::string& sql, db::Params params = {}) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }

  static constexpr std::chrono::year_month_day Day(unsigned d) { return year(2026) / month(3) / day(d); }
  // A moment in the afternoon (UTC) of that day.
  static db::TimePoint Afternoon(unsigned d) { return std::chrono::sys_days(Day(d)) + std::chrono::hours(15); }
};

}  // namespace rostertest
