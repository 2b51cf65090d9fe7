// The audit log listing over HTTP through the real route table, the identity
// guards and the audit middleware, against MariaDB: the reusable PIN guard,
// the filter checks, the filters, sort and paging, and the resource.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "access/audit_logs.hpp"
#include "core/audit/audit_middleware.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_routes.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "identity/sessions/client_ip.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace {

namespace json = boost::json;

constexpr const char* kPIN = "246810";

// One answer of the listing. body is parsed for GET only and stays null for HEAD, where just
// status and raw are usable. The accessors use at(), which throws when the member is missing.
struct Listing {
  int status = 0;
  json::value body;
  std::string raw;

  const json::array& Data() const { return body.at("data").as_array(); }
  const json::object& Meta() const { return body.at("meta").as_object(); }
  const json::object& Error() const { return body.at("errors").at(0).as_object(); }
  // The attribute key of every entry, in order.
  std::vector<std::string> Column(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& d : Data()) {
      const auto& a = d.at("attributes").as_object();
      const auto* v = a.if_contains(key);
      out.push_back(!v ? "<none>" : v->is_string() ? std::string(v->as_string()) : json::serialize(*v));
    }
    return out;
  }
};

// Serves the real routes for two accounts: the admin holds the role permissions and audit.read,
// the clerk only role.read. Cases put rows in with Insert or through the role routes and read them
// back with List; after a request through the API, WaitForRows has to come before a check on its
// entry.
class AuditLogsTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    // An ASSERT that fails inside a called helper leaves only that helper, so the flag is tested
    // here; without it the setup would go on without a usable pool or tables.
    if (HasFatalFailure()) return;
    testauth::MigrateIdentityTables(*pool_);
    if (HasFatalFailure()) return;
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    std::vector<std::string> keys = access_admin::RolePermissionKeys();
    keys.emplace_back("audit.read");
    admin_ = accounts_->SignIn("admin@example.test", keys);
    accounts_->Permission("audit.read", true);
    clerk_ = accounts_->SignIn("clerk@example.test", {"role.read"});
    identity::AuthService* auth = accounts_->Service();
    ASSERT_TRUE(auth->SetSecurityPIN(ctx_, admin_.user.id, kPIN).has_value());

    audit_ = core::audit::NewAuditLogService(std::make_shared<core::audit::AuditRepository>(pool_),
                                             {.ip_sealer = identity::NewAuditIPSealer("audit-ip-key")});
    core::routes::RouteDependencies deps;
    deps.audit_middleware = core::audit::AuditMiddleware(audit_);
    const std::shared_ptr<identity::AuthService>& svc = accounts_->ServicePtr();
    deps.route_files[core::routes::RouteSlot::Auth].push_back([svc](kernel::http::Router& v1) {
      identity::registerAuthRoutes(v1, identity::NewAuthHandler(svc), svc.get(), nullptr);
    });
    // The role and audit guards hold the plain auth pointer, not a share of it, so accounts_ has
    // to live as long as the server does.
    deps.route_files[core::routes::RouteSlot::Role].push_back(access_admin::RoleRouteFile(
        {pool_,
         {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }}}));
    deps.route_files[core::routes::RouteSlot::Audit].push_back(
        access_admin::AuditRouteFile({.service = audit_, .auth = auth}));
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);

    // The token's own request is audited too; the cases start from an empty
    // log.
    token_ = Token();
    // The middleware stores entries in the background, so the row may not be there when the
    // response is. Deleting without the wait could let it land afterwards and add one to the
    // totals of a case.
    WaitForRows(1);
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM audit_logs").has_value());
  }

  // The server goes first so that no request can hand an entry to the audit service while it
  // stops, and both go before the base class tears the database down. After an early return from
  // SetUp audit_ is null, hence the test.
  void TearDown() override {
    server_.reset();
    if (audit_) audit_->Stop();
    testenv::DatabaseTest::TearDown();
  }

  // A PIN action token for "audit.read", as the front end gets it.
  std::string Token() {
    const std::string body = R"({"data":{"type":"auth_pin_verify","attributes":{"pin":")" + std::string(kPIN) +
                             R"(","action":")" + identity::PinActionForPermissionKey("audit.read") + R"("}}})";
    auto r = testhttp::Do(server_->port(), "POST", "/api/v1/auth/pin/verify",
                          {admin_.CookieHeader(), {"Content-Type", "application/vnd.api+json"}}, body);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The empty string
    // returned on failure makes List send no token header.
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return std::string(json::parse(r.body).at("data").at("attributes").at("action_token").as_string());
  }

  Listing List(const std::string& query, std::string token = "-", const testauth::SignedIn* who = nullptr,
               std::string_view method = "GET") {
    // A default argument cannot name a member, so "-" stands for the shared token_. An empty
    // string is different: it sends no token header, which is how the guard case gets the answer
    // for a missing token.
    if (token == "-") token = token_;
    std::vector<std::pair<std::string, std::string>> headers = {(who ? *who : admin_).AccessCookieHeader()};
    if (!token.empty()) headers.emplace_back(std::string(identity::kPINVerificationTokenHeader), token);
    auto r = testhttp::Do(server_->port(), method, "/api/v1/audit-logs/get-all" + query, headers, "");
    Listing out{.status = r.status, .raw = r.body};
    // A HEAD answer has no body to parse. For GET the error code overload turns a malformed body
    // into a test failure that shows the query and the raw text, instead of an exception.
    if (method == "GET") {
      std::error_code ec;
      out.body = json::parse(r.body, ec);
      EXPECT_FALSE(ec) << query << ": " << r.body;
    }
    return out;
  }

  // One entry written directly, created `age` seconds before a fixed hour
  // (so that the default order is known), with a module that may be blank.
  void Insert(std::string_view method, std::string_view module, std::string_view action, std::string_view path,
              bool success = true, int age = 0, std::string_view message = "HTTP 200",
              std::optional<std::string> metadata = std::nullopt) {
    // The fixed hour is 2026-03-01 12:00:00 UTC, so age 1 gives 11:59:59 and age 3 gives 11:59:57.
    // The listing's default order is newest first: smaller ages come out earlier.
    const auto at =
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12) - std::chrono::seconds(age);
    auto r = pool_->Exec(ctx_,
                         "INSERT INTO audit_logs (id, request_id, layer, module, action, method, path, status_code, "
                         "success, message, metadata, created_at) VALUES (?, '', 'api', ?, ?, ?, ?, 200, ?, ?, ?, ?)",
                         {kernel::uuidv7::MustNew(), std::string(module), std::string(action), std::string(method),
                          std::string(path), success, std::string(message), metadata,
                          std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Waits for the middleware's writers to store n rows.
  void WaitForRows(std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks again every 5 ms and gives up after 10 s. More than n rows also pass, so n has to
    // count the rows already seeded as well as the awaited one.
    while (std::chrono::steady_clock::now() < deadline && Count("SELECT COUNT(*) FROM audit_logs") < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(Count("SELECT COUNT(*) FROM audit_logs"), n);
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn admin_;
  testauth::SignedIn clerk_;
  std::string token_;
  std::shared_ptr<core::audit::AuditLogService> audit_;
  kernel::http::Router app_;
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(AuditLogsTest, GuardValidatesThePINTokenWithoutConsumingIt) {
  auto none = List("", "");
  EXPECT_EQ(none.status, 202) << none.raw;
  EXPECT_EQ(none.Error().at("code").as_string(), "PIN_VERIFICATION_REQUIRED") << none.raw;

  const std::string token = Token();
  EXPECT_EQ(List("", token).status, 200);
  EXPECT_EQ(List("?page[number]=2", token).status, 200) << "the same token serves the next page";
  auto head = List("", token, nullptr, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.raw.empty());

  // The clerk sends a token that has just been accepted for the admin. The 403, where a missing
  // token gives 202, shows that the lack of audit.read is what decides.
  EXPECT_EQ(List("", token, &clerk_).status, 403) << "the permission is checked before the token";
}

TEST_F(AuditLogsTest, FiltersAndSortAreCheckedInOrderFirstRefusalOnly) {
  struct Case {
    std::string query;
    std::string detail;  // empty: accepted
    std::string pointer;
  };
  // The checks run method, module, action, sort, so a query with two bad filters is refused for
  // the earlier check wherever it stands in the text: "?sort=path&action=fly" names the action.
  // Lists are split at commas and trimmed: "post,%20Get%20" passes post and is refused for "Get".
  // An empty filter[method] gives way to the plain method. One leading minus is allowed in a sort,
  // a second is not.
  const std::vector<Case> cases = {
      {"?method=GET", "invalid method filter: GET", "/query/method"},
      {"?filter[method]=post,%20Get%20", "invalid method filter: Get", "/query/method"},
      {"?filter[method]=&method=HEAD", "invalid method filter: HEAD", "/query/method"},
      {"?module=nope&method=GET", "invalid method filter: GET", "/query/method"},
      {"?module=role,nope", "invalid module filter: nope", "/query/module"},
      {"?action=fly&module=nope", "invalid module filter: nope", "/query/module"},
      {"?action=fly", "invalid action filter: fly", "/query/action"},
      {"?sort=path&action=fly", "invalid action filter: fly", "/query/action"},
      {"?sort=path", "invalid sort: path", "/query/sort"},
      {"?sort=--success", "invalid sort: --success", "/query/sort"},
      {"?method=ALL&module=*&action=list&sort=%20-success%20", "", ""},
      {"?method=update,Delete&module=Base_HEMS,unknown&action=EXPORT,all&sort=status_code", "", ""},
      {"?method=,,&sort=%20%20", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = List(c.query);
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 200) << r.raw;
      continue;
    }
    ASSERT_EQ(r.status, 422) << r.raw;
    ASSERT_EQ(r.body.at("errors").as_array().size(), 1u);
    const auto& e = r.Error();
    EXPECT_EQ(e.at("title").as_string(), "Validation error");
    EXPECT_EQ(e.at("code").as_string(), "VALIDATION_ERROR");
    EXPECT_EQ(e.at("error_code").as_string(), "4220003");
    EXPECT_EQ(e.at("detail").as_string(), c.detail);
    EXPECT_EQ(e.at("source").at("pointer").as_string(), c.pointer);
  }
}

TEST_F(AuditLogsTest, MethodModuleAndActionFilters) {
  // The ages 1 to 6 fix the order of the lists expected below. The GET row is there to be left
  // out, and the DELETE row without a module to be found through its path.
  Insert("PUT", "flight", "update", "/api/v1/flights/update/x", true, 1);
  Insert("PATCH", "flight", "update", "/api/v1/flights/update/y", true, 2);
  Insert("POST", "flight", "create", "/api/v1/flights/create", true, 3);
  Insert("GET", "flight", "get", "/api/v1/flights/get/x", true, 4);
  Insert("DELETE", "", "delete", "/api/v1/roles/delete/x", true, 5);
  Insert("DELETE", "user", "delete", "/api/v1/users/delete/x", true, 6);

  EXPECT_EQ(List("?method=UPDATE").Column("method"), (std::vector<std::string>{"PUT", "PATCH"}));
  EXPECT_EQ(List("?method=ALL&module=flight").Column("method"), (std::vector<std::string>{"PUT", "PATCH", "POST"}))
      << "reads never show";
  EXPECT_EQ(List("?action=list&module=flight").Column("action"),
            (std::vector<std::string>{"update", "update", "create"}))
      << "list widens to the three mutations";

  // A role created through the API and an old entry without a module under
  // the role routes.
  auto created = testhttp::Do(server_->port(), "POST", "/api/v1/roles/create",
                              {admin_.AccessCookieHeader(), {"Content-Type", "application/json"}},
                              R"({"data":{"type":"role","attributes":{"name":"Dispatcher","code":"dispatcher"}}})");
  ASSERT_EQ(created.status, 201) << created.body;
  WaitForRows(7);  // the six above and the create
  auto roles = List("?module=role");
  // The role filter finds the row with the blank module by its path, and the module column is
  // filled in for it too. The created role comes first, so its entry has to be dated later than
  // the fixed hour of the seeded rows.
  EXPECT_EQ(roles.Column("path"), (std::vector<std::string>{"/api/v1/roles/create", "/api/v1/roles/delete/x"}));
  EXPECT_EQ(roles.Column("module"), (std::vector<std::string>{"role", "role"}));
  EXPECT_EQ(List("?module=role,all").Meta().at("total").as_int64(), List("").Meta().at("total").as_int64());
}

TEST_F(AuditLogsTest, BlankModulesAreInferredFromThePath) {
  Insert("POST", "", "create", "/api/v1/public/branding/x", true, 1);
  Insert("POST", "", "create", "/api/v1/hems-operation/create", true, 2);
  Insert("POST", " ", "create", " /API/V1/Bases/create/ ", true, 3);
  Insert("POST", "", "create", "/api/v2/bases/create", true, 4);
  // Insert stores the module as given, so the names come from the listing. The third row has a
  // module of one blank and a path with blanks, capitals and a closing slash, and still gives
  // base. The fourth is under v2 instead of v1 and gives unknown.
  EXPECT_EQ(List("").Column("module"), (std::vector<std::string>{"branding", "unknown", "base", "unknown"}));

  // These cases fix the edges: a prefix with nothing behind it, a path without its leading slash,
  // a plural segment with hyphens (health-insurance-companies gives health_insurance_company), and
  // a prefix with its segments swapped, which is no match.
  struct Case {
    const char* path;
    const char* module;
  } cases[] = {{"", "unknown"},
               {"/api/v1", "unknown"},
               {"/api/v1/", "unknown"},
               {"api/v1/health-insurance-companies", "health_insurance_company"},
               {"/api/v1/master-settings/update/1", "master_setting"},
               {"/api/v1/audit-logs/get-all", "audit_log"},
               {"/api/v1/fleet-status/x", "unknown"},
               {"/api/v1/takeovers/create", "unknown"},
               {"/v1/api/bases", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(access_admin::InferAuditModuleFromPath(c.path), c.module) << c.path;
}

TEST_F(AuditLogsTest, ActionFilterIsAlsoTheSearchText) {
  Insert("POST", "flight", "create", "/api/v1/flights/create", true, 1, "bulk create,update");
  Insert("POST", "flight", "create", "/api/v1/flights/create", true, 2, "HTTP 201");
  Insert("PUT", "flight", "update", "/api/v1/flights/update/1", true, 3, "HTTP 200");
  // All three rows pass the action filter, but the bracketed form is also searched for as one
  // text. Only the first row's message holds "create,update", so one of the three is left.
  auto r = List("?filter[action]=create,update");
  EXPECT_EQ(r.Column("message"), (std::vector<std::string>{"bulk create,update"}));
  EXPECT_EQ(List("?action=create,update").Meta().at("total").as_int64(), 3) << "the plain name is no search";
  // The seeded layer is "api", so an exact match on bulk would find 0 rows; the 1 comes from the
  // text of the first message.
  EXPECT_EQ(List("?filter[layer]=bulk").Meta().at("total").as_int64(), 1) << "the layer filter searches";
  EXPECT_EQ(List("?filter[search]=HTTP&filter[action]=update").Meta().at("total").as_int64(), 1);
}

TEST_F(AuditLogsTest, SortAndPaging) {
  Insert("POST", "flight", "create", "/api/v1/flights/create", true, 1);
  Insert("POST", "flight", "create", "/api/v1/flights/create", false, 2);
  Insert("POST", "flight", "create", "/api/v1/flights/create", true, 3);
  // Of the three rows the middle one failed, so its place at the front or the back comes from the
  // sort and not from the default order by time.
  EXPECT_EQ(List("?sort=success").Column("success").front(), "false");
  EXPECT_EQ(List("?sort=-success").Column("success").front(), "true");
  EXPECT_EQ(List("?sort=-success").Column("success").back(), "false");

  // 202 rows are two more than the largest page, so the cut to 200 shows in the data while the
  // total still says 202. A module of their own keeps the three flight rows out of the counts.
  for (int i = 0; i < 202; ++i) Insert("POST", "opc", "create", "/api/v1/opc/create", true, 10 + i);
  auto big = List("?module=opc&page[size]=500");
  EXPECT_EQ(big.Data().size(), 200u);
  EXPECT_EQ(big.Meta().at("page_size").as_int64(), 200);
  EXPECT_EQ(big.Meta().at("total").as_int64(), 202);

  // A size of 0 pages by the default 20, and the meta says so.
  auto first = List("?module=opc&page[size]=0");
  auto second = List("?module=opc&page[size]=0&page[number]=2");
  EXPECT_EQ(first.Meta().at("page_size").as_int64(), 20);
  EXPECT_EQ(second.Meta().at("page_size").as_int64(), 20);
  EXPECT_EQ(second.Meta().at("page_number").as_int64(), 2);
  ASSERT_EQ(second.Data().size(), 20u);
  // With 20 to a page, page 2 starts at the 21st row. Had the offset been worked out from the 0
  // that was asked for, both pages would start at the same entry.
  EXPECT_NE(first.Data().at(0).at("id"), second.Data().at(0).at("id"));
  auto bad = List("?module=opc&page[number]=-3&page[size]=abc");
  EXPECT_EQ(bad.Meta().at("page_number").as_int64(), 1);
  EXPECT_EQ(bad.Meta().at("page_size").as_int64(), 20);
}

TEST_F(AuditLogsTest, ResourceAttributes) {
  // The metadata and actor columns of an older schema, which hold values the
  // current one refuses.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "ALTER TABLE audit_logs MODIFY actor_user_id varbinary(16) NULL, "
                         "MODIFY metadata longtext NULL")
                  .has_value());
  // Valid JSON, broken JSON and JSON's null, one each. The ages 1 to 3 put them at the indexes 0
  // to 2 of the answer, and the message lets the update below pick the second row.
  Insert("POST", "opc", "create", "/api/v1/opc/create", true, 1, "first", R"({"a":1})");
  Insert("POST", "opc", "create", "/api/v1/opc/create", true, 2, "second", "x{");
  Insert("POST", "opc", "create", "/api/v1/opc/create", true, 3, "", "null");
  ASSERT_TRUE(
      pool_->Exec(ctx_, "UPDATE audit_logs SET actor_user_id = 'eightbyt' WHERE message = 'second'").has_value());

  auto r = List("?module=opc");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.Data().size(), 3u);
  const auto& first = r.Data().at(0).at("attributes").as_object();
  EXPECT_EQ(first.at("metadata"), (json::value{{"a", 1}}));
  EXPECT_EQ(first.at("created_at").as_string(), "2026-03-01T11:59:59Z");
  const auto& second = r.Data().at(1).at("attributes").as_object();
  EXPECT_FALSE(second.contains("metadata")) << "not JSON";
  EXPECT_FALSE(second.contains("actor_user_id")) << "not 16 bytes";
  const auto& third = r.Data().at(2).at("attributes").as_object();
  EXPECT_FALSE(third.contains("metadata")) << "null";
  EXPECT_FALSE(third.contains("message")) << "empty";
  // Insert writes an empty request_id and names no ip column, so both are left out rather than
  // shown as empty or null.
  EXPECT_FALSE(third.contains("request_id"));
  EXPECT_FALSE(third.contains("ip"));

  // An entry written by the middleware: the actor id, the address opened.
  auto created =
      testhttp::Do(server_->port(), "POST", "/api/v1/roles/create",
                   {admin_.AccessCookieHeader(), {"Content-Type", "application/json"}, {"User-Agent", "crew-app/1.0"}},
                   R"({"data":{"type":"role","attributes":{"name":"Dispatcher","code":"dispatcher"}}})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Three seeded rows and the created role. Without the wait the update below could run before the
  // entry is stored and change nothing.
  WaitForRows(4);
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE audit_logs SET request_id = ' req-1 ' WHERE path = '/api/v1/roles/create'")
                  .has_value());
  auto stored = pool_->QueryOne(ctx_, "SELECT ip FROM audit_logs WHERE path = '/api/v1/roles/create'");
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->Get<std::string>(0), "127.0.0.1") << "stored sealed";
  auto roles = List("?module=role");
  ASSERT_EQ(roles.Data().size(), 1u) << roles.raw;
  const auto& entry = roles.Data().at(0).as_object();
  EXPECT_EQ(entry.at("type").as_string(), "audit_log");
  const auto& a = entry.at("attributes").as_object();
  EXPECT_EQ(a.at("ip").as_string(), "127.0.0.1");
  EXPECT_EQ(a.at("request_id").as_string(), "req-1");
  EXPECT_EQ(a.at("user_agent").as_string(), "crew-app/1.0");
  EXPECT_EQ(a.at("actor_user_id").as_string(), admin_.user.id.ToString());
  EXPECT_EQ(a.at("status_code").as_int64(), 201);
  EXPECT_TRUE(
      std::regex_match(std::string(a.at("created_at").as_string()), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // A boost::json object keeps its members in the order of the text, so this compares the order of
  // the attributes as well as their presence. The middleware's entry serves here because the
  // seeded rows lack some of them.
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "actor_user_id", "layer", "module", "action", "method",
                                            "path", "status_code", "success", "ip", "user_agent", "message", "metadata",
                                            "created_at"}));
}

TEST_F(AuditLogsTest, ServiceFailuresAnswerListFailed) {
  // A route whose audit service is missing.
  kernel::http::Router app;
  core::routes::RouteDependencies deps;
  deps.route_files[core::routes::RouteSlot::Audit].push_back(
      access_admin::AuditRouteFile({.service = nullptr, .auth = accounts_->Service()}));
  core::routes::RegisterRoutes(app, deps);
  testhttp::TestServer server(app);
  // Token() asks the fixture's server for the token; this server accepts it because both use the
  // same AuthService. Without one the guard would answer first and the missing service would not
  // be reached.
  auto r =
      testhttp::Do(server.port(), "GET", "/api/v1/audit-logs/get-all",
                   {admin_.AccessCookieHeader(), {std::string(identity::kPINVerificationTokenHeader), Token()}}, "");
  ASSERT_EQ(r.status, 400) << r.body;
  const auto e = json::parse(r.body).at("errors").at(0).as_object();
  EXPECT_EQ(e.at("title").as_string(), "List failed");
  EXPECT_EQ(e.at("detail").as_string(), "audit service not configured");
  EXPECT_EQ(e.at("code").as_string(), "INVALID_REQUEST");
  EXPECT_EQ(e.at("error_code").as_string(), "4000001");

  // A database failure: the generic text, never the driver's.
  ASSERT_TRUE(pool_->Exec(ctx_, "DROP TABLE audit_logs").has_value());
  auto failed = List("");
  ASSERT_EQ(failed.status, 400) << failed.raw;
  EXPECT_EQ(failed.Error().at("title").as_string(), "List failed");
  // MariaDB's error for a missing table names the table. The route is spelled with a hyphen, so
  // finding audit_logs in the answer would point to that error's text.
  EXPECT_EQ(failed.raw.find("audit_logs"), std::string::npos) << failed.raw;
}

}  // namespace
