// The /fleet-status routes over HTTP on a loopback server: the fixed answers
// byte for byte, the create's refusals, the fleet overview with its paging
// and derived helicopter status, the update's id checks and kept status, the
// history, the permission guard and a handler without helicopter service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "fleet/error_translations.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "fleet_status_fixture.hpp"
#include "identity/guards.hpp"
#include "kernel/text.hpp"
#include "support/at_once.hpp"
#include "support/server_support.hpp"

namespace {

namespace json = boost::json;
using fleet::FleetStatus;
using fleet::Helicopter;
using kernel::Id;

using testhttp::Answer;

core::entity::Guards GuardsOf(identity::AuthService* auth) {
  return {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
}

class FleetStatusHTTPTest : public fleettest::FleetStatusTest {
 protected:
  void SetUp() override {
    fleettest::FleetStatusTest::SetUp();
    for (const auto& t : fleet::ErrorTranslations()) kernel::apperrors::RegisterModuleTranslation(t);
    admin_ = accounts_->SignIn("admin@x.test", {"flight.create", "flight.read", "flight.update", "flight.delete"});
    handler_ = std::make_shared<fleet::FleetStatusHandler>(fleet_service_);
    handler_->WithHelicopterService(service_);
    auto v1 = router_.Group("/api/v1");
    fleet::FleetStatusRouteFile(handler_, GuardsOf(accounts_->Service()))(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  void TearDown() override {
    server_.reset();
    fleettest::FleetStatusTest::TearDown();
  }

  Answer Call(std::string_view method, const std::string& path, const std::string& body = "",
              const testauth::SignedIn* as = nullptr) {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/fleet-status" + path,
                              {(as ? *as : admin_).AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  Answer Create(const std::string& attributes, const std::string& type = "fleet_status_create") {
    return Call("POST", "/create", R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}");
  }
  std::string Made(const Helicopter& h, const std::string& more = "") {
    auto a = Create(R"("helicopter_id":")" + h.id.ToString() + "\"" + more);
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.Data().at("id").as_string()) : std::string();
  }

  testauth::SignedIn admin_;
  std::shared_ptr<fleet::FleetStatusHandler> handler_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(FleetStatusHTTPTest, TheFixedAnswersByteForByte) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = Made(h, R"(,"maintenance_schedules":[{"inspection_type":"A/F","type":"50 h"}])");
  auto serviced = Call("POST", "/mark-serviced/" + id);
  EXPECT_EQ(serviced.status, 200);
  EXPECT_EQ(serviced.raw, R"({"data":{"attributes":{"serviced":true},"type":"fleet_status_mark_serviced"}})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_status_service_logs"), 1);
  auto deleted = Call("DELETE", "/delete/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, R"({"data":{"attributes":{"deleted":true},"type":"fleet_status_delete"}})");

  auto unknown = Call("POST", "/mark-serviced/" + kernel::uuidv7::MustNew().ToString());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("code"), "FLEET_STATUS_NOT_FOUND");
  EXPECT_EQ(unknown.Error("detail"), "fleet status not found");
  auto bad = Call("POST", "/mark-serviced/nope");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("code"), "FLEET_STATUS_INVALID_ID");
  EXPECT_EQ(bad.Error("pointer"), "/path/id");
}

TEST_F(FleetStatusHTTPTest, CreateAnswersAndRefusals) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  struct Case {
    std::string attributes, type;
    int status;
    std::string code, error_code, detail, pointer;
  };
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
    EXPECT_EQ(a.Error("status"), std::to_string(c.status));
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), c.detail) << c.attributes;
    }
    EXPECT_EQ(a.Error("pointer"), c.pointer) << c.attributes;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fleet_statuses"), 0);

  auto made = Create(R"("helicopter_id":"  )" + h.id.ToString() + R"(  ","mcf":true)");
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto& attrs = made.Attributes();
  EXPECT_EQ(attrs.at("status").as_string(), "active");
  EXPECT_EQ(attrs.at("helicopter").at("status").as_string(), "mcf");
  EXPECT_EQ(attrs.at("maintenance_schedules").as_array().size(), 5u);
  EXPECT_EQ(attrs.at("maintenance_schedules").at(0).at("inspection_type").as_string(), "A/F");
  EXPECT_TRUE(attrs.at("files").is_null());
  EXPECT_TRUE(attrs.at("summary").at("airframe").at("hours").is_null());
  EXPECT_FALSE(attrs.contains("serviced_at"));
}

TEST_F(FleetStatusHTTPTest, TheOverviewPagesHelicoptersWithTheirNewestSheet) {
  const Helicopter a = Make("A", "D-HAAA", false, true, 1);
  const Helicopter b = Make("B", "D-HBBB", false, true, 2);
  Make("C", "D-HCCC", false, true, 3);
  Flight(a, {.seconds = 5400, .landings = 3});
  Made(a);
  Exec("UPDATE fleet_statuses SET created_at = created_at - INTERVAL 1 MINUTE");
  const std::string newer = Made(a, R"(,"mcf":true)");
  Made(b);

  TakeStatements();
  auto list = Call("GET", "/get-all?page_size=abc&sort=sortkey");
  ASSERT_EQ(list.status, 200) << list.raw;
  SCOPED_TRACE(list.raw);
  EXPECT_EQ(list.body.at("meta").at("page_size").as_int64(), 20);
  EXPECT_EQ(list.body.at("meta").at("total").as_int64(), 3);
  const auto& rows = list.Data().as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("id").as_string(), newer);
  EXPECT_EQ(rows[0].at("attributes").at("helicopter").at("status").as_string(), "mcf");
  EXPECT_EQ(rows[0].at("attributes").at("summary").at("airframe").at("hours").as_double(), 1.5);
  EXPECT_EQ(rows[1].at("attributes").at("helicopter").at("status").as_string(), "available");
  const auto& empty = rows[2].at("attributes").as_object();
  EXPECT_EQ(rows[2].at("id").as_string(), "");
  EXPECT_EQ(empty.at("status").as_string(), "");
  EXPECT_FALSE(empty.at("mcf").as_bool());
  EXPECT_TRUE(empty.at("files").is_null());
  EXPECT_EQ(empty.at("maintenance_schedules").as_array().size(), 5u);
  EXPECT_TRUE(empty.at("summary").at("landings").is_null());
  EXPECT_FALSE(empty.contains("created_at"));
  // Count and page of the helicopters, the sheets with their helicopters,
  // schedules and links, the booking, and one summary per sheet.
  std::size_t summaries = 0;
  for (const auto& s : TakeStatements()) summaries += s.find("flight_stats") != std::string::npos;
  EXPECT_EQ(summaries, 2u);

  auto dt = Call("GET", "/get-all/dt?start=-3&length=0&draw=7&sort=sortkey");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  SCOPED_TRACE(dt.raw);
  EXPECT_EQ(dt.Data().as_array().size(), 3u);
  EXPECT_EQ(dt.Data().at(0).at("id").as_string(), newer);
  EXPECT_EQ(dt.body.at("meta").at("draw").as_int64(), 7);
  EXPECT_EQ(dt.body.at("meta").at("records_filtered").as_int64(), 3);
  auto window = Call("GET", "/get-all/dt?start=1&length=1&draw=x&sort=sortkey");
  ASSERT_EQ(window.status, 200);
  ASSERT_EQ(window.Data().as_array().size(), 1u);
  EXPECT_EQ(window.Data().at(0).at("attributes").at("helicopter").at("designation").as_string(), "B");
  EXPECT_EQ(window.body.at("meta").at("draw").as_int64(), 0);
}

TEST_F(FleetStatusHTTPTest, UpdateChecksTheIdAndKeepsTheStatus) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = Made(h, R"(,"maintenance_schedules":[{"inspection_type":"ENG1","type":"x"}])");
  ASSERT_EQ(Call("POST", "/mark-serviced/" + id).status, 200);
  const auto body = [&](const std::string& data_id, const std::string& attributes) {
    return R"({"data":{"type":"fleet_status_update",)" + data_id + R"("attributes":{)" + attributes + "}}}";
  };
  auto same = Call("PATCH", "/update/" + id, body(R"("id":")" + id + "\",", ""));
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.Attributes().at("status").as_string(), "serviced");
  EXPECT_TRUE(same.Attributes().contains("serviced_at"));

  auto flagged = Call("PATCH", "/update/" + id,
                      body(R"("id":" )" + id + " \",", R"("mcf":true,"maintenance_schedules":[],"files":null)"));
  ASSERT_EQ(flagged.status, 200) << flagged.raw;
  EXPECT_TRUE(flagged.Attributes().at("mcf").as_bool());
  EXPECT_EQ(flagged.Attributes().at("status").as_string(), "serviced");

  auto missing = Call("PATCH", "/update/" + id, body("", ""));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.Error("code"), "FLEET_STATUS_ID_REQUIRED");
  EXPECT_EQ(missing.Error("pointer"), "/data/id");
  auto upper = Call("PATCH", "/update/" + id, body(R"("id":")" + kernel::text::ToUpperASCII(id) + "\",", ""));
  EXPECT_EQ(upper.status, 422);
  EXPECT_EQ(upper.Error("code"), "FLEET_STATUS_ID_MISMATCH");
  const std::string other = kernel::uuidv7::MustNew().ToString();
  auto unknown = Call("PATCH", "/update/" + other, body(R"("id":")" + other + "\",", ""));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("error_code"), "4043101");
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
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string flag = round % 2 ? "false" : "true";
    const auto answers = testenv::AtOnce(2, [&](int i) {
      return Call("PATCH", "/update/" + id, body(std::string(i == 0 ? R"("mcf":)" : R"("nsr":)") + flag));
    });
    for (const auto& a : answers) ASSERT_EQ(a.status, 200) << a.raw;
    auto got = Call("GET", "/get/" + id);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.Attributes().at("mcf").as_bool(), round % 2 == 0);
    EXPECT_EQ(got.Attributes().at("nsr").as_bool(), round % 2 == 0);
  }
}

TEST_F(FleetStatusHTTPTest, HistoryAndTheGuards) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = Made(h, R"(,"maintenance_schedules":[{"inspection_type":"ENG1","type":"x"}])");
  ASSERT_EQ(Call("POST", "/mark-serviced/" + id).status, 200);
  auto history = Call("GET", "/history/" + h.id.ToString());
  ASSERT_EQ(history.status, 200) << history.raw;
  ASSERT_EQ(history.Data().as_array().size(), 1u);
  const auto& log = history.Data().at(0).at("attributes").as_object();
  EXPECT_EQ(history.Data().at(0).at("type").as_string(), "fleet_status_service_log");
  EXPECT_EQ(log.at("fleet_status_status").as_string(), "serviced");
  EXPECT_FALSE(log.at("helicopter").as_object().contains("status"));
  auto unknown = Call("GET", "/history/" + kernel::uuidv7::MustNew().ToString());
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body.at("meta").at("total").as_int64(), 0);
  auto bad = Call("GET", "/history/abc");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("detail"), "helicopter_id is invalid UUID");
  EXPECT_EQ(bad.Error("pointer"), "/path/helicopter_id");

  const auto pilot = accounts_->SignIn(
      "pilot2@x.test", {"helicopter.create", "helicopter.read", "helicopter.update", "helicopter.delete"});
  EXPECT_EQ(Call("GET", "/get-all", "", &pilot).status, 403);
  EXPECT_EQ(Call("POST", "/mark-serviced/" + id, "", &pilot).status, 403);

  // A handler without the helicopter service.
  fleet::FleetStatusHandler bare(fleet_service_);
  kernel::http::Router router;
  auto v1 = router.Group("/api/v1");
  bare.Mount(v1, GuardsOf(accounts_->Service()));
  testhttp::TestServer server(router);
  auto reply = testhttp::Do(server.port(), "GET", "/api/v1/fleet-status/get-all", {admin_.AccessCookieHeader()});
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find(R"("title":"List failed")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("helicopter service not configured"), std::string::npos);
  EXPECT_NE(reply.body.find("INTERNAL_SERVER_ERROR"), std::string::npos);
}

}  // namespace
