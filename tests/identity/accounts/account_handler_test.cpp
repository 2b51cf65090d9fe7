// Accounts over HTTP on a real database with account e-mail going to the
// outbox table: registration and the verification link, invitations and the
// first password, the forgotten password and the reset with its link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/email/serializer.hpp"
#include "identity/accounts/auth_dispatch.hpp"
#include "identity/auth_endpoints_fixture.hpp"
#include "identity/sessions/jwt.hpp"

namespace {

using namespace std::chrono_literals;
using authhttp::ExpectError;
using authhttp::Headers;
using ::testing::HasSubstr;
using ::testing::Not;

// The trailing slash matters: the registration case expects it to be gone from the mailed link,
// which reads verify-email?token= and not verify-email/?token=.
constexpr const char* kVerifyURL = "http://localhost:5173/verify-email/";
constexpr const char* kSetPasswordURL = "http://localhost:5173/set-password";
constexpr const char* kResetURL = "http://localhost:5173/reset-password";

// Builds the envelope the account endpoints are sent here:
// {"data":{"type":...,"attributes":{...}}}. The type is a parameter of its own, so a case can pair
// sound attributes with a wrong type.
std::string Body(std::string_view type, boost::json::object attributes) {
  return boost::json::serialize(boost::json::value{{"data", {{"type", type}, {"attributes", std::move(attributes)}}}});
}

// Puts a service whose account mail lands in the outbox table behind the HTTP fixture. A case
// calls Start first, because svc_ is null and user_role_ unset until then. It then sends requests
// with Call and reads their mail back through Mails and LinkToken, which is how a token gets from
// one request to the next. Checks on stored state go through accounts_ or plain SQL on pool_.
class AccountEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // The configuration every case starts from: links to the local front end,
  // no cooldowns, no minimum duration.
  static kernel::config::AuthConfig Config() {
    auto c = testauth::TestAuthConfig();
    c.EmailVerifyURL = kVerifyURL;
    c.SetPasswordURL = kSetPasswordURL;
    c.PasswordResetURL = kResetURL;
    return c;
  }

  // The outbox is the same repository that stores the accounts, and the serializer is the one
  // Mails reads with, so the rows are decoded by the object that encoded them.
  identity::AuthServiceDependencies Deps(kernel::config::AuthConfig cfg) {
    return {.Config = std::move(cfg),
            .EmailOutbox = accounts_->Repo(),
            .EmailSerializer = serializer_,
            .DisableLegacyNoopEmailQueue = true};
  }

  // Builds and serves the service under test. The adjust callback sees the defaults of Config and
  // may change them before the service is created; its reference points to a local that is moved
  // away right after, so it must not be kept. An empty callback leaves the defaults.
  void Start(const std::function<void(kernel::config::AuthConfig&)>& adjust = {}) {
    auto cfg = Config();
    if (adjust) adjust(cfg);
    svc_ = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                    Deps(std::move(cfg)));
    Serve(svc_);
    // Kept for comparison: a registration under the default settings answers with this role's id,
    // and the invitations send it as role_id.
    user_role_ = accounts_->Role("user");
  }

  // The e-mail jobs of the outbox, oldest first.
  std::vector<core::email::EmailJob> Mails() {
    // Equal timestamps are ordered by id, so two calls see the same order. ForgotAndTakeToken
    // depends on the newest mail coming last.
    auto rows = pool_->Query(ctx_, "SELECT `body` FROM `email_outbox_messages` ORDER BY `created_at`, `id`");
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds rows.
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<core::email::EmailJob> out;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded above and this return keeps the loop from dereferencing a missing result.
    if (!rows) return out;
    for (const auto& row : *rows) {
      auto env = serializer_->Deserialize(row.Get<std::string>(0), nullptr);
      EXPECT_TRUE(env.has_value()) << env.error().Message();
      // A row that cannot be decoded is reported as a failure and left out, so the list may be
      // shorter than the table.
      if (env) out.push_back(env->payload);
    }
    return out;
  }

  // The token of the link in a mail's text body.
  static std::string LinkToken(const core::email::EmailJob& job) {
    // Finds the token only as the first query parameter of a link. For "x?token=abc\nThis link"
    // the match is at 1, the token starts at 1 + 7 = 8, the length of "?token=", and ends before
    // the line break, which gives "abc". A body without a link gives an empty string, so callers
    // check the result before using it.
    const auto at = job.text_body.find("?token=");
    if (at == std::string::npos) return "";
    const auto from = at + 7;
    const auto end = job.text_body.find_first_of(" \n&", from);
    // When no delimiter follows, the token runs to the end of the text.
    return job.text_body.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  // Reads the first column of the first row. A failed query or an empty result gives -1, which no
  // COUNT can return, so it cannot pass for an expected zero.
  std::int64_t Count(const std::string& sql) {
    auto rows = pool_->Query(ctx_, sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    return rows && !rows->empty() ? (*rows)[0].Get<std::int64_t>(0) : -1;
  }

  static std::string RegisterBody(std::string_view email, std::string_view username = "pilot1",
                                  std::string_view password = "long enough") {
    // The blanks around the phone number are there for the registration case, which expects "+43
    // 1" back.
    return Body("auth_register", {{"email", email},
                                  {"username", username},
                                  {"password", password},
                                  {"first_name", "Ann"},
                                  {"last_name", "Pilot"},
                                  {"mobile_phone", " +43 1 "}});
  }
  static std::string ResetBody(std::string_view token, std::string_view password, std::string_view confirm = {}) {
    // An empty confirm stands for "same as the new password", so most cases pass the match check
    // without naming it twice. A request with an empty confirmation cannot be built with this
    // helper.
    return Body(
        "auth_reset_password",
        {{"token", token}, {"new_password", password}, {"confirm_password", confirm.empty() ? password : confirm}});
  }
  static std::string SetPasswordBody(std::string_view token, std::string_view password = "chosen password") {
    return Body("auth_set_password", {{"token", token}, {"password", password}});
  }

  // A signed-in administrator holding the keys.
  testauth::SignedIn Admin(const std::vector<std::string>& keys = {"user.create", "user.update"}) {
    return accounts_->SignIn("admin@x.test", keys);
  }

  // An account with a password, as a finished registration leaves it.
  identity::User WithPassword(const std::string& email, std::string_view password) {
    // Hashes with the service and writes straight to the repository, so no request is made and no
    // mail is produced; cases that count mails still start from an empty outbox. Needs Start to
    // have run, since svc_ does the hashing.
    auto u = accounts_->User(email);
    auto hashed = svc_->hashPassword(password);
    EXPECT_TRUE(hashed.has_value());
    EXPECT_TRUE(accounts_->Repo()->SetUserPassword(ctx_, u.id, hashed->hash, hashed->salt).has_value());
    return u;
  }

  // False covers any login error, not just a wrong password. The case that expects false therefore
  // also checks that the new password is accepted.
  bool PasswordWorks(std::string_view email, std::string_view password) {
    return svc_->LoginWithEmailPassword(ctx_, email, password).has_value();
  }

  // The reset link mailed for a forgotten password.
  std::string ForgotAndTakeToken(std::string_view email) {
    // An unknown address gets status 200 as well, so the status proves nothing about a mail; the
    // outbox has to be read.
    auto r = Call("POST", "/forgot-password", {}, Body("auth_forgot_password", {{"email", email}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto mails = Mails();
    EXPECT_FALSE(mails.empty());
    // Takes the last mail, so a second call for the same address returns the newer link.
    return mails.empty() ? "" : LinkToken(mails.back());
  }

  std::shared_ptr<core::email::JSONSerializer> serializer_ =
      core::email::NewJSONSerializer("v1", false, "standard", "");
  std::shared_ptr<identity::AuthService> svc_;
  identity::Role user_role_;
};

// ---- registration ----

TEST_F(AccountEndpointsTest, RegistrationStoresTheUserWithItsVerificationMail) {
  Start();
  auto r = Call("POST", "/register", {}, RegisterBody("Ann@X.test", " pilot1 "));
  ASSERT_EQ(r.status, 201) << r.body;
  // The object is held by value, because the parsed document is a temporary that ends with this
  // statement and a reference into it would dangle.
  const auto doc = boost::json::parse(r.body).at("data").as_object();
  EXPECT_EQ(doc.at("type"), "user");
  const auto& a = doc.at("attributes").as_object();
  // The exact count makes this fail when an attribute is added to the answer, even one that is not
  // checked by name below.
  EXPECT_EQ(a.size(), 9u) << r.body;
  EXPECT_EQ(a.at("email"), "ann@x.test");
  EXPECT_EQ(a.at("username"), "pilot1");
  EXPECT_EQ(a.at("mobile_phone"), "+43 1");
  EXPECT_EQ(a.at("timezone"), "UTC");
  EXPECT_EQ(a.at("registered"), true);
  EXPECT_EQ(a.at("role_id").as_string(), user_role_.id.ToString());
  // With a single role the list repeats role_id as its one element.
  EXPECT_EQ(a.at("role_ids"), boost::json::array{boost::json::value(user_role_.id.ToString())});

  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& job = mails[0];
  EXPECT_EQ(job.to, "ann@x.test");
  EXPECT_EQ(job.subject, "Verify your email");
  EXPECT_EQ(job.template_name, "auth.email_verify");
  EXPECT_EQ(job.tags.at("source"), "register");
  EXPECT_EQ(job.tags.at("template"), "auth_email_verify");
  EXPECT_EQ(job.metadata.at("skip_send"), "true");
  // Trailing "/" dropped, "?token=" appended.
  EXPECT_THAT(job.text_body,
              HasSubstr("Click this link to verify your email: http://localhost:5173/verify-email?token="));
  const std::string token = LinkToken(job);
  // 43 characters is what 32 bytes take in unpadded base64: 256 bits at 6 bits each fill 42
  // characters and part of one more. The check is fatal because an empty token would turn the LIKE
  // pattern below into '%%', which matches any key. An underscore in the token is a wildcard
  // there, but that only widens the match, so a count of 0 still proves absence.
  ASSERT_EQ(token.size(), 43u);

  // The store keeps only the token's digest.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key LIKE '%" + token + "%'"), 0);

  // The repository answers on two levels: the outer value is missing when the query failed, the
  // inner one when there is no such user. Both are asserted before the double dereference. This
  // look-up is the baseline that makes the later timestamp attributable to the link.
  auto unverified = accounts_->Repo()->GetUserByEmail(ctx_, "ann@x.test");
  ASSERT_TRUE(unverified.has_value() && unverified->has_value());
  EXPECT_FALSE((*unverified)->email_verified_at.has_value());

  auto verified = Call("GET", "/verify-email?token=" + token);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(boost::json::parse(verified.body).at("data").at("type"), "auth_verify_email");
  EXPECT_EQ(Attributes(verified).at("verified"), true);
  auto after = accounts_->Repo()->GetUserByEmail(ctx_, "ann@x.test");
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_TRUE((*after)->email_verified_at.has_value());
  EXPECT_TRUE(PasswordWorks("ann@x.test", "long enough"));

  // The link is spent by its first use. A used token and an absent one share the code but not the
  // detail, and only the absent one is expected with a pointer to the query parameter.
  ExpectError(Call("GET", "/verify-email?token=" + token), 400, "INVALID_REQUEST", "Invalid token",
              "invalid or expired token");
  ExpectError(Call("GET", "/verify-email"), 400, "INVALID_REQUEST", "Invalid token", "token is required",
              "/query/token");
}

TEST_F(AccountEndpointsTest, DuplicateAddressIsRefusedWithoutDriverText) {
  Start();
  ASSERT_EQ(Call("POST", "/register", {}, RegisterBody("ann@x.test", "first")).status, 201);
  // The address differs only in case and the username is new, so the address alone can cause the
  // refusal. The public answer stays at "invalid request" and does not say that the address is
  // taken.
  auto r = Call("POST", "/register", {}, RegisterBody("ANN@x.test", "second"));
  ExpectError(r, 400, "AUTH_REGISTRATION_FAILED", "Registration failed", "invalid request");
  EXPECT_THAT(r.body, Not(HasSubstr("Duplicate")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'ann@x.test'"), 1);
  // The refused request left no mail behind either.
  EXPECT_EQ(Mails().size(), 1u);

  // The reverse collision: a free address with a used username. Here the answer does name the
  // reason.
  ExpectError(Call("POST", "/register", {}, RegisterBody("other@x.test", "first")), 400,
              "AUTH_USERNAME_ALREADY_REGISTERED", "Registration failed", "username already registered");
}

TEST_F(AccountEndpointsTest, FailingOutboxInsertLeavesNoUser) {
  Start();
  // The constraint makes the database refuse the verification mail while the users table still
  // accepts rows. If the two inserts were not undone together, the count of users below would be
  // 1. The check is fatal, since without the constraint the registration would simply succeed.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "ALTER TABLE email_outbox_messages ADD CONSTRAINT test_no_mail "
                         "CHECK (job_type <> 'email_verify')")
                  .has_value());
  auto r = Call("POST", "/register", {}, RegisterBody("ann@x.test"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'ann@x.test'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_outbox_messages"), 0);
}

// Separates two kinds of refusal: 422 for a body that can be read but holds unacceptable values,
// 400 for one that cannot be read into the expected fields. A number as username belongs to the
// second kind although it is well-formed JSON.
TEST_F(AccountEndpointsTest, RefusedRegistrations) {
  Start();
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
    const char* detail;  // nullptr: not checked
  };
  const Case cases[] = {
      {"three spaces as username", RegisterBody("a@x.test", "   "), 422, "VALIDATION_ERROR", "username is required"},
      {"short password", RegisterBody("a@x.test", "pilot1", "short"), 422, "VALIDATION_ERROR", nullptr},
      {"no e-mail form", RegisterBody("not-an-address"), 422, "VALIDATION_ERROR", nullptr},
      {"wrong type", Body("auth_signup", {{"email", "a@x.test"}}), 422, "VALIDATION_ERROR", nullptr},
      {"unparsable body", "{\"data\":", 400, "AUTH_INVALID_JSON", nullptr},
      {"number as username", Body("auth_register", {{"username", 12}}), 400, "AUTH_INVALID_JSON", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the expectations in the loop share their line
    // numbers.
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/register", {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(FirstError(r).at("code"), c.code) << r.body;
    if (c.detail) {
      EXPECT_EQ(FirstError(r).at("detail"), c.detail) << r.body;
    }
  }
  // Holds for the whole table at once, because this case creates no account of its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(AccountEndpointsTest, RegistrationNeedsItsRoleAndTheSwitch) {
  // Start creates no role of this name, so the look-up fails. The configured name has blanks
  // around it and the message shows "crew", so it is trimmed before use.
  Start([](auto& c) { c.DefaultRoleName = " crew "; });
  ExpectError(Call("POST", "/register", {}, RegisterBody("a@x.test")), 400, "AUTH_ROLE_NOT_FOUND", "Role not found",
              "public registration role not found: crew");
}

TEST_F(AccountEndpointsTest, SwitchedOffRegistrationAnswersBeforeTheBody) {
  Start([](auto& c) { c.DisableRegister = true; });
  // The body is deliberately unparsable. The answer 403 in place of 400 AUTH_INVALID_JSON shows
  // that the switch is tested before the body is read.
  ExpectError(Call("POST", "/register", {}, "{not json"), 403, "AUTH_REGISTRATION_DISABLED", "Registration disabled",
              "registration is disabled in this environment");
}

// ---- invitations ----

TEST_F(AccountEndpointsTest, InvitationLinkSetsThePasswordOnce) {
  Start();
  const auto admin = Admin();
  const auto extra = accounts_->Role("dispatcher");
  // The list names the extra role twice and the main role in the middle. The answer has to put
  // role_id first and drop the repetition: extra, user, extra becomes user, extra.
  auto r =
      Call("POST", "/invite", {admin.CookieHeader()},
           Body("auth_invite", {{"email", "New@X.test"},
                                {"username", "newbie"},
                                {"first_name", "Ann"},
                                {"last_name", "<Pilot>"},
                                {"role_id", user_role_.id.ToString()},
                                {"role_ids", {extra.id.ToString(), user_role_.id.ToString(), extra.id.ToString()}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto a = Attributes(r);
  EXPECT_EQ(a.size(), 8u) << r.body;
  EXPECT_EQ(a.at("email"), "new@x.test");
  EXPECT_EQ(a.at("role_id").as_string(), user_role_.id.ToString());
  // The inner parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma between the braces.
  EXPECT_EQ(a.at("role_ids"), (boost::json::array{boost::json::value(user_role_.id.ToString()),
                                                  boost::json::value(extra.id.ToString())}));
  const std::string id(boost::json::parse(r.body).at("data").at("id").as_string());
  // Two rows for three listed ids: the repeated role is not stored twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = (SELECT id FROM users WHERE email = 'new@x.test')"),
            2);

  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& job = mails[0];
  EXPECT_EQ(job.subject, "Welcome to Oskren - set your password");
  EXPECT_EQ(job.template_name, "auth.invite_set_password");
  // Without a configured lifetime the invitation lasts a day.
  EXPECT_THAT(job.text_body, HasSubstr("This invitation link expires in 1440 minutes and can only be used once."));
  EXPECT_THAT(job.html_body, HasSubstr("expires in 1440 minutes and can be used only once."));
  // The same name is checked in both bodies: the HTML has to escape the angle brackets, the plain
  // text has to leave them as typed.
  EXPECT_THAT(job.html_body, HasSubstr("Hi Ann &lt;Pilot&gt;,"));
  EXPECT_THAT(job.text_body, HasSubstr("Hi Ann <Pilot>,"));

  const std::string token = LinkToken(job);
  // With an access secret configured the invitation token is a signed JWT, so the case can verify
  // it by itself. The key must equal the access secret of the test configuration.
  auto claims = identity::jwt::VerifyHMAC(token, "access-secret", kernel::NowInstant());
  ASSERT_TRUE(claims.has_value()) << token;
  EXPECT_EQ(claims->at("type"), "invite_set_password");
  // The token names the invited account by the id the invitation answer gave.
  EXPECT_EQ(claims->at("sub").as_string(), id);
  EXPECT_EQ(claims->at("email"), "new@x.test");
  EXPECT_EQ(claims->at("jti").as_string().size(), 32u);
  // 24 * 3600 is 86400 seconds, the 1440 minutes the mail speaks of.
  EXPECT_EQ(claims->at("exp").as_int64() - claims->at("iat").as_int64(), 24 * 3600);

  // Two uses at once: one sets the password, the other finds the link used.
  std::vector<testhttp::Reply> replies(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that already has its full size, so no lock is needed.
    threads.emplace_back([&, i] { replies[i] = Call("POST", "/set-password", {}, SetPasswordBody(token)); });
  }
  // The replies may be read only after both threads have been joined.
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      ++ok;
      EXPECT_EQ(Attributes(reply).at("success"), true);
    } else {
      ExpectError(reply, 400, "AUTH_SET_PASSWORD_TOKEN_INVALID", "Set password failed", "invalid or expired token");
    }
  }
  EXPECT_EQ(ok, 1);
  // Both requests sent the same password, so this holds whichever of them won.
  EXPECT_TRUE(PasswordWorks("new@x.test", "chosen password"));
}

TEST_F(AccountEndpointsTest, OpaqueInvitationWithoutAccessSecret) {
  Start();
  auto cfg = Config();
  // Without this secret no JWT can be signed, and the service falls back to an opaque token.
  cfg.JWTAccessSecret.clear();
  // This second service only sends the invitation. It shares the repository and the token store
  // with the served one, which still has its secret, so the request below also shows that
  // /set-password accepts opaque tokens beside signed ones.
  auto opaque = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                         Deps(std::move(cfg)));
  const auto invited = accounts_->User("invited@x.test");
  ASSERT_TRUE(opaque->SendInviteSetPasswordForUser(ctx_, invited.id).has_value());
  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0].text_body, HasSubstr("expires in 1440 minutes"));
  const std::string token = LinkToken(mails[0]);
  // The same length as the verification token.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(Call("POST", "/set-password", {}, SetPasswordBody(token)).status, 200);
  EXPECT_TRUE(PasswordWorks("invited@x.test", "chosen password"));
  ExpectError(Call("POST", "/set-password", {}, SetPasswordBody(token)), 400, "AUTH_SET_PASSWORD_TOKEN_INVALID",
              "Set password failed", "invalid or expired token");
}

TEST_F(AccountEndpointsTest, RefusedInvitations) {
  Start();
  const auto admin = Admin();
  accounts_->User("taken@x.test");
  // Starts from a valid invitation and replaces single attributes, so each refusal below comes
  // from the one field that was changed.
  const auto invite = [&](boost::json::object extra) {
    boost::json::object a{{"email", "new@x.test"},
                          {"username", "newbie"},
                          {"first_name", "Ann"},
                          {"last_name", "Pilot"},
                          {"role_id", user_role_.id.ToString()}};
    for (auto& [k, v] : extra) a[k] = v;
    return Call("POST", "/invite", {admin.CookieHeader()}, Body("auth_invite", std::move(a)));
  };
  ExpectError(invite({{"role_id", "not-a-uuid"}}), 422, "VALIDATION_ERROR", "Validation error",
              "role_id is invalid UUID", "/data/attributes/role_id");
  // A valid role_id does not make up for an empty list; leaving role_ids out, as the base request
  // does, is a different matter.
  ExpectError(invite({{"role_ids", boost::json::array{}}}), 422, "VALIDATION_ERROR", "Validation error",
              "role_ids must contain at least one role", "/data/attributes/role_ids");
  ExpectError(invite({{"role_ids", {"x"}}}), 422, "VALIDATION_ERROR", "Validation error",
              "role_ids contains an invalid UUID", "/data/attributes/role_ids");
  // The taken address is found despite its upper case. Unlike the public registration, the
  // invitation tells the administrator the reason.
  ExpectError(invite({{"email", "TAKEN@x.test"}}), 400, "AUTH_INVITE_FAILED", "Invite failed",
              "email already registered");
  ExpectError(invite({{"username", "   "}}), 422, "VALIDATION_ERROR", "Validation error", "username is required",
              "/data/attributes/username");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'new@x.test'"), 0);

  // The clerk is signed in but lacks the key to create users. The attributes are empty, so 403 in
  // place of 422 shows that the permission is checked before the values.
  const auto clerk = accounts_->SignIn("clerk@x.test", {"user.read"});
  ExpectError(Call("POST", "/invite", {clerk.CookieHeader()}, Body("auth_invite", {})), 403, "FORBIDDEN_ACCESS",
              "Forbidden", "insufficient permission");
}

// Registrations and invitations of one username sent at the same moment:
// one account holds it, every other request gets the taken-name answer and
// leaves no account behind.
TEST_F(AccountEndpointsTest, ParallelAccountsOfOneUsernameLeaveOneHolder) {
  Start();
  const auto admin = Admin();
  constexpr int kWriters = 8;
  // Each round uses a new name and new addresses, so its counts are independent, and the race gets
  // three chances to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "crew" + std::to_string(round);
    std::vector<testhttp::Reply> replies(kWriters);
    {
      // Holds the threads back until all eight have arrived, so the requests overlap as far as
      // possible. It is declared before the threads and thus destroyed after them.
      std::latch start(kWriters);
      // The threads join when this block ends, which is what makes reading the replies afterwards
      // well defined.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
          const std::string email = "p" + std::to_string(round) + "-" + std::to_string(i) + "@x.test";
          start.arrive_and_wait();
          // Even indexes register, odd ones invite. Registrations send the name with blanks around
          // it, so the two kinds collide only if the name is trimmed before it is stored.
          replies[i] = i % 2 == 0 ? Call("POST", "/register", {}, RegisterBody(email, " " + name + " "))
                                  : Call("POST", "/invite", {admin.CookieHeader()},
                                         Body("auth_invite", {{"email", email},
                                                              {"username", name},
                                                              {"first_name", "Ann"},
                                                              {"last_name", "Pilot"},
                                                              {"role_id", user_role_.id.ToString()}}));
        });
      }
    }
    int created = 0;
    for (int i = 0; i < kWriters; ++i) {
      if (replies[i].status == 201) {
        ++created;
        continue;
      }
      // The parity of the index tells which endpoint answered: both give the same detail, under
      // their own code and title.
      ExpectError(replies[i], 400, i % 2 == 0 ? "AUTH_USERNAME_ALREADY_REGISTERED" : "AUTH_INVITE_FAILED",
                  i % 2 == 0 ? "Registration failed" : "Invite failed", "username already registered");
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = '" + name + "'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email LIKE 'p" + std::to_string(round) + "-%'"), 1);
  }
}

// Invitations of one address sent at the same moment: the losers of the
// insert get the answer of the look-up they passed, not a database error.
TEST_F(AccountEndpointsTest, ParallelInvitationsOfOneAddressLeaveOneAccount) {
  Start();
  const auto admin = Admin();
  constexpr int kWriters = 8;
  std::vector<testhttp::Reply> replies(kWriters);
  {
    std::latch start(kWriters);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The usernames differ, user0 to user7, so only the address can collide.
        replies[i] = Call("POST", "/invite", {admin.CookieHeader()},
                          Body("auth_invite", {{"email", "Same@x.test"},
                                               {"username", "user" + std::to_string(i)},
                                               {"first_name", "Ann"},
                                               {"last_name", "Pilot"},
                                               {"role_id", user_role_.id.ToString()}}));
      });
    }
  }
  int created = 0;
  for (const auto& r : replies) {
    if (r.status == 201) {
      ++created;
      continue;
    }
    ExpectError(r, 400, "AUTH_INVITE_FAILED", "Invite failed", "email already registered");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'same@x.test'"), 1);
}

TEST_F(AccountEndpointsTest, ResendAnswersAlikeAndMailsOnlyPendingInvitations) {
  Start();
  const auto admin = Admin();
  const auto pending = accounts_->User("pending@x.test");
  const auto finished = WithPassword("finished@x.test", "old password");
  const auto resend = [&](const kernel::Id& id) {
    return Call("POST", "/invite/resend-set-password", {admin.CookieHeader()},
                Body("auth_resend_set_password", {{"user_id", id.ToString()}}));
  };
  // The finished account goes first, so that the empty outbox can be checked before the pending
  // one adds its mail.
  auto to_finished = resend(finished.id);
  ASSERT_EQ(to_finished.status, 200) << to_finished.body;
  EXPECT_EQ(Attributes(to_finished).at("message"), "If allowed, a set-password invite email has been sent.");
  EXPECT_TRUE(Mails().empty());

  auto to_pending = resend(pending.id);
  // Comparing whole bodies shows that the answer does not reveal whether a mail was sent.
  EXPECT_EQ(to_pending.body, to_finished.body);
  ASSERT_EQ(Mails().size(), 1u);
  EXPECT_EQ(Mails()[0].to, "pending@x.test");

  // A malformed id is still refused openly: that depends on the request alone and says nothing
  // about an account.
  ExpectError(Call("POST", "/invite/resend-set-password", {admin.CookieHeader()},
                   Body("auth_resend_set_password", {{"user_id", "nope"}})),
              422, "VALIDATION_ERROR", "Validation error", "user_id is invalid UUID", "/data/attributes/user_id");
}

// ---- forgotten password and reset ----

TEST_F(AccountEndpointsTest, ForgotPasswordAnswersAlikeAfterTheMinimumDuration) {
  Start([](auto& c) { c.ForgotPasswordMinDuration = 2s; });
  const auto user = accounts_->User("known@x.test");
  const auto forgot = [&](std::string_view email) {
    // The steady clock does not jump when the system time is set. The measured span includes the
    // request itself, which can only lengthen it, so the lower bound stays valid.
    const auto started = std::chrono::steady_clock::now();
    auto r = Call("POST", "/forgot-password", {}, Body("auth_forgot_password", {{"email", email}}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << email;
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  const auto unknown = forgot("nobody@x.test");
  const auto known = forgot("Known@X.test");
  EXPECT_EQ(unknown, known);
  EXPECT_THAT(known, HasSubstr("If the account exists, a password reset link has been sent."));

  auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Reset your password");
  EXPECT_THAT(mails[0].text_body, HasSubstr("Reset Password:\nhttp://localhost:5173/reset-password?token="));
  EXPECT_THAT(mails[0].text_body, HasSubstr("This link expires in 20 minutes"));
  const std::string token = LinkToken(mails[0]);
  ASSERT_EQ(token.size(), 43u);

  auto rows = pool_->Query(ctx_,
                           "SELECT token_hash, TIMESTAMPDIFF(SECOND, created_at, expires_at), user_id "
                           "FROM password_reset_tokens");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto hash = (*rows)[0].Get<std::string>(0);
  const auto digest = identity::sha256Digest(token);
  // The column holds the raw digest bytes, not their hexadecimal form, so the digest is copied
  // byte by byte into the string.
  EXPECT_EQ(hash, std::string(digest.begin(), digest.end()));
  // 20 minutes are 1200 seconds; the tolerance of 5 allows for the two columns being set slightly
  // apart.
  EXPECT_NEAR(static_cast<double>((*rows)[0].Get<std::int64_t>(1)), 1200.0, 5.0);
}

TEST_F(AccountEndpointsTest, ConcurrentResetsPassOnceAndEndEarlierSessions) {
  Start();
  const auto user = WithPassword("crew@x.test", "old password");
  const auto first = accounts_->SignIn(user);
  const auto second = accounts_->SignIn(user, "Mozilla/5.0 (iPhone)");
  // Shows that the cookie opens /me before the reset, so the 401 at the end is the effect of the
  // reset.
  ASSERT_EQ(Call("GET", "/me", {first.AccessCookieHeader()}).status, 200);
  const std::string token = ForgotAndTakeToken("crew@x.test");
  ASSERT_FALSE(token.empty());

  std::vector<testhttp::Reply> replies(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      // The blanks around the token have to be ignored. The request carries the first session's
      // cookies, and the successful answer is expected to clear them.
      replies[i] =
          Call("POST", "/reset-password", {first.CookieHeader()}, ResetBody(" " + token + " ", "new password"));
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
      EXPECT_EQ(Attributes(r).at("message"), "Password has been reset successfully. Please log in again.");
      // Max-Age=0 tells the browser to delete the cookie at once.
      EXPECT_THAT(SetCookies(r), ::testing::Contains(HasSubstr("Max-Age=0")));
      EXPECT_EQ(CookieValue(r, testauth::kAccessCookie), "");
    } else {
      ExpectError(r, 400, "AUTH_RESET_PASSWORD_INVALID_LINK", "Invalid reset link",
                  "This reset link is invalid or expired.");
    }
  }
  EXPECT_EQ(ok, 1);
  // The second session sent no reset request and has to end all the same.
  for (const auto* s : {&first, &second}) {
    EXPECT_EQ(Call("GET", "/me", {s->AccessCookieHeader()}).status, 401);
  }
  EXPECT_TRUE(PasswordWorks("crew@x.test", "new password"));
  EXPECT_FALSE(PasswordWorks("crew@x.test", "old password"));
}

TEST_F(AccountEndpointsTest, ResetThatCannotEndSessionsChangesNothing) {
  Start();
  const auto user = WithPassword("crew@x.test", "old password");
  const auto session = accounts_->SignIn(user);
  const std::string token = ForgotAndTakeToken("crew@x.test");
  // Refuses rows whose key starts with auth:session_version:, so the step of the reset that ends
  // the sessions fails in the database.
  ASSERT_TRUE(pool_
                  ->Exec(ctx_,
                         "ALTER TABLE auth_runtime_tokens ADD CONSTRAINT test_no_version "
                         "CHECK (store_key NOT LIKE 'auth:session_version:%')")
                  .has_value());
  auto failed = Call("POST", "/reset-password", {}, ResetBody(token, "new password"));
  ExpectError(failed, 500, "AUTH_RESET_PASSWORD_FAILED", "Reset password failed",
              "unable to reset password at this time");
  // The old password and the open session both still work, so the new password was not left in
  // place by the failed attempt.
  EXPECT_TRUE(PasswordWorks("crew@x.test", "old password"));
  EXPECT_EQ(Call("GET", "/me", {session.AccessCookieHeader()}).status, 200);

  ASSERT_TRUE(pool_->Exec(ctx_, "ALTER TABLE auth_runtime_tokens DROP CONSTRAINT test_no_version").has_value());
  // The same link passes once the constraint is gone: the failed attempt did not use it up.
  EXPECT_EQ(Call("POST", "/reset-password", {}, ResetBody(token, "new password")).status, 200);
  EXPECT_TRUE(PasswordWorks("crew@x.test", "new password"));
  EXPECT_EQ(Call("GET", "/me", {session.AccessCookieHeader()}).status, 401);
}

TEST_F(AccountEndpointsTest, RefusedResets) {
  Start();
  WithPassword("crew@x.test", "old password");
  const std::string token = ForgotAndTakeToken("crew@x.test");
  // Differing only in case: refused before the link is looked at.
  ExpectError(Call("POST", "/reset-password", {}, ResetBody(token, "new password", "New password")), 422,
              "VALIDATION_ERROR", "Validation error", "confirm_password must match new_password",
              "/data/attributes/confirm_password");
  // An unknown token gets the same answer as a used one.
  ExpectError(Call("POST", "/reset-password", {}, ResetBody("no-such-token", "new password")), 400,
              "AUTH_RESET_PASSWORD_INVALID_LINK", "Invalid reset link", "This reset link is invalid or expired.");
  // The link is still valid here, so 422 comes from the password.
  EXPECT_EQ(Call("POST", "/reset-password", {}, ResetBody(token, "short")).status, 422);
  // A newer link replaces the older one.
  const std::string newer = ForgotAndTakeToken("crew@x.test");
  // With equal tokens the next two expectations would contradict each other.
  ASSERT_NE(newer, token);
  // This token never completed a reset, so its refusal comes from the newer link.
  EXPECT_EQ(Call("POST", "/reset-password", {}, ResetBody(token, "new password")).status, 400);
  EXPECT_EQ(Call("POST", "/reset-password", {}, ResetBody(newer, "new password")).status, 200);
}

TEST(BuildResetLink, SetsTheTokenAmongSortedParameters) {
  // Traced through: the outer blanks go, the old token value is replaced, the parameters come out
  // as a, token, z, the space written %20 becomes +, and the fragment stays last.
  EXPECT_EQ(identity::buildResetLink(" https://app.test/reset?z=1&token=old&a=b%20c#top ", "t0-_k"),
            "https://app.test/reset?a=b+c&token=t0-_k&z=1#top");
  EXPECT_EQ(identity::buildResetLink("https://app.test", "t"), "https://app.test?token=t");
  // Without a scheme and host, or with a URL that does not parse, the result is empty and not a
  // broken link.
  EXPECT_EQ(identity::buildResetLink("/reset", "t"), "");
  EXPECT_EQ(identity::buildResetLink("https://", "t"), "");
  EXPECT_EQ(identity::buildResetLink("ht tp://x", "t"), "");
  // appendTokenLink does not rebuild the query as buildResetLink does: it strips the trailing
  // slashes and appends ?token= to what remains.
  EXPECT_EQ(identity::appendTokenLink("https://app.test/verify?x=1//", "t"), "https://app.test/verify?x=1?token=t");
}

}  // namespace
