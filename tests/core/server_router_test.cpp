// The route table and the exchange, without a connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/http/router.hpp"

namespace {

using kernel::http::Exchange;
using kernel::http::Handler;
using kernel::http::Router;

// What one dispatch leaves behind. The exchange works on req and res in here and is gone when the
// test looks, so pattern and trail are copied out. failure is empty when the dispatch succeeded.
struct Run {
  kernel::http::Request req;
  kernel::http::Response res;
  std::optional<kernel::Error> failure;
  std::string pattern;
  std::vector<std::string> trail;
};

// Dispatches method and target through router; the handlers write into the
// exchange's request values what they saw.
Run Dispatch(const Router& router, std::string method, std::string target, std::string cookie = {}) {
  Run run;
  run.req.method = std::move(method);
  run.req.target = target;
  auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. "/c?a=1" would split into path
  // "/c" and query "a=1", with the '?' in neither.
  run.req.path = target.substr(0, q);
  if (q != std::string::npos) run.req.query = target.substr(q + 1);
  if (!cookie.empty()) run.req.headers.Add("Cookie", cookie);
  auto values = std::make_shared<kernel::RequestValues>();
  Exchange ex(run.req, run.res, kernel::Context::Background(), values);
  // Dispatch hands a failure back and leaves it to the caller to turn into an answer, so tests can
  // look at the error itself. Serve, tested further down, does that last step.
  auto r = router.Dispatch(ex);
  if (!r) run.failure = r.error();
  run.pattern = ex.RoutePattern();
  // The key is missing when no Mark step ran. The trail then stays empty, which the tests read as
  // "nothing was reached".
  if (auto* t = values->Get("trail")) run.trail = std::any_cast<std::vector<std::string>>(*t);
  return run;
}

// Makes a step that adds its name to the "trail" value. The value is a std::any, so the list is
// copied out, extended and set again. With answer false the step calls Next and the chain goes on;
// with answer true it sends its name and the chain ends there.
Handler Mark(std::string name, bool answer = false) {
  return [name, answer](Exchange& ex) -> kernel::Result<void> {
    std::vector<std::string> trail;
    if (auto* t = ex.Values().Get("trail")) trail = std::any_cast<std::vector<std::string>>(*t);
    trail.push_back(name);
    ex.Values().Set("trail", trail);
    if (answer) {
      ex.Res().Send(200, "text/plain", name);
      return {};
    }
    return ex.Next();
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // The order of these calls is what the tests examine. /api/version is registered before the /api
  // group, so its GET is answered without the audit step; routes registered after the group run
  // behind it.
  RouterTest() {
    app_.Use(Mark("root"));
    app_.Get("/api/version", {Mark("version", true)});
    auto api = app_.Group("/api", {Mark("audit")});
    auto v1 = api.Group("/v1");
    // The body joins the path parameter, the query value q and the session cookie with '|', and
    // '-' stands for a missing one. One comparison thus covers all three.
    v1.Get("/land/get/:uuid", {Mark("guard"), [](Exchange& ex) -> kernel::Result<void> {
                                 ex.Res().Send(200, "text/plain",
                                               std::string(ex.Param("uuid")) + "|" + ex.Query("q").value_or("-") + "|" +
                                                   ex.CookieValue("session").value_or("-"));
                                 return {};
                               }});
    v1.Get("/files/*", {[](Exchange& ex) -> kernel::Result<void> {
             ex.Res().Send(200, "text/plain", std::string(ex.Param("*")));
             return {};
           }});
  }
  Router app_;
};

TEST_F(RouterTest, MatchesIgnoringCaseAndOneTrailingSlashWithoutDecoding) {
  struct Case {
    std::string target;
    std::string body;
  };
  // The path parameter stays as sent, so Ab%2F7 keeps its encoded slash and its capital A, while
  // the query is decoded: a+b%21 becomes "a b!". Case is ignored for matching only. The last
  // target shows that '*' also matches nothing and then gives an empty value.
  for (const Case& c : std::vector<Case>{
           {"/api/v1/land/get/Ab%2F7?q=a+b%21", "Ab%2F7|a b!|-"},
           {"/API/V1/LAND/GET/x/", "x|-|-"},
           {"/api/v1/land/get/x?page[size]=5&q=[a]", "x|[a]|-"},  // brackets as clients send them
           {"/api/v1/files/a/b.txt", "a/b.txt"},
           {"/api/v1/files", ""},
       }) {
    SCOPED_TRACE(c.target);
    auto run = Dispatch(app_, "GET", c.target);
    ASSERT_FALSE(run.failure) << run.failure->Message();
    EXPECT_EQ(run.res.body, c.body);
  }
  // Only one trailing slash is ignored. The second one is left over, and the route no longer
  // matches.
  EXPECT_EQ(Dispatch(app_, "GET", "/api/v1/land/get/x//").failure->Message(), "Cannot GET /api/v1/land/get/x//");
}

// Dispatch passes over entries by a key of their leading literal segments;
// every depth of literal prefix, parameter and wildcard still decides as the
// segments do.
TEST(RouterPrefixes, LiteralPrefixesOfEveryDepthMatchAsTheirSegmentsDo) {
  Router app;
  // The group's prefix has five literal segments. The next route shares the first four and differs
  // in the fifth, so a key that stopped too early would confuse the two.
  auto deep = app.Group("/a/b/c/d/e", {Mark("deep-group")});
  deep.Get("/f", {Mark("six", true)});
  app.Get("/a/b/c/d/x", {Mark("five", true)});
  app.Get("/a/b/:p/d", {Mark("param", true)});
  app.Get("/a/:", {Mark("colon", true)});  // a lone ":" is a literal segment
  // '+' takes one or more segments: /a/b and /a/b/c/d/y both end here, while a bare /a goes on to
  // /:p. The path /a/: would fit as well, but the ':' route was registered earlier and wins.
  app.Get("/a/+", {Mark("plus", true)});
  app.Get("/:p", {Mark("top", true)});
  struct Case {
    std::string target;
    std::vector<std::string> trail;  // empty: 404
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b/c/d/e/f", {"deep-group", "six"}},
           {"/A/B/C/D/E/F/", {"deep-group", "six"}},
           {"/a/b/c/d/e/g", {"deep-group", "plus"}},  // the group's step, then the first route that serves it
           {"/a/b/c/d/x", {"five"}},
           {"/a/b/c/d/y", {"plus"}},
           {"/a/b/zz/d", {"param"}},
           {"/a/:", {"colon"}},
           {"/a/b", {"plus"}},
           {"/a", {"top"}},
           {"/b/b/c/d/e/f", {}},
       }) {
    SCOPED_TRACE(c.target);
    auto run = Dispatch(app, "GET", c.target);
    EXPECT_EQ(run.trail, c.trail);
    // This router has no root step, so an empty trail means that no entry matched, and exactly
    // then a failure is expected.
    EXPECT_EQ(run.failure.has_value(), c.trail.empty());
  }
}

TEST_F(RouterTest, GroupStepsRunOnlyUnderTheirPrefixAndRoutesRunInRegistrationOrder) {
  auto version = Dispatch(app_, "GET", "/api/version");
  EXPECT_EQ(version.trail, (std::vector<std::string>{"root", "version"}));  // before the /api group's step

  auto land = Dispatch(app_, "GET", "/api/v1/land/get/1");
  EXPECT_EQ(land.trail, (std::vector<std::string>{"root", "audit", "guard"}));
  EXPECT_EQ(land.pattern, "/api/v1/land/get/:uuid");

  // /apiary starts with the letters of /api but is a different segment, so the audit step stays
  // out. The pattern left over is "/", that of the root step, the last entry that ran.
  auto apiary = Dispatch(app_, "GET", "/apiary");
  EXPECT_EQ(apiary.trail, (std::vector<std::string>{"root"}));
  EXPECT_EQ(apiary.pattern, "/");
}

TEST_F(RouterTest, UnmatchedPathsEndIn404Or405AfterTheGroupSteps) {
  auto missing = Dispatch(app_, "GET", "/api/v1/nothing<b>");
  ASSERT_TRUE(missing.failure);
  const auto* se = missing.failure->As<kernel::http::StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status(), 404);
  // The path is escaped for HTML in the message: <b> comes back as &lt;b&gt;, so text from the
  // request cannot act as markup in the answer.
  EXPECT_EQ(se->Message(), "Cannot GET /api/v1/nothing&lt;b&gt;");
  EXPECT_EQ(missing.trail, (std::vector<std::string>{"root", "audit"}));
  // No route matched, so the pattern is that of the last step that ran, the /api group.
  EXPECT_EQ(missing.pattern, "/api");

  // The path exists for GET, so another method gives 405 and not 404. This is decided only after
  // the remaining entries have been tried, which is why the audit step still runs.
  auto wrong = Dispatch(app_, "POST", "/api/version");
  ASSERT_TRUE(wrong.failure);
  EXPECT_EQ(wrong.failure->As<kernel::http::StatusError>()->status(), 405);
  EXPECT_EQ(wrong.failure->Message(), "Method Not Allowed");
  EXPECT_EQ(wrong.trail, (std::vector<std::string>{"root", "audit"}));  // the audit step sees it

  // Registering a GET route also serves HEAD, so this is not a 405.
  auto head = Dispatch(app_, "HEAD", "/api/version");
  EXPECT_FALSE(head.failure);
}

TEST_F(RouterTest, ServeTurnsFailuresIntoPlainAnswersKeepingHeaders) {
  kernel::http::Request req;
  req.method = "GET";
  req.path = req.target = "/x";
  kernel::http::Response res;
  res.headers.Set("X-Request-ID", "abc");
  Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
  // An empty router matches nothing. Serve returns no error; it writes the status and message into
  // res and leaves the headers set earlier in place, so a request id also reaches the client on
  // failures.
  Router().Serve(ex);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Cannot GET /x");
  EXPECT_EQ(res.headers.Get("X-Request-ID").value_or(""), "abc");
}

TEST(ExchangeCookies, ReadsRequestCookiesAndWritesSafeSetCookie) {
  Router app;
  app.Get("/c", {[](Exchange& ex) -> kernel::Result<void> {
            ex.Res().Send(200, "text/plain", ex.CookieValue("b").value_or("-") + ex.CookieValue("zz").value_or("-"));
            kernel::http::Cookie c;
            c.name = "access_token";
            // The value tries to add an attribute and to end the header line. The ';' and the line
            // break are taken out, so abc;Domain=evil becomes abcDomain=evil and remains part of
            // the value.
            c.value = "abc;Domain=evil\r\n";
            c.path = "/";
            c.max_age = 3600;
            c.http_only = true;
            c.secure = true;
            c.same_site = kernel::http::Cookie::SameSite::Lax;
            ex.SetCookie(c);
            return {};
          }});
  // The quotes around two belong to the cookie syntax and are stripped. There is no cookie zz, so
  // its lookup is empty and adds the '-'.
  auto run = Dispatch(app, "GET", "/c", "a=1; b=\"two\"");
  EXPECT_EQ(run.res.body, "two-");
  EXPECT_EQ(run.res.headers.Get("Set-Cookie").value_or(""),
            "access_token=abcDomain=evil; Max-Age=3600; Path=/; HttpOnly; Secure; SameSite=Lax");
}

// Get also registers a HEAD twin, but Routes leaves it out: one Get and one Post give two entries,
// in the order they were registered. Their patterns include the group's prefix.
TEST(RouterDocs, RoutesListsRegistrationsWithoutHeadTwins) {
  Router app;
  kernel::http::RouteDoc doc;
  doc.summary = "List lands";
  app.Group("/api/v1").Get("/land/get-all", {[](Exchange&) -> kernel::Result<void> { return {}; }}, doc);
  app.Group("/api/v1").Post("/land/create", {[](Exchange&) -> kernel::Result<void> { return {}; }});
  auto routes = app.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].pattern, "/api/v1/land/get-all");
  EXPECT_EQ(routes[0].doc->summary, "List lands");
  EXPECT_EQ(routes[1].method, "POST");
}

// A request counts as never blocking only if the route and each step in front of it are marked so.
// Leaving out the mark means that the entry may block, which is the cautious default for new
// routes.
TEST(RouterBlocking, OnlyARouteMarkedNeverBehindMiddlewareMarkedNeverNeverBlocks) {
  using kernel::http::Blocking;
  Router app;
  app.Use(Mark("chain"), Blocking::Never);
  app.Get("/health", {Mark("health", true)}, {}, Blocking::Never);
  app.Get("/slow", {Mark("slow", true)});
  Router api = app.Group("/api", {Mark("audit")});  // may block
  api.Get("/memory", {Mark("memory", true)}, {}, Blocking::Never);
  // Registered after the /api group, but the group's step covers only paths under /api, so it does
  // not count against this route.
  app.Get("/later", {Mark("later", true)}, {}, Blocking::Never);
  struct Case {
    std::string method, path;
    bool never;
  };
  // POST /health and GET /nothing have no matching route, so no mark can vouch for them and the
  // answer is false.
  for (const auto& c : std::vector<Case>{
           {"GET", "/health", true},
           {"HEAD", "/health", true},  // the GET route's HEAD twin
           {"GET", "/HEALTH/", true},  // matched as the chain matches
           {"POST", "/health", false},
           {"GET", "/slow", false},
           {"GET", "/api/memory", false},  // behind a step that may block
           {"GET", "/later", true},
           {"GET", "/nothing", false},
       }) {
    EXPECT_EQ(app.NeverBlocks(c.method, c.path), c.never) << c.method << " " << c.path;
  }
}

// A preset behaves as if each of its fields had been set in turn, wherever
// the fields are read, replaced, erased or added around it.
TEST(HeadersPreset, ActsAsItsFieldsSetInTurn) {
  using kernel::http::Headers;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Setting the preset takes out the earlier "x-two: old", since names match in any case, and puts
  // the three fields after "A: a". Each case below starts from that state.
  const Headers::Preset preset({{"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}});
  const auto fields_of = [](const Headers& h) { return Fields(h.Fields().begin(), h.Fields().end()); };
  struct Case {
    std::string name;
    std::function<void(Headers&)> change;  // after "A: a", "x-two: old" and the preset
    Fields expected;
  };
  for (const auto& c : std::vector<Case>{
           {"as set", [](Headers&) {}, {{"A", "a"}, {"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}}},
           {"added after",
            [](Headers& h) { h.Add("B", "b"); },
            {{"A", "a"}, {"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}, {"B", "b"}}},
           {"one replaced",
            [](Headers& h) { h.Set("x-TWO", "22"); },
            {{"A", "a"}, {"X-One", "1"}, {"X-Three", "3"}, {"x-TWO", "22"}}},
           {"one erased", [](Headers& h) { h.Erase("X-ONE"); }, {{"A", "a"}, {"X-Two", "2"}, {"X-Three", "3"}}},
           {"a field before it erased",
            [](Headers& h) {
              // Erasing a field in front shifts the place where the preset sits, and B must still
              // land behind its three fields.
              h.Erase("A");
              h.Add("B", "b");
            },
            {{"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}, {"B", "b"}}},
           {"set twice",
            [&preset](Headers& h) {
              // Setting the preset again removes its fields from their old place and adds them
              // after B. They do not appear twice.
              h.Add("B", "b");
              h.Set(preset);
            },
            {{"A", "a"}, {"B", "b"}, {"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}}},
       }) {
    Headers h;
    h.Add("A", "a");
    h.Add("x-two", "old");
    h.Set(preset);
    c.change(h);
    EXPECT_EQ(fields_of(h), c.expected) << c.name;
    // Size has to count the fields inside the preset one by one, not the preset as a single entry.
    EXPECT_EQ(h.Size(), c.expected.size()) << c.name;
    for (const auto& [name, value] : c.expected) EXPECT_EQ(h.Get(name), value) << c.name << ": " << name;
    Headers copy = h;  // a copy shares the preset and reads the same
    EXPECT_EQ(fields_of(copy), c.expected) << c.name;
  }
  // Text is the block as it goes on the wire, with each line closed by CR LF, the last one
  // included.
  EXPECT_EQ(preset.Text(), "X-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\n");
  // Line breaks are removed from the name and the value: "X-Bad\r\nInjected" becomes X-BadInjected
  // and "v\r\nalue" becomes value. One field thus stays one line and cannot start another header.
  const Headers::Preset broken(std::vector<Headers::Field>{{"X-Bad\r\nInjected", "v\r\nalue"}});
  EXPECT_EQ(broken.Text(), "X-BadInjected: value\r\n");
}

}  // namespace
