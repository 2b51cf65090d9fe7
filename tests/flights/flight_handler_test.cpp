// The /flights routes over HTTP on a loopback server: the flight, mission and
// identity services on a fresh database, the takeover, reserve aircraft and
// after-flight inspection services of the modules above wired through the
// start-up's readers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/flight_readers.hpp"
#include "flights/flight_handler.hpp"
#include "flights/mission_fixture.hpp"
#include "identity/guards.hpp"
#include "identity/store/user_names.hpp"
#include "inspections/after_flight.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/userctx.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace flightstest::view {
namespace {

namespace json = boost::json;
using namespace std::chrono;

using testhttp::Answer;

extern const std::string kEveryShapeAnswers;

std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

class FlightViewTest : public MissionTest {
 protected:
  void SetUp() override {
    MissionTest::SetUp();
    kernel::userctx::WireUserNameGetter(identity::NewUserNameLookup(pool_));
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    admin_ = accounts_->SignIn(accounts_->User("admin@x.test", accounts_->Role(" Admin ", {"flight.read"}).id));
    pilot_ = accounts_->SignIn("pilot@x.test", {"flight.read"});
    after_flight_repo_ = std::make_shared<inspections::AfterFlightInspectionRepository>(pool_);
    handler_ = std::make_shared<flights::FlightHandler>(flights::FlightViewServices{
        .flights = service_,
        .missions = missions_,
        .auth = accounts_->ServicePtr(),
        .reserve_acs = app::NewReserveAcReader(std::make_shared<inspections::ReserveAcService>(
            std::make_shared<inspections::ReserveAcRepository>(pool_))),
        .after_flight_inspections = app::NewAfterFlightInspectionReader(
            std::make_shared<inspections::AfterFlightInspectionService>(after_flight_repo_))});
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    flights::FlightRouteFile(handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                                          return identity::PermissionRequired(auth, key);
                                        }})(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  void TearDown() override {
    server_.reset();
    kernel::userctx::WireUserNameGetter(nullptr);
    MissionTest::TearDown();
  }

  Answer Call(const testauth::SignedIn& who, const std::string& path) {
    auto reply = testhttp::Do(server_->port(), "GET", "/api/v1" + path, {who.AccessCookieHeader()}, "");
    return testhttp::AsJSON(reply);
  }

  // The resource of the flight in the admin's list.
  json::object Resource(const Id& flight) {
    auto a = Call(admin_, "/flights/get-all?page[size]=100");
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.status == 200) {
      for (const auto& r : a.List()) {
        if (Str(r.at("id")) == flight.ToString()) return r.at("attributes").as_object();
      }
    }
    ADD_FAILURE() << "flight " << flight.ToString() << " not listed: " << a.raw;
    return {};
  }

  // An after-flight inspection of the flight inspection by user at a fixed time.
  Id AfterFlight(const Id& inspection, const Id& user) {
    inspections::AfterFlightInspection row;
    row.flight_inspection_id = inspection;
    row.created_by = row.updated_by = user;
    auto saved = after_flight_repo_->Upsert(ctx_, row);
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    Run("UPDATE after_flight_inspections SET updated_at = '2026-04-17 10:57:30', updated_by = ? WHERE id = ?",
        {user, row.id});
    return row.id;
  }

  // The statements of who's list page of size flights, each of which check
  // is given; the reads only (the session's touch is written at most once a
  // second).
  std::vector<std::string> PageStatements(const testauth::SignedIn& who, const std::string& size,
                                          const std::function<void(const json::object&)>& check) {
    TakeStatements();
    auto a = Call(who, "/flights/get-all?page[size]=" + size);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.List().size(), static_cast<std::size_t>(std::stoi(size)));
    for (const auto& r : a.List()) {
      SCOPED_TRACE(a.raw);
      check(r.at("attributes").as_object());
    }
    auto run = TakeStatements();
    std::erase_if(run, [](const std::string& sql) { return sql.starts_with("UPDATE"); });
    return run;
  }

  static std::vector<std::string> Phases(const json::object& at) {
    std::vector<std::string> out;
    for (const auto& s : at.at("steps").as_array()) out.push_back(Str(s.at("phase")));
    return out;
  }
  static const json::object& StepOf(const json::object& at, std::string_view phase) {
    for (const auto& s : at.at("steps").as_array()) {
      if (Str(s.at("phase")) == phase) return s.as_object();
    }
    static const json::object none;
    ADD_FAILURE() << "no step " << phase;
    return none;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_, pilot_;
  std::shared_ptr<inspections::AfterFlightInspectionRepository> after_flight_repo_;
  std::shared_ptr<flights::FlightHandler> handler_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(FlightViewTest, ARosterFlightShowsOnlyTheMissionStep) {
  const Flight f = MakeFlight(2026y / April / 20, " M-042026-001 ", Id(), creator_);
  const auto at = Resource(f.id);
  EXPECT_EQ(Phases(at), std::vector<std::string>{"mission"});
  EXPECT_FALSE(at.contains("takeover"));
  EXPECT_FALSE(at.contains("mission_id"));
  EXPECT_FALSE(at.contains("draft"));
  EXPECT_EQ(at.at("status"), "draft");
  EXPECT_EQ(at.at("mission_code"), "M-042026-001");
  EXPECT_EQ(at.at("date"), "2026-04-20");
  EXPECT_EQ(at.at("total_draft"), 0);
  EXPECT_EQ(at.at("created_by"), "Ada Pilot");
  const auto& step = StepOf(at, "mission");
  EXPECT_EQ(step.at("status"), "unassigned");
  EXPECT_EQ(step.at("complete"), false);
  EXPECT_EQ(step.at("step"), 2);
  EXPECT_FALSE(step.contains("mission_type"));
  EXPECT_EQ(step.at("completed_at"), "");
  EXPECT_EQ(step.at("completed_by"), "");
  std::vector<std::string> keys;
  for (const auto& kv : at) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "mission_code", "date", "total_draft", "steps", "created_at",
                                            "created_by", "updated_at", "updated_by"}));
}

TEST_F(FlightViewTest, MissionsAreGroupedByTypeWithTheirStatus) {
  const Flight f = MakeFlight(2026y / April / 20, "M-042026-002", Id(), creator_);
  const Mission done = MakeMission(f.id, "HEMS");
  CompleteForm(done);
  MakeMission(f.id, "HEMS");
  MakeMission(f.id, "SPO");
  const auto at = Resource(f.id);
  EXPECT_EQ(Str(at.at("mission_id")), done.id.ToString());
  EXPECT_EQ(at.at("total_draft"), 3);
  const auto& draft = at.at("draft").as_array();
  ASSERT_EQ(draft.size(), 2u);
  EXPECT_EQ(draft[0].at("type"), "HEMS");
  ASSERT_EQ(draft[0].at("items").as_array().size(), 2u);
  EXPECT_EQ(draft[0].at("items").at(0).at("status"), "complete");
  EXPECT_EQ(Str(draft[0].at("items").at(0).at("id")), done.id.ToString());
  EXPECT_EQ(Str(draft[0].at("items").at(0).at("flight_data_id")), done.flight_data_id.ToString());
  EXPECT_EQ(draft[0].at("items").at(1).at("status"), "draft");
  EXPECT_EQ(draft[1].at("type"), "SPO");
  EXPECT_EQ(draft[1].at("items").as_array().size(), 1u);
  const auto& step = StepOf(at, "mission");
  EXPECT_EQ(step.at("status"), "assigned");
  EXPECT_EQ(step.at("complete"), true);
  EXPECT_EQ(step.at("mission_type"),
            json::parse(R"([{"type":"HEMS","draft":2,"completed":1},{"type":"SPO","draft":1,"completed":0}])"));
}

TEST_F(FlightViewTest, AMissionOfAnotherTypeAssignsTheStepButJoinsNoGroup) {
  flights::MissionCategory other{.code_type = "XYZ", .name = "Other"};
  ASSERT_TRUE(missions_->CreateType(ctx_, &other).has_value());
  const Flight f = MakeFlight(2026y / April / 20, "M-042026-003", Id(), creator_);
  const Mission m = MakeMission(f.id, "XYZ");
  const auto at = Resource(f.id);
  EXPECT_EQ(Str(at.at("mission_id")), m.id.ToString());
  EXPECT_FALSE(at.contains("draft"));
  EXPECT_EQ(at.at("total_draft"), 0);
  const auto& step = StepOf(at, "mission");
  EXPECT_EQ(step.at("status"), "assigned");
  EXPECT_EQ(step.at("complete"), true);
  EXPECT_FALSE(step.contains("mission_type"));
}

TEST_F(FlightViewTest, TheTakeoverStepCompletesWithAPersonAndTheThirdStepWithTheInspection) {
  const TakeoverRows t = Takeover();
  const Flight f = MakeFlight(2026y / April / 20, "M-042026-004", t.takeover, creator_);
  auto at = Resource(f.id);
  EXPECT_EQ(Phases(at), (std::vector<std::string>{"takeover", "mission"}));
  {
    const auto& step = StepOf(at, "takeover");
    EXPECT_EQ(step.at("status"), "on_progress");
    EXPECT_EQ(step.at("complete"), false);
    EXPECT_EQ(step.at("position"), "takeover");
    EXPECT_EQ(step.at("step"), 1);
    EXPECT_EQ(Str(step.at("id")), t.takeover.ToString());
    EXPECT_EQ(step.at("completed_at"), "");
    EXPECT_EQ(step.at("completed_by"), "");
  }
  EXPECT_EQ(at.at("takeover"), json::parse(R"({"id":")" + t.takeover.ToString() + R"("})"));

  TakeoverPerson(t.takeover);
  at = Resource(f.id);
  {
    const auto& step = StepOf(at, "takeover");
    EXPECT_EQ(step.at("status"), "completed");
    EXPECT_EQ(step.at("complete"), true);
    EXPECT_EQ(step.at("completed_at"), at.at("created_at"));
    EXPECT_NE(step.at("completed_at"), "");
    EXPECT_EQ(step.at("completed_by"), "Ada Pilot");
  }

  const Id inspector = User("Ina", "Spector");
  const Id afi = AfterFlight(t.inspection, inspector);
  at = Resource(f.id);
  EXPECT_EQ(Phases(at), (std::vector<std::string>{"takeover", "mission", "after_flight_inspection"}));
  const auto& third = StepOf(at, "after_flight_inspection");
  EXPECT_EQ(third.at("status"), "completed");
  EXPECT_EQ(third.at("complete"), true);
  EXPECT_EQ(third.at("step"), 3);
  EXPECT_EQ(Str(third.at("id")), afi.ToString());
  EXPECT_EQ(third.at("completed_at"), "2026-04-17T10:57:30Z");
  EXPECT_EQ(third.at("completed_by"), "Ina Spector");
  // The after-flight inspection is the aircraft's last daily inspection.
  const auto& daily = at.at("takeover").at("daily_inspection");
  EXPECT_EQ(daily.at("name"), "Ina Spector");
  EXPECT_EQ(daily.at("date"), "17.04.2026");
  EXPECT_EQ(daily.at("utc_time"), "10:57");
}

TEST_F(FlightViewTest, QueriesAreReadAsTheListPromises) {
  for (int i = 0; i < 3; ++i) MakeFlight(2026y / April / 20, "M-04202" + std::to_string(i), Id(), creator_);
  struct Case {
    std::string query;
    int status;
    std::int64_t page_number, page_size;
  };
  const Case cases[] = {
      {"page[size]=500", 200, 1, 100},
      {"page[number]=0&page=3&limit=1", 200, 3, 1},
      {"filter[date]=2026-04-20", 200, 1, 20},
      {"filter[date]=%20", 200, 1, 20},
      {"filter[date]=2026-02-30", 422, 0, 0},
      {"date=20.04.2026", 422, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = Call(admin_, "/flights/get-all?" + c.query);
    ASSERT_EQ(a.status, c.status) << c.query << ": " << a.raw;
    if (c.status == 422) {
      EXPECT_EQ(a.Error("pointer"), "/date") << c.query;
      EXPECT_EQ(a.Error("detail"), "date must be YYYY-MM-DD") << c.query;
      EXPECT_EQ(a.Error("code"), "FLIGHT_DATE_INVALID") << c.query;
      EXPECT_EQ(a.Error("error_code"), "4220710") << c.query;
      continue;
    }
    const auto& meta = a.body.at("meta");
    EXPECT_EQ(meta.at("page_number"), c.page_number) << c.query;
    EXPECT_EQ(meta.at("page_size"), c.page_size) << c.query;
    EXPECT_EQ(meta.at("total"), 3) << c.query;
  }
  auto third = Call(admin_, "/flights/get-all?page[number]=0&page=3&limit=1");
  EXPECT_EQ(third.List().size(), 1u);
}

TEST_F(FlightViewTest, ANonAdministratorSeesTheirOwnFlightsAndGetShowsTheirCrewFlights) {
  const Flight own = MakeFlight(2026y / April / 20, "M-042026-010", Id(), pilot_.user.id);
  const Flight crewed = MakeFlight(2026y / April / 21, "M-042126-011", Id(), creator_);
  RosterCrew(Roster(crewed.id), pilot_.user.id);
  MakeFlight(2026y / April / 22, "M-042226-012", Id(), creator_);

  auto all = Call(pilot_, "/flights/get-all");
  ASSERT_EQ(all.status, 200) << all.raw;
  ASSERT_EQ(all.List().size(), 1u);
  EXPECT_EQ(Str(all.List()[0].at("id")), own.id.ToString());
  EXPECT_EQ(all.body.at("meta").at("total"), 1);

  auto mine = Call(pilot_, "/flights/get");
  ASSERT_EQ(mine.status, 200) << mine.raw;
  ASSERT_EQ(mine.List().size(), 1u);
  EXPECT_EQ(Str(mine.List()[0].at("id")), crewed.id.ToString());

  auto admin = Call(admin_, "/flights/get-all");
  ASSERT_EQ(admin.status, 200) << admin.raw;
  EXPECT_EQ(admin.body.at("meta").at("total"), 3);
}

// Flights of every shape on one page: takeovers complete (by another
// person, by a crew row of a takeover deleted since, which only the full
// preload of a crew member's list finds), incomplete, with and without the
// after-flight inspection; missions of the four types, complete and draft,
// and of a type without a group; roster flights without a takeover. The
// answers of both lists and of the crew route, whole and paged, are fixed
// byte for byte.
TEST_F(FlightViewTest, PagesOfEveryShapeAnswerTheSameBytes) {
  flights::MissionCategory other{.code_type = "XYZ", .name = "Other"};
  ASSERT_TRUE(missions_->CreateType(ctx_, &other).has_value());
  const Id dater = User("Una", "Dater");

  const TakeoverRows t1 = Takeover();
  TakeoverPerson(t1.takeover);
  Flight f1 = MakeFlight(2026y / April / 25, "M-042526-001", t1.takeover, creator_);
  const Mission done = MakeMission(f1.id, "HEMS");
  CompleteForm(done);
  MakeMission(f1.id, "HEMS");
  MakeMission(f1.id, "SPO");
  AfterFlight(t1.inspection, User("Ina", "Spector"));

  const TakeoverRows t2 = Takeover();
  TakeoverCrew(t2.takeover);
  Run("UPDATE takeover_acs SET deleted_at = NOW(3) WHERE id = ?", {t2.takeover});
  const Flight f2 = MakeFlight(2026y / April / 24, "M-042426-002", t2.takeover, pilot_.user.id);
  MakeMission(f2.id, "CAT");

  const TakeoverRows t3 = Takeover();
  MakeFlight(2026y / April / 23, " M-042326-003 ", t3.takeover, creator_);

  const Flight f4 = MakeFlight(2026y / April / 22, "M-042226-004", Id(), creator_);
  RosterCrew(Roster(f4.id), pilot_.user.id);
  MakeMission(f4.id, "NCO");
  MakeMission(f4.id, "XYZ");

  Flight f5 = MakeFlight(2026y / April / 21, "", Id(), pilot_.user.id);
  f5.updated_by = dater;
  ASSERT_TRUE(repo_->Update(ctx_, f5).has_value());

  const TakeoverRows t6 = Takeover();
  TakeoverCrew(t6.takeover, true);
  const Flight f6 = MakeFlight(2026y / April / 20, "M-042026-006", t6.takeover, pilot_.user.id);
  RosterCrew(Roster(f6.id), pilot_.user.id);
  const Mission six = MakeMission(f6.id, "HEMS");
  CompleteForm(six);

  std::string answers;
  for (const auto& [who, path] : std::vector<std::pair<const testauth::SignedIn*, std::string>>{
           {&admin_, "/flights/get-all?page[size]=100"},
           {&admin_, "/flights/get-all?page[size]=2&page=2"},
           {&admin_, "/flights/get-all?filter[search]=042&sort=-date"},
           {&pilot_, "/flights/get-all"},
           {&pilot_, "/flights/get"}}) {
    auto a = Call(*who, path);
    ASSERT_EQ(a.status, 200) << path << ": " << a.raw;
    answers += path + "\n" + a.raw + "\n";
  }
  EXPECT_EQ(Normalised(answers), kEveryShapeAnswers) << Normalised(answers);
}

// A page of flights without takeovers reads its missions and their forms
// once for the page: a page of 7 flights with two missions each runs the same
// statements as a page of 5, texts included (their id lists are padded to
// one length), so nothing is prepared anew.
TEST_F(FlightViewTest, APagesMissionsAreReadOnceForThePage) {
  for (int i = 0; i < 8; ++i) {
    const Flight f = MakeFlight(2026y / April / (10 + i), "M-0410" + std::to_string(i), Id(), creator_);
    CompleteForm(MakeMission(f.id, "HEMS"));
    MakeMission(f.id, "SPO");
  }
  const auto statements = [&](const std::string& size) {
    return PageStatements(admin_, size, [](const json::object& at) { EXPECT_EQ(at.at("total_draft"), 2); });
  };
  const auto five = statements("5");
  const auto seven = statements("7");
  EXPECT_EQ(five, seven) << "the same statement texts for both page lengths";
  EXPECT_LE(seven.size(), 10u);
}

// A page of flights with takeovers reads their takeovers, their
// after-flight inspections, the aircraft's daily inspections and the
// authors' names once for the page, for the administrator's short preload
// and the creator's full one alike: pages of 5 and of 7 such flights run
// the same statements, at most 10 for the administrator (sign-in check and
// permission included) and 12 for the creator, whose preload adds the crew
// rows and other people.
TEST_F(FlightViewTest, APagesTakeoversAndInspectionsAreReadOnceForThePage) {
  for (int i = 0; i < 8; ++i) {
    const TakeoverRows t = Takeover();
    if (i % 2) TakeoverPerson(t.takeover);
    if (i % 3 == 0) TakeoverCrew(t.takeover, true);
    const Flight f = MakeFlight(2026y / April / (10 + i), "M-0410" + std::to_string(i), t.takeover, pilot_.user.id);
    AfterFlight(t.inspection, User("Ina", "Spector " + std::to_string(i)));
    MakeMission(f.id, "HEMS");
  }
  // One takeover soft-deleted: its preload stands, no live read finds it.
  Run("UPDATE takeover_acs SET deleted_at = NOW(3) ORDER BY id LIMIT 1", {});
  for (const auto* who : {&admin_, &pilot_}) {
    const auto statements = [&](const std::string& size) {
      return PageStatements(*who, size, [](const json::object& at) {
        EXPECT_EQ(Phases(at).size(), 3u);
        EXPECT_TRUE(at.at("takeover").as_object().contains("daily_inspection"));
      });
    };
    const auto five = statements("5");
    const auto seven = statements("7");
    EXPECT_EQ(five, seven) << "the same statement texts for both page lengths";
    std::string listing;
    for (const auto& sql : seven) listing += "  " + sql.substr(0, 160) + "\n";
    EXPECT_LE(seven.size(), who == &admin_ ? 10u : 12u) << listing;
  }
}

}  // namespace
}  // namespace flightstest::view

namespace flightstest::view {
namespace {
const std::string kEveryShapeAnswers = R"golden(/flights/get-all?page[size]=100
{"data":[{"type":"flight","id":"<1>","attributes":{"status":"draft","mission_id":"<2>","mission_code":"M-042526-001","date":"2026-04-25","total_draft":3,"takeover":{"id":"<3>","daily_inspection":{"name":"Ina Spector","short_name":"","date":"17.04.2026","utc_time":"10:57"}},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<3>","status":"completed","completed_at":"<now>","completed_by":"Ada Pilot"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"HEMS","draft":2,"completed":1},{"type":"SPO","draft":1,"completed":0}],"completed_at":"","completed_by":""},{"phase":"after_flight_inspection","step":3,"complete":true,"id":"<4>","status":"completed","completed_at":"2026-04-17T10:57:30Z","completed_by":"Ina Spector"}],"draft":[{"type":"HEMS","items":[{"id":"<2>","type":"HEMS","status":"complete","flight_data_id":"<5>"},{"id":"<6>","type":"HEMS","status":"draft","flight_data_id":"<7>"}]},{"type":"SPO","items":[{"id":"<8>","type":"SPO","status":"draft","flight_data_id":"<9>"}]}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<10>","attributes":{"status":"draft","mission_id":"<11>","mission_code":"M-042426-002","date":"2026-04-24","total_draft":1,"takeover":{"id":"<12>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":false,"id":"<12>","status":"on_progress","completed_at":"","completed_by":""},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"CAT","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"CAT","items":[{"id":"<11>","type":"CAT","status":"draft","flight_data_id":"<13>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}},{"type":"flight","id":"<14>","attributes":{"status":"draft","mission_code":"M-042326-003","date":"2026-04-23","total_draft":0,"takeover":{"id":"<15>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":false,"id":"<15>","status":"on_progress","completed_at":"","completed_by":""},{"phase":"mission","step":2,"complete":false,"status":"unassigned","completed_at":"","completed_by":""}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<16>","attributes":{"status":"draft","mission_id":"<17>","mission_code":"M-042226-004","date":"2026-04-22","total_draft":1,"steps":[{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"NCO","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"NCO","items":[{"id":"<17>","type":"NCO","status":"draft","flight_data_id":"<18>"}]}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<19>","attributes":{"status":"","mission_code":"","date":"2026-04-21","total_draft":0,"steps":[{"phase":"mission","step":2,"complete":false,"status":"unassigned","completed_at":"","completed_by":""}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"Una Dater"}},{"type":"flight","id":"<20>","attributes":{"status":"draft","mission_id":"<21>","mission_code":"M-042026-006","date":"2026-04-20","total_draft":1,"takeover":{"id":"<22>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<22>","status":"completed","completed_at":"<now>","completed_by":"First Last"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"HEMS","draft":1,"completed":1}],"completed_at":"","completed_by":""}],"draft":[{"type":"HEMS","items":[{"id":"<21>","type":"HEMS","status":"complete","flight_data_id":"<23>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}}],"meta":{"page_number":1,"page_size":100,"total":6}}
/flights/get-all?page[size]=2&page=2
{"data":[{"type":"flight","id":"<14>","attributes":{"status":"draft","mission_code":"M-042326-003","date":"2026-04-23","total_draft":0,"takeover":{"id":"<15>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":false,"id":"<15>","status":"on_progress","completed_at":"","completed_by":""},{"phase":"mission","step":2,"complete":false,"status":"unassigned","completed_at":"","completed_by":""}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<16>","attributes":{"status":"draft","mission_id":"<17>","mission_code":"M-042226-004","date":"2026-04-22","total_draft":1,"steps":[{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"NCO","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"NCO","items":[{"id":"<17>","type":"NCO","status":"draft","flight_data_id":"<18>"}]}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}],"meta":{"page_number":2,"page_size":2,"total":6}}
/flights/get-all?filter[search]=042&sort=-date
{"data":[{"type":"flight","id":"<1>","attributes":{"status":"draft","mission_id":"<2>","mission_code":"M-042526-001","date":"2026-04-25","total_draft":3,"takeover":{"id":"<3>","daily_inspection":{"name":"Ina Spector","short_name":"","date":"17.04.2026","utc_time":"10:57"}},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<3>","status":"completed","completed_at":"<now>","completed_by":"Ada Pilot"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"HEMS","draft":2,"completed":1},{"type":"SPO","draft":1,"completed":0}],"completed_at":"","completed_by":""},{"phase":"after_flight_inspection","step":3,"complete":true,"id":"<4>","status":"completed","completed_at":"2026-04-17T10:57:30Z","completed_by":"Ina Spector"}],"draft":[{"type":"HEMS","items":[{"id":"<2>","type":"HEMS","status":"complete","flight_data_id":"<5>"},{"id":"<6>","type":"HEMS","status":"draft","flight_data_id":"<7>"}]},{"type":"SPO","items":[{"id":"<8>","type":"SPO","status":"draft","flight_data_id":"<9>"}]}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<10>","attributes":{"status":"draft","mission_id":"<11>","mission_code":"M-042426-002","date":"2026-04-24","total_draft":1,"takeover":{"id":"<12>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":false,"id":"<12>","status":"on_progress","completed_at":"","completed_by":""},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"CAT","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"CAT","items":[{"id":"<11>","type":"CAT","status":"draft","flight_data_id":"<13>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}},{"type":"flight","id":"<14>","attributes":{"status":"draft","mission_code":"M-042326-003","date":"2026-04-23","total_draft":0,"takeover":{"id":"<15>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":false,"id":"<15>","status":"on_progress","completed_at":"","completed_by":""},{"phase":"mission","step":2,"complete":false,"status":"unassigned","completed_at":"","completed_by":""}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<16>","attributes":{"status":"draft","mission_id":"<17>","mission_code":"M-042226-004","date":"2026-04-22","total_draft":1,"steps":[{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"NCO","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"NCO","items":[{"id":"<17>","type":"NCO","status":"draft","flight_data_id":"<18>"}]}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<20>","attributes":{"status":"draft","mission_id":"<21>","mission_code":"M-042026-006","date":"2026-04-20","total_draft":1,"takeover":{"id":"<22>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<22>","status":"completed","completed_at":"<now>","completed_by":"First Last"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"HEMS","draft":1,"completed":1}],"completed_at":"","completed_by":""}],"draft":[{"type":"HEMS","items":[{"id":"<21>","type":"HEMS","status":"complete","flight_data_id":"<23>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}}],"meta":{"page_number":1,"page_size":20,"total":5}}
/flights/get-all
{"data":[{"type":"flight","id":"<10>","attributes":{"status":"draft","mission_id":"<11>","mission_code":"M-042426-002","date":"2026-04-24","total_draft":1,"takeover":{"id":"<12>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<12>","status":"completed","completed_at":"<now>","completed_by":"First Last"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"CAT","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"CAT","items":[{"id":"<11>","type":"CAT","status":"draft","flight_data_id":"<13>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}},{"type":"flight","id":"<19>","attributes":{"status":"","mission_code":"","date":"2026-04-21","total_draft":0,"steps":[{"phase":"mission","step":2,"complete":false,"status":"unassigned","completed_at":"","completed_by":""}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"Una Dater"}},{"type":"flight","id":"<20>","attributes":{"status":"draft","mission_id":"<21>","mission_code":"M-042026-006","date":"2026-04-20","total_draft":1,"takeover":{"id":"<22>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<22>","status":"completed","completed_at":"<now>","completed_by":"First Last"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"HEMS","draft":1,"completed":1}],"completed_at":"","completed_by":""}],"draft":[{"type":"HEMS","items":[{"id":"<21>","type":"HEMS","status":"complete","flight_data_id":"<23>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}}],"meta":{"page_number":1,"page_size":20,"total":3}}
/flights/get
{"data":[{"type":"flight","id":"<16>","attributes":{"status":"draft","mission_id":"<17>","mission_code":"M-042226-004","date":"2026-04-22","total_draft":1,"steps":[{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"NCO","draft":1,"completed":0}],"completed_at":"","completed_by":""}],"draft":[{"type":"NCO","items":[{"id":"<17>","type":"NCO","status":"draft","flight_data_id":"<18>"}]}],"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"flight","id":"<20>","attributes":{"status":"draft","mission_id":"<21>","mission_code":"M-042026-006","date":"2026-04-20","total_draft":1,"takeover":{"id":"<22>"},"steps":[{"phase":"takeover","position":"takeover","step":1,"complete":true,"id":"<22>","status":"completed","completed_at":"<now>","completed_by":"First Last"},{"phase":"mission","step":2,"complete":true,"status":"assigned","mission_type":[{"type":"HEMS","draft":1,"completed":1}],"completed_at":"","completed_by":""}],"draft":[{"type":"HEMS","items":[{"id":"<21>","type":"HEMS","status":"complete","flight_data_id":"<23>"}]}],"created_at":"<now>","created_by":"First Last","updated_at":"<now>","updated_by":"First Last"}}],"meta":{"page_number":1,"page_size":20,"total":2}}
)golden";
}  // namespace
}  // namespace flightstest::view
