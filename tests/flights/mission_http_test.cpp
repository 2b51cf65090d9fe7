// The /mission and /mission-type routes over HTTP on a loopback server, the
// mission service on a fresh database, a signed-in user holding the four
// flight keys.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "flights/mission_fixture.hpp"
#include "flights/mission_handler.hpp"
#include "identity/guards.hpp"
#include "identity/store/user_names.hpp"
#include "kernel/userctx.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace flightstest {
namespace {

namespace json = boost::json;
using namespace std::chrono;

// The text is defined at the end because of its length. Without extern, a const object could not
// be declared here before it has a value.
extern const std::string kEveryShapeAnswers;

// A JSON string comes back without its quotes, ready to compare with an id's text. Any other value
// is serialised, so a null becomes "null" and the comparison fails with a readable message instead
// of an exception.
std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }
// Comparing parsed values ignores blanks and the order of members, but not a missing or an extra
// member.
json::value Obj(const std::string& text) { return json::parse(text); }

using testhttp::Answer;

// Runs the mission routes with their real guards on a server of its own for each test. Requests go
// through Call and bodies are built by Doc, while the inherited helpers reach the same database
// directly, to prepare rows or to look behind an answer.
class MissionHTTPTest : public MissionTest {
 protected:
  void SetUp() override {
    MissionTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // All four keys are granted, so a refusal in these tests comes from the request and not from a
    // missing permission.
    user_ = accounts_->SignIn("pilot@x.test", {"flight.create", "flight.read", "flight.update", "flight.delete"});
    handler_ = std::make_shared<flights::MissionHandler>(missions_, flight_data_,
                                                         flights::MissionFlightDataResource(pool_, flight_data_));
    auto v1 = router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    // The routes take two guards: one that requires a signed-in user, and a factory that makes the
    // permission check for a given key. Both hold the raw auth pointer obtained from accounts_, so
    // accounts_ has to live as long as requests can arrive. The call returns a function, which is
    // then applied to the group.
    flights::MissionRouteFile(handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                                           return identity::PermissionRequired(auth, key);
                                         }})(v1);
    // Started after the routes are registered, so the first request already finds them.
    server_ = std::make_unique<testhttp::TestServer>(router_);
    // The answers below quote this code and date, so changing either changes the expected texts.
    flight_ = MakeFlight(2026y / April / 20, "M-042026-001");
  }
  void TearDown() override {
    // The server goes first, so that no request can still be using the database when the base
    // class takes it down.
    server_.reset();
    MissionTest::TearDown();
  }

  // Sends the request as the signed-in pilot and puts the common prefix before the path, so tests
  // name paths from "/mission" on. The JSON content type is sent even when the body is empty.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "") {
    auto reply = testhttp::Do(server_->port(), method, "/api/v1" + path,
                              {user_.AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  // Wraps ready-made attributes in the request envelope: "mission" and "{}" give
  // {"data":{"type":"mission","attributes":{}}}. Neither argument is escaped, so attributes has to
  // be valid JSON, except where a test wants a refusal.
  static std::string Doc(const std::string& type, const std::string& attributes) {
    return R"({"data":{"type":")" + type + R"(","attributes":)" + attributes + "}}";
  }
  // The blanks around the flight id and the note and the lower-case type are deliberate: each
  // creation through here also shows that the input is trimmed and the type upper-cased. A test
  // has to set prim_ first, since the subtype is taken from it.
  std::string HEMS(const Id& flight) const {
    return Doc("mission_create", R"({"flight_id":" )" + flight.ToString() + R"( ","type":"hems","subtype_id":")" +
                                     prim_.ToString() + R"(","note":" first "})");
  }
  Answer CreateHEMS(const Id& flight) { return Call("POST", "/mission/create", HEMS(flight)); }

  // Owns the service behind the guards' raw pointer. Members are destroyed in reverse order, so
  // standing before server_ keeps it alive longer than the server.
  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn user_;
  std::shared_ptr<flights::MissionHandler> handler_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
  Flight flight_;
  // Empty until a test looks the subtype up; the set-up does not fill it.
  Id prim_;
};

// The answer is compared with what was sent and with the stored row: the form in it has to be the
// one the mission's row points to.
TEST_F(MissionHTTPTest, CreateAnswersTheNestedMissionWithItsPlaceholderForm) {
  prim_ = SubtypeID("PRIM");
  auto a = CreateHEMS(flight_.id);
  ASSERT_EQ(a.status, 201) << a.raw;
  // The document is nested twice: Data() gives the outer "data", whose own "data" member is the
  // mission.
  const auto& r = a.Data().at("data");
  EXPECT_EQ(r.at("type"), "mission");
  const auto& at = r.at("attributes").as_object();
  // A creation names the flight by its id alone. The read by flight adds the code and the date, so
  // the two answers have different expectations.
  EXPECT_EQ(at.at("flight"), Obj(R"({"id":")" + flight_.id.ToString() + R"("})"));
  EXPECT_EQ(at.at("type"), "HEMS");
  EXPECT_EQ(at.at("subtypes"), Obj(R"({"id":")" + prim_.ToString() + R"("})"));
  // Sent as " first ".
  EXPECT_EQ(at.at("note"), "first");
  EXPECT_EQ(at.at("status"), "draft");
  const auto& forms = at.at("forms").at("flight_data").as_array();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].at("type"), "flight_data");
  // Reads the link from the table by the answered id, so the check does not rest on the answer
  // alone.
  auto stored = pool_->QueryOne(ctx_, "SELECT flight_data_id FROM missions WHERE id = ?",
                                {*Id::Parse(std::string(r.at("id").as_string()))});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Str(forms[0].at("id")), stored->Get<Id>(0).ToString());
  EXPECT_TRUE(at.contains("created_by"));
  EXPECT_TRUE(at.contains("created_at"));
  // The member order of the resource.
  std::vector<std::string> keys;
  // The JSON object keeps its members in the order of the document. This has to be checked apart,
  // because comparing two objects does not look at their order.
  for (const auto& kv : at) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"flight", "type", "subtypes", "note", "status", "forms", "created_at",
                                            "updated_at", "created_by", "updated_by"}));
}

// A flight data store whose every call fails, as a lost database would.
class FailingForms final : public flights::FlightDataStore {
 public:
  // Create, Update and Delete fail too, so a service on this store can neither read nor write a
  // form.
  kernel::Result<void> Create(const kernel::Context&, flights::FlightData&) override { return Lost(); }
  kernel::Result<void> Update(const kernel::Context&, flights::FlightData&) override { return Lost(); }
  kernel::Result<void> Delete(const kernel::Context&, const Id&, const Id&) override { return Lost(); }
  kernel::Result<std::optional<flights::FlightData>> GetByID(const kernel::Context&, const Id&) override {
    return Lost();
  }
  kernel::Result<std::optional<flights::FlightData>> GetByMissionID(const kernel::Context&, const Id&) override {
    return Lost();
  }
  kernel::Result<std::unordered_map<Id, flights::FlightData>> GetByMissionIDs(const kernel::Context&,
                                                                              const std::vector<Id>&) override {
    return Lost();
  }
  kernel::Result<std::optional<flights::FlightData>> GetByFlightID(const kernel::Context&, const Id&) override {
    return Lost();
  }
  kernel::Result<flights::FlightDataPage> List(const kernel::Context&, const flights::FlightDataFilter&, std::int64_t,
                                               std::int64_t) override {
    return Lost();
  }
  kernel::Result<std::unordered_map<Id, flights::SPODetails>> GetSPODetailsByFlightDataIDs(
      const kernel::Context&, const std::vector<Id>&) override {
    return Lost();
  }

 private:
  // One error value serves all the methods, because std::unexpected converts to each of their
  // result types whatever value type they carry.
  static std::unexpected<kernel::Error> Lost() { return kernel::Fail("connection lost"); }
};

TEST_F(MissionHTTPTest, AMissionWhoseFormCannotBeReadIsNotStored) {
  prim_ = SubtypeID("PRIM");
  // Only the handler gets the broken form service. missions_ keeps the working one from the
  // set-up, so missions and their placeholder forms can still be written, and it is the handler's
  // reading that fails.
  auto broken = std::make_shared<flights::FlightDataService>(std::make_shared<FailingForms>());
  handler_ = std::make_shared<flights::MissionHandler>(missions_, broken, flights::MissionFlightDataResource(pool_, broken));
  // A second router is needed because the routes on router_ were registered with the earlier
  // handler; assigning handler_ does not change those.
  kernel::http::Router router;
  auto v1 = router.Group("/api/v1");
  auto* auth = accounts_->Service();
  flights::MissionRouteFile(handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                                         return identity::PermissionRequired(auth, key);
                                       }})(v1);
  // From here on Call reaches the new server, since it asks server_ for the port each time.
  server_ = std::make_unique<testhttp::TestServer>(router);
  // The answer's form is read inside the create's transaction: a failed
  // read fails the create, and nothing of it stays.
  auto a = CreateHEMS(flight_.id);
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Error("title"), "Create failed");
  // The cause belongs to the server's side; the client gets the title and code without the store's
  // own words.
  EXPECT_EQ(a.raw.find("connection lost"), std::string::npos) << a.raw;
  // Counted in the database, since the refusal alone would not show that the insert was rolled
  // back.
  EXPECT_EQ(LiveMissions(flight_.id), 0);
  // A read that fails (here the SPO sections of an SPO mission's form)
  // answers its failure, without the cause's text.
  MakeMission(flight_.id, "SPO");
  // The mission exists this time because MakeMission calls the service directly and never passes
  // through the handler with the broken forms.
  auto read = Call("GET", "/mission/get/" + flight_.id.ToString());
  ASSERT_EQ(read.status, 400) << read.raw;
  EXPECT_EQ(read.Error("code"), "MISSION_GET_FAILED");
  EXPECT_EQ(read.raw.find("connection lost"), std::string::npos) << read.raw;
}

// Each row sends one request and names the refusal it has to get. One mission is created
// beforehand and is still the only one at the end, which shows that no refused request stored,
// changed into a second one, or deleted a mission.
TEST_F(MissionHTTPTest, RefusalsCarryTheirCodes) {
  prim_ = SubtypeID("PRIM");
  const std::string f = flight_.id.ToString();
  // A flight that exists but has no mission. It tells "mission not found" apart from a flight id
  // that cannot be parsed.
  const Flight empty = MakeFlight(2026y / April / 21);
  ASSERT_EQ(CreateHEMS(flight_.id).status, 201);
  // An empty detail or pointer means that the row does not check that member, not that the member
  // has to be empty.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    // The code is the name of the refusal and error_code its number. In these rows the number's
    // first three digits repeat the HTTP status, as in 4220934 with 422.
    std::string code, error_code, detail, pointer;
  };
  const std::string create = "/mission/create";
  // The pointer tells where the bad value came from: "/data/attributes/..." for the body,
  // "/path/..." for a part of the path and "/query/..." for a query parameter. Creation accepts
  // "mission" as well as "mission_create" as the document's type, so the rows using either get as
  // far as the check they are about.
  const Case cases[] = {
      {"CAT with a subtype", "POST", create,
       Doc("mission", R"({"flight_id":")" + f + R"(","type":"CAT","subtype_id":")" + prim_.ToString() + R"("})"), 422,
       "MISSION_SUBTYPE_FORBIDDEN", "4220934", "subtype_id is only allowed when type is HEMS",
       "/data/attributes/subtype_id"},
      {"a subtype that is no UUID", "POST", create,
       Doc("mission", R"({"flight_id":")" + f + R"(","type":"HEMS","subtype_id":"nope"})"), 422,
       "MISSION_SUBTYPE_INVALID", "4220933", "subtype_id is invalid or not found", "/data/attributes/subtype_id"},
      {"another type's subtype", "POST", create,
       Doc("mission", R"({"flight_id":")" + f + R"(","type":"HEMS","subtype_id":")" + NewId().ToString() + R"("})"),
       422, "MISSION_SUBTYPE_INVALID", "4220933", "subtype_id is invalid or not found", "/data/attributes/subtype_id"},
      {"HEMS without a subtype", "POST", create, Doc("mission", R"({"flight_id":")" + f + R"(","type":"HEMS"})"), 422,
       "MISSION_SUBTYPE_REQUIRED", "4220932", "subtype_id is required when type is HEMS",
       "/data/attributes/subtype_id"},
      {"an unknown type", "POST", create, Doc("mission", R"({"flight_id":")" + f + R"(","type":"XYZ"})"), 422,
       "MISSION_TYPE_INVALID", "4220931", "type is invalid or not found in mission category", "/data/attributes/type"},
      {"an unknown flight", "POST", create,
       Doc("mission", R"({"flight_id":")" + NewId().ToString() + R"(","type":"CAT"})"), 400, "MISSION_DELETE_FAILED",
       "4000938", "failed to delete mission", ""},
      {"a flight id that is no UUID", "POST", create, Doc("mission", R"({"flight_id":"x","type":"CAT"})"), 422,
       "MISSION_INVALID_FLIGHT_UUID", "4220928", "flight_id is invalid UUID", "/data/attributes/flight_id"},
      {"no flight id", "POST", create, Doc("mission_create", R"({"type":"CAT"})"), 422, "MISSION_FLIGHT_ID_REQUIRED",
       "4220929", "flight_id is required", "/data/attributes/flight_id"},
      {"a wrong data.type", "POST", create, Doc("flight", R"({"flight_id":")" + f + R"(","type":"CAT"})"), 422,
       "MISSION_INVALID_PAYLOAD", "4220926", "type is oneof", "/data/attributes/type"},
      {"no JSON", "POST", create, "{", 400, "MISSION_INVALID_JSON", "4000927", "", ""},
      {"PATCH on a flight without missions", "PATCH", "/mission/update/" + empty.id.ToString(),
       Doc("mission_update", R"({"type":"CAT"})"), 404, "MISSION_NOT_FOUND", "4040925", "mission not found",
       "/path/flight_id"},
      {"PATCH with a bad flight id", "PATCH", "/mission/update/x", Doc("mission_update", R"({"type":"CAT"})"), 422,
       "MISSION_INVALID_FLIGHT_UUID", "4220928", "flight_id is invalid UUID", "/path/flight_id"},
      {"PATCH of a create body", "PATCH", "/mission/update/" + f, Doc("mission_create", R"({"type":"CAT"})"), 422,
       "MISSION_INVALID_PAYLOAD", "4220926", "type is oneof", "/data/attributes/type"},
      {"delete by a bad mission id", "DELETE", "/mission/delete-by-id/x", "", 422, "MISSION_INVALID_MISSION_UUID",
       "4220940", "mission_id is invalid UUID", "/path/mission_id"},
      {"delete by an unknown mission id", "DELETE", "/mission/delete-by-id/" + NewId().ToString(), "", 404,
       "MISSION_NOT_FOUND", "4040925", "mission not found", "/path/mission_id"},
      {"delete by a bad flight id", "DELETE", "/mission/delete/x", "", 422, "MISSION_INVALID_FLIGHT_UUID", "4220928",
       "flight_id is invalid UUID", "/path/flight_id"},
      {"get by a bad flight id", "GET", "/mission/get/x", "", 422, "MISSION_INVALID_FLIGHT_UUID", "4220928",
       "flight_uuid is invalid UUID", "/path/flight_id"},
      {"get a flight without missions", "GET", "/mission/get/" + empty.id.ToString(), "", 404, "MISSION_NOT_FOUND",
       "4040925", "mission not found", ""},
      {"list by a bad flight id", "GET", "/mission/get-all?flight_id=x", "", 422, "MISSION_INVALID_FLIGHT_UUID",
       "4220928", "flight_id is invalid UUID", "/query/flight_id"},
      {"a type code again", "POST", "/mission-type/create", Doc("mission_type", R"({"code_type":" hems ","name":"H"})"),
       400, "MISSION_DELETE_FAILED", "4000938", "failed to delete mission", ""},
      {"a type without name", "POST", "/mission-type/create", Doc("mission_type_create", R"({"code_type":"X"})"), 422,
       "MISSION_INVALID_PAYLOAD", "4220926", "name is required", "/data/attributes/name"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    // A wrong status ends the test here, because the members checked next belong to an error
    // document that may not be there.
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.Error("status"), std::to_string(c.status)) << c.name;
    EXPECT_EQ(a.Error("code"), c.code) << c.name << ": " << a.raw;
    EXPECT_EQ(a.Error("error_code"), c.error_code) << c.name;
    // The row with broken JSON leaves the detail out.
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error("detail"), c.detail) << c.name;
    }
    if (!c.pointer.empty()) {
      EXPECT_EQ(a.Error("pointer"), c.pointer) << c.name;
    }
  }
  // The mission created before the loop, and nothing else.
  EXPECT_EQ(LiveMissions(flight_.id), 1);
}

// A mission with a subtype and one without are read back together, so members that depend on the
// type are seen both present and absent in one answer.
TEST_F(MissionHTTPTest, GetByFlightNestsTheMissionsInCreationOrderWithZeroMeta) {
  prim_ = SubtypeID("PRIM");
  auto first = CreateHEMS(flight_.id);
  // Sent in lower case and without a subtype, which only HEMS requires.
  auto second = Call("POST", "/mission/create",
                     Doc("mission", R"({"flight_id":")" + flight_.id.ToString() + R"(","type":"spo"})"));
  ASSERT_EQ(second.status, 201) << second.raw;
  auto a = Call("GET", "/mission/get/" + flight_.id.ToString());
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& list = a.Data().at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  // Compared with the ids from the two creation answers, so the order is that of creation and not
  // of type.
  EXPECT_EQ(list[0].at("id"), first.Data().at("data").at("id"));
  EXPECT_EQ(list[1].at("id"), second.Data().at("data").at("id"));
  // This read returns all missions of the flight without paging, and its meta holds zeros, even
  // for the total, although two missions are listed.
  EXPECT_EQ(a.Data().at("meta"), Obj(R"({"page_number":0,"page_size":0,"total":0})"));
  const auto& at = list[0].at("attributes");
  // Unlike the creation's answer, the flight carries its code and date here, and the subtype below
  // its code and name.
  EXPECT_EQ(at.at("flight"),
            Obj(R"({"id":")" + flight_.id.ToString() + R"(","mission_code":"M-042026-001","date":"2026-04-20"})"));
  EXPECT_EQ(at.at("subtypes"),
            Obj(R"({"id":")" + prim_.ToString() + R"(","subtype":"PRIM","subtype_name":"Primary mission"})"));
  EXPECT_EQ(at.at("forms").at("flight_data").as_array().size(), 1u);
  // A mission without a subtype leaves the member out; it is not sent as null.
  EXPECT_FALSE(list[1].at("attributes").as_object().contains("subtypes"));
  // An SPO mission's form carries the three SPO sections, a HEMS one none.
  const auto& spo = list[1].at("attributes").at("forms").at("flight_data").at(0).at("attributes");
  // Empty sections are written as empty lists, so a client finds the same members before and after
  // rows are added.
  EXPECT_EQ(spo.at("hec"), Obj(R"({"flights":[],"slings":[],"loads":[]})"));
  EXPECT_EQ(spo.at("logging"), Obj(R"({"slings":[]})"));
  // The name at still refers to the first mission of the list, the HEMS one.
  EXPECT_FALSE(at.at("forms").at("flight_data").at(0).at("attributes").as_object().contains("hec"));
}

// The path names a flight, not a mission, so one request changes both missions made here while the
// answer shows only one of them.
TEST_F(MissionHTTPTest, UpdateChangesEveryMissionAndAnswersTheEarliest) {
  prim_ = SubtypeID("PRIM");
  auto first = CreateHEMS(flight_.id);
  ASSERT_EQ(CreateHEMS(flight_.id).status, 201);
  // The type moves from HEMS to CAT and the body says nothing of a subtype. The old subtype has to
  // go by itself, since CAT does not allow one.
  auto a = Call("PATCH", "/mission/update/" + flight_.id.ToString(),
                Doc("mission", R"({"type":" cat ","note":" second "})"));
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& r = a.Data().at("data");
  // The answered mission is the one created first.
  EXPECT_EQ(r.at("id"), first.Data().at("data").at("id"));
  EXPECT_EQ(r.at("attributes").at("type"), "CAT");
  EXPECT_EQ(r.at("attributes").at("note"), "second");
  EXPECT_FALSE(r.at("attributes").as_object().contains("subtypes"));
  // The answer shows one mission only; the count in the table proves that the second got the same
  // type, note and cleared subtype.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions WHERE type = 'CAT' AND subtype_id IS NULL AND note = 'second'"), 2);
}

// Two missions of one flight let the two routes be told apart: by mission id one of them goes, by
// flight id whatever is left.
TEST_F(MissionHTTPTest, DeletesAnswerTheNestedDeleteDocument) {
  prim_ = SubtypeID("PRIM");
  auto one = CreateHEMS(flight_.id);
  ASSERT_EQ(CreateHEMS(flight_.id).status, 201);
  // Both routes answer with this same document, nested twice like the other mission answers and
  // without the id of what was deleted.
  const json::value deleted =
      json::parse(R"({"data":{"data":{"type":"mission_delete","attributes":{"deleted":true}}}})");
  auto a = Call("DELETE", "/mission/delete-by-id/" + std::string(one.Data().at("data").at("id").as_string()));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, deleted);
  // The other mission of the flight is untouched by a deletion by id.
  EXPECT_EQ(LiveMissions(flight_.id), 1);
  auto b = Call("DELETE", "/mission/delete/" + flight_.id.ToString());
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_EQ(b.body, deleted);
  EXPECT_EQ(LiveMissions(flight_.id), 0);
  // Each of the two missions was created with a form. The expected count is one: a single form row
  // is still live after both deletions.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_data WHERE deleted_at IS NULL"), 1);
}

// The list puts its array straight under "data", while the read by flight has a second "data"
// inside; its meta also carries real page numbers.
TEST_F(MissionHTTPTest, ListAnswersDirectlyWithPageMeta) {
  prim_ = SubtypeID("PRIM");
  // A flight in another month, so the search below can tell the two missions apart by date.
  const Flight may = MakeFlight(2026y / May / 2, "M-050226-001");
  ASSERT_EQ(CreateHEMS(flight_.id).status, 201);
  ASSERT_EQ(CreateHEMS(may.id).status, 201);
  // The search text matches the flight's date, 2026-05-02, and leaves out the April flight. A page
  // size of zero is passed over and limit is used in its place, hence page_size 5 in the meta.
  auto a = Call("GET", "/mission/get-all?search=2026-05&page[size]=0&limit=5");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.Data().as_array().size(), 1u);
  EXPECT_EQ(a.body.at("meta"), Obj(R"({"page_number":1,"page_size":5,"total":1})"));
  // Without a size or page in the query, the first page with a size of 20 is answered.
  auto b = Call("GET", "/mission/get-all?flight_id=" + flight_.id.ToString() + "&sort=-flight_date");
  ASSERT_EQ(b.status, 200) << b.raw;
  ASSERT_EQ(b.Data().as_array().size(), 1u);
  EXPECT_EQ(b.body.at("meta"), Obj(R"({"page_number":1,"page_size":20,"total":1})"));
}

// Missions of every shape, answered by the list (whole, paged, searched,
// sorted, of one flight) and by the read by flight: a complete form with
// its pilot and ICAO locations, a placeholder, a hospital destination, a
// mission without a form, the newest of two live forms, a note, a mission
// of a soft-deleted flight, authors with and without a name. The answers
// are fixed byte for byte.
TEST_F(MissionHTTPTest, ListsOfEveryShapeAnswerTheSameBytes) {
  // Makes the answers carry names instead of leaving the authors to bare ids. The getter is set
  // through a free function and not on the fixture, so it has to be taken back at the end of the
  // test.
  kernel::userctx::WireUserNameGetter(identity::NewUserNameLookup(pool_));
  prim_ = SubtypeID("PRIM");
  const Flight may = MakeFlight(2026y / May / 2, "M-050226-001");
  const Flight gone = MakeFlight(2026y / April / 18, "M-041826-001");

  // Its completed form is what gives this mission the status "complete" in the expected text; the
  // others stay "draft".
  const Mission complete = MakeMission(flight_.id, "HEMS");
  CompleteForm(complete);
  // CompleteForm takes the ICAO code from the end of a random id, which Normalised cannot
  // recognise as a UUID. A fixed code makes the answer repeatable, and the blanks around it show
  // that the stored code is trimmed when answered.
  Run("UPDATE icaos SET icao_code = ' EDDM '", {});
  MakeMission(flight_.id, "SPO");
  const Mission to_hospital = MakeMission(may.id, "CAT");
  // The destination is set by SQL on the placeholder form. The expected text shows it as type
  // "hospital" with the name trimmed to "Klinikum", both as name and as label.
  const Id hospital = NewId();
  Run("INSERT INTO no_icao_codes (id, hospital_name) VALUES (?, ' Klinikum ')", {hospital});
  Run("UPDATE flight_data SET to_hospital_id = ? WHERE id = ?", {hospital, to_hospital.flight_data_id});
  // The only mission stored without a creator. In the expected text it has no created_by, keeps
  // its updated_by, and its flight_data list is empty.
  Mission formless = Draft(may.id, "NCO", Id(), " no form ");
  formless.created_by = Id();
  ASSERT_TRUE(missions_->Create(ctx_, &formless).has_value());
  // MakeMission leaves it one form, and the row inserted next is the second live one. That row is
  // dated 2030 to be the newest and has no authors, so the form without created_by and updated_by
  // in the expected text is recognisably this one.
  const Mission twice = MakeMission(gone.id, "HEMS");
  Run("INSERT INTO flight_data (id, mission_id, pilot_id, created_at, updated_at) VALUES (?, ?, ?, "
      "'2030-01-01 00:00:00', '2030-01-01 00:00:00')",
      {NewId(), twice.id, creator_});
  // Only the flight is soft-deleted, after its mission was made. The mission is still listed, with
  // the flight's code and date.
  ASSERT_TRUE(repo_->Delete(ctx_, gone.id, creator_).has_value());
  // Creation times one apart, so that every order is fixed.
  Run("UPDATE missions SET created_at = DATE_ADD('2026-04-20 08:00:00', INTERVAL (SELECT COUNT(*) FROM missions m "
      "WHERE m.id < missions.id) MINUTE)",
      {});
  // A second user as the last editor shows that creator and editor are looked up separately: the
  // expected text has "Ada Pilot" for one and "First Last" for the other.
  Run("UPDATE missions SET updated_by = ? WHERE id = ?", {user_.user.id, complete.id});

  std::string answers;
  // Version 7 ids grow with time, so the five missions lie at 08:00 to 08:04 in the order they
  // were made, and the list's default order is newest first. Page 2 of size 2 by -created_at skips
  // 08:04 and 08:03 and holds 08:02 and 08:01. Sorting by type puts CAT before NCO. The order of
  // these paths is the order of the lines in the expected text.
  for (const std::string& path :
       {std::string("/mission/get-all?page[size]=100"),
        std::string("/mission/get-all?page[size]=2&page=2&sort=-created_at"),
        std::string("/mission/get-all?search=M-0502&sort=type"),
        std::string("/mission/get-all?flight_id=" + flight_.id.ToString() + "&sort=created_at"),
        std::string("/mission/get/" + flight_.id.ToString()), std::string("/mission/get/" + may.id.ToString())}) {
    auto a = Call("GET", path);
    ASSERT_EQ(a.status, 200) << path << ": " << a.raw;
    // The raw bytes are kept, not the parsed document, so a change in member order or in number
    // format is noticed as well.
    answers += a.raw + "\n";
  }
  // Taken back before the fixture ends, since the lookup works on this test's pool and later tests
  // in the process would still be calling it.
  kernel::userctx::WireUserNameGetter(nullptr);
  // All answers are normalised together, so a mission has the same number in each line and a
  // mix-up between answers shows. The streamed text is the actual result in the form the constant
  // has.
  EXPECT_EQ(Normalised(answers), kEveryShapeAnswers) << Normalised(answers);
}

// Reads the types the migration seeds, then adds one and reads its stored row back by code.
TEST_F(MissionHTTPTest, TypesAreListedAndCreated) {
  auto a = Call("GET", "/mission-type/get-all");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& list = a.Data().as_array();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> codes;
  for (const auto& t : list) codes.emplace_back(t.at("attributes").at("code").as_string());
  // The list comes in the order of the codes, so CAT stands at index 0 and HEMS at index 1 in the
  // checks below.
  EXPECT_EQ(codes, (std::vector<std::string>{"CAT", "HEMS", "NCO", "SPO"}));
  // A type without subtypes leaves the member out instead of sending an empty list.
  EXPECT_FALSE(list[0].at("attributes").as_object().contains("subtypes"));
  const auto& subtypes = list[1].at("attributes").at("subtypes").as_array();
  ASSERT_EQ(subtypes.size(), 2u);
  EXPECT_EQ(subtypes[0], Obj(R"({"id":")" + SubtypeID("PRIM").ToString() +
                             R"(","code":"PRIM","name":"Primary mission","task_name":"Primary mission task"})"));
  // The types are not paged.
  EXPECT_FALSE(a.body.as_object().contains("meta"));

  auto made =
      Call("POST", "/mission-type/create", Doc("mission_type_create", R"({"code_type":" hhc ","name":" Hoist "})"));
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.Data().at("type"), "mission_type");
  // The lookup uses the trimmed and upper-cased "HHC", although " hhc " was sent.
  EXPECT_EQ(Str(made.Data().at("id")), TypeID("HHC").ToString());
  // The name is trimmed but keeps its letter case; only the code is upper-cased.
  EXPECT_EQ(made.Data().at("attributes"), Obj(R"({"code":"HHC","name":"Hoist"})"));
}

// A type code is upper-cased letter by letter beyond ASCII, so a mission
// sent with the code in either case is stored with its type's code.
TEST_F(MissionHTTPTest, TypeCodesAreUpperCasedBeyondASCII) {
  // A conversion that handles only ASCII would turn "łódź" into "łóDź", which is neither the code
  // sent nor the one expected.
  auto made =
      Call("POST", "/mission-type/create", Doc("mission_type_create", R"({"code_type":" łódź ","name":"Łódź"})"));
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.Data().at("attributes"), Obj(R"({"code":"ŁÓDŹ","name":"Łódź"})"));
  EXPECT_EQ(Str(made.Data().at("id")), TypeID("ŁÓDŹ").ToString());
  // Upper, lower and mixed case each have to find the one type and be stored with its code.
  for (const char* sent : {"ŁÓDŹ", "łódź", "Łódź"}) {
    // Names the spelling in the message of a failure inside the loop.
    SCOPED_TRACE(sent);
    const std::string body = R"({"flight_id":")" + flight_.id.ToString() + R"(","type":")" + sent + R"("})";
    auto a = Call("POST", "/mission/create", Doc("mission_create", body));
    ASSERT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(a.Data().at("data").at("attributes").at("type"), "ŁÓDŹ");
  }
  // BINARY compares bytes. A plain comparison could follow a collation that takes upper and lower
  // case as equal, and would then miss a mission stored in the sender's spelling.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM missions m JOIN mission_categories c ON c.id = m.mission_category_id "
                  "WHERE BINARY m.type = BINARY c.code_type AND c.code_type = 'ŁÓDŹ'"),
            3);
}

}  // namespace
}  // namespace flightstest

namespace flightstest {
namespace {
// One line for each path of the test, in the same order. "<1>", "<2>" and so on number the UUIDs
// by first appearance over all the lines, so a new id early in the text shifts the later numbers.
// The April 2026 instants are the ones the test sets itself; the others read "<now>". The test
// adds a line feed after each answer, so the text has to end with a line break before the closing
// mark, and a break or blank added anywhere else becomes part of the expected bytes.
const std::string kEveryShapeAnswers = R"golden({"data":[{"type":"mission","id":"<1>","attributes":{"flight":{"id":"<2>","mission_code":"M-041826-001","date":"2026-04-18"},"type":"HEMS","subtypes":{"id":"<3>","subtype":"PRIM","subtype_name":"Primary mission"},"status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<4>","attributes":{"mission":{"id":"<1>","type":"HEMS"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","updated_at":"<now>"}}]},"created_at":"2026-04-20T08:04:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}},{"type":"mission","id":"<6>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"NCO","note":"no form","status":"draft","forms":{"flight_data":[]},"created_at":"2026-04-20T08:03:00Z","updated_at":"<now>","updated_by":"Ada Pilot"}},{"type":"mission","id":"<8>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"CAT","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<9>","attributes":{"mission":{"id":"<8>","type":"CAT"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"to":{"type":"hospital","id":"<10>","name":"Klinikum","label":"Klinikum"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:02:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}},{"type":"mission","id":"<11>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"SPO","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<13>","attributes":{"mission":{"id":"<11>","type":"SPO"},"heslo":{"flights":[],"slings":[]},"logging":{"slings":[]},"hec":{"flights":[],"slings":[],"loads":[]},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:01:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}},{"type":"mission","id":"<14>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"HEMS","subtypes":{"id":"<3>","subtype":"PRIM","subtype_name":"Primary mission"},"status":"complete","forms":{"flight_data":[{"type":"flight_data","id":"<15>","attributes":{"mission":{"id":"<14>","type":"HEMS"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"from":{"type":"icao","id":"<16>","code":"EDDM","label":"EDDM"},"to":{"type":"icao","id":"<16>","code":"EDDM","label":"EDDM"},"flight_take_off":"2026-04-20T08:00:00Z","flight_landing":"2026-04-20T09:00:00Z","flight_duration_seconds":60,"flight_red_seconds":60,"max_n1":1,"max_n2":1,"pax_count":1,"landing_count":1,"rotor_brake_cycle":1,"hook_releases":0,"ticket_no":"x","engine":"x","delivery_note_number":"x","customer_name":"x","flight_plan_distance":1,"flight_plan_time_seconds":60,"flight_plan_true_course":1,"fuel_before_flight":1,"fuel_upload":1,"fuel_after_flight":1,"fuel_planning":1,"other_information":"x","created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:00:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"First Last"}}],"meta":{"page_number":1,"page_size":100,"total":5}}
{"data":[{"type":"mission","id":"<8>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"CAT","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<9>","attributes":{"mission":{"id":"<8>","type":"CAT"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"to":{"type":"hospital","id":"<10>","name":"Klinikum","label":"Klinikum"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:02:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}},{"type":"mission","id":"<11>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"SPO","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<13>","attributes":{"mission":{"id":"<11>","type":"SPO"},"heslo":{"flights":[],"slings":[]},"logging":{"slings":[]},"hec":{"flights":[],"slings":[],"loads":[]},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:01:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}}],"meta":{"page_number":2,"page_size":2,"total":5}}
{"data":[{"type":"mission","id":"<8>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"CAT","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<9>","attributes":{"mission":{"id":"<8>","type":"CAT"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"to":{"type":"hospital","id":"<10>","name":"Klinikum","label":"Klinikum"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:02:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}},{"type":"mission","id":"<6>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"NCO","note":"no form","status":"draft","forms":{"flight_data":[]},"created_at":"2026-04-20T08:03:00Z","updated_at":"<now>","updated_by":"Ada Pilot"}}],"meta":{"page_number":1,"page_size":20,"total":2}}
{"data":[{"type":"mission","id":"<14>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"HEMS","subtypes":{"id":"<3>","subtype":"PRIM","subtype_name":"Primary mission"},"status":"complete","forms":{"flight_data":[{"type":"flight_data","id":"<15>","attributes":{"mission":{"id":"<14>","type":"HEMS"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"from":{"type":"icao","id":"<16>","code":"EDDM","label":"EDDM"},"to":{"type":"icao","id":"<16>","code":"EDDM","label":"EDDM"},"flight_take_off":"2026-04-20T08:00:00Z","flight_landing":"2026-04-20T09:00:00Z","flight_duration_seconds":60,"flight_red_seconds":60,"max_n1":1,"max_n2":1,"pax_count":1,"landing_count":1,"rotor_brake_cycle":1,"hook_releases":0,"ticket_no":"x","engine":"x","delivery_note_number":"x","customer_name":"x","flight_plan_distance":1,"flight_plan_time_seconds":60,"flight_plan_true_course":1,"fuel_before_flight":1,"fuel_upload":1,"fuel_after_flight":1,"fuel_planning":1,"other_information":"x","created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:00:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"First Last"}},{"type":"mission","id":"<11>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"SPO","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<13>","attributes":{"mission":{"id":"<11>","type":"SPO"},"heslo":{"flights":[],"slings":[]},"logging":{"slings":[]},"hec":{"flights":[],"slings":[],"loads":[]},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:01:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}}],"meta":{"page_number":1,"page_size":20,"total":2}}
{"data":{"data":[{"type":"mission","id":"<14>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"HEMS","subtypes":{"id":"<3>","subtype":"PRIM","subtype_name":"Primary mission"},"status":"complete","forms":{"flight_data":[{"type":"flight_data","id":"<15>","attributes":{"mission":{"id":"<14>","type":"HEMS"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"from":{"type":"icao","id":"<16>","code":"EDDM","label":"EDDM"},"to":{"type":"icao","id":"<16>","code":"EDDM","label":"EDDM"},"flight_take_off":"2026-04-20T08:00:00Z","flight_landing":"2026-04-20T09:00:00Z","flight_duration_seconds":60,"flight_red_seconds":60,"max_n1":1,"max_n2":1,"pax_count":1,"landing_count":1,"rotor_brake_cycle":1,"hook_releases":0,"ticket_no":"x","engine":"x","delivery_note_number":"x","customer_name":"x","flight_plan_distance":1,"flight_plan_time_seconds":60,"flight_plan_true_course":1,"fuel_before_flight":1,"fuel_upload":1,"fuel_after_flight":1,"fuel_planning":1,"other_information":"x","created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:00:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"First Last"}},{"type":"mission","id":"<11>","attributes":{"flight":{"id":"<12>","mission_code":"M-042026-001","date":"2026-04-20"},"type":"SPO","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<13>","attributes":{"mission":{"id":"<11>","type":"SPO"},"heslo":{"flights":[],"slings":[]},"logging":{"slings":[]},"hec":{"flights":[],"slings":[],"loads":[]},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:01:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}}],"meta":{"page_number":0,"page_size":0,"total":0}}}
{"data":{"data":[{"type":"mission","id":"<8>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"CAT","status":"draft","forms":{"flight_data":[{"type":"flight_data","id":"<9>","attributes":{"mission":{"id":"<8>","type":"CAT"},"pilot":{"id":"<5>","first_name":"Ada","last_name":"Pilot","email":"<5>@x.test"},"to":{"type":"hospital","id":"<10>","name":"Klinikum","label":"Klinikum"},"flight_duration_seconds":0,"flight_red_seconds":0,"max_n1":0,"max_n2":0,"pax_count":0,"landing_count":0,"rotor_brake_cycle":0,"hook_releases":0,"flight_plan_distance":0,"flight_plan_time_seconds":0,"flight_plan_true_course":0,"fuel_before_flight":0,"fuel_upload":0,"fuel_after_flight":0,"fuel_planning":0,"created_at":"<now>","created_by":"Ada Pilot","updated_at":"<now>","updated_by":"Ada Pilot"}}]},"created_at":"2026-04-20T08:02:00Z","updated_at":"<now>","created_by":"Ada Pilot","updated_by":"Ada Pilot"}},{"type":"mission","id":"<6>","attributes":{"flight":{"id":"<7>","mission_code":"M-050226-001","date":"2026-05-02"},"type":"NCO","note":"no form","status":"draft","forms":{"flight_data":[]},"created_at":"2026-04-20T08:03:00Z","updated_at":"<now>","updated_by":"Ada Pilot"}}],"meta":{"page_number":0,"page_size":0,"total":0}}}
)golden";
}  // namespace
}  // namespace flightstest
