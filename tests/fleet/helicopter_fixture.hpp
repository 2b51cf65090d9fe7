#pragma once
// A fresh database with the identity, file manager and fleet tables, the
// four tables of the flight chain that the booking reads, the helicopter
// store and service on it, and row builders for helicopters and bookings.
//
// The chain tables (reserve_acs, takeover_acs, flights,
// after_flight_inspections) are migrated from their modules' declarations,
// with every table they point at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "core/db/migrate.hpp"
#include "core/schema/migration_order.hpp"
#include "fleet/fleet.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "fleet/helicopters/helicopter_service.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/signed_in.hpp"
#include "support/user_names.hpp"

namespace fleettest {

namespace db = core::db;
using fleet::Helicopter;
using kernel::Id;

inline const std::vector<std::string>& ChainTables() {
  static const std::vector<std::string> names = {"reserve_acs", "takeover_acs", "flights", "after_flight_inspections"};
  return names;
}

// The identity, file manager and fleet tables, and the chain tables and
// the more tables as the registry declares them (with every table they point
// at), on pool.
inline void MigrateFleetTables(db::Pool& pool, bool with_users = true, const std::vector<std::string>& more = {}) {
  std::vector<db::Table> tables;
  if (with_users) {
    testauth::MigrateIdentityTables(pool);
  } else {
    auto files = files::Tables();
    tables.insert(tables.end(), files.begin(), files.end());
  }
  auto fleet = fleet::Tables();
  tables.insert(tables.end(), fleet.begin(), fleet.end());
  // Declared chain tables, and what their foreign keys reach.
  const auto declared = app::DeclaredTables();
  std::vector<std::string> wanted;
  std::vector<std::string> names = ChainTables();
  names.insert(names.end(), more.begin(), more.end());
  for (const auto& name : names) {
    if (std::any_of(declared.begin(), declared.end(), [&](const db::Table& t) { return t.name == name; })) {
      wanted.push_back(name);
    }
  }
  std::set<std::string> taken;
  for (const auto& t : tables) taken.insert(t.name);
  while (!wanted.empty()) {
    const std::string name = wanted.back();
    wanted.pop_back();
    if (!taken.insert(name).second) continue;
    for (const auto& t : declared) {
      if (t.name != name) continue;
      tables.push_back(t);
      for (const auto& fk : t.foreign_keys) wanted.push_back(fk.ref_table);
    }
  }
  auto done = db::MigrateTables(kernel::Context(), pool, core::schema::BuildMigrationList(tables));
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  for (const auto& name : names) {
    auto there = db::HasTable(kernel::Context(), pool, name);
    ASSERT_TRUE(there.has_value());
    ASSERT_TRUE(*there) << name << " is not declared";
  }
}

// The parts of one booking chain; each may be left out or soft-deleted.
struct Chain {
  bool takeover = true;
  bool flight = true;
  bool after_flight = false;
  bool reserve_deleted = false;
  bool takeover_deleted = false;
  bool flight_deleted = false;
};

class HelicopterTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    MigrateFleetTables(*pool_, with_users_, more_tables_);
    // Users have names: an id shown through the name lookup reads as one.
    if (with_users_) names_ = std::make_unique<testenv::WiredUserNames>(pool_);
    repo_ = std::make_shared<fleet::HelicopterRepository>(pool_);
    service_ = std::make_shared<fleet::HelicopterService>(repo_);
    TakeStatements();
  }

  // A stored helicopter (through the store; nothing normalised).
  Helicopter Make(std::string designation, std::string identifier, bool aog = false, bool active = true,
                  std::optional<std::int64_t> sortkey = std::nullopt) {
    Helicopter h;
    h.designation = std::move(designation);
    h.identifier = std::move(identifier);
    h.type = "EC135";
    h.air_on_ground = aog;
    h.aog_reason = aog ? "gearbox" : "";
    h.is_active = active;
    h.sortkey = sortkey;
    auto done = repo_->Create(ctx_, h);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return h;
  }

  // Writes the chain rows for h; returns the reserve aircraft id.
  Id Book(const Helicopter& h, Chain c = {}) {
    const Id reserve = kernel::uuidv7::MustNew(), inspection = kernel::uuidv7::MustNew();
    const Id takeover = kernel::uuidv7::MustNew(), flight = kernel::uuidv7::MustNew();
    const auto when = [](bool deleted) { return deleted ? db::Param(db::NowUTC()) : db::Param(nullptr); };
    Insert("flight_inspections", {{"id", inspection}, {"inspection_date", db::NowUTC()}});
    Insert("reserve_acs", {{"id", reserve},
                           {"helicopter_id", h.id},
                           {"inspection_id", inspection},
                           {"deleted_at", when(c.reserve_deleted)}});
    if (c.takeover) {
      Insert("takeover_acs", {{"id", takeover}, {"reserve_ac_id", reserve}, {"deleted_at", when(c.takeover_deleted)}});
    }
    if (c.takeover && c.flight) {
      Insert("flights",
             {{"id", flight},
              {"date", std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::March, std::chrono::day{2}}},
              {"takeover_ac_id", takeover},
              {"deleted_at", when(c.flight_deleted)}});
    }
    if (c.after_flight) {
      Insert("after_flight_inspections", {{"id", kernel::uuidv7::MustNew()}, {"flight_inspection_id", inspection}});
    }
    return reserve;
  }

  // An insert of the named columns; the declared tables' other columns take
  // their defaults.
  void Insert(const std::string& table, const std::vector<std::pair<std::string, db::Param>>& values) {
    std::vector<std::string> names;
    db::Params params;
    for (const auto& [name, value] : values) {
      names.push_back(name);
      params.push_back(value);
    }
    auto done = db::Insert(ctx_, *pool_, table, names, {params}, {.timestamps = false});
    ASSERT_TRUE(done.has_value()) << table << ": " << done.error().Message();
  }

  Helicopter Reload(const Id& id) {
    auto got = repo_->GetByID(ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : Helicopter{};
  }

  void TearDown() override {
    names_.reset();
    testenv::DatabaseTest::TearDown();
  }

  bool with_users_ = true;
  std::unique_ptr<testenv::WiredUserNames> names_;
  std::vector<std::string> more_tables_;  // further declared tables to migrate
  std::shared_ptr<fleet::HelicopterRepository> repo_;
  std::shared_ptr<fleet::HelicopterService> service_;
};

}  // namespace fleettest
