// The /takeovers routes over HTTP on a loopback server with a real database
// and moto: the create's checks and the answers of the transaction's
// refusals, the composed resource read by either id, the replace, the delete
// as one unit (a failing step leaves everything live), the list's cap, its
// resources equal to the single reads and its statements independent of its
// length, and the same create under /reserve-acs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fleet/status/fleet_status_repository.hpp"
#include "fleet/status/fleet_status_service.hpp"
#include "identity/guards.hpp"
#include "inspections/coordinator_fixture.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "org/bases/base_repository.hpp"
#include "roster/takeover_handler.hpp"
#include "support/at_once.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"
#include "support/user_names.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;

using Reply = testhttp::Answer;

// The attributes of a takeover document, {"data":{"data":{...}}}.
const json::object& Attrs(const Reply& r) { return r.One().at("data").at("attributes").as_object(); }

// Wraps text in quotes without escaping anything, so it suits UUIDs and plain words. A value that
// itself holds a quote or a backslash would break the request body built around it.
std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Each test runs against its own loopback server over the database of CoordinatorTest, which
// supplies pool_, ctx_, the helicopter h1_ with its files and the shared services. Tests go in
// over HTTP through Call and check the rows through Count. Where a route cannot make the state
// they need, they write SQL or call a service on the same pool, so both sides see the same data.
class TakeoverHTTPTest : public sectionstest::CoordinatorTest {
 protected:
  // The order matters: the base class makes the pool that everything else is built on, accounts
  // and rows come next, and the server starts last, once the router holds both groups of routes.
  void SetUp() override {
    CoordinatorTest::SetUp();
    // Users have names: an id shown through the name lookup reads as one.
    names_ = std::make_unique<testenv::WiredUserNames>(pool_);
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // crew_ holds all four keys and is the sender whenever Call is given no other. staff_ can only
    // read, so a create sent as staff_ must end in 403.
    crew_ = accounts_->SignIn("crew@x.test",
                              {"reserve_ac.create", "reserve_ac.read", "reserve_ac.update", "reserve_ac.delete"});
    staff_ = accounts_->SignIn("staff@x.test", {"reserve_ac.read"});
    // A HEMS base (the category is seeded) with its default shift.
    base_ = kernel::uuidv7::MustNew();
    // The category id is looked up by its key inside the INSERT. If no category matched, the
    // statement would insert no row and still succeed, which is why the row is counted right
    // afterwards. The blanks around ALP are deliberate: the resource has to show the abbreviation
    // trimmed.
    Exec(
        "INSERT INTO bases (id, base, base_abbreviation, base_category_id, default_shift_start, default_shift_end) "
        "SELECT ?, 'Alpha', ' ALP ', id, '07:00:00', '19:00:00' FROM base_categories WHERE `key` = 'hems'",
        {base_});
    ASSERT_EQ(Count("bases", "id = ?", {base_}), 1);
    pilot_ = User("Paul", "Pilot");
    doctor_ = User("Doris", "Doc");
    // A second helicopter with a bfi file of its own. The file is in a valid section but belongs
    // to the wrong aircraft when it is sent with h1_, which is the one thing that refusal case
    // needs.
    h2_ = Helicopter(" Christoph 2 ");
    h2_file_ = File(h2_, "bfi", 1);

    // This handler signs download addresses because storage is switched on. Tests that need output
    // without signatures build a second TakeoverResources from Deps(false) over the same database.
    handler_ = std::make_shared<roster::TakeoverHandler>(Deps(true));
    reserve_handler_ = std::make_shared<inspections::ReserveAcHandler>(inspections::ReserveAcHandler::Dependencies{
        .reserve = reserve_, .flights = flights_, .coordinator = coordinator_, .sections = SectionDependencies(true)});
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    // The second guard is a factory: the route files pass it the permission key of each route and
    // get back the check for that key. The auth pointer is captured as it is and belongs to
    // accounts_, which therefore has to outlive the server.
    const core::entity::Guards guards{identity::AuthRequired(auth),
                                      [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
    roster::TakeoverRouteFile(handler_, guards)(v1);
    // The create under /reserve-acs is passed in as a callback to the same handler object, so both
    // routes run identical code. The lambda keeps its own shared_ptr, which holds the handler
    // alive as long as the route exists.
    inspections::ReserveAcRouteFile(reserve_handler_, guards,
                                    [h = handler_](kernel::http::Exchange& ex) { return h->CreateTakeover(ex); })(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  // The server goes first so that no request is still using the pool or the name lookup when they
  // are taken down. The name lookup was wired to the pool and is released before the base class
  // cleans up.
  void TearDown() override {
    server_.reset();
    names_.reset();
    CoordinatorTest::TearDown();
  }

  // Builds fresh repositories over the shared pool but reuses the fixture's flight and reserve
  // services. The flag reaches only the section dependencies, so resources built with and without
  // storage differ in their download addresses and nothing else.
  roster::TakeoverResources::Dependencies Deps(bool with_storage) {
    return {.pool = pool_,
            .bases = org::NewBaseService(org::NewBaseRepository(pool_)),
            .flights = flights_,
            .takeovers =
                std::make_shared<roster::TakeoverModuleService>(std::make_shared<roster::TakeoverRepository>(pool_)),
            .reserve = reserve_,
            .fleet_status =
                std::make_shared<fleet::FleetStatusService>(std::make_shared<fleet::FleetStatusRepository>(pool_)),
            .sections = SectionDependencies(with_storage)};
  }

  // A failed ASSERT here marks the test as failed but leaves only this helper, not the test that
  // called it. Steps that depend on the statement's effect therefore check the effect themselves.
  void Exec(const std::string& sql, core::db::Params params = {}) {
    auto done = pool_->Exec(ctx_, sql, std::move(params));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }
  // Table and condition are pasted into the SQL as text, so the table may even be a join with its
  // own conditions, as the parallel test uses; values go through params. A failed query returns
  // -1, which no expected count can match.
  std::int64_t Count(const std::string& table, const std::string& where, core::db::Params params = {}) {
    auto row = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM " + table + " WHERE " + where, std::move(params));
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0) : -1;
  }

  // Adds the /api/v1 prefix and the session cookie, then parses the answer as JSON. The body is
  // sent exactly as given, so malformed text reaches the server unchanged.
  Reply Call(std::string_view method, const std::string& path, const std::string& body = "",
             const testauth::SignedIn* who = nullptr) {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1" + path,
                              {(who ? *who : crew_).AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }

  // The attributes are raw JSON members without the outer braces. Body with the attributes
  // "notes":"x" and the type takeover gives
  // {"data":{"type":"takeover","attributes":{"notes":"x"}}}. The id member appears only when an id
  // is passed.
  static std::string Body(const std::string& attributes, const std::string& type = "takeover_create",
                          const std::string& id = "") {
    return R"({"data":{"type":")" + type + "\"" + (id.empty() ? "" : ",\"id\":" + Q(id)) + R"(,"attributes":{)" +
           attributes + "}}}";
  }
  static std::string Item(const Id& file, bool done = true) {
    return R"({"helicopter_file_id":")" + file.ToString() + R"(","is_done":)" + (done ? "true" : "false") + "}";
  }
  // The inspection of h1 with both lists; before_items replaces the bfi list.
  std::string Inspection(const std::string& before_items = "") const {
    // By default both bfi files are listed and done, which is why the read shows a total of 2 and
    // 2 completed. The padded unit " kg " is there to be normalised and comes back as KG.
    const std::string items = before_items.empty() ? Item(bfi1_.id) + "," + Item(bfi2_.id) : before_items;
    return R"("inspection":{"inspection_date":"2026-04-15","before":{"oil_engine_nr1_checked":true,"fuel_amount":400,)"
           R"("fuel_unit":" kg ","file_checklist":[)" +
           items + R"(]},"prepare":{"notam_briefing":true,"file_checklist":[)" + Item(fpwb_.id) + "]}}";
  }
  // A takeover of h1 at the base with a pilot, a doctor and another person.
  std::string Full(const std::string& before_items = "") const {
    // Several values are untidy on purpose: the date has blanks around it and the crew type is
    // padded and capitalised. They must come back as 2026-04-15 and additional. The roster makes
    // two crew rows and one other person, the numbers that the update and delete tests count.
    return R"("base_id":)" + Q(base_.ToString()) + R"(,"duty_date":" 2026-04-15 ","notes":"spare key in the box",)" +
           R"("helicopter_id":)" + Q(h1_.id.ToString()) + R"(,"roster_detail":{"pilot":[{"id":)" +
           Q(pilot_.ToString()) + R"(,"crew_type":" Additional ","co_pilot":true}],"doctor":[{"id":)" +
           Q(doctor_.ToString()) + R"(}],"other_person":[{"name":"Eva Extern","mobile_phone":"0171"}]},)" +
           Inspection(before_items);
  }

  // The ids of a created takeover from its answer.
  struct Made {
    std::string takeover, flight, reserve;
  };
  // A create that fails is recorded as a test failure and gives empty strings, so callers check
  // that an id is not empty before parsing it. The reserve id also stays empty, without a failure,
  // when the takeover has no helicopter.
  Made Create(const std::string& attributes) {
    auto made = Call("POST", "/takeovers/create", Body(attributes));
    EXPECT_EQ(made.status, 201) << json::serialize(made.body);
    if (made.status != 201) return {};
    // Attrs returns a reference into the reply's body. The ids are copied into strings here
    // because the reply is gone once the function returns.
    const auto& a = Attrs(made);
    return {std::string(a.at("id").as_string()), std::string(a.at("flight_id").as_string()),
            a.contains("reserve_ac_id") ? std::string(a.at("reserve_ac_id").as_string()) : ""};
  }

  // The i-th of a set of takeovers that differ in every part: each its own
  // helicopter with its files, the HEMS base, a base of another category or
  // none, another crew, with or without the before-flight fields.
  Made Varied(int i) {
    // The second base is made on first need and kept in other_base_, so i = 1 inserts it and i = 4
    // or 7 uses it again. A test that never reaches such an index never gets the row.
    if (i % 3 == 1 && other_base_.Empty()) {
      // A base of the seeded regular category, with only the legacy shift text.
      other_base_ = kernel::uuidv7::MustNew();
      Exec(
          "INSERT INTO bases (id, base, base_abbreviation, base_category_id, default_shift_time) "
          "SELECT ?, 'Beta', ' BET ', id, '06:30-18:30' FROM base_categories WHERE `key` = 'regular'",
          {other_base_});
      EXPECT_EQ(Count("bases", "id = ?", {other_base_}), 1);
    }
    // A helicopter of its own is required here: a second takeover on one that is already booked
    // would be refused with 409, and the set could not be built.
    const auto h = Helicopter(" Heli " + std::to_string(i) + " ");
    const auto bfi = File(h, "bfi", 1, "check-" + std::to_string(i) + ".pdf");
    const auto fpwb = File(h, "fpwb", 1);
    // The day runs from 10 to 19 and repeats after ten takeovers, so it always has two digits: i =
    // 3 gives 2026-04-13, and so does i = 13.
    std::string attributes =
        R"("duty_date":"2026-04-)" + std::to_string(10 + i % 10) + R"(","helicopter_id":)" + Q(h.id.ToString()) + ",";
    // The base follows i modulo 3: 0 takes the HEMS base, 1 the regular one, 2 sends none. A
    // takeover without a base is still accepted because a roster is always sent below.
    if (i % 3 != 2) attributes += R"("base_id":)" + Q((i % 3 == 0 ? base_ : other_base_).ToString()) + ",";
    if (i % 2 == 0) attributes += R"("notes":"note )" + std::to_string(i) + R"(",)";
    // Even indexes bring a pilot and odd ones a doctor, and each has one other person. With the
    // base changing every three and the crew every two, the combinations repeat only after six.
    attributes += R"("roster_detail":{)" +
                  std::string(i % 2 == 0 ? R"("pilot":[{"id":)" + Q(pilot_.ToString()) + R"(,"crew_type":"main"}])"
                                         : R"("doctor":[{"id":)" + Q(doctor_.ToString()) + "}]") +
                  R"(,"other_person":[{"name":"Person )" + std::to_string(i) + R"("}]},)";
    // Only even indexes send fuel, with an amount that tells them apart: i = 4 sends 104. Odd ones
    // send a before block with nothing but its checklist, so the composer also meets an inspection
    // without those fields.
    attributes +=
        R"("inspection":{"inspection_date":"2026-04-15","before":{)" +
        std::string(i % 2 == 0 ? R"("fuel_amount":)" + std::to_string(100 + i) + R"(,"fuel_unit":"kg",)" : "") +
        R"("file_checklist":[)" + Item(bfi.id) + R"(]},"prepare":{"file_checklist":[)" + Item(fpwb.id) + "]}}";
    return Create(attributes);
  }

  // The reads one call runs on the pool. Writes are left out: the audit
  // log's writer and the once-a-second session touch may land in the window.
  std::int64_t Statements(std::string_view method, const std::string& path, Reply* reply = nullptr) {
    // The counter is atomic because the recorder is called on whichever thread runs the statement,
    // and the server handles the request outside the test's own thread.
    std::atomic<std::int64_t> count = 0;
    pool_->SetStatementRecorder([&](std::string_view sql, const core::db::Params&) {
      if (sql.starts_with("SELECT")) ++count;
    });
    auto r = Call(method, path);
    // The recorder holds a reference to the local counter, so it has to be removed before this
    // function returns. A later statement would otherwise write to a variable that no longer
    // exists.
    pool_->SetStatementRecorder(nullptr);
    EXPECT_EQ(r.status, 200) << json::serialize(r.body);
    if (reply) *reply = std::move(r);
    return count;
  }

  // A resource with the query of each download address left out: the
  // signature carries the second it was made.
  static std::string Unsigned(const json::value& resource) {
    // Everything from the question mark to the closing quote is cut, so "download_url":"a/b?sig=1"
    // becomes "download_url":"a/b". The path stays and is still compared, and an address without a
    // query is left as it is.
    std::string text = json::serialize(resource);
    static const std::regex signed_query(R"re(("download_url":"[^"?]*)\?[^"]*")re");
    return std::regex_replace(text, signed_query, "$1\"");
  }

  std::unique_ptr<testenv::WiredUserNames> names_;
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn crew_, staff_;
  // other_base_ stays empty until Varied needs it; the other three ids are filled in SetUp.
  Id base_, pilot_, doctor_, other_base_;
  fleet::Helicopter h2_;
  fleet::HelicopterFile h2_file_;
  std::shared_ptr<roster::TakeoverHandler> handler_;
  std::shared_ptr<inspections::ReserveAcHandler> reserve_handler_;
  kernel::http::Router router_;
  // Declared last and so destroyed first, before the router, the handlers and the accounts that
  // its requests use.
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(TakeoverHTTPTest, CreateChecksTheRequestAndAnswersTheTransactionsRefusals) {
  // This base is only marked as deleted and its row is still in the table. The refusal therefore
  // has to come from looking at deleted_at, not from a row that cannot be found.
  const Id gone_base = Base("Gone", "GON", "gone");
  Exec("UPDATE bases SET deleted_at = NOW(3) WHERE id = ?", {gone_base});
  // An empty code or error_code means that it is not compared. An empty detail or pointer is
  // compared, so a refusal of the transaction must really come without a pointer.
  struct Case {
    std::string name, body;
    int status;
    std::string code, detail, pointer, error_code;
  };
  const std::string day = R"("duty_date":"2026-04-15")";
  // The cases go from unreadable JSON through checks of the document, which name the offending
  // member by its pointer, to refusals that carry a code of their own. Each body is meant to break
  // one rule only, so the expected answer cannot come from another check.
  const std::vector<Case> cases = {
      {"invalid json", "{", 400, "", "", "", ""},
      {"wrong type", Body(day + R"(,"roster_detail":{})", "reserve_ac"), 422, "", "type is oneof",
       "/data/attributes/type", ""},
      {"no duty date", Body(R"("roster_detail":{})"), 422, "", "duty_date is required", "/data/attributes/duty_date",
       ""},
      {"inspection without date", Body(day + R"(,"roster_detail":{},"inspection":{"before":{}})"), 422, "",
       "inspection_date is required", "/data/attributes/inspection/inspection_date", ""},
      {"bad day", Body(R"("duty_date":"15.04.2026","roster_detail":{})"), 422, "", "duty_date must be YYYY-MM-DD",
       "/data/attributes/duty_date", ""},
      {"base id no uuid", Body(day + R"(,"base_id":"abc","roster_detail":{})"), 422, "",
       "/data/attributes/base_id is invalid UUID", "/data/attributes/base_id", ""},
      {"helicopter id no uuid", Body(day + R"(,"helicopter_id":"h-1","roster_detail":{})"), 422, "",
       "/data/attributes/helicopter_id is invalid UUID", "/data/attributes/helicopter_id", ""},
      {"neither base nor roster", Body(day), 422, "TAKEOVER_INVALID_PAYLOAD", "invalid takeover payload", "",
       "4223002"},
      {"blank base counts as none", Body(day + R"(,"base_id":"   ")"), 422, "TAKEOVER_INVALID_PAYLOAD",
       "invalid takeover payload", "", "4223002"},
      {"deleted base", Body(day + R"(,"base_id":)" + Q(gone_base.ToString())), 400, "TAKEOVER_CREATE_FAILED",
       "failed to create takeover", "", "4003008"},
      {"crew member who is no user",
       Body(day + R"(,"roster_detail":{"rescuer":[{"id":)" + Q(kernel::uuidv7::MustNew().ToString()) + "}]}"), 400,
       "TAKEOVER_CREATE_FAILED", "failed to create takeover", "", "4003008"},
      {"file of another helicopter", Body(Full(Item(bfi1_.id) + "," + Item(h2_file_.id))), 422,
       "TAKEOVER_FILE_SECTION_INVALID", "helicopter_file_id does not belong to selected helicopter/section", "",
       "4223007"},
      {"unchecked item", Body(Full(Item(bfi1_.id) + "," + Item(bfi2_.id, false))), 422, "TAKEOVER_INVALID_PAYLOAD",
       "invalid takeover payload", "", "4223002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/takeovers/create", c.body);
    ASSERT_EQ(r.status, c.status) << json::serialize(r.body);
    // Only the unreadable body has status 400 and no code; the deleted base and the unknown crew
    // member are also 400 but carry one. That answer is recognised by its title, so the remaining
    // comparisons are skipped.
    if (c.status == 400 && c.code.empty()) {
      EXPECT_EQ(r.Error("title"), "Invalid JSON");
      continue;
    }
    EXPECT_EQ(r.Error("detail"), c.detail);
    EXPECT_EQ(r.Error("pointer"), c.pointer);
    if (!c.code.empty()) {
      EXPECT_EQ(r.Error("code"), c.code);
    }
    if (!c.error_code.empty()) {
      EXPECT_EQ(r.Error("error_code"), c.error_code);
    }
  }
  // Some refusals come after work in the transaction may have begun, so both tables are checked
  // for leftovers. The flights are narrowed to those linked to a takeover because the fixture has
  // a flight of its own without one.
  EXPECT_EQ(Count("takeover_acs", "1 = 1"), 0);
  EXPECT_EQ(Count("flights", "takeover_ac_id IS NOT NULL"), 0);

  // A crew-only takeover with an empty roster and a blank base: a flight and
  // no crew; the answer carries every block, empty.
  auto crew_only = Call("POST", "/takeovers/create", Body(day + R"(,"base_id":" ","roster_detail":{})"));
  ASSERT_EQ(crew_only.status, 201) << json::serialize(crew_only.body);
  // The document itself has no id; the takeover's id is found among the attributes. Clients and
  // the helpers here have to read it there.
  EXPECT_FALSE(crew_only.body.at("data").at("data").as_object().contains("id"));
  EXPECT_EQ(crew_only.body.at("data").at("data").at("type").as_string(), "takeover");
  const auto& a = Attrs(crew_only);
  EXPECT_FALSE(a.contains("base") || a.contains("base_id") || a.contains("shift_start") || a.contains("reserve_ac_id"));
  EXPECT_EQ(a.at("duty_date").as_string(), "2026-04-15");
  EXPECT_EQ(json::serialize(a.at("roster_detail")),
            R"({"pilot":[],"doctor":[],"rescuer":[],"helper":[],"other_person":[]})");
  // The empty blocks are not uniform: an absent checklist is null, while the roster lists and the
  // maintenance schedules are empty arrays. Comparing the text also fixes the order of the
  // members.
  EXPECT_EQ(json::serialize(a.at("inspection")), R"({"id":"","before":{"total":0,"completed":0,"file_checklist":null},)"
                                                 R"("prepare":{"total":0,"completed":0,"file_checklist":null}})");
  EXPECT_EQ(json::serialize(a.at("helicopter")),
            R"({"id":"","designation":"","identifier":"","type":"","last_daily_inspection":null,)"
            R"("maintenance_schedules":[]})");
  EXPECT_EQ(Count("flights", "id = ? AND status = 'draft'", {*Id::Parse(a.at("flight_id").as_string())}), 1);
  EXPECT_EQ(Count("takeover_roster_crews", "1 = 1") + Count("takeover_other_people", "1 = 1"), 0);

  // The helicopter of a live takeover is booked.
  Create(Full());
  // The crew-only takeover above took no helicopter, so h1_ was free for the full one just
  // created. Sending the same body once more now meets a live booking and must give 409.
  auto booked = Call("POST", "/takeovers/create", Body(Full()));
  EXPECT_EQ(booked.status, 409);
  EXPECT_EQ(booked.Error("code"), "TAKEOVER_HELICOPTER_IN_USE");
  EXPECT_EQ(booked.Error("detail"), "helicopter is already booked and cannot be used");

  // The create needs its key.
  EXPECT_EQ(Call("POST", "/takeovers/create", Body(day + R"(,"roster_detail":{})"), &staff_).status, 403);
}

TEST_F(TakeoverHTTPTest, AFailureIsLoggedWithTheRequestIdAndNeverSent) {
  // The trigger makes the header's insert fail inside the database with a text that is easy to
  // find. The marker xyz must then be missing from the answer and present in the log.
  Exec(
      "CREATE TRIGGER takeover_headers_locked BEFORE INSERT ON takeover_acs FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'internal table state xyz'");
  testenv::LogCapture logs;
  // Sent without Call because the request needs its own X-Request-Id, and because the raw body is
  // searched for the leaked text.
  auto reply =
      testhttp::Do(server_->port(), "POST", "/api/v1/takeovers/create",
                   {crew_.AccessCookieHeader(), {"Content-Type", "application/json"}, {"X-Request-Id", "req-7"}},
                   Body(R"("duty_date":"2026-04-15","roster_detail":{})"));
  // Dropped before the first check, so that a failing ASSERT cannot leave the trigger behind.
  Exec("DROP TRIGGER takeover_headers_locked");
  // A statement the server refused is the server's failure, never the
  // client's: the catalogue's internal error, without the server's text.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.find("xyz"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("internal server error"), std::string::npos) << reply.body;
  const auto records = logs.WithMsg("takeover handler error");
  ASSERT_EQ(records.size(), 1u) << logs.Text();
  const auto& r = records[0];
  EXPECT_EQ(r.at("action").as_string(), "CreateTakeover");
  EXPECT_EQ(r.at("method").as_string(), "POST");
  EXPECT_EQ(r.at("path").as_string(), "/api/v1/takeovers/create");
  EXPECT_EQ(r.at("request_id").as_string(), "req-7");
  EXPECT_NE(std::string(r.at("error").as_string()).find("xyz"), std::string::npos);
}

TEST_F(TakeoverHTTPTest, TheResourceIsTheSameByTakeoverAndByFlightId) {
  const auto made = Create(Full());
  ASSERT_FALSE(made.flight.empty());
  auto by_header = Call("GET", "/takeovers/get/" + made.takeover);
  auto by_flight = Call("GET", "/takeovers/get/" + made.flight);
  ASSERT_EQ(by_header.status, 200) << json::serialize(by_header.body);
  // The flight's id must lead to the same header row as the takeover's own id, and the whole
  // serialized answers are compared, not a few chosen members.
  EXPECT_EQ(json::serialize(by_header.body), json::serialize(by_flight.body));

  const auto& a = Attrs(by_header);
  EXPECT_EQ(a.at("flight_id").as_string(), made.flight);
  // Every id is the UUID text of its row, never a name.
  for (const auto& [key, table] :
       std::vector<std::pair<std::string, std::string>>{{"id", "takeover_acs"},
                                                        {"flight_id", "flights"},
                                                        {"reserve_ac_id", "reserve_acs"},
                                                        {"flight_inspection_id", "flight_inspections"},
                                                        {"base_id", "bases"},
                                                        {"helicopter_id", "helicopters"}}) {
    SCOPED_TRACE(key);
    const auto id = Id::Parse(std::string(a.at(key).as_string()));
    ASSERT_TRUE(id.has_value()) << json::serialize(a.at(key));
    // Parsing alone would accept any UUID. Finding exactly one row in the named table shows that
    // the ids were not swapped between members.
    EXPECT_EQ(Count(table, "id = ?", {*id}), 1);
  }
  EXPECT_EQ(a.at("helicopter").at("id").as_string(), h1_.id.ToString());
  // The request sent no shift times; these come from the base's default shift.
  EXPECT_EQ(a.at("shift_start").as_string(), "07:00:00");
  EXPECT_EQ(a.at("shift_end").as_string(), "19:00:00");
  EXPECT_EQ(a.at("base_id").as_string(), base_.ToString());
  EXPECT_EQ(json::serialize(a.at("base")),
            R"({"id":")" + base_.ToString() + R"(","type":"hems","base_name":"Alpha","base_abbreviation":"ALP"})");
  EXPECT_EQ(a.at("duty_date").as_string(), "2026-04-15");
  EXPECT_EQ(a.at("notes").as_string(), "spare key in the box");
  EXPECT_EQ(a.at("helicopter_id").as_string(), h1_.id.ToString());
  const auto& heli = a.at("helicopter").as_object();
  EXPECT_EQ(heli.at("designation").as_string(), "Christoph 1");
  EXPECT_EQ(heli.at("maintenance_schedules").as_array().size(), 5u);
  EXPECT_TRUE(heli.at("last_daily_inspection").is_object()) << json::serialize(heli);

  const auto& roster = a.at("roster_detail").as_object();
  ASSERT_EQ(roster.at("pilot").as_array().size(), 1u);
  // Flags that were not sent appear as false for a pilot, next to the co_pilot that was. The
  // doctor below has only an id and a role, with no crew type and no flags.
  EXPECT_EQ(json::serialize(roster.at("pilot").at(0)),
            R"({"id":")" + pilot_.ToString() +
                R"(","role":"pilot","crew_type":"additional","flight_instructor":false,"line_checker":false,)"
                R"("supervisor":false,"examiner":false,"co_pilot":true})");
  EXPECT_EQ(json::serialize(roster.at("doctor").at(0)), R"({"id":")" + doctor_.ToString() + R"(","role":"doctor"})");
  EXPECT_EQ(json::serialize(roster.at("other_person")), R"([{"name":"Eva Extern","mobile_phone":"0171"}])");

  const auto& inspection = a.at("inspection").as_object();
  EXPECT_EQ(inspection.at("id").as_string(), a.at("flight_inspection_id").as_string());
  EXPECT_EQ(inspection.at("inspection_date").as_string(), "2026-04-15");
  const auto& before = inspection.at("before").as_object();
  EXPECT_EQ(before.at("total").as_int64(), 2);
  EXPECT_EQ(before.at("completed").as_int64(), 2);
  EXPECT_EQ(before.at("fields").at("fuel_unit").as_string(), "KG");
  EXPECT_TRUE(inspection.at("prepare").at("prepare_fields").at("notam_briefing").as_bool());
  const std::string url(before.at("file_checklist").at(0).at("download_url").as_string());
  // The address is followed instead of only being looked at, so the signature, the object's path
  // and the stored bytes are checked together.
  auto fetched = storagetest::Call("GET", url, {});
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "content");

  // Without object storage the items have no address.
  roster::TakeoverResources plain(Deps(false));
  // The result is an expected holding an optional holding the JSON text, hence the two checks and
  // the double dereference. The outer level reports a failure, the inner one whether the takeover
  // was found.
  auto built = plain.buildTakeoverResponse(ctx_, *Id::Parse(made.takeover), [](auto, const auto&) {});
  ASSERT_TRUE(built.has_value() && built->has_value());
  // The item is copied out because the parsed document is a temporary that is gone at the end of
  // this statement.
  const auto item = json::parse(**built).at("attributes").at("inspection").at("before").at("file_checklist").at(0);
  EXPECT_FALSE(item.as_object().contains("download_url"));
  EXPECT_TRUE(item.as_object().contains("file_name"));

  // The reserve aircraft deleted through its own routes still shows.
  auto removed = Call("DELETE", "/reserve-acs/delete", R"({"data":{"id":")" + made.reserve + R"("}})");
  ASSERT_EQ(removed.status, 200);
  auto after = Call("GET", "/takeovers/get/" + made.takeover);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(Attrs(after).at("reserve_ac_id").as_string(), made.reserve);
  EXPECT_EQ(Attrs(after).at("helicopter").at("identifier").as_string(), h1_.identifier);

  // Bad and unknown ids.
  auto bad = Call("GET", "/takeovers/get/nope");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("detail"), "id is invalid UUID");
  EXPECT_EQ(bad.Error("pointer"), "/data/id");
  auto unknown = Call("GET", "/takeovers/get/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("detail"), "takeover not found");
}

TEST_F(TakeoverHTTPTest, TheReserveAircraftRoutesServeTheSameCreate) {
  // A base alone is enough: the payload needs a base or a roster, and only the body below, which
  // has neither, is refused.
  auto r = Call("POST", "/reserve-acs/takeovers/create",
                Body(R"("duty_date":"2026-04-15","base_id":)" + Q(base_.ToString())));
  ASSERT_EQ(r.status, 201) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data").at("data").at("type").as_string(), "takeover");
  EXPECT_EQ(Attrs(r).at("base").at("type").as_string(), "hems");
  EXPECT_EQ(Call("POST", "/reserve-acs/takeovers/create", Body(R"("duty_date":"2026-04-15")")).Error("code"),
            "TAKEOVER_INVALID_PAYLOAD");
  EXPECT_EQ(Call("POST", "/reserve-acs/takeovers/create", Body(R"("duty_date":"2026-04-15")"), &staff_).status, 403);
}

TEST_F(TakeoverHTTPTest, UpdateReplacesTheTakeoverOfTheFlight) {
  // The flight is looked up before the body is read.
  auto missing = Call("PATCH", "/takeovers/update/" + kernel::uuidv7::MustNew().ToString(), "{not json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error("detail"), "takeover not found");
  EXPECT_EQ(Call("PATCH", "/takeovers/update/x", "{}").Error("pointer"), "/data/id");

  const auto made = Create(Full());
  ASSERT_FALSE(made.flight.empty());
  // A blank helicopter or duty date counts as not sent and keeps the old value. The roster that is
  // sent replaces the old one whole, so the pilot and the doctor disappear although nobody named
  // them. The document's id is a random one: the flight in the path decides what is replaced.
  auto updated = Call("PATCH", "/takeovers/update/" + made.flight,
                      Body(R"("helicopter_id":"","duty_date":" ","notes":"new notes",)"
                           R"("roster_detail":{"other_person":[{"name":"Otto Other","email":"otto@x.test"}]})",
                           "takeover_update", kernel::uuidv7::MustNew().ToString()));
  ASSERT_EQ(updated.status, 200) << json::serialize(updated.body);
  const auto& a = Attrs(updated);
  EXPECT_EQ(a.at("helicopter_id").as_string(), h1_.id.ToString());
  EXPECT_EQ(a.at("duty_date").as_string(), "2026-04-15");
  EXPECT_EQ(a.at("notes").as_string(), "new notes");
  EXPECT_EQ(json::serialize(a.at("roster_detail").at("pilot")), "[]");
  EXPECT_EQ(json::serialize(a.at("roster_detail").at("other_person")),
            R"([{"name":"Otto Other","email":"otto@x.test"}])");
  const Id takeover = *Id::Parse(made.takeover);
  EXPECT_EQ(Count("takeover_roster_crews", "takeover_id = ? AND deleted_at IS NULL", {takeover}), 0);
  // Replaced crew rows are marked as deleted and not removed: the two are the pilot and the
  // doctor. The other person is kept in a table of its own and is not counted here.
  EXPECT_EQ(Count("takeover_roster_crews", "takeover_id = ? AND deleted_at IS NOT NULL", {takeover}), 2);

  // The type takeover is accepted as well as takeover_update, and a body with just a date changes
  // just the date.
  auto moved = Call("PATCH", "/takeovers/update/" + made.flight, Body(R"("duty_date":"2026-04-16")", "takeover"));
  ASSERT_EQ(moved.status, 200) << json::serialize(moved.body);
  EXPECT_EQ(Attrs(moved).at("duty_date").as_string(), "2026-04-16");
  // Another person needs a name; an email alone is refused with the same code as in the create.
  auto refused = Call("PATCH", "/takeovers/update/" + made.flight,
                      Body(R"("roster_detail":{"other_person":[{"email":"a@x.test"}]})", "takeover_update"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.Error("code"), "TAKEOVER_INVALID_PAYLOAD");
  // A flight without a takeover has nothing to replace.
  auto orphan = Call("PATCH", "/takeovers/update/" + flight_.ToString(), Body(R"("notes":"x")", "takeover"));
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(orphan.Error("code"), "TAKEOVER_NOT_FOUND");
}

// Replaces of four takeovers onto one free helicopter, sent at the same
// moment: one books it, the others are refused and write nothing; over
// several rounds, so that the interleavings vary.
TEST_F(TakeoverHTTPTest, ParallelReplacesBookAHelicopterOnce) {
  constexpr int kTakeovers = 4;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Each round needs a helicopter of its own, since the winner of the round before keeps its
    // booking.
    const auto heli = Helicopter(" Parallel " + std::to_string(round) + " ");
    std::vector<std::string> flights;
    for (int i = 0; i < kTakeovers; ++i)
      flights.push_back(Create(R"("duty_date":"2026-04-15","roster_detail":{})").flight);
    const std::string body =
        Body(R"("helicopter_id":)" + Q(heli.id.ToString()) + R"(,"inspection":{"inspection_date":"2026-04-15"})",
             "takeover_update");
    // The requests share one body and differ only in the flight, so they compete for the
    // helicopter and for nothing else.
    const auto replies =
        testenv::AtOnce(kTakeovers, [&](int i) { return Call("PATCH", "/takeovers/update/" + flights[i], body); });
    int booked = 0;
    for (const auto& r : replies) {
      if (r.status == 200) {
        ++booked;
        continue;
      }
      EXPECT_EQ(r.status, 409) << json::serialize(r.body);
      EXPECT_EQ(r.Error("code"), "TAKEOVER_HELICOPTER_IN_USE");
      EXPECT_EQ(r.Error("detail"), "helicopter is already booked and cannot be used");
    }
    EXPECT_EQ(booked, 1);
    // Count pastes its table argument into the FROM clause, which lets the join go in there. Only
    // a live reserve row that belongs to a live takeover counts as the booking.
    EXPECT_EQ(Count("reserve_acs ra JOIN takeover_acs ta ON ta.reserve_ac_id = ra.id AND ta.deleted_at IS NULL",
                    "ra.helicopter_id = ? AND ra.deleted_at IS NULL", {heli.id}),
              1);
    // Deleted rows are counted here as well. A single row in total shows that the three refused
    // requests left nothing behind, not even a row marked as deleted.
    EXPECT_EQ(Count("reserve_acs", "helicopter_id = ?", {heli.id}), 1);
  }
}

TEST_F(TakeoverHTTPTest, DeleteRemovesEverythingTogetherOrNothing) {
  auto orphan = Call("DELETE", "/takeovers/delete/" + flight_.ToString());
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(orphan.Error("detail"), "takeover not found");
  auto bad = Call("DELETE", "/takeovers/delete/nope");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("pointer"), "/path/id");

  const auto made = Create(Full());
  ASSERT_FALSE(made.flight.empty());
  const Id flight = *Id::Parse(made.flight), takeover = *Id::Parse(made.takeover), reserve = *Id::Parse(made.reserve);
  // One digit for each table, in the order flights, reserve aircraft, crews, other people, header.
  // A full takeover reads 11211, the 2 being the pilot and the doctor, and a complete delete reads
  // 00000. A partial delete shows at once which step went through.
  const auto live = [&] {
    return std::to_string(Count("flights", "id = ? AND deleted_at IS NULL", {flight})) +
           std::to_string(Count("reserve_acs", "id = ? AND deleted_at IS NULL", {reserve})) +
           std::to_string(Count("takeover_roster_crews", "takeover_id = ? AND deleted_at IS NULL", {takeover})) +
           std::to_string(Count("takeover_other_people", "takeover_id = ? AND deleted_at IS NULL", {takeover})) +
           std::to_string(Count("takeover_acs", "id = ? AND deleted_at IS NULL", {takeover}));
  };
  ASSERT_EQ(live(), "11211");

  // The crews' step fails: nothing is deleted.
  Exec(
      "CREATE TRIGGER takeover_crews_locked BEFORE UPDATE ON takeover_roster_crews FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'crew rows are locked'");
  // The trigger fires on UPDATE because deleting means setting deleted_at. It hits a step in the
  // middle, so rows handled before it must be restored by the rollback, which the unchanged 11211
  // confirms.
  auto failed = Call("DELETE", "/takeovers/delete/" + made.flight);
  Exec("DROP TRIGGER takeover_crews_locked");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Error("code"), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(failed.Error("detail"), "internal server error");
  EXPECT_EQ(live(), "11211");

  auto done = Call("DELETE", "/takeovers/delete/" + made.flight);
  ASSERT_EQ(done.status, 200) << json::serialize(done.body);
  EXPECT_EQ(json::serialize(done.body), R"({"data":{"data":{"deleted":true,"takeover_ac_id":")" + made.takeover +
                                            R"(","flight_id":")" + made.flight + R"("}}})");
  EXPECT_EQ(live(), "00000");
  // The inspection's row outlives the takeover. The subquery can still reach it because the
  // reserve row is only marked as deleted and keeps its inspection_id.
  EXPECT_EQ(Count("flight_inspections", "id = (SELECT inspection_id FROM reserve_acs WHERE id = ?)", {reserve}), 1);
  EXPECT_EQ(Call("DELETE", "/takeovers/delete/" + made.flight).status, 404);
  EXPECT_EQ(Call("GET", "/takeovers/get/" + made.flight).status, 404);
  EXPECT_EQ(Call("GET", "/takeovers/get/" + made.takeover).status, 404);
  // The helicopter is free again.
  Create(Full());
}

TEST_F(TakeoverHTTPTest, TheListShowsTheNewestHundred) {
  roster::TakeoverService service(pool_);
  // The rows are made through the service, which spares 101 requests. Only the last one has a
  // base, so finding that base in the first entry shows that the newest comes first.
  for (int i = 0; i < 101; ++i) {
    roster::TakeoverCreateInput in;
    in.HasRosterDetail = true;
    in.DutyDate = sectionstest::At("2026-04-15 00:00:00");
    in.HasDutyDate = true;
    if (i == 100) {
      in.BaseID = base_;
      in.HasBaseID = true;
    }
    ASSERT_TRUE(service.Create(ctx_, in).has_value());
  }
  auto list = Call("GET", "/takeovers/get-all");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.at("data").as_array().size(), 100u);
  // The total counts the entries in the answer and not the rows in the table: 101 takeovers exist
  // and it says 100.
  EXPECT_EQ(list.body.at("meta").at("total").as_int64(), 100);
  const auto& first = list.body.at("data").at(0).as_object();
  EXPECT_EQ(first.at("type").as_string(), "takeover");
  EXPECT_FALSE(first.contains("id"));
  EXPECT_EQ(first.at("attributes").at("base_id").as_string(), base_.ToString());
  EXPECT_TRUE(first.at("attributes").as_object().contains("flight_id"));
}

TEST_F(TakeoverHTTPTest, TheListShowsEachTakeoverAsItsOwnReadDoes) {
  // The full takeover sits at index 0 and Varied(i) at index i + 1, so made[2] below is Varied(1),
  // the one at the regular base with a doctor and no fuel.
  std::vector<Made> made{Create(Full())};
  for (int i = 0; i < 5; ++i) made.push_back(Varied(i));
  // One without a flight, one whose reserve aircraft was deleted on its own.
  roster::TakeoverService service(pool_);
  roster::TakeoverCreateInput bare;
  bare.HasRosterDetail = true;
  bare.DutyDate = sectionstest::At("2026-04-16 00:00:00");
  bare.HasDutyDate = true;
  bare.BaseID = base_;
  bare.HasBaseID = true;
  auto flightless = service.Create(ctx_, bare);
  ASSERT_TRUE(flightless.has_value());
  // The flight is marked as deleted directly in the database, because the delete route would take
  // the takeover with it. What remains is a live header with no live flight, which the list must
  // still show.
  Exec("UPDATE flights SET deleted_at = NOW(3) WHERE id = ?", {flightless->FlightID});
  ASSERT_EQ(Call("DELETE", "/reserve-acs/delete", R"({"data":{"id":")" + made[2].reserve + R"("}})").status, 200);

  auto list = Call("GET", "/takeovers/get-all");
  ASSERT_EQ(list.status, 200) << json::serialize(list.body);
  const auto& data = list.body.at("data").as_array();
  ASSERT_EQ(data.size(), made.size() + 1);
  EXPECT_EQ(list.body.at("meta").at("total").as_int64(), static_cast<std::int64_t>(data.size()));
  std::size_t compared = 0;
  for (const auto& resource : data) {
    const std::string id(resource.at("attributes").at("id").as_string());
    SCOPED_TRACE(id);
    auto one = Call("GET", "/takeovers/get/" + id);
    ASSERT_EQ(one.status, 200);
    // The list composes its entries together and the single read builds one by itself. Comparing
    // them in full catches any field that only one of the two paths fills.
    EXPECT_EQ(Unsigned(resource), Unsigned(one.One().at("data")));
    ++compared;
  }
  // Guards against a loop that passes because it had nothing to compare: six created over HTTP and
  // one through the service make seven.
  EXPECT_EQ(compared, made.size() + 1);

  // Byte for byte where no address is signed.
  roster::TakeoverResources plain(Deps(false));
  auto page = roster::TakeoverModuleService(std::make_shared<roster::TakeoverRepository>(pool_)).List(ctx_, 100, 0);
  ASSERT_TRUE(page.has_value());
  std::vector<kernel::Id> ids;
  for (const auto& h : page->rows) ids.push_back(h.id);
  auto flights = flights_->ListByTakeoverAcIDs(ctx_, ids);
  ASSERT_TRUE(flights.has_value());
  std::vector<const flights::Flight*> own;
  // The composer expects one flight pointer for each row, at the same index, and null where a
  // takeover has no flight. The pointers lead into the flights vector, which therefore has to stay
  // unchanged until the composing is done.
  for (const auto& h : page->rows) {
    const flights::Flight* found = nullptr;
    for (const auto& f : *flights)
      if (f.takeover_ac_id == h.id) found = &f;
    own.push_back(found);
  }
  const auto composed = plain.composeTakeoverResources(ctx_, page->rows, own);
  ASSERT_TRUE(composed.has_value());
  const auto& all = *composed;
  ASSERT_EQ(all.size(), page->rows.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto single = plain.buildTakeoverResponse(ctx_, page->rows[i].id, [](auto, const auto&) {});
    ASSERT_TRUE(single.has_value() && single->has_value());
    EXPECT_EQ(all[i], **single);
  }
}

TEST_F(TakeoverHTTPTest, TheListRunsAsManyStatementsForTwentyAsForFive) {
  for (int i = 0; i < 5; ++i) Varied(i);
  (void)Statements("GET", "/takeovers/get-all");  // caches of the sign-in filled
  // The list is read once before this measurement, so that lookups made only on a first request do
  // not raise the figure for five and hide growth later.
  Reply five;
  const auto for_five = Statements("GET", "/takeovers/get-all", &five);
  ASSERT_EQ(five.body.at("data").as_array().size(), 5u);
  for (int i = 5; i < 20; ++i) Varied(i);
  Reply twenty;
  const auto for_twenty = Statements("GET", "/takeovers/get-all", &twenty);
  ASSERT_EQ(twenty.body.at("data").as_array().size(), 20u);
  // One extra query for each row would add at least fifteen reads between the two measurements.
  // Fewer reads than before are accepted, since only growth with the length matters.
  EXPECT_LE(for_twenty, for_five);
}

}  // namespace
