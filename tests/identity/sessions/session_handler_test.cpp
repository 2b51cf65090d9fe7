// The session and profile endpoints over HTTP, mounted by the /auth route
// table on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "identity/auth_endpoints_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using authhttp::ExpectError;
using authhttp::Headers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Requests go over HTTP to the routes served for the fixture's account service, with cookies from
// sessions that the tests open through accounts_. What a call changed is mostly checked by a
// further request, for instance GET /me answering 401 once the session behind its cookie has
// ended. Tests that end sessions therefore depend on order: a session whose cookies are still
// needed has to be ended last. Account state that the tests can't reach over these routes is
// written straight to the database, the repository or the token store.
class SessionEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // The base set-up has to run first, because accounts_ is inherited and is used on the next line.
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    Serve(accounts_->ServicePtr());
  }
};

TEST_F(SessionEndpointsTest, GuardedRoutesRefuseRequestsWithoutSession) {
  // None of these calls sends a cookie. "/sessions/x" isn't a valid id either, yet it gets 401 and
  // not 422, so the session is checked before the path.
  for (auto [method, path] :
       {std::pair{"GET", "/me"}, {"GET", "/sessions"}, {"DELETE", "/sessions/x"}, {"PATCH", "/me/timezone"}}) {
    SCOPED_TRACE(path);
    ExpectError(Call(method, path), 401, "TOKEN_INVALID", "Unauthorized", "token is invalid");
  }
}

TEST_F(SessionEndpointsTest, MeShowsTheProfile) {
  const auto secondary = accounts_->Role("b-secondary", {"land.read"});
  const auto primary = accounts_->Role("z-primary", {"fleet.read"});
  auto user = accounts_->User("me@x.test", primary.id, {secondary.id});
  // Stored without a time zone and never verified.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET timezone = '', email_verified_at = NULL WHERE id = ?", {user.id})
                  .has_value());
  auto me = accounts_->SignIn(user);

  auto r = Call("GET", "/me", {me.AccessCookieHeader()});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto doc = boost::json::parse(r.body).at("data").as_object();
  EXPECT_EQ(doc.at("type"), "user");
  EXPECT_EQ(doc.at("id").as_string(), user.id.ToString());
  const auto& a = doc.at("attributes").as_object();
  // The exact count makes this test fail when an attribute is added or dropped, even one that
  // isn't named below.
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.at("email"), "me@x.test");
  EXPECT_EQ(a.at("email_sso"), "");
  // Empty values are shown in different ways: a blank time zone becomes "UTC", a NULL verification
  // time becomes an empty string, and foto stays a JSON null.
  EXPECT_EQ(a.at("timezone"), "UTC");
  EXPECT_EQ(a.at("email_verified_at"), "");
  EXPECT_TRUE(a.at("foto").is_null());
  EXPECT_EQ(a.at("dul_bases"), boost::json::array());
  // The primary role first, although its name sorts last.
  const auto& roles = a.at("roles").as_array();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].at("name"), "z-primary");
  EXPECT_EQ(roles[1].at("name"), "b-secondary");
  std::vector<std::string> keys;
  for (const auto& p : a.at("permissions").as_array()) keys.emplace_back(p.at("key").as_string());
  // The list joins the permissions of both roles, one from each.
  EXPECT_THAT(keys, ElementsAre("fleet.read", "land.read"));
  for (const char* flag : {"totp_enabled", "is_previously_configured", "webauthn_configured", "linked_sso",
                           "pin_configured", "pin_blocked"}) {
    EXPECT_EQ(a.at(flag), false) << flag;
  }
  EXPECT_EQ(a.at("login_method"), "email");
  EXPECT_EQ(a.at("auth_provider"), "email");
  EXPECT_EQ(a.at("microsoft_scope"), "");
}

TEST_F(SessionEndpointsTest, MeReadsTheSecurityFlags) {
  auto user = accounts_->User("flags@x.test");
  auto me = accounts_->SignIn(user);
  identity::UserTOTP totp;
  totp.user_id = user.id;
  totp.secret_encrypted = {1, 2, 3};
  // A TOTP row that exists but is not enabled separates two flags: is_previously_configured
  // follows the row, totp_enabled follows this field.
  totp.enabled = false;
  ASSERT_TRUE(accounts_->Repo()->UpsertUserTOTP(ctx_, totp).has_value());
  // The PIN lock is read from the token store under a key ending in the user id, so setting that
  // entry is enough to make pin_blocked true.
  ASSERT_TRUE(accounts_->Tokens()
                  ->Set(ctx_, "auth:security_pin:lock:" + user.id.ToString(), identity::TokenValue{'1'}, 0s)
                  .has_value());
  identity::UserMicrosoftOAuthToken token;
  token.user_id = user.id;
  token.provider = "microsoft";
  token.refresh_token_encrypted = {1};
  // The spaces at both ends, the run of three and the tab are there on purpose: the scope is split
  // on any run of white space and joined again with ", ".
  token.scope = "  openid   profile\tUser.Read ";
  ASSERT_TRUE(accounts_->Repo()->UpsertMicrosoftOAuthToken(ctx_, token).has_value());

  auto a = Attributes(Call("GET", "/me", {me.AccessCookieHeader()}));
  EXPECT_EQ(a.at("totp_enabled"), false);
  EXPECT_EQ(a.at("is_previously_configured"), true);
  EXPECT_EQ(a.at("pin_blocked"), true);
  EXPECT_EQ(a.at("microsoft_scope"), "openid, profile, User.Read");
}

TEST_F(SessionEndpointsTest, SessionsMarkOnlyTheCallersOwnSession) {
  auto user = accounts_->User("multi@x.test");
  auto desktop = accounts_->SignIn(user, "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
  auto phone = accounts_->SignIn(user, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");

  auto r = Call("GET", "/sessions", {phone.AccessCookieHeader()});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto attributes = Attributes(r);
  const auto& sessions = attributes.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u);
  // Counting catches what the id check inside the loop can't: a list in which no session is marked
  // at all.
  int active = 0;
  for (const auto& s : sessions) {
    if (s.at("active_now").as_bool()) {
      ++active;
      EXPECT_EQ(s.at("id").as_string(), phone.tokens.session_id);
    }
    // The "T" between date and time tells an ISO 8601 timestamp from the database's own form,
    // which has a space there.
    EXPECT_THAT(std::string(s.at("created_at").as_string()), HasSubstr("T"));
  }
  EXPECT_EQ(active, 1);
}

TEST_F(SessionEndpointsTest, DeleteSessionOutcomes) {
  auto user = accounts_->User("owner@x.test");
  auto desktop = accounts_->SignIn(user, "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
  auto phone = accounts_->SignIn(user, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  // A session of a different user, for the case where the id exists but isn't the caller's.
  auto stranger = accounts_->SignIn(accounts_->User("stranger@x.test"));

  ExpectError(Call("DELETE", "/sessions/not-a-uuid", {desktop.CookieHeader()}), 422, "VALIDATION_ERROR",
              "Validation error", "session_id is invalid UUID", "/path/session_id");
  // A freshly made UUID is well formed but belongs to no session, so it passes the format check
  // and fails at the lookup.
  ExpectError(Call("DELETE", "/sessions/" + kernel::uuidv7::MustNew().ToString(), {desktop.CookieHeader()}), 404,
              "DATA_NOT_FOUND", "Session not found", "session is not found or already revoked");
  ExpectError(Call("DELETE", "/sessions/" + stranger.tokens.session_id, {desktop.CookieHeader()}), 401,
              "USER_UNAUTHORIZED", "Unauthorized", "session does not belong to current user");

  // Another of the caller's sessions: the cookies stay.
  auto other = Call("DELETE", "/sessions/" + phone.tokens.session_id, {desktop.CookieHeader()});
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(boost::json::parse(other.body).at("data").at("type"), "auth_session_delete");
  EXPECT_TRUE(SetCookies(other).empty());
  // The phone's access cookie stops working at once, without waiting for its token to expire.
  EXPECT_EQ(Call("GET", "/me", {phone.AccessCookieHeader()}).status, 401);

  // Its own session: both cookies are deleted.
  auto own = Call("DELETE", "/sessions/" + desktop.tokens.session_id, {desktop.CookieHeader()});
  EXPECT_EQ(own.status, 200) << own.body;
  // Max-Age=0 tells the browser to drop a cookie. The matchers fix the order, access before
  // refresh, and ignore the cookie attributes that follow.
  EXPECT_THAT(SetCookies(own),
              ElementsAre(StartsWith("oskren_access=; Max-Age=0"), StartsWith("oskren_refresh=; Max-Age=0")));
  EXPECT_EQ(Call("GET", "/me", {desktop.AccessCookieHeader()}).status, 401);
}

TEST_F(SessionEndpointsTest, LogoutEndsTheSessionsOnEveryDevice) {
  // Without any cookie: still 200, with the deleting cookies.
  auto bare = Call("POST", "/logout");
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(Attributes(bare).at("logged_out"), true);
  EXPECT_EQ(SetCookies(bare).size(), 2u);

  auto user = accounts_->User("everywhere@x.test");
  auto desktop = accounts_->SignIn(user, "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
  auto phone = accounts_->SignIn(user, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  // Shows that the phone's session works beforehand, so that the 401 below can only come from the
  // logout.
  ASSERT_EQ(Call("GET", "/me", {phone.AccessCookieHeader()}).status, 200);

  // Only the desktop's cookies are sent, yet the loop below expects the phone to be signed out
  // too.
  auto out = Call("POST", "/logout", {desktop.CookieHeader()});
  EXPECT_EQ(out.status, 200) << out.body;
  for (const auto* who : {&desktop, &phone}) {
    ExpectError(Call("GET", "/me", {who->AccessCookieHeader()}), 401, "TOKEN_INVALID", "Unauthorized",
                "token is invalid");
    // The refresh token must be refused as well, or a device could get itself a new access token
    // after the logout.
    EXPECT_EQ(Call("POST", "/refresh", RefreshCookie(who->tokens.refresh_token)).status, 401);
  }
}

TEST_F(SessionEndpointsTest, RefreshRotatesTheCookies) {
  ExpectError(Call("POST", "/refresh"), 401, "TOKEN_INVALID", "Unauthorized", "invalid or expired token");

  auto me = accounts_->SignIn(accounts_->User("refresh@x.test"));
  auto r = Call("POST", "/refresh", RefreshCookie(me.tokens.refresh_token));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto doc = boost::json::parse(r.body).at("data").as_object();
  EXPECT_EQ(doc.at("type"), "auth_tokens");
  EXPECT_FALSE(doc.contains("id"));
  const auto& a = doc.at("attributes").as_object();
  // Both lifetimes are in seconds: ten minutes for access, one hour for refresh.
  EXPECT_EQ(a.at("access_expires_in"), 600);
  EXPECT_EQ(a.at("refresh_expires_in"), 3600);
  EXPECT_EQ(a.at("microsoft"),
            (boost::json::object{{"status", "checked_during_refresh"}, {"token", boost::json::object()}}));
  // Tokens travel only in cookies.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr(me.tokens.refresh_token)));
  const std::string access = CookieValue(r, testauth::kAccessCookie);
  const std::string refresh = CookieValue(r, testauth::kRefreshCookie);
  // The refresh token is replaced, not merely extended. The calls below prove that both new
  // cookies work, the new refresh token being good for another rotation.
  EXPECT_NE(refresh, me.tokens.refresh_token);
  EXPECT_EQ(Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}}).status, 200);
  EXPECT_EQ(Call("POST", "/refresh", RefreshCookie(refresh)).status, 200);
}

TEST_F(SessionEndpointsTest, ConcurrentRefreshesWithOneCookieGetTheSameCookies) {
  auto me = accounts_->SignIn(accounts_->User("race@x.test"));
  constexpr int kClients = 4;
  // The vector has its full size before any thread starts, and each thread writes only its own
  // slot, so no lock is needed. The index is captured by value because the loop goes on changing
  // it.
  std::vector<testhttp::Reply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { replies[i] = Call("POST", "/refresh", RefreshCookie(me.tokens.refresh_token)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    // Requests that race with one refresh token must share a single rotation. If each made its
    // own, the clients would end up with different cookies.
    EXPECT_EQ(SetCookies(r), SetCookies(replies[0]));
  }
}

TEST_F(SessionEndpointsTest, UpdateTimezone) {
  // One role with one permission, which gives the counts of 1 expected from the reply below.
  auto me = accounts_->SignIn(accounts_->User("zone@x.test", accounts_->Role("zoned", {"land.read"}).id));
  // The zone is pasted in without JSON escaping, so it must not contain quotes or backslashes.
  const auto body = [](std::string_view zone) {
    return R"({"data":{"type":"auth_timezone_update","attributes":{"timezone":")" + std::string(zone) + "\"}}}";
  };
  const std::string pointer = "/data/attributes/timezone";
  // The detail text is not fixed here: it is taken from a second, identical request. This checks
  // the status, code and title, and that the detail is the same both times.
  ExpectError(
      Call("PATCH", "/me/timezone", {me.AccessCookieHeader()}, "{\"data\":"), 400, "AUTH_INVALID_JSON", "Invalid JSON",
      FirstError(Call("PATCH", "/me/timezone", {me.AccessCookieHeader()}, "{\"data\":")).at("detail").as_string());
  // The zone is trimmed before it is checked, so three spaces count as empty and not as an unknown
  // zone.
  ExpectError(Call("PATCH", "/me/timezone", {me.AccessCookieHeader()}, body("   ")), 422, "VALIDATION_ERROR",
              "Validation error", "timezone cannot be empty", pointer);
  ExpectError(Call("PATCH", "/me/timezone", {me.AccessCookieHeader()}, body("Mars/Olympus")), 422, "VALIDATION_ERROR",
              "Validation error", "timezone must be a valid IANA timezone", pointer);
  // The type is missing as well as the time zone, and the error reported is the one about the
  // type.
  ExpectError(Call("PATCH", "/me/timezone", {me.AccessCookieHeader()}, R"({"data":{"attributes":{}}})"), 422,
              "VALIDATION_ERROR", "Validation error", "type is required");

  auto r = Call("PATCH", "/me/timezone", {me.AccessCookieHeader()}, body("  Europe/Prague "));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto a = Attributes(r);
  // The reply carries a smaller set than the 20 attributes of GET /me.
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.at("timezone"), "Europe/Prague");
  EXPECT_EQ(a.at("roles").as_array().size(), 1u);
  EXPECT_EQ(a.at("permissions").as_array().size(), 1u);
  // Reading the profile again shows that the trimmed zone was saved and not just echoed, and that
  // the same access cookie stays valid after the change.
  EXPECT_EQ(Attributes(Call("GET", "/me", {me.AccessCookieHeader()})).at("timezone"), "Europe/Prague");
}

}  // namespace
