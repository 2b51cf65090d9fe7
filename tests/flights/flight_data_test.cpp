// Flight data on a real server: the completeness rule, the store's writes
// and reads, the SPO detail lists over the optional tables, and the
// service's location rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "flights/flight_data.hpp"
#include "flights/flights_fixture.hpp"
#include "flights/records.hpp"
#include "identity/store/records.hpp"
#include "kernel/uuid.hpp"
#include "org/records.hpp"
#include "support/database_fixture.hpp"

namespace flightstest {
namespace {

using namespace std::chrono;
using flights::FlightData;
using kernel::Id;

// A form complete in every field.
FlightData Complete() {
  FlightData fd;
  fd.mission_id = NewId();
  fd.pilot_id = NewId();
  fd.from_icao_id = NewId();
  fd.to_hospital_id = NewId();
  fd.take_off = sys_days{2026y / 4 / 20} + 8h;
  fd.landing = sys_days{2026y / 4 / 20} + 9h;
  fd.duration = 3600'000'000'000;
  fd.red = 60'000'000'000;
  fd.max_n1 = 97.5;
  fd.max_n2 = 98.1;
  fd.pax_count = 2;
  fd.landing_count = 1;
  fd.rotor_brake_cycle = 1;
  fd.ticket_no = "T-1";
  fd.engine = "E-1";
  fd.delivery_note_number = "D-1";
  fd.customer_name = "Customer";
  fd.flight_plan_distance = 42;
  fd.flight_plan_time = 1800'000'000'000;
  fd.flight_plan_true_course = 270;
  fd.fuel_before_flight = 500;
  fd.fuel_upload = 100;
  fd.fuel_after_flight = 300;
  fd.fuel_planning = 450;
  fd.other_information = "none";
  return fd;
}

TEST(FlightDataCompleteness, TheEightTestsInOrder) {
  struct Case {
    const char* name;
    std::function<void(FlightData&)> change;
    bool complete;
  };
  const Case cases[] = {
      {"every field filled", [](FlightData&) {}, true},
      {"hook releases 0 and a flight type play no part",
       [](FlightData& f) {
         f.hook_releases = 0;
         f.flight_type = "";
       },
       true},
      {"placeholder: mission, pilot and authors only",
       [](FlightData& f) {
         FlightData p;
         p.mission_id = f.mission_id;
         p.pilot_id = f.pilot_id;
         p.created_by = p.updated_by = f.pilot_id;
         f = p;
       },
       false},
      {"no pilot", [](FlightData& f) { f.pilot_id = Id(); }, false},
      {"both origins", [](FlightData& f) { f.from_hospital_id = NewId(); }, false},
      {"no origin", [](FlightData& f) { f.from_icao_id = Id(); }, false},
      {"both destinations", [](FlightData& f) { f.to_icao_id = NewId(); }, false},
      {"no destination", [](FlightData& f) { f.to_hospital_id = Id(); }, false},
      {"no landing", [](FlightData& f) { f.landing.reset(); }, false},
      {"negative duration", [](FlightData& f) { f.duration = -1; }, false},
      {"max N2 not a number", [](FlightData& f) { f.max_n2 = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"ticket number blank", [](FlightData& f) { f.ticket_no = "  "; }, false},
      {"customer name empty", [](FlightData& f) { f.customer_name = ""; }, false},
      {"true course exactly 0", [](FlightData& f) { f.flight_plan_true_course = 0; }, false},
      {"fuel planning not a number", [](FlightData& f) { f.fuel_planning = std::numeric_limits<double>::quiet_NaN(); },
       false},
      {"flight plan time 0", [](FlightData& f) { f.flight_plan_time = 0; }, false},
      {"other information spaces only", [](FlightData& f) { f.other_information = " \t "; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlightData fd = Complete();
    c.change(fd);
    EXPECT_EQ(flights::IsComplete(&fd), c.complete);
  }
  EXPECT_FALSE(flights::IsComplete(nullptr));
}

class FlightDataTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    std::vector<core::db::Table> tables;
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables(), flights::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    pilot_ = MakeUser();
    flight_ = MakeFlight();
    mission_ = MakeMission(flight_);
    icao_ = MakeRow("INSERT INTO `icaos` (`id`, `icao_code`, `name`) VALUES (?, 'LOWW', 'Wien')");
    hospital_ = MakeRow("INSERT INTO `no_icao_codes` (`id`, `hospital_name`) VALUES (?, 'Klinik')");
    repo_ = std::make_shared<flights::FlightDataRepository>(pool_);
    svc_ = std::make_shared<flights::FlightDataService>(repo_);
  }

  std::string QueryText(const std::string& sql) {
    auto row = pool_->QueryOne(ctx_, sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Get<std::string>(0) : "";
  }
  Id MakeRow(const std::string& sql) {
    const Id id = NewId();
    auto done = pool_->Exec(ctx_, sql, {id});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }
  Id MakeUser() {
    const Id id = NewId();
    auto done =
        pool_->Exec(ctx_, "INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) VALUES (?, ?, 'P', 'L')",
                    {id, id.ToString() + "@x.test"});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }
  Id MakeFlight() { return MakeRow("INSERT INTO `flights` (`id`, `date`) VALUES (?, '2026-04-20')"); }
  Id MakeMission(const Id& flight, bool deleted = false) {
    const Id id = NewId();
    auto done =
        pool_->Exec(ctx_,
                    std::string("INSERT INTO `missions` (`id`, `flight_id`, `type`, `deleted_at`) VALUES (?, ?, "
                                "'SPO', ") +
                        (deleted ? "NOW(3)" : "NULL") + ")",
                    {id, flight});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }

  // A stored form of the mission, its origin the ICAO location and its
  // destination the hospital.
  FlightData Stored(const Id& mission, std::function<void(FlightData&)> change = {}) {
    FlightData fd = Complete();
    fd.mission_id = mission;
    fd.pilot_id = pilot_;
    fd.from_icao_id = icao_;
    fd.to_hospital_id = hospital_;
    if (change) change(fd);
    auto done = svc_->Create(ctx_, &fd);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return fd;
  }

  Id pilot_, flight_, mission_, icao_, hospital_;
  std::shared_ptr<flights::FlightDataRepository> repo_;
  std::shared_ptr<flights::FlightDataService> svc_;
};

TEST_F(FlightDataTest, CreateStoresEveryColumnHookReleasesIncluded) {
  const FlightData fd = Stored(mission_, [](FlightData& f) { f.hook_releases = 3; });
  ASSERT_FALSE(fd.id.Empty());
  ASSERT_TRUE(fd.created_at.has_value());
  EXPECT_EQ(fd.updated_at, fd.created_at);
  auto got = svc_->GetByID(ctx_, fd.id);
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "none" : got.error().Message());
  const FlightData& r = **got;
  EXPECT_EQ(r.hook_releases, 3);
  EXPECT_EQ(r.duration, 3600'000'000'000);
  EXPECT_EQ(r.from_icao_id, icao_);
  EXPECT_TRUE(r.from_hospital_id.Empty());
  EXPECT_EQ(r.take_off, fd.take_off);
  EXPECT_EQ(r.other_information, "none");
  EXPECT_TRUE(flights::IsComplete(&r));
}

TEST_F(FlightDataTest, PlaceholderJoinsTheCarriedTransaction) {
  FlightData fd{.mission_id = mission_, .pilot_id = pilot_};
  auto done = core::db::WithTransaction(ctx_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto created = svc_->CreatePlaceholder(tx, &fd);
    if (!created) return created;
    return kernel::Fail("rolled back");
  });
  ASSERT_FALSE(done.has_value());
  auto got = svc_->GetByID(ctx_, fd.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value()) << "the insert outlived the rolled-back transaction";

  FlightData kept{.mission_id = mission_, .pilot_id = pilot_};
  ASSERT_TRUE(svc_->CreatePlaceholder(ctx_, &kept).has_value());
  auto read = svc_->GetByMissionID(ctx_, mission_);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_FALSE(flights::IsComplete(&**read));
}

TEST_F(FlightDataTest, TheServiceRefusesAnythingButOneOriginAndOneDestination) {
  struct Case {
    const char* name;
    std::function<void(FlightData&)> change;
    const kernel::Error* refusal;
  };
  const Case cases[] = {
      {"both origins and no destination",
       [&](FlightData& f) {
         f.from_hospital_id = hospital_;
         f.to_hospital_id = Id();
       },
       &flights::ErrFlightDataOriginLocationReference()},
      {"no origin", [](FlightData& f) { f.from_icao_id = Id(); }, &flights::ErrFlightDataOriginLocationReference()},
      {"both destinations", [&](FlightData& f) { f.to_icao_id = icao_; },
       &flights::ErrFlightDataDestinationLocationReference()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlightData fd = Complete();
    fd.mission_id = mission_;
    fd.pilot_id = pilot_;
    fd.from_icao_id = icao_;
    fd.to_hospital_id = hospital_;
    c.change(fd);
    auto created = svc_->Create(ctx_, &fd);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().Is(*c.refusal)) << created.error().Message();
    auto updated = svc_->Update(ctx_, &fd);
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(updated.error().Is(*c.refusal));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data"), 0);
  EXPECT_TRUE(svc_->Create(ctx_, nullptr).error().Is(flights::ErrFlightDataRequired()));
  EXPECT_TRUE(svc_->CreatePlaceholder(ctx_, nullptr).error().Is(flights::ErrFlightDataRequired()));
}

TEST_F(FlightDataTest, UpdateRewritesTheRowButKeepsItsCreation) {
  FlightData fd = Stored(mission_);
  const auto created = fd.created_at;
  const Id creator = fd.created_by;
  fd.created_by = pilot_;                   // not written
  fd.created_at = sys_days{2020y / 1 / 1};  // not written
  fd.from_icao_id = Id();
  fd.from_hospital_id = hospital_;
  fd.hook_releases = 7;
  fd.ticket_no = "";
  fd.take_off.reset();
  ASSERT_TRUE(svc_->Update(ctx_, &fd).has_value());
  auto got = svc_->GetByID(ctx_, fd.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->created_at, created);
  EXPECT_EQ((*got)->created_by, creator);
  EXPECT_TRUE((*got)->from_icao_id.Empty());
  EXPECT_EQ((*got)->from_hospital_id, hospital_);
  EXPECT_EQ((*got)->hook_releases, 7);
  EXPECT_EQ((*got)->ticket_no, "");
  EXPECT_FALSE((*got)->take_off.has_value());
}

TEST_F(FlightDataTest, DeleteTwiceSucceedsAndTheRowIsGoneFromEveryRead) {
  const FlightData fd = Stored(mission_);
  const Id actor = MakeUser();
  ASSERT_TRUE(svc_->Delete(ctx_, fd.id, actor).has_value());
  const std::string first = QueryText("SELECT CAST(deleted_at AS CHAR) FROM flight_data");
  ASSERT_TRUE(svc_->Delete(ctx_, fd.id, pilot_).has_value());
  EXPECT_EQ(QueryText("SELECT CAST(deleted_at AS CHAR) FROM flight_data"), first);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data WHERE deleted_by = ? AND updated_by = ?", {actor, actor}), 1);
  ASSERT_TRUE(svc_->Delete(ctx_, NewId(), actor).has_value());
  for (auto got :
       {svc_->GetByID(ctx_, fd.id), svc_->GetByMissionID(ctx_, mission_), svc_->GetByFlightID(ctx_, flight_)}) {
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  auto page = svc_->List(ctx_, {}, 20, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 0);
}

TEST_F(FlightDataTest, MissionAndFlightReadsGiveTheNewestLiveRow) {
  const auto at = [](int hour) { return std::optional<core::db::TimePoint>(sys_days{2026y / 4 / 20} + hours(hour)); };
  Stored(mission_, [&](FlightData& f) { f.created_at = at(1); });
  const FlightData newest = Stored(mission_, [&](FlightData& f) { f.created_at = at(2); });
  const Id other_mission = MakeMission(flight_);
  const FlightData newest_of_flight = Stored(other_mission, [&](FlightData& f) { f.created_at = at(3); });
  const Id gone_mission = MakeMission(flight_, true);
  Stored(gone_mission, [&](FlightData& f) { f.created_at = at(4); });

  auto by_mission = svc_->GetByMissionID(ctx_, mission_);
  ASSERT_TRUE(by_mission.has_value() && by_mission->has_value());
  EXPECT_EQ((*by_mission)->id, newest.id);
  auto by_flight = svc_->GetByFlightID(ctx_, flight_);
  ASSERT_TRUE(by_flight.has_value() && by_flight->has_value());
  EXPECT_EQ((*by_flight)->id, newest_of_flight.id) << "a row of a deleted mission was taken";
  auto unknown = svc_->GetByMissionID(ctx_, NewId());
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(FlightDataTest, ListFiltersOrdersAndCountsFirst) {
  const auto on = [](int day, int hour) {
    return std::optional<core::db::TimePoint>(sys_days{2026y / 4 / day} + hours(hour));
  };
  const FlightData late = Stored(mission_, [&](FlightData& f) { f.take_off = on(20, 23); });
  const FlightData early = Stored(mission_, [&](FlightData& f) { f.take_off = on(20, 6); });
  const FlightData none = Stored(mission_, [&](FlightData& f) { f.take_off.reset(); });
  const Id other = MakeMission(flight_);
  const FlightData next_day = Stored(other, [&](FlightData& f) { f.take_off = on(21, 0); });

  const auto ids = [](const flights::FlightDataPage& p) {
    std::vector<Id> out;
    for (const auto& r : p.rows) out.push_back(r.id);
    return out;
  };
  struct Case {
    const char* name;
    flights::FlightDataFilter filter;
    std::int64_t limit, offset;
    std::vector<Id> rows;
    std::int64_t total;
  };
  const Case cases[] = {
      {"all, no take-off last", {}, 0, 0, {next_day.id, late.id, early.id, none.id}, 4},
      {"a page", {}, 2, 1, {late.id, early.id}, 4},
      {"beyond the end", {}, 20, 40, {}, 4},
      {"by date", {.date = "2026-04-20"}, 20, 0, {late.id, early.id}, 2},
      {"by mission", {.mission_id = other}, 20, 0, {next_day.id}, 1},
      {"by row", {.flight_data_id = early.id}, 20, 0, {early.id}, 1},
      {"by mission and another row", {.mission_id = other, .flight_data_id = early.id}, 20, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = svc_->List(ctx_, c.filter, c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(ids(*page), c.rows);
    EXPECT_EQ(page->total, c.total);
  }
}

// The optional SPO tables as an outside system keeps them.
class SPODetailsTest : public FlightDataTest {
 protected:
  void Create(const std::vector<std::string>& tables) {
    for (const auto& t : tables) {
      if (t == "heslo_flights")
        Sql("CREATE TABLE heslo_flights (id binary(16), flight_data_id binary(16), rot int, fuel_truck_id binary(16), "
            "logging_sling_id binary(16), created_at datetime(3))");
      if (t == "heslo_slings")
        Sql("CREATE TABLE heslo_slings (id binary(16), heslo_flight_id binary(16), facility_sling_id binary(16), "
            "created_at datetime(3))");
      if (t == "logging_slings")
        Sql("CREATE TABLE logging_slings (id binary(16), flight_data_id binary(16), facility_sling_id binary(16), "
            "created_at datetime(3))");
      if (t == "hec_flights")
        Sql("CREATE TABLE hec_flights (id binary(16), flight_data_id binary(16), rot int, hec_cycle int, "
            "equipment_id binary(16), created_at datetime(3))");
      if (t == "hec_slings")
        Sql("CREATE TABLE hec_slings (id binary(16), flight_data_id binary(16), hec_sling_id binary(16), "
            "created_at datetime(3))");
      if (t == "hec_loads")
        Sql("CREATE TABLE hec_loads (id binary(16), flight_data_id binary(16), load_category varchar(64), "
            "quantity int, created_at datetime(3))");
    }
  }
  Id Facility(const std::string& name) {
    const Id id = NewId();
    auto done = pool_->Exec(
        ctx_, "INSERT INTO `facilities` (`id`, `category`, `name`, `type`) VALUES (?, 'sling', ?, '')", {id, name});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }
  void Row(const std::string& sql, core::db::Params params) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
};

TEST_F(SPODetailsTest, AllSixTablesFillTheirListsInOrder) {
  Create({"heslo_flights", "heslo_slings", "logging_slings", "hec_flights", "hec_slings", "hec_loads"});
  const FlightData fd = Stored(mission_);
  const Id truck = Facility("Truck"), sling = Facility("Sling"), equipment = Facility("Winch");
  const Id gone = NewId();  // a facility row that no longer exists
  const Id hf1 = NewId(), hf2 = NewId(), hs = NewId(), orphan = NewId(), ls = NewId(), cf = NewId(), cs = NewId(),
           load = NewId();
  Row("INSERT INTO heslo_flights VALUES (?, ?, 2, ?, ?, '2026-04-20 08:00:00')", {hf2, fd.id, truck, sling});
  Row("INSERT INTO heslo_flights VALUES (?, ?, 1, ?, NULL, '2026-04-20 07:00:00')", {hf1, fd.id, gone});
  Row("INSERT INTO heslo_slings VALUES (?, ?, ?, '2026-04-20 08:00:00')", {hs, hf2, sling});
  Row("INSERT INTO heslo_slings VALUES (?, ?, ?, '2026-04-20 08:00:00')", {orphan, NewId(), sling});
  Row("INSERT INTO logging_slings VALUES (?, ?, ?, '2026-04-20 08:00:00')", {ls, fd.id, gone});
  Row("INSERT INTO hec_flights VALUES (?, ?, 4, 5, ?, '2026-04-20 08:00:00')", {cf, fd.id, equipment});
  Row("INSERT INTO hec_slings VALUES (?, ?, ?, '2026-04-20 08:00:00')", {cs, fd.id, sling});
  Row("INSERT INTO hec_loads VALUES (?, ?, 'water', 3, '2026-04-20 08:00:00')", {load, fd.id});

  flights::FlightDataRepository repo(pool_);
  auto got = repo.GetSPODetailsByFlightDataID(ctx_, fd.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->heslo.flights.size(), 2u);
  EXPECT_EQ(got->heslo.flights[0].id, hf1);
  EXPECT_EQ(got->heslo.flights[0].fuel_truck_id, gone);
  EXPECT_EQ(got->heslo.flights[0].fuel_truck_name, "") << "a missing facility gives an empty name";
  EXPECT_EQ(got->heslo.flights[1].rot, 2);
  EXPECT_EQ(got->heslo.flights[1].fuel_truck_name, "Truck");
  EXPECT_EQ(got->heslo.flights[1].logging_sling_name, "Sling");
  ASSERT_EQ(got->heslo.slings.size(), 1u) << "a sling without its HESLO flight is listed";
  EXPECT_EQ(got->heslo.slings[0].heslo_flight_id, hf2);
  EXPECT_EQ(got->heslo.slings[0].sling_name, "Sling");
  ASSERT_EQ(got->logging.slings.size(), 1u);
  EXPECT_EQ(got->logging.slings[0].sling_id, gone);
  EXPECT_EQ(got->logging.slings[0].sling_name, "");
  ASSERT_EQ(got->hec.flights.size(), 1u);
  EXPECT_EQ(got->hec.flights[0].hec_cycle, 5);
  EXPECT_EQ(got->hec.flights[0].equipment_name, "Winch");
  ASSERT_EQ(got->hec.slings.size(), 1u);
  EXPECT_EQ(got->hec.slings[0].sling_id, sling);
  ASSERT_EQ(got->hec.loads.size(), 1u);
  EXPECT_EQ(got->hec.loads[0].load_category, "water");
  EXPECT_EQ(got->hec.loads[0].quantity, 3);
}

// Rows asked for together each get their own lists, whatever their number:
// one statement per table for all of them.
TEST_F(SPODetailsTest, RowsAskedTogetherGetTheirOwnListsFromOneStatementPerTable) {
  Create({"heslo_flights", "heslo_slings", "logging_slings", "hec_flights", "hec_slings", "hec_loads"});
  const FlightData one = Stored(mission_), two = Stored(mission_);
  const Id first = NewId(), second = NewId(), third = NewId();
  Row("INSERT INTO heslo_flights VALUES (?, ?, 1, NULL, NULL, '2026-04-20 07:00:00')", {first, one.id});
  Row("INSERT INTO heslo_flights VALUES (?, ?, 3, NULL, NULL, '2026-04-20 09:00:00')", {third, two.id});
  Row("INSERT INTO heslo_flights VALUES (?, ?, 2, NULL, NULL, '2026-04-20 08:00:00')", {second, two.id});
  Row("INSERT INTO hec_loads VALUES (?, ?, 'water', 3, '2026-04-20 08:00:00')", {NewId(), two.id});
  flights::FlightDataRepository repo(pool_);
  TakeStatements();
  auto got = repo.GetSPODetailsByFlightDataIDs(ctx_, {one.id, two.id, one.id, Id()});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(TakeStatements().size(), 6u);
  ASSERT_EQ(got->size(), 2u);
  const auto& a = got->at(one.id);
  const auto& b = got->at(two.id);
  ASSERT_EQ(a.heslo.flights.size(), 1u);
  EXPECT_EQ(a.heslo.flights[0].id, first);
  EXPECT_TRUE(a.hec.loads.empty());
  ASSERT_EQ(b.heslo.flights.size(), 2u);
  EXPECT_EQ(b.heslo.flights[0].id, second) << "oldest first";
  EXPECT_EQ(b.heslo.flights[1].id, third);
  ASSERT_EQ(b.hec.loads.size(), 1u);
}

TEST_F(SPODetailsTest, HesloSlingsNeedTheirFlightsTable) {
  Create({"heslo_slings"});
  const FlightData fd = Stored(mission_);
  Row("INSERT INTO heslo_slings VALUES (?, ?, NULL, NOW())", {NewId(), NewId()});
  flights::FlightDataRepository repo(pool_);
  EXPECT_TRUE(repo.Tables().heslo_slings);
  EXPECT_FALSE(repo.Tables().heslo_flights);
  TakeStatements();
  auto got = repo.GetSPODetailsByFlightDataID(ctx_, fd.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->heslo.slings.empty());
  EXPECT_TRUE(TakeStatements().empty()) << "no statement for a list whose tables are missing";
}

TEST_F(SPODetailsTest, WithoutTablesOrIdSixEmptyListsAndNoStatement) {
  const FlightData fd = Stored(mission_);
  Create({"hec_loads"});
  flights::FlightDataRepository with_loads(pool_);
  for (const auto& [repo, id] :
       std::vector<std::pair<flights::FlightDataRepository*, Id>>{{repo_.get(), fd.id}, {&with_loads, Id()}}) {
    TakeStatements();
    auto got = repo->GetSPODetailsByFlightDataID(ctx_, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->heslo.flights.empty() && got->heslo.slings.empty() && got->logging.slings.empty() &&
                got->hec.flights.empty() && got->hec.slings.empty() && got->hec.loads.empty());
    EXPECT_TRUE(TakeStatements().empty());
  }
}

}  // namespace
}  // namespace flightstest
