// Microsoft identities, links and tokens of the identity service, on MariaDB
// and against the local OpenID provider stand-in: who a Microsoft sign-in
// resolves to, ID tokens from the browser, linking, the sealed token rows,
// their refresh, and Microsoft sessions.
#include <gtest/gtest.h>

#include "identity/microsoft/microsoft_auth_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using identity::Id;
using mstest::MicrosoftAuthTest;

// The cases share one database and run in order. The sixth records sub-1 for user_, the seventh
// finds it again and the eighth changes it to sub-2, so moving a case alters what the later ones
// and the lookups after the loop meet.
TEST_F(MicrosoftAuthTest, IdentityResolutionFollowsTheSSOEmailAndTheSubject) {
  auto other = NewAccount(*auth_, "other@base.test", "pw");
  SetSSOEmail(other.id, "other@base.test");
  // The account e-mail alone must not let Microsoft in: plain has one but no sso_email, and a
  // claim with that address is refused.
  auto plain = NewAccount(*auth_, "plain@base.test", "pw");  // no sso_email
  // Written straight through the repository, so that sub-other already belongs to other when a
  // case sends it together with user_'s e-mail. Subject and e-mail then name two accounts, and the
  // sign-in is refused rather than one of them winning.
  Identity(other.id, "sub-other");

  struct Case {
    std::string name;
    identity::MicrosoftClaims claims;
    std::string want_error;  // empty: resolves to user_
  } cases[] = {
      {"blank subject", {.subject = "  ", .email = "crew@base.test"}, "microsoft subject is empty"},
      {"blank e-mail", {.subject = "sub-1", .email = " "}, "sso email not found"},
      {"account e-mail is not an sso e-mail", {.subject = "sub-1", .email = "plain@base.test"}, "sso not linked"},
      {"unknown e-mail", {.subject = "sub-1", .email = "nobody@base.test"}, "sso not linked"},
      {"subject of another user", {.subject = "sub-other", .email = "crew@base.test"}, "sso linked to another user"},
      {"e-mail in another case", {.subject = "sub-1", .email = " CREW@Base.test ", .name = " Crew "}, ""},
      {"same subject again", {.subject = "sub-1", .email = "crew@base.test"}, ""},
      {"another subject replaces the identity", {.subject = "sub-2", .email = "crew@base.test"}, ""},
  };
  for (const auto& c : cases) {
    auto got = auth_->resolveOrSyncMicrosoftIdentityByClaims(ctx_, c.claims);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->user_id, user_.id) << c.name;
    EXPECT_EQ(got->provider_subject, c.claims.subject) << c.name;
    EXPECT_EQ(got->email, "crew@base.test") << c.name;
    EXPECT_FALSE(got->id.Empty()) << c.name;
    auto mine = repo_->GetIdentityByUserID(ctx_, user_.id);
    // The outer value says that the query worked, the inner one that a row was found. Both are
    // needed before the double dereference below.
    ASSERT_TRUE(mine.has_value() && mine->has_value());
    EXPECT_EQ((*mine)->provider_subject, c.claims.subject) << c.name;  // one identity, the latest subject
  }
  auto first = repo_->GetIdentityByProviderSubject(ctx_, "microsoft", "sub-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());  // replaced by sub-2
  EXPECT_FALSE(auth_->IsSSOLinked(ctx_, plain.id).value());
}

TEST_F(MicrosoftAuthTest, ACodeSignInStoresTheTokensSealed) {
  auto identity = SignInWithCode();
  EXPECT_EQ(identity.user_id, user_.id);
  // SignInWithCode passes the verifiers "" and " verifier ". The blank one is skipped and the
  // other trimmed, so "verifier" is what reaches the token endpoint.
  EXPECT_EQ(idp_.TokenRequests().back().at("code_verifier"), "verifier");  // the first non-blank one

  auto row = StoredTokens(user_.id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->tenant_id, "tenant-a");
  EXPECT_EQ(row->microsoft_object_id, "oid-sub-1");
  EXPECT_EQ(row->microsoft_subject, "sub-1");
  // Scopes are stored as one text separated by blanks; GetMicrosoftScopeByUserID, checked at the
  // end, gives the same scopes joined with ", ".
  EXPECT_EQ(row->scope.value_or(""), "openid profile email offline_access User.Read");
  EXPECT_TRUE(row->access_token_expires_at.has_value());
  // No token text in the row: each column opens to its token only with the key.
  for (const auto* column : {&row->refresh_token_encrypted, &row->access_token_encrypted, &row->id_token_encrypted}) {
    // An empty column would pass the three searches below without proving anything, so it has to
    // stop the test first.
    ASSERT_FALSE(column->empty());
    const std::string raw(column->begin(), column->end());
    EXPECT_EQ(raw.find("refresh-"), std::string::npos);
    EXPECT_EQ(raw.find("access-"), std::string::npos);
    // "eyJ" is how a base64url-encoded JSON object with a leading quote begins, and so how a JWT
    // usually starts; finding it would mean that the ID token was stored readable.
    EXPECT_EQ(raw.find("eyJ"), std::string::npos);
  }
  auto opened = protector_->Decrypt(row->refresh_token_encrypted);
  ASSERT_TRUE(opened.has_value());
  // With position 0, rfind can match only at the start, so 0 means that the opened text begins
  // with "refresh-".
  EXPECT_EQ(std::string(opened->begin(), opened->end()).rfind("refresh-", 0), 0u);
  EXPECT_EQ(auth_->GetMicrosoftScopeByUserID(ctx_, user_.id).value(),
            "openid, profile, email, offline_access, User.Read");
}

// Storing needs a protector, a tenant id, an object id and a refresh token, and blanks count as
// missing. The inputs are otherwise good enough that the one spoiled value decides the text of the
// error.
TEST_F(MicrosoftAuthTest, TokenStorageChecksItsInputsInOrder) {
  const identity::MicrosoftTokenSet tokens{.access_token = "a", .refresh_token = "r", .id_token = "i"};
  const identity::MicrosoftClaims claims{.subject = "s", .tenant_id = "t", .object_id = "o"};
  // Built by hand because the fixture's Service() passes protector_ to every service it makes.
  auto no_protector = identity::NewAuthService(repo_, roles_, store_, nullptr,
                                               {.SSO = sso_, .Config = Config(), .DisableLegacyNoopEmailQueue = true});
  EXPECT_EQ(no_protector->storeMicrosoftOAuthToken(ctx_, user_.id, claims, tokens).error().Message(),
            "secret protector not configured");
  struct Case {
    identity::MicrosoftClaims claims;
    identity::MicrosoftTokenSet tokens;
    std::string want;
  } cases[] = {
      {{.subject = "s", .tenant_id = " ", .object_id = "o"}, tokens, "missing microsoft tenant id"},
      {{.subject = "s", .tenant_id = "t", .object_id = ""}, tokens, "missing microsoft object id"},
      {claims, {.access_token = "a", .refresh_token = "  "}, "missing refresh token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_->storeMicrosoftOAuthToken(ctx_, user_.id, c.claims, c.tokens).error().Message(), c.want);
  }
  // A sign-in whose answer carries no refresh token fails as a whole.
  idp_.Script({200, boost::json::serialize(boost::json::object{
                        {"access_token", "a"}, {"id_token", idp_.Sign(idp_.Claims("sub-1", "crew@base.test"))}})});
  // code-x was never registered with AddCode; the scripted answer is what this token request gets.
  // Its ID token is signed with the published key and names user_, which leaves the absent refresh
  // token as the reason for the failure.
  auto got = auth_->LoginWithMicrosoft(ctx_, "code-x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "missing refresh token");
}

// Walks one stored token row through a good refresh, a 503 and two refusals. A server fault may
// pass, so the row stays for another try; a refusal means the user has to sign in again, and the
// row goes.
TEST_F(MicrosoftAuthTest, RefreshRefusedByEntraDropsTheTokensWhileServerFaultsKeepThem) {
  SignInWithCode();
  auto first = StoredTokens(user_.id);
  ASSERT_TRUE(first.has_value());

  auto refreshed = auth_->RefreshMicrosoftAccessToken(ctx_, user_.id);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Message();
  EXPECT_EQ(idp_.TokenRequests().back().at("grant_type"), "refresh_token");
  // The verifier belongs to the exchange of an authorization code, so a refresh must not carry
  // one.
  EXPECT_FALSE(idp_.TokenRequests().back().contains("code_verifier"));
  auto second = StoredTokens(user_.id);
  ASSERT_TRUE(second.has_value());
  // Compares sealed bytes, not opened tokens: a difference shows that the refresh wrote the column
  // again.
  EXPECT_NE(second->refresh_token_encrypted, first->refresh_token_encrypted);

  idp_.Script({503, "unavailable"});
  auto fault = auth_->RefreshMicrosoftAccessToken(ctx_, user_.id);
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error().Message(), "token exchange failed: status=503 body=unavailable");
  EXPECT_TRUE(StoredTokens(user_.id).has_value());

  for (std::string_view error : {"invalid_grant", "interaction_required"}) {
    // Each round needs a new sign-in, because the refusal before it deleted the row. Without one,
    // the second round would get the same re-authentication error from the missing row and never
    // test its own error code.
    SignInWithCode();
    // The two raw strings enclose the code, so invalid_grant becomes {"error":"invalid_grant"}.
    idp_.Script({400, R"({"error":")" + std::string(error) + R"("})"});
    auto refused = auth_->RefreshMicrosoftAccessToken(ctx_, user_.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(identity::ErrMicrosoftReauthRequired())) << refused.error().Message();
    EXPECT_FALSE(StoredTokens(user_.id).has_value()) << error;
  }
  // The last round left no row. Having no tokens gives the same error as a refusal, so a caller
  // can handle both by sending the user to sign in.
  EXPECT_TRUE(auth_->RefreshMicrosoftAccessToken(ctx_, user_.id).error().Is(identity::ErrMicrosoftReauthRequired()));
}

TEST_F(MicrosoftAuthTest, BrowserIDTokensSignInOnlyWhenTheyVerify) {
  auto claims = idp_.Claims("sub-1", "crew@base.test");
  // The access token is plain text that no provider issued, and the sign-in still succeeds: it has
  // to be present, but the ID token decides who signs in.
  auto identity = auth_->ExchangeMicrosoftToken(ctx_, "browser-access", idp_.Sign(claims));
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  EXPECT_EQ(identity->user_id, user_.id);
  EXPECT_FALSE(StoredTokens(user_.id).has_value());  // nothing stored from the browser's tokens

  // Changes one claim in a copy and signs the result with the published key, so a refusal comes
  // from that claim and not from a broken signature.
  auto with = [&](const char* claim, boost::json::value v) {
    auto c = claims;
    c[claim] = std::move(v);
    return idp_.Sign(c);
  };
  // Text that cannot be read as a JWT gives "invalid id token claims", while a readable token that
  // fails its checks gives "invalid or expired token". A numeric sub is not turned into text; it
  // counts as an empty subject.
  struct Case {
    std::string name;
    std::string access, id;
    std::string want;
  } cases[] = {
      {"no access token", " ", idp_.Sign(claims), "access token is required"},
      {"no id token", "a", "  ", "id token is required"},
      {"not a jwt", "a", "definitely-not-a-token", "invalid id token claims"},
      {"payload not json", "a", "e30.bm90IGpzb24.c2ln", "invalid id token claims"},
      {"unpublished key", "a", idp_.Sign(claims, oidctest::Key::Unpublished), "invalid or expired token"},
      {"numeric subject", "a", with("sub", 42), "microsoft subject is empty"},
      {"expired", "a", with("exp", 1), "invalid or expired token"},
  };
  for (const auto& c : cases) {
    auto got = auth_->ExchangeMicrosoftToken(ctx_, c.access, c.id);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }

  // Without an Entra client that verifies, nothing signs in.
  auto without = Service(nullptr);
  EXPECT_EQ(without->ExchangeMicrosoftToken(ctx_, "a", idp_.Sign(claims)).error().Message(), "sso not configured");
}

TEST_F(MicrosoftAuthTest, EstablishedClaimsMustCarryAFutureExpiry) {
  identity::VerifiedIDToken established{.claims = {.subject = "saml-name-id", .email = "crew@base.test"}};
  // The service takes its time from clock_, so the expiry has to be worked out from the same
  // clock, in whole seconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // An exp of 0 is refused like a past one; it does not mean "no expiry". Its explicit type gives
  // the list a single element type.
  for (std::int64_t exp : {std::int64_t{0}, now - 10}) {
    established.exp = exp;
    EXPECT_TRUE(auth_->ExchangeMicrosoftEstablishedClaims(ctx_, established).error().Is(identity::ErrInvalidToken()));
  }
  established.exp = now + 300;
  auto got = auth_->ExchangeMicrosoftEstablishedClaims(ctx_, established);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The subject is kept as it came, whatever form the party that established the claims uses.
  EXPECT_EQ(got->provider_subject, "saml-name-id");
}

TEST_F(MicrosoftAuthTest, LinkingComparesTheAccountEmailAndRefusesSecondIdentities) {
  auto other = NewAccount(*auth_, "other@base.test", "pw");
  // Registers a new code for each call, so every link attempt gets the claims it names. The
  // default provider "Microsoft " has a capital and a trailing blank, so calls without a provider
  // also check that the name is normalised.
  auto link = [&](const Id& user, const std::string& sub, const std::string& email,
                  std::string_view provider = "Microsoft ") {
    const std::string code = "link-" + std::to_string(++codes_);
    idp_.AddCode(code, idp_.Claims(sub, email));
    return auth_->LinkSSOForUser(ctx_, user, provider, code);
  };
  EXPECT_EQ(link(other.id, "sub-o", "other@base.test", "google").error().Message(), "unsupported sso provider");
  EXPECT_EQ(auth_->LinkSSOForUser(ctx_, other.id, "microsoft", " ").error().Message(),
            "authorization code is required");
  EXPECT_EQ(auth_->LinkSSOForUser(ctx_, Id(), "microsoft", "c").error().Message(), "user not found");
  // The sign-in at Microsoft succeeds here, but its e-mail is user_'s while the account being
  // linked is other's.
  EXPECT_EQ(link(other.id, "sub-o", "crew@base.test").error().Message(), "sso not linked");

  // No sso_email is needed to link; the account e-mail must match.
  auto linked = link(other.id, "sub-o", "OTHER@base.test");
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(linked->email, "other@base.test");
  EXPECT_TRUE(auth_->IsSSOLinked(ctx_, other.id).value());
  EXPECT_TRUE(StoredTokens(other.id).has_value());
  EXPECT_EQ(link(other.id, "sub-o", "other@base.test").error().Message(), "sso already linked");
  // Once linked, an account refuses even a different subject. Sign-in differs: there a new subject
  // with the right e-mail replaces the old one. To change the subject by linking, the user has to
  // unlink first.
  EXPECT_EQ(link(other.id, "sub-o2", "other@base.test").error().Message(), "sso already linked");
  // user_ has no identity yet and the e-mail matches, so only the owner of sub-o stands in the
  // way.
  EXPECT_EQ(link(user_.id, "sub-o", "crew@base.test").error().Message(), "sso linked to another user");
  // Sign-in still needs sso_email.
  EXPECT_EQ(auth_->resolveOrSyncMicrosoftIdentityByClaims(ctx_, {.subject = "sub-o", .email = "other@base.test"})
                .error()
                .Message(),
            "sso not linked");

  EXPECT_EQ(auth_->UnlinkSSOForUser(ctx_, other.id, "saml").error().Message(), "unsupported sso provider");
  ASSERT_TRUE(auth_->UnlinkSSOForUser(ctx_, other.id, " MICROSOFT").has_value());
  EXPECT_FALSE(auth_->IsSSOLinked(ctx_, other.id).value());
  EXPECT_TRUE(StoredTokens(other.id).has_value());  // unlinking leaves the tokens
  // A second unlink is an error, not a silent success.
  EXPECT_EQ(auth_->UnlinkSSOForUser(ctx_, other.id, "microsoft").error().Message(), "sso not linked");
}

TEST_F(MicrosoftAuthTest, MicrosoftSessionsLiveWhileTheirMicrosoftTokenRefreshes) {
  // The stored Microsoft tokens must exist first, since the sessions below are kept alive by
  // refreshing them.
  SignInWithCode();
  auto issue = [&] {
    auto pair = auth_->IssueTokensWithClientForProviderAndDeviceType(ctx_, user_, "", "", "microsoft", "");
    // An ASSERT would return without a value, which a lambda that returns a pair cannot do.
    EXPECT_TRUE(pair.has_value()) << pair.error().Message();
    return *pair;
  };
  auto pair = issue();
  auto how = auth_->GetSessionAuthContextFromAccessToken(ctx_, pair.access_token);
  ASSERT_TRUE(how.has_value());
  EXPECT_EQ(how->method, "sso");
  EXPECT_EQ(how->provider, "microsoft");

  // A refresh refreshes the Microsoft token too.
  const auto requests = idp_.TokenRequests().size();
  auto next = auth_->RefreshTokens(ctx_, pair.refresh_token);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(idp_.TokenRequests().size(), requests + 1);

  // Idle beyond the idle time: the session survives while Entra refreshes.
  clock_->Advance(16min);
  // Access tokens last two hours here, so after 16 and after 32 minutes the JWT has not expired;
  // whether it is accepted depends on the Microsoft refresh that an idle session needs.
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, next->access_token).has_value());
  clock_->Advance(16min);
  idp_.Script({503, "down"});
  // For an idle session even a 503 is final, although a direct RefreshMicrosoftAccessToken keeps
  // the stored tokens after such a fault.
  EXPECT_FALSE(auth_->ParseAccessToken(ctx_, next->access_token).has_value());
  EXPECT_FALSE(auth_->isSessionActive(ctx_, user_.id, next->session_id));  // revoked

  // A refresh that Entra refuses ends the session.
  auto again = issue();
  idp_.Script({400, R"({"error":"invalid_grant"})"});
  // The local refresh token has not been used before; the refusal of the Microsoft refresh is what
  // fails the call, and it takes the session and the token row with it.
  EXPECT_FALSE(auth_->RefreshTokens(ctx_, again.refresh_token).has_value());
  EXPECT_FALSE(auth_->isSessionActive(ctx_, user_.id, again.session_id));
  EXPECT_FALSE(StoredTokens(user_.id).has_value());

  // Signing out of Microsoft drops the tokens and every session.
  SignInWithCode();
  auto last = issue();
  ASSERT_TRUE(auth_->LogoutMicrosoft(ctx_, user_.id).has_value());
  EXPECT_FALSE(StoredTokens(user_.id).has_value());
  // The token is well within its two hours and fails because its session has ended.
  EXPECT_FALSE(auth_->ParseAccessToken(ctx_, last.access_token).has_value());
}

}  // namespace
