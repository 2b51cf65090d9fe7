// The Microsoft sign-in endpoints over HTTP (OpenID Connect, without SAML),
// mounted by the /auth route table on a real database, with the Entra client
// pointed at the local OpenID provider stand-in: the begin routes, the
// callback in each mode for browsers and JSON callers, the binding of a state
// to the browser that began its flow, linking, refresh and sign-out.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/outbound/http_client.hpp"
#include "identity/auth_endpoints_fixture.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/microsoft/oidc_stand_in.hpp"
#include "identity/secret_protector.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using authhttp::ExpectError;
using authhttp::Headers;
namespace json = boost::json;

// The address carries a query of its own, so the tests can tell a success redirect, which must
// equal it exactly, from a failure redirect, which keeps from=sso and adds parameters.
constexpr const char* kSuccess = "https://app.test/after-sign-in?from=sso";
// The Accept header picks the form of an answer: with this one most outcomes come back as a JSON
// document, with kBrowser mostly as a 302.
const Headers kJSON{{"Accept", "application/json"}};
const Headers kBrowser{{"Accept", "text/html"}};

// Each test begins a flow with Begin, makes a code with Code and hands both to Callback. The
// fixture follows no redirects itself, so a test decides which cookie, code or error comes back
// from the sign-in page.
class MicrosoftEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // The base set-up has to run first, since everything below works on its accounts_ and pool_.
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    auto cfg = testauth::TestAuthConfig();
    cfg.SSOSuccessRedirectURL = kSuccess;
    auto sso = std::make_shared<identity::MicrosoftSSOClient>(
        idp_.Config(), std::make_shared<core::outbound::HTTPClient>(10s), nullptr);
    svc_ = identity::NewAuthService(
        accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
        {.SSO = sso,
         .Protector = std::make_shared<identity::AESGCMProtector>(identity::AESGCMProtector::Key{3}),
         .Config = cfg,
         .DisableLegacyNoopEmailQueue = true});
    // The routes are served from the same service object the tests hold, so a test can ask svc_
    // directly about a state or token that an HTTP call has just made or spent.
    Serve(svc_);
    crew_ = accounts_->User("crew@base.test");
    // A first Microsoft sign-in finds its account by sso_email. Without this update crew_ could
    // not sign in until linked, and the sign-in tests would get the sso_not_linked refusal.
    auto r = pool_->Exec(ctx_, "UPDATE users SET sso_email = email WHERE id = ?", {crew_.id});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // A begun flow: its state and the cookie that binds it to this browser.
  struct Flow {
    std::string state;
    // An empty cookie makes Callback send none, which is how tests present a state from the wrong
    // browser.
    std::string cookie;  // "name=value"
    std::string url;
  };
  // Returns the live state cookie as "name=value", cut before the first attribute, or "" when the
  // reply sets none. Cookies with Max-Age=0 are skipped because they are deletions, and a reply
  // that restarts a flow may both drop an old cookie and set a new one.
  static std::string StateCookie(const testhttp::Reply& r) {
    for (const auto& c : SetCookies(r)) {
      if (c.starts_with("ms_sso_state_") && c.find("Max-Age=0") == std::string::npos) return c.substr(0, c.find(';'));
    }
    return "";
  }
  static std::map<std::string, std::string> Query(const std::string& url) { return oidctest::QueryOf(url); }
  // Asks for the flow as a JSON caller, so the address arrives in the body instead of a redirect,
  // then reads the state out of that address. A refused begin fails the test and gives an empty
  // flow, so routes expected to refuse are called with Call instead.
  Flow Begin(std::string_view path, Headers headers = {}) {
    headers.emplace_back("Accept", "application/json");
    auto r = Call("GET", path, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    const std::string url(Attributes(r).at("url").as_string());
    return {Query(url)["state"], StateCookie(r), url};
  }

  // Plays the browser's return from the sign-in page. With state "abc" and query "code=x" it
  // requests /microsoft/callback?state=abc&code=x; an empty query leaves off the "&". The query is
  // pasted in as it stands, so callers must percent-encode it. The headers are a copy, so adding
  // the cookie leaves the caller's set alone.
  testhttp::Reply Callback(const Flow& flow, std::string_view query, Headers headers = kJSON) {
    if (!flow.cookie.empty()) headers.emplace_back("Cookie", flow.cookie);
    return Call("GET", "/microsoft/callback?state=" + flow.state + (query.empty() ? "" : "&") + std::string(query),
                headers);
  }

  std::string Code(const std::string& sub, const std::string& email = "crew@base.test") {
    const std::string code = "http-code-" + std::to_string(++codes_);
    idp_.AddCode(code, idp_.Claims(sub, email));
    return code;
  }

  // The access cookie of a session of user, with more cookies when given.
  Headers SignedIn(const identity::User& user, std::string more = {}) {
    auto pair = svc_->IssueTokensWithClientAndDeviceType(ctx_, user, "", "127.0.0.1", "");
    EXPECT_TRUE(pair.has_value()) << pair.error().Message();
    std::string cookie = std::string(testauth::kAccessCookie) + "=" + (pair ? pair->access_token : "");
    if (!more.empty()) cookie += "; " + more;
    return {{"Cookie", cookie}, {"Accept", "application/json"}};
  }

  // The statement must have exactly one placeholder, for the id. A failed or empty query gives -1,
  // which no expected count equals, so it cannot pass for a count of 0.
  std::int64_t Count(const std::string& sql, const identity::Id& id) {
    auto rows = pool_->Query(ctx_, sql, {id});
    EXPECT_TRUE(rows.has_value());
    return rows && !rows->empty() ? (*rows)[0].Get<std::int64_t>(0) : -1;
  }

  oidctest::StandIn idp_;
  std::shared_ptr<identity::AuthService> svc_;
  identity::User crew_;
  int codes_ = 0;
};

// Signs the same Microsoft account in twice, once for a JSON answer and once for a redirect, and
// checks what the first sign-in leaves in the tables and in the session.
TEST_F(MicrosoftEndpointsTest, SignInAsAJSONCallerAndAsABrowser) {
  auto begun = Call("GET", "/microsoft/login", kJSON);
  ASSERT_EQ(begun.status, 200) << begun.body;
  const auto a = Attributes(begun);
  EXPECT_EQ(a.at("url"), a.at("redirect_url"));
  const std::string url(a.at("url").as_string());
  EXPECT_EQ(Query(url)["prompt"], "none");  // a silent attempt first
  EXPECT_EQ(Query(url)["code_challenge_method"], "S256");
  // The state's cookie: HttpOnly, on the callback's path only.
  std::string set_cookie;
  for (const auto& c : SetCookies(begun)) {
    // Keeps the whole header, attributes included, where StateCookie would cut them off.
    if (c.starts_with("ms_sso_state_")) set_cookie = c;
  }
  EXPECT_NE(set_cookie.find("Path=/api/v1/auth/microsoft/callback"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
  // The state travels in the address, so a cookie containing it could be rebuilt by whoever sees
  // that address, and would no longer tie the flow to one browser.
  EXPECT_EQ(set_cookie.find(Query(url)["state"]), std::string::npos) << set_cookie;  // not the state itself

  const Flow flow{Query(url)["state"], StateCookie(begun), url};
  auto r = Callback(flow, "code=" + Code("sub-crew"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto doc = json::parse(r.body).at("data").as_object();
  EXPECT_EQ(doc.at("type"), "auth_identity");
  auto identity = accounts_->Repo()->GetIdentityByUserID(ctx_, crew_.id);
  ASSERT_TRUE(identity.has_value() && identity->has_value());
  // The document's id is that of the identity row, not of the user.
  EXPECT_EQ(doc.at("id").as_string(), (*identity)->id.ToString());
  EXPECT_EQ(Attributes(r).at("provider_subject"), "sub-crew");
  EXPECT_NE(CookieValue(r, testauth::kAccessCookie), "<none>");
  EXPECT_NE(CookieValue(r, testauth::kRefreshCookie), "<none>");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_microsoft_oauth_tokens WHERE user_id = ?", crew_.id), 1);
  auto sealed = pool_->Query(ctx_, "SELECT refresh_token_encrypted FROM user_microsoft_oauth_tokens WHERE user_id = ?",
                             {crew_.id});
  ASSERT_TRUE(sealed.has_value() && !sealed->empty());
  EXPECT_EQ((*sealed)[0].Get<std::string>(0).find("refresh-"), std::string::npos);  // sealed
  // The session is a Microsoft one.
  auto how = svc_->GetSessionAuthContextFromAccessToken(ctx_, CookieValue(r, testauth::kAccessCookie));
  ASSERT_TRUE(how.has_value());
  EXPECT_EQ(how->provider, "microsoft");

  // A browser navigation arrives at the success address exactly as set.
  auto browser = Begin("/microsoft/login");
  auto redirected = Callback(browser, "code=" + Code("sub-crew"), kBrowser);
  EXPECT_EQ(redirected.status, 302) << redirected.body;
  EXPECT_EQ(redirected.H("Location"), kSuccess);
  EXPECT_NE(CookieValue(redirected, testauth::kAccessCookie), "<none>");
}

// The claims are the same ones that sign crew_ in elsewhere, so the signature is the only reason
// left for a refusal, and the empty tables show that nothing is stored before it is checked.
TEST_F(MicrosoftEndpointsTest, ATokenAnswerSignedWithAnUnknownKeySignsNobodyIn) {
  // The setting stays in force until it is changed, so it covers both the JSON and the browser
  // callback below.
  idp_.SignTokenAnswersWith(oidctest::Key::Unpublished);
  auto forged = Callback(Begin("/microsoft/login"), "code=" + Code("sub-crew"));
  ExpectError(forged, 400, "INVALID_REQUEST", "SSO login failed", "invalid or expired token");
  EXPECT_EQ(CookieValue(forged, testauth::kAccessCookie), "<none>");
  EXPECT_EQ(CookieValue(forged, testauth::kRefreshCookie), "<none>");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_identities WHERE user_id = ?", crew_.id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_microsoft_oauth_tokens WHERE user_id = ?", crew_.id), 0);

  // The browser is sent to the front end's failure address, still without cookies.
  auto browser = Callback(Begin("/microsoft/login"), "code=" + Code("sub-crew"), kBrowser);
  ASSERT_EQ(browser.status, 302) << browser.body;
  EXPECT_EQ(Query(browser.H("Location"))["reason"], "sso_login_failed");
  EXPECT_EQ(CookieValue(browser, testauth::kAccessCookie), "<none>");

  // The counter-check: with the published key back, the same account signs in, so the refusals
  // above came from the key and not from the set-up.
  idp_.SignTokenAnswersWith(oidctest::Key::Published);
  EXPECT_EQ(Callback(Begin("/microsoft/login"), "code=" + Code("sub-crew")).status, 200);
}

TEST_F(MicrosoftEndpointsTest, AStateWorksOnceAndOnlyInTheBrowserThatBeganIt) {
  auto used = Begin("/microsoft/login");
  ASSERT_EQ(Callback(used, "code=" + Code("sub-crew")).status, 200);
  // The second try brings a fresh code, so it is the spent state that is refused and not a used
  // code.
  ExpectError(Callback(used, "code=" + Code("sub-crew")), 400, "INVALID_REQUEST", "Invalid callback state",
              "invalid or expired sso state", "/query/state");

  // A state presented without its cookie, or with another flow's: as unknown,
  // and the flow still completes in its own browser.
  auto mine = Begin("/microsoft/login");
  auto other = Begin("/microsoft/login");
  ExpectError(Callback({mine.state, "", ""}, "code=" + Code("sub-crew")), 400, "INVALID_REQUEST",
              "Invalid callback state", "invalid or expired sso state", "/query/state");
  // Puts this flow's cookie value under the other flow's cookie name: from ms_sso_state_A=1 and
  // ms_sso_state_B=2 it makes ms_sso_state_B=1. It must be refused, so the right value alone is
  // not enough. The names have to differ between flows for this to test anything.
  const std::string foreign =
      other.cookie.substr(0, other.cookie.find('=')) + "=" + mine.cookie.substr(mine.cookie.find('=') + 1);
  ExpectError(Callback({mine.state, other.cookie, ""}, "code=" + Code("sub-crew")), 400, "INVALID_REQUEST",
              "Invalid callback state", "invalid or expired sso state", "/query/state");
  ExpectError(Callback({mine.state, foreign, ""}, "code=" + Code("sub-crew")), 400, "INVALID_REQUEST",
              "Invalid callback state", "invalid or expired sso state", "/query/state");
  // Succeeds only because the three refused attempts above did not spend the state; otherwise a
  // stray callback could break a sign-in under way in the right browser.
  auto done = Callback(mine, "code=" + Code("sub-crew"));
  EXPECT_EQ(done.status, 200) << done.body;
  // The callback clears the cookie.
  bool cleared = false;
  for (const auto& c : SetCookies(done)) {
    // The compared prefix includes the "=", so only this flow's own cookie counts, and |= keeps a
    // hit when further cookies follow.
    cleared |=
        c.starts_with(mine.cookie.substr(0, mine.cookie.find('=') + 1)) && c.find("Max-Age=0") != std::string::npos;
  }
  EXPECT_TRUE(cleared);

  // Two callbacks with one state at once: exactly one signs in.
  for (int round = 0; round < 2; ++round) {
    auto flow = Begin("/microsoft/login");
    // One code is made ahead and shared by all the threads, since Code changes codes_ without a
    // lock.
    const std::string code = Code("sub-crew");
    std::atomic<int> ok{0}, state_refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        auto r = Callback(flow, "code=" + code);
        if (r.status == 200) ++ok;
        if (r.status == 400 && r.body.find("Invalid callback state") != std::string::npos) ++state_refused;
      });
    }
    for (auto& t : threads) t.join();
    // One success and two state refusals account for all three threads. The losers must fail on
    // the state; one that failed at the code exchange would leave this count below 2.
    EXPECT_EQ(ok.load(), 1) << round;
    EXPECT_EQ(state_refused.load(), 2) << round;
  }
}

TEST_F(MicrosoftEndpointsTest, CallbackRefusalsForBrowsersAndJSONCallers) {
  // Capturing has to begin before the request whose log line is read.
  testenv::LogCapture logs;
  // The missing state is reported even though Microsoft sent an error too. That error, and the
  // mode from the query, appear in the log line but not in the answer.
  ExpectError(Call("GET", "/microsoft/callback?mode=login&error=access_denied", kJSON), 400, "INVALID_REQUEST",
              "Invalid callback", "state is required");
  auto lines = logs.WithMsg("microsoft callback failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["status"], 400);
  EXPECT_EQ(lines[0]["reason"], "invalid_callback");
  EXPECT_EQ(lines[0]["detail"], "state is required");
  EXPECT_EQ(lines[0]["mode"], "login");
  EXPECT_EQ(lines[0]["microsoft_error"], "access_denied");
  EXPECT_EQ(lines[0]["has_code"], false);
  EXPECT_EQ(lines[0]["path"], "/api/v1/auth/microsoft/callback");
  auto browser = Call("GET", "/microsoft/callback", kBrowser);
  ASSERT_EQ(browser.status, 302) << browser.body;
  auto q = Query(browser.H("Location"));
  // Failures go to the success address as well, told apart by the added sso, status, reason and
  // title parameters.
  EXPECT_TRUE(browser.H("Location").starts_with("https://app.test/after-sign-in?")) << browser.H("Location");
  EXPECT_EQ(q["from"], "sso");  // the address's own query stays
  EXPECT_EQ(q["sso"], "error");
  EXPECT_EQ(q["status"], "400");
  EXPECT_EQ(q["reason"], "invalid_callback");
  EXPECT_EQ(q["title"], "Invalid callback");

  ExpectError(Callback({"never-issued", "", ""}, "code=x"), 400, "INVALID_REQUEST", "Invalid callback state",
              "invalid or expired sso state", "/query/state");

  // A sign-in flow without a code keeps its state.
  auto link = Begin("/microsoft/link", SignedIn(crew_));
  // The missing code is refused before the state is spent, so the lookup on the next line still
  // finds the flow and its mode.
  ExpectError(Callback(link, ""), 400, "INVALID_REQUEST", "Invalid callback", "code is required");
  EXPECT_EQ(svc_->MicrosoftStateMode(ctx_, link.state).value_or(""), "link");

  // An account no sso e-mail names.
  auto flow = Begin("/microsoft/login");
  auto refused = Callback(flow, "code=" + Code("sub-x", "nobody@base.test"), kBrowser);
  ASSERT_EQ(refused.status, 302);
  EXPECT_EQ(Query(refused.H("Location"))["reason"], "sso_not_linked");
  // The redirect itself is a 302; the status the JSON caller would have got travels in the query.
  EXPECT_EQ(Query(refused.H("Location"))["status"], "401");
}

// The login route tries silently first, so an answer that Microsoft needs the user is expected and
// leads to a second, interactive flow. The login-check route does so only for errors of that kind
// and otherwise reports that no session is active.
TEST_F(MicrosoftEndpointsTest, SilentChecksRestartAnInteractiveSignIn) {
  // login_check refused by Entra: a browser goes straight to a new address.
  auto check = Begin("/microsoft/login");
  // An error takes the place of the code, as Entra sends it when prompt=none finds no session.
  auto r = Callback(check, "error=login_required", kBrowser);
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string next = r.H("Location");
  EXPECT_TRUE(next.starts_with(idp_.Authority() + "tenant-a/oauth2/v2.0/authorize?")) << next;
  EXPECT_EQ(Query(next)["prompt"], "select_account");
  // Looking up the mode does not spend the state: the same flow is completed a few steps below.
  EXPECT_EQ(svc_->MicrosoftStateMode(ctx_, Query(next)["state"]).value_or(""), "login");
  EXPECT_FALSE(svc_->MicrosoftStateMode(ctx_, check.state).has_value());  // the old state is gone
  // The new flow is bound to the browser too and completes there.
  const Flow restarted{Query(next)["state"], StateCookie(r), next};
  // Stops here because Callback would send no cookie for an empty one, and the refusal would then
  // hide the real cause.
  ASSERT_FALSE(restarted.cookie.empty());
  auto completed = Callback(restarted, "code=" + Code("sub-crew"));
  EXPECT_EQ(completed.status, 200) << completed.body;

  // A fetch call gets the address in a 401 document.
  auto fetch = Callback(Begin("/microsoft/login"), "error=login_required");
  // A fetch call cannot usefully follow a redirect to a sign-in page, so it gets the new address
  // as data and has to navigate itself.
  ASSERT_EQ(fetch.status, 401) << fetch.body;
  EXPECT_EQ(json::parse(fetch.body).at("data").at("type"), "auth_microsoft_url");
  EXPECT_EQ(Attributes(fetch).at("interaction_required"), true);
  EXPECT_EQ(Attributes(fetch).at("microsoft_error"), "login_required");

  // Strict: only interaction-required errors restart (any case).
  auto strict = Callback(Begin("/microsoft/login-check"), "error=invalid_request&error_description=x", kBrowser);
  // Even a browser gets the error document here, not a redirect to the front end.
  ExpectError(strict, 401, "USER_UNAUTHORIZED", "Microsoft session not active", "microsoft sso session is not active");
  // Kept in a variable, unlike the flows around it, because its state is looked up after the
  // callback.
  auto strict_state = Begin("/microsoft/login-check");
  Callback(strict_state, "error=access_denied");
  EXPECT_FALSE(svc_->MicrosoftStateMode(ctx_, strict_state.state).has_value());  // removed
  // Decodes to "Interaction AADsts16000: pick". The code sits in mixed case inside a longer text
  // and must still be recognised, so a 302 follows instead of the 401 above.
  auto aadsts = Callback(Begin("/microsoft/login-check"), "error=Interaction%20AADsts16000%3A%20pick", kBrowser);
  EXPECT_EQ(aadsts.status, 302) << aadsts.body;

  // Strict with a code: whether the Microsoft session is active, no cookies.
  auto active = Callback(Begin("/microsoft/login-check"), "code=" + Code("sub-crew"));
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(Attributes(active).at("active"), true);
  EXPECT_EQ(CookieValue(active, testauth::kAccessCookie), "<none>");
}

// The cases run in order on shared accounts, and each relies on what the earlier ones left: the
// first must leave crew_ unlinked, the second links sub-c, and the last three collide with that
// link.
TEST_F(MicrosoftEndpointsTest, LinkingByCallbackAndByCode) {
  auto other = accounts_->User("other@base.test");
  struct Case {
    std::string name;
    identity::User* user;
    std::string sub, email;
    int status;
    // The reason a browser finds in its redirect; empty for the case that succeeds.
    std::string reason;
  } cases[] = {
      {"another account's address", &crew_, "sub-c", "other@base.test", 400, "sso_link_failed"},
      {"links", &crew_, "sub-c", "crew@base.test", 200, ""},
      {"again", &crew_, "sub-c", "crew@base.test", 409, "sso_already_linked"},
      {"a second identity", &crew_, "sub-c2", "crew@base.test", 409, "sso_already_linked"},
      {"another user's identity", &other, "sub-c", "other@base.test", 409, "sso_linked_to_another_user"},
  };
  for (const auto& c : cases) {
    // The callback that follows sends only the state's cookie and no session, so the user to link
    // comes from the begun flow.
    auto flow = Begin("/microsoft/link", SignedIn(*c.user));
    EXPECT_EQ(Query(flow.url)["prompt"], "select_account") << c.name;
    auto json_answer = Callback(flow, "code=" + Code(c.sub, c.email));
    EXPECT_EQ(json_answer.status, c.status) << c.name << ": " << json_answer.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(json_answer.body).at("data").at("type"), "auth_sso_link") << c.name;
      // A second run would find the account already linked and get 409, so the success is tried
      // for one kind of caller only.
      continue;
    }
    // A refused case runs again as a browser, with a new flow and a new code because the first
    // ones have been used.
    auto browser = Callback(Begin("/microsoft/link", SignedIn(*c.user)), "code=" + Code(c.sub, c.email), kBrowser);
    EXPECT_EQ(Query(browser.H("Location"))["reason"], c.reason) << c.name;
  }
  // Frees crew_ and sub-c again, without which the link by redirect below would be refused as
  // already linked.
  auto unlinked = Call("DELETE", "/sso/unlink", SignedIn(crew_),
                       R"({"data":{"type":"auth_sso_unlink","attributes":{"provider":"microsoft"}}})");
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  EXPECT_EQ(Attributes(unlinked).at("unlinked"), true);
  // A link by browser redirect.
  auto browser =
      Callback(Begin("/microsoft/link", SignedIn(crew_)), "code=" + Code("sub-c", "crew@base.test"), kBrowser);
  EXPECT_EQ(Query(browser.H("Location"))["sso_link"], "1");
  EXPECT_EQ(Query(browser.H("Location"))["provider"], "microsoft");

  // The only attempt to link this user so far was refused, so there is nothing to remove.
  ExpectError(Call("DELETE", "/sso/unlink", SignedIn(other),
                   R"({"data":{"type":"auth_sso_unlink","attributes":{"provider":"microsoft"}}})"),
              404, "DATA_NOT_FOUND", "SSO not linked", "sso is not linked to this user");
  // The provider name is matched by case: "Microsoft" fails validation with 422.
  auto capital = Call("POST", "/sso/link", SignedIn(other),
                      R"({"data":{"type":"auth_sso_link","attributes":{"provider":"Microsoft","code":"c"}}})");
  EXPECT_EQ(capital.status, 422) << capital.body;
  const std::string code = Code("sub-o", "other@base.test");
  // The code is posted directly, with no begin route and so no state or cookie; the session names
  // the user.
  auto by_code =
      Call("POST", "/sso/link", SignedIn(other),
           R"({"data":{"type":"auth_sso_link","attributes":{"provider":"microsoft","code":")" + code + R"("}}})");
  ASSERT_EQ(by_code.status, 200) << by_code.body;
  EXPECT_EQ(Attributes(by_code).at("provider_subject"), "sub-o");
  // A code verifier belongs to a flow the server began with a challenge. Here there was none, so
  // the token request must go out without one.
  EXPECT_FALSE(idp_.TokenRequests().back().contains("code_verifier"));
  EXPECT_EQ(Call("GET", "/microsoft/link", kJSON).status, 401);
}

// Shows that a signed-in user can prove themselves again at Microsoft, and that only the Microsoft
// account linked to that same user counts.
TEST_F(MicrosoftEndpointsTest, ReauthenticationHandsTheTokenToTheFrontEnd) {
  auto other = accounts_->User("other@base.test");
  // Both users are linked first: sub-c to crew_ and sub-o to the other. Thus sub-o below is a
  // known identity of the wrong user, not an unknown one.
  ASSERT_EQ(Callback(Begin("/microsoft/link", SignedIn(crew_)), "code=" + Code("sub-c")).status, 200);
  ASSERT_EQ(Callback(Begin("/microsoft/link", SignedIn(other)), "code=" + Code("sub-o", "other@base.test")).status,
            200);

  // Purposes are compared by case, so the capitals are refused before any flow begins.
  ExpectError(Call("GET", "/microsoft/reauth?purpose=PIN_RESET_REQUEST", SignedIn(crew_)), 400, "INVALID_REQUEST",
              "Invalid reauth request", "purpose must be one of: pin_reset_request, pin_reset_confirm");
  auto flow = Begin("/microsoft/reauth?purpose=pin_reset_request", SignedIn(crew_));
  ASSERT_FALSE(flow.state.empty());
  auto r = Callback(flow, "code=" + Code("sub-c"), kBrowser);
  ASSERT_EQ(r.status, 302) << r.body;
  auto q = Query(r.H("Location"));
  EXPECT_EQ(q["sso_reauth"], "1");
  EXPECT_EQ(q["purpose"], "pin_reset_request");
  ASSERT_EQ(q["reauth_token"].size(), 43u);
  // The token is redeemed with the user and purpose its flow was begun for.
  EXPECT_TRUE(svc_->consumeMicrosoftReauthToken(ctx_, crew_.id, "pin_reset_request", q["reauth_token"]).has_value());

  // Another user's Microsoft account.
  auto foreign =
      Callback(Begin("/microsoft/reauth?purpose=pin_reset_request", SignedIn(crew_)), "code=" + Code("sub-o"));
  ExpectError(foreign, 401, "USER_UNAUTHORIZED", "SSO reauth failed", "invalid or expired sso reauth");
  auto foreign_browser = Callback(Begin("/microsoft/reauth?purpose=pin_reset_request", SignedIn(crew_)),
                                  "code=" + Code("sub-o"), kBrowser);
  EXPECT_EQ(Query(foreign_browser.H("Location"))["reason"], "invalid_sso_reauth");

  // The PIN reset link's token finds its user.
  const std::string raw = "reset-link-token";
  // The table holds the SHA-256 of the token while the link carries the token itself, so a row
  // made by hand has to store the digest of the same text for the route to find it.
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(raw.data(), raw.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  const auto now = kernel::NowInstant();
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "INSERT INTO security_pin_reset_tokens (id, user_id, token_hash, expires_at, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                         {kernel::uuidv7::MustNew(), crew_.id, identity::Bytes(digest.begin(), digest.end()), now + 1h,
                          now, now})
                  .has_value());
  auto confirm = Call("GET", "/microsoft/reauth?purpose=pin_reset_confirm&token=" + raw, SignedIn(crew_));
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_EQ(Attributes(confirm).at("purpose"), "pin_reset_confirm");
  // An unknown reset token is refused by the begin route, so the user is not sent to Microsoft for
  // nothing.
  ExpectError(Call("GET", "/microsoft/reauth?purpose=pin_reset_confirm&token=other", SignedIn(crew_)), 400,
              "AUTH_RESET_PASSWORD_INVALID_LINK", "Invalid reset link", "This reset link is invalid or expired.");
}

TEST_F(MicrosoftEndpointsTest, ADeactivatedAccountGetsTheFailureAnswerNotTheSuccessAddress) {
  // The flow begins while the account is still active, so the refusal has to come from the
  // callback.
  auto flow = Begin("/microsoft/login");
  auto r = pool_->Exec(ctx_, "UPDATE users SET is_active = 0 WHERE id = ?", {crew_.id});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto answer = Callback(flow, "code=" + Code("sub-crew"), kBrowser);
  ASSERT_EQ(answer.status, 302) << answer.body;
  // Success is a 302 too, so the status alone would not show that the sign-in failed.
  EXPECT_NE(answer.H("Location"), kSuccess);
  auto q = Query(answer.H("Location"));
  EXPECT_EQ(q["sso"], "error");
  EXPECT_EQ(q["reason"], "sso_login_failed");
  EXPECT_EQ(q["status"], "400");
  EXPECT_EQ(CookieValue(answer, testauth::kAccessCookie), "<none>");

  // Beginning still works, since the login route does not know yet who will sign in. The answer
  // that follows has the same wording as the one for a wrongly signed token.
  auto json_flow = Begin("/microsoft/login");
  ExpectError(Callback(json_flow, "code=" + Code("sub-crew")), 400, "INVALID_REQUEST", "SSO login failed",
              "invalid or expired token");
}

TEST_F(MicrosoftEndpointsTest, RefreshAndSignOutOfMicrosoft) {
  // This session was issued locally and no Microsoft tokens are stored for the user yet, so there
  // is nothing to refresh with.
  ExpectError(Call("POST", "/microsoft/refresh", SignedIn(crew_)), 428, "INTERNAL_SERVER_ERROR",
              "Reauthentication required", "microsoft session requires reauthentication");

  auto signed_in = Callback(Begin("/microsoft/login"), "code=" + Code("sub-crew"));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // Uses a new session, not the cookies of the sign-in: the stored Microsoft tokens are found by
  // user.
  auto refreshed = Call("POST", "/microsoft/refresh", SignedIn(crew_));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const auto a = Attributes(refreshed);
  EXPECT_TRUE(a.at("access_token").as_string().starts_with("access-"));
  EXPECT_EQ(a.at("token_type"), "Bearer");
  EXPECT_EQ(a.at("expires_in"), 3600);
  // Only the access token leaves the server.
  EXPECT_FALSE(a.contains("refresh_token"));
  EXPECT_FALSE(a.contains("id_token"));

  const std::string refresh = CookieValue(signed_in, testauth::kRefreshCookie);
  // Sends the refresh cookie of the Microsoft sign-in together with a newer access token, so the
  // check below that the sign-in's own access token has stopped working concerns a token this
  // request did not carry.
  auto out = Call("POST", "/microsoft/logout", SignedIn(crew_, std::string(testauth::kRefreshCookie) + "=" + refresh));
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(Attributes(out).at("logged_out"), true);
  EXPECT_EQ(CookieValue(out, testauth::kAccessCookie), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_microsoft_oauth_tokens WHERE user_id = ?", crew_.id), 0);
  EXPECT_FALSE(svc_->ParseAccessToken(ctx_, CookieValue(signed_in, testauth::kAccessCookie)).has_value());
  ExpectError(Call("POST", "/microsoft/logout"), 401, "TOKEN_INVALID", "Unauthorized", "token is invalid");
}

// Every Microsoft route, as a JSON caller sends it, once per statement it
// runs with that statement failing as a lost connection: each answer is a
// failure of the service (5xx), never a refusal or a success, and the
// identity tables are as they were. The session touch, a best-effort step,
// fails in every run.
TEST_F(MicrosoftEndpointsTest, EveryRouteAnswersAFailedStatementAsAFailure) {
  // Links crew_ before any fault is set, so the runs start from an account that already has an
  // identity.
  ASSERT_EQ(Callback(Begin("/microsoft/link", SignedIn(crew_)), "code=" + Code("sub-crew")).status, 200);
  // Guards the counters, since the hook may be called from the threads that serve requests while
  // the test sets and reads them.
  std::mutex mu;
  // Off while a case is prepared and the tables are summed, because those statements go through
  // the same pool and would be counted or fail.
  bool armed = false;
  int counted = 0, fail_at = 0;
  pool_->SetStatementFault([&](const kernel::Context& ctx, std::string_view) -> std::optional<kernel::Error> {
    std::lock_guard lock(mu);
    if (!armed) return std::nullopt;
    // With fail_at 2 the first statement counts 1 and passes, the second counts 2 and fails, and
    // later ones pass. A best-effort statement skips the count through the short circuit and falls
    // through to the error, so it fails in every armed run without shifting the numbering.
    if (!kernel::dependency::BestEffortOf(ctx) && ++counted != fail_at) return std::nullopt;
    // The "[injected]" mark is searched for in each answer later, to show that database text does
    // not reach the caller.
    return kernel::Error(std::make_shared<kernel::DatabaseError>(2013, "HY000", "Lost connection [injected]"));
  });
  // Joins one checksum per table into a string, so comparing two strings compares all five tables.
  // A null checksum becomes -1.
  const auto sums = [&] {
    auto rows = pool_->Query(ctx_,
                             "CHECKSUM TABLE auth_runtime_tokens, user_identities, user_microsoft_oauth_tokens, users, "
                             "security_pin_reset_tokens");
    EXPECT_TRUE(rows.has_value());
    std::string out;
    for (const auto& r : rows.value_or(std::vector<core::db::Row>{})) {
      out += r.Get<std::string>(0) + "=" + std::to_string(r.Get<std::optional<std::int64_t>>(1).value_or(-1)) + " ";
    }
    return out;
  };
  // Each case makes what its request needs, then gives the request.
  struct Case {
    std::string name;
    // Two stages: the outer call does the set-up with the fault off and returns the request, which
    // is then sent with it on. Values such as h and flow are captured with initialisers so that
    // they are made in the first stage.
    std::function<std::function<testhttp::Reply()>()> prepare;
  };
  const std::vector<Case> cases = {
      {"GET /microsoft/login", [&] { return [&] { return Call("GET", "/microsoft/login", kJSON); }; }},
      {"GET /microsoft/login-check", [&] { return [&] { return Call("GET", "/microsoft/login-check", kJSON); }; }},
      {"GET /microsoft/link", [&] { return [&, h = SignedIn(crew_)] { return Call("GET", "/microsoft/link", h); }; }},
      {"GET /microsoft/reauth",
       [&] {
         return [&, h = SignedIn(crew_)] { return Call("GET", "/microsoft/reauth?purpose=pin_reset_request", h); };
       }},
      {"GET /microsoft/callback",
       [&] {
         return
             [&, flow = Begin("/microsoft/login"), code = Code("sub-crew")] { return Callback(flow, "code=" + code); };
       }},
      {"POST /microsoft/refresh",
       [&] {
         EXPECT_EQ(Callback(Begin("/microsoft/login"), "code=" + Code("sub-crew")).status, 200);
         return [&, h = SignedIn(crew_)] { return Call("POST", "/microsoft/refresh", h); };
       }},
      {"POST /exchange",
       [&] {
         const json::object attributes{{"access_token", "access-from-browser"},
                                       {"id_token", idp_.Sign(idp_.Claims("sub-crew", "crew@base.test"))}};
         return [&, body = json::serialize(
                        json::value{{"data", {{"type", "auth_exchange"}, {"attributes", attributes}}}})] {
           return Call("POST", "/exchange", kJSON, body);
         };
       }},
      {"POST /sso/link",
       [&] {
         // A new user and sub for every run, so no run meets a link left by another. The number is
         // shared with Code, so the e-mail and the code each take their own.
         auto other = accounts_->User("link" + std::to_string(++codes_) + "@base.test");
         const std::string code = Code("sub-" + other.id.ToString(), other.email);
         return [&, h = SignedIn(other), code] {
           return Call(
               "POST", "/sso/link", h,
               R"({"data":{"type":"auth_sso_link","attributes":{"provider":"microsoft","code":")" + code + R"("}}})");
         };
       }},
  };
  int runs = 0;
  for (const auto& c : cases) {
    // Fails statement 1, then 2, and so on until a run has fewer than k. A route with 5 statements
    // fails in runs 1 to 5; run 6 counts only 5, must succeed, and ends the loop.
    for (int k = 1; k <= 200; ++k) {
      auto send = c.prepare();
      // Taken after the preparation, whose own writes would otherwise look like changes made by
      // the request.
      const std::string before = sums();
      {
        std::lock_guard lock(mu);
        armed = true;
        counted = 0;
        fail_at = k;
      }
      const auto answer = send();
      int ran = 0;
      {
        std::lock_guard lock(mu);
        armed = false;
        ran = counted;
      }
      if (ran < k) {  // no counted statement failed: the baseline
        EXPECT_EQ(answer.status / 100, 2) << c.name << " without a failure: " << answer.body;
        // Reaching this point at k = 1 means the route ran no counted statement, and so nothing
        // about its failures was tested.
        EXPECT_GT(k, 1) << c.name << " ran no statement";
        break;
      }
      ++runs;
      // A 5xx, or the route's own failure answer, which the API's answer
      // step gives as 503 after a lost connection.
      std::string title;
      // An empty body is read as {} because the parser throws on empty input.
      if (auto doc = json::parse(answer.body.empty() ? "{}" : answer.body); doc.is_object()) {
        if (auto* errors = doc.as_object().if_contains("errors");
            errors && errors->is_array() && !errors->as_array().empty()) {
          title = std::string(errors->as_array()[0].at("title").as_string());
        }
      }
      // A 400 titled "SSO login failed" passes as the route's own failure; one titled "Invalid
      // callback state" does not, since it would blame the caller for a lost connection.
      EXPECT_TRUE(answer.status >= 500 || (answer.status == 400 && title.ends_with(" failed")))
          << c.name << ", statement " << k << ": " << answer.body;
      EXPECT_EQ(answer.body.find("[injected]"), std::string::npos) << c.name << ", statement " << k;
      // Equal checksums mean that whatever the request wrote before the failing statement was
      // rolled back.
      EXPECT_EQ(sums(), before) << c.name << ", statement " << k << " changed a table";
    }
  }
  // The hook holds references to locals of this test, so it has to be removed before they go out
  // of scope.
  pool_->SetStatementFault(nullptr);
  std::printf("Microsoft routes: %zu, runs failing a statement: %d\n", cases.size(), runs);
}

}  // namespace
