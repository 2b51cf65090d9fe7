// The /duty-roster routes over HTTP on a loopback server: the roster service
// and the flight service on a fresh database with a HEMS base and a regular
// base, a signed-in user holding the four duty roster keys, and the audit
// writer on the audit_logs table.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "access/user_name_cache.hpp"
#include "core/audit/audit_log.hpp"
#include "flights/flight_repository.hpp"
#include "flights/flight_service.hpp"
#include "identity/guards.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"
#include "roster/duty_roster_handler.hpp"
#include "roster_fixture.hpp"
#include "support/at_once.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;

// A string value comes back without the quotes that serialize would put around it, so it compares
// directly with plain text. Anything else, such as null or a number, comes back as its JSON text,
// and a wrong type shows up as a readable mismatch instead of an exception.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

using testhttp::Answer;

// Requests go through Call, on which Create, CreatedID and Update build. The tests then check both
// the answer and the stored rows, which they count on the same database the server writes to.
class DutyRosterHTTPTest : public rostertest::RosterTest {
 protected:
  // The order matters: the parent's SetUp comes first because the services are built on its pool,
  // and the server starts last, once the router holds its routes.
  void SetUp() override {
    RosterTest::SetUp();
    // The category decides how a create behaves: a roster at the hems base gets no flight, one at
    // the regular base opens a draft flight. The names matter too, as the base_name filters in
    // later tests search for parts of "Zurich".
    hems_ = Base({.name = "Zurich", .category = "hems", .shift_start = "07:00:00", .shift_end = "19:00:00"});
    regular_ = Base({.name = "Bern", .category = "regular", .shift_start = "06:00:00", .shift_end = "18:00:00"});
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    user_ = accounts_->SignIn("office@x.test",
                              {"duty_roster.create", "duty_roster.read", "duty_roster.update", "duty_roster.delete"});
    svc_ = std::make_shared<roster::DutyRosterService>(std::make_shared<roster::DutyRosterRepository>(pool_));
    flights_ = std::make_shared<flights::FlightService>(std::make_shared<flights::FlightRepository>(pool_));
    audit_ = core::audit::NewAuditLogService(std::make_shared<core::audit::AuditRepository>(pool_),
                                             {.queue_size = 0, .workers = 1});
    // The handler's clock stands still at 2026-02-10 09:00, so a list asked for without dates
    // covers 2026-02-01 to 2026-02-28 on whatever day the tests run.
    handler_ = std::make_shared<roster::DutyRosterHandler>(svc_, flights_, audit_, [] {
      return std::chrono::sys_days(std::chrono::year(2026) / std::chrono::February / 10) + std::chrono::hours(9);
    });
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    // The routes take the sign-in guard and a function that makes a permission guard for a given
    // key. Both rest on the bare pointer auth, so what it points to must live as long as the
    // router.
    roster::DutyRosterRouteFile(handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                                             return identity::PermissionRequired(auth, key);
                                           }})(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  // The server goes first so that no request is still running when the audit service stops, and
  // both go before the parent's TearDown. audit_ is null if SetUp ended early, since TearDown runs
  // even then.
  void TearDown() override {
    server_.reset();
    if (audit_) audit_->Stop();
    RosterTest::TearDown();
  }

  // The path is relative to the roster routes: "/create" is sent to /api/v1/duty-roster/create.
  // The signed-in user's access cookie goes with the request, so the tests here reach the handler
  // as that user.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "") {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/duty-roster" + path,
                              {user_.AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  // The parts are joined without escaping, so attributes must already be valid JSON. Doc("t",
  // "{}", "x") gives {"data":{"type":"t","id":"x","attributes":{}}}; with an empty id the id
  // member is left out altogether, not sent as an empty string.
  static std::string Doc(const std::string& type, const std::string& attributes, const std::string& id = "") {
    return R"({"data":{"type":")" + type + "\"" + (id.empty() ? "" : R"(,"id":")" + id + "\"") +
           R"(,"attributes":)" + attributes + "}}";
  }
  // The text in extra lands right behind the closing quote of duty_date, so it must start with a
  // comma, as in ,"shift_time":{...}.
  Answer Create(const Id& base, const std::string& date, const std::string& extra = "") {
    return Call("POST", "/create",
                Doc("duty_roster_create",
                    R"({"base_id":")" + base.ToString() + R"(","duty_date":")" + date + "\"" + extra + "}"));
  }
  // A failed create is reported here and yields an empty string. EXPECT is used because ASSERT
  // needs a function that returns void, and the status is tested again so that a refusal's body is
  // not searched for an id.
  std::string CreatedID(const Id& base, const std::string& date, const std::string& extra = "") {
    auto a = Create(base, date, extra);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.Data().at("id").as_string()) : std::string();
  }
  // The id travels in the document, not in the path. It may be a roster's id or that of the flight
  // linked to it.
  Answer Update(const std::string& id, const std::string& attributes) {
    return Call("PATCH", "/update", Doc("duty_roster_update", attributes, id));
  }
  std::int64_t AuditRows() { return Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'duty_roster.crew.append'"); }
  // Waits (up to 5 s) for n crew audit rows.
  std::int64_t WaitForAudit(std::int64_t n) {
    // The steady clock keeps the limit right if the system time is changed. The loop ends early
    // once n rows are there, and the count is then read afresh, so a caller expecting 1 also
    // notices a second row.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && AuditRows() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return AuditRows();
  }

  Id hems_, regular_;
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn user_;
  std::shared_ptr<roster::DutyRosterService> svc_;
  std::shared_ptr<flights::FlightService> flights_;
  std::shared_ptr<core::audit::AuditLogService> audit_;
  std::shared_ptr<roster::DutyRosterHandler> handler_;
  kernel::http::Router router_;
  // Members are destroyed in reverse order of declaration, so the server, declared last, goes
  // before the router, handler and services it uses, even if TearDown did not reset it.
  std::unique_ptr<testhttp::TestServer> server_;
};

// The same create call has two outcomes: a HEMS roster of type duty_roster without flight_id, and
// a regular one of type base_duty_roster with a new draft flight linked to it.
TEST_F(DutyRosterHTTPTest, CreateHEMSAndRegularRosters) {
  const Id doctor = User("Dana", "Doc", "+41 1", "Doctor");
  // The doctor's range covers three days, 2 to 4 March. A create does not act on it: the checks
  // below find a single roster and a single crew row with no date_start.
  auto h = Create(hems_, "2026-03-02",
                  R"(,"shift_time":{"shift_start":"07:00"},"roster_detail":{"doctor":[{"id":")" + doctor.ToString() +
                      R"(","shift_date":{"date_start":"2026-03-02","date_end":"2026-03-04"}}]})");
  ASSERT_EQ(h.status, 201) << h.raw;
  EXPECT_EQ(h.Data().at("type"), "duty_roster");
  EXPECT_EQ(h.Attributes().at("bases").at("base_name"), "Zurich");
  EXPECT_EQ(h.Attributes().at("bases").at("type"), "hems");
  EXPECT_EQ(h.Attributes().at("duty_date"), "2026-03-02");
  EXPECT_FALSE(h.Attributes().contains("flight_id"));
  // The helicopter object keeps its four members although this roster has no flight to take a
  // helicopter from.
  EXPECT_EQ(h.Attributes().at("helicopter").as_object().size(), 4u);
  const auto& doctors = h.Attributes().at("roster_detail").at("doctor").as_array();
  ASSERT_EQ(doctors.size(), 1u);
  EXPECT_EQ(S(doctors[0].at("id")), doctor.ToString());
  EXPECT_EQ(doctors[0].at("role"), "Doctor");
  EXPECT_TRUE(doctors[0].at("shift_date").as_object().empty());  // not stored on create
  EXPECT_TRUE(h.Attributes().at("roster_detail").at("pilot").as_array().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE date_start IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters"), 1);  // not spread

  // The day is the same as that of the HEMS roster above, which is no conflict because the base
  // differs.
  auto b = Create(regular_, "2026-03-02");
  ASSERT_EQ(b.status, 201) << b.raw;
  EXPECT_EQ(b.Data().at("type"), "base_duty_roster");
  const std::string flight = std::string(b.Attributes().at("flight_id").as_string());
  auto f = Id::Parse(flight);
  ASSERT_TRUE(f.has_value());
  // The % leaves the middle of the mission code open, so the check covers the M- prefix and the
  // ending -001, which this first flight on a fresh database gets.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flights WHERE id = ? AND status = 'draft' AND mission_code LIKE 'M-%-001'",
                  {*f}),
            1);
  // The flight_id in the answer must also be the one stored in the roster's row, not merely a
  // flight that exists.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters WHERE id = ? AND flight_id = ?",
                  {*Id::Parse(std::string(b.Data().at("id").as_string())), *f}),
            1);
}

// A regular roster and its flight are made together or not at all: when the flight insert is
// refused, neither a roster nor a crew row may remain.
TEST_F(DutyRosterHTTPTest, RegularRosterIsRolledBackWhenItsFlightFails) {
  // SQLSTATE 45000 is the general state for errors raised by user code. The word "secret" in the
  // message is a marker: the answer is searched for it to show that driver text does not reach the
  // client.
  Run("CREATE TRIGGER refuse_flight BEFORE INSERT ON flights FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'secret driver text'");
  auto a = Create(regular_, "2026-03-02");
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Error("title"), "Create failed");
  EXPECT_EQ(a.Error("code"), "DUTY_ROSTER_CREATE_FAILED");
  EXPECT_EQ(a.raw.find("secret"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews"), 0);
}

TEST_F(DutyRosterHTTPTest, CreateRefusals) {
  // This id is well formed but belongs to no base, so it passes the UUID check and is refused by
  // the lookup, with 404 instead of 422.
  const Id unknown = kernel::uuidv7::MustNew();
  struct Case {
    std::string name, body;
    int status;
    std::string detail, pointer, code, error_code;
  };
  // A fragment without braces, so that the rows below can wrap it and add further members behind
  // it.
  const std::string base = R"("base_id":")" + hems_.ToString() + "\"";
  // Apart from the broken JSON, each body violates one rule and is otherwise valid, so the answer
  // can be traced to that rule; "7:00", for instance, fails for its one-digit hour. The first
  // three digits of each error_code repeat the status, as in 404 and 4040601.
  const std::vector<Case> cases = {
      {"no base_id", Doc("duty_roster", R"({"duty_date":"2026-03-02"})"), 422, "base_id is invalid UUID",
       "/data/attributes/base_id", "DUTY_ROSTER_INVALID_UUID", "4220604"},
      {"unknown base", Doc("duty_roster", R"({"base_id":")" + unknown.ToString() + R"(","duty_date":"2026-03-02"})"),
       404, "base_id not found", "", "DUTY_ROSTER_NOT_FOUND", "4040601"},
      {"wrong type", Doc("roster", "{" + base + R"(,"duty_date":"2026-03-02"})"), 422, "type is oneof",
       "/data/attributes/type", "DUTY_ROSTER_VALIDATION_FAILED", "4220605"},
      {"bad date", Doc("duty_roster", "{" + base + R"(,"duty_date":"02.03.2026"})"), 422,
       "duty_date must be YYYY-MM-DD", "/data/attributes/duty_date", "DUTY_ROSTER_VALIDATION_FAILED", "4220605"},
      {"bad shift", Doc("duty_roster", "{" + base + R"(,"duty_date":"2026-03-02","shift_time":{"shift_start":"7:00"}})"),
       422, "time must be HH:MM or HH:MM:SS", "/data/attributes/shift_time/shift_start",
       "DUTY_ROSTER_VALIDATION_FAILED", "4220605"},
      {"bad json", R"({"data":)", 400, "", "", "DUTY_ROSTER_INVALID_JSON", "4000603"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("POST", "/create", c.body);
    ASSERT_EQ(a.status, c.status) << a.raw;
    // An empty detail means the text is not checked, as for the broken JSON. The pointer has no
    // such exception: where the row leaves it empty, the answer must carry none.
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), c.detail);
    }
    EXPECT_EQ(a.Error("pointer"), c.pointer);
    EXPECT_EQ(a.Error("code"), c.code);
    EXPECT_EQ(a.Error("error_code"), c.error_code);
  }
  // One count after the loop is enough, since no case may leave a roster behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_rosters"), 0);
}

// Whether base_id is sent chooses the variant of the update, and only an update that brings crew
// writes a crew audit row. The steps share one roster, so the later ones rely on the crew added
// before them.
TEST_F(DutyRosterHTTPTest, UpdateVariantsAndCrewAudit) {
  const std::string hems_roster = CreatedID(hems_, "2026-03-02");
  // Doc drops an empty id, so this tests a missing member. The next request sends one that is
  // present but no UUID, which gets a different detail.
  auto no_id = Update("", R"({"duty_date":"2026-03-03"})");
  EXPECT_EQ(no_id.status, 422) << no_id.raw;
  EXPECT_EQ(no_id.Error("detail"), "id is required");
  EXPECT_EQ(no_id.Error("pointer"), "/data/id");

  auto bad = Update("abc", R"({"duty_date":"2026-03-03"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("detail"), "id is invalid UUID");

  // A HEMS roster named without base_id runs the regular variant, which finds
  // no default shift of a regular base.
  auto shift = Update(hems_roster, R"({"shift_time":{"shift_start":"08:00"}})");
  EXPECT_EQ(shift.status, 404) << shift.raw;

  const Id a = User("Ann", "A", "+41 2", "Rescuer");
  const Id b = User("Ben", "B", "+41 3", "");
  // Sending base_id here selects the HEMS variant, so the update succeeds where the one above
  // ended in 404.
  auto crews = Update(hems_roster, R"({"base_id":")" + hems_.ToString() + R"(","roster_detail":{"rescuer":[{"id":")" +
                                       a.ToString() + R"("}],"helper":[{"id":")" + b.ToString() + R"("}]}})");
  ASSERT_EQ(crews.status, 200) << crews.raw;
  EXPECT_EQ(crews.Data().at("type"), "duty_roster");
  // Neither the crew row nor the roster has a shift of its own.
  EXPECT_FALSE(crews.Attributes().at("roster_detail").at("rescuer").at(0).as_object().contains("shift_time"));
  // Ben was created with an empty role, so the role shown is the name of the group he was sent in.
  EXPECT_EQ(crews.Attributes().at("roster_detail").at("helper").at(0).at("role"), "helper");
  // The audit row may arrive after the answer, so the test waits for it before it reads the
  // metadata below.
  EXPECT_EQ(WaitForAudit(1), 1);
  // The crew_count of 2 is the rescuer plus the helper. JSON paths count from zero, so roles[1] is
  // the second role.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE layer = 'handler' AND module = 'duty_roster' AND "
                  "JSON_VALUE(metadata, '$.crew_count') = 2 AND JSON_VALUE(metadata, '$.roles[1]') = 'helper'"),
            1);

  // Without roster_detail the crew must stay as it is: the rescuer is still there after the day
  // has moved.
  auto date = Update(hems_roster, R"({"base_id":")" + hems_.ToString() + R"(","duty_date":"2026-03-05"})");
  ASSERT_EQ(date.status, 200) << date.raw;
  EXPECT_EQ(date.Attributes().at("duty_date"), "2026-03-05");
  EXPECT_EQ(date.Attributes().at("roster_detail").at("rescuer").as_array().size(), 1u);
  // No new row is expected, so there is no count to wait for. The pause gives a wrongly written
  // row time to appear before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(AuditRows(), 1);

  auto bad_base = Update(hems_roster, R"({"base_id":"nope"})");
  EXPECT_EQ(bad_base.status, 422);
  EXPECT_EQ(bad_base.Error("detail"), "base_id is invalid UUID");
}

// Two updates of one roster at the same moment, one of its base and one of
// its day: both changes stay, whichever commits first.
TEST_F(DutyRosterHTTPTest, ConcurrentUpdatesOfBaseAndDayBothStay) {
  const Id other = Base({.name = "Basel", .category = "hems"});
  const std::string id = CreatedID(hems_, "2026-04-01");
  ASSERT_FALSE(id.empty());
  // Each round changes both values, so a lost update shows as a leftover. Round 0 goes from hems_
  // and 1 April to the other base and 10 April, round 1 back to hems_ and 11 April. The day is
  // built from one digit, which holds for up to ten rounds.
  for (int round = 0; round < 6; ++round) {
    const Id base = round % 2 == 0 ? other : hems_;
    const std::string day = "2026-04-1" + std::to_string(round);
    Answer moved, dated;
    // Each call writes to its own Answer, so the two share no data in the test. The assertions
    // wait until both have finished.
    testenv::AtOnce({[&] { moved = Update(id, R"({"base_id":")" + base.ToString() + "\"}"); },
                     [&] { dated = Update(id, R"({"duty_date":")" + day + "\"}"); }});
    ASSERT_EQ(moved.status, 200) << moved.raw;
    ASSERT_EQ(dated.status, 200) << dated.raw;
    // Base and day are checked in one row at once; if either update had overwritten the other's
    // column with the old value, the count would be 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `duty_rosters` WHERE `id` = ? AND `base_id` = ? AND `duty_date` = ?",
                    {*Id::Parse(id), base, day}),
              1)
        << "round " << round;
  }
}

// Update and delete accept the id of a flight in place of the roster's id, provided that a roster
// is linked to it.
TEST_F(DutyRosterHTTPTest, FlightIDsNameTheirRoster) {
  auto made = Create(regular_, "2026-03-02");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string flight = std::string(made.Attributes().at("flight_id").as_string());
  auto by_flight = Update(flight, R"({"duty_date":"2026-03-03"})");
  ASSERT_EQ(by_flight.status, 200) << by_flight.raw;
  EXPECT_EQ(by_flight.Data().at("type"), "base_duty_roster");
  // The answer names the roster itself, although the request named its flight.
  EXPECT_EQ(by_flight.Data().at("id"), made.Data().at("id"));
  EXPECT_EQ(S(by_flight.Attributes().at("flight_id")), flight);

  // This flight is made through the service instead of the routes, so no roster is linked to it.
  // The test sets no id; it reads the one in loose after Create.
  flights::Flight loose;
  loose.date = Day(4);
  ASSERT_TRUE(flights_->Create(ctx_, loose).has_value());
  auto unlinked = Update(loose.id.ToString(), R"({"duty_date":"2026-03-03"})");
  EXPECT_EQ(unlinked.status, 422);
  EXPECT_EQ(unlinked.Error("detail"), "flight_id is not linked to duty roster");
  EXPECT_EQ(unlinked.Error("pointer"), "/data/id");

  // The flight id works for deletion as well, in a document that has neither type nor attributes.
  auto gone = Call("DELETE", "/delete", R"({"data":{"id":")" + flight + R"("}})");
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.Data().at("type"), "duty_roster_delete");
}

TEST_F(DutyRosterHTTPTest, DeleteAndCrewDelete) {
  const std::string roster = CreatedID(hems_, "2026-03-02");
  const std::string del = R"({"data":{"id":")" + roster + R"("}})";
  EXPECT_EQ(Call("DELETE", "/delete", del).status, 200);
  // A deleted roster counts as not found, so repeating the same request gives 404 and not a second
  // success.
  auto twice = Call("DELETE", "/delete", del);
  EXPECT_EQ(twice.status, 404) << twice.raw;
  EXPECT_EQ(twice.Error("detail"), "duty roster not found");

  const std::string id = CreatedID(hems_, "2026-03-10");
  const Id doc = User("Dora", "D", "+41 4", "Doctor");
  // The same entry is used to add the doctor and later to remove her. Both ends count, so 10 to 12
  // March makes three days.
  const std::string range = R"({"id":")" + doc.ToString() +
                            R"(","shift_date":{"date_start":"2026-03-10","date_end":"2026-03-12"}})";
  auto spread = Update(id, R"({"base_id":")" + hems_.ToString() + R"(","roster_detail":{"doctor":[)" + range + "]}}");
  ASSERT_EQ(spread.status, 200) << spread.raw;
  // On update the range is spread, one crew row for each of its three days, unlike on create. Rows
  // marked as deleted are left out of the count.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM duty_roster_crews WHERE deleted_at IS NULL"), 3);

  // Leaving out the crew filter is refused instead of being taken as a wish to remove the whole
  // crew.
  auto none = Call("DELETE", "/crew", R"({"data":{"id":")" + id + R"("}})");
  EXPECT_EQ(none.status, 422) << none.raw;
  EXPECT_EQ(none.Error("detail"), "roster_detail is required");
  // Olga is a real user without a place on this roster, so the filter is valid but matches
  // nothing, which is a 404 and not a success with a count of zero.
  const Id other = User("Olga", "O", "+41 5", "");
  auto miss = Call("DELETE", "/crew",
                   Doc("duty_roster", R"({"roster_detail":{"doctor":[{"id":")" + other.ToString() + R"("}]}})", id));
  EXPECT_EQ(miss.status, 404) << miss.raw;
  EXPECT_EQ(miss.Error("detail"), "no crew assignment matched delete filter");
  EXPECT_EQ(miss.Error("code"), "DUTY_ROSTER_NOT_FOUND");
  // Sending the original range again matches the three rows it created, hence a deleted_count of
  // 3.
  auto hit = Call("DELETE", "/crew", Doc("duty_roster", R"({"roster_detail":{"doctor":[)" + range + "]}}", id));
  ASSERT_EQ(hit.status, 200) << hit.raw;
  EXPECT_EQ(hit.Data().at("type"), "duty_roster_crew_delete");
  EXPECT_EQ(hit.Attributes().at("deleted_count"), 3);
  const auto& item = hit.Attributes().at("deleted_items").at(0).as_object();
  EXPECT_EQ(item.size(), 8u);
  EXPECT_EQ(S(item.at("user_id")), doc.ToString());
  EXPECT_EQ(item.at("date_end"), "2026-03-12");
}

// The base name filter compares letters beyond ASCII in any case.
TEST_F(DutyRosterHTTPTest, BaseNameFilterFoldsEveryLetter) {
  const Id zuerich = Base({.name = "Zürich HEMS", .category = "hems"});
  // %C3%9C and %C3%BC are the UTF-8 bytes of Ü and ü, and %20 is a space. Case is folded but the
  // umlaut is kept: ZUR finds Zurich and not Zürich, while ZÜR does the reverse. The third filter
  // starts in the middle of the name, so a match need not begin at its start.
  const struct {
    const char* filter;  // as sent, URL-encoded
    std::vector<std::string> bases;
  } cases[] = {
      {"Z%C3%9CR", {zuerich.ToString()}},   // ZÜR
      {"z%C3%BCr", {zuerich.ToString()}},   // zür
      {"%C3%BCRICH%20hems", {zuerich.ToString()}},  // üRICH hems
      {"ZUR", {hems_.ToString()}},          // Zurich only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto a = Call("GET", std::string("/get-all?from=2026-03-01&to=2026-03-31&base_name=") + c.filter);
    ASSERT_EQ(a.status, 200) << a.raw;
    std::vector<std::string> ids;
    // No rosters are created here; the bases can still be compared because a base without rosters
    // gets an empty group.
    for (const auto& g : a.Data().at("hems").as_array()) ids.push_back(S(g.at("attributes").at("bases").at("id")));
    EXPECT_EQ(ids, c.bases);
  }
}

TEST_F(DutyRosterHTTPTest, GroupedLists) {
  // Zug is given a sort key so that it must come before Zurich, although Zurich was created first.
  const Id zug = Base({.name = "Zug", .category = "hems", .sortkey = 1});
  Base({.name = "Off", .category = "hems", .active = false});
  auto empty = Call("GET", "/get-all?from=2026-03-01&to=2026-03-31");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  const auto& hems = empty.Data().at("hems").as_array();
  ASSERT_EQ(hems.size(), 2u);  // the inactive base has no group
  EXPECT_EQ(S(hems[0].at("attributes").at("bases").at("id")), zug.ToString());  // sort key first
  EXPECT_EQ(hems[0].at("type"), "hems_base_roster_group");
  EXPECT_TRUE(hems[0].at("attributes").at("rosters").as_array().empty());
  EXPECT_EQ(empty.Data().at("base").at(0).at("type"), "base_roster_group");
  // The total counts groups, not rosters: Zug, Zurich and Bern make 3 while no roster exists yet.
  EXPECT_EQ(empty.body.at("meta").at("total"), 3);

  CreatedID(hems_, "2026-03-02");
  const std::string regular = CreatedID(regular_, "2026-03-03");
  // "zur" matches Zurich but neither Zug nor Bern, so Bern's group is missing even though it now
  // has a roster in the range.
  auto listed = Call("GET", "/get-all?from=2026-03-01&to=2026-03-31&base_name=zur");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.Data().at("hems").as_array().size(), 1u);
  EXPECT_EQ(listed.Data().at("hems").at(0).at("attributes").at("rosters").as_array().size(), 1u);
  EXPECT_TRUE(listed.Data().at("base").as_array().empty());
  EXPECT_EQ(listed.body.at("meta").at("total_hems"), 1);

  // With no dates given, the range is the month of the handler's fixed clock, and February 2026
  // has 28 days.
  auto month = Call("GET", "/get-all");
  ASSERT_EQ(month.status, 200);
  EXPECT_EQ(month.body.at("meta").at("from"), "2026-02-01");
  EXPECT_EQ(month.body.at("meta").at("to"), "2026-02-28");
  EXPECT_EQ(month.body.at("meta").at("timezone"), "UTC");

  auto reversed = Call("GET", "/get-all?from=2026-03-10&to=2026-03-01");
  EXPECT_EQ(reversed.status, 422);
  EXPECT_EQ(reversed.Error("detail"), "to must be >= from");
  EXPECT_EQ(reversed.Error("pointer"), "/query/to");
  EXPECT_EQ(reversed.Error("error_code"), "4220605");

  // An upper-case base_type is accepted, and a page that is no number does not cause a refusal:
  // the first group is still returned. With draw left out, the answer carries 1.
  auto dt = Call("GET", "/get-all/dt?from=2026-03-01&to=2026-03-31&base_type=BASE&page=x");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  ASSERT_EQ(dt.Data().as_array().size(), 1u);
  const auto& roster = dt.Data().at(0).at("attributes").at("rosters").at(0);
  EXPECT_EQ(S(roster.at("id")), regular);
  EXPECT_FALSE(std::string(roster.at("flight_id").as_string()).empty());
  EXPECT_EQ(dt.body.at("meta").at("draw"), 1);
  EXPECT_EQ(dt.body.at("meta").at("records_total"), 1);
}

// The grouped view runs as many statements for 20 rosters as for 5, and
// names each creator with the text the process-wide lookup gives for it:
// names as stored, "(Unknown)" for a user without names or without a row.
TEST_F(DutyRosterHTTPTest, TheGroupedListsStatementsDoNotGrowWithItsRosters) {
  auto names = access_admin::NewUserNameCache(
      access_admin::NewUserNameRepository(std::make_shared<access_admin::UserRepository>(pool_)),
      std::chrono::minutes(5));
  // The getter is shared by the whole process, so it has to be unset at the end; otherwise later
  // tests would look up names through this test's cache.
  kernel::userctx::WireUserNameGetter(names);
  const Id named = kernel::uuidv7::MustNew(), blank = kernel::uuidv7::MustNew(), unknown = kernel::uuidv7::MustNew();
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO users (id, email, first_name, last_name) VALUES (?, 'a@x.test', ' Ann ', "
                                "'Lee '), (?, 'b@x.test', '', '')",
                          {named, blank})
                  .has_value());
  // The four kinds of creator: stored names with stray spaces, blank names, no user row at all,
  // and the signed-in user.
  const Id creators[] = {named, blank, unknown, user_.user.id};
  int made = 0;
  // The counter made runs on across calls, so the later rosters continue the pattern. Even numbers
  // go to the regular base, odd ones to the HEMS base, and the day advances every second roster:
  // number 19 falls on 10 March, within the listed range. ASSERT in here leaves the lambda, not
  // the test.
  const auto add = [&](int n) {
    for (int i = 0; i < n; ++i, ++made) {
      const Id roster = kernel::uuidv7::MustNew();
      // Each roster's flight opened by a takeover, which the list shows.
      const Id flight = kernel::uuidv7::MustNew(), takeover = kernel::uuidv7::MustNew();
      ASSERT_TRUE(
          pool_->Exec(ctx_, "INSERT INTO takeover_acs (id, base_id) VALUES (?, ?)", {takeover, hems_}).has_value());
      ASSERT_TRUE(pool_
                      ->Exec(ctx_, "INSERT INTO flights (id, date, takeover_ac_id) VALUES (?, '2026-03-01', ?)",
                             {flight, takeover})
                      .has_value());
      ASSERT_TRUE(pool_
                      ->Exec(ctx_,
                             "INSERT INTO duty_rosters (id, base_id, duty_date, flight_id, created_by, created_at, "
                             "updated_at) VALUES (?, ?, DATE('2026-03-01') + INTERVAL ? DAY, ?, ?, NOW(3), NOW(3))",
                             {roster, made % 2 ? hems_ : regular_, made / 2, flight, creators[made % 4]})
                      .has_value());
      ASSERT_TRUE(pool_->Exec(ctx_,
                              "INSERT INTO duty_roster_crews (id, roster_id, user_id, role_code, crew_type) VALUES "
                              "(?, ?, ?, 'other_person', 'main')",
                              {kernel::uuidv7::MustNew(), roster, named})
                      .has_value());
    }
  };
  const auto statements = [&] {
    // This empties the record, so that statements from the inserts or from an earlier check are
    // not counted.
    TakeStatements();
    auto a = Call("GET", "/get-all?from=2026-03-01&to=2026-03-31");
    EXPECT_EQ(a.status, 200) << a.raw;
    // The reads only: the session's touch is written at most once a second.
    auto run = TakeStatements();
    std::erase_if(run, [](const std::string& sql) { return sql.starts_with("UPDATE"); });
    const auto n = run.size();
    std::size_t rosters = 0;
    for (const char* type : {"hems", "base"}) {
      for (const auto& g : a.Data().at(type).as_array()) {
        for (const auto& r : g.at("attributes").at("rosters").as_array()) {
          ++rosters;
          EXPECT_TRUE(r.as_object().contains("flight_id")) << a.raw;
          const auto by = Id::Parse(S(r.at("id")));
          // An id that cannot be parsed becomes an empty Id, for which no row is expected, so the
          // test reports a failure instead of throwing.
          auto row = pool_->QueryOne(ctx_, "SELECT created_by FROM duty_rosters WHERE id = ?", {by.value_or(Id())});
          EXPECT_TRUE(row.has_value());
          if (row) {
            EXPECT_EQ(S(r.at("created_by")), kernel::handlers::AuthorText(ctx_, row->Get<Id>(0)).value());
          }
        }
      }
    }
    // Without this check a list that left rosters out could pass with a steady statement count.
    EXPECT_EQ(rosters, static_cast<std::size_t>(made));
    return n;
  };
  add(5);
  const auto five = statements();
  add(15);
  const auto twenty = statements();
  // One extra statement per roster would make the second count 15 higher. The upper limit of 10
  // also guards against a count that is steady but large.
  EXPECT_EQ(five, twenty);
  EXPECT_LE(twenty, 10u);
  // The names are joined with one space and not trimmed: " Ann " and "Lee " give two spaces in the
  // middle and keep those at the ends.
  EXPECT_EQ(kernel::handlers::AuthorText(ctx_, named).value(), " Ann  Lee ");
  EXPECT_EQ(kernel::handlers::AuthorText(ctx_, unknown).value(), "(Unknown)");
  names->Stop();
  kernel::userctx::WireUserNameGetter(nullptr);
}

TEST_F(DutyRosterHTTPTest, DatatableCapsTheLength) {
  // With Zurich from SetUp this makes 102 HEMS bases. Bern is regular and is not counted, as the
  // table shows HEMS bases when no base_type is sent.
  for (int i = 0; i < 101; ++i) Base({.name = "Base " + std::to_string(1000 + i), .category = "hems"});
  auto dt = Call("GET", "/get-all/dt?from=2026-03-01&to=2026-03-31&limit=500&draw=7");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  EXPECT_EQ(dt.Data().as_array().size(), 100u);
  EXPECT_EQ(dt.body.at("meta").at("records_total"), 102);
  EXPECT_EQ(dt.body.at("meta").at("draw"), 7);
  // The capped length also sets where a page starts: page 2 begins after 100 groups and holds the
  // remaining 2. Counted with the requested 500, it would be empty.
  auto second = Call("GET", "/get-all/dt?from=2026-03-01&to=2026-03-31&limit=500&page=2");
  EXPECT_EQ(second.Data().as_array().size(), 2u);
}

}  // namespace
