// Flight data over HTTP against MariaDB: the frame's conformance with this
// declaration, the reference check and the location rule answered on their
// fields, the foreign keys by the column they name, the lookup order of
// GET /get/:id, the list filters and windows, the update that replaces the
// origin and destination, the delete, and the resource with its mission,
// pilot, locations and SPO sections.
#include "flights/flight_data_entity.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/users.hpp"
#include "core/routes/routes.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "flights/records.hpp"
#include "identity/guards.hpp"
#include "identity/store/records.hpp"
#include "kernel/uuid.hpp"
#include "org/icao.hpp"
#include "org/records.hpp"
#include "support/at_once.hpp"
#include "support/database_fixture.hpp"
#include "support/entity_conformance.hpp"
#include "support/instant_cases.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace e = core::entity;
using kernel::Id;

// Version 7 UUIDs begin with a timestamp, so ids made later generally sort after earlier ones.
Id NewId() { return kernel::uuidv7::MustNew(); }

// Gathers the tables of all five modules into one list. The order here carries no meaning for
// SetUp, which passes the list through BuildMigrationList before anything is created.
std::vector<core::db::Table> AllTables() {
  std::vector<core::db::Table> tables;
  for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables(), flights::Tables()}) {
    tables.insert(tables.end(), part.begin(), part.end());
  }
  return tables;
}

// The pilot lookup as start-up wires it: the administered users' service.
flights::FlightDataLookups Lookups(const std::shared_ptr<core::db::Pool>& pool) {
  // The lambda below captures this shared_ptr by value, so the user service lives as long as the
  // lookup that calls it, well after this function has returned.
  auto users = std::make_shared<access_admin::UserService>(std::make_shared<access_admin::UserRepository>(pool));
  return flights::FlightDataLookupsOn(pool, [users](const kernel::Context& ctx, const Id& id) -> kernel::Result<bool> {
    // Three outcomes are kept apart: a failed query is passed on as an error, an absent user is
    // false and a found one is true. Folding the error into false would make a database failure
    // look like an unknown pilot.
    auto user = users->GetByID(ctx, id);
    if (!user) return std::unexpected(user.error());
    return user->has_value();
  });
}

using testhttp::Answer;

// A text member of o; "" when absent or not a text.
std::string Text(const boost::json::object& o, std::string_view key) {
  // Uses find rather than at, so a missing member gives "" instead of throwing. A null, a number
  // and an empty text also give "", which is why tests that care about absence ask contains
  // instead.
  auto it = o.find(key);
  return it == o.end() || !it->value().is_string() ? std::string() : std::string(it->value().as_string());
}

// Each test gets the migrated schema, a signed-in user, a running server and one row of each kind
// a flight data record can point to: pilot, mission on a flight, ICAO location and hospital. Tests
// talk to the server through Call and check storage with direct queries on the same pool.
class FlightDataAPITest : public testenv::DatabaseTest {
 protected:
  // The optional SPO tables made before the store probes them.
  virtual void SPOTables() {}

  // The steps depend on each other: tables come before accounts and services, routes are
  // registered before the server is built on the router, and the reference rows come last because
  // they need the tables.
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the steps below would run on a database that was not set up.
    if (HasFatalFailure()) return;
    auto migrated = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(AllTables()));
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    // A virtual call, so a derived fixture can add tables at exactly this point: after the
    // migration, and before the repository is constructed.
    SPOTables();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // The user holds every key that FlightDataPermissionKeys lists, so the requests get past the
    // permission guards and the tests see the answers of the handlers.
    signed_in_ = accounts_->SignIn("crew@example.test", flights::FlightDataPermissionKeys());
    const identity::AuthService* auth = accounts_->Service();
    // Both guards hold the raw pointer obtained from accounts_. That object must therefore stay in
    // place for as long as the server can receive requests.
    e::Guards guards{identity::AuthRequired(auth),
                     [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
    // Kept as a member because the routes and the resource builder in the SPO test are given the
    // same service object.
    service_ = std::make_shared<flights::FlightDataService>(std::make_shared<flights::FlightDataRepository>(pool_));
    core::routes::RouteDependencies deps;
    deps.route_files[core::routes::RouteSlot::FlightData].push_back(flights::FlightDataRouteFile(
        {.pool = pool_, .guards = guards, .service = service_, .lookups = Lookups(pool_)}));
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);

    // The blanks around the first name here, and after the ICAO code below, are deliberate: the
    // create test expects "Paula" and "LOWW", so it fails if stored text is shown untrimmed.
    pilot_ = Row("INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) VALUES (?, ?, ' Paula ', 'Pilot')",
                 {"paula@x.test"});
    flight_ = Row("INSERT INTO `flights` (`id`, `date`) VALUES (?, '2026-04-20')");
    mission_ = Mission("HEMS");
    icao_ = Row("INSERT INTO `icaos` (`id`, `icao_code`, `name`) VALUES (?, 'LOWW ', 'Wien')");
    hospital_ = Row("INSERT INTO `no_icao_codes` (`id`, `hospital_name`) VALUES (?, 'Klinik')");
  }

  // Inserts one row under a fresh id and returns that id. The id is always bound first, so the
  // first placeholder of the statement must be the id column, and the values in more follow in
  // placeholder order.
  Id Row(const std::string& sql, core::db::Params more = {}) {
    const Id id = NewId();
    core::db::Params params = {id};
    params.insert(params.end(), more.begin(), more.end());
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value. After a failed insert the id is still returned and names no row.
    EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().Message());
    return id;
  }
  // An empty flight id selects the fixture's own flight_, so the short form works only once SetUp
  // has inserted that flight.
  Id Mission(const std::string& type, const Id& flight = Id()) {
    return Row("INSERT INTO `missions` (`id`, `flight_id`, `type`) VALUES (?, ?, ?)",
               {flight.Empty() ? flight_ : flight, type});
  }
  // Reads the first column as text. Callers cast numbers and datetimes to CHAR in the statement,
  // which lets one helper compare any column with a literal. A failed query is reported and gives
  // "".
  std::string Scalar(const std::string& sql, core::db::Params params = {}) {
    auto row = pool_->QueryOne(ctx_, sql, std::move(params));
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? row->Get<std::string>(0) : std::string();
  }

  // Sends one request as the signed-in user, with path given relative to /api/v1. The content type
  // is set only when there is a body, so a GET or DELETE carries just the cookie.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers{signed_in_.AccessCookieHeader()};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = testhttp::Do(server_->port(), method, "/api/v1" + path, headers, body);
    auto a = testhttp::AsJSON(reply);
    // Prints the raw reply when the parsed body is held as a plain string, since the accessors the
    // tests use next expect a JSON object.
    EXPECT_FALSE(a.body.is_string()) << method << " " << path << ": " << reply.body;
    return a;
  }
  static std::string Body(const std::string& attributes, const std::string& type = "flight_data_create") {
    // The attributes argument is a bare list of members without its braces, spliced in unescaped.
    // Callers must supply valid JSON text, for example "engine":"E-2" with its quotes.
    return R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}";
  }
  // The attributes of a valid write for mission, from the ICAO location to
  // the hospital, then more.
  std::string Valid(const Id& mission, const std::string& more = {}) const {
    // The route always runs from ICAO to hospital, one location at each end. A test can break that
    // rule just by passing a second origin in more.
    std::string a = R"("mission_id":")" + mission.ToString() + R"(","pilot_id":")" + pilot_.ToString() +
                    R"(","from_icao_id":")" + icao_.ToString() + R"(","to_hospital_id":")" + hospital_.ToString() +
                    R"(")";
    return more.empty() ? a : a + "," + more;
  }
  // Creates a row; its id.
  std::string Make(const Id& mission, const std::string& more = {}) {
    // A failure is recorded and "" returned, so the caller keeps running. A caller that cannot go
    // on without the row has to check the id itself.
    auto a = Call("POST", "/flight-data/create", Body(Valid(mission, more)));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? Text(a.One(), "id") : std::string();
  }

  // Members are destroyed in reverse order of declaration: the server goes before the router it
  // was built on and before the accounts whose service the guards point to. Keep server_ below
  // both.
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn signed_in_;
  kernel::http::Router app_;
  std::unique_ptr<testhttp::TestServer> server_;
  std::shared_ptr<flights::FlightDataService> service_;
  Id pilot_, flight_, mission_, icao_, hospital_;
};

TEST_F(FlightDataAPITest, CreateShowsTheRowWithItsReferences) {
  // The take-off is sent with an offset of two hours, so 10:00+02:00 must come back as 08:00Z. The
  // ticket number carries blanks that must be trimmed, and most other figures are left out to show
  // their defaults.
  auto a = Call("POST", "/flight-data/create",
                Body(Valid(mission_, R"("flight_take_off":"2026-04-20T10:00:00+02:00","flight_duration_seconds":4500,)"
                                     R"("hook_releases":3,"ticket_no":"  T-1 ","max_n1":97.5,"pax_count":2)")));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(Text(a.One(), "type"), "flight_data");
  const auto& at = a.Attributes();
  // Comparing serialized text checks the order of the members as well as their values, because
  // Boost.JSON keeps the order in which they were parsed.
  EXPECT_EQ(boost::json::serialize(at.at("mission")), R"({"id":")" + mission_.ToString() + R"(","type":"HEMS"})");
  EXPECT_EQ(boost::json::serialize(at.at("pilot")),
            R"({"id":")" + pilot_.ToString() + R"(","first_name":"Paula","last_name":"Pilot","email":"paula@x.test"})");
  EXPECT_EQ(boost::json::serialize(at.at("from")),
            R"({"type":"icao","id":")" + icao_.ToString() + R"(","code":"LOWW","label":"LOWW"})");
  EXPECT_EQ(boost::json::serialize(at.at("to")),
            R"({"type":"hospital","id":")" + hospital_.ToString() + R"(","name":"Klinik","label":"Klinik"})");
  EXPECT_FALSE(at.contains("heslo")) << "a HEMS mission has no SPO sections";
  EXPECT_FALSE(at.contains("mission_id"));
  EXPECT_FALSE(at.contains("flight_type"));
  EXPECT_FALSE(at.contains("flight_landing"));
  EXPECT_EQ(Text(at, "flight_take_off"), "2026-04-20T08:00:00Z");
  EXPECT_EQ(at.at("flight_duration_seconds").as_int64(), 4500);
  // Not sent in the request: an absent duration is shown as 0, whereas the absent landing and
  // engine are left out of the resource altogether.
  EXPECT_EQ(at.at("flight_red_seconds").as_int64(), 0);
  EXPECT_EQ(at.at("hook_releases").as_int64(), 3);
  EXPECT_EQ(Text(at, "ticket_no"), "T-1");
  EXPECT_FALSE(at.contains("engine"));
  EXPECT_FALSE(Text(at, "created_by").empty());
  // The members in the resource's order.
  const std::vector<std::string> order = {"mission",
                                          "pilot",
                                          "from",
                                          "to",
                                          "flight_take_off",
                                          "flight_duration_seconds",
                                          "flight_red_seconds",
                                          "max_n1",
                                          "max_n2",
                                          "pax_count",
                                          "landing_count",
                                          "rotor_brake_cycle",
                                          "hook_releases",
                                          "ticket_no",
                                          "flight_plan_distance"};
  // Only the listed members are collected, so others such as created_by may stand anywhere. A
  // listed member that is missing or out of place makes the two vectors differ, including figures
  // the request never sent, such as max_n2.
  std::vector<std::string> seen;
  for (const auto& kv : at) {
    if (std::find(order.begin(), order.end(), kv.key()) != order.end()) seen.emplace_back(kv.key());
  }
  EXPECT_EQ(seen, order);

  const std::string id = Text(a.One(), "id");
  // The stored columns are read directly because the answer alone would not reveal the unit. The
  // duration is kept in nanoseconds: 4500 seconds times 1,000,000,000 is 4500000000000.
  EXPECT_EQ(Scalar("SELECT CAST(`hook_releases` AS CHAR) FROM `flight_data` WHERE `id` = ?", {*Id::Parse(id)}), "3");
  EXPECT_EQ(Scalar("SELECT CAST(`duration` AS CHAR) FROM `flight_data` WHERE `id` = ?", {*Id::Parse(id)}),
            "4500000000000");
}

TEST_F(FlightDataAPITest, WritesRefusedOnTheirField) {
  // A well-formed id that no row has, so the cases using it get past the UUID check and fail on
  // the reference itself.
  const Id unknown = NewId();
  const std::string m = mission_.ToString(), p = pilot_.ToString(), i = icao_.ToString(), h = hospital_.ToString();
  // Each case breaks one thing in an otherwise valid write. A blank id and a missing one share a
  // code but differ in detail, an unknown location counts as no location at all, and an unknown
  // pilot is the odd one out with status 400 and no pointer.
  struct Case {
    std::string name, attributes;
    int status;
    std::string title, detail, pointer, code;
  } cases[] = {
      {"a blank pilot",
       R"("mission_id":")" + m + R"(","pilot_id":"   ","from_icao_id":")" + i + R"(","to_hospital_id":")" + h + R"(")",
       422, "Validation error", "field is required", "/data/attributes/pilot_id", "FLIGHT_DATA_PILOT_ID_REQUIRED"},
      {"a blank mission",
       R"("mission_id":" ","pilot_id":")" + p + R"(","from_icao_id":")" + i + R"(","to_hospital_id":")" + h + R"(")",
       422, "Validation error", "field is required", "/data/attributes/mission_id", "FLIGHT_DATA_MISSION_ID_REQUIRED"},
      {"no mission", R"("pilot_id":")" + p + R"(","from_icao_id":")" + i + R"(","to_hospital_id":")" + h + R"(")", 422,
       "Validation error", "mission_id is required", "/data/attributes/mission_id", "FLIGHT_DATA_MISSION_ID_REQUIRED"},
      {"both origins", Valid(mission_, R"("from_hospital_id":")" + h + R"(")"), 422, "Validation error",
       "origin must reference exactly one location type", "/data/attributes/from_icao_id",
       "FLIGHT_DATA_INVALID_PAYLOAD"},
      {"no origin", R"("mission_id":")" + m + R"(","pilot_id":")" + p + R"(","to_hospital_id":")" + h + R"(")", 422,
       "Validation error", "origin must reference exactly one location type", "/data/attributes/from_icao_id",
       "FLIGHT_DATA_INVALID_PAYLOAD"},
      {"an unknown hospital as destination",
       R"("mission_id":")" + m + R"(","pilot_id":")" + p + R"(","from_icao_id":")" + i + R"(","to_hospital_id":")" +
           unknown.ToString() + R"(")",
       422, "Validation error", "destination must reference exactly one location type", "/data/attributes/to_icao_id",
       "FLIGHT_DATA_INVALID_PAYLOAD"},
      {"an unknown pilot",
       R"("mission_id":")" + m + R"(","pilot_id":")" + unknown.ToString() + R"(","from_icao_id":")" + i +
           R"(","to_hospital_id":")" + h + R"(")",
       400, "Create failed", "flight_data pilot reference invalid", "", "FLIGHT_DATA_CREATE_FAILED"},
      {"an unknown mission", Valid(unknown), 422, "Validation error", "mission must reference an existing mission",
       "/data/attributes/mission_id", "FLIGHT_DATA_MISSION_ID_REQUIRED"},
      {"a malformed origin id", Valid(mission_, R"("from_hospital_id":"nope")"), 422, "Validation error",
       "invalid UUID", "/data/attributes/from_hospital_id", "FLIGHT_DATA_INVALID_UUID"},
      {"a take-off that is no instant", Valid(mission_, R"("flight_take_off":"yesterday")"), 422, "Validation error",
       "invalid RFC3339 datetime", "/data/attributes/flight_take_off", "FLIGHT_DATA_INVALID_RFC3339"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/flight-data/create", Body(c.attributes));
    // Fatal, unlike the checks after it: with the wrong status there may be no error to read, and
    // the raw answer says more than four further mismatches.
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.Error("title"), c.title) << c.name;
    EXPECT_EQ(a.Error("detail"), c.detail) << c.name;
    EXPECT_EQ(a.Error("pointer"), c.pointer) << c.name;
    EXPECT_EQ(a.Error("code"), c.code) << c.name;
  }
  // Index 6 is the unknown pilot, the seventh entry of the table. A case inserted before it shifts
  // the index and makes this check read another refusal.
  auto pilot = Call("POST", "/flight-data/create", Body(cases[6].attributes));
  EXPECT_EQ(pilot.Error("error_code"), "4002612");
  // One count covers every refusal above, the repeated one included, because this test never makes
  // a successful write.
  EXPECT_EQ(Scalar("SELECT CAST(COUNT(*) AS CHAR) FROM `flight_data`"), "0") << "nothing written on a refusal";
}

TEST_F(FlightDataAPITest, GetByMissionRowAndFlight) {
  // A second flight with its own mission keeps the lookups by mission and by flight from
  // succeeding merely because the table holds a single candidate.
  const Id other_flight = Row("INSERT INTO `flights` (`id`, `date`) VALUES (?, '2026-04-21')");
  const Id other_mission = Mission("HEMS", other_flight);
  const std::string older = Make(other_mission);
  const std::string newer = Make(other_mission);
  // Made last, so it is the newest row of all. A lookup that forgot to filter by mission or flight
  // would return this row where the table expects newer.
  const std::string mine = Make(mission_);
  struct Case {
    std::string name, path_id;
    int status;
    std::string shown;
  } cases[] = {
      {"a mission id: its newest live row", other_mission.ToString(), 200, newer},
      {"a row id", older, 200, older},
      {"a flight id: the newest row of its live missions", other_flight.ToString(), 200, newer},
      {"the first flight", flight_.ToString(), 200, mine},
      {"an id of nothing", NewId().ToString(), 404, ""},
  };
  // Mission, row and flight ids all go through the same path parameter. Asking for older by its
  // own id must give older, although its mission has a newer row.
  for (const auto& c : cases) {
    auto a = Call("GET", "/flight-data/get/" + c.path_id);
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(Text(a.One(), "id"), c.shown) << c.name;
    } else {
      EXPECT_EQ(a.Error("detail"), "flight data not found");
      EXPECT_EQ(a.Error("code"), "FLIGHT_DATA_NOT_FOUND");
    }
  }
  // Text that is no UUID is a validation error on the path, unlike a well-formed id that matches
  // nothing, which is a 404.
  auto bad = Call("GET", "/flight-data/get/nope");
  ASSERT_EQ(bad.status, 422) << bad.raw;
  EXPECT_EQ(bad.Error("detail"), "uuid is invalid UUID");
  EXPECT_EQ(bad.Error("pointer"), "/path/id");
  EXPECT_EQ(bad.Error("code"), "FLIGHT_DATA_INVALID_UUID");
}

TEST_F(FlightDataAPITest, DeleteTwiceAnswers200AndTheRowIsGone) {
  const std::string id = Make(mission_);
  // The second pass deletes a row that is already gone and must give the same answer, so a client
  // can repeat the request without special handling.
  for (int i = 0; i < 2; ++i) {
    auto a = Call("DELETE", "/flight-data/delete/" + id);
    ASSERT_EQ(a.status, 200) << a.raw;
    // Compared as raw text to pin the exact shape, with its data member nested inside another data
    // member.
    EXPECT_EQ(a.raw, R"({"data":{"data":{"type":"flight_data_delete","attributes":{"deleted":true}}}})");
  }
  auto gone = Call("GET", "/flight-data/get/" + id);
  EXPECT_EQ(gone.status, 404) << gone.raw;
  // The same holds for an id that never existed: delete does not tell it from a row already
  // removed.
  EXPECT_EQ(Call("DELETE", "/flight-data/delete/" + NewId().ToString()).status, 200);
}

// Every instant a datetime column holds is stored and shown exactly, the
// take-off on create and the landing on update; any other is refused on its
// field and writes nothing.
TEST_F(FlightDataAPITest, BoundaryTakeOffAndLandingAreStoredExactlyOrRefused) {
  // One row serves all the updates, while the creates add new rows. Its landing starts at a known
  // instant, so a refused update can be shown to have left it alone.
  const std::string kept = Make(mission_, R"("flight_landing":"2026-04-20T09:00:00Z")");
  // A column name cannot be bound as a parameter, so it is joined into the statement. The callers
  // pass only literals. The cast gives the datetime with its three decimals, as in "2026-04-20
  // 09:00:00.000".
  const auto stored = [&](const std::string& id, const char* column) {
    return Scalar("SELECT CAST(`" + std::string(column) + "` AS CHAR) FROM `flight_data` WHERE `id` = ?",
                  {*Id::Parse(id)});
  };
  for (const auto& c : testinstants::BoundaryCases()) {
    SCOPED_TRACE(c.text);
    // Counted anew in each round, since every accepted case before this one has added a row.
    const auto rows = Count("SELECT COUNT(*) FROM `flight_data`");
    // The same text goes to both routes before the outcome is examined, so create and update are
    // held to the same limits on two different columns.
    auto a = Call("POST", "/flight-data/create", Body(Valid(mission_, R"("flight_take_off":")" + c.text + "\"")));
    auto u = Call("PATCH", "/flight-data/update/" + kept,
                  Body(Valid(mission_, R"("flight_landing":")" + c.text + "\""), "flight_data"));
    if (c.Refused()) {
      ASSERT_EQ(a.status, 422) << a.raw;
      ASSERT_EQ(u.status, 422) << u.raw;
      EXPECT_EQ(a.Error("detail"), "invalid RFC3339 datetime");
      EXPECT_EQ(a.Error("pointer"), "/data/attributes/flight_take_off");
      EXPECT_EQ(a.Error("code"), "FLIGHT_DATA_INVALID_RFC3339");
      EXPECT_EQ(u.Error("detail"), "invalid RFC3339 datetime");
      EXPECT_EQ(u.Error("pointer"), "/data/attributes/flight_landing");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM `flight_data`"), rows);
      EXPECT_EQ(stored(kept, "landing"), "2026-04-20 09:00:00.000");
      continue;
    }
    ASSERT_EQ(a.status, 201) << a.raw;
    ASSERT_EQ(u.status, 200) << u.raw;
    const std::string id = Text(a.One(), "id");
    EXPECT_EQ(Text(a.Attributes(), "flight_take_off"), c.shown);
    EXPECT_EQ(Text(u.Attributes(), "flight_landing"), c.shown);
    EXPECT_EQ(stored(id, "take_off"), c.stored);
    EXPECT_EQ(stored(kept, "landing"), c.stored);
    // Read again through a separate request, which shows that the value survives storage and is
    // not merely echoed by the create.
    auto got = Call("GET", "/flight-data/get/" + id);
    EXPECT_EQ(Text(got.Attributes(), "flight_take_off"), c.shown);
    // Puts the landing back to 09:00 for the next round. Without this, a refused case following an
    // accepted one would find the accepted instant and fail its comparison.
    ASSERT_EQ(Call("PATCH", "/flight-data/update/" + kept,
                   Body(Valid(mission_, R"("flight_landing":"2026-04-20T09:00:00Z")"), "flight_data"))
                  .status,
              200);
  }
}

TEST_F(FlightDataAPITest, UpdateReplacesTheLocationsAndKeepsAbsentFigures) {
  const std::string id = Make(mission_, R"("pax_count":4,"flight_take_off":"2026-04-20T08:00:00Z")");
  const std::string path = "/flight-data/update/" + id;
  const std::string m = mission_.ToString(), p = pilot_.ToString(), i = icao_.ToString(), h = hospital_.ToString();
  // The first case shows that "flight_data_update" is not an accepted type, while the next ones
  // use the default "flight_data_create" and get as far as the field checks. An empty take-off is
  // refused rather than taken as a wish to clear it, and a destination left out is not filled in
  // from the stored row.
  struct Case {
    std::string name, body;
    int status;
    std::string detail, pointer, code;
  } cases[] = {
      {"the update type", Body(Valid(mission_), "flight_data_update"), 422, "type is oneof", "/data/attributes/type",
       "FLIGHT_DATA_INVALID_PAYLOAD"},
      {"an empty take-off", Body(Valid(mission_, R"("flight_take_off":"")")), 422, "invalid RFC3339 datetime",
       "/data/attributes/flight_take_off", "FLIGHT_DATA_INVALID_RFC3339"},
      {"no pilot", Body(R"("mission_id":")" + m + R"(","from_icao_id":")" + i + R"(","to_hospital_id":")" + h + R"(")"),
       422, "pilot_id is required", "/data/attributes/pilot_id", "FLIGHT_DATA_PILOT_ID_REQUIRED"},
      {"the destination hospital left out",
       Body(R"("mission_id":")" + m + R"(","pilot_id":")" + p + R"(","from_icao_id":")" + i + R"(")"), 422,
       "destination must reference exactly one location type", "/data/attributes/to_icao_id",
       "FLIGHT_DATA_INVALID_PAYLOAD"},
  };
  // All refusals are sent to the same row before the valid update, so the stored figures checked
  // further down must also have survived these attempts.
  for (const auto& c : cases) {
    auto a = Call("PATCH", path, c.body);
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.Error("detail"), c.detail) << c.name;
    EXPECT_EQ(a.Error("pointer"), c.pointer) << c.name;
    EXPECT_EQ(a.Error("code"), c.code) << c.name;
  }
  // The origin moves to the hospital, the destination to the ICAO location;
  // the figures left out keep their stored values.
  auto a = Call("PATCH", path,
                Body(R"("mission_id":")" + m + R"(","pilot_id":")" + p + R"(","from_hospital_id":")" + h +
                         R"(","to_icao_id":")" + i + R"(","engine":"E-2")",
                     "flight_data"));
  ASSERT_EQ(a.status, 200) << a.raw;
  // Both ends have switched type compared with the created row, which went from the ICAO location
  // to the hospital.
  EXPECT_EQ(Text(a.Attributes().at("from").as_object(), "type"), "hospital");
  EXPECT_EQ(Text(a.Attributes().at("to").as_object(), "type"), "icao");
  EXPECT_EQ(a.Attributes().at("pax_count").as_int64(), 4);
  EXPECT_EQ(Text(a.Attributes(), "flight_take_off"), "2026-04-20T08:00:00Z");
  EXPECT_EQ(Text(a.Attributes(), "engine"), "E-2");
  // Asks the columns themselves, since the answer shows one location for each end. An old
  // reference left beside the new one would break the rule of exactly one location per end.
  EXPECT_EQ(Scalar("SELECT IF(`from_icao_id` IS NULL AND `to_hospital_id` IS NULL, 'cleared', 'kept') FROM "
                   "`flight_data` WHERE `id` = ?",
                   {*Id::Parse(id)}),
            "cleared");
}

// Two updates of one form at the same moment, each with its required
// references and one other figure: both figures stay, whichever commits
// first.
TEST_F(FlightDataAPITest, ConcurrentUpdatesOfTwoFiguresBothStay) {
  const std::string id = Make(mission_);
  // Make does not stop the test when it fails, and the id is parsed and dereferenced in every
  // round below.
  ASSERT_FALSE(id.empty());
  const std::string path = "/flight-data/update/" + id;
  // Both values change with the round, for instance "E-3" and 4 in the fourth. A lost update would
  // leave the previous round's value behind and be noticed, which constant values would hide.
  for (int round = 0; round < 6; ++round) {
    const std::string engine = "E-" + std::to_string(round);
    const std::int64_t pax = round + 1;
    // Each thread assigns only its own answer, and both are read after AtOnce has returned, so no
    // lock is needed.
    Answer engined, counted;
    testenv::AtOnce(
        {[&] { engined = Call("PATCH", path, Body(Valid(mission_, R"("engine":")" + engine + "\""), "flight_data")); },
         [&] {
           counted = Call("PATCH", path, Body(Valid(mission_, "\"pax_count\":" + std::to_string(pax)), "flight_data"));
         }});
    ASSERT_EQ(engined.status, 200) << engined.raw;
    ASSERT_EQ(counted.status, 200) << counted.raw;
    // One query tests both figures in the same row. If either update had written back a stale copy
    // of the other's column, the count would be 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `flight_data` WHERE `id` = ? AND `engine` = ? AND `pax_count` = ?",
                    {*Id::Parse(id), engine, pax}),
              1)
        << "round " << round;
  }
}

// An ICAO location deleted while eight writes start to name it: either the
// delete is refused and every write it raced is kept, or it goes ahead and
// none of them names the location (a write that comes after it finds the
// location gone). Over rounds, so that the interleavings vary.
TEST_F(FlightDataAPITest, ALocationDeletedWhileWritesNameItIsNamedByNoneOfThem) {
  // The delete goes straight through the ICAO entity, because the test server mounts only the
  // flight data routes.
  const e::Frame<org::Icao> icaos(org::IcaoEntity(), pool_);
  constexpr int kWriters = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // A fresh location for each round, as the one before it may have been deleted.
    const Id icao = Row("INSERT INTO `icaos` (`id`, `icao_code`, `name`) VALUES (?, 'LOWL', 'Linz')");
    std::vector<Id> missions;
    // Every writer gets its own mission, so the location and the pilot and hospital are the only
    // rows the writes have in common.
    for (int i = 0; i < kWriters; ++i) missions.push_back(Mission("HEMS"));
    kernel::Result<void> deleted;
    // Of the nine calls, indexes 0 to 7 write and index 8 deletes. Only that last call touches
    // deleted, which is read after all the calls have finished.
    const auto answers = testenv::AtOnce(kWriters + 1, [&](int i) -> Answer {
      if (i == kWriters) {
        deleted = icaos.Delete(ctx_, icao, pilot_);
        // An empty answer fills the slot of the delete. The loop below stops at kWriters and never
        // looks at it.
        return {};
      }
      return Call("POST", "/flight-data/create",
                  Body(R"("mission_id":")" + missions[i].ToString() + R"(","pilot_id":")" + pilot_.ToString() +
                       R"(","from_icao_id":")" + icao.ToString() + R"(","to_hospital_id":")" + hospital_.ToString() +
                       "\""));
    });
    int made = 0;
    for (int i = 0; i < kWriters; ++i) {
      if (answers[i].status == 201) {
        ++made;
      } else {
        // A write that loses the race must be refused as a validation error. Any other status,
        // such as a server error from a raw foreign key failure, fails the test.
        EXPECT_EQ(answers[i].status, 422) << answers[i].raw;
      }
    }
    // Compared with the number of 201 answers: five accepted writes must leave exactly five rows
    // naming the location.
    const auto naming = Count("SELECT COUNT(*) FROM `flight_data` WHERE `from_icao_id` = ?", {icao});
    // A delete that succeeded also means that no write was accepted before it, since an accepted
    // one would have left a reference and caused the conflict. Both counts must therefore be 0.
    if (deleted) {
      EXPECT_EQ(naming, 0);
      EXPECT_EQ(made, 0);
    } else {
      EXPECT_TRUE(kernel::apperrors::IsDeleteConflict(deleted.error())) << deleted.error().Message();
      EXPECT_EQ(naming, made);
      // A conflict needs a cause: with no accepted write there would be nothing for the delete to
      // conflict with.
      EXPECT_GT(made, 0);
    }
  }
}

TEST_F(FlightDataAPITest, ListsFilterAndWindowAndAreMountedTwice) {
  // Three rows give each filter a different answer from the full list: two on the first mission
  // with take-offs on neighbouring days, and one on the second mission without a take-off.
  const Id second = Mission("HEMS");
  Make(mission_, R"("flight_take_off":"2026-04-20T08:00:00Z")");
  Make(mission_, R"("flight_take_off":"2026-04-21T08:00:00Z")");
  const std::string third = Make(second);
  // The dt routes turn an offset into a page: start 40 with length 20 is 40 / 20 + 1 = page 3, and
  // with length 500 it is 0 + 1 = page 1. Their length of 500 is kept, while page[size]=500 on the
  // plain list is cut to 100.
  struct Case {
    std::string name, path;
    int status;
    std::int64_t total, page, size;
    std::string detail, pointer;
  } cases[] = {
      {"every row", "/flight-data/get-all", 200, 3, 1, 20},
      {"the second group", "/flights-data/get-all", 200, 3, 1, 20},
      {"the take-off day", "/flight-data/get-all?date=2026-04-21", 200, 1, 1, 20},
      {"a mission", "/flight-data/get-all?mission_id=" + second.ToString(), 200, 1, 1, 20},
      {"a row", "/flight-data/get-all?flight_data_id=" + third, 200, 1, 1, 20},
      {"a day that does not exist", "/flight-data/get-all?date=2026-02-30", 422, 0, 0, 0, "date must be YYYY-MM-DD",
       "/date"},
      {"a malformed mission", "/flight-data/get-all?mission_id=nope", 422, 0, 0, 0, "invalid UUID",
       "/query/mission_id"},
      {"a page size above the cap", "/flight-data/get-all?page[size]=500", 200, 3, 1, 100},
      {"start 40, length 20", "/flight-data/get-all/dt?start=40&length=20", 200, 3, 3, 20},
      {"start 40, length 500", "/flights-data/get-all/dt?start=40&length=500", 200, 3, 1, 500},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", c.path);
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (c.status != 200) {
      EXPECT_EQ(a.Error("detail"), c.detail) << c.name;
      EXPECT_EQ(a.Error("pointer"), c.pointer) << c.name;
      continue;
    }
    // The total counts the rows that match the filter, not those in the window: page 3 of size 20
    // is empty here and still reports 3.
    EXPECT_EQ(a.Meta().at("total").as_int64(), c.total) << c.name;
    EXPECT_EQ(a.Meta().at("page_number").as_int64(), c.page) << c.name;
    EXPECT_EQ(a.Meta().at("page_size").as_int64(), c.size) << c.name;
    EXPECT_FALSE(a.Meta().contains("draw")) << c.name;
  }
  // Newest take-off first, no take-off last.
  auto all = Call("GET", "/flight-data/get-all");
  // Fatal, because the lines below index the first and last of the three rows.
  ASSERT_EQ(all.List().size(), 3u);
  EXPECT_EQ(Text(all.List()[0].as_object().at("attributes").as_object(), "flight_take_off"), "2026-04-21T08:00:00Z");
  EXPECT_EQ(Text(all.List()[2].as_object(), "id"), third);
}

TEST_F(FlightDataAPITest, StoredNanosecondsShowAsWholeSeconds) {
  // Inserted directly, because the API takes durations in whole seconds and this test needs a
  // value with a fraction, along with a flight type that the resource does not show.
  const Id id =
      Row("INSERT INTO `flight_data` (`id`, `mission_id`, `pilot_id`, `from_icao_id`, `to_hospital_id`, `duration`, "
          "`hook_releases`, `flight_type`, `created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?, 4500999999999, 7, 'x', "
          "NOW(3), NOW(3))",
          {mission_, pilot_, icao_, hospital_});
  auto a = Call("GET", "/flight-data/get/" + id.ToString());
  ASSERT_EQ(a.status, 200) << a.raw;
  // The fraction is cut off, not rounded: 4500999999999 nanoseconds is just short of 4501 seconds
  // and still shows as 4500.
  EXPECT_EQ(a.Attributes().at("flight_duration_seconds").as_int64(), 4500);
  EXPECT_EQ(a.Attributes().at("hook_releases").as_int64(), 7);
  EXPECT_FALSE(a.Attributes().contains("flight_type"));
  // An update writes the flight type back as stored.
  ASSERT_EQ(Call("PATCH", "/flight-data/update/" + id.ToString(), Body(Valid(mission_))).status, 200);
  EXPECT_EQ(Scalar("SELECT `flight_type` FROM `flight_data` WHERE `id` = ?", {id}), "x");
}

// With the SPO tables (only hec_loads of them) made before the server starts.
class FlightDataSPOTest : public FlightDataAPITest {
 protected:
  void SPOTables() override {
    // Called from the base SetUp in place of the empty version. The other SPO tables stay absent
    // on purpose, so the test also covers sections that have no table behind them.
    auto done = pool_->Exec(ctx_,
                            "CREATE TABLE hec_loads (id binary(16), flight_data_id binary(16), load_category "
                            "varchar(64), quantity int, created_at datetime(3))");
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
};

TEST_F(FlightDataSPOTest, AnSPOMissionShowsItsSectionsAndTheBuilderTheSame) {
  // Lower case and padded with blanks, to show that the mission is still recognised as SPO and
  // that its type is shown trimmed but in its own case.
  const Id spo = Mission(" spo ");
  const std::string id = Make(spo);
  // The values follow the column order of the CREATE TABLE in SPOTables, as the statement names no
  // columns: id, flight data id, category, quantity, creation time.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO hec_loads VALUES (?, ?, ' Wood ', 3, NOW(3))", {NewId(), *Id::Parse(id)}));
  auto a = Call("GET", "/flight-data/get/" + id);
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& at = a.Attributes();
  EXPECT_EQ(Text(at.at("mission").as_object(), "type"), "spo");
  // Sections without tables appear as empty arrays rather than being left out, so a reader can
  // rely on the members being there for an SPO mission.
  EXPECT_EQ(boost::json::serialize(at.at("heslo")), R"({"flights":[],"slings":[]})");
  EXPECT_EQ(boost::json::serialize(at.at("logging")), R"({"slings":[]})");
  const auto& hec = at.at("hec").as_object();
  EXPECT_EQ(hec.at("flights").as_array().size(), 0u);
  // Fatal, since the next lines read the first load.
  ASSERT_EQ(hec.at("loads").as_array().size(), 1u);
  EXPECT_EQ(Text(hec.at("loads").at(0).as_object(), "load_category"), "Wood");
  EXPECT_EQ(hec.at("loads").at(0).at("quantity").as_int64(), 3);

  // The builder the mission answers use shows the same resource, for a row
  // stored and one not stored.
  flights::FlightDataResourceBuilder builder(pool_, service_);
  auto row = service_->GetByID(ctx_, *Id::Parse(id));
  ASSERT_TRUE(row.has_value() && row->has_value());
  // Never stored and only partly filled: it has no id, pilot or destination. The builder must
  // still resolve the references that are set.
  flights::FlightData loose;
  loose.mission_id = mission_;
  loose.from_icao_id = icao_;
  const flights::FlightData rows[] = {**row, loose};
  auto built = builder.Build(ctx_, rows);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // One text per input row, in input order, which the two indexes below rely on.
  ASSERT_EQ(built->size(), 2u);
  // Compared as parsed values, so the content must match the HTTP answer but the order of members
  // is not checked here.
  EXPECT_EQ(boost::json::parse((*built)[0]), a.body.at("data"));
  auto shown = boost::json::parse((*built)[1]).as_object();
  EXPECT_EQ(Text(shown.at("attributes").at("mission").as_object(), "type"), "HEMS");
  EXPECT_EQ(Text(shown.at("attributes").at("from").as_object(), "code"), "LOWW");
  // The two rows are built in one call, and the sections of the SPO row must not spill over to the
  // HEMS one.
  EXPECT_FALSE(shown.at("attributes").as_object().contains("hec"));
}

// ---- the frame's conformance ----

struct FlightDataTraits {
  using Record = flights::FlightData;
  // The conformance suite works from this declaration and the routes below, so it exercises the
  // same definitions as the tests above.
  static const e::Entity<Record>& Entity() { return flights::FlightDataDeclaration(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    // Built before the pool is moved into the options below, since Lookups needs it too.
    auto lookups = Lookups(pool);
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::FlightData,
         flights::FlightDataRouteFile({.pool = std::move(pool), .guards = std::move(guards), .lookups = lookups})}};
  }
  static std::string ExtraAttributes() { return ""; }
  // Fixed ids rather than new ones, because Attributes returns them in its request text and
  // Prepare must insert rows under the very same values.
  static inline const std::string kMission = "0190a5b2-0000-7000-8000-00000000aa01";
  static inline const std::string kPilot = "0190a5b2-0000-7000-8000-00000000aa02";
  static inline const std::string kIcao = "0190a5b2-0000-7000-8000-00000000aa03";
  static inline const std::string kHospital = "0190a5b2-0000-7000-8000-00000000aa04";
  static std::string Attributes(const std::string&) {
    // The argument is ignored and each call gives the same attributes, so several rows may share
    // one mission, pilot and pair of locations.
    return R"("mission_id":")" + kMission + R"(","pilot_id":")" + kPilot + R"(","from_icao_id":")" + kIcao +
           R"(","to_hospital_id":")" + kHospital + R"(")";
  }
  static std::vector<core::db::Table> MoreTables() {
    std::vector<core::db::Table> tables;
    // Adds the modules that hold the locations, flights and missions, which the rows in Prepare
    // are inserted into.
    for (auto part : {org::Tables(), flights::Tables()}) tables.insert(tables.end(), part.begin(), part.end());
    return tables;
  }
  static core::db::MigrationList Ordered(const std::vector<core::db::Table>& tables) {
    return core::schema::BuildMigrationList(tables);
  }
  // Inserts the rows that the fixed ids refer to. The flight precedes the mission that names it,
  // so the reference is satisfied at each step.
  static void Prepare(core::db::Pool& pool, const kernel::Context& ctx) {
    // Dereferencing without a check is fine for these constants, which are all well-formed UUIDs.
    const auto id = [](const std::string& text) { return *Id::Parse(text); };
    // A fresh id is enough here, since the request attributes never name the flight.
    const Id flight = NewId();
    for (const auto& [sql, params] : std::vector<std::pair<std::string, core::db::Params>>{
             {"INSERT INTO `flights` (`id`, `date`) VALUES (?, '2026-04-20')", {flight}},
             {"INSERT INTO `missions` (`id`, `flight_id`, `type`) VALUES (?, ?, 'HEMS')", {id(kMission), flight}},
             {"INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) VALUES (?, 'pilot@x.test', 'P', 'L')",
              {id(kPilot)}},
             {"INSERT INTO `icaos` (`id`, `icao_code`, `name`) VALUES (?, 'LOWW', 'Wien')", {id(kIcao)}},
             {"INSERT INTO `no_icao_codes` (`id`, `hospital_name`) VALUES (?, 'Klinik')", {id(kHospital)}},
         }) {
      auto done = pool.Exec(ctx, sql, params);
      ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
    }
  }
};

}  // namespace

namespace testentity {
// GoogleTest looks up the generated names of a typed suite unqualified, so the instantiation has
// to stand in the namespace that defines EntityConformance. The traits are visible from here
// because their unnamed namespace belongs to the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(FlightData, EntityConformance, FlightDataTraits);
}  // namespace testentity
