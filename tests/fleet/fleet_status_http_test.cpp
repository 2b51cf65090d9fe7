// The /fleet-status routes over HTTP on a loopback server: the fixed answers
// byte for byte, the create's refusals, the fleet overview with its paging
// and derived helicopter status, the update's id checks and kept status, the
// history, the permission guard, a handler without helicopter service and
// statements that fail.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "fleet/error_translations.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "fleet_status_fixture.hpp"
#include "identity/guards.hpp"
#include "kernel/database_error.hpp"
#include "kernel/text.hpp"
#include "support/at_once.hpp"
#include "support/server_support.hpp"

namespace {

namespace json = boost::json;
using fleet::FleetStatus;
using fleet::Helicopter;
using kernel::Id;

using testhttp::Answer;

// Pairs the sign-in guard with a maker of guards for a permission key. The lambda keeps the bare
// pointer, so the auth service must outlive the router that holds these guards.
core::entity::Guards GuardsOf(identity::AuthService* auth) {
  return {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
}

// Runs requests through a real server against the fixture's database, so a test can mix HTTP calls
// with direct inserts and SQL and see both sides of the same rows.
class FleetStatusHTTPTest : public fleettest::FleetStatusTest {
 protected:
  void SetUp() override {
    fleettest::FleetStatusTest::SetUp();
    // Runs again for every test in the process, before the server takes its first request.
    for (const auto& t : fleet::ErrorTranslations()) kernel::apperrors::RegisterModuleTranslation(t);
    // The fleet status routes ask for flight permissions. HistoryAndTheGuards shows that the four
    // helicopter permissions do not open them.
    admin_ = accounts_->SignIn("admin@x.test", {"flight.create", "flight.read", "flight.update", "flight.delete"});
    handler_ = std::make_shared<fleet::FleetStatusHandler>(fleet_service_);
    // The lists need this service; without it they answer 500, as the bare handler in
    // HistoryAndTheGuards shows.
    handler_->WithHelicopterService(service_);
    auto v1 = router_.Group("/api/v1");
    // Routes are mounted before the server is built on router_, so it starts with the full set.
    fleet::FleetStatusRouteFile(handler_, GuardsOf(accounts_->Service()))(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  void TearDown() override {
    // The server goes first, so it is gone before the base tears down what its handlers use.
    server_.reset();
    fleettest::FleetStatusTest::TearDown();
  }

  // Sends as the admin unless another signed-in account is given. The path is what follows
  // /fleet-status, query string included.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "",
              const testauth::SignedIn* as = nullptr) {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/fleet-status" + path,
                              {(as ? *as : admin_).AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  // The attributes are pasted in as raw JSON members without the outer braces, so a test can send
  // a wrong type or nothing at all. An empty string gives "attributes":{}.
  Answer Create(const std::string& attributes, const std::string& type = "fleet_status_create") {
    return Call("POST", "/create", R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}");
  }
  // Extra members must start with a comma, as they follow helicopter_id directly. A refused create
  // fails the test and gives an empty id, so a caller that builds paths from it should assert it
  // is not empty.
  std::string Made(const Helicopter& h, const std::string& more = "") {
    auto a = Create(R"("helicopter_id":")" + h.id.ToString() + "\"" + more);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.Data().at("id").as_string()) : std::string();
  }

  // The default sender of Call.
  testauth::SignedIn admin_;
  std::shared_ptr<fleet::FleetStatusHandler> handler_;
  kernel::http::Router router_;
  // Declared after router_ and handler_, so it is destroyed before them even if TearDown did not
  // reset it.
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(FleetStatusHTTPTest, TheFixedAnswersByteForByte) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = Made(h, R"(,"maintenance_schedules":[{"inspection_type":"A/F","type":"50 h"}])");
  // Servicing a sheet also writes one service log row, counted below; the history route reads from
  // those logs.
  auto serviced = Call("POST", "/mark-serviced/" + id);
  EXPECT_EQ(serviced.status, 200);
  EXPECT_EQ(serviced.raw, R"({"data":{"attributes":{"serviced":true},"type":"fleet_status_mark_serviced"}})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_status_service_logs"), 1);
  // Deleting an id that was never stored still answers 200 with deleted true, so a repeated delete
  // is no error. Marking an unknown sheet as serviced is one: it answers 404.
  auto deleted = Call("DELETE", "/delete/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, R"({"data":{"attributes":{"deleted":true},"type":"fleet_status_delete"}})");

  auto unknown = Call("POST", "/mark-serviced/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("code"), "FLEET_STATUS_NOT_FOUND");
  EXPECT_EQ(unknown.Error("detail"), "fleet status not found");
  // An id that is no UUID is refused with 422 and a pointer into the path, unlike a well-formed
  // unknown id, which gets 404.
  auto bad = Call("POST", "/mark-serviced/nope");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("code"), "FLEET_STATUS_INVALID_ID");
  EXPECT_EQ(bad.Error("pointer"), "/path/id");
}

TEST_F(FleetStatusHTTPTest, CreateAnswersAndRefusals) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  // An empty detail means the text is not compared; an empty pointer is compared and means the
  // error names no field.
  struct Case {
    std::string attributes, type;
    int status;
    std::string code, error_code, detail, pointer;
  };
  // In order: a malformed id, a well-formed id of no helicopter, a wrong resource type, a missing
  // id and an id of the wrong JSON type. The second case sends the type "fleet_status" and still
  // gets as far as the helicopter check, so that type is accepted besides "fleet_status_create".
  // The last fails while the JSON is decoded, hence 400 instead of 422.
  for (const auto& c : std::vector<Case>{
           {R"("helicopter_id":"abc")", "fleet_status_create", 422, "FLEET_STATUS_INVALID_PAYLOAD", "4223102",
            "invalid uuid string length", ""},
           {R"("helicopter_id":")" + kernel::uuidv7::MustNew().ToString() + "\"", "fleet_status", 422,
            "FLEET_STATUS_HELICOPTER_INVALID", "4223108", "referenced helicopter does not exist", ""},
           {R"("helicopter_id":")" + h.id.ToString() + "\"", "fleet_status_update", 422, "FLEET_STATUS_INVALID_PAYLOAD",
            "4223102", "type is oneof", "/data/attributes/type"},
           {"", "fleet_status_create", 422, "FLEET_STATUS_INVALID_PAYLOAD", "4223102", "helicopter_id is required",
            "/data/attributes/helicopter_id"},
           {R"("helicopter_id":7)", "fleet_status_create", 400, "FLEET_STATUS_INVALID_JSON", "4003103", "", ""},
       }) {
    auto a = Create(c.attributes, c.type);
    EXPECT_EQ(a.status, c.status) << c.attributes << " " << a.raw;
    EXPECT_EQ(a.Error("code"), c.code) << c.attributes;
    EXPECT_EQ(a.Error("error_code"), c.error_code) << c.attributes;
    // The error object carries its status as a string, so the number is converted before
    // comparing.
    EXPECT_EQ(a.Error("status"), std::to_string(c.status));
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), c.detail) << c.attributes;
    }
    EXPECT_EQ(a.Error("pointer"), c.pointer) << c.attributes;
  }
  // Checked before the good create below, so any row here would come from a refused request.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_statuses"), 0);

  // Blanks around the helicopter id are trimmed, not refused.
  auto made = Create(R"("helicopter_id":"  )" + h.id.ToString() + R"(  ","mcf":true)");
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto& attrs = made.Attributes();
  // Two statuses that must not be mixed up: the sheet's own stays "active", while the helicopter's
  // is derived and turns to "mcf" because of the flag.
  EXPECT_EQ(attrs.at("status").as_string(), "active");
  EXPECT_EQ(attrs.at("helicopter").at("status").as_string(), "mcf");
  // No schedules were sent, yet five come back: the answer fills in a blank entry for each
  // standard inspection type, beginning with A/F.
  EXPECT_EQ(attrs.at("maintenance_schedules").as_array().size(), 5u);
  EXPECT_EQ(attrs.at("maintenance_schedules").at(0).at("inspection_type").as_string(), "A/F");
  // No files gives null, not an empty array, and a helicopter without flights has null figures
  // instead of zeros.
  EXPECT_TRUE(attrs.at("files").is_null());
  EXPECT_TRUE(attrs.at("summary").at("airframe").at("hours").is_null());
  // A sheet not yet serviced leaves the key out altogether instead of sending null.
  EXPECT_FALSE(attrs.contains("serviced_at"));
}

TEST_F(FleetStatusHTTPTest, TheOverviewPagesHelicoptersWithTheirNewestSheet) {
  // The last argument is the sort key, so sort=sortkey lists A, B, C.
  const Helicopter a = Make("A", "D-HAAA", false, true, 1);
  const Helicopter b = Make("B", "D-HBBB", false, true, 2);
  Make("C", "D-HCCC", false, true, 3);
  Flight(a, {.seconds = 5400, .landings = 3});
  Made(a);
  // Moves the first sheet back a minute, so the next one is newer even if both are created within
  // the same clock tick.
  Exec("UPDATE fleet_statuses SET created_at = created_at - INTERVAL 1 MINUTE");
  const std::string newer = Made(a, R"(,"mcf":true)");
  Made(b);

  // Empties the record of statements, so the count further down covers the list request alone.
  TakeStatements();
  // A page_size that is no number falls back to 20 instead of being refused.
  auto list = Call("GET", "/get-all?page_size=abc&sort=sortkey");
  ASSERT_EQ(list.status, 200) << list.raw;
  SCOPED_TRACE(list.raw);
  EXPECT_EQ(list.body.at("meta").at("page_size").as_int64(), 20);
  EXPECT_EQ(list.body.at("meta").at("total").as_int64(), 3);
  const auto& rows = list.Data().as_array();
  // Rows are helicopters, not sheets: A has two sheets but one row, and C has none but is still
  // listed.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("id").as_string(), newer);
  EXPECT_EQ(rows[0].at("attributes").at("helicopter").at("status").as_string(), "mcf");
  // 5400 seconds / 3600 = 1.5 hours.
  EXPECT_EQ(rows[0].at("attributes").at("summary").at("airframe").at("hours").as_double(), 1.5);
  // B has a sheet, no flag and no flights, so nothing outranks "available".
  EXPECT_EQ(rows[1].at("attributes").at("helicopter").at("status").as_string(), "available");
  const auto& empty = rows[2].at("attributes").as_object();
  // Without a sheet the id and status are empty strings, the flags false and the times left out,
  // while the standard schedules are still filled in.
  EXPECT_EQ(rows[2].at("id").as_string(), "");
  EXPECT_EQ(empty.at("status").as_string(), "");
  EXPECT_FALSE(empty.at("mcf").as_bool());
  EXPECT_TRUE(empty.at("files").is_null());
  EXPECT_EQ(empty.at("maintenance_schedules").as_array().size(), 5u);
  EXPECT_TRUE(empty.at("summary").at("landings").is_null());
  EXPECT_FALSE(empty.contains("created_at"));
  // Count and page of the helicopters, the sheets with their helicopters,
  // schedules and links, the booking, and the figures of both sheets'
  // helicopters in one read.
  std::size_t summaries = 0;
  // A and B both have a sheet, so a read per sheet would count 2 here.
  for (const auto& s : TakeStatements()) summaries += s.find("flight_stats") != std::string::npos;
  EXPECT_EQ(summaries, 1u);

  // A negative start counts as 0, and a length of 0 falls back to a default instead of giving no
  // rows: all three come back, A first. The draw number is echoed.
  auto dt = Call("GET", "/get-all/dt?start=-3&length=0&draw=7&sort=sortkey");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  SCOPED_TRACE(dt.raw);
  EXPECT_EQ(dt.Data().as_array().size(), 3u);
  EXPECT_EQ(dt.Data().at(0).at("id").as_string(), newer);
  EXPECT_EQ(dt.body.at("meta").at("draw").as_int64(), 7);
  EXPECT_EQ(dt.body.at("meta").at("records_filtered").as_int64(), 3);
  // Skips A and takes one row, B. A draw that is no number comes back as 0.
  auto window = Call("GET", "/get-all/dt?start=1&length=1&draw=x&sort=sortkey");
  ASSERT_EQ(window.status, 200);
  ASSERT_EQ(window.Data().as_array().size(), 1u);
  EXPECT_EQ(window.Data().at(0).at("attributes").at("helicopter").at("designation").as_string(), "B");
  EXPECT_EQ(window.body.at("meta").at("draw").as_int64(), 0);
}

// Every part of an overview page from rows of its own, compared whole (the
// ids named, the times fixed): a helicopter whose newer sheet has schedules,
// a link and the MCF flag and whose flights add up; one with a sheet and
// flights of every figure (a deleted one left out); one with flights but no
// sheet; one with a sheet and no flights; over two pages and a window.
TEST_F(FleetStatusHTTPTest, TheOverviewPagesWhole) {
  // The third argument, true for B alone, is what makes B "aog" in the expected text.
  const Helicopter a = Make("A", "D-HAAA", false, true, 1);
  const Helicopter b = Make("B", "D-HBBB", true, true, 2);
  const Helicopter c = Make("C", "D-HCCC", false, true, 3);
  const Helicopter d = Make("D", "D-HDDD", false, true, 4);
  // A's two flights add up to 3600 + 1800 = 5400 seconds, or 1.5 hours, and 2 + 1 = 3 landings. N1
  // is the highest value, 97.5, not a sum.
  Flight(a, {.seconds = 3600, .landings = 2});
  Flight(a, {.seconds = 1800, .landings = 1, .max_n1 = 97.5});
  Flight(b, {.seconds = 5400, .landings = 4, .max_n1 = 98.25, .max_n2 = 101, .rotor_brake = 3, .hook_releases = 2});
  // Large figures, so that counting this deleted row by mistake would show at once.
  Flight(b, {.seconds = 99999, .landings = 99, .data_deleted = true});
  // C has no sheet, so these 600 seconds must not appear: its summary stays null. The flight still
  // makes C "booked".
  Flight(c, {.seconds = 600, .landings = 1});
  Sheet(a, {"A/F"});  // older: not shown
  const Id link = Attachment("a.pdf");
  // Given out of order and with X1, which is not a standard type. The answer lists A/F, ENG1,
  // ENG2, MAIN1, MAIN2, X1, with the task text on the three given here and blanks for the rest.
  const FleetStatus new_a = Sheet(a, {"MAIN2", "X1", "A/F"}, true, {link});
  const FleetStatus sheet_b = Sheet(b, {"ENG1"});
  const FleetStatus sheet_d = Sheet(d);
  // Gives all sheets the same times and the pilot as author. It must run before the next
  // statement, which it would otherwise overwrite.
  Exec(
      "UPDATE fleet_statuses SET created_at = '2026-03-01 10:00:00', updated_at = '2026-03-02 11:00:00', "
      "created_by = ?, updated_by = ?",
      {pilot_, pilot_});
  // Without this, both sheets of A would share one created_at, and which is the newest would be
  // open.
  Exec("UPDATE fleet_statuses SET created_at = '2026-03-03 10:00:00' WHERE id = ?", {new_a.id});
  // Written in SQL instead of through mark-serviced so that serviced_at is a fixed time that can
  // be compared.
  Exec("UPDATE fleet_statuses SET serviced_at = '2026-03-04 12:00:00', status = 'serviced' WHERE id = ?", {sheet_d.id});

  // Ids are new on every run, so the answers can be compared whole only after each id is swapped
  // for a fixed name.
  std::vector<std::pair<std::string, std::string>> named = {{a.id.ToString(), "a"},
                                                            {b.id.ToString(), "b"},
                                                            {c.id.ToString(), "c"},
                                                            {d.id.ToString(), "d"},
                                                            {new_a.id.ToString(), "sheet-a"},
                                                            {sheet_b.id.ToString(), "sheet-b"},
                                                            {sheet_d.id.ToString(), "sheet-d"},
                                                            {link.ToString(), "link"},
                                                            {pilot_.ToString(), "pilot"}};
  // The row linking the sheet to the attachment has its own id, which is read back from the store
  // here.
  for (const auto& f : Load(new_a.id).files) named.emplace_back(f.id.ToString(), "link-row");
  // Fetches a list and gives its raw body with the known ids replaced. An id missing from the list
  // above stays in the text and fails the comparison.
  const auto shown = [&](const std::string& query) {
    auto r = Call("GET", query);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::string text = r.raw;
    for (const auto& [id, name] : named) {
      // Searches from the start again after each replacement, as the text changes length. It ends
      // because no name contains an id.
      for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id)) {
        text.replace(at, id.size(), "<" + name + ">");
      }
    }
    return text;
  };
  // Page one holds A, B and C of four. A's flag outranks its flights, so it reads "mcf" and not
  // "booked"; B reads "aog" despite its flights. Cycles repeat the landings count. N1 appears only
  // under engine 1 and N2 only under engine 2, and a highest value of 0 shows as null, whereas A's
  // rotor brake and hook counts show 0 because it has flights.
  EXPECT_EQ(
      shown("/get-all?page_size=3&sort=sortkey"),
      std::string(
          R"json({"data":[{"type":"fleet_status","id":"<sheet-a>","attributes":{"helicopter":{"id":"<a>","designation":"A","identifier":"D-HAAA","type":"EC135","status":"mcf"},"status":"active","mcf":true,"nsr":false,"maintenance_schedules":[{"inspection_type":"A/F","type":"A/F task","due":"","ext":""},{"inspection_type":"ENG1","type":"","due":"","ext":""},{"inspection_type":"ENG2","type":"","due":"","ext":""},{"inspection_type":"MAIN1","type":"","due":"","ext":""},{"inspection_type":"MAIN2","type":"MAIN2 task","due":"","ext":""},{"inspection_type":"X1","type":"X1 task","due":"","ext":""}],"files":[{"id":"<link-row>","file_attachment_id":"<link>"}],"summary":{"airframe":{"hours":1.5,"cycles":3},"engine_1":{"hours":1.5,"gpc_ng_n1":97.5,"ptc_nf_n2":null,"ccc":null},"engine_2":{"hours":1.5,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"landings":3,"rotor_brake_cycles":0,"hook_releases":0},"created_at":"2026-03-03T10:00:00Z","created_by":"First Last","updated_at":"2026-03-02T11:00:00Z","updated_by":"First Last"}},)json"
          R"json({"type":"fleet_status","id":"<sheet-b>","attributes":{"helicopter":{"id":"<b>","designation":"B","identifier":"D-HBBB","type":"EC135","status":"aog"},"status":"active","mcf":false,"nsr":false,"maintenance_schedules":[{"inspection_type":"A/F","type":"","due":"","ext":""},{"inspection_type":"ENG1","type":"ENG1 task","due":"","ext":""},{"inspection_type":"ENG2","type":"","due":"","ext":""},{"inspection_type":"MAIN1","type":"","due":"","ext":""},{"inspection_type":"MAIN2","type":"","due":"","ext":""}],"files":null,"summary":{"airframe":{"hours":1.5,"cycles":4},"engine_1":{"hours":1.5,"gpc_ng_n1":98.25,"ptc_nf_n2":null,"ccc":null},"engine_2":{"hours":1.5,"gpc_ng_n1":null,"ptc_nf_n2":101,"ccc":null},"landings":4,"rotor_brake_cycles":3,"hook_releases":2},"created_at":"2026-03-01T10:00:00Z","created_by":"First Last","updated_at":"2026-03-02T11:00:00Z","updated_by":"First Last"}},)json"
          R"json({"type":"fleet_status","id":"","attributes":{"helicopter":{"id":"<c>","designation":"C","identifier":"D-HCCC","type":"EC135","status":"booked"},"status":"","mcf":false,"nsr":false,"maintenance_schedules":[{"inspection_type":"A/F","type":"","due":"","ext":""},{"inspection_type":"ENG1","type":"","due":"","ext":""},{"inspection_type":"ENG2","type":"","due":"","ext":""},{"inspection_type":"MAIN1","type":"","due":"","ext":""},{"inspection_type":"MAIN2","type":"","due":"","ext":""}],"files":null,"summary":{"airframe":{"hours":null,"cycles":null},"engine_1":{"hours":null,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"engine_2":{"hours":null,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"landings":null,"rotor_brake_cycles":null,"hook_releases":null}}}],"meta":{"page_number":1,"page_size":3,"total":4}})json"));
  // The second page holds the one row left, 4 - 3 = 1. D is "available" although its sheet is
  // "serviced", and serviced_at now appears. Its figures are null because it has no flights.
  EXPECT_EQ(
      shown("/get-all?page=2&page_size=3&sort=sortkey"),
      std::string(
          R"json({"data":[{"type":"fleet_status","id":"<sheet-d>","attributes":{"helicopter":{"id":"<d>","designation":"D","identifier":"D-HDDD","type":"EC135","status":"available"},"status":"serviced","mcf":false,"nsr":false,"serviced_at":"2026-03-04T12:00:00Z","maintenance_schedules":[{"inspection_type":"A/F","type":"","due":"","ext":""},{"inspection_type":"ENG1","type":"","due":"","ext":""},{"inspection_type":"ENG2","type":"","due":"","ext":""},{"inspection_type":"MAIN1","type":"","due":"","ext":""},{"inspection_type":"MAIN2","type":"","due":"","ext":""}],"files":null,"summary":{"airframe":{"hours":null,"cycles":null},"engine_1":{"hours":null,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"engine_2":{"hours":null,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"landings":null,"rotor_brake_cycles":null,"hook_releases":null},"created_at":"2026-03-01T10:00:00Z","created_by":"First Last","updated_at":"2026-03-02T11:00:00Z","updated_by":"First Last"}}],"meta":{"page_number":2,"page_size":3,"total":4}})json"));
  // Start 1 and length 2 skip A and give B and C across what would be a page border for size 2.
  // The rows match those of the paged list; only the meta part differs, with both record counts at
  // 4.
  EXPECT_EQ(
      shown("/get-all/dt?start=1&length=2&draw=4&sort=sortkey"),
      std::string(
          R"json({"data":[{"type":"fleet_status","id":"<sheet-b>","attributes":{"helicopter":{"id":"<b>","designation":"B","identifier":"D-HBBB","type":"EC135","status":"aog"},"status":"active","mcf":false,"nsr":false,"maintenance_schedules":[{"inspection_type":"A/F","type":"","due":"","ext":""},{"inspection_type":"ENG1","type":"ENG1 task","due":"","ext":""},{"inspection_type":"ENG2","type":"","due":"","ext":""},{"inspection_type":"MAIN1","type":"","due":"","ext":""},{"inspection_type":"MAIN2","type":"","due":"","ext":""}],"files":null,"summary":{"airframe":{"hours":1.5,"cycles":4},"engine_1":{"hours":1.5,"gpc_ng_n1":98.25,"ptc_nf_n2":null,"ccc":null},"engine_2":{"hours":1.5,"gpc_ng_n1":null,"ptc_nf_n2":101,"ccc":null},"landings":4,"rotor_brake_cycles":3,"hook_releases":2},"created_at":"2026-03-01T10:00:00Z","created_by":"First Last","updated_at":"2026-03-02T11:00:00Z","updated_by":"First Last"}},)json"
          R"json({"type":"fleet_status","id":"","attributes":{"helicopter":{"id":"<c>","designation":"C","identifier":"D-HCCC","type":"EC135","status":"booked"},"status":"","mcf":false,"nsr":false,"maintenance_schedules":[{"inspection_type":"A/F","type":"","due":"","ext":""},{"inspection_type":"ENG1","type":"","due":"","ext":""},{"inspection_type":"ENG2","type":"","due":"","ext":""},{"inspection_type":"MAIN1","type":"","due":"","ext":""},{"inspection_type":"MAIN2","type":"","due":"","ext":""}],"files":null,"summary":{"airframe":{"hours":null,"cycles":null},"engine_1":{"hours":null,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"engine_2":{"hours":null,"gpc_ng_n1":null,"ptc_nf_n2":null,"ccc":null},"landings":null,"rotor_brake_cycles":null,"hook_releases":null}}}],"meta":{"draw":4,"records_total":4,"records_filtered":4}})json"));
}

TEST_F(FleetStatusHTTPTest, UpdateChecksTheIdAndKeepsTheStatus) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = Made(h, R"(,"maintenance_schedules":[{"inspection_type":"ENG1","type":"x"}])");
  ASSERT_EQ(Call("POST", "/mark-serviced/" + id).status, 200);
  // The id part is a raw member with its trailing comma, or empty to leave the id out of the body.
  const auto body = [&](const std::string& data_id, const std::string& attributes) {
    return R"({"data":{"type":"fleet_status_update",)" + data_id + R"("attributes":{)" + attributes + "}}}";
  };
  // An update with no attributes is accepted and changes neither the status nor serviced_at.
  auto same = Call("PATCH", "/update/" + id, body(R"("id":")" + id + "\",", ""));
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.Attributes().at("status").as_string(), "serviced");
  EXPECT_TRUE(same.Attributes().contains("serviced_at"));

  // Blanks around the body's id are trimmed before it is compared with the path. Setting a flag
  // and sending an empty schedule list does not take the sheet back to "active".
  auto flagged = Call("PATCH", "/update/" + id,
                      body(R"("id":" )" + id + " \",", R"("mcf":true,"maintenance_schedules":[],"files":null)"));
  ASSERT_EQ(flagged.status, 200) << flagged.raw;
  EXPECT_TRUE(flagged.Attributes().at("mcf").as_bool());
  EXPECT_EQ(flagged.Attributes().at("status").as_string(), "serviced");

  // The id in the path is not enough; the body has to repeat it.
  auto missing = Call("PATCH", "/update/" + id, body("", ""));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.Error("code"), "FLEET_STATUS_ID_REQUIRED");
  EXPECT_EQ(missing.Error("pointer"), "/data/id");
  // The same UUID in capitals is a mismatch: the two ids are compared as text, not as parsed
  // values.
  auto upper = Call("PATCH", "/update/" + id, body(R"("id":")" + kernel::text::ToUpperASCII(id) + "\",", ""));
  EXPECT_EQ(upper.status, 422);
  EXPECT_EQ(upper.Error("code"), "FLEET_STATUS_ID_MISMATCH");
  // Path and body agree here, so the id checks pass and the request fails only when the sheet is
  // looked up.
  const std::string other = kernel::uuidv7::MustNew().ToString();
  auto unknown = Call("PATCH", "/update/" + other, body(R"("id":")" + other + "\",", ""));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("error_code"), "4043101");
  // Reads the sheet afresh, which shows that the flag was stored and not merely echoed by the
  // update.
  auto got = Call("GET", "/get/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Attributes().at("helicopter").at("status").as_string(), "mcf");
}

// Two updates of one sheet at the same moment, one of the MCF flag and one
// of the NSR flag: both changes stay, whichever commits first.
TEST_F(FleetStatusHTTPTest, ConcurrentUpdatesOfTwoFieldsBothStay) {
  const Helicopter h = Make("Christoph 3", "D-HRCE");
  const std::string id = Made(h);
  ASSERT_FALSE(id.empty());
  const auto body = [&](const std::string& attributes) {
    return R"({"data":{"type":"fleet_status_update","id":")" + id + R"(","attributes":{)" + attributes + "}}}";
  };
  // The value alternates, true in even rounds and false in odd ones, so both flags change every
  // round. A lost update then shows as a flag still holding the previous round's value.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string flag = round % 2 ? "false" : "true";
    // The index picks the field: call 0 sends mcf, call 1 sends nsr. Neither body names the other
    // flag, so an update that wrote back a whole sheet read too early would undo its neighbour.
    const auto answers = testenv::AtOnce(2, [&](int i) {
      return Call("PATCH", "/update/" + id, body(std::string(i == 0 ? R"("mcf":)" : R"("nsr":)") + flag));
    });
    for (const auto& a : answers) ASSERT_EQ(a.status, 200) << a.raw;
    auto got = Call("GET", "/get/" + id);
    ASSERT_EQ(got.status, 200);
    // Both flags must hold this round's value, for example true and true in round 0, false and
    // false in round 1.
    EXPECT_EQ(got.Attributes().at("mcf").as_bool(), round % 2 == 0);
    EXPECT_EQ(got.Attributes().at("nsr").as_bool(), round % 2 == 0);
  }
}

TEST_F(FleetStatusHTTPTest, HistoryAndTheGuards) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = Made(h, R"(,"maintenance_schedules":[{"inspection_type":"ENG1","type":"x"}])");
  ASSERT_EQ(Call("POST", "/mark-serviced/" + id).status, 200);
  // History is asked for by helicopter id, not by sheet id.
  auto history = Call("GET", "/history/" + h.id.ToString());
  ASSERT_EQ(history.status, 200) << history.raw;
  ASSERT_EQ(history.Data().as_array().size(), 1u);
  const auto& log = history.Data().at(0).at("attributes").as_object();
  EXPECT_EQ(history.Data().at(0).at("type").as_string(), "fleet_status_service_log");
  // The log entry gives the sheet's status after servicing. Its helicopter part has no derived
  // status, unlike the one in a sheet's answer.
  EXPECT_EQ(log.at("fleet_status_status").as_string(), "serviced");
  EXPECT_FALSE(log.at("helicopter").as_object().contains("status"));
  // A helicopter that does not exist gives an empty history with 200; only a malformed id is
  // refused.
  auto unknown = Call("GET", "/history/" + kernel::uuidv7::MustNew().ToString());
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body.at("meta").at("total").as_int64(), 0);
  auto bad = Call("GET", "/history/abc");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("detail"), "helicopter_id is invalid UUID");
  EXPECT_EQ(bad.Error("pointer"), "/path/helicopter_id");

  // A signed-in account with every helicopter permission but no flight permission: it passes the
  // sign-in guard and is stopped by the permission guard, hence 403.
  const auto pilot = accounts_->SignIn(
      "pilot2@x.test", {"helicopter.create", "helicopter.read", "helicopter.update", "helicopter.delete"});
  // One read and one write, so both kinds of route are seen to be guarded.
  EXPECT_EQ(Call("GET", "/get-all", "", &pilot).status, 403);
  EXPECT_EQ(Call("POST", "/mark-serviced/" + id, "", &pilot).status, 403);

  // A handler without the helicopter service.
  fleet::FleetStatusHandler bare(fleet_service_);
  // A second server with its own router runs beside the fixture's. It uses the same auth service,
  // so the admin's cookie works there too. Declared before the server, the router outlives it.
  kernel::http::Router router;
  auto v1 = router.Group("/api/v1");
  bare.Mount(v1, GuardsOf(accounts_->Service()));
  testhttp::TestServer server(router);
  auto reply = testhttp::Do(server.port(), "GET", "/api/v1/fleet-status/get-all", {admin_.AccessCookieHeader()});
  // Searched as plain text because this reply is not parsed by Call. The missing service is
  // reported as a server error, with the cause in the body.
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find(R"("title":"List failed")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("helicopter service not configured"), std::string::npos);
  EXPECT_NE(reply.body.find("INTERNAL_SERVER_ERROR"), std::string::npos);
}

// A statement that fails is the server's failure, never a refusal of the
// request: 503 when the database is gone or a lock wait remained (every
// attempt of the transaction failing), 500 for any other failure, with the
// catalogue's text; a write that failed leaves the sheet as it was.
TEST_F(FleetStatusHTTPTest, AFailedStatementAnswersAFailureAndChangesNothing) {
  const Helicopter h = Make("Christoph 9", "D-HFAI");
  const std::string id = Made(h, R"(,"mcf":false,"maintenance_schedules":[{"inspection_type":"ENG1","type":"x"}])");
  ASSERT_FALSE(id.empty());
  // The whole answer is kept as the reference: after each failed request the sheet must read back
  // byte for byte the same.
  const auto stored = Call("GET", "/get/" + id);
  ASSERT_EQ(stored.status, 200) << stored.raw;
  // This body and the next are valid and would change something, so only the injected fault can
  // account for a failure and for the unchanged data.
  const std::string update =
      R"({"data":{"type":"fleet_status_update","id":")" + id + R"(","attributes":{"mcf":true}}})";
  const std::string create = R"({"data":{"type":"fleet_status_create","attributes":{"helicopter_id":")" +
                             h.id.ToString() + R"(","maintenance_schedules":[{"inspection_type":"A","type":"y"}]}}})";
  // One request, the statement to break in it, the error number to give and the answer expected.
  struct Case {
    std::string method, path, body;
    std::string_view statement;  // every statement holding this text fails
    unsigned number;
    int status;
    std::string code;
  };
  // The failing statement sits at a different place in each request: a count, a read of related
  // rows or one of the writes. Errors 2013 and 1205 must answer 503 and 1054 must answer 500, for
  // reads and writes alike.
  for (const auto& c : {
           Case{"GET", "/get-all", "", "SELECT COUNT(*) FROM `helicopters`", 2013, 503, "AUTH_SERVICE_UNAVAILABLE"},
           Case{"GET", "/get-all/dt", "", "FROM `maintenance_schedules`", 1205, 503, "AUTH_SERVICE_UNAVAILABLE"},
           Case{"GET", "/history/" + h.id.ToString(), "", "FROM `fleet_status_service_logs`", 1054, 500,
                "INTERNAL_SERVER_ERROR"},
           Case{"POST", "/create", create, "INSERT INTO `maintenance_schedules`", 1205, 503,
                "AUTH_SERVICE_UNAVAILABLE"},
           Case{"PATCH", "/update/" + id, update, "FROM `fleet_status_files`", 2013, 503, "AUTH_SERVICE_UNAVAILABLE"},
           Case{"POST", "/mark-serviced/" + id, "", "DELETE FROM `maintenance_schedules`", 1054, 500,
                "INTERNAL_SERVER_ERROR"},
           Case{"DELETE", "/delete/" + id, "", "UPDATE `fleet_statuses`", 1205, 503, "AUTH_SERVICE_UNAVAILABLE"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " failing " + std::to_string(c.number));
    // Counted atomically and held by shared pointer, because the fault runs on the server's side
    // while the test reads the count here.
    auto seen = std::make_shared<std::atomic<int>>(0);
    // Called with each statement's text; returning nothing lets the statement run. The case is
    // captured by copy, so the callback does not depend on the loop variable.
    pool_->SetStatementFault([c, seen](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
      if (sql.find(c.statement) == std::string_view::npos) return std::nullopt;
      ++*seen;
      // Fails each matching statement, not just the first, so a retry of the transaction cannot
      // succeed.
      return kernel::Error(std::make_shared<kernel::DatabaseError>(c.number, "HY000", "driver text"));
    });
    auto a = Call(c.method, c.path, c.body);
    // Removed before the checks, as the reads below would otherwise run into the same fault, for
    // instance the one on the sheet's files.
    pool_->SetStatementFault(nullptr);
    // Guards the table itself: if the wording of a query changes and no longer matches, the case
    // fails here instead of testing nothing.
    EXPECT_GT(seen->load(), 0) << "the statement did not run";
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.Error("code"), c.code) << a.raw;
    // The database's own message must stay out of the answer.
    EXPECT_EQ(a.raw.find("driver text"), std::string::npos) << a.raw;

    // Covers the update, the servicing and the delete: none may leave a trace on the sheet.
    EXPECT_EQ(Call("GET", "/get/" + id).raw, stored.raw) << "the sheet changed";
    // Covers the create: its schedule insert failed, so a sheet row written in the same
    // transaction must be rolled back, leaving the one from the start.
    auto sheets = pool_->QueryOne(ctx_, "SELECT COUNT(*) FROM fleet_statuses");
    ASSERT_TRUE(sheets.has_value());
    EXPECT_EQ(sheets->Get<std::int64_t>(0), 1);
  }
}

}  // namespace
