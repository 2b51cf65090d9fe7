// The security PIN over HTTP on a real database: set-up, verification with
// its attempt counter and lock, the PIN action tokens at a PIN-flagged
// route, the forgotten-PIN link and the resets (by link and password, and
// by Microsoft re-authentication against the local OpenID provider
// stand-in). Account e-mail goes to the outbox table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>
#include <thread>

#include "identity/auth_endpoints_fixture.hpp"
#include "core/email/serializer.hpp"
#include "core/outbound/http_client.hpp"
#include "identity/guards.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/pin/pin_actions.hpp"
#include "identity/secret_protector.hpp"
#include "kernel/base64.hpp"
#include "identity/microsoft/oidc_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using authhttp::ExpectError;
using authhttp::Headers;
using ::testing::HasSubstr;

// Exactly six digits, as set-up demands. The stored-forms test also copies six bytes from this
// pointer, so a PIN of another length needs that copy changed with it.
constexpr const char* kPIN = "246810";
// Must itself be a well-formed PIN. Malformed input is refused without being counted, so a value
// such as "+12345" here would never bring the lock about.
constexpr const char* kWrongPIN = "135791";
constexpr const char* kPassword = "account password";

std::string Body(std::string_view type, boost::json::object attributes) {
  return boost::json::serialize(boost::json::value{{"data", {{"type", type}, {"attributes", std::move(attributes)}}}});
}

class PINEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  // Each test calls this first: svc_ is null and nothing is served until it has run. The adjust
  // callback runs after the defaults below are set, so a test can override any of them, for
  // example to shorten the lock.
  void Start(const std::function<void(kernel::config::AuthConfig&)>& adjust = {}) {
    auto cfg = testauth::TestAuthConfig();
    cfg.SecurityPINResetURL = "http://localhost:5173/reset-pin";
    // The blanks around the URL are deliberate. The reset by link expects the redirect without
    // them, which shows that the service trims the setting.
    cfg.SSOSuccessRedirectURL = " http://localhost:5173/done ";
    // Long enough that a second request within one test falls inside the cooldown, so the mail
    // counts below stay at one.
    cfg.ForgotSecurityPINCooldown = 2min;
    if (adjust) adjust(cfg);
    sso_ = std::make_shared<identity::MicrosoftSSOClient>(idp_.Config(),
                                                          std::make_shared<core::outbound::HTTPClient>(10s), nullptr);
    // The service shares its collaborators with the fixture. The outbox is the same repository
    // whose table Mails() reads, serializer_ writes what Mails() decodes, and protector_ can open
    // a PIN that a test has sealed itself.
    svc_ = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                    {.SSO = sso_,
                                     .Protector = protector_,
                                     .Config = std::move(cfg),
                                     .EmailOutbox = accounts_->Repo(),
                                     .EmailSerializer = serializer_,
                                     .DisableLegacyNoopEmailQueue = true});
    // A route whose permission needs a PIN, consuming and reusable.
    const auto ok = [](kernel::http::Exchange& ex) { return identity::writeAuthResource(ex, 200, "ok", {}); };
    // The final handler answers 200 only after both guards have let the request through, so the
    // status alone tells whether a PIN action token was accepted. The two routes differ only in
    // the guard: one uses the token up, the other leaves it.
    auto test = app_.Group("/api/v1/test");
    test.Post("/consume", {identity::AuthRequired(svc_.get()), identity::PermissionRequired(svc_.get(), "land.update"), ok});
    test.Post("/reuse",
              {identity::AuthRequired(svc_.get()), identity::PermissionRequiredReusable(svc_.get(), "land.update"), ok});
    Serve(svc_);
  }

  // A signed-in user holding the PIN-flagged key, with a password.
  testauth::SignedIn Crew(const std::string& email) {
    auto s = accounts_->SignIn(email, {"land.update"});
    accounts_->Permission("land.update", true);
    // The password is hashed by the service under test and written straight to the repository, so
    // the later password checks of the reset endpoints run against a hash and salt of the
    // service's own making.
    auto hashed = svc_->hashPassword(kPassword);
    EXPECT_TRUE(hashed.has_value());
    EXPECT_TRUE(accounts_->Repo()->SetUserPassword(ctx_, s.user.id, hashed->hash, hashed->salt).has_value());
    return s;
  }
  // Signs the same user in a second time under another user agent. The result shares the user but
  // has its own session, which is what the binding of action tokens is tested with.
  testauth::SignedIn OtherSession(const testauth::SignedIn& s) {
    return accounts_->SignIn(s.user, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  }

  // The endpoints know an action by the identifier derived from the permission key, not by the
  // key: sending "land.update" itself as the action is refused with 422.
  static std::string LandUpdate() { return identity::PinActionForPermissionKey("land.update"); }

  // An empty confirm means "repeat the pin", so most callers pass one value. Setup(crew, "246810",
  // "246811") sends a mismatch; an empty confirmation cannot be sent through this helper.
  testhttp::Reply Setup(const testauth::SignedIn& s, std::string_view pin, std::string_view confirm = {}) {
    return Call("POST", "/pin/setup", {s.CookieHeader()},
                Body("auth_pin_setup", {{"pin", pin}, {"confirm_pin", confirm.empty() ? pin : confirm}}));
  }
  // Without an action the call asks for the one the guarded test routes need. An empty action
  // therefore never reaches the endpoint from here.
  testhttp::Reply Verify(const testauth::SignedIn& s, std::string_view pin, std::string_view action = {}) {
    return Call("POST", "/pin/verify", {s.CookieHeader()},
                Body("auth_pin_verify", {{"pin", pin}, {"action", action.empty() ? LandUpdate() : std::string(action)}}));
  }
  // Gets a fresh action token, bound to the session of s. It works only while kPIN is the user's
  // current PIN and is not locked. On failure it records the error and returns an empty string, so
  // the calling test goes on.
  std::string Token(const testauth::SignedIn& s) {
    auto r = Verify(s, kPIN);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(Attributes(r).at("action_token").as_string()) : "";
  }
  // Sends the token in the verification header, even when it is empty. Status 200 means the guard
  // accepted it, 202 that a PIN verification is still wanted.
  testhttp::Reply Guarded(const testauth::SignedIn& s, const std::string& token, std::string_view route = "consume") {
    return testhttp::Do(server_->port(), "POST", "/api/v1/test/" + std::string(route),
                        {s.CookieHeader(), {std::string(identity::kPINVerificationTokenHeader), token}}, "");
  }
  // Sends no cookies: the reset has to work for someone without a session, on the strength of the
  // attributes alone.
  testhttp::Reply Reset(boost::json::object attributes) {
    return Call("POST", "/pin/reset", {}, Body("auth_reset_pin", std::move(attributes)));
  }

  // Locks the user's PIN with wrong entries.
  void Lock(const testauth::SignedIn& s) {
    // Starting from a count of zero, the first four entries answer 401 and the fifth sets the
    // lock. The replies are not looked at here; the next line judges the outcome.
    for (int i = 0; i < 5; ++i) Verify(s, kWrongPIN);
    // The right PIN is the proof, since only a lock refuses it with 423. A failed ASSERT leaves
    // just this helper, so the calling test would carry on with an unlocked PIN.
    ASSERT_EQ(Verify(s, kPIN).status, 423);
  }

  std::vector<core::email::EmailJob> Mails() {
    // Oldest first, with the id deciding between equal times, because ForgotAndTakeToken takes the
    // last element as the newest mail.
    auto rows = pool_->Query(ctx_, "SELECT `body` FROM `email_outbox_messages` ORDER BY `created_at`, `id`");
    EXPECT_TRUE(rows.has_value());
    std::vector<core::email::EmailJob> out;
    // A failed query has been reported by the EXPECT above; the empty vector then keeps the loop
    // from dereferencing a missing result.
    for (const auto& row : rows ? *rows : std::vector<core::db::Row>{}) {
      auto env = serializer_->Deserialize(row.Get<std::string>(0), nullptr);
      // A row that does not decode is dropped without an error, so the sizes the tests compare
      // count readable mails only.
      if (env) out.push_back(env->payload);
    }
    return out;
  }
  // Cuts the token out of the link in the text body. The 7 is the length of "?token=": with that
  // found at position 40 and a blank at 50, the token is the three characters from 47 to 49.
  // Without a link the result is empty, and without a terminator the token runs to the end of the
  // text.
  static std::string LinkToken(const core::email::EmailJob& job) {
    const auto at = job.text_body.find("?token=");
    if (at == std::string::npos) return "";
    const auto end = job.text_body.find_first_of(" \n&", at + 7);
    return job.text_body.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  }
  // The endpoint answers 200 for unknown addresses and during the cooldown too, so the status does
  // not prove that a mail went out. In a second call within the cooldown the last mail would still
  // be the earlier one.
  std::string ForgotAndTakeToken(const std::string& email) {
    auto r = Call("POST", "/pin/forgot", {}, Body("auth_forgot_pin", {{"email", email}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto mails = Mails();
    EXPECT_FALSE(mails.empty());
    return mails.empty() ? "" : LinkToken(mails.back());
  }

  // A re-authentication token of the user for the purpose, through the
  // Microsoft flow against the stand-in.
  std::string ReauthToken(const identity::User& user, std::string_view purpose) {
    EXPECT_TRUE(pool_->Exec(ctx_, "UPDATE users SET sso_email = ? WHERE id = ?", {user.email, user.id}).has_value());
    identity::UserIdentity link;
    link.user_id = user.id;
    link.provider = "microsoft";
    link.provider_subject = "sub-" + user.email;
    link.email = user.email;
    (void)accounts_->Repo()->CreateIdentity(ctx_, link);
    auto start = svc_->BeginMicrosoftReauth(ctx_, user.id, purpose);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(start.has_value()) << start.error().Message();
    if (!start) return "";
    // The counter gives each flow of a test its own code, "code-1", then "code-2", so that none is
    // registered twice.
    const std::string code = "code-" + std::to_string(++codes_);
    idp_.AddCode(code, idp_.Claims(link.provider_subject, user.email));
    auto grant = svc_->CompleteMicrosoftReauth(ctx_, code, start->state);
    EXPECT_TRUE(grant.has_value()) << grant.error().Message();
    return grant ? grant->token : "";
  }

  // Declared ahead of sso_ and svc_, and so destroyed after these two members, which are set up to
  // talk to it.
  oidctest::StandIn idp_;
  std::shared_ptr<identity::MicrosoftSSOClient> sso_;
  std::shared_ptr<identity::SecretProtector> protector_ =
      std::make_shared<identity::AESGCMProtector>(identity::AESGCMProtector::Key{9});
  std::shared_ptr<core::email::JSONSerializer> serializer_ = core::email::NewJSONSerializer("v1", false, "standard", "");
  std::shared_ptr<identity::AuthService> svc_;
  int codes_ = 0;
};

// Follows one PIN from missing to set, verified and changed. The steps depend on each other: each
// answer is checked against the state the previous step left.
TEST_F(PINEndpointsTest, SetUpVerifyAndChange) {
  Start();
  const auto crew = Crew("crew@x.test");
  ExpectError(Verify(crew, kPIN), 409, "PIN_NOT_SET", "PIN not configured", "security PIN is not set");
  ExpectError(Setup(crew, kPIN, "246811"), 422, "PIN_VALIDATION_FAILED", "Validation error", "confirm_pin must match pin",
              "/data/attributes/confirm_pin");
  // This succeeds only because the mismatched set-up above stored nothing; had it stored a PIN,
  // the answer would be the 409 expected below.
  auto set = Setup(crew, kPIN);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Attributes(set).at("configured"), true);
  // A second set-up answers with the entry of a missing PIN.
  ExpectError(Setup(crew, "111111"), 409, "PIN_NOT_SET", "PIN not configured", "security PIN is not set");

  auto verified = Verify(crew, kPIN);
  ASSERT_EQ(verified.status, 200) << verified.body;
  const auto a = Attributes(verified);
  EXPECT_EQ(a.at("verified"), true);
  EXPECT_EQ(a.at("action_token").as_string().size(), 32u);
  // 300000 ms is five minutes.
  EXPECT_EQ(a.at("action_token_ttl_ms"), 300000);
  // The store holds the token's digest only.
  auto rows = pool_->Query(ctx_, "SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key LIKE ?",
                           {"%" + std::string(a.at("action_token").as_string()) + "%"});
  ASSERT_TRUE(rows.has_value());
  // The pattern has a wildcard on both sides, so zero rows means that the raw token appears
  // nowhere in a store key, not even behind a prefix.
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0), 0);

  auto changed = Call("POST", "/pin/change", {crew.CookieHeader()},
                      Body("auth_pin_change", {{"current_pin", kPIN}, {"new_pin", "975310"}, {"confirm_pin", "975310"}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Attributes(changed).at("updated"), true);
  // The old PIN has to fail as well as the new one pass; checking only the new one would miss a
  // change that left both valid.
  ExpectError(Verify(crew, kPIN), 401, "PIN_INCORRECT", "Unauthorized", "invalid security pin");
  EXPECT_EQ(Verify(crew, "975310").status, 200);
}

// The attempt must be counted atomically with the decision to compare. If the guesses could read
// the counter first and raise it later, many of the twenty would see a low count and answer 401,
// giving a guesser more tries than the limit allows.
TEST_F(PINEndpointsTest, ParallelGuessesCompareAtMostTheMaximum) {
  Start();
  const auto crew = Crew("crew@x.test");
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves; no lock is needed.
  std::vector<testhttp::Reply> replies(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run. By
    // reference, several threads could write to the same element or past the end.
    threads.emplace_back([&, i] { replies[i] = Verify(crew, kWrongPIN); });
  }
  for (auto& t : threads) t.join();
  int incorrect = 0, blocked = 0;
  for (const auto& r : replies) {
    if (r.status == 401) ++incorrect;
    if (r.status == 423) ++blocked;
  }
  // The limit is five: four guesses answer 401, the fifth reaches the limit and already answers
  // 423, and the remaining fifteen find the lock. That makes 4 and 16 of 20, whatever the order of
  // the threads.
  EXPECT_EQ(incorrect, 4);
  EXPECT_EQ(blocked, 16);
  ExpectError(Verify(crew, kPIN), 423, "PIN_BLOCKED", "Locked", "PIN has been blocked");
}

TEST_F(PINEndpointsTest, SequentialFailuresLockAndARightPINResetsTheCount) {
  Start();
  const auto crew = Crew("crew@x.test");
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify(crew, kWrongPIN).status, 401);
  EXPECT_EQ(Verify(crew, kPIN).status, 200);
  // Without the reset by the right PIN the count would stand at three, and the second of these
  // entries would be the fifth failure and answer 423. Four 401s in a row show that it began again
  // at zero.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Verify(crew, kWrongPIN).status, 401) << i;
  EXPECT_EQ(Verify(crew, kWrongPIN).status, 423);
  EXPECT_EQ(Verify(crew, kPIN).status, 423);

  auto me = Call("GET", "/me", {crew.AccessCookieHeader()});
  ASSERT_EQ(me.status, 200);
  // The profile has to report the lock too, not just the verification endpoint.
  EXPECT_EQ(Attributes(me).at("pin_blocked"), true) << me.body;
}

TEST_F(PINEndpointsTest, ALockOfTwoSecondsLapses) {
  Start([](auto& c) { c.SecurityPINLockDuration = 2s; });
  const auto crew = Crew("crew@x.test");
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  Lock(crew);
  // A wide margin over the two-second lock, so that a slow machine does not fail the test. The
  // loop leaves as soon as the lock is gone.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    status = Verify(crew, kPIN).status;
    // Any status but 423 ends the wait, and the check after the loop then accepts only 200. The
    // polling also shows that tries during the lock do not prolong it: at one every 250 ms, a lock
    // renewed each time would outlast the deadline.
    if (status != 423) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(status, 200);
}

// Writes two stored forms directly into the user row and expects the right PIN to pass and a wrong
// one to fail for both. Setup is not called, as the column alone makes the PIN count as set.
TEST_F(PINEndpointsTest, StoredFormsOfEarlierVersions) {
  Start();
  const auto crew = Crew("crew@x.test");
  struct Case {
    const char* name;
    std::string stored;
  };
  auto hashed = svc_->hashPassword(kPIN);
  ASSERT_TRUE(hashed.has_value());
  // Seals the six digits without the terminating null; a seventh byte would become part of the
  // PIN.
  auto sealed = protector_->Encrypt(std::vector<std::uint8_t>(kPIN, kPIN + 6));
  ASSERT_TRUE(sealed.has_value());
  // The versioned form is the marker, the salt and the hash, in that order, joined by "$" and each
  // encoded as URL-safe base64. The sealed form is the protector's raw output, kept in a
  // std::string built from a range because it may contain null bytes.
  const Case cases[] = {
      {"versioned", "v1$" + kernel::base64::EncodeURL(hashed->salt) + "$" + kernel::base64::EncodeURL(hashed->hash)},
      {"sealed", std::string(sealed->begin(), sealed->end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound as bytes rather than text, since the sealed form need not be valid in any character
    // set.
    ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET security_pin_hash = ? WHERE id = ?",
                            {std::vector<std::uint8_t>(c.stored.begin(), c.stored.end()), crew.user.id})
                    .has_value());
    EXPECT_EQ(Verify(crew, kPIN).status, 200);
    ExpectError(Verify(crew, kWrongPIN), 401, "PIN_INCORRECT", "Unauthorized", "invalid security pin");
  }
}

TEST_F(PINEndpointsTest, ActionTokensAreBoundToUserActionAndSession) {
  Start();
  const auto alice = Crew("alice@x.test");
  const auto bob = Crew("bob@x.test");
  ASSERT_EQ(Setup(alice, kPIN).status, 200);
  // Alice has a PIN and the permission, yet without a token the guard asks for a verification
  // instead of running the handler.
  EXPECT_EQ(Guarded(alice, "").status, 202);

  const std::string token = Token(alice);
  EXPECT_EQ(Guarded(bob, token).status, 202);                // another user: refused, not consumed
  EXPECT_EQ(Guarded(OtherSession(alice), token).status, 202);  // another session
  // Also proves that the two refusals above did not use the token up. A guard that consumed first
  // and compared afterwards would let another user burn it, and this would be 202.
  EXPECT_EQ(Guarded(alice, token).status, 200);
  auto again = Guarded(alice, token);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(FirstError(again).at("code"), "PIN_VERIFICATION_REQUIRED");

  // Two consuming requests at once: one passes.
  const std::string shared = Token(alice);
  std::vector<testhttp::Reply> replies(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) threads.emplace_back([&, i] { replies[i] = Guarded(alice, shared); });
  for (auto& t : threads) t.join();
  // Either request may win, so the statuses are compared without regard to order. Two 200s would
  // mean that checking and consuming the token are separate steps.
  std::multiset<int> statuses{replies[0].status, replies[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 202}));

  // The reusable guard leaves the token in place.
  const std::string reusable = Token(alice);
  EXPECT_EQ(Guarded(alice, reusable, "reuse").status, 200);
  EXPECT_EQ(Guarded(alice, reusable, "reuse").status, 200);

  // A token issued outside a session passes every session of the user.
  auto unbound = svc_->VerifySecurityPINForAction(ctx_, alice.user.id, kPIN, LandUpdate());
  ASSERT_TRUE(unbound.has_value()) << unbound.error().Message();
  EXPECT_EQ(Guarded(OtherSession(alice), *unbound).status, 200);
}

TEST_F(PINEndpointsTest, BadInputIsRefusedAndNotCounted) {
  Start();
  const auto crew = Crew("crew@x.test");
  struct Case {
    const char* name;
    std::function<testhttp::Reply()> call;
    int status;
    const char* detail;  // nullptr: not checked
  };
  const auto change = [&](std::string_view next) {
    return Call("POST", "/pin/change", {crew.CookieHeader()},
                Body("auth_pin_change", {{"current_pin", kPIN}, {"new_pin", next}, {"confirm_pin", next}}));
  };
  // Neither the token nor the password is real. The 422 about new_pin expected below therefore
  // shows that the PIN's form is checked before either of them.
  const auto reset = [&](std::string_view pin) {
    return Reset({{"token", "t"}, {"password", "p"}, {"new_pin", pin}, {"confirm_pin", pin}});
  };
  // "+12345" and "12.345" are six characters long and parse as numbers, so neither a length check
  // nor a numeric one would refuse them. The full-width digit is one character but three bytes in
  // UTF-8, which makes eight bytes in all: only the ASCII digits 0 to 9 may pass.
  const Case setup_cases[] = {
      {"plus sign", [&] { return Setup(crew, "+12345"); }, 422, "pin must be exactly 6 digits"},
      {"decimal point", [&] { return Setup(crew, "12.345"); }, 422, "pin must be exactly 6 digits"},
      {"five digits", [&] { return Setup(crew, "12345"); }, 422, nullptr},
      {"seven digits", [&] { return Setup(crew, "1234567"); }, 422, nullptr},
      {"full-width digit", [&] { return Setup(crew, "12345\xEF\xBC\x96"); }, 422, nullptr},
  };
  for (const auto& c : setup_cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(FirstError(r).at("detail"), c.detail) << r.body;
    }
  }
  // A 200 here means that none of the malformed set-ups above left a PIN behind.
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  // The malformed PIN at verification answers exactly like a wrong one, and so does a malformed
  // new PIN in a change, even though the current PIN is right. Only the set-up and the reset name
  // the format.
  const Case cases[] = {
      {"upper-case action", [&] { return Verify(crew, kPIN, "A0B1C2D3-E4F5-4A6B-8C7D-9E0F1A2B3C4D"); }, 422, nullptr},
      {"permission key as action", [&] { return Verify(crew, kPIN, "land.update"); }, 422, nullptr},
      {"verify with a plus sign", [&] { return Verify(crew, "+12345"); }, 401, "invalid security pin"},
      {"change to a plus sign", [&] { return change("+12345"); }, 401, "invalid security pin"},
      {"reset to a decimal point", [&] { return reset("12.345"); }, 422, "new_pin must be exactly 6 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(FirstError(r).at("detail"), c.detail) << r.body;
    }
  }
  // None of them counted: four wrong PINs still leave the PIN usable.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Verify(crew, kWrongPIN).status, 401);
  // Had just one of the two 401 cases above been counted, the fourth wrong PIN would have been the
  // fifth failure and set the lock.
  EXPECT_EQ(Verify(crew, kPIN).status, 200);
}

TEST_F(PINEndpointsTest, ForgottenPINAnswersAlikeAndCoolsDown) {
  Start([](auto& c) { c.ForgotSecurityPINMinDuration = 2s; });
  const auto crew = Crew("crew@x.test");
  const auto forgot = [&](std::string_view email) {
    const auto started = std::chrono::steady_clock::now();
    auto r = Call("POST", "/pin/forgot", {}, Body("auth_forgot_pin", {{"email", email}}));
    // The minimum duration has to hold for unknown addresses, known ones and those cooling down
    // alike, or the response time would tell which accounts exist.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  const auto unknown = forgot("nobody@x.test");
  const auto known = forgot("Crew@X.test");
  // Whole bodies are compared, so any field that differed between a known and an unknown address
  // would fail here.
  EXPECT_EQ(unknown, known);
  EXPECT_THAT(known, HasSubstr("If the account exists, a security PIN reset link has been sent."));
  EXPECT_EQ(forgot("crew@x.test"), known);  // within the cooldown

  auto mails = Mails();
  // Three requests, one mail: the unknown address gets none, and the two spellings of the known
  // address share one cooldown.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].message_type, "security_pin_reset");
  EXPECT_EQ(mails[0].template_name, "auth.security_pin_reset");
  EXPECT_EQ(mails[0].subject, "Reset your security PIN");
  EXPECT_THAT(mails[0].text_body, HasSubstr("This link expires in 20 minutes"));
  EXPECT_THAT(mails[0].text_body, HasSubstr("http://localhost:5173/reset-pin?token="));
}

TEST_F(PINEndpointsTest, ResetByLinkNeedsTheAccountPassword) {
  Start();
  const auto crew = Crew("crew@x.test");
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  Lock(crew);
  const std::string token = ForgotAndTakeToken("crew@x.test");
  // Guards against LinkToken having cut too little or too much out of the text, which would
  // otherwise surface later as a puzzling refusal.
  ASSERT_EQ(token.size(), 43u);
  ExpectError(Reset({{"token", token}, {"password", "wrong password"}, {"new_pin", "112233"}, {"confirm_pin", "112233"}}),
              401, "USER_UNAUTHORIZED", "Unauthorized", "user is unauthorized");
  // The same token works after the wrong password above, so a failed password check does not spend
  // the link.
  auto done = Reset({{"token", token}, {"password", kPassword}, {"new_pin", "112233"}, {"confirm_pin", "112233"}});
  ASSERT_EQ(done.status, 200) << done.body;
  const auto a = Attributes(done);
  EXPECT_EQ(a.at("reset_success"), true);
  EXPECT_EQ(a.at("redirect_url"), "http://localhost:5173/done");
  // The PIN was locked before the reset; the 200 shows that the reset lifts the lock as well as
  // replacing the PIN.
  EXPECT_EQ(Verify(crew, "112233").status, 200);
  ExpectError(Reset({{"token", token}, {"password", kPassword}, {"new_pin", "445566"}, {"confirm_pin", "445566"}}), 400,
              "INVALID_REQUEST", "Bad Request", "invalid request");
  // No method is given, and the message speaks of the password method: that is the default when
  // the attribute is absent.
  ExpectError(Reset({{"password", kPassword}, {"new_pin", "445566"}, {"confirm_pin", "445566"}}), 422,
              "VALIDATION_ERROR", "Validation error", "token is required when method is password",
              "/data/attributes/token");
}

TEST_F(PINEndpointsTest, RequestResetOfALockedPIN) {
  Start();
  const auto crew = Crew("crew@x.test");
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  const auto request = [&](boost::json::object a) {
    return Call("POST", "/pin/request-reset", {crew.CookieHeader()}, Body("auth_pin_request_reset", std::move(a)));
  };
  // Request-reset serves a locked PIN only. The password is right here, so the refusal comes from
  // the missing lock alone.
  ExpectError(request({{"password", kPassword}}), 409, "PIN_NOT_BLOCKED", "PIN not blocked",
              "security PIN is not blocked");
  Lock(crew);
  ExpectError(request({{"password", "wrong"}}), 401, "USER_UNAUTHORIZED", "Unauthorized", "user is unauthorized");
  ExpectError(request({{"method", "sms"}}), 422, "VALIDATION_ERROR", "Validation error",
              "method must be one of: password, microsoft", "/data/attributes/method");
  auto sent = request({{"password", kPassword}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Attributes(sent).at("message"), "If allowed, a security PIN reset link has been sent to your email.");
  EXPECT_EQ(Mails().size(), 1u);
  // The signed-in route reports the repeat openly with 429, whereas the forgotten-PIN route hides
  // it behind its usual 200. No second mail may go out.
  ExpectError(request({{"password", kPassword}}), 429, "PIN_ATTEMPT_LIMIT_REACHED", "Too many requests",
              "PIN attempt limit reached");
  EXPECT_EQ(Mails().size(), 1u);
}

TEST_F(PINEndpointsTest, ResetByMicrosoftNeedsNoLink) {
  // With no redirect configured the answer must leave redirect_url out altogether, not send it
  // empty.
  Start([](auto& c) { c.SSOSuccessRedirectURL.clear(); });
  const auto crew = Crew("crew@x.test");
  ASSERT_EQ(Setup(crew, kPIN).status, 200);
  Lock(crew);
  // Taken before the Microsoft reset so that the end of the test can show this unused link has
  // become void.
  const std::string link = ForgotAndTakeToken("crew@x.test");
  const std::string reauth = ReauthToken(crew.user, "pin_reset_confirm");
  ASSERT_FALSE(reauth.empty());
  // The blanks and the capital in the method are deliberate: the value is trimmed and compared
  // without regard to case. Neither a link token nor a password is sent.
  auto done = Reset({{"method", " Microsoft "}, {"reauth_token", reauth}, {"new_pin", "778899"}, {"confirm_pin", "778899"}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(Attributes(done).contains("redirect_url"));
  EXPECT_EQ(Verify(crew, "778899").status, 200);
  // The re-authentication is used up, and the open link with it.
  ExpectError(Reset({{"method", "microsoft"}, {"reauth_token", reauth}, {"new_pin", "111111"}, {"confirm_pin", "111111"}}),
              401, "TOKEN_INVALID", "Unauthorized", "token is invalid");
  // The password is right and the link was never used, so the 400 can only come from the other
  // reset having closed it. Otherwise an old mail could still replace the new PIN.
  EXPECT_EQ(Reset({{"token", link}, {"password", kPassword}, {"new_pin", "111111"}, {"confirm_pin", "111111"}}).status, 400);
}

}  // namespace
