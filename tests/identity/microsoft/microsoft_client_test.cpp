// The Microsoft Entra client against the local OpenID provider stand-in:
// scopes and addresses, the token endpoint's answers and their texts, the
// breaker, the ID-token checks and bad tokens.
#include "identity/microsoft/microsoft_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/outbound/http_client.hpp"
#include "identity/auth_errors.hpp"
#include "identity/microsoft/oidc_stand_in.hpp"
#include "kernel/base64.hpp"

namespace {

using namespace std::chrono_literals;
using identity::MicrosoftSSOClient;
using kernel::config::MicrosoftSSOConfig;

// Ten seconds is far longer than the 1500 ms delay scripted below, so in that test the request's
// own deadline ends the call, not this time-out.
std::shared_ptr<core::outbound::HTTPClient> HTTP() { return std::make_shared<core::outbound::HTTPClient>(10s); }

// Opens after two counted failures in a row; stays open for a minute.
kernel::config::CircuitBreakerPolicy TightPolicy() {
  // MinRequests is far above what the breaker tests send, which leaves the two consecutive
  // failures to open it. The 60 s Timeout outlasts those tests, so a breaker that has opened does
  // not let a trial request through before they end.
  return {.Enabled = true,
          .MaxRequests = 1,
          .Interval = 60s,
          .BucketPeriod = 10s,
          .Timeout = 60s,
          .MinRequests = 100,
          .FailureRatio = 1,
          .ConsecutiveFailures = 2};
}

template <class T>
std::string Text(const kernel::Result<T>& r) {
  // Lets a test compare the text without checking for failure first. An unexpected success gives
  // "(success)", which fails the comparison readably instead of asking a success for its error.
  return r ? "(success)" : r.error().Message();
}

// Configured scopes come first, trimmed and without blanks, and the first spelling of each is
// kept. In the first case "user.read" already covers the default "User.Read" and "openid" is
// present, so only profile, email and offline_access are appended.
TEST(MicrosoftScopes, ConfiguredScopesAreDeduplicatedIgnoringCaseAndTheDefaultsAppended) {
  struct Case {
    std::vector<std::string> configured;
    std::vector<std::string> want;
  } cases[] = {
      {{"api://hems/roster.read", "user.read", "", "openid"},
       {"api://hems/roster.read", "user.read", "openid", "profile", "email", "offline_access"}},
      {{}, {"openid", "profile", "email", "offline_access", "User.Read"}},
      {{" Profile ", "PROFILE", "  ", "offline_access"}, {"Profile", "offline_access", "openid", "email", "User.Read"}},
  };
  // Compares whole lists, so the order counts too: " Profile " comes out first as "Profile", and
  // the later "PROFILE" is dropped.
  for (const auto& c : cases) EXPECT_EQ(identity::ensureMicrosoftScopes(c.configured), c.want);
}

TEST(MicrosoftAddresses, AuthorizeAndLogoutAddressesJoinAuthorityAndTenantAndEncodeTheQuery) {
  // The client secret is left empty because neither address carries it.
  MicrosoftSSOConfig cfg{.TenantID = "contoso",
                         .ClientID = "client 1",
                         .ClientSecret = "",
                         .RedirectURL = "https://app.test/auth/callback?x=1",
                         .Authority = "https://login.example/",
                         .Scopes = {"api://hems/roster.read"}};
  MicrosoftSSOClient client(cfg, HTTP(), nullptr);
  // The parameters are expected in alphabetical order. Blanks become "+" and a real plus becomes
  // "%2B", so the state "st/ate+1" travels as "st%2Fate%2B1" and decodes to the same text when it
  // returns.
  EXPECT_EQ(client.AuthCodeURL("st/ate+1"),
            "https://login.example/contoso/oauth2/v2.0/authorize?client_id=client+1&prompt=select_account"
            "&redirect_uri=https%3A%2F%2Fapp.test%2Fauth%2Fcallback%3Fx%3D1&response_mode=query&response_type=code"
            "&scope=api%3A%2F%2Fhems%2Froster.read+openid+profile+email+offline_access+User.Read&state=st%2Fate%2B1");
  EXPECT_EQ(client.LogoutURL(" https://app.test/bye "),
            "https://login.example/contoso/oauth2/v2.0/logout?post_logout_redirect_uri=https%3A%2F%2Fapp.test%2Fbye");
  // A blank return address leaves the whole parameter out, rather than sending an empty one.
  EXPECT_EQ(client.LogoutURL("  "), "https://login.example/contoso/oauth2/v2.0/logout");

  // An authority without the trailing "/" is joined as it is.
  cfg.Authority = "https://login.example";
  EXPECT_EQ(MicrosoftSSOClient(cfg, HTTP(), nullptr).LogoutURL(""), "https://login.examplecontoso/oauth2/v2.0/logout");

  // Incomplete settings give no addresses.
  cfg.TenantID = " ";
  // A tenant of one blank counts as missing. These methods return plain strings, so the empty
  // string is their only sign of failure and callers have to check for it.
  MicrosoftSSOClient incomplete(cfg, HTTP(), nullptr);
  EXPECT_EQ(incomplete.AuthCodeURL("s"), "");
  EXPECT_EQ(incomplete.LogoutURL("https://app.test/bye"), "");
}

// The client starts with empty settings, so a usable address can come only from the resolver.
// Failing just the second call shows that neither a good result nor a failure is remembered: the
// third call works again.
TEST(MicrosoftAddresses, TheResolverDecidesEveryCall) {
  MicrosoftSSOClient client({}, HTTP(), nullptr);
  int calls = 0;
  client.WithConfigResolver([&](const kernel::Context&) -> kernel::Result<MicrosoftSSOConfig> {
    // The count also shows that an address asks the resolver once. A second question within the
    // first call would meet this failure.
    if (++calls == 2) return kernel::Fail("master settings unavailable");
    return MicrosoftSSOConfig{.TenantID = "t", .ClientID = "c", .RedirectURL = "r", .Authority = "https://a/"};
  });
  EXPECT_EQ(client.LogoutURL(""), "https://a/t/oauth2/v2.0/logout");
  EXPECT_EQ(client.LogoutURL(""), "");
  EXPECT_EQ(client.LogoutURL(""), "https://a/t/oauth2/v2.0/logout");
}

TEST(MicrosoftPKCE, ChallengeIsTheUnpaddedURLSafeSHA256OfTheTrimmedVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(identity::microsoftPKCEChallengeS256(" dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk "),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Every test gets its own provider, and each Client() call its own breaker, so failures scripted
// for one client do not count against another.
class MicrosoftClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<MicrosoftSSOClient> Client(MicrosoftSSOConfig cfg,
                                             kernel::config::CircuitBreakerPolicy policy = TightPolicy()) {
    // The classifier decides which errors count as failures for the breaker, and the executor's
    // name appears at the front of the error that an open breaker gives.
    return std::make_shared<MicrosoftSSOClient>(
        std::move(cfg), HTTP(),
        kernel::resilience::NewExecutor("microsoft_sso", policy, nullptr,
                                        kernel::resilience::ClassifyMicrosoftSSOError));
  }
  std::shared_ptr<MicrosoftSSOClient> Client() { return Client(idp_.Config()); }

  kernel::Context ctx_ = kernel::Context::Background();
  oidctest::StandIn idp_;
};

TEST_F(MicrosoftClientTest, CodeExchangePostsTheGrantAndGivesTokensAndClaims) {
  idp_.AddCode("code-1", idp_.Claims("sub-1", "Crew@Base.test"));
  // The verifier has blanks around it on purpose; the form compared below must hold it trimmed.
  auto got = Client()->ExchangeCodeAndTokens(ctx_, "code-1", " verifier-1 ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->first.token_type, "Bearer");
  EXPECT_EQ(got->first.expires_in, 3600);
  EXPECT_FALSE(got->first.refresh_token.empty());
  EXPECT_EQ(got->second.subject, "sub-1");
  // The client gives the e-mail as the token spells it. Matching it to an account regardless of
  // case is left to the service.
  EXPECT_EQ(got->second.email, "Crew@Base.test");
  EXPECT_EQ(got->second.tenant_id, "tenant-a");
  EXPECT_EQ(got->second.object_id, "oid-sub-1");

  auto forms = idp_.TokenRequests();
  ASSERT_EQ(forms.size(), 1u);
  // Compares the whole form, so an additional field fails the test as surely as a missing one.
  EXPECT_EQ(forms[0], (std::map<std::string, std::string>{
                          {"client_id", "client-1"},
                          {"client_secret", "secret-1"},
                          {"code", "code-1"},
                          {"code_verifier", "verifier-1"},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", "https://app.test/callback"},
                          {"scope", "openid profile email offline_access User.Read"},
                      }));

  // Without a verifier the form has none.
  ASSERT_TRUE(Client()->ExchangeCode(ctx_, "code-1").has_value());
  // The second client talks to the same provider, so the last recorded form is that of the call
  // just made. The provider accepts code-1 a second time.
  EXPECT_FALSE(idp_.TokenRequests().back().contains("code_verifier"));
}

// The hint about the secret depends on the error code, not on the status: unauthorized_client is
// also a 401 and gets the general text. Bodies are trimmed, a blank one leaves out "body=", and a
// long one is cut, here from 300 to 256 characters. A 200 still fails when one of the tokens is
// missing or blank.
TEST_F(MicrosoftClientTest, TokenEndpointFailuresGiveTheirTexts) {
  const std::string long_body(300, 'x');
  struct Case {
    oidctest::TokenAnswer answer;
    std::string want;
  } cases[] = {
      {{401, R"({"error":"invalid_client"})"},
       R"(token exchange failed: invalid_client (check MS_ENTRA_CLIENT_SECRET uses secret VALUE, not secret ID): {"error":"invalid_client"})"},
      {{400, R"( {"error":"invalid_grant"} )"}, R"(token exchange failed: status=400 body={"error":"invalid_grant"})"},
      {{401, R"({"error":"unauthorized_client"})"},
       R"(token exchange failed: status=401 body={"error":"unauthorized_client"})"},
      {{503, "  "}, "token exchange failed: status=503"},
      {{500, long_body}, "token exchange failed: status=500 body=" + long_body.substr(0, 256)},
      {{200, R"({"access_token":"a","refresh_token":"r"})"}, "missing id_token"},
      {{200, R"({"id_token":"x.y.z","access_token":"  "})"}, "missing access_token"},
      {{200, R"({"id_token":)"}, ""},  // a decoding error; its text is the decoder's
  };
  auto client = Client(idp_.Config(), {});  // no breaker: every case reaches the stand-in
  for (const auto& c : cases) {
    idp_.Script(c.answer);
    auto got = client->ExchangeCodeAndTokens(ctx_, "code-1", "");
    ASSERT_FALSE(got.has_value()) << c.answer.body;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Refreshing reports a refusal in the same words as the code exchange, so the texts hold for
  // both grants.
  idp_.Script({400, R"({"error":"invalid_grant"})"});
  auto refreshed = client->RefreshAccessToken(ctx_, "refresh-x", "");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().Message(), R"(token exchange failed: status=400 body={"error":"invalid_grant"})");
}

TEST_F(MicrosoftClientTest, MissingInputAndIncompleteSettingsAreRefusedBeforeAnyRequest) {
  auto cfg = idp_.Config();
  cfg.ClientSecret = " ";
  auto no_secret = Client(cfg, {});
  // Only calls to the token endpoint need the client secret; the addresses the browser is sent to
  // are still built without it.
  EXPECT_NE(no_secret->AuthCodeURL("s"), "");
  EXPECT_NE(no_secret->LogoutURL(""), "");
  EXPECT_EQ(Text(no_secret->ExchangeCodeAndTokens(ctx_, "code-1", "")), "sso not configured");
  EXPECT_EQ(Text(no_secret->RefreshAccessToken(ctx_, "r", "")), "sso not configured");
  // Uses complete settings, so that the missing code is what stops the call and not the
  // configuration.
  EXPECT_EQ(Text(Client()->ExchangeCodeAndTokens(ctx_, "", "")), "missing code");
  EXPECT_EQ(Text(Client()->RefreshAccessToken(ctx_, "  ", "")), "missing refresh token");
  // Both kinds of client point at this provider, so an empty list shows that none of the four
  // calls sent a token request.
  EXPECT_TRUE(idp_.TokenRequests().empty());
}

TEST_F(MicrosoftClientTest, TheBreakerCountsServerFaultsButNotRefusalsAndThenAnswersItsOpenError) {
  auto client = Client();
  // Three refusals are one more than the policy allows for counted failures. If a 400 counted, the
  // breaker would be open before the next call.
  for (int i = 0; i < 3; ++i) {
    idp_.Script({400, R"({"error":"invalid_grant"})"});
    EXPECT_FALSE(client->RefreshAccessToken(ctx_, "r", "").has_value());
  }
  EXPECT_EQ(client->RefreshAccessToken(ctx_, "refresh-unknown", "").error().Message().find("circuit breaker"),
            std::string::npos);  // still closed: 400s do not count

  idp_.Script({503, "busy"});
  idp_.Script({503, "busy"});
  // Scripted answers are used up one per request, so the two queued above serve these two calls.
  // The second failure still gives its own text; the open error starts with the call after it.
  EXPECT_EQ(Text(client->RefreshAccessToken(ctx_, "r", "")), "token exchange failed: status=503 body=busy");
  EXPECT_EQ(Text(client->RefreshAccessToken(ctx_, "r", "")), "token exchange failed: status=503 body=busy");
  // Taken once the breaker has opened, so that the equal count at the end shows the refused call
  // never reached the provider.
  const auto before = idp_.TokenRequests().size();
  // The failures came from refreshes, yet a code exchange is refused: both operations share one
  // breaker.
  auto refused = client->ExchangeCodeAndTokens(ctx_, "code-1", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "microsoft_sso circuit breaker: circuit breaker is open");
  // The cause is kept as a type, so callers can recognise an open breaker without comparing texts.
  EXPECT_TRUE(refused.error().As<kernel::resilience::OpenError>() != nullptr);
  EXPECT_EQ(idp_.TokenRequests().size(), before);
}

TEST_F(MicrosoftClientTest, ASlowAnswerEndsAtTheRequestDeadlineAndCountsAgainstEntra) {
  auto client = Client();
  for (int i = 0; i < 2; ++i) {
    idp_.Script({.status = 200, .body = "{}", .delay = 1500ms});
    // Each round has a new 200 ms deadline against an answer that takes 1500 ms, so the call gives
    // up long before the "{}" arrives and reports the deadline rather than a bad answer.
    auto got = client->RefreshAccessToken(ctx_.WithTimeout(200ms), "r", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kernel::ErrDeadlineExceeded())) << got.error().Message();
  }
  // This call has no short deadline and could have waited for an answer. Being refused at once
  // shows that both time-outs were counted.
  EXPECT_EQ(client->RefreshAccessToken(ctx_, "r", "").error().Message(),
            "microsoft_sso circuit breaker: circuit breaker is open");
}

TEST_F(MicrosoftClientTest, TokenEndpointIDTokensAreVerifiedLikeBrowserOnes) {
  // The authority here is plain http: nothing vouches for the token answer
  // but the token's own signature.
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> change;
    // Published by default, so that cases which only change a claim still carry a good signature;
    // the last case changes the key instead.
    oidctest::Key key = oidctest::Key::Published;
  } cases[] = {
      {"another issuer", [&](auto& c) { c["iss"] = idp_.Issuer("tenant-b"); }},
      {"another audience", [](auto& c) { c["aud"] = "client-2"; }},
      {"expired", [](auto& c) { c["exp"] = 1000; }},
      {"another tenant", [](auto& c) { c["tid"] = "tenant-b"; }},
      {"signed with an unknown key", [](auto&) {}, oidctest::Key::Unpublished},
  };
  // Has no breaker, so the ten failing calls, two for each of the five cases, all get their
  // scripted answer.
  auto client = Client(idp_.Config(), {});
  auto answer = [&](const boost::json::object& claims, oidctest::Key key) {
    return oidctest::TokenAnswer{
        200, boost::json::serialize(boost::json::object{{"access_token", "a"}, {"id_token", idp_.Sign(claims, key)}})};
  };
  for (const auto& c : cases) {
    auto claims = idp_.Claims("sub-1", "crew@base.test");
    c.change(claims);
    idp_.Script(answer(claims, c.key));
    auto got = client->ExchangeCodeAndTokens(ctx_, "code-1", "");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(identity::ErrInvalidToken())) << c.name << ": " << got.error().Message();
    // The exchange used up the first scripted answer, so the same token is scripted again for the
    // refresh. Both ways of getting tokens must refuse it.
    idp_.Script(answer(claims, c.key));
    auto refreshed = client->RefreshAccessToken(ctx_, "refresh-1", "");
    ASSERT_FALSE(refreshed.has_value()) << c.name;
    EXPECT_TRUE(refreshed.error().Is(identity::ErrInvalidToken())) << c.name;
  }
  auto ok = idp_.Claims("sub-1", "crew@base.test");
  // A token may name several audiences. One entry equal to the configured client id is enough, and
  // it need not be the first.
  ok["aud"] = boost::json::array{"other", "client-1"};
  idp_.Script(answer(ok, oidctest::Key::Published));
  auto got = client->ExchangeCodeAndTokens(ctx_, "code-1", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->second.subject, "sub-1");
}

TEST_F(MicrosoftClientTest, BrowserIDTokensAreVerifiedAgainstThePublishedKeys) {
  auto client = Client();
  const auto now = kernel::NowInstant();
  auto claims = idp_.Claims("sub-1", "crew@base.test");
  auto verified = client->VerifyIDToken(ctx_, idp_.Sign(claims), now);
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_EQ(verified->claims.subject, "sub-1");
  EXPECT_EQ(verified->exp, claims["exp"].as_int64());

  // Tokens made from the claims with one change, signed with the published key.
  auto with = [&](std::function<void(boost::json::object&)> change) {
    auto c = claims;
    change(c);
    return idp_.Sign(c);
  };
  const auto token = idp_.Sign(claims);
  // A properly signed token for another subject. The altered-payload case puts its middle part
  // between the header and signature of token, so every part is genuine but the signature belongs
  // to different content.
  const auto other = idp_.Sign(idp_.Claims("sub-2", "crew@base.test"));
  const auto head = token.substr(0, token.find('.'));
  // Keeps the leading dot: for "h.p.s", head is "h" and body is ".p", so head + body + "." gives
  // "h.p." with an empty signature.
  const auto body = token.substr(token.find('.'), token.rfind('.') - token.find('.'));
  // The header {"alg":"none"} written as bytes, because the encoder takes bytes. A token must not
  // be able to switch off the signature check by declaring that it has none.
  const auto none_header = kernel::base64::EncodeURL(
      std::vector<std::uint8_t>{'{', '"', 'a', 'l', 'g', '"', ':', '"', 'n', 'o', 'n', 'e', '"', '}'});
  // The time cases are derived from the token's own times: nbf is moved to its expiry, and exp to
  // one second before it was issued. A token without exp is refused too, not taken as valid for
  // ever.
  struct Case {
    std::string name;
    std::string token;
  } refused[] = {
      {"unpublished key", idp_.Sign(claims, oidctest::Key::Unpublished)},
      {"altered payload",
       head + other.substr(other.find('.'), other.rfind('.') - other.find('.')) + token.substr(token.rfind('.'))},
      {"no signature", head + body + "."},
      {"alg none", none_header + body + "."},
      {"not yet valid", with([&](auto& c) { c["nbf"] = claims["exp"]; })},
      {"expired", with([&](auto& c) { c["exp"] = claims["iat"].as_int64() - 1; })},
      {"another audience", with([](auto& c) { c["aud"] = "client-2"; })},
      {"another issuer", with([&](auto& c) { c["iss"] = idp_.Issuer("tenant-b"); })},
      {"another tenant", with([](auto& c) { c["tid"] = "tenant-b"; })},
      {"no exp", with([](auto& c) { c.erase("exp"); })},
  };
  for (const auto& c : refused) {
    auto got = client->VerifyIDToken(ctx_, c.token, now);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The ten cases give one kind of error, so a caller needs a single check for a token that
    // cannot be accepted.
    EXPECT_TRUE(got.error().Is(identity::ErrInvalidToken())) << c.name << ": " << got.error().Message();
  }
}

TEST_F(MicrosoftClientTest, UnknownKeyIDsRefetchTheKeySetAtMostOncePerInterval) {
  auto client = Client();
  const auto now = kernel::NowInstant();
  const auto claims = idp_.Claims("sub-1", "crew@base.test");
  // The first verification loads the key set, which accounts for the one fetch expected next and
  // starts the interval.
  ASSERT_TRUE(client->VerifyIDToken(ctx_, idp_.Sign(claims), now).has_value());
  EXPECT_EQ(idp_.KeySetFetches(), 1);
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(client->VerifyIDToken(ctx_, idp_.Sign(claims, oidctest::Key::Unpublished), now));
  EXPECT_EQ(idp_.KeySetFetches(), 1);  // fetched moments ago: forged key ids cause no requests

  // A roll-over: once the interval has passed, a new key id refetches once.
  idp_.PublishSecondKey();
  // A real wait is needed: now stays the same throughout the test, so the interval is measured on
  // the running clock and not on the time passed to VerifyIDToken. It must be shorter than 5.1 s
  // for the refetch to happen.
  std::this_thread::sleep_for(5100ms);
  // The key named Unpublished is in the key set by now, so a token like those refused above
  // verifies after the one refetch.
  EXPECT_TRUE(client->VerifyIDToken(ctx_, idp_.Sign(claims, oidctest::Key::Unpublished), now).has_value());
  EXPECT_EQ(idp_.KeySetFetches(), 2);
}

TEST_F(MicrosoftClientTest, SharedTenantSettingsTakeTheIssuerOfTheTokensTenant) {
  // Replaces idp_, whose settings are bound to tenant-a, with a provider configured for "common",
  // where the expected issuer has to be worked out from the token's tid.
  oidctest::StandIn common("common", "client-1");
  auto client = Client(common.Config());
  auto claims = common.Claims("sub-1", "crew@base.test");
  claims["tid"] = "tenant-z";
  claims["iss"] = common.Issuer("tenant-z");
  EXPECT_TRUE(client->VerifyIDToken(ctx_, common.Sign(claims), kernel::NowInstant()).has_value());
  // The tid is still tenant-z, so the issuer now names a different tenant than the token does.
  // Shared settings accept many tenants, but the two claims must agree.
  claims["iss"] = common.Issuer("tenant-y");
  EXPECT_FALSE(client->VerifyIDToken(ctx_, common.Sign(claims), kernel::NowInstant()).has_value());
}

TEST(MicrosoftIDTokenClaims, BadTokensGiveErrorsOrEmptyClaimsNeverACrash) {
  // The signature part is plain text and is never checked here: parsing only reads claims, and
  // deciding whether to believe them is the work of VerifyIDToken.
  auto token = [](std::string_view payload) {
    return "e30." + kernel::base64::EncodeURL({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) +
           ".sig";
  };
  EXPECT_EQ(Text(identity::parseMicrosoftClaimsFromIDToken("not-a-jwt")), "invalid jwt");
  // Four of the five characters give three bytes; the one left over carries six bits, too few for
  // another byte, so no base64 text has this length.
  EXPECT_FALSE(identity::parseMicrosoftClaimsFromIDToken("e30.abcde.sig").has_value());  // length 1 modulo 4
  EXPECT_FALSE(identity::parseMicrosoftClaimsFromIDToken("e30.a*b=.sig").has_value());
  // Valid JSON is not enough, since the payload has to be an object; the next line covers JSON
  // that breaks off.
  EXPECT_FALSE(identity::parseMicrosoftClaimsFromIDToken(token("[1,2]")).has_value());
  EXPECT_FALSE(identity::parseMicrosoftClaimsFromIDToken(token("{\"sub\":")).has_value());

  auto numeric =
      identity::parseMicrosoftClaimsFromIDToken(token(R"({"sub":42,"email":"","preferred_username":" U@x.test "})"));
  ASSERT_TRUE(numeric.has_value());
  // A claim of the wrong type is read as empty instead of failing the parse, and the service later
  // refuses the sign-in because its subject is empty.
  EXPECT_EQ(numeric->subject, "");
  // The empty email claim falls back to preferred_username, which is trimmed but keeps its
  // capitals.
  EXPECT_EQ(numeric->email, "U@x.test");
  // Two parts are enough, padding is allowed, and the signature is not looked at.
  const std::string payload = R"({"sub":" s ","tid":"t","oid":"o","name":"N"})";
  // The header "x" is not decoded either. The payload has 44 bytes, two more than a multiple of
  // three, so the standard encoding ends in one "=" and shows that padding is accepted.
  auto two = identity::parseMicrosoftClaimsFromIDToken(
      "x." + kernel::base64::EncodeStd({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->subject, "s");
  EXPECT_EQ(two->tenant_id, "t");
  EXPECT_EQ(two->object_id, "o");
  EXPECT_EQ(two->name, "N");
}

}  // namespace
