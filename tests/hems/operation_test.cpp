// HEMS operations over HTTP against MariaDB: dates read in any offset and
// shown in UTC, references refused by their text or by the foreign keys and
// answered on their field, one operation per mission (deleted ones count),
// the nested mission, category and operational data (soft-deleted rows
// too) read once per page, the search over the written date and the sort.
#include "hems/operation.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/entity/frame.hpp"
#include "core/routes/routes.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "flights/records.hpp"
#include "hems/hems.hpp"
#include "hems/operation_category.hpp"
#include "identity/guards.hpp"
#include "kernel/uuid.hpp"
#include "operational_data_tables.hpp"
#include "support/database_fixture.hpp"
#include "support/entity_conformance.hpp"
#include "support/instant_cases.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace e = core::entity;

// One reply, with its status, parsed body and raw text. The accessors return references into body,
// so the answer must outlive what they give. They expect the shape they name, and at() throws on a
// missing member, so tests check the status first.
struct OpAnswer {
  int status = 0;
  boost::json::value body;
  std::string raw;

  const boost::json::object& Top() const { return body.as_object(); }
  // The resource of a create, get or update: data.data.
  const boost::json::object& One() const { return body.at("data").at("data").as_object(); }
  // Goes through One(), so it fits a single resource. Lists hold their resources directly in the
  // data array and are read through Data().
  const boost::json::object& Attributes() const { return One().at("attributes").as_object(); }
  const boost::json::array& Data() const { return body.at("data").as_array(); }
  const boost::json::object& Error(std::size_t i = 0) const { return body.at("errors").at(i).as_object(); }
  // A missing or non-string member reads as empty text, so a wrong answer fails a comparison
  // instead of throwing.
  std::string Text(const boost::json::object& o, std::string_view key) const {
    auto it = o.find(key);
    return it == o.end() || !it->value().is_string() ? std::string() : std::string(it->value().as_string());
  }
  std::string Detail() const { return Text(Error(), "detail"); }
  std::string Code() const { return Text(Error(), "code"); }
  std::string Pointer() const {
    // An error without a source, such as one not tied to a field, gives an empty pointer.
    auto it = Error().find("source");
    return it == Error().end() ? std::string() : Text(it->value().as_object(), "pointer");
  }
};

// Gives a test its own migrated tables, a signed-in editor and a server with the operation routes.
// Tests send requests through Call and write missions, categories and operational data as rows
// with the helpers below, since only the operation's route file is registered.
class HEMSOperationTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    // A fatal assertion in a called function returns only from that function. Without these checks
    // the setup would go on with a database that is not ready.
    if (HasFatalFailure()) return;
    testauth::MigrateIdentityTables(*pool_);
    if (HasFatalFailure()) return;
    // The operations hold foreign keys to missions, categories and operational data, so those
    // tables, and the flights the missions belong to, must be migrated along with them.
    std::vector<core::db::Table> tables = hemstest::OperationalDataTables();
    for (auto& t : flights::Tables()) tables.push_back(std::move(t));
    tables.push_back(e::TableOf(hems::HEMSOperationCategoryEntity()));
    tables.push_back(e::TableOf(hems::HEMSOperationEntity()));
    auto migrated = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    // Signing in with the operation's own permission keys lets the calls below pass the guards, so
    // a refusal comes from the operation's rules and not from a lack of rights.
    signed_in_ = accounts_->SignIn("editor@example.test", hems::HEMSOperationPermissionKeys());
    // The permission guard captures this raw pointer and uses it while requests are served.
    // accounts_, which hands it out, is declared before app_ and server_ and is therefore
    // destroyed after them.
    const identity::AuthService* auth = accounts_->Service();
    e::Guards guards{identity::AuthRequired(auth),
                     [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
    core::routes::RouteDependencies deps;
    deps.route_files[core::routes::RouteSlot::HEMSOperation].push_back(
        hems::HEMSOperationRouteFile({.pool = pool_, .guards = guards}));
    // The routes go in before the server is started on the router.
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);
  }

  // Sends a request as the signed-in editor to a path below the operation prefix. The content type
  // is set only when there is a body. Replies are expected to be JSON; one that does not parse
  // fails the test without stopping it.
  OpAnswer Call(std::string_view method, const std::string& path, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers{signed_in_.AccessCookieHeader()};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/hems-operation" + path, headers, body);
    OpAnswer a{.status = reply.status, .raw = reply.body};
    std::error_code ec;
    a.body = boost::json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << method << " " << path << ": " << reply.body;
    return a;
  }
  // Wraps a fragment of JSON members in the create envelope. The fragment is pasted as it is, so
  // it must be valid JSON and must not begin with a comma.
  static std::string Create(const std::string& attributes) {
    return R"({"data":{"type":"hems_operation_create","attributes":{)" + attributes + "}}}";
  }
  static std::string Update(const std::string& attributes) {
    return R"({"data":{"type":"hems_operation_update","attributes":{)" + attributes + "}}}";
  }
  // Creates an operation; its id.
  std::string Make(const std::string& attributes) {
    // A refused create is reported here but does not stop the test; the empty id then goes back to
    // the caller.
    auto a = Call("POST", "/create", Create(attributes));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? a.Text(a.One(), "id") : std::string();
  }

  // A flight and a mission of it written as rows; the mission's id.
  struct Written {
    std::string flight, mission;
  };
  // Makes a new flight and mission at each call, which matters because a mission can carry only
  // one operation. The flight is written first, as the mission's row names it. The ids come back
  // as text, ready for request bodies and for comparing with answers.
  Written Mission(const std::string& type = "HEMS") {
    const kernel::Id flight = kernel::uuidv7::MustNew(), mission = kernel::uuidv7::MustNew();
    EXPECT_TRUE(pool_->Exec(ctx_, "INSERT INTO `flights` (`id`, `date`) VALUES (?, '2026-03-12')", {flight}));
    EXPECT_TRUE(pool_->Exec(ctx_, "INSERT INTO `missions` (`id`, `flight_id`, `type`) VALUES (?, ?, ?)",
                            {mission, flight, type}));
    return {flight.ToString(), mission.ToString()};
  }
  // The flag is bound into IF, so true stamps deleted_at with the current time and false leaves it
  // NULL. That gives a soft-deleted category without going through a delete route.
  std::string Category(const std::string& name, bool deleted = false) {
    const kernel::Id id = kernel::uuidv7::MustNew();
    EXPECT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO `hems_operation_categories` (`id`, `name`, `type`, `deleted_at`) "
                            "VALUES (?, ?, 'first', IF(?, NOW(3), NULL))",
                            {id, name, deleted}));
    return id.ToString();
  }
  std::string OperationalData() {
    const kernel::Id id = kernel::uuidv7::MustNew();
    EXPECT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO `hems_operational_data` (`id`, `time`, `location`) "
                            "VALUES (?, '2026-03-12 03:00:00', 'Alm')",
                            {id}));
    return id.ToString();
  }
  // Starts with a comma so that it can follow the date: Ref("mission_id", "abc") gives
  // ,"mission_id":"abc". A body made of one reference alone drops that comma with substr(1).
  static std::string Ref(const std::string& name, const std::string& id) { return ",\"" + name + "\":\"" + id + "\""; }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn signed_in_;
  kernel::http::Router app_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(HEMSOperationTest, DatesAreReadInAnyOffsetAndShownInUTC) {
  // In the first case 05:04:05 at +02:00 is 03:04:05 in UTC. The second allows spaces around the
  // date and shows no fraction. A day without a time has a code of its own, while a date that is
  // absent or null counts as an invalid payload; the case with only a blank mission_id is refused
  // for want of a date.
  struct Case {
    std::string attributes;
    int status;
    std::string shown_or_code;
  } cases[] = {
      {R"("date":"2026-03-12T05:04:05+02:00")", 201, "2026-03-12T03:04:05Z"},
      {R"("date":"  2026-03-12T03:04:05.250Z ")", 201, "2026-03-12T03:04:05Z"},
      {R"("date":"2026-03-12")", 422, "HEMS_OPERATION_DATE_INVALID_RFC3339"},
      {R"("mission_id":"")", 422, "HEMS_OPERATION_INVALID_PAYLOAD"},
      {R"("date":null)", 422, "HEMS_OPERATION_INVALID_PAYLOAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    auto a = Call("POST", "/create", Create(c.attributes));
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status == 201) {
      EXPECT_EQ(a.Text(a.Attributes(), "date"), c.shown_or_code);
      // Read back as well, so the date shown is checked from the stored row and not only from the
      // create's answer.
      auto got = Call("GET", "/get/" + a.Text(a.One(), "id"));
      EXPECT_EQ(got.Text(got.Attributes(), "date"), c.shown_or_code);
      continue;
    }
    EXPECT_EQ(a.Code(), c.shown_or_code);
    // Only the date format refusal has its detail and field checked; the payload refusals are
    // compared by code alone.
    if (c.shown_or_code.ends_with("RFC3339")) {
      EXPECT_EQ(a.Detail(), "date must be in RFC3339 format");
      EXPECT_EQ(a.Pointer(), "/data/attributes/date");
    }
  }
  // Two rows were created but one matches: the other keeps its .250, which the answer leaves out,
  // and so differs from the whole second.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations` WHERE `date` = '2026-03-12 03:04:05'"), 1);
}

// Every instant a datetime column holds is stored and shown exactly; any
// other is refused on its field and writes nothing.
TEST_F(HEMSOperationTest, BoundaryDatesAreStoredExactlyOrRefused) {
  // The cases are shared and carry the text to send, the text shown and the value stored, or are
  // marked as refused.
  for (const auto& c : testinstants::BoundaryCases()) {
    SCOPED_TRACE(c.text);
    // Counted anew for each case, because accepted cases leave their rows behind.
    const auto before = Count("SELECT COUNT(*) FROM `hems_operations`");
    auto a = Call("POST", "/create", Create(R"("date":")" + c.text + "\""));
    if (c.Refused()) {
      ASSERT_EQ(a.status, 422) << a.raw;
      EXPECT_EQ(a.Code(), "HEMS_OPERATION_DATE_INVALID_RFC3339");
      EXPECT_EQ(a.Detail(), "date must be in RFC3339 format");
      EXPECT_EQ(a.Pointer(), "/data/attributes/date");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations`"), before);
      continue;
    }
    ASSERT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(a.Text(a.Attributes(), "date"), c.shown);
    const std::string id = a.Text(a.One(), "id");
    auto got = Call("GET", "/get/" + id);
    EXPECT_EQ(got.Text(got.Attributes(), "date"), c.shown);
    // The id is part of the condition because another accepted case may have stored the same
    // instant. The formatted answer could hide a small shift; the comparison in the column does
    // not.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations` WHERE `date` = ? AND `id` = ?",
                    {c.stored, *kernel::Id::Parse(id)}),
              1);
  }
}

// A reference can fail in two ways: its text is no UUID, or it is a well-formed id that the
// foreign key finds no row for. The details differ, but both carry the same code and point at the
// field concerned.
TEST_F(HEMSOperationTest, ReferencesRefusedByTextOrByTheForeignKeysAnswerOnTheirField) {
  // A freshly made id, valid as text and absent from the three tables.
  const std::string unknown = kernel::uuidv7::MustNew().ToString();
  struct Case {
    std::string attributes, detail, pointer;
  } cases[] = {
      {Ref("mission_id", "abc"), "invalid UUID", "/data/attributes/mission_id"},
      {Ref("mission_id", unknown), "mission_id references data that does not exist", "/data/attributes/mission_id"},
      {Ref("hems_operation_category_id", unknown), "hems_operation_category_id references data that does not exist",
       "/data/attributes/hems_operation_category_id"},
      {Ref("operational_data_id", unknown), "operational_data_id references data that does not exist",
       "/data/attributes/operational_data_id"},
      // The first refused one, in the order operational data, mission, category.
      {Ref("hems_operation_category_id", "x") + Ref("mission_id", "y") + Ref("operational_data_id", "z"),
       "invalid UUID", "/data/attributes/operational_data_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    auto a = Call("POST", "/create", Create(R"("date":"2026-03-12T03:04:05Z")" + c.attributes));
    ASSERT_EQ(a.status, 422) << a.raw;
    // The last case sends three bad references, and still only one error is answered.
    ASSERT_EQ(a.body.at("errors").as_array().size(), 1u) << a.raw;
    EXPECT_EQ(a.Detail(), c.detail);
    EXPECT_EQ(a.Pointer(), c.pointer);
    EXPECT_EQ(a.Code(), "HEMS_OPERATION_RELATION_REFERENCE_INVALID");
    EXPECT_EQ(a.Text(a.Error(), "error_code"), "4220907");
  }
  // None of the refused creates left a row, including those that got as far as the foreign key.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations`"), 0);

  // The update answers the foreign key the same way, and the row stays.
  const std::string id = Make(R"("date":"2026-03-12T03:04:05Z")");
  // The update's body holds nothing before the reference, so its leading comma is cut off.
  auto a = Call("PATCH", "/update/" + id, Update(Ref("mission_id", unknown).substr(1)));
  ASSERT_EQ(a.status, 422) << a.raw;
  EXPECT_EQ(a.Detail(), "mission_id references data that does not exist");
  EXPECT_EQ(a.Pointer(), "/data/attributes/mission_id");
}

// Null and blank mean different things in an update: a null member counts as not given, while a
// blank string clears the reference. A body with only null is therefore refused like an empty one.
TEST_F(HEMSOperationTest, UpdateClearsABlankReferenceAndCountsNoNull) {
  const auto m = Mission();
  const std::string id = Make(R"("date":"2026-03-12T03:04:05Z")" + Ref("mission_id", m.mission));

  auto none = Call("PATCH", "/update/" + id, Update(R"("mission_id":null)"));
  ASSERT_EQ(none.status, 422) << none.raw;
  EXPECT_EQ(none.Detail(), "at least one attribute must be provided");
  EXPECT_EQ(none.Code(), "HEMS_OPERATION_ATTRIBUTES_REQUIRED");
  // Before the read: an unknown id answers the same.
  auto unknown = Call("PATCH", "/update/" + kernel::uuidv7::MustNew().ToString(), Update(""));
  EXPECT_EQ(unknown.status, 422) << unknown.raw;
  EXPECT_EQ(unknown.Code(), "HEMS_OPERATION_ATTRIBUTES_REQUIRED");
  // A blank reference is a real change, so this body passes the attribute check and the unknown id
  // is what gets answered.
  auto missing = Call("PATCH", "/update/" + kernel::uuidv7::MustNew().ToString(), Update(R"("mission_id":"")"));
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(missing.Detail(), "hems operation not found");
  EXPECT_EQ(missing.Code(), "HEMS_OPERATION_NOT_FOUND");

  // Two spaces are enough, as the text is trimmed before it is judged blank.
  auto cleared = Call("PATCH", "/update/" + id, Update(R"("mission_id":"  ")"));
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // The cleared reference and its nested record are both left out of the answer, not shown as
  // null.
  EXPECT_FALSE(cleared.Attributes().contains("mission_id")) << cleared.raw;
  EXPECT_FALSE(cleared.Attributes().contains("mission")) << cleared.raw;
  EXPECT_EQ(cleared.Text(cleared.Attributes(), "date"), "2026-03-12T03:04:05Z");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations` WHERE `mission_id` IS NULL"), 1);

  // A create with a blank reference stores none.
  Make(R"("date":"2026-03-12T03:04:05Z","mission_id":"")");
  // The row cleared above and this new one make two.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations` WHERE `mission_id` IS NULL"), 2);
}

TEST_F(HEMSOperationTest, OneOperationPerMissionAlsoAfterADelete) {
  const auto m = Mission();
  const std::string attributes = R"("date":"2026-03-12T03:04:05Z")" + Ref("mission_id", m.mission);
  const std::string first = Make(attributes);
  // The same body is posted again in two rounds, first while the operation is live and then after
  // its delete. Both are refused, because the soft-deleted row still holds its mission.
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "after the delete" : "while live");
    if (deleted) {
      ASSERT_EQ(Call("DELETE", "/delete/" + first).status, 200);
    }
    auto a = Call("POST", "/create", Create(attributes));
    ASSERT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.Text(a.Error(), "title"), "Create failed");
    EXPECT_EQ(a.Code(), "HEMS_OPERATION_CREATE_FAILED");
    EXPECT_EQ(a.Text(a.Error(), "error_code"), "4000908");
    EXPECT_EQ(a.Detail(), "failed to create hems operation");
    // The database's own message, with its index name, must not reach the client; the answer gives
    // only the general detail.
    EXPECT_EQ(a.raw.find("uidx_"), std::string::npos) << a.raw;
    EXPECT_EQ(a.raw.find("Duplicate"), std::string::npos) << a.raw;
  }
  // An update onto a mission taken answers "Update failed".
  const std::string other = Make(R"("date":"2026-03-12T03:04:05Z")");
  auto a = Call("PATCH", "/update/" + other, Update(Ref("mission_id", m.mission).substr(1)));
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Code(), "HEMS_OPERATION_UPDATE_FAILED");
  EXPECT_EQ(a.Detail(), "failed to update hems operation");
  // The soft-deleted first operation and the one just made. The refused creates and the refused
  // update added nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `hems_operations`"), 2);

  // Deleting an unknown or deleted id answers 200 as well.
  for (const std::string& id : {first, kernel::uuidv7::MustNew().ToString()}) {
    auto gone = Call("DELETE", "/delete/" + id);
    ASSERT_EQ(gone.status, 200) << gone.raw;
    // A delete's resource sits directly under data, not under data.data where One() looks, so the
    // body is read by hand.
    EXPECT_EQ(gone.Text(gone.body.at("data").as_object(), "type"), "hems_operation_delete");
    EXPECT_TRUE(gone.body.at("data").at("attributes").at("deleted").as_bool());
  }
}

TEST_F(HEMSOperationTest, NestedRecordsInGetAndList) {
  const auto m = Mission("HEMS");
  const std::string category = Category("Primary", true);  // soft-deleted: still shown
  const std::string data = OperationalData();
  // Marked as deleted before the operation is made: the foreign key needs only the row, so the
  // create still goes through and the nested mission is still shown.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE `missions` SET `deleted_at` = NOW(3)"));
  const std::string id = Make(R"("date":"2026-03-12T03:04:05Z")" + Ref("mission_id", m.mission) +
                              Ref("hems_operation_category_id", category) + Ref("operational_data_id", data));

  // Applied to the single resource and to the list's element, so the two routes must give the same
  // type, nested records and member order.
  auto check = [&](const boost::json::object& resource) {
    EXPECT_EQ(resource.at("type").as_string(), "hems_operation");
    const auto& at = resource.at("attributes").as_object();
    EXPECT_EQ(at.at("mission_id").as_string(), m.mission);
    EXPECT_EQ(at.at("hems_operation_category_id").as_string(), category);
    EXPECT_EQ(at.at("operational_data_id").as_string(), data);
    // The serialized text is compared, which fixes the members and their order. The operational
    // data shows its id alone, though its row also has a time and a location.
    EXPECT_EQ(boost::json::serialize(at.at("operational_data")), "{\"id\":\"" + data + "\"}");
    EXPECT_EQ(boost::json::serialize(at.at("mission")),
              "{\"id\":\"" + m.mission + "\",\"flight_id\":\"" + m.flight + "\",\"type\":\"HEMS\"}");
    EXPECT_EQ(boost::json::serialize(at.at("hems_operation_category")),
              "{\"id\":\"" + category + "\",\"name\":\"Primary\",\"type\":\"first\"}");
    std::vector<std::string> keys;
    for (const auto& kv : at) keys.emplace_back(kv.key());
    const std::vector<std::string> expected = {"date",
                                               "operational_data_id",
                                               "mission_id",
                                               "hems_operation_category_id",
                                               "operational_data",
                                               "mission",
                                               "hems_operation_category",
                                               "created_at",
                                               "updated_at",
                                               "created_by",
                                               "updated_by"};
    EXPECT_EQ(keys, expected);
  };
  auto got = Call("GET", "/get/" + id);
  ASSERT_EQ(got.status, 200) << got.raw;
  check(got.One());
  auto listed = Call("GET", "/get-all");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.Data().size(), 1u);
  check(listed.Data().at(0).as_object());
  // The missions columns read are id, flight_id and type only.
  bool read_missions = false;
  for (const auto& sql : TakeStatements()) {
    // The statements recorded also hold the INSERT and UPDATE that prepared the missions; only
    // reads count here.
    if (sql.find("`missions`") == std::string::npos || !sql.starts_with("SELECT")) continue;
    read_missions = true;
    // One operation means one mission id, hence a single placeholder.
    EXPECT_EQ(sql, "SELECT `id`, `flight_id`, `type` FROM `missions` WHERE `id` IN (?)");
  }
  // Shows that the loop above did compare a statement; with no read of the missions it would have
  // passed without testing anything.
  EXPECT_TRUE(read_missions);
}

TEST_F(HEMSOperationTest, SearchSortAndOneQueryPerRelationForAPage) {
  Make(R"("date":"2026-03-12T03:04:05Z")");
  Make(R"("date":"2026-03-20T10:00:00Z")");
  Make(R"("date":"2026-04-01T03:30:00+00:00")");
  // The rows' order is not fixed without a sort, so the dates are put in order before they are
  // compared.
  auto dates = [](const OpAnswer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.Data()) out.emplace_back(r.at("attributes").at("date").as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto march = Call("GET", "/get-all?filter[search]=2026-03");
  EXPECT_EQ(dates(march), (std::vector<std::string>{"2026-03-12T03:04:05Z", "2026-03-20T10:00:00Z"}));
  // The search works on the date as it is shown: "T03:" contains the T of the written form and
  // finds 03:04:05 and 03:30:00, but not 10:00:00.
  auto three = Call("GET", "/get-all?search=T03:");
  EXPECT_EQ(dates(three), (std::vector<std::string>{"2026-03-12T03:04:05Z", "2026-04-01T03:30:00Z"}));
  auto dt = Call("GET", "/get-all/dt?search=2026-04");
  EXPECT_EQ(dates(dt), (std::vector<std::string>{"2026-04-01T03:30:00Z"}));

  TakeStatements();
  auto latest = Call("GET", "/get-all?sort=-date");
  ASSERT_EQ(latest.Data().size(), 3u);
  // The leading minus puts the latest date first, which is the April row.
  EXPECT_EQ(latest.Data().at(0).at("attributes").at("date").as_string(), "2026-04-01T03:30:00Z");
  // Neither name nor id is a sort key here, so both queries answer 200 and, like the plain list,
  // run without an ORDER BY.
  for (const std::string query : {"", "?sort=name", "?sort=-id"}) {
    TakeStatements();
    ASSERT_EQ(Call("GET", "/get-all" + query).status, 200);
    ASSERT_EQ(Call("GET", "/get-all/dt" + query).status, 200);
    for (const auto& sql : TakeStatements()) {
      EXPECT_EQ(sql.find("ORDER BY"), std::string::npos) << query << ": " << sql;
    }
  }

  // A page of 20 rows, every one with its three references.
  ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM `hems_operations`"));
  for (int i = 0; i < 20; ++i) {
    // Each row needs its own mission, as a second operation on the same one would be refused.
    // Separate categories and operational data give the page 20 different ids per relation, so
    // reading them row by row would take 60 statements and not 3.
    Make(R"("date":"2026-03-12T03:04:05Z")" + Ref("mission_id", Mission().mission) +
         Ref("hems_operation_category_id", Category("c" + std::to_string(i))) +
         Ref("operational_data_id", OperationalData()));
  }
  // Drops the statements of the rows just written, so the count below covers the page alone.
  TakeStatements();
  auto page = Call("GET", "/get-all?page[size]=20");
  ASSERT_EQ(page.Data().size(), 20u);
  // Makes sure the nested missions were really filled in, not merely that few statements ran.
  for (const auto& r : page.Data()) ASSERT_TRUE(r.at("attributes").as_object().contains("mission")) << page.raw;
  int relations = 0;
  for (const auto& sql : TakeStatements()) {
    for (const char* table : {"`missions`", "`hems_operation_categories`", "`hems_operational_data`"}) {
      // Counts a statement once for each of the three tables it names, whatever kind of statement
      // it is.
      if (sql.find(table) != std::string::npos) ++relations;
    }
  }
  // Together the two bounds ask for exactly three: more would mean repeated reads, fewer a
  // relation that was not read.
  EXPECT_LE(relations, 3);
  EXPECT_GE(relations, 3);
}

}  // namespace

namespace {

// The frame's conformance suite on the operations, which have no name: a
// valid body is their one required member, the date.
struct OperationTraits {
  using Record = hems::HEMSOperation;
  static const e::Entity<Record>& Entity() { return hems::HEMSOperationEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::HEMSOperation, hems::HEMSOperationRouteFile({std::move(pool), std::move(guards)})}};
  }
  // The date is the one required member and Attributes already gives it, so there is nothing to
  // add.
  static std::string ExtraAttributes() { return ""; }
  // The name passed in is ignored, since an operation has none; the resulting bodies are alike,
  // and with no mission in them they do not collide.
  static std::string Attributes(const std::string&) { return R"("date":"2026-03-12T03:04:05Z")"; }
  // The tables the operation's references point at.
  static std::vector<core::db::Table> MoreTables() {
    // These tables must exist before an operation can refer to them. They are the ones
    // HEMSOperationTest migrates, without the operation's own.
    std::vector<core::db::Table> tables = hemstest::OperationalDataTables();
    for (auto& t : flights::Tables()) tables.push_back(std::move(t));
    tables.push_back(e::TableOf(hems::HEMSOperationCategoryEntity()));
    return tables;
  }
  // The flights reach tables of modules not migrated here.
  static core::db::MigrationList Ordered(const std::vector<core::db::Table>& tables) {
    return core::schema::BuildMigrationList(tables);
  }
};

}  // namespace

namespace testentity {
// The first argument becomes part of the test names and keeps them apart from those of the
// categories.
INSTANTIATE_TYPED_TEST_SUITE_P(HEMSOperation, EntityConformance, OperationTraits);
}  // namespace testentity
