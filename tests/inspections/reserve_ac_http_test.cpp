// The /reserve-acs routes over HTTP on a loopback server: the answers of a
// create, a read by the flight's id, the request checks before any database
// read, the delete's repeat and a user without the key.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "coordinator_fixture.hpp"
#include "identity/guards.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace sectionstest {
namespace {

namespace json = boost::json;

// The body stays a JSON null when the answer was not valid JSON. The readers below then throw, so
// a test should check the status first.
struct Reply {
  int status = 0;
  json::value body;

  const json::object& Attributes() const { return body.at("data").at("attributes").as_object(); }
  // Only the first error of the answer is read. A member that is not there gives "", which lets
  // the table below expect "no pointer" with an empty text.
  std::string Error(std::string_view key) const {
    const auto& e = body.at("errors").at(0).as_object();
    // The pointer sits one level deeper than the other members, under source, and source is left
    // out when no field is to blame.
    if (key == "pointer") {
      return e.contains("source") ? std::string(e.at("source").at("pointer").as_string()) : std::string();
    }
    return e.contains(key) ? std::string(e.at(key).as_string()) : std::string();
  }
};

class ReserveAcHTTPTest : public CoordinatorTest {
 protected:
  // The base goes first, because the accounts need its pool and the handler its services. The
  // routes are added to the router before the server starts on it.
  void SetUp() override {
    CoordinatorTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // The two users differ in their keys: crew holds all four, staff can only read. That makes
    // staff the one to test a refused create with.
    crew_ = accounts_->SignIn("crew@x.test",
                              {"reserve_ac.create", "reserve_ac.read", "reserve_ac.update", "reserve_ac.delete"});
    staff_ = accounts_->SignIn("staff@x.test", {"reserve_ac.read"});
    handler_ = std::make_shared<inspections::ReserveAcHandler>(inspections::ReserveAcHandler::Dependencies{
        .reserve = reserve_, .flights = flights_, .coordinator = coordinator_, .sections = SectionDependencies(true)});
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    // The routes take two guards: one that asks for a signed-in user, and a function that builds
    // the check for the key it is given. The function holds a plain pointer to the service of
    // accounts_, so accounts_ has to live as long as the routes are served.
    inspections::ReserveAcRouteFile(handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                                                 return identity::PermissionRequired(auth, key);
                                               }})(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }
  void TearDown() override {
    // The server stops before the base takes down what its handlers use, so no request can run
    // into a half-closed fixture.
    server_.reset();
    CoordinatorTest::TearDown();
  }

  Reply Call(std::string_view method, const std::string& path, const std::string& body = "",
             const testauth::SignedIn* who = nullptr) {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/reserve-acs" + path,
                              {(who ? *who : crew_).AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    Reply r{reply.status, {}};
    boost::system::error_code ec;
    // The error code form is used so that an answer that is not JSON gives a null body instead of
    // an exception, and the status can still be checked.
    r.body = json::parse(reply.body, ec);
    return r;
  }
  // The helicopter id is sent with a blank on each side, so each accepted create also shows that
  // the id is trimmed. The text in before is put in as raw JSON and has to be a complete value.
  std::string CreateBody(const std::string& type, const std::string& before, const std::string& date = "2026-04-15") {
    return R"({"data":{"type":")" + type + R"(","attributes":{"helicopter_id":" )" + h1_.id.ToString() +
           R"( ","flight_id":")" + flight_.ToString() + R"(","inspection":{"inspection_date":")" + date +
           R"(","before":)" + before + R"(,"prepare":{"notam_briefing":true}}}}})";
  }
  std::string Ticked() const {
    return R"({"oil_engine_nr1_checked":true,"file_checklist":[{"helicopter_file_id":")" + bfi1_.id.ToString() +
           R"(","is_done":true}]})";
  }

  // Members are destroyed in reverse order, so the server, declared last, goes before the router,
  // the handler and the accounts even when TearDown was not reached.
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn crew_, staff_;
  std::shared_ptr<inspections::ReserveAcHandler> handler_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(ReserveAcHTTPTest, CreateAnswersTheResourceAndGetFindsItByItsFlight) {
  auto made = Call("POST", "/create", CreateBody("reserve_ac", Ticked()));
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const auto& a = made.Attributes();
  EXPECT_EQ(a.at("status").as_string(), "onprogress");
  EXPECT_EQ(a.at("flight_id").as_string(), flight_.ToString());
  // A create leaves the last daily inspection out of its answer. The read further down carries it,
  // so the two answers are not interchangeable.
  EXPECT_FALSE(a.contains("last_daily_inspection"));
  const auto& before = a.at("inspection").at("before").as_object();
  EXPECT_EQ(before.at("completed").as_int64(), 1);
  const auto& item = before.at("file_checklist").at(0).as_object();
  ASSERT_TRUE(item.contains("download_url"));
  EXPECT_EQ(a.at("helicopter").at("id").as_string(), h1_.id.ToString());
  const std::string id(made.body.at("data").at("id").as_string());

  // The flight's takeover points at the reserve aircraft: a read by the flight id finds it.
  const Id takeover = kernel::uuidv7::MustNew();
  // The rows are put in directly and in this order, since the flight is then made with the
  // takeover's id. The chain runs from the flight to the takeover to the reserve aircraft.
  ASSERT_TRUE(
      pool_->Exec(ctx_, "INSERT INTO takeover_acs (id, reserve_ac_id) VALUES (?, ?)", {takeover, *Id::Parse(id)})
          .has_value());
  const Id flight = Flight(takeover);
  auto got = Call("GET", "/get/" + flight.ToString());
  ASSERT_EQ(got.status, 200) << json::serialize(got.body);
  EXPECT_EQ(got.body.at("data").at("id").as_string(), id);
  // The read was asked with the flight's id, but it answers with the id of the reserve aircraft
  // and does not repeat the flight.
  EXPECT_FALSE(got.Attributes().contains("flight_id"));
  EXPECT_TRUE(got.Attributes().at("last_daily_inspection").as_object().contains("utc_time"));

  // A blank helicopter_id still counts as a given attribute, so the update is accepted. An empty
  // attributes object is refused in the checks below.
  auto updated =
      Call("PATCH", "/update",
           R"({"data":{"type":"reserve_ac_update","id":")" + id + R"(","attributes":{"helicopter_id":" "}}})");
  ASSERT_EQ(updated.status, 200) << json::serialize(updated.body);
  EXPECT_FALSE(updated.Attributes().contains("flight_id"));
  EXPECT_FALSE(updated.Attributes().contains("last_daily_inspection"));

  const std::string del = R"({"data":{"id":")" + id + R"("}})";
  // The second round deletes what is already gone and has to get the very same answer, so a client
  // can repeat a delete without harm.
  for (int i = 0; i < 2; ++i) {
    auto gone = Call("DELETE", "/delete", del);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(json::serialize(gone.body), R"({"data":{"type":"reserve_ac_delete","attributes":{"deleted":true}}})");
  }
  // The delete hides the row from an update: the same id that was accepted before now gives a 404.
  auto missing = Call("PATCH", "/update",
                      R"({"data":{"type":"reserve_ac","id":")" + id + R"(","attributes":{"flight_id":")" +
                          flight_.ToString() + R"("}}})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error("detail"), "reserve_ac not found");
  EXPECT_EQ(missing.Error("code"), "DATA_NOT_FOUND");
}

TEST_F(ReserveAcHTTPTest, RequestChecks) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail, pointer;
  };
  // The id is well formed but belongs to nothing, so it passes the form check and gets as far as
  // "not found".
  const std::string id = kernel::uuidv7::MustNew().ToString();
  // Each case breaks one rule and names the field to blame. A before with an empty file list
  // counts as not given. In the update without an id, the flight_id "x" is no UUID either, but the
  // missing id is what gets reported.
  const std::vector<Case> cases = {
      {"POST", "/create", CreateBody("reserve_ac_create", R"({"file_checklist":[]})"), 422,
       "inspection.before is required", "/data/attributes/inspection/before"},
      {"POST", "/create", CreateBody("reserve_ac_create", Ticked(), "15.04.2026"), 422,
       "inspection.inspection_date must be YYYY-MM-DD", "/data/attributes/inspection/inspection_date"},
      {"POST", "/create", R"({"data":)", 400, "", ""},
      {"GET", "/get/abc", "", 422, "id is invalid UUID", "/path/id"},
      {"GET", "/get/" + id, "", 404, "reserve_ac not found", ""},
      {"PATCH", "/update", R"({"data":{"type":"reserve_ac_update","attributes":{"flight_id":"x"}}})", 422,
       "id is required", "/data/id"},
      {"PATCH", "/update", R"({"data":{"type":"reserve_ac_update","id":")" + id + R"(","attributes":{}}})", 422,
       "at least one attribute must be provided", "/data/attributes"},
      {"DELETE", "/delete", R"({"data":{"id":"abc"}})", 422, "id is invalid UUID", "/data/id"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << json::serialize(r.body);
    // The case with the cut-off JSON expects no text, so only its status is compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.Error("detail"), c.detail) << c.body;
      EXPECT_EQ(r.Error("pointer"), c.pointer) << c.body;
    }
    if (c.status == 422) {
      EXPECT_EQ(r.Error("code"), "VALIDATION_ERROR") << c.body;
    }
  }
  // The refused creates must leave no rows behind, not even a part of an inspection.
  ExpectNothingStored();

  // This is the body that the first test gets a 201 for, so the refusal can only come from the
  // missing create key.
  auto refused = Call("POST", "/create", CreateBody("reserve_ac", Ticked()), &staff_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error("detail"), "insufficient permission");
}

}  // namespace
}  // namespace sectionstest
