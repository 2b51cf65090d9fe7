// The /helicopters routes over HTTP on a loopback server: create with its
// refusals and the AOG PIN check, the derived status in every answer, the
// lists with their status filter, paging and statement count, report
// numbers, delete, and the last daily inspection block.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "fleet/error_translations.hpp"
#include "fleet/helicopters/helicopter_handler.hpp"
#include "fleet_status_fixture.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "support/at_once.hpp"
#include "support/server_support.hpp"

namespace helicoptertest {
namespace {

namespace json = boost::json;
using fleet::Helicopter;
using kernel::Id;

// SetUp stores this PIN for the admin and AOGToken presents it again, so both have to read the
// same constant.
constexpr const char* kPIN = "246810";

using testhttp::Answer;

// A fleet status provider that always fails.
class FailingFleetStatus final : public fleet::fleetstatus::LatestProvider {
 public:
  kernel::Result<fleet::LatestFleetStatuses> LatestByHelicopterIDs(const kernel::Context&,
                                                                   const std::vector<Id>&) override {
    // The wording matters to a test: after mounting this provider,
    // BookedAndMCFShowMCFInEveryAnswer searches the 500 answer for "store down" and expects not to
    // find it. With another text here that check would pass without proving anything.
    return kernel::Fail("fleet status store down");
  }
};

// A provider with one fixed summary (or a failure).
class StandInSummary final : public fleet::HelicopterLastDailyInspectionProvider {
 public:
  // A summary of nullopt with fail left false is a successful read that found no inspection; fail
  // set to true is a read that broke. The last daily inspection test needs both, because they must
  // lead to different results.
  explicit StandInSummary(std::optional<fleet::LastDailyInspectionSummary> summary, bool fail = false)
      : summary_(std::move(summary)), fail_(fail) {}
  kernel::Result<std::optional<fleet::LastDailyInspectionSummary>> GetLastDailyInspectionSummaryByHelicopterID(
      const kernel::Context&, const Id&) override {
    // Failure is tested first, so a summary passed along with fail is not returned.
    if (fail_) return kernel::Fail("reserve aircraft store down");
    return summary_;
  }

 private:
  std::optional<fleet::LastDailyInspectionSummary> summary_;
  bool fail_;
};

// Fixture that puts the real handler behind the authentication and permission guards on a loopback
// server. Requests made through Call carry the cookie of one admin who holds the keys of
// HelicopterPermissionKeys, so the refusals tested below come from the handler and not from a
// guard. SetUp mounts the routes with the working fleet status service; a test may call Mount
// again to swap in another provider.
class HelicopterHTTPTest : public fleettest::FleetStatusTest {
 protected:
  void SetUp() override {
    // The base goes first because the lines below already use its accounts_, ctx_ and
    // fleet_service_.
    fleettest::FleetStatusTest::SetUp();
    // Done before Mount starts the server, so no request can be answered ahead of the
    // registration.
    for (const auto& t : fleet::ErrorTranslations()) kernel::apperrors::RegisterModuleTranslation(t);
    admin_ = accounts_->SignIn("admin@x.test", fleet::HelicopterPermissionKeys());
    auto pin = accounts_->Service()->SetSecurityPIN(ctx_, admin_.user.id, kPIN);
    // If this fails, Mount is not reached and server_ stays null. GoogleTest then skips the test
    // body but still runs TearDown, where resetting a null pointer does nothing.
    ASSERT_TRUE(pin.has_value()) << pin.error().Message();
    Mount(fleet_service_);
  }
  void TearDown() override {
    // The server stops before the base class tears down the services that its handlers call; the
    // other order could leave a request running against them.
    server_.reset();
    fleettest::FleetStatusTest::TearDown();
  }

  // Builds handler, router and server anew around the given provider. It can be called again in
  // mid-test: the stored rows and the sign-in stay, but the new server may listen on another port,
  // which is why Call asks server_ for the port on each request.
  void Mount(std::shared_ptr<fleet::fleetstatus::LatestProvider> fleet_status) {
    // The old server was built on a reference to *router_, so it has to go before the assignment
    // below destroys that router.
    server_.reset();
    handler_ = std::make_shared<fleet::HelicopterHandler>(service_);
    handler_->WithFleetStatusService(std::move(fleet_status))
        .WithPINVerifier(fleet::NewHelicopterPINVerifier(accounts_->Service()));
    router_ = std::make_unique<kernel::http::Router>();
    auto v1 = router_->Group("/api/v1");
    auth_ = accounts_->Service();
    // The permission factory keeps its own copy of the pointer through an init-capture. A member
    // cannot be named in a plain capture list, and capturing this would tie the routes to the
    // fixture object instead of to the service.
    fleet::HelicopterRouteFile(handler_, {identity::AuthRequired(auth_), [a = auth_](std::string key) {
                                            return identity::PermissionRequired(a, key);
                                          }})(v1);
    server_ = std::make_unique<testhttp::TestServer>(*router_);
  }

  // Gets a PIN token the way a client would: it reads the session id out of the admin's access
  // token, then has the PIN verified for the AOG action within that session. On failure it records
  // the error and returns an empty string, which Call turns into a request without the token
  // header.
  std::string AOGToken() {
    auto* auth = accounts_->Service();
    auto session = auth->ParseAccessTokenSessionID(ctx_, admin_.tokens.access_token);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a string. The code below therefore has to cope with a missing session
    // or token itself.
    EXPECT_TRUE(session.has_value());
    auto token = auth->VerifySecurityPINForActionInSession(ctx_, admin_.user.id, kPIN,
                                                           identity::kHelicopterAOGPINAction, session ? *session : "");
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // result that holds a token.
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    return token ? *token : "";
  }

  // Sends one authenticated request below /api/v1/helicopters and parses the answer as JSON. The
  // path is appended as it stands, query included, so the caller does its own escaping, as in
  // "/get-all?filter[status]=AOG,%20booked".
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "",
              const std::string& pin_token = "") {
    std::vector<std::pair<std::string, std::string>> headers = {admin_.AccessCookieHeader(),
                                                                {"Content-Type", "application/json"}};
    // An empty token leaves the header out altogether, so the tests without a token cover an
    // absent header and not a blank one.
    if (!pin_token.empty()) headers.emplace_back("X-PIN-Verification-Token", pin_token);
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/helicopters" + path, headers, body);
    return testhttp::AsJSON(reply);
  }
  Answer Create(const std::string& attributes, const std::string& type = "helicopter_create",
                const std::string& pin_token = "") {
    // The attributes are spliced in between the braces as raw JSON members. For example "note":"n"
    // becomes {"data":{"type":"helicopter_create","attributes":{"note":"n"}}}. Nothing is escaped
    // or checked, which lets a test send wrong types or leave members out.
    return Call("POST", "/create", R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}",
                pin_token);
  }

  testauth::SignedIn admin_;
  // Borrowed from accounts_ and set by Mount; the fixture does not own it.
  identity::AuthService* auth_ = nullptr;
  std::shared_ptr<fleet::HelicopterHandler> handler_;
  std::unique_ptr<kernel::http::Router> router_;
  // Declared after router_, so that even plain member destruction, which runs in reverse order,
  // ends the server before the router it refers to.
  std::unique_ptr<testhttp::TestServer> server_;
};

// The sent values carry outer blanks and a lower-case identifier; the answer shows them trimmed
// and the identifier in upper case.
TEST_F(HelicopterHTTPTest, CreateNormalisesAndAnswersTheResource) {
  auto made = Create(R"("designation":" Christoph 1 ","identifier":" abc-1 ","type":" EC135 ")");
  ASSERT_EQ(made.status, 201) << made.raw;
  // Adds the whole answer to each failure reported from here on, since most checks below don't
  // print it themselves.
  SCOPED_TRACE(made.raw);
  const auto& a = made.Attributes();
  EXPECT_EQ(made.Data().at("type").as_string(), "helicopter");
  EXPECT_EQ(a.at("designation").as_string(), "Christoph 1");
  EXPECT_EQ(a.at("identifier").as_string(), "ABC-1");
  EXPECT_EQ(a.at("type").as_string(), "EC135");
  // Unset values come in two forms that clients can tell apart: sortkey and last_daily_inspection
  // are present as null, while engine_1 and foto are left out of the object.
  EXPECT_TRUE(a.at("sortkey").is_null());
  EXPECT_FALSE(a.contains("engine_1"));
  // to_number accepts whichever number kind the parser chose. A plain 0 is parsed as an integer,
  // on which as_double would throw.
  EXPECT_EQ(a.at("consumption_lt_min").to_number<double>(), 0);
  EXPECT_EQ(a.at("status").as_string(), "available");
  EXPECT_TRUE(a.at("is_active").as_bool());
  EXPECT_FALSE(a.contains("foto"));
  EXPECT_TRUE(a.at("last_daily_inspection").is_null());
  EXPECT_EQ(a.at("created_by").at("id").as_string(), admin_.user.id.ToString());
  EXPECT_TRUE(a.at("created_by").at("name").is_string());
  const auto& schedules = a.at("maintenance_schedules").as_array();
  // Without a fleet status sheet the answer still lists these five inspection types in this fixed
  // order, each with an empty type text.
  ASSERT_EQ(schedules.size(), 5u);
  const std::vector<std::string> types = {"A/F", "ENG1", "ENG2", "MAIN1", "MAIN2"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(schedules[i].at("inspection_type").as_string(), types[i]);
    EXPECT_EQ(schedules[i].at("type").as_string(), "");
  }
  EXPECT_TRUE(a.at("created_at").as_string().ends_with("Z"));

  // Sends the normalised form of the first identifier, "ABC-1" against the earlier " abc-1 ", with
  // another designation. The conflict shows that the normalised value was stored and that the
  // identifier alone decides.
  auto duplicate = Create(R"("designation":"Other","identifier":"ABC-1","type":"EC135")");
  EXPECT_EQ(duplicate.status, 409) << duplicate.raw;
  EXPECT_EQ(duplicate.Error("code"), "HELICOPTER_DUPLICATE");
}

// Each case is refused and must leave the table empty. None of them sends a PIN token.
TEST_F(HelicopterHTTPTest, CreateRefusals) {
  struct Case {
    std::string attributes, type;
    int status;
    // An empty detail or pointer means that the case doesn't check it, not that the answer must
    // lack it.
    std::string code, error_code, detail, pointer;
  };
  // The cases also pin which check speaks first. A blank designation gets the joint message, a
  // missing one its own field and pointer. A number as designation is a 400 for the JSON, though
  // identifier and type are missing too. The malformed file_uuid is answered with the absent file
  // manager, because Mount attaches none. A blank aog_reason is a 422 and not the request for a
  // PIN.
  for (const auto& c : std::vector<Case>{
           {R"("designation":"A","identifier":"B","type":"C")", "helicopters", 422, "HELICOPTER_INVALID_TYPE",
            "4220317", "type is oneof", "/data/attributes/type"},
           {R"("designation":" ","identifier":"B","type":"C")", "helicopter", 422, "HELICOPTER_INVALID_PAYLOAD",
            "4220304", "designation, identifier, and type are required", "/data/attributes"},
           {R"("identifier":"B","type":"C")", "helicopter", 422, "HELICOPTER_INVALID_PAYLOAD", "4220304",
            "designation is required", "/data/attributes/designation"},
           {R"("designation":7)", "helicopter", 400, "HELICOPTER_INVALID_JSON", "4000305", "", ""},
           {R"("designation":"A","identifier":"B","type":"C","file_uuid":"nope")", "helicopter", 400,
            "HELICOPTER_CREATE_FAILED", "4000310", "file manager service is not configured", ""},
           {R"("designation":"A","identifier":"B","type":"C","aog":true,"aog_reason":"  ")", "helicopter", 422,
            "HELICOPTER_INVALID_PAYLOAD", "4220304", "", ""},
       }) {
    auto a = Create(c.attributes, c.type);
    EXPECT_EQ(a.status, c.status) << c.attributes << " " << a.raw;
    EXPECT_EQ(a.Error("code"), c.code) << c.attributes << " " << a.raw;
    EXPECT_EQ(a.Error("error_code"), c.error_code) << c.attributes;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), c.detail) << c.attributes;
    }
    if (!c.pointer.empty()) {
      EXPECT_EQ(a.Error("pointer"), c.pointer) << c.attributes;
    }
  }
  // Counted once after the loop: a row stored by one of the refused requests would show here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 0);
}

// Walks one AOG create through its stages: no token, blank reason, valid token, and the same token
// a second time.
TEST_F(HelicopterHTTPTest, AnAOGCreateNeedsTheAOGToken) {
  const std::string aog = R"("designation":"A","identifier":"D-HAOG","type":"C","aog":true,"aog_reason":"gearbox")";
  auto missing = Create(aog);
  // The request for a PIN is answered with 202 although nothing was created; the body is an error
  // object whose pointer names the missing header.
  EXPECT_EQ(missing.status, 202) << missing.raw;
  EXPECT_EQ(missing.Error("code"), "HELICOPTER_PIN_VERIFICATION_REQUIRED");
  EXPECT_EQ(missing.Error("error_code"), "2020315");
  EXPECT_EQ(missing.Error("pointer"), "/headers/X-PIN-Verification-Token");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 0);
  // No token is sent here either, yet the answer is 422 and not 202, so the reason is checked
  // before the PIN.
  auto reason = Create(R"("designation":"A","identifier":"D-HAOG","type":"C","aog":true,"aog_reason":" ")");
  EXPECT_EQ(reason.status, 422);
  EXPECT_EQ(reason.Error("title"), "AOG reason required");
  EXPECT_EQ(reason.Error("code"), "HELICOPTER_INVALID_PAYLOAD");

  const std::string token = AOGToken();
  auto made = Create(aog, "helicopter", token);
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.Attributes().at("status").as_string(), "aog");
  // The request didn't mention is_active. Being on the ground makes the helicopter inactive by
  // itself.
  EXPECT_FALSE(made.Attributes().at("is_active").as_bool());
  EXPECT_EQ(made.Attributes().at("aog_reason").as_string(), "gearbox");
  // Uses a fresh identifier, D-HAOH, so that a duplicate can't be the cause of the refusal. What
  // remains is the token, which the first create has used up.
  auto again = Create(R"("designation":"B","identifier":"D-HAOH","type":"C","aog":true,"aog_reason":"x")",
                      "helicopter", token);
  EXPECT_EQ(again.status, 202) << again.raw;
}

// One helicopter is both booked and marked MCF. Each route that returns the resource must derive
// the same status from the two, and a provider that fails must fail the answer.
TEST_F(HelicopterHTTPTest, BookedAndMCFShowMCFInEveryAnswer) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  Book(h);
  Sheet(h, {"A/F", "OTHER"}, true);
  const std::string id = h.id.ToString();
  // mcf outranks booked in the status, while is_in_use still reports the booking; a client needs
  // both to see the whole state.
  const auto check = [&](const json::value& resource, std::string_view where) {
    EXPECT_EQ(resource.at("attributes").at("status").as_string(), "mcf") << where;
    EXPECT_TRUE(resource.at("attributes").at("is_in_use").as_bool()) << where;
  };
  auto got = Call("GET", "/get/" + id);
  ASSERT_EQ(got.status, 200) << got.raw;
  check(got.Data(), "get");
  const auto& schedules = got.Attributes().at("maintenance_schedules").as_array();
  // The five standard types plus OTHER from the sheet, which is appended at index 5. The sheet's
  // A/F entry doesn't add a row but fills the standard one at index 0.
  ASSERT_EQ(schedules.size(), 6u);
  EXPECT_EQ(schedules[0].at("type").as_string(), "A/F task");
  EXPECT_EQ(schedules[5].at("inspection_type").as_string(), "OTHER");
  auto list = Call("GET", "/get-all");
  ASSERT_EQ(list.status, 200) << list.raw;
  check(list.Data().at(0), "list");
  auto dt = Call("GET", "/get-all/dt");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  check(dt.Data().at(0), "datatable");
  // The answer to a PATCH is built from derived values as well. If it came from the written row
  // alone it would show booked here.
  auto updated = Call("PATCH", "/update/" + id,
                      R"({"data":{"type":"helicopter_update","id":")" + id + R"(","attributes":{"note":"n"}}})");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  check(updated.Data(), "update");
  EXPECT_EQ(updated.Attributes().at("note").as_string(), "n");

  // The builder alone knows no fleet status.
  auto alone = fleet::helicopterResourceWithStorage(ctx_, nullptr, nullptr, Reload(h.id), true);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->status, "booked");

  // A fleet status that cannot be read is a failure of the answer, never a
  // helicopter shown without its MCF flag and schedules.
  Mount(std::make_shared<FailingFleetStatus>());
  auto failing = Call("GET", "/get/" + id);
  EXPECT_EQ(failing.status, 500) << failing.raw;
  // The provider's own error text must not reach the client.
  EXPECT_EQ(failing.raw.find("store down"), std::string::npos) << failing.raw;
  auto failed_list = Call("GET", "/get-all");
  // The list turns the same failure into a 400 with its own title, where the single read gives a
  // 500.
  EXPECT_EQ(failed_list.status, 400) << failed_list.raw;
  EXPECT_EQ(failed_list.Error("title"), "List failed");
  auto changed = Call("PATCH", "/update/" + id,
                      R"({"data":{"type":"helicopter_update","id":")" + id + R"(","attributes":{"note":"lost"}}})");
  EXPECT_EQ(changed.status, 400) << changed.raw;
  // The note still has the value of the earlier successful update. The write and the building of
  // its answer therefore stand or fall together.
  EXPECT_EQ(Reload(h.id).note, "n") << "an update answered with a failure is rolled back";
}

// Two updates of one helicopter at the same moment, one of the designation
// and one of the note: both changes stay, whichever commits first.
TEST_F(HelicopterHTTPTest, ConcurrentUpdatesOfTwoFieldsBothStay) {
  const Helicopter h = Make("Christoph 2", "D-HRAC");
  const std::string id = h.id.ToString();
  // Puts a single attribute into the body, so neither request mentions the field that the other
  // one changes.
  auto body = [&](const std::string& attributes) {
    return R"({"data":{"type":"helicopter_update","id":")" + id + R"(","attributes":{)" + attributes + "}}}";
  };
  // Which request commits first is up to timing, so the race is run several times.
  for (int round = 0; round < 6; ++round) {
    // New values in each round: a lost change would leave the previous round's text, for instance
    // "note 2" where "note 3" is expected.
    const std::string designation = "Christoph " + std::to_string(10 + round), note = "note " + std::to_string(round);
    // Each of the two lambdas writes its own variable, and both are read after AtOnce has
    // returned.
    Answer named, noted;
    testenv::AtOnce(
        {[&] { named = Call("PATCH", "/update/" + id, body(R"("designation":")" + designation + "\"")); },
         [&] { noted = Call("PATCH", "/update/" + id, body(R"("note":")" + note + "\"")); }});
    ASSERT_EQ(named.status, 200) << named.raw;
    ASSERT_EQ(noted.status, 200) << noted.raw;
    // Read from the store and not from the answers, because the answer of whichever commits first
    // need not show the other change.
    const Helicopter stored = Reload(h.id);
    EXPECT_EQ(stored.designation, designation) << "round " << round;
    EXPECT_EQ(stored.note, note) << "round " << round;
  }
}

TEST_F(HelicopterHTTPTest, UpdateRefusals) {
  // The sort key 4 is there so that the clearing at the end of the test has a value to remove.
  const Helicopter h = Make("Christoph 1", "D-HABC", false, true, 4);
  const std::string id = h.id.ToString();
  // Takes the path and the body apart, so that a case can make the id in the one disagree with the
  // id in the other.
  const auto update = [&](const std::string& path, const std::string& data) {
    return Call("PATCH", "/update/" + path, R"({"data":)" + data + "}");
  };
  struct Case {
    std::string path, data, code, detail, pointer;
  };
  // The first case has a bad path id and a body id that doesn't match it; the path is reported.
  // The third sends the right id with one blank behind it and still counts as a mismatch, so the
  // body id is compared untrimmed.
  for (const auto& c : std::vector<Case>{
           {"nope", R"({"type":"helicopter","id":"x","attributes":{"note":"n"}})", "HELICOPTER_INVALID_ID",
            "id is invalid UUID", "/path/id"},
           {id, R"({"type":"helicopter","attributes":{"note":"n"}})", "HELICOPTER_ID_REQUIRED", "id is required",
            "/data/id"},
           {id, R"({"type":"helicopter","id":")" + id + R"( ","attributes":{"note":"n"}})", "HELICOPTER_ID_MISMATCH",
            "id does not match path id", "/data/id"},
           {id, R"({"type":"helicopter_update","id":")" + id + R"(","attributes":{}})",
            "HELICOPTER_ATTRIBUTES_REQUIRED", "at least one attribute must be provided", "/data/attributes"},
       }) {
    auto a = update(c.path, c.data);
    EXPECT_EQ(a.status, 422) << c.data << " " << a.raw;
    EXPECT_EQ(a.Error("code"), c.code) << c.data;
    EXPECT_EQ(a.Error("detail"), c.detail) << c.data;
    EXPECT_EQ(a.Error("pointer"), c.pointer) << c.data;
  }
  // An explicit null is an attribute: it passes the check that refused the empty object above, and
  // it clears the stored value.
  auto cleared = update(id, R"({"type":"helicopter","id":")" + id + R"(","attributes":{"sortkey":null}})");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_TRUE(cleared.Attributes().at("sortkey").is_null());
}

TEST_F(HelicopterHTTPTest, TheStatusFilter) {
  // The terms are split at commas, trimmed, lower-cased and kept once in order of first
  // appearance. Here that gives aog, booked, a repeated aog and an empty piece, of which two terms
  // remain.
  auto terms = fleet::parseHelicopterStatusFilter(" AOG, booked ,aog,");
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(*terms, (std::vector<std::string>{"aog", "booked"}));
  // Commas alone parse to an empty list, which is a success and means no filter. The route shows
  // the same below, where ",," counts 3 helicopters.
  auto none = fleet::parseHelicopterStatusFilter(",,");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const Helicopter a = Make("A", "D-HAAA", true);
  const Helicopter b = Make("B", "D-HBBB");
  Book(b);
  Make("C", "D-HCCC");
  auto filtered = Call("GET", "/get-all?filter[status]=AOG,%20booked");
  ASSERT_EQ(filtered.status, 200) << filtered.raw;
  // A is on the ground and B is booked, while C matches neither term.
  EXPECT_EQ(filtered.body.at("meta").at("total").as_int64(), 2);
  EXPECT_EQ(Call("GET", "/get-all?filter[status]=,,").body.at("meta").at("total").as_int64(), 3);

  auto bad = Call("GET", "/get-all?filter[status]=parked,sold,parked");
  EXPECT_EQ(bad.status, 400);
  // Compares the whole text, so the order of the keys and the absence of a pointer are fixed too.
  // The detail repeats the unknown terms in the order sent, with parked named twice.
  EXPECT_EQ(bad.raw, R"({"errors":[{"status":"400","code":"HELICOPTER_CREATE_FAILED","error_code":"4000310",)"
                     R"("title":"Invalid status filter","detail":"unknown status value(s): parked, sold, parked"}]})");
  // The datatable route takes its filter from a plain status parameter and refuses an unknown term
  // as well.
  EXPECT_EQ(Call("GET", "/get-all/dt?status=sold").status, 400);
}

TEST_F(HelicopterHTTPTest, ListPagingAndItsStatements) {
  for (int i = 0; i < 3; ++i) Make("H" + std::to_string(i), "D-H00" + std::to_string(i), false, true, i);
  struct Case {
    std::string query;
    std::size_t rows;
    std::int64_t page_number, page_size;
  };
  // Size 0 returns the 3 rows and is reported as 0, 500 is cut to 100, and the unreadable x falls
  // back to 20. Page -2 becomes page 1. Page 2 at size 2 holds the 3 - 2 = 1 row that is left.
  for (const auto& c : std::vector<Case>{{"page[size]=0", 3, 1, 0},
                                         {"page[size]=500", 3, 1, 100},
                                         {"page[size]=x", 3, 1, 20},
                                         {"page[size]=2&page[number]=-2", 2, 1, 2},
                                         {"page[size]=2&page[number]=2", 1, 2, 2}}) {
    auto a = Call("GET", "/get-all?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.raw;
    EXPECT_EQ(a.Data().as_array().size(), c.rows) << c.query;
    EXPECT_EQ(a.body.at("meta").at("page_number").as_int64(), c.page_number) << c.query;
    EXPECT_EQ(a.body.at("meta").at("page_size").as_int64(), c.page_size) << c.query;
    EXPECT_EQ(a.body.at("meta").at("total").as_int64(), 3) << c.query;
  }
  auto dt = Call("GET", "/get-all/dt?limit=150&page=1");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  EXPECT_EQ(dt.body.at("meta").at("draw").as_int64(), 1);
  EXPECT_EQ(dt.body.at("meta").at("records_total").as_int64(), 3);
  // A limit of 0 doesn't mean all rows here: size=2 takes effect and two of the three come back.
  // The draw number is handed back as sent.
  auto small = Call("GET", "/get-all/dt?limit=0&size=2&draw=9");
  EXPECT_EQ(small.Data().as_array().size(), 2u);
  EXPECT_EQ(small.body.at("meta").at("draw").as_int64(), 9);

  // One booking and one fleet status statement for the whole page.
  TakeStatements();
  // Three helicopters are listed, so a lookup per row would show as 3 in the counts below.
  ASSERT_EQ(Call("GET", "/get-all").status, 200);
  std::size_t bookings = 0, sheets = 0;
  for (const auto& s : TakeStatements()) {
    // Adds 1 when the condition holds and 0 otherwise. Statements that also name helicopters are
    // left out, because the list query may reach the reserve table itself and would be counted as
    // a second booking lookup.
    bookings += s.find("FROM `reserve_acs` `ra`") != std::string::npos &&
                s.find("`helicopters`") == std::string::npos;
    sheets += s.find("FROM `fleet_statuses` WHERE") != std::string::npos;
  }
  EXPECT_EQ(bookings, 1u);
  EXPECT_EQ(sheets, 1u);
}

TEST_F(HelicopterHTTPTest, ReportNumbers) {
  const Helicopter h = Make("Christoph 1", "D-HABC");
  const std::string id = h.id.ToString();
  auto first = Call("POST", "/" + id + "/reports/next-number");
  ASSERT_EQ(first.status, 200) << first.raw;
  auto second = Call("POST", "/" + id + "/reports/next-number");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.Data().at("type").as_string(), "helicopter_report_number");
  EXPECT_EQ(second.Data().at("id").as_string(), id);
  EXPECT_EQ(second.Attributes().at("identifier").as_string(), "D-HABC");
  // Compares the second draw with the first and not with a fixed number, since the point is the
  // step of 1.
  EXPECT_EQ(second.Attributes().at("sequence").as_int64(), first.Attributes().at("sequence").as_int64() + 1);

  // The same id in capitals finds the same row, and the answer gives the id back as it was written
  // in the path.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto echoed = Call("POST", "/" + upper + "/reports/next-number");
  ASSERT_EQ(echoed.status, 200) << echoed.raw;
  EXPECT_EQ(echoed.Data().at("id").as_string(), upper);

  auto unknown = Call("POST", "/" + kernel::uuidv7::MustNew().ToString() + "/reports/next-number");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("code"), "HELICOPTER_NOT_FOUND");
  // Written straight into the table, as the create route refuses an empty identifier.
  Exec("UPDATE helicopters SET identifier = ' '");
  auto blank = Call("POST", "/" + id + "/reports/next-number");
  EXPECT_EQ(blank.status, 400) << blank.raw;
  EXPECT_EQ(blank.Error("title"), "Generate failed");
  EXPECT_EQ(blank.Error("detail"), "helicopter identifier is empty");
  EXPECT_EQ(blank.Error("code"), "HELICOPTER_GENERATE_FAILED");
}

TEST_F(HelicopterHTTPTest, Delete) {
  const Helicopter kept = Make("Kept", "D-HKEP");
  const auto sheet = Sheet(kept);
  // The sheet is now soft-deleted, yet its row still refers to the helicopter and still blocks the
  // delete.
  Exec("UPDATE fleet_statuses SET deleted_at = NOW()");
  auto refused = Call("DELETE", "/delete/" + kept.id.ToString());
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.Error("error_code"), "4090303");
  EXPECT_EQ(refused.Error("detail"), "cannot delete helicopter due to active relations");
  auto unknown = Call("DELETE", "/delete/" + kernel::uuidv7::MustNew().ToString());
  // Over HTTP an unknown id is a 404, although the service's own Delete treats it as a success.
  // The handler has to tell the two apart.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error("error_code"), "4040302");
  const Helicopter gone = Make("Gone", "D-HGON");
  auto deleted = Call("DELETE", "/delete/" + gone.id.ToString());
  EXPECT_EQ(deleted.status, 200);
  // The whole answer is compared, so it carries no id of the deleted helicopter.
  EXPECT_EQ(deleted.raw, R"({"data":{"type":"helicopter_delete","attributes":{"deleted":true}}})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters WHERE id = ?", {gone.id}), 0);
}

// Calls the reading and JSON functions directly; neither the server nor the database takes part in
// the checks.
TEST_F(HelicopterHTTPTest, TheLastDailyInspectionBlock) {
  using namespace std::chrono;
  fleet::LastDailyInspectionSummary s{.inspection_id = "i-1", .inspector_name = "Anna", .base_type = "base"};
  // 05:47:12 UTC appears in two shapes: utc_time drops the seconds to "05:47", and inspected_at
  // keeps them in the full timestamp.
  s.inspected_at = sys_days{year{2026} / March / day{2}} + hours{5} + minutes{47} + seconds{12};
  s.inspection_files_checklist_completed = 2;
  s.inspection_files_checklist_total = 5;
  const Id id = kernel::uuidv7::MustNew();
  StandInSummary stand_in(s);
  auto read = fleet::readHelicopterLastDailyInspection(ctx_, &stand_in, id);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const auto& block = *read;
  // There are two layers: the result says whether the read worked, and the optional inside it says
  // whether there is an inspection.
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->utc_time, "05:47");
  EXPECT_EQ(block->inspected_at, "2026-03-02T05:47:12Z");
  EXPECT_EQ(block->status, "inspected_cleared");

  StandInSummary failing(std::nullopt, true), empty(std::nullopt);
  // Three ways to have no inspection without an error: no provider, an empty helicopter id, and a
  // provider that finds nothing. The cast gives the first pair the same type as the others, as the
  // braced list needs one common type.
  for (auto [provider, helicopter] : {std::pair{(StandInSummary*)nullptr, id}, std::pair{&stand_in, Id()},
                                      std::pair{&empty, id}}) {
    auto none = fleet::readHelicopterLastDailyInspection(ctx_, provider, helicopter);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
  }
  EXPECT_FALSE(fleet::readHelicopterLastDailyInspection(ctx_, &failing, id).has_value())
      << "a failed read is an error, not a helicopter without inspection";

  fleet::HelicopterResource r;
  r.row.id = id;
  r.last_daily_inspection = block;
  const auto doc = json::parse(fleet::HelicopterResourceJSON(r));
  const auto& ldi = doc.at("attributes").at("last_daily_inspection");
  // The size check fixes that the inspector is shown by name alone; an added member would fail it.
  EXPECT_EQ(ldi.at("inspector").as_object().size(), 1u);
  EXPECT_EQ(ldi.at("inspector").at("name").as_string(), "Anna");
  EXPECT_EQ(ldi.at("base").at("type").as_string(), "base");
  EXPECT_EQ(ldi.at("inspection_files_checklist").at("total").as_int64(), 5);
}

}  // namespace
}  // namespace helicoptertest
