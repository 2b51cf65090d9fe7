// POST /auth/exchange over HTTP on a real database, with the Entra client
// pointed at the local OpenID provider stand-in: only an ID token that
// verifies against the stand-in's published keys and the configured tenant
// and client signs in, and only as the account its own claims name.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/outbound/http_client.hpp"
#include "identity/auth_endpoints_fixture.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/microsoft/oidc_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using authhttp::ExpectError;
namespace json = boost::json;

class ExchangeEndpointTest : public authhttp::AuthEndpointsTest {
 protected:
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    // The client fetches the discovery metadata and keys on first use, on the
    // request's thread; the stand-in serves them from its own threads, and
    // every request to it ends within the client's time-out.
    auto sso = std::make_shared<identity::MicrosoftSSOClient>(
        idp_.Config(), std::make_shared<core::outbound::HTTPClient>(10s), nullptr);
    svc_ = identity::NewAuthService(
        accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
        {.SSO = sso, .Config = testauth::TestAuthConfig(), .DisableLegacyNoopEmailQueue = true});
    Serve(svc_);
    crew_ = Linked("crew@base.test");
    other_ = Linked("other@base.test");
  }

  // An account whose sso_email is its e-mail.
  identity::User Linked(const std::string& email) {
    auto user = accounts_->User(email);
    auto r = pool_->Exec(ctx_, "UPDATE users SET sso_email = ? WHERE id = ?", {email, user.id});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return user;
  }

  static std::string Body(std::string_view id_token, std::optional<json::object> claims = std::nullopt,
                          std::string_view type = "auth_exchange") {
    json::object attributes{{"access_token", "access-from-browser"}, {"id_token", id_token}};
    if (claims) attributes["id_token_claims"] = *claims;
    return json::serialize(json::value{{"data", {{"type", type}, {"attributes", attributes}}}});
  }

  // The e-mail of the account the answer's access cookie signs in.
  std::string SignedInEmail(const testhttp::Reply& r) {
    const std::string access = CookieValue(r, testauth::kAccessCookie);
    if (access == "<none>") return "<no cookie>";
    auto me = Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}});
    EXPECT_EQ(me.status, 200) << me.body;
    if (me.status != 200) return "<no profile>";
    return std::string(Attributes(me).at("email").as_string());
  }

  oidctest::StandIn idp_;
  std::shared_ptr<identity::AuthService> svc_;
  identity::User crew_;
  identity::User other_;
};

TEST_F(ExchangeEndpointTest, AVerifiedIDTokenSignsInWithCookies) {
  auto r = Call("POST", "/exchange", {}, Body(idp_.Sign(idp_.Claims("sub-crew", "crew@base.test"))));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto doc = json::parse(r.body).at("data").as_object();
  EXPECT_EQ(doc.at("type"), "auth_tokens");
  EXPECT_FALSE(doc.contains("id"));
  const auto& a = doc.at("attributes").as_object();
  EXPECT_EQ(a.at("access_expires_in"), svc_->AccessTTL() / 1s);
  EXPECT_EQ(a.at("refresh_expires_in"), 24 * 3600);  // the local refresh lifetime
  EXPECT_EQ(a.size(), 2u);
  EXPECT_NE(CookieValue(r, testauth::kRefreshCookie), "<none>");
  EXPECT_EQ(SignedInEmail(r), "crew@base.test");

  // The identity is recorded for the token's subject.
  auto identity = accounts_->Repo()->GetIdentityByProviderSubject(ctx_, "microsoft", "sub-crew");
  ASSERT_TRUE(identity.has_value() && identity->has_value());
  EXPECT_EQ((*identity)->user_id, crew_.id);
}

TEST_F(ExchangeEndpointTest, TokensThatDoNotVerifyAreRefused) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(kernel::NowInstant().time_since_epoch()).count();
  auto claims = [&](auto change) {
    auto c = idp_.Claims("sub-crew", "crew@base.test");
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    std::string token;
  } cases[] = {
      {"signed by a key outside the key set",
       idp_.Sign(idp_.Claims("sub-crew", "crew@base.test"), oidctest::Key::Unpublished)},
      {"issued for another client", idp_.Sign(claims([](json::object& c) { c["aud"] = "client-2"; }))},
      {"expired", idp_.Sign(claims([&](json::object& c) { c["exp"] = now - 10; }))},
      {"from another issuer",
       idp_.Sign(claims([&](json::object& c) { c["iss"] = "https://login.example.test/tenant-a/v2.0"; }))},
      {"of another tenant under the pinned one", idp_.Sign(claims([](json::object& c) { c["tid"] = "tenant-b"; }))},
      {"of another tenant's issuer", idp_.Sign(claims([&](json::object& c) {
         c["iss"] = idp_.Issuer("tenant-b");
         c["tid"] = "tenant-b";
       }))},
      {"not yet valid", idp_.Sign(claims([&](json::object& c) { c["nbf"] = now + 3600; }))},
      {"signature cut off",
       [&] {
         auto t = idp_.Sign(idp_.Claims("sub-crew", "crew@base.test"));
         return t.substr(0, t.rfind('.') + 1);
       }()},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/exchange", {}, Body(c.token));
    ExpectError(r, 401, "TOKEN_INVALID", "Unauthorized", "invalid or expired token");
    EXPECT_TRUE(SetCookies(r).empty()) << c.name;
    if (r.status != 401) ADD_FAILURE() << c.name;
  }
  auto identity = accounts_->Repo()->GetIdentityByUserID(ctx_, crew_.id);
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->has_value());  // nothing was recorded
}

TEST_F(ExchangeEndpointTest, ClaimsSentBesideTheTokenChangeNothing) {
  const json::object others{
      {"sub", "sub-other"}, {"email", "other@base.test"}, {"preferred_username", "other@base.test"},
      {"aud", "client-1"},  {"iss", idp_.Issuer()},       {"tid", "tenant-a"},
      {"exp", 4102444800}};
  // A valid token for crew with claims naming another account: crew.
  auto r = Call("POST", "/exchange", {}, Body(idp_.Sign(idp_.Claims("sub-crew", "crew@base.test")), others));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SignedInEmail(r), "crew@base.test");

  // A token that does not verify is refused whatever the claims say.
  auto forged = Call("POST", "/exchange", {},
                     Body(idp_.Sign(idp_.Claims("sub-other", "other@base.test"), oidctest::Key::Unpublished), others));
  ExpectError(forged, 401, "TOKEN_INVALID", "Unauthorized", "invalid or expired token");

  // A text that is no JWT at all, with claims that would be valid.
  ExpectError(Call("POST", "/exchange", {}, Body("not-a-jwt", others)), 401, "TOKEN_INVALID", "Unauthorized",
              "invalid id token claims");
}

TEST_F(ExchangeEndpointTest, RefusedBodiesAndAccounts) {
  // A verified token whose e-mail is no account's sso e-mail.
  ExpectError(Call("POST", "/exchange", {}, Body(idp_.Sign(idp_.Claims("sub-x", "nobody@base.test")))), 401,
              "USER_UNAUTHORIZED", "Unauthorized", "sso not linked");

  auto wrong_type = Call("POST", "/exchange", {}, Body("x", std::nullopt, "auth_login"));
  EXPECT_EQ(wrong_type.status, 422) << wrong_type.body;
  auto missing =
      Call("POST", "/exchange", {}, R"({"data":{"type":"auth_exchange","attributes":{"access_token":"a"}}})");
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(FirstError(missing).at("source").at("pointer"), "/data/attributes/id_token");

  auto broken = Call("POST", "/exchange", {}, "{");
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(FirstError(broken).at("code"), "AUTH_INVALID_JSON");
  auto claims_text = Call("POST", "/exchange", {},
                          R"({"data":{"type":"auth_exchange","attributes":{"access_token":"a","id_token":"b",)"
                          R"("id_token_claims":"sub-other"}}})");
  ExpectError(claims_text, 400, "AUTH_INVALID_JSON", "Invalid JSON",
              "data.attributes.id_token_claims must be an object");
  auto exp_text = Call("POST", "/exchange", {},
                       R"({"data":{"type":"auth_exchange","attributes":{"access_token":"a","id_token":"b",)"
                       R"("id_token_claims":{"exp":"soon"}}}})");
  ExpectError(exp_text, 400, "AUTH_INVALID_JSON", "Invalid JSON",
              "data.attributes.id_token_claims.exp must be an integer");
}

TEST_F(ExchangeEndpointTest, AnInactiveAccountGetsNoTokens) {
  auto r = pool_->Exec(ctx_, "UPDATE users SET is_active = 0 WHERE id = ?", {crew_.id});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto answer = Call("POST", "/exchange", {}, Body(idp_.Sign(idp_.Claims("sub-crew", "crew@base.test"))));
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(FirstError(answer).at("title"), "Token issue failed");
  EXPECT_TRUE(SetCookies(answer).empty());
}

}  // namespace
