// Password sign-in and the e-mailed sign-in code over HTTP, mounted by the
// /auth route table on a real database, with account e-mail going to the
// outbox table.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "identity/auth_endpoints_fixture.hpp"
#include "core/email/serializer.hpp"
#include "identity/error_translations.hpp"

namespace {

using authhttp::ExpectError;

// Drives password sign-in over HTTP: a right password earns a challenge token, a second request
// mails a six-digit code, and challenge plus code together earn the session cookies. The first
// fixture hands the service the account repository as its outbox and shares its serializer with
// the tests, so a test can read a mailed code back from the table. The second fixture switches the
// code off, and the password alone then sets the cookies. Both build the service and pass it to
// Serve before a test makes its first call. Within a test the order matters: log in, ask for the
// code, read it, verify it.
constexpr const char* kPassword = "correct horse";

class AuthSignInEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // The service has to exist before the account gets its password, because hash and salt come from
  // the service's own hashPassword. Each test therefore starts with one account that can sign in
  // with kPassword.
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    // What start-up registers: the sign-in answers of the identity errors.
    for (const auto& t : identity::ErrorTranslations()) kernel::apperrors::RegisterModuleTranslation(t);
    // The serializer given here is the one LastMailedCode decodes with. If the two differed, the
    // tests might not be able to read what the service wrote.
    svc_ = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                    {.Config = testauth::TestAuthConfig(),
                                     .EmailOutbox = accounts_->Repo(),
                                     .EmailSerializer = serializer_,
                                     .DisableLegacyNoopEmailQueue = true});
    Serve(svc_);
    user_ = accounts_->User("pilot@x.test");
    auto hashed = svc_->hashPassword(kPassword);
    // A fatal check, because the next line dereferences the result and an empty one must not get
    // that far.
    ASSERT_TRUE(hashed.has_value());
    ASSERT_TRUE(accounts_->Repo()->SetUserPassword(ctx_, user_.id, hashed->hash, hashed->salt).has_value());
  }

  // The type can be overridden so that a test can send a well-formed body under the wrong resource
  // type.
  static std::string LoginBody(std::string_view email, std::string_view password, std::string_view type = "auth_login") {
    return boost::json::serialize(boost::json::value{
        {"data", {{"type", type}, {"attributes", {{"email", email}, {"password", password}}}}}});
  }
  static std::string SendBody(std::string_view challenge) {
    return boost::json::serialize(boost::json::value{
        {"data", {{"type", "auth_email_otp_send"}, {"attributes", {{"challenge_token", challenge}}}}}});
  }
  static std::string VerifyBody(std::string_view challenge, std::string_view code) {
    return boost::json::serialize(boost::json::value{
        {"data",
         {{"type", "auth_email_otp_verify"}, {"attributes", {{"challenge_token", challenge}, {"code", code}}}}}});
  }

  // Signs in with the password; the challenge of the 202 answer.
  std::string Challenge() {
    // The account is stored in lower case, so a 202 here also shows that the case of the address
    // does not matter at sign-in.
    auto r = Call("POST", "/login", {}, LoginBody("Pilot@X.test", kPassword));
    EXPECT_EQ(r.status, 202) << r.body;
    // EXPECT does not stop the function, and a fatal ASSERT cannot be used where a value is
    // returned. The empty string keeps a refused login from being searched for a token.
    if (r.status != 202) return "";
    return std::string(Attributes(r).at("challenge_token").as_string());
  }

  // The code of the newest outbox row, read the way the mail worker reads it.
  std::string LastMailedCode() {
    // The id settles the order of rows that share a creation time.
    auto rows = pool_->Query(ctx_, "SELECT `body` FROM `email_outbox_messages` ORDER BY `created_at` DESC, `id` DESC");
    EXPECT_TRUE(rows.has_value() && !rows->empty());
    if (!rows || rows->empty()) return "";
    auto env = serializer_->Deserialize((*rows)[0].Get<std::string>(0), nullptr);
    // The message is streamed only when the check fails, so error() is not touched on a decoded
    // envelope.
    EXPECT_TRUE(env.has_value()) << env.error().Message();
    if (!env || !env->payload.template_data) return "";
    EXPECT_EQ(env->payload.to, user_.email);
    return std::string(env->payload.template_data->at("otp_code").as_string());
  }

  // Created with the fixture object, and so ready before SetUp passes it to the service.
  std::shared_ptr<core::email::JSONSerializer> serializer_ = core::email::NewJSONSerializer("v1", false, "standard", "");
  std::shared_ptr<identity::AuthService> svc_;
  identity::User user_;
};

TEST_F(AuthSignInEndpointsTest, PasswordThenMailedCodeSignsIn) {
  auto login = Call("POST", "/login", {}, LoginBody("pilot@x.test", kPassword));
  ASSERT_EQ(login.status, 202) << login.body;
  // The password is only the first half here: an accepted one must not set a cookie yet.
  EXPECT_TRUE(SetCookies(login).empty());
  // A copy taken out of the temporary parse result. The attributes below are a reference into this
  // copy, so it has to stay in scope.
  const auto doc = boost::json::parse(login.body).at("data").as_object();
  EXPECT_EQ(doc.at("type"), "auth_email_otp_required");
  const auto& a = doc.at("attributes").as_object();
  EXPECT_EQ(a.at("challenge_token").as_string().size(), 43u);
  EXPECT_EQ(a.at("requires_email_otp"), true);
  EXPECT_EQ(a.at("resend_cooldown_seconds"), 60);
  EXPECT_EQ(a.at("requires_totp_setup"), true);
  for (const char* flag : {"webauthn_configured", "linked_sso", "pin_configured"}) EXPECT_EQ(a.at(flag), false) << flag;
  const std::string challenge(a.at("challenge_token").as_string());

  // No e-mail before the client asks for one.
  auto none = pool_->Query(ctx_, "SELECT COUNT(*) FROM `email_outbox_messages`");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)[0].Get<std::int64_t>(0), 0);

  auto sent = Call("POST", "/email-otp/send", {}, SendBody(challenge));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Attributes(sent).at("sent"), true);
  const std::string code = LastMailedCode();
  // LastMailedCode returns an empty string when it finds nothing, and this check then ends the
  // test before an empty code is sent.
  ASSERT_EQ(code.size(), 6u);

  auto verified = Call("POST", "/email-otp/verify", {}, VerifyBody(challenge, code));
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(boost::json::parse(verified.body).at("data").at("type"), "auth_email_otp_verify");
  EXPECT_EQ(Attributes(verified).at("verified"), true);
  const std::string access = CookieValue(verified, testauth::kAccessCookie);
  ASSERT_NE(access, "<none>");
  EXPECT_NE(CookieValue(verified, testauth::kRefreshCookie), "<none>");

  // Sends the fresh access cookie by hand, which shows that it opens a protected route and belongs
  // to the account that signed in.
  auto me = Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Attributes(me).at("email"), "pilot@x.test");

  // The challenge ended with the sign-in.
  ExpectError(Call("POST", "/email-otp/verify", {}, VerifyBody(challenge, code)), 400, "INVALID_REQUEST",
              "Verify email OTP failed", "invalid or expired token");
}

// A wrong password and an unknown address must give the same status, code and detail, so the
// answer does not tell which addresses have an account.
TEST_F(AuthSignInEndpointsTest, RefusedLogins) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
    const char* detail;  // nullptr: not checked
  };
  // Five cases: the login limiter allows five a minute from one address.
  const Case cases[] = {
      {"wrong password", LoginBody("pilot@x.test", "wrong"), 401, "USER_UNAUTHORIZED", "user is unauthorized"},
      {"unknown e-mail", LoginBody("nobody@x.test", kPassword), 401, "USER_UNAUTHORIZED", "user is unauthorized"},
      {"wrong type", LoginBody("pilot@x.test", kPassword, "auth_signin"), 422, "VALIDATION_ERROR", nullptr},
      {"no e-mail form", LoginBody("pilot", kPassword), 422, "VALIDATION_ERROR", nullptr},
      {"invalid JSON", "{\"data\":", 400, "AUTH_INVALID_JSON", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/login", {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(SetCookies(r).empty());
    EXPECT_EQ(FirstError(r).at("code"), c.code) << r.body;
    if (c.detail) {
      EXPECT_EQ(FirstError(r).at("detail"), c.detail) << r.body;
    }
  }
  // The sixth login carries the right password, so the 429 can come only from the limiter. It also
  // shows that refused requests use up the allowance, even those with an invalid body.
  EXPECT_EQ(Call("POST", "/login", {}, LoginBody("pilot@x.test", kPassword)).status, 429);
}

// Only the verification time is cleared, so the password still matches and the result depends on
// that column alone. The answer is the generic one and does not name the reason.
TEST_F(AuthSignInEndpointsTest, UnverifiedAddressAnswersInternalError) {
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET email_verified_at = NULL WHERE id = ?", {user_.id}).has_value());
  auto r = Call("POST", "/login", {}, LoginBody("pilot@x.test", kPassword));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(FirstError(r).at("code"), "INTERNAL_SERVER_ERROR") << r.body;
  EXPECT_EQ(FirstError(r).at("detail"), "internal server error") << r.body;
}

TEST_F(AuthSignInEndpointsTest, RefusedCodes) {
  const std::string challenge = Challenge();
  ASSERT_EQ(Call("POST", "/email-otp/send", {}, SendBody(challenge)).status, 200);
  const std::string code = LastMailedCode();
  // The mailed code could itself be 000000, so the guess moves to 111111 in that case and is wrong
  // for any code.
  const std::string wrong = code == "000000" ? "111111" : "000000";

  ExpectError(Call("POST", "/email-otp/verify", {}, VerifyBody(challenge, wrong)), 401, "USER_UNAUTHORIZED",
              "Unauthorized", "invalid otp code");
  // Numeric but not six digits: passes the rule, fails the code check.
  ExpectError(Call("POST", "/email-otp/verify", {}, VerifyBody(challenge, "+12345")), 401, "USER_UNAUTHORIZED",
              "Unauthorized", "invalid otp code");
  // The letter is stopped by validation with 422, whereas "+12345" above got as far as the code
  // check and its 401.
  auto letters = Call("POST", "/email-otp/verify", {}, VerifyBody(challenge, "12a456"));
  EXPECT_EQ(letters.status, 422) << letters.body;
  auto broken = Call("POST", "/email-otp/verify", {}, "{");
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(FirstError(broken).at("code"), "AUTH_INVALID_JSON") << broken.body;
  // The code is right but the challenge is unknown, so the answer is about the token and not about
  // the code.
  ExpectError(Call("POST", "/email-otp/verify", {}, VerifyBody("no-such-challenge", code)), 400, "INVALID_REQUEST",
              "Verify email OTP failed", "invalid or expired token");

  // The right code still works after the refusals.
  auto ok = Call("POST", "/email-otp/verify", {}, VerifyBody(challenge, code));
  // Take care when adding wrong codes above: the store spends a code at its fifth wrong attempt,
  // and two of the calls above already end in a 401 for the code.
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(CookieValue(ok, testauth::kAccessCookie), "<none>");
}

TEST_F(AuthSignInEndpointsTest, SendRefusals) {
  const std::string challenge = Challenge();
  ASSERT_EQ(Call("POST", "/email-otp/send", {}, SendBody(challenge)).status, 200);
  // This send follows the first at once, well inside the 60 seconds that the login answer states
  // as the resend cooldown.
  ExpectError(Call("POST", "/email-otp/send", {}, SendBody(challenge)), 429, "BUSINESS_RULE_FAILED",
              "Too Many Requests", "email otp resend is rate limited");
  ExpectError(Call("POST", "/email-otp/send", {}, SendBody("no-such-challenge")), 400, "INVALID_REQUEST",
              "Send email OTP failed", "invalid or expired token");
  // Valid JSON but an array instead of an object, which is refused with 400 as well.
  EXPECT_EQ(Call("POST", "/email-otp/send", {}, "[1]").status, 400);
}

// The e-mailed code switched off: both code routes refuse before reading the
// body, and the password alone signs in.
class AuthSignInWithoutCodeTest : public authhttp::AuthEndpointsTest {
 protected:
  // No outbox or serializer is configured, since the tests here expect no mail. The switch is a
  // callback that returns a Result. No account is made here; the test adds its own.
  void SetUp() override {
    AuthEndpointsTest::SetUp();
    svc_ = identity::NewAuthService(
        accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
        {.Config = testauth::TestAuthConfig(),
         .EmailOTPEnabled = [](const kernel::Context&) -> kernel::Result<bool> { return false; },
         .DisableLegacyNoopEmailQueue = true});
    Serve(svc_);
  }
  std::shared_ptr<identity::AuthService> svc_;
};

TEST_F(AuthSignInWithoutCodeTest, CodeRoutesAreForbiddenAndPasswordSignsIn) {
  for (const char* path : {"/email-otp/send", "/email-otp/verify"}) {
    SCOPED_TRACE(path);
    // This body would earn a 400 if it were parsed, as the broken body does in RefusedCodes, so
    // the 403 proves that the switch is checked first.
    ExpectError(Call("POST", path, {}, "not json"), 403, "FORBIDDEN_ACCESS", "Email OTP disabled",
                "email otp login is disabled");
  }
  auto user = accounts_->User("local@x.test");
  auto hashed = svc_->hashPassword(kPassword);
  ASSERT_TRUE(hashed.has_value());
  ASSERT_TRUE(accounts_->Repo()->SetUserPassword(ctx_, user.id, hashed->hash, hashed->salt).has_value());
  auto r = Call("POST", "/login", {},
                boost::json::serialize(boost::json::value{
                    {"data", {{"type", "auth_login"}, {"attributes", {{"email", "local@x.test"}, {"password", kPassword}}}}}}));
  // 200 and not 202: there is no second step left, and the cookies come with this answer.
  ASSERT_EQ(r.status, 200) << r.body;
  const auto a = Attributes(r);
  // The exact count makes the test fail when an attribute is added to or dropped from the answer.
  // Three of the four are checked by value below.
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a.at("access_expires_in"), std::chrono::duration_cast<std::chrono::seconds>(svc_->AccessTTL()).count());
  // The refresh lifetime is given in seconds, here one day or 86400, while the access lifetime
  // above is compared with what the service reports.
  EXPECT_EQ(a.at("refresh_expires_in"), 24 * 3600);
  EXPECT_EQ(a.at("email_otp_enabled"), false);
  EXPECT_NE(CookieValue(r, testauth::kAccessCookie), "<none>");
}

}  // namespace
