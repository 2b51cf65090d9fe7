// The audit step of the /api group over a real connection and a real
// database: which requests leave a row, and what the row says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "core/audit/audit_middleware.hpp"
#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "kernel/jsonapi.hpp"
#include "support/audit_fixture.hpp"
#include "support/server_support.hpp"

namespace {

using core::audit::AuditLog;
using kernel::http::Exchange;

// What the test route under /api does, chosen by query parameters: answer
// with ?status=N (201 by default), return a failure without answering
// (?fail=1, or one that carries status N: ?fail_with=N) or refuse with a 202 errors document as the PIN guard does
// (?refuse=1). The header X-Test-User plays the session guard: 16 bytes are
// kept as an identifier, anything else as the bytes a faulty step might leave.
kernel::Result<void> TestRoute(Exchange& ex) {
  // The user is stored before any outcome is chosen, so a request that then fails or is refused
  // can still carry an actor. The refused case in the second test depends on this.
  if (auto user = ex.Req().Header("X-Test-User")) {
    if (auto id = kernel::Id::FromBytes(*user)) {
      ex.Values().Set("user_id", *id);
    } else {
      ex.Values().Set("user_id", std::vector<std::uint8_t>(user->begin(), user->end()));
    }
  }
  // The outcomes are tried in order: fail, fail_with, refuse, then a normal answer. Both failures
  // return before anything is sent, which leaves the response to the chain around this handler.
  if (ex.Query("fail")) return kernel::Fail("flight store unavailable");
  if (auto code = ex.Query("fail_with"))
    return kernel::Fail(kernel::http::MakeStatusError(std::stoi(*code), "Request Timeout"));
  if (ex.Query("refuse")) {
    // Writes a complete answer and returns without a failure, so neither the status range nor the
    // returned result gives the refusal away.
    return kernel::jsonapi::WriteErrors(
        ex.Res(), 202, std::vector<kernel::jsonapi::ErrorObject>{{"202", "PIN_VERIFICATION_REQUIRED", "", "", "", {}}});
  }
  // The default is text so that both paths go through stoi: ?status=404 answers 404, no parameter
  // answers 201. stoi throws on text without a leading number, so callers pass digits.
  const int status = std::stoi(ex.Query("status").value_or("201"));
  ex.Res().Send(status, "application/json", "{}");
  return {};
}

// Runs the real middleware chain and route registration with a catch-all handler behind them. A
// test sends requests through Send, waits for the rows to reach the database, then picks them out
// with Find.
class AuditMiddlewareTest : public testenv::AuditDatabaseTest {
 protected:
  // The base set-up comes first because the audit service is built on repo_. The middlewares, the
  // audit step and the routes follow, and the server starts last, on a finished router.
  void SetUp() override {
    AuditDatabaseTest::SetUp();
    audit_ = core::audit::NewAuditLogService(repo_, {});
    kernel::config::HTTPConfig cfg;
    // High enough that a test's burst of requests is not turned away, which would replace the
    // statuses the cases expect.
    cfg.RateLimitMax = 100000;
    ASSERT_TRUE(core::middleware::UseDefaultMiddlewares(app_, cfg).has_value());
    core::routes::RouteDependencies deps;
    deps.audit_middleware = core::audit::AuditMiddleware(audit_);
    core::routes::RegisterRoutes(app_, deps);
    // The wildcard answers paths that have no real handler, such as /api/v2/land/create. It must
    // match whatever the letter case, since /API/V1/LAND/CREATE is expected to answer 201 too.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) app_.Add(method, "/api/*", {TestRoute});
    server_ = std::make_unique<testhttp::TestServer>(app_);
  }
  // The server goes down before the service stops, so that requests are over before the service
  // they are recorded through.
  void TearDown() override {
    server_.reset();
    audit_->Stop();
  }

  // The request id is the mark by which a test finds its row again. An empty one is still sent as
  // a header, which the second test uses to make the chain supply its own.
  testhttp::Reply Send(std::string_view method, std::string_view target, std::string request_id,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Request-ID", std::move(request_id));
    return testhttp::Do(server_->port(), method, target, headers);
  }

  // Looks rows up by request id, so no test relies on the order in which they were stored. The
  // pointer leads into the given vector and is valid only while that vector lives unchanged; null
  // means no such row.
  const AuditLog* Find(const std::vector<AuditLog>& rows, const std::string& request_id) {
    for (const auto& r : rows) {
      if (r.request_id == request_id) return &r;
    }
    return nullptr;
  }

  std::shared_ptr<core::audit::AuditLogService> audit_;
  kernel::http::Router app_;
  // Declared after app_, so it is also destroyed before the router it was built on.
  std::unique_ptr<testhttp::TestServer> server_;
};

TEST_F(AuditMiddlewareTest, ChangesAreRecordedWithModuleActionAndOutcome) {
  struct Case {
    std::string method, target;
    std::string module, action;
    int status;
    bool success;
  };
  // Starts with a slash so it can be appended straight to a path. The id segment must not be taken
  // for the action: /flights/update/<id> still gives update.
  const std::string id = "/0190b6a2-0000-7000-8000-000000000001";
  // The module comes from the segment after /api/v1 and has to match whole: medicine is known,
  // medicine-group is not. For bases a category is added: an empty category_type is passed over,
  // and base_category=%20Regular%20 is decoded, trimmed and lower-cased to give base_regular. A
  // path without an action segment, POST /helicopters, gives create. A 302 counts as success, a
  // 404 does not.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/land/create", "land", "create", 201, true},
      {"POST", "/API/V1/LAND/CREATE", "land", "create", 201, true},
      {"POST", "/api/v2/land/create", "unknown", "create", 201, true},
      {"PATCH", "/api/v1/flights/update" + id, "flight", "update", 201, true},
      {"DELETE", "/api/v1/bases/delete" + id + "?category_type=HEMS", "base_hems", "delete", 201, true},
      {"DELETE", "/api/v1/bases/delete" + id, "base", "delete", 201, true},
      {"POST", "/api/v1/bases/create?category_type=&base_category=%20Regular%20", "base_regular", "create", 201, true},
      {"POST", "/api/v1/duty-roster/get-all/dt", "duty_roster", "list", 201, true},
      {"POST", "/api/v1/takeovers/create", "unknown", "create", 201, true},
      {"POST", "/api/v1/medicine/create", "medicine", "create", 201, true},
      {"POST", "/api/v1/medicine-group/create", "unknown", "create", 201, true},
      {"PUT", "/api/v1/public/branding", "branding", "update", 201, true},
      {"POST", "/api/v1/helicopters", "helicopter", "create", 201, true},
      {"POST", "/api/v1/land/export", "land", "export", 201, true},
      {"DELETE", "/api/v1/land/delete" + id + "?status=404", "land", "delete", 404, false},
      {"PUT", "/api/v1/land/update" + id + "?status=302", "land", "update", 302, true},
  };
  // The status is asserted at once, so a request that missed the test route stops the test here
  // and not in the wait for rows.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto reply = Send(cases[i].method, cases[i].target, "case-" + std::to_string(i));
    ASSERT_EQ(reply.status, cases[i].status) << cases[i].target;
  }
  // Reads are never recorded.
  Send("GET", "/api/v1/land/get-all", "read");
  // The same path sent by POST is recorded as create, so here it is the method that keeps the
  // request out.
  Send("GET", "/api/v1/land/create", "read");

  // Rows may arrive after the reply, hence the wait. The two reads were sent last; had either been
  // stored, the size check on the fetched rows is there to notice the surplus.
  ASSERT_EQ(WaitForRows(static_cast<std::int64_t>(cases.size())), static_cast<std::int64_t>(cases.size()));
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    const AuditLog* r = Find(rows, "case-" + std::to_string(i));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->layer, "api");
    EXPECT_EQ(r->module, c.module);
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->method, c.method);
    // The path is kept as sent, without its query: the upper-case request is stored in upper case
    // although its module reads land. Without a '?', find gives npos and substr keeps the whole
    // target.
    EXPECT_EQ(r->path, c.target.substr(0, c.target.find('?')));
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->message, "HTTP " + std::to_string(c.status));
    ASSERT_TRUE(r->metadata.has_value());
    const auto metadata = boost::json::parse(*r->metadata).as_object();
    // A whole number is required, as the parser would hold a fraction as a double; 0 is accepted.
    EXPECT_TRUE(metadata.at("latency_ms").is_int64());
    // Holds for the 404 case as well: the handler answered it itself and returned no failure to
    // note.
    EXPECT_FALSE(metadata.contains("error"));
  }
}

TEST_F(AuditMiddlewareTest, FailuresRefusalsActorAndClientAreRecorded) {
  // Exactly the 16 bytes an identifier takes, so the route stores an Id and not a byte vector.
  const std::string user(16, 'u');
  // Failures returned without an answer: recorded with the status the client
  // gets for them.
  auto failed = Send("POST", "/api/v1/flights/create?fail=1", "failed", {{"User-Agent", "crew-app/2.1"}});
  EXPECT_EQ(failed.status, 500);
  auto timed_out = Send("PUT", "/api/v1/land/update/1?fail_with=408", "timed-out");
  EXPECT_EQ(timed_out.status, 408);
  // A guard's refusal answered 202 with an errors document.
  auto refused = Send("PATCH", "/api/v1/roles/update/1?refuse=1", "refused", {{"X-Test-User", user}});
  EXPECT_EQ(refused.status, 202);
  // Fifteen bytes take the route's other branch and leave a vector under user_id. The request must
  // still be recorded, without an actor.
  Send("POST", "/api/v1/land/create", "short-user", {{"X-Test-User", "fifteen-bytes!!"}});
  Send("POST", "/api/v1/land/create", "");  // the chain makes a request id of its own

  ASSERT_EQ(WaitForRows(5), 5);
  const auto rows = Rows();

  const AuditLog* f = Find(rows, "failed");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status_code, 500);
  EXPECT_FALSE(f->success);
  EXPECT_EQ(f->message, "HTTP 500");
  // The failure's own text goes into the metadata, while the message column keeps the plain HTTP
  // 500.
  EXPECT_EQ(boost::json::parse(*f->metadata).at("error").as_string(), "flight store unavailable");
  EXPECT_EQ(f->user_agent, "crew-app/2.1");
  EXPECT_TRUE(f->actor_user_id.Empty());
  // SetUp builds the service with empty options, so it has no key.
  EXPECT_EQ(f->ip, "") << "no address is stored without a key";

  const AuditLog* t = Find(rows, "timed-out");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->status_code, 408);
  EXPECT_FALSE(t->success);
  EXPECT_EQ(t->message, "HTTP 408");
  EXPECT_EQ(boost::json::parse(*t->metadata).at("error").as_string(), "Request Timeout");

  const AuditLog* r = Find(rows, "refused");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status_code, 202);
  // A bare 2xx would pass for success, as 201 does in the other test; the row has to show the
  // refusal all the same.
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->module, "role");
  EXPECT_EQ(r->actor_user_id, *kernel::Id::FromBytes(user));

  const AuditLog* s = Find(rows, "short-user");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->actor_user_id.Empty()) << "15 bytes are no identifier";
  EXPECT_TRUE(s->success);

  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens. The ids sent by this test
  // are shorter, so the one match is the row whose request came with an empty id.
  std::size_t generated = 0;
  for (const auto& row : rows) generated += row.request_id.size() == 36 ? 1 : 0;
  EXPECT_EQ(generated, 1u);
}

// A null service must not break the chain. The router is bare, without default middlewares or
// database, so the 201 can only come from the test route.
TEST(AuditMiddlewareWithoutService, OnlyPassesTheRequestOn) {
  kernel::http::Router app;
  app.Use(core::audit::AuditMiddleware(nullptr));
  app.Post("/api/v1/land/create", {TestRoute});
  testhttp::TestServer server(app);
  EXPECT_EQ(testhttp::Do(server.port(), "POST", "/api/v1/land/create").status, 201);
}

}  // namespace
