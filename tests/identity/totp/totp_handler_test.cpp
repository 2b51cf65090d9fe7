// The TOTP second factor: the code primitive against the RFC 6238 vectors
// and the key URL forms, and over HTTP on a real database the set-up
// endpoints, the two-step sign-in with its challenge, and the removal by PIN
// action token or password. Codes are computed by the test from the secret;
// wrong codes lie at least two steps away, so that a step boundary passing
// during a request cannot make them right.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "identity/auth_endpoints_fixture.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "identity/secret_protector.hpp"
#include "identity/totp/totp.hpp"

namespace {

using authhttp::ExpectError;
namespace totp = identity::totp;

// The fixture stores this password for the crew user in hashed form, so password sign-in and the
// password reset both succeed with this text and fail with another.
constexpr const char* kPassword = "correct horse";
constexpr const char* kPIN = "246810";

// Wraps the attributes in the request envelope the endpoints read. The nested braces become
// objects because Boost.JSON turns a list of pairs that begin with a string into an object, so a
// "type" of auth_login gives {"data":{"type":"auth_login","attributes":{...}}}. The attributes are
// taken by value, so a caller may pass the same object again for another request.
std::string Body(std::string_view type, boost::json::object attributes) {
  return boost::json::serialize(boost::json::value{{"data", {{"type", type}, {"attributes", std::move(attributes)}}}});
}

// The code of the step step_offset steps from now.
std::string CodeFor(const std::string& secret, std::int64_t step_offset = 0) {
  // The clock is read on each call, so two calls in one test may fall into different steps. Time
  // passing moves a past offset further out of the window, while a future one comes nearer: an
  // offset of 3 is still 2 steps ahead after one boundary, and so still wrong.
  auto key = totp::DecodeBase32(secret);
  EXPECT_TRUE(key.has_value());
  if (!key) return "";
  return totp::CodeAt(*key, totp::StepOf(kernel::NowInstant()) + step_offset);
}

TEST(TOTPPrimitive, RFC6238SHA1Vectors) {
  // The twenty ASCII characters are the key bytes themselves, not a Base32 text to be decoded
  // first.
  const std::string seed = "12345678901234567890";
  const std::vector<std::uint8_t> key(seed.begin(), seed.end());
  // The RFC's values have eight digits; a six-digit code is their last six.
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  // The step is divided out by hand instead of through StepOf, since 20000000000 seconds are 2e19
  // nanoseconds and a signed 64-bit count ends near 9.2e18. Second 59 falls into step 1, and
  // substr(2) cuts 94287082 down to 287082.
  for (const auto& [t, expected] : vectors) {
    SCOPED_TRACE(t);
    // (The last instant lies beyond what a nanosecond clock can hold.)
    EXPECT_EQ(totp::CodeAt(key, t / totp::kStepSeconds), std::string(expected).substr(2));
  }
  // This instant is the last second of its step: 37037036 times 30 is 1111111080, and 29 seconds
  // more give 1111111109. Rounding up instead of down would show here as 37037037.
  EXPECT_EQ(totp::StepOf(kernel::Instant(std::chrono::seconds(1111111109))), 37037036);
  // Twenty bytes are 160 bits, which fill 32 Base32 characters of five bits exactly, so no padding
  // arises. Decoding takes lower case as well, and refuses the digit 1, which the Base32 alphabet
  // lacks.
  EXPECT_EQ(totp::EncodeBase32(key), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(totp::DecodeBase32("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"), key);
  EXPECT_FALSE(totp::DecodeBase32("GEZ1").has_value());
}

TEST(TOTPPrimitive, StepsWithinOneEitherSide) {
  auto secret = totp::NewSecret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 32u);
  auto key = totp::DecodeBase32(*secret);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 20u);
  // A fixed instant keeps the test independent of the real clock. It lies 5 seconds into step
  // 56666667, which begins at 1700000010.
  const auto now = kernel::Instant(std::chrono::seconds(1'700'000'015));
  const std::int64_t step = totp::StepOf(now);
  // The window is the current step and one on each side, so a code is refused as soon as it is two
  // steps early or late.
  const std::pair<std::int64_t, bool> cases[] = {{0, true}, {1, true}, {-1, true}, {2, false}, {-2, false}};
  for (const auto& [offset, accepted] : cases) {
    SCOPED_TRACE(offset);
    const auto matched = totp::MatchStep(*secret, totp::CodeAt(*key, step + offset), now);
    EXPECT_EQ(matched.has_value(), accepted);
    // The match reports which step the code belongs to, not merely that it fits. A code from the
    // step before must give step - 1, or a record of used steps would name the wrong one. The
    // check sits behind the if because a refused code has no value to read.
    if (matched) {
      EXPECT_EQ(*matched, step + offset);
    }
  }
  const std::string code = totp::CodeAt(*key, step);
  // White space is forgiven, but what remains must be exactly six digits: one digit short, one too
  // many, and six letters are all refused.
  const std::pair<std::string, bool> forms[] = {
      {code.substr(0, 3) + " " + code.substr(3), true},  // spaces inside are removed
      {" \t" + code + "\n", true},                         // then surrounding white space
      {code.substr(0, 5), false},
      {code + "0", false},
      {"abcdef", false},
  };
  for (const auto& [given, accepted] : forms) {
    SCOPED_TRACE(given);
    EXPECT_EQ(totp::MatchStep(*secret, given, now).has_value(), accepted);
  }
}

// Both URLs are compared whole, so the order of the parameters is fixed too. The stored-secret
// form carries just issuer and secret, without algorithm, digits and period; the set-up test below
// relies on that difference to tell a new secret from one handed out again.
TEST(TOTPPrimitive, KeyURLForms) {
  // A new secret: the label escaped as a path ("&" and "/" stay), the values
  // as path segments (a space is %20).
  EXPECT_EQ(totp::NewKeyURL("Ops & Co", "a/b@x.test", "SECRET"),
            "otpauth://totp/Ops%20&%20Co:a/b@x.test?algorithm=SHA1&digits=6&issuer=Ops%20&%20Co&period=30"
            "&secret=SECRET");
  // A stored secret: the trimmed label as one segment, the query form-encoded.
  EXPECT_EQ(totp::buildTOTPAuthURL(" Ops & Co ", " a/b@x.test ", " SECRET "),
            "otpauth://totp/Ops%20&%20Co:a%2Fb@x.test?issuer=Ops+%26+Co&secret=SECRET");
}

// Serves a real authentication service to one signed-in user, crew_, who also has a password.
// Tests reach the same state by two ways: the request helpers go through HTTP, while svc_,
// EnableTOTP and Challenge act on the service or the tables directly. Both meet in the repository
// of accounts_, so a row written directly is seen by the next request.
class TOTPEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    // MailedCode is virtual and is called here, not in a constructor, so that the override of a
    // derived fixture decides how the service is built. protector_ already exists at this point
    // through its member initializer.
    svc_ = NewService(TestConfig(), protector_, MailedCode());
    Serve(svc_);
    crew_ = accounts_->SignIn("crew@x.test", {});
    // Hash and salt come from the service itself, so the stored pair is what its own password
    // check expects. This has to follow the sign-in, which supplies the user id.
    auto hashed = svc_->hashPassword(kPassword);
    ASSERT_TRUE(hashed.has_value());
    ASSERT_TRUE(accounts_->Repo()->SetUserPassword(ctx_, crew_.user.id, hashed->hash, hashed->salt).has_value());
  }

  // The switch of the e-mailed sign-in code; none: on.
  virtual identity::EmailOTPSwitch MailedCode() { return {}; }

  // The shared test configuration has no issuer, and set-up refuses to run without one.
  // SetUpRefusals uses the plain configuration for that very refusal.
  static kernel::config::AuthConfig TestConfig() {
    auto cfg = testauth::TestAuthConfig();
    cfg.TOTPIssuer = "Oskren Ops";
    return cfg;
  }
  // Several services can be built in one test; they share the repositories and tokens of accounts_
  // and differ in configuration, protector and mailed-code switch. A null protector is a valid
  // argument here and makes TOTP set-up fail with its own message.
  std::shared_ptr<identity::AuthService> NewService(kernel::config::AuthConfig cfg,
                                                    std::shared_ptr<identity::SecretProtector> protector,
                                                    identity::EmailOTPSwitch email_otp = {}) {
    return identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                    {.Protector = std::move(protector),
                                     .Config = std::move(cfg),
                                     .EmailOTPEnabled = std::move(email_otp),
                                     .DisableLegacyNoopEmailQueue = true});
  }

  testhttp::Reply PostSetup() {
    return Call("POST", "/totp/setup", {crew_.CookieHeader()},
                Body("auth_totp_setup", {{"user_id", crew_.user.id.ToString()}, {"email", "crew@x.test"}}));
  }
  // The code goes out exactly as given, without trimming, so that a test can see what the endpoint
  // itself does with spaces and lengths.
  testhttp::Reply Confirm(std::string_view code) {
    return Call("POST", "/totp/confirm", {crew_.CookieHeader()},
                Body("auth_totp_confirm", {{"user_id", crew_.user.id.ToString()}, {"code", code}}));
  }
  testhttp::Reply Disable() {
    return Call("POST", "/totp/disable", {crew_.CookieHeader()},
                Body("auth_totp_disable", {{"user_id", crew_.user.id.ToString()}}));
  }
  // No cookie is sent: at this point of the sign-in there is no session yet, and the challenge
  // token alone tells the service whose code is being checked.
  testhttp::Reply Verify(std::string_view challenge, std::string_view code) {
    return Call("POST", "/totp/verify", {}, Body("auth_totp_verify", {{"challenge_token", challenge}, {"code", code}}));
  }
  // The header is left out entirely when no token is given, which lets a test cover the missing
  // header as well as a token for another action. The attributes name no user, so the account to
  // reset comes from the session.
  testhttp::Reply ResetSetup(boost::json::object attributes, std::string_view pin_token = {}) {
    authhttp::Headers headers{crew_.CookieHeader()};
    if (!pin_token.empty()) headers.emplace_back(identity::kPINVerificationTokenHeader, pin_token);
    return Call("POST", "/totp/reset-setup", headers, Body("auth_totp_reset_setup", std::move(attributes)));
  }
  testhttp::Reply Login() {
    return Call("POST", "/login", {}, Body("auth_login", {{"email", "crew@x.test"}, {"password", kPassword}}));
  }

  // An enabled set-up written directly, so that no code step is used up yet.
  std::string EnableTOTP() {
    auto secret = totp::NewSecret();
    EXPECT_TRUE(secret.has_value());
    // What is sealed is the Base32 text of the secret, not the decoded key bytes. It must be done
    // with the protector that svc_ holds, or the service could not open the row when it checks a
    // code.
    auto sealed = protector_->Encrypt(std::vector<std::uint8_t>(secret->begin(), secret->end()));
    EXPECT_TRUE(sealed.has_value());
    identity::UserTOTP row;
    row.user_id = crew_.user.id;
    row.secret_encrypted = *sealed;
    row.enabled = true;
    EXPECT_TRUE(accounts_->Repo()->UpsertUserTOTP(ctx_, row).has_value());
    return *secret;
  }
  // Goes straight to the service and skips the password step. On failure the result is an empty
  // token, so the test records the error here and goes on without reading a missing value.
  std::string Challenge() {
    auto c = svc_->CreateTOTPChallenge(ctx_, crew_.user.id);
    EXPECT_TRUE(c.has_value());
    return c ? *c : "";
  }
  // Takes the challenge from a full password sign-in. The status is checked again before the
  // attributes are read, because a reply other than 202 need not carry a challenge_token.
  std::string LoginChallenge() {
    auto r = Login();
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? std::string(Attributes(r).at("challenge_token").as_string()) : "";
  }
  // A failed query or an empty result gives -1, which no expected count equals, so a broken
  // statement cannot pass as zero rows.
  std::int64_t Count(const std::string& sql) {
    auto rows = pool_->Query(ctx_, sql);
    EXPECT_TRUE(rows.has_value());
    return rows && !rows->empty() ? (*rows)[0].Get<std::int64_t>(0) : -1;
  }

  // The service and EnableTOTP share this one object, so that each can open what the other sealed.
  std::shared_ptr<identity::SecretProtector> protector_ =
      std::make_shared<identity::AESGCMProtector>(identity::AESGCMProtector::Key{3});
  std::shared_ptr<identity::AuthService> svc_;
  testauth::SignedIn crew_;
};

// Follows one secret through its life: handed out, handed out again while unconfirmed, confirmed,
// switched off, handed out once more, and replaced after a reset. Disabling keeps the row and its
// secret; the reset alone leads to a new one.
TEST_F(TOTPEndpointsTest, SetUpHandsOutOneSecretUntilItIsOn) {
  auto first = PostSetup();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(boost::json::parse(first.body).at("data").at("type"), "auth_totp_setup");
  const auto a = Attributes(first);
  const std::string secret(a.at("secret").as_string());
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(a.at("issuer"), "Oskren Ops");
  EXPECT_EQ(a.at("otpauth_url").as_string(),
            "otpauth://totp/Oskren%20Ops:crew@x.test?algorithm=SHA1&digits=6&issuer=Oskren%20Ops&period=30&secret=" +
                secret);
  // Asking again before confirmation must return the same secret, or an authenticator app that has
  // already scanned the first one would produce useless codes. The URL now has the short form of a
  // stored secret.
  auto second = PostSetup();
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Attributes(second).at("secret").as_string(), secret);
  EXPECT_EQ(Attributes(second).at("otpauth_url").as_string(),
            "otpauth://totp/Oskren%20Ops:crew@x.test?issuer=Oskren+Ops&secret=" + secret);
  // The fallback of value_or is in each case the answer that fails the check, so an error from the
  // service cannot pass as the expected state.
  EXPECT_FALSE(svc_->IsTOTPEnabled(ctx_, crew_.user.id).value_or(true));
  EXPECT_TRUE(svc_->IsTOTPPreviouslyConfigured(ctx_, crew_.user.id).value_or(false));
  // The secret is stored sealed, never as its text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_totp WHERE LOCATE('" + secret + "', secret_encrypted) > 0"), 0);

  // Six characters with a leading space are five after trimming; the
  // seven-character form with a space inside fails the length rule.
  const std::string code = CodeFor(secret);
  ExpectError(Confirm(" " + code.substr(0, 5)), 401, "USER_UNAUTHORIZED", "Invalid TOTP",
              "code is invalid or expired");
  EXPECT_EQ(Confirm(code.substr(0, 3) + " " + code.substr(3)).status, 422);
  // Two steps back is outside the window. None of the refused tries above uses up the right code,
  // which is confirmed next; even if a step boundary has passed since it was computed, it is then
  // one step old and still accepted.
  ExpectError(Confirm(CodeFor(secret, -2)), 401, "USER_UNAUTHORIZED", "Invalid TOTP", "code is invalid or expired");
  EXPECT_FALSE(svc_->IsTOTPEnabled(ctx_, crew_.user.id).value_or(true));
  auto confirmed = Confirm(code);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(Attributes(confirmed).at("confirmed"), true);
  EXPECT_TRUE(svc_->IsTOTPEnabled(ctx_, crew_.user.id).value_or(false));

  // On: the secret is not shown again.
  ExpectError(PostSetup(), 400, "INVALID_REQUEST", "TOTP setup failed", "totp is already enabled");

  // Switching off is not forgetting: the account still counts as previously configured, and the
  // next set-up returns the old secret.
  auto off = Disable();
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(Attributes(off).at("disabled"), true);
  EXPECT_TRUE(svc_->IsTOTPPreviouslyConfigured(ctx_, crew_.user.id).value_or(false));
  auto again = PostSetup();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Attributes(again).at("secret").as_string(), secret);

  // The reset removes the stored secret, so the set-up after it starts afresh. Both signs are
  // checked: a different secret and the long URL form with its algorithm parameter.
  auto reset = ResetSetup({{"method", "password"}, {"password", kPassword}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Attributes(reset).at("reset"), true);
  auto fresh = PostSetup();
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_NE(Attributes(fresh).at("secret").as_string(), secret);
  EXPECT_NE(Attributes(fresh).at("otpauth_url").as_string().find("algorithm=SHA1"), std::string::npos);
}

TEST_F(TOTPEndpointsTest, SetUpRefusals) {
  const auto message = [&](const std::shared_ptr<identity::AuthService>& svc, std::string_view account) {
    auto r = svc->SetupTOTP(ctx_, crew_.user.id, account);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("<none>") : r.error().Message();
  };
  EXPECT_EQ(message(NewService(TestConfig(), nullptr), "crew@x.test"), "secret protector not configured");
  EXPECT_EQ(message(NewService(testauth::TestAuthConfig(), protector_), "crew@x.test"), "Issuer must be set");
  EXPECT_EQ(message(svc_, ""), "AccountName must be set");
  // All three refusals come before anything is stored, so no half-made row is left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_totp"), 0);
}

TEST_F(TOTPEndpointsTest, UserIDMustNameTheSignedInUser) {
  const auto other = accounts_->User("other@x.test");
  const std::pair<const char*, const char*> routes[] = {
      {"/totp/setup", "auth_totp_setup"}, {"/totp/confirm", "auth_totp_confirm"}, {"/totp/disable", "auth_totp_disable"}};
  for (const auto& [path, type] : routes) {
    SCOPED_TRACE(path);
    // One set of attributes carries the fields of all three routes, so the loop can send it to
    // each. The id belongs to a real second user, which makes the refusal one of ownership and not
    // of an unknown account.
    boost::json::object a{{"user_id", other.id.ToString()}, {"email", "crew@x.test"}, {"code", "123456"}};
    ExpectError(Call("POST", path, {crew_.CookieHeader()}, Body(type, a)), 403, "FORBIDDEN_ACCESS", "Forbidden",
                "user_id does not match authenticated user");
    a["user_id"] = " " + crew_.user.id.ToString();  // not trimmed
    ExpectError(Call("POST", path, {crew_.CookieHeader()}, Body(type, a)), 422, "VALIDATION_ERROR",
                "Validation error", "user_id is invalid UUID", "/data/attributes/user_id");
    // The malformed user_id is still in place, yet the answer is 401 and not 422: the session is
    // checked before the body.
    EXPECT_EQ(Call("POST", path, {}, Body(type, a)).status, 401);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_totp"), 0);
}

TEST_F(TOTPEndpointsTest, SignInAsksForTheCodeBesideTheMailedCode) {
  const std::string secret = EnableTOTP();
  auto login = Login();
  ASSERT_EQ(login.status, 202) << login.body;
  // A correct password alone must not open a session while the second factor is on, so the 202
  // reply sets no cookies.
  EXPECT_TRUE(SetCookies(login).empty());
  EXPECT_EQ(boost::json::parse(login.body).at("data").at("type"), "auth_totp_required");
  const auto a = Attributes(login);
  EXPECT_EQ(a.at("requires_totp"), true);
  EXPECT_EQ(a.at("totp_enabled"), true);
  EXPECT_EQ(a.at("email_otp_enabled"), true);
  EXPECT_EQ(a.at("webauthn_configured"), false);
  EXPECT_EQ(a.at("linked_sso"), false);
  EXPECT_EQ(a.at("pin_configured"), false);
  const std::string challenge(a.at("challenge_token").as_string());
  EXPECT_EQ(challenge.size(), 43u);
  // The mailed code has a challenge of its own next to the TOTP one, and the two resend limits
  // belong to it.
  EXPECT_EQ(a.at("email_otp_challenge_token").as_string().size(), 43u);
  EXPECT_EQ(a.at("email_otp_resend_cooldown_seconds"), 60);
  EXPECT_EQ(a.at("email_otp_max_resend_per_hour"), 5);
  // The store holds the challenge under the token's hash only.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key = '" +
                  identity::HashedTokenKey(identity::kTOTPChallengeKeyPrefix, challenge) + "'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE LOCATE('" + challenge + "', store_key) > 0"), 0);

  auto verified = Verify(challenge, CodeFor(secret));
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(boost::json::parse(verified.body).at("data").at("type"), "auth_tokens");
  const auto t = Attributes(verified);
  // The two attributes are lifetimes only; the tokens themselves travel as cookies. The refresh
  // lifetime is the one the service keeps for TOTP sign-ins.
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("access_expires_in"), std::chrono::duration_cast<std::chrono::seconds>(svc_->AccessTTL()).count());
  EXPECT_EQ(t.at("refresh_expires_in"),
            std::chrono::duration_cast<std::chrono::seconds>(svc_->RefreshTOTPTTL()).count());
  // Without this stop, a missing cookie would send the placeholder text to /me and hide the real
  // failure. A 200 from /me shows that the issued token works.
  const std::string access = CookieValue(verified, testauth::kAccessCookie);
  ASSERT_NE(access, "<none>");
  EXPECT_EQ(Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}}).status, 200);
  // The challenge is used up.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key LIKE 'auth:totp_challenge%'"), 0);
}

class TOTPWithoutMailedCodeTest : public TOTPEndpointsTest {
 protected:
  // Runs with the switch answering no. The base fixture passes an empty switch, which the service
  // takes as yes.
  identity::EmailOTPSwitch MailedCode() override {
    return [](const kernel::Context&) { return kernel::Result<bool>(false); };
  }
};

TEST_F(TOTPWithoutMailedCodeTest, SignInAsksForTheCodeAlone) {
  EnableTOTP();
  auto login = Login();
  ASSERT_EQ(login.status, 202) << login.body;
  const auto a = Attributes(login);
  // With the mailed code off, its fields are absent, not null or empty, while the flag itself is
  // still reported.
  EXPECT_EQ(a.at("email_otp_enabled"), false);
  EXPECT_FALSE(a.contains("email_otp_challenge_token"));
  EXPECT_FALSE(a.contains("email_otp_resend_cooldown_seconds"));
  EXPECT_EQ(a.at("challenge_token").as_string().size(), 43u);
}

TEST_F(TOTPEndpointsTest, FifthFailureEndsTheChallenge) {
  const std::string secret = EnableTOTP();
  const std::string challenge = Challenge();
  // Letters, a code two steps back, one three ahead, five digits with a
  // space: each is one failed attempt.
  for (const std::string& wrong : {std::string("abcdef"), CodeFor(secret, -2), CodeFor(secret, 3)}) {
    SCOPED_TRACE(wrong);
    ExpectError(Verify(challenge, wrong), 401, "USER_UNAUTHORIZED", "Invalid TOTP", "code is invalid or expired");
  }
  // Refused by the length rule: not counted.
  EXPECT_EQ(Verify(challenge, "12345").status, 422);
  EXPECT_EQ(Verify(challenge, "1234567").status, 422);
  // Six characters pass the length rule, then trimming leaves five digits, so this counts. It is
  // the fourth failure after the three of the loop.
  ExpectError(Verify(challenge, " 12345"), 401, "USER_UNAUTHORIZED", "Invalid TOTP", "code is invalid or expired");
  // The fifth failure is answered as an invalid challenge instead of an invalid code, because it
  // ends the challenge. From here on even the right code is refused, in the same words as for a
  // challenge that never existed.
  ExpectError(Verify(challenge, CodeFor(secret, 5)), 401, "TOKEN_INVALID", "Invalid challenge",
              "challenge token is invalid or expired");
  ExpectError(Verify(challenge, CodeFor(secret)), 401, "TOKEN_INVALID", "Invalid challenge",
              "challenge token is invalid or expired");
  ExpectError(Verify("no-such-challenge", CodeFor(secret)), 401, "TOKEN_INVALID", "Invalid challenge",
              "challenge token is invalid or expired");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key LIKE 'auth:totp_challenge%'"), 0);
  // The code was never used: a new challenge takes it.
  EXPECT_EQ(Verify(Challenge(), CodeFor(secret)).status, 200);
}

TEST_F(TOTPEndpointsTest, FailedAttemptsCountDown) {
  EnableTOTP();
  const std::string challenge = Challenge();
  // The service returns the attempts left: 4, 3, 2, 1 after the first four failures. The token is
  // trimmed before it is looked up, and resolving a challenge neither uses it up nor counts as an
  // attempt.
  for (std::int64_t left = 4; left >= 1; --left) {
    auto r = svc_->RegisterFailedTOTPChallengeAttempt(ctx_, " " + challenge + " ");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, left);
    EXPECT_TRUE(svc_->ResolveTOTPChallenge(ctx_, challenge).has_value());
  }
  // The fifth failure gives no zero but an error of its own, and the challenge is gone afterwards.
  auto last = svc_->RegisterFailedTOTPChallengeAttempt(ctx_, challenge);
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().Is(identity::ErrTOTPChallengeAttemptLimit()));
  EXPECT_TRUE(svc_->ResolveTOTPChallenge(ctx_, challenge).error().Is(identity::ErrInvalidToken()));

  // Taking a challenge gives its user once.
  const std::string other = Challenge();
  auto taken = svc_->ConsumeTOTPChallenge(ctx_, other);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, crew_.user.id);
  EXPECT_FALSE(svc_->ConsumeTOTPChallenge(ctx_, other).has_value());
}

TEST_F(TOTPEndpointsTest, ParallelWrongCodesCompareAtMostFour) {
  const std::string secret = EnableTOTP();
  const std::string challenge = Challenge();
  const std::string wrong = CodeFor(secret, 7);
  // Each thread writes just its own slot of a vector sized beforehand, so no lock is needed; the
  // replies are read after every thread has been joined.
  std::vector<testhttp::Reply> replies(10);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Verify(challenge, wrong); });
  }
  for (auto& t : threads) t.join();
  int invalid_totp = 0;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 401) << r.body;
    if (r.body.find("Invalid TOTP") != std::string::npos) ++invalid_totp;
  }
  // Four failures may be answered as a wrong code and the fifth ends the challenge. If attempts
  // were read and written back without protection, racing requests could see the same count and
  // more than four would get this answer.
  EXPECT_LE(invalid_totp, 4);
  ExpectError(Verify(challenge, CodeFor(secret)), 401, "TOKEN_INVALID", "Invalid challenge",
              "challenge token is invalid or expired");
}

TEST_F(TOTPEndpointsTest, ACodeIsAcceptedOnce) {
  const std::string secret = EnableTOTP();
  // Two right answers at once on one challenge: one signs in.
  const std::string challenge = Challenge();
  const std::string code = CodeFor(secret);
  std::vector<testhttp::Reply> replies(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Verify(challenge, code); });
  }
  for (auto& t : threads) t.join();
  // Which request wins is open, so the statuses are compared without regard to order. Two times
  // 200 would mean that one challenge opened two sessions.
  EXPECT_EQ(std::multiset<int>({replies[0].status, replies[1].status}), (std::multiset<int>{200, 401}));

  // The same code again: on the used challenge, and on a fresh one within
  // the code's window.
  ExpectError(Verify(challenge, code), 401, "TOKEN_INVALID", "Invalid challenge",
              "challenge token is invalid or expired");
  // The challenge is new and valid here, so the refusal can come only from the code; the error
  // code differs from the one for a used challenge accordingly.
  ExpectError(Verify(LoginChallenge(), code), 401, "USER_UNAUTHORIZED", "Invalid TOTP", "code is invalid or expired");
}

TEST_F(TOTPEndpointsTest, ServiceTakesACodeWithASpace) {
  auto setup = svc_->SetupTOTP(ctx_, crew_.user.id, "crew@x.test");
  ASSERT_TRUE(setup.has_value()) << setup.error().Message();
  // Set up but not confirmed: no code signs in.
  EXPECT_FALSE(svc_->VerifyTOTP(ctx_, crew_.user.id, CodeFor(setup->secret)).value_or(true));
  const std::string code = CodeFor(setup->secret);
  // The service removes the space inside the code, whereas the confirm endpoint refuses the same
  // seven characters with 422 before the service sees them.
  auto confirmed = svc_->ConfirmTOTP(ctx_, crew_.user.id, code.substr(0, 3) + " " + code.substr(3));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Message();
  EXPECT_TRUE(*confirmed);
  // The confirmation used the code's step.
  EXPECT_FALSE(svc_->VerifyTOTP(ctx_, crew_.user.id, code).value_or(true));
}

TEST_F(TOTPEndpointsTest, ResetByPINTokenOrPassword) {
  EnableTOTP();
  ASSERT_TRUE(svc_->SetSecurityPIN(ctx_, crew_.user.id, kPIN).has_value());
  // PIN action tokens are issued for one user, one action and one session, so the session of the
  // signed-in user is passed along for the token to fit the later request.
  const std::string sid = crew_.tokens.session_id;
  const std::string land_action = identity::PinActionForPermissionKey("land.update");
  auto land = svc_->VerifySecurityPINForActionInSession(ctx_, crew_.user.id, kPIN, land_action, sid);
  ASSERT_TRUE(land.has_value()) << land.error().Message();
  // 401 here, not the 202 of the permission guards; the token stays usable
  // for its own action.
  ExpectError(ResetSetup({{"method", "pin"}}, *land), 401, "TOKEN_INVALID", "PIN verification required",
              "valid PIN action token is required", "/headers/X-PIN-Verification-Token");
  ExpectError(ResetSetup({{"method", "pin"}}), 401, "TOKEN_INVALID", "PIN verification required",
              "valid PIN action token is required", "/headers/X-PIN-Verification-Token");
  EXPECT_TRUE(svc_->ValidateSecurityPINActionTokenInSession(ctx_, crew_.user.id, land_action, *land, sid).has_value());
  EXPECT_TRUE(svc_->IsTOTPEnabled(ctx_, crew_.user.id).value_or(false));

  // This time the token is issued for the reset action itself. It works once: the row is deleted,
  // and sending it again gives 401.
  auto reset_token =
      svc_->VerifySecurityPINForActionInSession(ctx_, crew_.user.id, kPIN, identity::kTOTPResetPINAction, sid);
  ASSERT_TRUE(reset_token.has_value());
  auto done = ResetSetup({{"method", "pin"}}, *reset_token);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Attributes(done).at("reset"), true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_totp"), 0);
  EXPECT_EQ(ResetSetup({{"method", "pin"}}, *reset_token).status, 401);

  // The reset above removed the row, so a new one is written for the refusals to leave untouched;
  // the final count of 1 shows that none of them deleted it.
  EnableTOTP();
  ExpectError(ResetSetup({{"method", "password"}}), 422, "VALIDATION_ERROR", "Validation error",
              "password is required when method is password", "/data/attributes/password");
  ExpectError(ResetSetup({{"method", "password"}, {"password", "wrong"}}), 401, "USER_UNAUTHORIZED", "Unauthorized",
              "invalid authentication factor");
  EXPECT_EQ(ResetSetup({{"method", "sms"}}).status, 422);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_totp"), 1);
}

}  // namespace
