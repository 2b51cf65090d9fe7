// The role routes over HTTP through the real route table and the identity
// guards, against MariaDB: the roles, the permissions' list and PIN switch,
// the links, and the route registration.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "access/roles.hpp"
#include "core/routes/swagger.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "identity/seed.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/uuid.hpp"
#include "support/at_once.hpp"
#include "support/database_fixture.hpp"
#include "support/entity_conformance.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

// The roles run their own cases of the conformance suite rather than the
// typed ones, which need a required text field.
namespace testentity {
// Sends requests to a local test server and checks the JSON answers and, where stored state
// matters, the rows counted straight from the database. The fixture migrates and seeds the tables,
// signs in two users, registers the routes and only then starts the server. Tests build their
// requests from small JSON helpers and send nearly all of them through one call helper that adds
// the cookie of the chosen user. The macro here keeps GoogleTest from failing a parameterized
// suite that is defined but never instantiated.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EntityConformance);
}  // namespace testentity

namespace {

using testentity::Answer;

// A well-formed UUID under which no test stores a role or permission. It passes the UUID checks,
// so a request with it reaches the lookup and shows the "not found" answer instead of the 422 for
// a malformed id.
constexpr const char* kMissing = "0190a5b2-0000-7000-8000-0000000000ff";

// GoogleTest builds a new fixture object for each test, so accounts, router and server are never
// shared between tests.
class RolesTest : public testenv::DatabaseTest {
 protected:
  // The order matters: tables first, then the permission rows, then the accounts, then the routes
  // that need the account service for their guards, and the server last.
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    // A failed ASSERT only leaves the function it stands in, so the fatal state of the base SetUp
    // has to be checked here before going on.
    if (HasFatalFailure()) return;
    testauth::MigrateIdentityTables(*pool_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(identity::SeedPermissions(ctx_, *pool_).has_value());
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    admin_ = accounts_->SignIn("admin@example.test", access_admin::RolePermissionKeys());
    // The reader is properly signed in but holds a permission from outside the role routes. That
    // separates the 403 for a missing permission from the 401 for no sign-in.
    reader_ = accounts_->SignIn("reader@example.test", {"audit.read"});
    const identity::AuthService* auth = accounts_->Service();
    core::routes::RouteDependencies deps;
    // The route file receives the pool, one guard for being signed in, and a function that makes a
    // permission guard for a given key. The guards are built from a plain pointer obtained from
    // accounts_, which is declared before server_ and therefore destroyed after it.
    deps.route_files[core::routes::RouteSlot::Role].push_back(access_admin::RoleRouteFile(
        {pool_,
         {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }}}));
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);
  }

  // Anonymous sends no cookie at all; the other two send the access cookie of their signed-in
  // user.
  enum class Caller { Admin, Anonymous, Reader };

  // Sends one request below /api/v1/roles and parses the reply. The body must be JSON even for
  // errors, since an empty or malformed one fails the test here. That failure is not fatal: the
  // Answer still comes back, with a null body, so callers assert the status before reading
  // members.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = {},
              Caller caller = Caller::Admin, std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (caller == Caller::Admin) headers.push_back(admin_.AccessCookieHeader());
    if (caller == Caller::Reader) headers.push_back(reader_.AccessCookieHeader());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = testhttp::Do(server_->port(), method, "/api/v1/roles" + path, headers, body);
    Answer a{.status = reply.status, .raw = reply.body};
    std::error_code ec;
    a.body = boost::json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << method << " " << path << ": " << reply.body;
    return a;
  }

  // Wraps raw JSON members in the request envelope: type "role" with the attributes "name":"X"
  // gives {"data":{"type":"role","attributes":{"name":"X"}}}. Nothing is escaped, so callers pass
  // valid JSON text. The default id "-" leaves the id member out, whereas an empty string would
  // send an empty id.
  static std::string Body(const std::string& type, const std::string& attributes, const std::string& id = "-") {
    const std::string with_id = id == "-" ? "" : R"("id":")" + id + R"(",)";
    return R"({"data":{"type":")" + type + R"(",)" + with_id + R"("attributes":{)" + attributes + "}}}";
  }

  // Returns the new role's id, or an empty string after recording a failure, so a test that builds
  // paths from it should check for empty first. The optional second argument holds further JSON
  // members without a leading comma.
  std::string CreateRole(const std::string& name, const std::string& more = {}) {
    auto a = Call("POST", "/create", Body("role", R"("name":")" + name + "\"" + (more.empty() ? "" : "," + more)));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }

  std::string PermissionID(const std::string& key) { return accounts_->Permission(key).id.ToString(); }

  // Counts link rows without joining the roles table, so it also sees links whose role has been
  // deleted. Both arguments must be valid UUID text, because value() is taken from the parse
  // result unchecked.
  std::int64_t Links(const std::string& role, const std::string& permission) {
    return Count("SELECT COUNT(*) FROM `role_permissions` WHERE `role_id` = ? AND `permission_id` = ?",
                 {kernel::Id::Parse(role).value(), kernel::Id::Parse(permission).value()});
  }

  // Keeps the order of the answer, which lets the list test compare whole sort orders.
  static std::vector<std::string> Names(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.Data()) out.emplace_back(r.at("attributes").at("name").as_string());
    return out;
  }

  // A PIN action token of the admin's session for the action of key.
  std::string PINToken(const std::string& key) {
    // The new UUID makes each token distinct, so one call cannot overwrite the entry of another.
    const std::string token = "pin-token-" + kernel::uuidv7::MustNew().ToString();
    // The stored value binds the token to one user, one action and one session, joined by "|". The
    // action is derived from the permission key with the identity module's own function, so the
    // test does not repeat its spelling.
    const std::string value =
        admin_.user.id.ToString() + "|" + identity::PinActionForPermissionKey(key) + "|" + admin_.tokens.session_id;
    // The entry is filed under a key derived from the token, while the caller gets the plain token
    // to send in the header. It lives for five minutes, ample for one test.
    auto r = accounts_->Tokens()->Set(ctx_, identity::HashedTokenKey(identity::kPINActionKeyPrefix, token),
                                      identity::TokenValue(value.begin(), value.end()), std::chrono::minutes(5));
    EXPECT_TRUE(r.has_value());
    return token;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_, reader_;
  // The server is built from this router, so it is declared after it: members are destroyed in
  // reverse order and the server goes first.
  kernel::http::Router app_;
  std::unique_ptr<testhttp::TestServer> server_;
};

// The name arrives with leading blanks and a trailing JSON tab escape, so trimming has to cover
// tabs as well as spaces.
TEST_F(RolesTest, CreateTrimsStoresNoCodeAndRefusesBlankAndDuplicateNames) {
  auto a = Call("POST", "/create", Body("role_create", R"("name":"  Dispatch \t","description":" desk ")"));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.One().at("type").as_string(), "role");
  EXPECT_EQ(a.Attributes().at("name").as_string(), "Dispatch");
  EXPECT_EQ(a.Attributes().at("description").as_string(), "desk");
  EXPECT_EQ(a.Attributes().at("created_by").as_string(), admin_.user.id.ToString());
  // An absent value is left out of the attributes, not sent as null.
  EXPECT_FALSE(a.Attributes().contains("updated_by"));
  // Looking a member up by name says nothing about its position, so the raw text is searched to
  // pin created_by directly after description.
  EXPECT_NE(a.raw.find(R"("description":"desk","created_by":)"), std::string::npos) << a.raw;
  const std::string created(a.Attributes().at("created_at").as_string());
  // Twenty characters ending in Z is the length of a UTC time in whole seconds: ten for the date,
  // one for the T, eight for the time and one for the Z. A fraction or a numeric offset would
  // change it.
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created.back(), 'Z');

  // A second role made here fits the unique code column: neither has a code.
  const std::string second = CreateRole("Winch", R"("description":"")");
  ASSERT_FALSE(second.empty());
  // A unique index in MariaDB accepts any number of NULLs but only one empty string, so the code
  // must be stored as NULL for the second role to fit.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `roles` WHERE `name` IN ('Dispatch', 'Winch') AND `code` IS NULL"), 2);

  // A blank name and a missing name take different ways: "   " passes validation and is refused by
  // the create step with 400, while a body without the member gets 422. The name " dispatch "
  // collides with the stored "Dispatch" once trimmed, which shows that uniqueness ignores letter
  // case.
  struct Case {
    std::string body;
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {Body("role", R"("name":"   ")"), 400, "Create failed", "name is required", "ROLE_CREATE_FAILED", "4002514"},
      {Body("role", R"("name":" dispatch ")"), 400, "Create failed", "failed to create role", "ROLE_CREATE_FAILED",
       "4002514"},
      {Body("role", R"("description":"x")"), 422, "Validation error", "name is required", "ROLE_INVALID_PAYLOAD",
       "4222504"},
      {Body("role_update", R"("name":"X")"), 422, "Validation error", "type is oneof", "ROLE_INVALID_PAYLOAD",
       "4222504"},
      {"{", 400, "Invalid JSON", "", "ROLE_INVALID_JSON", "4002505"},
  };
  for (const auto& c : cases) {
    auto refused = Call("POST", "/create", c.body);
    ASSERT_EQ(refused.status, c.status) << c.body << " " << refused.raw;
    EXPECT_EQ(refused.Error(0, "title"), c.title) << c.body;
    // An empty detail in the table means it is not compared; the broken JSON case leaves its
    // parser message open.
    if (!c.detail.empty()) {
      EXPECT_EQ(refused.Error(0, "detail"), c.detail) << c.body;
    }
    EXPECT_EQ(refused.Error(0, "code"), c.code) << c.body;
    EXPECT_EQ(refused.Error(0, "error_code"), c.error_code) << c.body;
    // "Duplicate" is how the database's own message for a unique key violation begins. It must not
    // reach the client.
    EXPECT_EQ(refused.raw.find("Duplicate"), std::string::npos) << refused.raw;
  }
  // A missing data object reads as empty fields.
  auto empty = Call("POST", "/create", "{}");
  ASSERT_EQ(empty.status, 422);
  // Validation gathers its errors instead of stopping at the first, and the type comes before the
  // attributes. The count is asserted first because the next lines index into the list.
  ASSERT_EQ(empty.Errors().size(), 2u);
  EXPECT_EQ(empty.Error(0, "detail"), "type is required");
  EXPECT_EQ(empty.Error(1, "detail"), "name is required");
  EXPECT_EQ(empty.Error(1, "pointer"), "/data/attributes/name");
}

// Each request is meant to fail at one particular check, and the cases with two faults show which
// check comes first.
TEST_F(RolesTest, UpdateChecksInOrderAndClearsTheDescription) {
  const std::string id = CreateRole("Medic", R"("description":"crew")");
  ASSERT_FALSE(id.empty());
  // The same UUID in capitals must count as a mismatch, so the body id is compared with the path
  // as text and not as a parsed value.
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // An id of blanks counts as missing, and a null name counts as not provided, the same as a body
  // with only unknown attributes. A name of blanks does count as provided and is refused later,
  // after the role has been loaded.
  struct Case {
    std::string path_id, body;
    int status;
    std::string detail, code;
  } cases[] = {
      {"not-a-uuid", Body("role", R"("name":"X")", id), 422, "uuid is invalid UUID", "ROLE_INVALID_UUID"},
      {id, Body("role", R"("name":"X")", "  "), 422, "id is required", "ROLE_ID_REQUIRED"},
      {id, Body("role", R"("name":"X")", upper), 422, "id does not match path uuid", "ROLE_ID_MISMATCH"},
      {id, Body("role", R"("other":1)", id), 422, "at least one attribute must be provided",
       "ROLE_ATTRIBUTES_REQUIRED"},
      {id, Body("role", R"("name":null)", id), 422, "at least one attribute must be provided",
       "ROLE_ATTRIBUTES_REQUIRED"},
      // The role is loaded before the name is looked at.
      {kMissing, Body("role", R"("name":"  ")", kMissing), 404, "role not found", "ROLE_NOT_FOUND"},
      {id, Body("role", R"("name":"  ")", id), 422, "name cannot be empty", "ROLE_NAME_REQUIRED"},
      {id, Body("role_create", R"("name":"X")", id), 422, "type is oneof", "ROLE_INVALID_PAYLOAD"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", "/update/" + c.path_id, c.body);
    ASSERT_EQ(a.status, c.status) << c.body << " " << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.body;
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.body;
  }
  // The table above compares no catalogue numbers, so the one for an empty name is checked here.
  EXPECT_EQ(Call("PATCH", "/update/" + id, Body("role", R"("name":"  ")", id)).Error(0, "error_code"), "4222511");

  // An empty description is a real change, unlike an absent one. The row then holds an empty
  // string, the answer drops the member, and the name that was not sent stays as it was.
  auto cleared = Call("PATCH", "/update/" + id, Body("role_update", R"("description":"")", id));
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_FALSE(cleared.Attributes().contains("description"));
  EXPECT_EQ(cleared.Attributes().at("name").as_string(), "Medic");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `roles` WHERE `name` = 'Medic' AND `description` = ''"), 1);
  auto renamed = Call("PATCH", "/update/" + id, Body("role", R"("name":" Nurse ")", id));
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.Attributes().at("name").as_string(), "Nurse");

  // A seeded role keeps its code through an update.
  ASSERT_TRUE(identity::SeedRoles(ctx_, *pool_).has_value());
  auto pilot = accounts_->Roles()->GetRoleByName(ctx_, "pilot");
  // Two levels are tested: the outer one for the lookup having succeeded, the inner one for a role
  // having been found.
  ASSERT_TRUE(pilot && *pilot);
  const std::string pid = (*pilot)->id.ToString();
  ASSERT_EQ(Call("PATCH", "/update/" + pid, Body("role", R"("description":"flies")", pid)).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `roles` WHERE `name` = 'pilot' AND `code` = 'pilot'"), 1);
}

// Two updates of one role at the same moment, one of the name and one of
// the description: both changes stay, whichever commits first.
TEST_F(RolesTest, ConcurrentUpdatesOfNameAndDescriptionBothStay) {
  const std::string id = CreateRole("Raced");
  ASSERT_FALSE(id.empty());
  // Whether two requests really overlap differs from run to run, so the race is repeated. Each
  // round uses new values, so what an earlier round stored cannot satisfy the check.
  for (int round = 0; round < 6; ++round) {
    const std::string name = "Raced " + std::to_string(round), description = "desk " + std::to_string(round);
    // Each lambda writes its own Answer, and both are read only after AtOnce has returned.
    Answer renamed, described;
    testenv::AtOnce({[&] { renamed = Call("PATCH", "/update/" + id, Body("role", R"("name":")" + name + "\"", id)); },
                     [&] {
                       described =
                           Call("PATCH", "/update/" + id, Body("role", R"("description":")" + description + "\"", id));
                     }});
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    ASSERT_EQ(described.status, 200) << described.raw;
    // One row must hold both new values. An update that wrote back every column from an earlier
    // read would restore the old name or description and make this count 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `roles` WHERE `id` = ? AND `name` = ? AND `description` = ?",
                    {kernel::Id::Parse(id).value(), name, description}),
              1)
        << "round " << round;
  }
}

TEST_F(RolesTest, GetAndHardDeleteTheRolesRowOnly) {
  const std::string id = CreateRole("Doctor");
  const std::string permission = PermissionID("role.read");
  // The link is made before the delete so that the later count can show it outliving its role.
  ASSERT_EQ(Call("POST", "/" + id + "/permissions", Body("role_permission", R"("permission_id":")" + permission + "\""))
                .status,
            200);
  auto got = Call("GET", "/get/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Attributes().at("name").as_string(), "Doctor");
  // A HEAD reply has no body, which the call helper would report as invalid JSON, so this request
  // is sent directly.
  auto head = testhttp::Do(server_->port(), "HEAD", "/api/v1/roles/get/" + id, {admin_.AccessCookieHeader()});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  auto missing = Call("GET", std::string("/get/") + kMissing);
  ASSERT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(0, "detail"), "role not found");
  EXPECT_EQ(missing.Error(0, "error_code"), "4042501");

  // The first pass deletes the row, the second finds it gone and the third names an id that never
  // existed. All three must give the same 200, so a client can repeat a delete without harm.
  for (const std::string& target : {id, id, std::string(kMissing)}) {
    auto deleted = Call("DELETE", "/delete/" + target);
    ASSERT_EQ(deleted.status, 200) << target;
    EXPECT_EQ(deleted.One().at("type").as_string(), "role_delete");
    EXPECT_TRUE(deleted.Attributes().at("deleted").as_bool());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `roles` WHERE `name` = 'Doctor'"), 0);
  EXPECT_EQ(Links(id, permission), 1);  // the links stay
  EXPECT_EQ(Call("GET", "/get/" + id).status, 404);
  // A deleted role's links can no longer be removed here.
  EXPECT_EQ(Call("DELETE", "/" + id + "/permissions/" + permission).status, 404);
}

// The paged list and the datatable read different query parameters, so each has its own table of
// cases. Both tables rely on the exact number of roles present at that point.
TEST_F(RolesTest, ListsSortFilterPageAndDatatable) {
  for (const char* n : {"Bravo", "alpha 50x", "Charlie", "Delta 5"}) {
    CreateRole(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct created_at
  }
  // Counted and not written as 4, because the table already holds other roles when the test
  // begins.
  const std::int64_t all = Count("SELECT COUNT(*) FROM `roles`");
  auto plain = Call("GET", "/get-all");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(Names(plain).front(), "Delta 5");  // newest first
  auto desc = Call("GET", "/get-all?sort=-name");
  auto asc = Call("GET", "/get-all?sort=name");
  auto names = Names(asc);
  // Reversing one order gives the other only if no two names are equal, which the unique name
  // guarantees.
  std::reverse(names.begin(), names.end());
  EXPECT_EQ(Names(desc), names);
  // An unknown sort value is no error: the list falls back to the order it has without one. The
  // field must match exactly, so a leading blank, capitals, a column that is not sortable and a
  // lone dash all end up there.
  for (const char* refused : {"%20name", "NAME", "description", "-"}) {
    EXPECT_EQ(Names(Call("GET", std::string("/get-all?sort=") + refused)), Names(plain)) << refused;
  }
  // A size of 500 is capped at 100 and an unreadable one becomes 20. Zero and negative sizes
  // switch paging off: with size -3 even page 4 returns every row, and the meta repeats the
  // numbers as sent. A page number of 0 becomes 1.
  struct Case {
    std::string query;
    std::int64_t page_number, page_size, total;
    std::size_t rows;
  } cases[] = {
      {"page[size]=500", 1, 100, all, static_cast<std::size_t>(all)},
      {"page[size]=0", 1, 0, all, static_cast<std::size_t>(all)},
      {"page[size]=-3&page[number]=4", 4, -3, all, static_cast<std::size_t>(all)},
      {"page[size]=x", 1, 20, all, static_cast<std::size_t>(all)},
      {"page[size]=2&page[number]=0", 1, 2, all, 2},
      {"page[size]=2&page=9&limit=1", 1, 2, all, 2},  // only page[number] and page[size]
      {"filter[name]=ALPHA", 1, 20, 1, 1},
      {"filter[name]=50%25", 1, 20, 1, 1},  // "%" stays a wildcard
      {"filter[name]=lp_a", 1, 20, 1, 1},
      {"search=alpha", 1, 20, all, static_cast<std::size_t>(all)},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", "/get-all?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("page_number").as_int64(), c.page_number) << c.query;
    EXPECT_EQ(a.Meta().at("page_size").as_int64(), c.page_size) << c.query;
    EXPECT_EQ(a.Meta().at("total").as_int64(), c.total) << c.query;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
  }

  // Enough rows for the datatable's default of 20.
  for (int i = 0; i < 20; ++i) {
    // These rows go in through the repository, since only their number and names matter here and
    // not the create route.
    identity::Role r;
    r.name = "Bulk " + std::to_string(i);
    ASSERT_TRUE(accounts_->Roles()->CreateRole(ctx_, r).has_value());
  }
  // The rows follow from the data: 20 bulk roles, the 4 made above and 2 that existed before give
  // 26. The search "bulk 1" finds "Bulk 1" and "Bulk 10" to "Bulk 19", which is 11. The draw value
  // is echoed when sent and otherwise equals the page, as with page=2.
  struct DtCase {
    std::string query;
    std::int64_t draw;
    std::size_t rows;
  } dt_cases[] = {
      {"limit=0&size=0", 1, 20},
      {"page=2&limit=0&size=3", 2, 3},
      {"page=0&size=500&draw=7", 7, 26},
      {"search=bulk%201", 1, 11},
  };
  for (const auto& c : dt_cases) {
    auto a = Call("GET", "/get-all/dt?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("draw").as_int64(), c.draw) << c.query;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
    // The two counts agree even under a search, so records_total also reflects the filter and is
    // not the size of the whole table.
    EXPECT_EQ(a.Meta().at("records_total").as_int64(), a.Meta().at("records_filtered").as_int64());
  }

  // The permissions: the filter on name or key, the key sort, every attribute.
  auto permissions = Call("GET", "/permissions/get-all?filter[name]=ROLE.PERMISSION.&sort=-key&page[size]=0");
  ASSERT_EQ(permissions.status, 200) << permissions.raw;
  EXPECT_EQ(permissions.Meta().at("total").as_int64(), 4);
  ASSERT_EQ(permissions.Data().size(), 4u);
  const auto& first = permissions.Data().front().as_object();
  EXPECT_EQ(first.at("type").as_string(), "permission");
  EXPECT_EQ(first.at("attributes").at("key").as_string(), "role.permission.update");
  EXPECT_FALSE(first.at("attributes").at("requires_pin").as_bool());
  // A Boost.JSON object keeps its members in insertion order, so serializing the parsed attributes
  // again shows the order in which the server sent them.
  const std::string raw = boost::json::serialize(first.at("attributes"));
  EXPECT_LT(raw.find("\"name\""), raw.find("\"key\"")) << raw;
  EXPECT_LT(raw.find("\"key\""), raw.find("\"requires_pin\"")) << raw;
  EXPECT_LT(raw.find("\"requires_pin\""), raw.find("\"created_at\"")) << raw;
  EXPECT_LT(raw.find("\"created_at\""), raw.find("\"updated_at\"")) << raw;
}

TEST_F(RolesTest, AssignAndRemoveLinks) {
  const std::string role = CreateRole("Linker");
  const std::string p = PermissionID("role.read");
  const std::string q = PermissionID("role.delete");
  // The permission id is passed as raw JSON with its own quotes, which lets the cases send null as
  // well as strings.
  auto assign = [&](const std::string& target, const std::string& permission_id) {
    return Call("POST", "/" + target + "/permissions", Body("role_permission", R"("permission_id":)" + permission_id));
  };
  // Blanks around the UUID are accepted, and the answer carries the trimmed value.
  auto first = assign(role, "\" " + p + " \"");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.One().at("type").as_string(), "role_permission");
  EXPECT_EQ(first.Attributes().at("role_id").as_string(), role);
  EXPECT_EQ(first.Attributes().at("permission_id").as_string(), p);
  // Assigning a pair that is already linked succeeds and returns the existing link's id without
  // adding a row.
  auto again = assign(role, "\"" + p + "\"");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.One().at("id").as_string(), first.One().at("id").as_string());
  EXPECT_EQ(Links(role, p), 1);

  // An empty string and null both count as missing; only other text that does not parse is called
  // an invalid UUID.
  struct Case {
    std::string target, permission;
    int status;
    std::string detail, code;
  } cases[] = {
      {role, "\"bad\"", 422, "permission_id is invalid UUID", "ROLE_INVALID_PERMISSION_UUID"},
      {role, "\"\"", 422, "permission_id is required", "ROLE_ID_REQUIRED"},
      {role, "null", 422, "permission_id is required", "ROLE_ID_REQUIRED"},
      {kMissing, "\"" + p + "\"", 404, "role not found", "ROLE_NOT_FOUND"},
      {role, std::string("\"") + kMissing + "\"", 404, "permission not found", "ROLE_PERMISSION_NOT_FOUND"},
      {"nope", "\"" + p + "\"", 422, "uuid is invalid UUID", "ROLE_INVALID_UUID"},
  };
  for (const auto& c : cases) {
    auto a = assign(c.target, c.permission);
    ASSERT_EQ(a.status, c.status) << c.permission << " " << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.permission;
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.permission;
  }
  // The permission is valid here, so the refusal can only come from the type.
  auto typed = Call("POST", "/" + role + "/permissions", Body("role", R"("permission_id":")" + p + "\""));
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.Error(0, "detail"), "type is oneof");

  // Removing: the permission is not looked up, and an absent link is no error.
  for (const std::string& permission : {q, p, std::string(kMissing)}) {
    auto removed = Call("DELETE", "/" + role + "/permissions/" + permission);
    ASSERT_EQ(removed.status, 200) << removed.raw;
    // A removal returns an empty link id even for p, whose row did exist.
    EXPECT_EQ(removed.One().at("id").as_string(), "");
    EXPECT_EQ(removed.Attributes().at("role_id").as_string(), role);
    EXPECT_EQ(removed.Attributes().at("permission_id").as_string(), permission);
  }
  EXPECT_EQ(Links(role, p), 0);
  auto bad = Call("DELETE", "/" + role + "/permissions/nope");
  ASSERT_EQ(bad.status, 422);
  // The pointer starts with /path because the bad value came from the URL; errors in the body
  // point below /data.
  EXPECT_EQ(bad.Error(0, "pointer"), "/path/permission_uuid");
  EXPECT_EQ(bad.Error(0, "code"), "ROLE_INVALID_PERMISSION_UUID");
  // The role is still looked up on removal, although the permission is not.
  EXPECT_EQ(Call("DELETE", "/" + std::string(kMissing) + "/permissions/" + p).status, 404);
}

TEST_F(RolesTest, TwoConcurrentAssignsOfOnePairStoreOneLink) {
  const std::string role = CreateRole("Racers");
  const std::string p = PermissionID("role.update");
  // Both requests may find no link and try to insert one. The one that comes second must answer
  // with the row of the first, hence 200 twice with the same link id.
  const auto answers = testenv::AtOnce(2, [&](int) {
    return Call("POST", "/" + role + "/permissions", Body("role_permission", R"("permission_id":")" + p + "\""));
  });
  for (const auto& a : answers) ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(answers[0].One().at("id").as_string(), answers[1].One().at("id").as_string());
  EXPECT_EQ(Links(role, p), 1);
}

TEST_F(RolesTest, BulkLinksWalkTheItemsInOrderAndStopAtTheFirstFailure) {
  const std::string role = CreateRole("Bulky");
  const std::string p = PermissionID("role.read");
  const std::string q = PermissionID("role.create");
  // The type is derived from the action: in "assign-bulk" the dash is at position 6, which gives
  // "role_assign_permission_bulk". An empty target means the role of this test.
  auto bulk = [&](const std::string& action, const std::string& ids, const std::string& target = {}) {
    return Call("POST", "/" + (target.empty() ? role : target) + "/permissions/" + action,
                Body("role_" + action.substr(0, action.find('-')) + "_permission_bulk", R"("permission_ids":)" + ids));
  };
  // The second item repeats the first with blanks around it and passes; the third stops the walk,
  // so the pointer ends in 2. A refused item does not undo the ones before it, and p stays linked.
  auto partial = bulk("assign-bulk", "[\"" + p + "\",\" " + p + " \",\"bad\"]");
  ASSERT_EQ(partial.status, 422) << partial.raw;
  EXPECT_EQ(partial.Error(0, "detail"), "permission_id is invalid UUID");
  EXPECT_EQ(partial.Error(0, "pointer"), "/data/attributes/permission_ids/2");
  EXPECT_EQ(Links(role, p), 1);

  // An error of the list as a whole points at permission_ids, an error of one item at its
  // zero-based index. Null counts as missing, an empty list as present but empty.
  struct Case {
    std::string action, ids;
    int status;
    std::string detail, pointer;
  } cases[] = {
      {"assign-bulk", "[]", 422, "permission_ids must not be empty", "/data/attributes/permission_ids"},
      {"assign-bulk", "null", 422, "permission_ids is required", "/data/attributes/permission_ids"},
      {"assign-bulk", "[\"" + q + "\",\"  \"]", 422, "permission_id cannot be empty",
       "/data/attributes/permission_ids/1"},
      {"assign-bulk", std::string("[\"") + kMissing + "\"]", 404, "permission not found",
       "/data/attributes/permission_ids/0"},
      {"remove-bulk", "[\"x\"]", 422, "permission_id is invalid UUID", "/data/attributes/permission_ids/0"},
  };
  for (const auto& c : cases) {
    auto a = bulk(c.action, c.ids);
    ASSERT_EQ(a.status, c.status) << c.ids << " " << a.raw;
    ASSERT_EQ(a.Errors().size(), 1u);
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.ids;
    EXPECT_EQ(a.Error(0, "pointer"), c.pointer) << c.ids;
  }
  EXPECT_EQ(Links(role, q), 1);  // assigned before the blank item
  EXPECT_EQ(bulk("assign-bulk", "[\"" + p + "\"]", kMissing).status, 404);

  // Both permissions are linked already from the steps above. Three items give two results because
  // the repeated q is reported once, in the place where it first appeared.
  auto assigned = bulk("assign-bulk", "[\"" + q + "\",\"" + p + "\",\"" + q + "\"]");
  ASSERT_EQ(assigned.status, 200) << assigned.raw;
  // A bulk answer is a plain list without the paging meta of the list routes.
  EXPECT_FALSE(assigned.body.as_object().contains("meta"));
  ASSERT_EQ(assigned.Data().size(), 2u);
  EXPECT_EQ(assigned.Data()[0].at("attributes").at("permission_id").as_string(), q);
  EXPECT_FALSE(assigned.Data()[0].at("id").as_string().empty());

  // As with the single removal, an id that was never linked is no failure and still gets its own
  // entry in the answer.
  auto removed = bulk("remove-bulk", "[\"" + p + "\",\"" + std::string(kMissing) + "\"]");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  ASSERT_EQ(removed.Data().size(), 2u);
  EXPECT_EQ(removed.Data()[1].at("id").as_string(), "");
  EXPECT_EQ(Links(role, p), 0);
  EXPECT_EQ(Links(role, q), 1);
}

// A statement failing in the middle of a bulk walk undoes the whole walk:
// the failure is answered, and the items before it are not left assigned.
TEST_F(RolesTest, AFailedStatementUndoesTheWholeBulkWalk) {
  const std::string role = CreateRole("Half done");
  const std::string p = PermissionID("role.read");
  const std::string q = PermissionID("role.create");
  // UNHEX takes bare hex digits, so the dashes are removed. The column is compared with the
  // resulting 16 bytes.
  std::string hex = q;
  std::erase(hex, '-');
  // The trigger refuses only q. The insert of p before it therefore succeeds within the walk,
  // which gives the rollback something to undo.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "CREATE TRIGGER `refuse_q` BEFORE INSERT ON `role_permissions` FOR EACH ROW "
                         "BEGIN IF NEW.`permission_id` = UNHEX('" +
                             hex +
                             "') THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused in the test'; "
                             "END IF; END")
                  .has_value());
  auto a = Call("POST", "/" + role + "/permissions/assign-bulk",
                Body("role_assign_permission_bulk", R"("permission_ids":[")" + p + R"(",")" + q + R"("])"));
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Error(0, "title"), "Assign failed");
  // The database's own message must stay out of the answer; the client sees only the general
  // failure.
  EXPECT_EQ(a.raw.find("refused in the test"), std::string::npos);
  // A count of 1 here would mean that p had been committed on its own. This differs from an item
  // refused by validation, which keeps the earlier links.
  EXPECT_EQ(Links(role, p), 0);
  EXPECT_EQ(Links(role, q), 0);
  // The trigger belongs to the table and not to this test's connection, so it would go on refusing
  // q if it were left in place.
  ASSERT_TRUE(pool_->Exec(ctx_, "DROP TRIGGER `refuse_q`").has_value());
}

TEST_F(RolesTest, RequiresPinSwitchesThePINGuardAndSurvivesASeed) {
  const std::string role = CreateRole("Guarded");
  // Holds the permission's id for use in paths, not its key text. The permission is role.update
  // because that is the one guarding the rename route used below.
  const std::string key = PermissionID("role.update");
  auto set = [&](const std::string& body) { return Call("PATCH", "/permissions/" + key, body); };

  // An empty pointer means that it is not compared. The mismatch case uses the role's id in the
  // body, a valid UUID that differs from the one in the path.
  struct Case {
    std::string path_id, body;
    int status;
    std::string detail, pointer, code;
  } cases[] = {
      {"nope", Body("permission", R"("requires_pin":true)", key), 422, "permission_uuid is invalid UUID",
       "/path/permission_uuid", "ROLE_INVALID_PERMISSION_UUID"},
      {key, Body("permission", "", key), 422, "requires_pin is required", "/data/attributes/requires_pin",
       "ROLE_PERMISSION_REQUIRES_PIN_REQUIRED"},
      {key, Body("permission", R"("requires_pin":null)", key), 422, "requires_pin is required",
       "/data/attributes/requires_pin", "ROLE_PERMISSION_REQUIRES_PIN_REQUIRED"},
      {key, Body("permission_update", R"("requires_pin":true)", role), 422, "id does not match path permission_uuid",
       "/data/id", "ROLE_ID_MISMATCH"},
      {kMissing, Body("permission", R"("requires_pin":true)", kMissing), 404, "permission not found", "",
       "ROLE_PERMISSION_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", "/permissions/" + c.path_id, c.body);
    ASSERT_EQ(a.status, c.status) << c.body << " " << a.raw;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.body;
    if (!c.pointer.empty()) {
      EXPECT_EQ(a.Error(0, "pointer"), c.pointer) << c.body;
    }
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.body;
  }
  EXPECT_EQ(set(Body("permission", "", key)).Error(0, "error_code"), "4222522");

  // The same rename is sent each time, so only the PIN switch and the token can change the
  // outcome. Renaming to the name the role already has must also succeed.
  const std::string rename = Body("role", R"("name":"Guarded 2")", role);
  // The body also tries to change the name and the key, which must be ignored.
  auto on = set(Body("permission_update", R"("requires_pin":true,"name":"renamed","key":"x.y")", key));
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.One().at("type").as_string(), "permission");
  EXPECT_TRUE(on.Attributes().at("requires_pin").as_bool());
  EXPECT_EQ(on.Attributes().at("key").as_string(), "role.update");  // only requires_pin changes
  auto held = Call("PATCH", "/update/" + role, rename);
  // The guard answers 202 with an error body: the request is understood but not carried out until
  // a PIN has been verified.
  ASSERT_EQ(held.status, 202) << held.raw;
  EXPECT_EQ(held.Error(0, "code"), "PIN_VERIFICATION_REQUIRED");
  EXPECT_EQ(held.Error(0, "error_code"), "2020206");
  // The token is made for the action of role.update by the same admin and session that send the
  // request, so all three parts of its stored value fit.
  auto passed = Call("PATCH", "/update/" + role, rename, Caller::Admin,
                     {{std::string(identity::kPINVerificationTokenHeader), PINToken("role.update")}});
  EXPECT_EQ(passed.status, 200) << passed.raw;

  // A restart's seeding keeps the value.
  ASSERT_TRUE(identity::SeedPermissions(ctx_, *pool_).has_value());
  // Seeding may add missing permissions but must not reset the switch on an existing row, or each
  // restart would turn the PIN off again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `permissions` WHERE `key` = 'role.update' AND `requires_pin` = 1"), 1);
  // This request has no token and is held again, so the earlier verified one opened nothing beyond
  // itself.
  EXPECT_EQ(Call("PATCH", "/update/" + role, rename).status, 202);

  ASSERT_EQ(set(Body("permission", R"("requires_pin":false)", key)).status, 200);
  EXPECT_EQ(Call("PATCH", "/update/" + role, rename).status, 200);
}

TEST_F(RolesTest, EveryRouteIsGuardedDocumentedAndItsKeySeeded) {
  // No such role or permission needs to exist: the guards answer before a handler could look it
  // up.
  const std::string id = "0190a5b2-0000-7000-8000-0000000000aa";
  // method, path, path as documented, in the order of registration
  const std::vector<std::array<std::string, 3>> routes = {
      {"POST", "/create", "/create"},
      {"GET", "/get-all", "/get-all"},
      {"GET", "/permissions/get-all", "/permissions/get-all"},
      {"GET", "/get-all/dt", "/get-all/dt"},
      {"GET", "/get/" + id, "/get/{uuid}"},
      {"PATCH", "/update/" + id, "/update/{uuid}"},
      {"PATCH", "/permissions/" + id, "/permissions/{permission_uuid}"},
      {"DELETE", "/delete/" + id, "/delete/{uuid}"},
      {"POST", "/" + id + "/permissions", "/{uuid}/permissions"},
      {"DELETE", "/" + id + "/permissions/" + id, "/{uuid}/permissions/{permission_uuid}"},
      {"POST", "/" + id + "/permissions/assign-bulk", "/{uuid}/permissions/assign-bulk"},
      {"POST", "/" + id + "/permissions/remove-bulk", "/{uuid}/permissions/remove-bulk"},
  };
  // The body "{}" is no valid input for the writing routes, so getting 401 and 403 instead of 422
  // shows that the guards run before validation.
  for (const auto& [method, path, documented] : routes) {
    auto anonymous = Call(method, path, "{}", Caller::Anonymous);
    EXPECT_EQ(anonymous.status, 401) << method << path;
    EXPECT_EQ(anonymous.Error(0, "code"), "TOKEN_INVALID");
    auto reader = Call(method, path, "{}", Caller::Reader);
    EXPECT_EQ(reader.status, 403) << method << path;
    EXPECT_EQ(reader.Error(0, "code"), "FORBIDDEN_ACCESS");
  }
  std::vector<std::string> registered;
  for (const auto& r : app_.Routes()) {
    // HEAD entries are left out because the table above lists only the methods written for the
    // API.
    if (r.pattern.starts_with("/api/v1/roles") && r.method != "HEAD") registered.push_back(r.method + " " + r.pattern);
  }
  // Equal sizes make a newly added route fail here until it is listed, and they keep the indexing
  // in the loop below within bounds.
  ASSERT_EQ(registered.size(), routes.size());
  std::error_code ec;
  auto doc = boost::json::parse(core::routes::SwaggerDocument(app_), ec);
  ASSERT_FALSE(ec);
  const auto& paths = doc.at("paths").as_object();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& [method, path, documented] = routes[i];
    // Only the method is compared by position. The path is checked through the generated document,
    // where the parameters stand in braces.
    EXPECT_EQ(registered[i].substr(0, registered[i].find(' ')), method) << i;
    const std::string full = "/api/v1/roles" + documented;
    ASSERT_TRUE(paths.contains(full)) << full;
    // OpenAPI names the operations of a path in lower case, so "POST" has to be looked up as
    // "post".
    std::string lower = method;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(paths.at(full).as_object().contains(lower)) << method << " " << full;
  }

  // A key that a route asks for but that has no row here could not be found by PermissionID
  // either, so the keys are compared with the seeded table itself.
  auto rows = pool_->Query(ctx_, "SELECT `key` FROM `permissions`");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> seeded;
  for (const auto& row : *rows) seeded.push_back(row.Get<std::string>(0));
  const auto keys = access_admin::RolePermissionKeys();
  // Twelve routes share eight keys, so some routes are guarded by the same one.
  EXPECT_EQ(keys.size(), 8u);
  for (const auto& key : keys) EXPECT_NE(std::find(seeded.begin(), seeded.end(), key), seeded.end()) << key;
}

}  // namespace
