// Passkeys over HTTP on a real database, with the software authenticator
// playing the browser: registration with its exclusion list and every
// authenticator fault, one finish per challenge (also when finishes race),
// sign-in with the counter rule, the settings that switch passkeys off, the
// begin refusals, and the reset of the passkey set-up by PIN action token or
// password.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>
#include <thread>

#include "identity/auth_endpoints_fixture.hpp"
#include "identity/sessions/email_otp_fixture.hpp"
#include "identity/passkeys/auth_webauthn.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "identity/passkeys/webauthn/credential.hpp"
#include "kernel/base64.hpp"
#include "support/soft_authenticator.hpp"

namespace {

using namespace std::chrono_literals;
using authhttp::ExpectError;
using authhttp::Headers;
using webauthntest::Bytes;
using webauthntest::Faults;
using webauthntest::Format;
using webauthntest::SoftAuthenticator;
namespace bj = boost::json;

// The service and the software authenticators must be given the same id, since the authenticator
// data carries a hash of it; the "rp id hash" case spoils just that.
constexpr const char* kRPID = "localhost";
// The second of the two origins that Start() allows, so each passing ceremony also shows that the
// list is searched beyond its first entry.
constexpr const char* kOrigin = "http://localhost:5173";
constexpr const char* kPIN = "246810";
constexpr const char* kPassword = "account password";

// Builds the JSON:API envelope: type "t" with the attribute a = 1 gives
// {"data":{"type":"t","attributes":{"a":1}}}.
std::string Body(std::string_view type, bj::object attributes) {
  return bj::serialize(bj::value{{"data", {{"type", type}, {"attributes", std::move(attributes)}}}});
}

// Text that does not decode is recorded as a failure and gives empty bytes, so the caller carries
// on to its own checks. A value that is not a string makes as_string() throw.
Bytes URLBytes(const bj::value& v) {
  auto b = kernel::base64::DecodeURL(v.as_string());
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// The opposite direction, for the ids a test expects in the options.
std::string URL(std::span<const std::uint8_t> b) { return kernel::base64::EncodeURL(b); }

// The first step's answer as the page would use it.
struct Ceremony {
  // Goes back with the finish request; the server finds the state of the ceremony through it.
  std::string token;
  // The raw bytes, decoded from the base64url text in the options, as the authenticator takes
  // them.
  Bytes challenge;
  bj::object public_key;
};

// Gives each ceremony step a helper over HTTP. A test calls Start(), gets a signed-in user from
// Pilot(), turns a begin reply into a Ceremony with Options() and sends back what a
// SoftAuthenticator makes of the challenge. The step helpers return the bare reply, so they serve
// for refusals as well as for successes.
class WebAuthnEndpointsTest : public authhttp::AuthEndpointsTest {
 protected:
  void TearDown() override {
    // Null if the test ended before Start(). The audit service is stopped while the rest of the
    // fixture still stands.
    if (audit_) audit_->Stop();
    AuthEndpointsTest::TearDown();
  }

  // adjust runs after the working settings are in place, so a test can spoil a single one, as the
  // tests with a blank id or blank origins do. By default it is an empty function, which must not
  // be called, hence the check.
  void Start(const std::function<void(kernel::config::AuthConfig&)>& adjust = {}) {
    auto cfg = testauth::TestAuthConfig();
    cfg.WebAuthnRPID = kRPID;
    cfg.WebAuthnRPOrigins = {"http://localhost:3000", kOrigin};
    if (adjust) adjust(cfg);
    // With a single worker the entries are written one after another, which matters to the test
    // that reads them by position.
    audit_ = core::audit::NewAuditLogService(audit_rows_, {.queue_size = 0, .workers = 1});
    svc_ = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                    {.Config = std::move(cfg), .Audit = audit_, .DisableLegacyNoopEmailQueue = true});
    // The lambda holds its own share of the clock, so the clock lives as long as the service may
    // ask it. Tests move time with clock_->Advance() instead of sleeping.
    svc_->SetClock([c = clock_] { return c->Now(); });
    Serve(svc_);
  }

  testauth::SignedIn Pilot(const std::string& email = "pilot@example.org") { return accounts_->SignIn(email, {}); }

  // The body has no attributes at all, which this route accepts; whose passkey it will be comes
  // from the cookie.
  testhttp::Reply RegisterBegin(const testauth::SignedIn& s) {
    return Call("POST", "/webauthn/register/begin", {s.CookieHeader()},
                R"({"data":{"type":"auth_webauthn_register_begin"}})");
  }
  Ceremony BeginRegistration(const testauth::SignedIn& s) { return Options(RegisterBegin(s)); }
  // The credential arrives as JSON text and is parsed so that it goes into the body as a nested
  // value, not as a quoted string. Since bj::parse throws on malformed text, even the bad payloads
  // in the tests have to be well-formed JSON.
  testhttp::Reply RegisterFinish(const testauth::SignedIn& s, std::string_view token, std::string_view credential,
                                 std::string_view name = "Laptop") {
    return Call("POST", "/webauthn/register/finish", {s.CookieHeader()},
                Body("auth_webauthn_register_finish",
                     {{"challenge_token", token}, {"credential", bj::parse(credential)}, {"name", name}}));
  }
  // A complete registration of the authenticator's credential.
  void Register(const testauth::SignedIn& s, SoftAuthenticator& authenticator) {
    auto c = BeginRegistration(s);
    auto r = RegisterFinish(s, c.token, authenticator.Register(c.challenge));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  testhttp::Reply LoginBegin(std::string_view email) {
    return Call("POST", "/webauthn/login/begin", {}, Body("auth_webauthn_login_begin", {{"email", email}}));
  }
  // No cookie goes along: the token and the assertion are all that tell the server who signs in.
  testhttp::Reply LoginFinish(std::string_view token, std::string_view credential) {
    return Call(
        "POST", "/webauthn/login/finish", {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}},
        Body("auth_webauthn_login_finish", {{"challenge_token", token}, {"credential", bj::parse(credential)}}));
  }
  // Begins its own ceremony on each call, so it can be repeated. The user handle is the account's
  // id in raw bytes, the same value that the registration options carry as user.id.
  testhttp::Reply SignIn(const testauth::SignedIn& s, SoftAuthenticator& authenticator, const Faults& faults = {}) {
    auto c = Options(LoginBegin(s.user.email));
    return LoginFinish(c.token, authenticator.Assert(c.challenge, s.user.id.Data(), faults));
  }

  // An empty pin_token sends no header at all, which is how the tests ask for a reset without a
  // PIN action token.
  testhttp::Reply Reset(const testauth::SignedIn& s, bj::object attributes, std::string_view pin_token = {}) {
    Headers headers{s.CookieHeader()};
    if (!pin_token.empty()) headers.emplace_back(std::string(identity::kPINVerificationTokenHeader), pin_token);
    return Call("POST", "/webauthn/reset-setup", headers, Body("auth_webauthn_reset_setup", std::move(attributes)));
  }
  // A PIN action token for the action, after setting the user's PIN.
  std::string PINToken(const testauth::SignedIn& s, std::string_view action) {
    // The reply is left unchecked because a test may call this more than once for the same user;
    // what counts is that the verify below accepts the PIN.
    Call("POST", "/pin/setup", {s.CookieHeader()}, Body("auth_pin_setup", {{"pin", kPIN}, {"confirm_pin", kPIN}}));
    auto r =
        Call("POST", "/pin/verify", {s.CookieHeader()}, Body("auth_pin_verify", {{"pin", kPIN}, {"action", action}}));
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed verify gives an empty token, which Reset() then treats as no token.
    return r.status == 200 ? std::string(Attributes(r).at("action_token").as_string()) : "";
  }

  // Returns an empty Ceremony when begin failed. ASSERT_EQ cannot be used in a function with a
  // return value, so the failure is recorded and the caller goes on with empty fields.
  static Ceremony Options(const testhttp::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    auto a = Attributes(r);
    Ceremony c{.token = std::string(a.at("challenge_token").as_string()),
               .challenge = URLBytes(a.at("public_key").at("challenge")),
               .public_key = a.at("public_key").as_object()};
    return c;
  }

  struct StoredPasskey {
    std::string name;
    Bytes credential_id;
    std::string json;
    // True once last_used_at holds a value, which a successful sign-in sets.
    bool used = false;
  };
  // The id settles the order of rows with the same creation time, so a test that reads at(0) gets
  // a stable answer.
  std::vector<StoredPasskey> Passkeys(const kernel::Id& user_id) {
    auto rows = pool_->Query(ctx_,
                             "SELECT `name`, `credential_id`, `credential_json`, `last_used_at` FROM "
                             "`user_webauthn_credentials` WHERE `user_id` = ? ORDER BY `created_at`, `id`",
                             {user_id});
    EXPECT_TRUE(rows.has_value());
    std::vector<StoredPasskey> out;
    // A failed query is recorded above and then read as no rows. The conditional yields a
    // temporary vector in either case, which the range-based for keeps alive for the whole loop.
    for (const auto& row : rows ? *rows : std::vector<core::db::Row>{}) {
      // The column holds raw bytes and is read as a string; copying by iterators keeps zero bytes
      // inside the id.
      const auto id = row.Get<std::string>(1);
      out.push_back({row.Get<std::string>(0), Bytes(id.begin(), id.end()), row.Get<std::string>(2), !row.IsNull(3)});
    }
    return out;
  }
  // Counts the passkeys of all users, unlike the overload above.
  std::int64_t Passkeys() { return Count("SELECT COUNT(*) FROM `user_webauthn_credentials`"); }
  // Counts ceremonies begun but not used up, whoever began them. Zero after a refusal shows that
  // the attempt took its state with it.
  std::int64_t CeremonyStates() {
    return Count("SELECT COUNT(*) FROM `auth_runtime_tokens` WHERE `store_key` LIKE 'auth:webauthn:challenge:%'");
  }

  // The messages of the audit entries with the action, in order, once n of
  // them arrived (or 5 s passed).
  std::vector<std::string> Audit(std::string_view action, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<std::string> out;
      // Asks for no minimum, since entries of other actions may be among them; the whole list is
      // filtered afresh in each round.
      for (const auto& r : audit_rows_->WaitFor(0)) {
        if (r.action == action) out.push_back(r.message);
      }
      // A list that is still too short at the deadline is returned as it is, so the caller's
      // comparison shows what is missing. One longer than n is not cut, so surplus entries fail an
      // exact comparison.
      if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Gives whole entries of every action, for tests that check the actor or the order across
  // actions.
  std::vector<core::audit::AuditLog> AuditRows(std::size_t wait_for) { return audit_rows_->WaitFor(wait_for); }

  // Every ceremony step answers 400 before it reads or writes anything.
  void ExpectEveryCeremonyNotConfigured() {
    auto s = Pilot();
    const auto not_configured = [](const testhttp::Reply& r) {
      ExpectError(r, 400, "INVALID_REQUEST", "WebAuthn not configured", "webauthn is not configured");
    };
    // As long as a real token, which has 43 characters, so its length cannot be what gets the
    // request refused.
    const std::string token(43, 'a');
    not_configured(RegisterBegin(s));
    not_configured(RegisterFinish(s, token, authenticator_.Register(SoftAuthenticator::RandomBytes(32))));
    not_configured(LoginBegin(s.user.email));
    not_configured(LoginBegin("nobody@example.org"));  // the account is not looked up
    not_configured(LoginFinish(token, authenticator_.Assert(SoftAuthenticator::RandomBytes(32), s.user.id.Data())));
    // Neither a ceremony state, a passkey nor an audit entry may come from the five refused
    // requests.
    EXPECT_EQ(CeremonyStates(), 0);
    EXPECT_EQ(Passkeys(), 0);
    EXPECT_TRUE(AuditRows(0).empty());
  }

  std::shared_ptr<authtest::TestClock> clock_ = std::make_shared<authtest::TestClock>();
  std::shared_ptr<authtest::RecordingAudit> audit_rows_ = std::make_shared<authtest::RecordingAudit>();
  std::shared_ptr<core::audit::AuditLogService> audit_;
  std::shared_ptr<identity::AuthService> svc_;
  // The authenticator that most tests register for the pilot. Tests that need another key make
  // their own, because one credential cannot be registered to two accounts.
  SoftAuthenticator authenticator_{webauthntest::Algorithm::ES256, kRPID, kOrigin};
};

// Follows one passkey from the begin options through the stored row into the next exclusion list,
// and then tries to register it a second time.
TEST_F(WebAuthnEndpointsTest, RegistersAPasskeyAndListsItInTheNextExclusionList) {
  Start();
  auto s = Pilot();
  auto begin = RegisterBegin(s);
  ASSERT_EQ(begin.status, 200) << begin.body;
  auto doc = bj::parse(begin.body).at("data").as_object();
  EXPECT_EQ(doc.at("type").as_string(), "auth_webauthn_register_options");
  EXPECT_FALSE(doc.contains("id"));
  auto attrs = doc.at("attributes").as_object();
  // 300000 ms are 5 minutes, the same span as the timeout in the browser's options below. The
  // expiry test steps one second past it.
  EXPECT_EQ(attrs.at("challenge_ttl_ms").as_int64(), 300000);
  const std::string token(attrs.at("challenge_token").as_string());
  EXPECT_EQ(token.size(), 43u);
  const auto& pk = attrs.at("public_key").as_object();
  EXPECT_EQ(pk.at("rp"), (bj::value{{"name", "Oskren"}, {"id", "localhost"}}));
  // The user id is the account's id in base64url. The authenticator returns it as the user handle
  // when it signs in.
  EXPECT_EQ(pk.at("user"),
            (bj::value{{"name", "pilot@example.org"}, {"displayName", "First Last"}, {"id", URL(s.user.id.Data())}}));
  EXPECT_EQ(URLBytes(pk.at("challenge")).size(), 32u);
  EXPECT_EQ(pk.at("timeout").as_int64(), 300000);
  EXPECT_EQ(pk.at("attestation").as_string(), "none");
  EXPECT_EQ(pk.at("authenticatorSelection"),
            (bj::value{{"requireResidentKey", false}, {"residentKey", "preferred"}, {"userVerification", "required"}}));
  // With no passkey yet, the key is left out instead of holding an empty list.
  EXPECT_FALSE(pk.contains("excludeCredentials"));

  // The state lies under the token's hash, never under the token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `auth_runtime_tokens` WHERE `store_key` = ?",
                  {identity::HashedTokenKey(identity::kWebAuthnChallengeKeyPrefix, token)}),
            1);
  // The wildcards on both sides also catch a key with the plain token behind a prefix. An
  // underscore in the token matches any character in LIKE, which can only make this search find
  // more.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `auth_runtime_tokens` WHERE `store_key` LIKE ?", {"%" + token + "%"}), 0);

  // The blanks around the label are there to be trimmed: the row must say "Flight bag".
  auto finish = RegisterFinish(s, token, authenticator_.Register(URLBytes(pk.at("challenge"))), "  Flight bag  ");
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(bj::parse(finish.body).at("data").at("type").as_string(), "auth_webauthn_register");
  EXPECT_EQ(Attributes(finish).at("registered"), true);
  EXPECT_EQ(CeremonyStates(), 0);

  auto stored = Passkeys(s.user.id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Flight bag");
  EXPECT_EQ(stored[0].credential_id, authenticator_.credential_id());
  EXPECT_FALSE(stored[0].used);
  auto json = bj::parse(stored[0].json).as_object();
  // Boost.JSON keeps the members in the order of the text, so this fails for a renamed, missing,
  // added or moved key in the stored record.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "publicKey", "attestationType", "transport", "flags", "authenticator",
                                            "attestation"}));
  // The record holds the id in standard base64, while the options for the browser use base64url.
  // The two differ in the characters for 62 and 63, so one cannot be read as the other in general.
  EXPECT_EQ(json.at("id").as_string(), kernel::base64::EncodeStd(authenticator_.credential_id()));
  EXPECT_EQ(json.at("flags").at("userVerified"), true);
  // Reads the record with the service's own decoder. The public key must come back byte for byte,
  // as later assertions are verified with it.
  auto decoded = identity::webauthn::DecodeCredential(stored[0].json);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->public_key, authenticator_.CosePublicKey());

  auto again = BeginRegistration(s);
  // The outer braces make a JSON array around the one object, which is the form of
  // excludeCredentials.
  EXPECT_EQ(again.public_key.at("excludeCredentials"),
            (bj::value{bj::object{{"type", "public-key"},
                                  {"id", URL(authenticator_.credential_id())},
                                  {"transports", bj::array{"usb", "nfc"}}}}));
  // The same authenticator again: already there, nothing stored or audited.
  ExpectError(RegisterFinish(s, again.token, authenticator_.Register(again.challenge)), 409, "BUSINESS_RULE_FAILED",
              "Credential already exists", "credential has already been registered");
  EXPECT_EQ(Passkeys(), 1);

  auto me = Call("GET", "/me", {s.AccessCookieHeader()});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Attributes(me).at("webauthn_configured"), true);

  EXPECT_EQ(Audit("auth.webauthn.register.begin", 2),
            (std::vector<std::string>{"challenge_issued", "challenge_issued"}));
  EXPECT_EQ(Audit("auth.webauthn.register.finish", 1), (std::vector<std::string>{"credential_registered"}));
  // Two begins and one finish make the three entries waited for; the refused repeat adds none.
  for (const auto& row : AuditRows(3)) {
    EXPECT_EQ(row.actor_user_id, s.user.id);
    EXPECT_EQ(row.layer, "service");
  }
}

// Each case starts a registration of its own and spoils one thing, so the refusal can only come
// from that fault. A faultless response to the same token then shows that the challenge is gone.
TEST_F(WebAuthnEndpointsTest, EveryAuthenticatorFaultIsRefusedAndUsesUpTheChallenge) {
  Start();
  auto s = Pilot();
  struct Case {
    const char* name;
    Faults faults;
    // The signature case needs Packed, because an attestation of format "none" carries no
    // signature that could be wrong.
    Format format = Format::None;
  };
  const Case refused[] = {
      {"origin", {.wrong_origin = true}},
      {"type", {.wrong_type = true}},
      {"challenge", {.wrong_challenge = true}},
      {"rp id hash", {.wrong_rp_id_hash = true}},
      {"no user presence", {.clear_up = true}},
      {"no user verification", {.clear_uv = true}},
      {"attestation signature", {.bad_signature = true}, Format::Packed},
      {"truncated authenticator data", {.truncated = true}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto ceremony = BeginRegistration(s);
    // Every fault gets the same status and text; the reply does not say which check failed.
    ExpectError(RegisterFinish(s, ceremony.token, authenticator_.Register(ceremony.challenge, c.format, c.faults)), 401,
                "USER_UNAUTHORIZED", "Verification failed", "unable to verify webauthn credential");
    // The token went with the refused attempt.
    ExpectError(RegisterFinish(s, ceremony.token, authenticator_.Register(ceremony.challenge)), 401, "TOKEN_INVALID",
                "Invalid challenge", "challenge token is invalid or expired");
  }

  // Well-formed JSON that is no registration response, and a sign-in
  // assertion in its place.
  Bytes handle(s.user.id.Data().begin(), s.user.id.Data().end());
  // All four are well-formed JSON, so they get through RegisterFinish() and meet the service's own
  // check. The assertion looks most like a registration, but it has a signature where the
  // attestation object should be.
  for (std::string payload : {std::string("{}"), std::string("[1,2]"), std::string(R"("text")"),
                              authenticator_.Assert(SoftAuthenticator::RandomBytes(32), handle)}) {
    SCOPED_TRACE(payload);
    auto ceremony = BeginRegistration(s);
    ExpectError(RegisterFinish(s, ceremony.token, payload), 422, "VALIDATION_ERROR", "Validation error",
                "credential payload is invalid", "/data/attributes/credential");
    // Unreadable payloads also cost the token, so the user has to begin again after them.
    ExpectError(RegisterFinish(s, ceremony.token, authenticator_.Register(ceremony.challenge)), 401, "TOKEN_INVALID",
                "Invalid challenge", "challenge token is invalid or expired");
  }
  EXPECT_EQ(Passkeys(), 0);
  EXPECT_EQ(CeremonyStates(), 0);

  // Each case sends two finishes, the bad one and the retry: 8 faults and 4 payloads make 2 * 12 =
  // 24 entries, split below into 8 failed verifications, 4 invalid payloads and 12 spent
  // challenges.
  auto finish = Audit("auth.webauthn.register.finish", 2 * (std::size(refused) + 4));
  ASSERT_EQ(finish.size(), 2 * (std::size(refused) + 4));
  EXPECT_EQ(std::count(finish.begin(), finish.end(), "verification_failed"), std::ssize(refused));
  EXPECT_EQ(std::count(finish.begin(), finish.end(), "invalid_payload"), 4);
  EXPECT_EQ(std::count(finish.begin(), finish.end(), "invalid_challenge"), std::ssize(refused) + 4);
}

// Shows the order of the checks: one token outlives a body without a credential and one with too
// long a label, and still completes a registration afterwards. A credential of the wrong shape, by
// contrast, uses the token up.
TEST_F(WebAuthnEndpointsTest, RequestBodiesAreCheckedBeforeTheCeremony) {
  Start();
  auto s = Pilot();
  // Registration begin reads data.type alone, and needs no attributes.
  auto wrong_type =
      Call("POST", "/webauthn/register/begin", {s.CookieHeader()}, R"({"data":{"type":"auth_webauthn_login_begin"}})");
  EXPECT_EQ(wrong_type.status, 422) << wrong_type.body;
  EXPECT_EQ(FirstError(wrong_type).at("title").as_string(), "Validation error");
  // Text that is no JSON gets 400, while readable JSON with the wrong type gets 422.
  EXPECT_EQ(Call("POST", "/webauthn/register/begin", {s.CookieHeader()}, "not json").status, 400);
  EXPECT_EQ(CeremonyStates(), 0);

  auto ceremony = BeginRegistration(s);
  auto missing = Call("POST", "/webauthn/register/finish", {s.CookieHeader()},
                      Body("auth_webauthn_register_finish", {{"challenge_token", ceremony.token}}));
  ExpectError(missing, 422, "VALIDATION_ERROR", "Validation error", "credential is required",
              "/data/attributes/credential");
  // A label of 101 characters is refused before the ceremony is touched.
  ExpectError(RegisterFinish(s, ceremony.token, authenticator_.Register(ceremony.challenge), std::string(101, 'x')),
              422, "VALIDATION_ERROR", "Validation error", "name is max", "/data/attributes/name");
  EXPECT_EQ(Passkeys(), 0);
  // 100 characters are the longest label the request may carry; the 101 above were one too many.
  const std::string hundred(100, 'x');
  ASSERT_EQ(RegisterFinish(s, ceremony.token, authenticator_.Register(ceremony.challenge), hundred).status, 200);
  EXPECT_EQ(Passkeys(s.user.id).at(0).name, hundred);

  auto bad_email = LoginBegin("not an address");
  EXPECT_EQ(bad_email.status, 422) << bad_email.body;
  auto bad_method = Reset(s, {{"method", "sms"}});
  EXPECT_EQ(bad_method.status, 422) << bad_method.body;
  // The passkey registered a moment ago is still there after the refused reset.
  EXPECT_EQ(Passkeys(), 1);

  // The signed-in routes need the access cookie.
  for (const char* path : {"/webauthn/register/begin", "/webauthn/register/finish", "/webauthn/reset-setup"}) {
    // The type is wrong too, yet the answer is 401 and not 422: the session is checked before the
    // body.
    EXPECT_EQ(Call("POST", path, {}, R"({"data":{"type":"x"}})").status, 401) << path;
  }
}

// Calls the service directly, because the route refuses a label of 101 characters before the
// service would see it.
TEST_F(WebAuthnEndpointsTest, TheServiceCutsALabelToItsFirstHundredCharacters) {
  Start();
  auto s = Pilot();
  auto begin = svc_->BeginWebAuthnRegistration(ctx_, s.user.id);
  ASSERT_TRUE(begin.has_value()) << begin.error().Message();
  // One blank and 101 two-byte characters. Trimming comes before cutting, and the cut counts
  // characters: 100 of them remain, or 200 bytes. A cut that counted the blank would leave 99, and
  // one at 100 bytes would leave 50.
  std::string long_name = " ";
  for (int i = 0; i < 101; ++i) long_name += "\xC3\xA9";  // é, two bytes each
  auto done =
      svc_->FinishWebAuthnRegistration(ctx_, s.user.id, begin->challenge_token,
                                       authenticator_.Register(URLBytes(begin->public_key.at("challenge"))), long_name);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  std::string want;
  for (int i = 0; i < 100; ++i) want += "\xC3\xA9";
  EXPECT_EQ(Passkeys(s.user.id).at(0).name, want);
}

TEST_F(WebAuthnEndpointsTest, AChallengeServesOneFinishEvenWhenFinishesRace) {
  Start();
  auto s = Pilot();
  auto ceremony = BeginRegistration(s);
  // Kept and sent twice unchanged, so the second refusal can only come from the spent token.
  const std::string response = authenticator_.Register(ceremony.challenge);
  ASSERT_EQ(RegisterFinish(s, ceremony.token, response).status, 200);
  ExpectError(RegisterFinish(s, ceremony.token, response), 401, "TOKEN_INVALID", "Invalid challenge",
              "challenge token is invalid or expired");

  // A second user's passkey, finished by eight requests at once.
  auto other = Pilot("medic@example.org");
  // The first authenticator's credential already belongs to the pilot, so the second user needs
  // another one.
  SoftAuthenticator second(webauthntest::Algorithm::ES256, kRPID, kOrigin);
  auto raced = BeginRegistration(other);
  const std::string raced_response = second.Register(raced.challenge);
  // Sized before the threads start and not resized while they run, so each thread can write its
  // own element without a lock.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // i is copied because the loop goes on changing it. The rest may be taken by reference, as all
    // threads are joined before those variables go.
    threads.emplace_back([&, i] { statuses[i] = RegisterFinish(other, raced.token, raced_response).status; });
  }
  for (auto& t : threads) t.join();
  // 1 + 7 accounts for all eight requests, so none may end in another status. This holds only if
  // looking up the state and removing it are one step; otherwise two requests could both find it.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 7);
  EXPECT_EQ(Passkeys(other.user.id).size(), 1u);
}

// Swaps tokens between two users and then between the two ceremonies. Each wrong use is refused
// with the same reply as a spent token, and the rightful use that follows fails as well.
TEST_F(WebAuthnEndpointsTest, AChallengeBelongsToItsUserAndItsCeremony) {
  Start();
  auto pilot = Pilot();
  auto medic = Pilot("medic@example.org");
  SoftAuthenticator medics(webauthntest::Algorithm::ES256, kRPID, kOrigin);

  // The medic finishes the pilot's registration: refused, and the pilot
  // cannot use the token afterwards either.
  auto pilots = BeginRegistration(pilot);
  ExpectError(RegisterFinish(medic, pilots.token, medics.Register(pilots.challenge)), 401, "TOKEN_INVALID",
              "Invalid challenge", "challenge token is invalid or expired");
  ExpectError(RegisterFinish(pilot, pilots.token, authenticator_.Register(pilots.challenge)), 401, "TOKEN_INVALID",
              "Invalid challenge", "challenge token is invalid or expired");
  // Entry 0 is the pilot's begin, 1 the medic's attempt and 2 the pilot's own. Both refusals read
  // alike to the client; only the audit entries tell a user mismatch from a missing state.
  auto rows = AuditRows(3);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[1].action, "auth.webauthn.register.finish");
  EXPECT_EQ(rows[1].message, "challenge_user_mismatch");
  EXPECT_EQ(rows[1].actor_user_id, medic.user.id);
  EXPECT_FALSE(rows[1].success);
  EXPECT_EQ(rows[2].message, "invalid_challenge");

  // A registration token at the sign-in finish, and a sign-in token at the
  // registration finish: refused, and gone for their own ceremony too.
  Register(pilot, authenticator_);
  // The pilot has a registered passkey by now, so the assertion below comes from a known
  // credential over the right challenge, and only the ceremony of the token is wrong.
  auto registration = BeginRegistration(pilot);
  ExpectError(LoginFinish(registration.token, authenticator_.Assert(registration.challenge, pilot.user.id.Data())), 401,
              "TOKEN_INVALID", "Invalid challenge", "challenge token is invalid or expired");
  // The medic's authenticator answers here because its credential is not registered yet, which
  // rules out "already registered" as the reason for a refusal.
  ExpectError(RegisterFinish(pilot, registration.token, medics.Register(registration.challenge)), 401, "TOKEN_INVALID",
              "Invalid challenge", "challenge token is invalid or expired");
  auto login = Options(LoginBegin(pilot.user.email));
  ExpectError(RegisterFinish(pilot, login.token, medics.Register(login.challenge)), 401, "TOKEN_INVALID",
              "Invalid challenge", "challenge token is invalid or expired");
  ExpectError(LoginFinish(login.token, authenticator_.Assert(login.challenge, pilot.user.id.Data())), 401,
              "TOKEN_INVALID", "Invalid challenge", "challenge token is invalid or expired");
  // The one passkey is from Register() above; none of the swapped attempts stored another.
  EXPECT_EQ(Passkeys(), 1);
  EXPECT_EQ(CeremonyStates(), 0);
}

TEST_F(WebAuthnEndpointsTest, AStateWhoseExpiryPassedIsRefused) {
  Start();
  auto s = Pilot();
  auto ceremony = BeginRegistration(s);
  // 301 s against a lifetime of 300 s. Only the service's clock moves, so the test does not have
  // to wait.
  clock_->Advance(5min + 1s);
  ExpectError(RegisterFinish(s, ceremony.token, authenticator_.Register(ceremony.challenge)), 401, "TOKEN_INVALID",
              "Invalid challenge", "challenge token is invalid or expired");
  EXPECT_EQ(Passkeys(), 0);
}

TEST_F(WebAuthnEndpointsTest, SignsInWithAPasskeyAsAPasswordSignInWould) {
  Start();
  auto s = Pilot();
  // Set before registration, so the record starts from 5 and the first assertion reports 6, the
  // count checked below.
  authenticator_.SetCounter(5);
  Register(s, authenticator_);

  // The address is found whatever its letter case (and, past the request
  // check, its surrounding blanks).
  auto blanks = svc_->BeginWebAuthnLogin(ctx_, "  PILOT@Example.org ");
  ASSERT_TRUE(blanks.has_value()) << blanks.error().Message();
  auto begin = LoginBegin("PILOT@Example.org");
  ASSERT_EQ(begin.status, 200) << begin.body;
  EXPECT_EQ(bj::parse(begin.body).at("data").at("type").as_string(), "auth_webauthn_login_options");
  auto ceremony = Options(begin);
  EXPECT_EQ(ceremony.token.size(), 43u);
  EXPECT_EQ(Attributes(begin).at("challenge_ttl_ms").as_int64(), 300000);
  EXPECT_EQ(ceremony.public_key.at("rpId").as_string(), "localhost");
  EXPECT_EQ(ceremony.public_key.at("timeout").as_int64(), 300000);
  EXPECT_EQ(ceremony.public_key.at("userVerification").as_string(), "required");
  EXPECT_EQ(ceremony.public_key.at("allowCredentials"),
            (bj::value{bj::object{{"type", "public-key"},
                                  {"id", URL(authenticator_.credential_id())},
                                  {"transports", bj::array{"usb", "nfc"}}}}));

  // No second factor, although the e-mailed code is on by default.
  auto finish = LoginFinish(ceremony.token, authenticator_.Assert(ceremony.challenge, s.user.id.Data()));
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(bj::parse(finish.body).at("data").at("type").as_string(), "auth_tokens");
  // The whole object is compared, so the body holds the two lifetimes in seconds and nothing else:
  // 10 minutes and 24 hours. The tokens themselves travel in the cookies read below.
  EXPECT_EQ(Attributes(finish), (bj::object{{"access_expires_in", 600}, {"refresh_expires_in", 86400}}));
  const std::string access = CookieValue(finish, testauth::kAccessCookie);
  ASSERT_NE(access, "<none>");
  EXPECT_NE(CookieValue(finish, testauth::kRefreshCookie), "<none>");
  // Sent with the new cookie alone, so a 200 shows that the passkey sign-in's own token works, not
  // the one Pilot() began with.
  auto me = Call("GET", "/me", {{"Cookie", std::string(testauth::kAccessCookie) + "=" + access}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Attributes(me).at("email").as_string(), "pilot@example.org");

  auto stored = Passkeys(s.user.id).at(0);
  EXPECT_TRUE(stored.used);
  auto json = bj::parse(stored.json);
  // to_number converts whichever integer kind the JSON value has, where as_int64() would insist on
  // one.
  EXPECT_EQ(json.at("authenticator").at("signCount").to_number<std::int64_t>(), 6);
  EXPECT_EQ(json.at("authenticator").at("cloneWarning"), false);

  // A counter below the stored one still signs in, and marks the clone.
  auto lower = SignIn(s, authenticator_, {.lower_counter = true});
  EXPECT_EQ(lower.status, 200) << lower.body;
  json = bj::parse(Passkeys(s.user.id).at(0).json);
  // The count stays at 6 instead of following the lower one down, so later assertions are still
  // measured against the highest value seen. A counter that goes back can mean that two copies of
  // the key exist, hence the warning.
  EXPECT_EQ(json.at("authenticator").at("signCount").to_number<std::int64_t>(), 6);
  EXPECT_EQ(json.at("authenticator").at("cloneWarning"), true);

  // Three begins: the direct call with blanks, which is not finished, the request after it, and
  // the one inside SignIn().
  EXPECT_EQ(Audit("auth.webauthn.login.begin", 3),
            (std::vector<std::string>{"challenge_issued", "challenge_issued", "challenge_issued"}));
  EXPECT_EQ(Audit("auth.webauthn.login.finish", 2), (std::vector<std::string>{"login_success", "login_success"}));
}

// The sign-in side of the fault test: a fresh challenge for each fault, then a good assertion to
// show that the token is spent.
TEST_F(WebAuthnEndpointsTest, AssertionsThatDoNotVerifyAreRefusedAndUseUpTheChallenge) {
  Start();
  auto s = Pilot();
  Register(s, authenticator_);
  const std::pair<const char*, Faults> refused[] = {
      {"unknown credential", {.unknown_credential = true}},
      {"other user handle", {.other_user_handle = true}},
      {"signature", {.bad_signature = true}},
      {"origin", {.wrong_origin = true}},
      {"no user verification", {.clear_uv = true}},
      {"challenge", {.wrong_challenge = true}},
  };
  for (const auto& [name, faults] : refused) {
    SCOPED_TRACE(name);
    auto c = Options(LoginBegin(s.user.email));
    // An unknown credential, a foreign user handle and a bad signature all read the same to the
    // client.
    ExpectError(LoginFinish(c.token, authenticator_.Assert(c.challenge, s.user.id.Data(), faults)), 401,
                "USER_UNAUTHORIZED", "Unauthorized", "invalid webauthn assertion");
    ExpectError(LoginFinish(c.token, authenticator_.Assert(c.challenge, s.user.id.Data())), 401, "TOKEN_INVALID",
                "Invalid challenge", "challenge token is invalid or expired");
  }
  SoftAuthenticator other(webauthntest::Algorithm::ES256, kRPID, kOrigin);
  // An empty object, and a registration response where an assertion belongs. The second comes from
  // another authenticator, but its form is refused before that could matter.
  for (std::string payload : {std::string("{}"), other.Register(SoftAuthenticator::RandomBytes(32))}) {
    auto c = Options(LoginBegin(s.user.email));
    ExpectError(LoginFinish(c.token, payload), 422, "VALIDATION_ERROR", "Validation error",
                "credential payload is invalid", "/data/attributes/credential");
  }
  // There is no retry for the two payloads above, so this is what shows that they used up their
  // states too.
  EXPECT_EQ(CeremonyStates(), 0);
  // A refused assertion must not count as a use of the passkey.
  EXPECT_FALSE(Passkeys(s.user.id).at(0).used);

  // 6 faults with two finishes each and 2 payloads with one make 2 * 6 + 2 = 14 entries: 6 failed
  // verifications, 2 invalid payloads and 6 spent challenges.
  auto finish = Audit("auth.webauthn.login.finish", 2 * std::size(refused) + 2);
  EXPECT_EQ(std::count(finish.begin(), finish.end(), "verification_failed"), std::ssize(refused));
  EXPECT_EQ(std::count(finish.begin(), finish.end(), "invalid_payload"), 2);
  EXPECT_EQ(std::count(finish.begin(), finish.end(), "invalid_challenge"), std::ssize(refused));
  for (const auto& row : AuditRows(0)) {
    if (row.message == "invalid_challenge" && row.action == "auth.webauthn.login.finish") {
      // At sign-in only the stored state ties a token to an account, so once it is gone the entry
      // has no user to name. A registration finish still knows its user from the session.
      EXPECT_TRUE(row.actor_user_id.Empty());
    }
  }
}

// Takes one account through the states in which a sign-in cannot begin, changing the users row
// directly between the requests.
TEST_F(WebAuthnEndpointsTest, SignInBeginTellsWhyItCannotBegin) {
  Start();
  ExpectError(LoginBegin("nobody@example.org"), 401, "USER_UNAUTHORIZED", "Unauthorized", "invalid credentials");
  auto s = Pilot();
  // The account exists but has no passkey, which is answered with 409 and not like an unknown
  // address.
  ExpectError(LoginBegin(s.user.email), 409, "BUSINESS_RULE_FAILED", "No WebAuthn credential",
              "webauthn credential is not configured for this account");
  Register(s, authenticator_);
  ASSERT_EQ(LoginBegin(s.user.email).status, 200);

  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET email_verified_at = NULL WHERE id = ?", {s.user.id}).has_value());
  ExpectError(LoginBegin(s.user.email), 401, "USER_UNAUTHORIZED", "Unauthorized", "email not verified");
  // The address is still unverified at this point, yet the answer changes back to "invalid
  // credentials": the active flag is looked at before the verification.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET is_active = 0 WHERE id = ?", {s.user.id}).has_value());
  ExpectError(LoginBegin(s.user.email), 401, "USER_UNAUTHORIZED", "Unauthorized", "invalid credentials");

  // A begun sign-in does not finish for an account deactivated meanwhile.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET is_active = 1, email_verified_at = NOW() WHERE id = ?", {s.user.id})
                  .has_value());
  // Both columns were restored, so this begin succeeds. The assertion sent below is faultless,
  // which leaves the deactivation as the only reason for its refusal.
  auto c = Options(LoginBegin(s.user.email));
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET is_active = 0 WHERE id = ?", {s.user.id}).has_value());
  ExpectError(LoginFinish(c.token, authenticator_.Assert(c.challenge, s.user.id.Data())), 401, "USER_UNAUTHORIZED",
              "Unauthorized", "invalid webauthn assertion");
}

// Both begins list the user's stored passkeys, one to exclude them and the other to allow them, so
// a record that cannot be read stops either.
TEST_F(WebAuthnEndpointsTest, AStoredPasskeyThatDoesNotDecodeFailsBothBegins) {
  Start();
  auto s = Pilot();
  Register(s, authenticator_);
  ASSERT_TRUE(pool_
                  ->Exec(ctx_, "UPDATE user_webauthn_credentials SET credential_json = 'not json' WHERE user_id = ?",
                         {s.user.id})
                  .has_value());
  auto registration = RegisterBegin(s);
  EXPECT_EQ(registration.status, 400) << registration.body;
  EXPECT_EQ(FirstError(registration).at("title").as_string(), "WebAuthn begin failed");
  auto login = LoginBegin(s.user.email);
  EXPECT_EQ(login.status, 400) << login.body;
  EXPECT_EQ(FirstError(login).at("title").as_string(), "WebAuthn begin failed");
  // The failure comes before a challenge is stored, and the state from Register() was used up by
  // its finish.
  EXPECT_EQ(CeremonyStates(), 0);
}

TEST_F(WebAuthnEndpointsTest, APasskeyOfAnotherAccountIsNotStoredTwice) {
  Start();
  auto pilot = Pilot();
  auto medic = Pilot("medic@example.org");
  Register(pilot, authenticator_);
  // The medic has no passkeys, so nothing in these options excludes the pilot's authenticator, and
  // the clash only shows at the finish.
  auto c = BeginRegistration(medic);
  auto r = RegisterFinish(medic, c.token, authenticator_.Register(c.challenge));
  // 400 here, where a user's own passkey registered again gives 409.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(FirstError(r).at("title").as_string(), "WebAuthn registration failed");
  EXPECT_TRUE(Passkeys(medic.user.id).empty());
  EXPECT_EQ(Passkeys(pilot.user.id).size(), 1u);
}

TEST_F(WebAuthnEndpointsTest, WithoutAnOriginEveryCeremonyAnswersNotConfigured) {
  // Split at the commas and trimmed, these entries leave no origin at all.
  Start([](auto& c) { c.WebAuthnRPOrigins = {" , ,", ""}; });
  ExpectEveryCeremonyNotConfigured();
}

TEST_F(WebAuthnEndpointsTest, WithoutAnIdEveryCeremonyAnswersNotConfigured) {
  // The id is blank after trimming, which counts as no id even though the origins are in order.
  Start([](auto& c) { c.WebAuthnRPID = "  "; });
  ExpectEveryCeremonyNotConfigured();
}

// Goes through both ways to prove the user, PIN first and password second, with the refusals of
// each ahead of its success, so that the passkeys are seen to survive every refused attempt.
TEST_F(WebAuthnEndpointsTest, TheResetDeletesEveryPasskeyAfterAPINActionTokenOrThePassword) {
  Start();
  auto s = Pilot();
  // Hashed by the service and written through the repository, so that the reset by password
  // further down has something to check against.
  auto hashed = svc_->hashPassword(kPassword);
  ASSERT_TRUE(hashed.has_value());
  ASSERT_TRUE(accounts_->Repo()->SetUserPassword(ctx_, s.user.id, hashed->hash, hashed->salt).has_value());
  Register(s, authenticator_);
  // A key of another algorithm, so the reset has to remove two different passkeys at once.
  SoftAuthenticator second(webauthntest::Algorithm::EdDSA, kRPID, kOrigin);
  Register(s, second);
  ASSERT_EQ(Passkeys(s.user.id).size(), 2u);

  const auto pin_required = [](const testhttp::Reply& r) {
    ExpectError(r, 401, "TOKEN_INVALID", "PIN verification required", "valid PIN action token is required",
                "/headers/X-PIN-Verification-Token");
  };
  pin_required(Reset(s, {{"method", "pin"}}));
  // A token for the TOTP reset does not reset passkeys.
  pin_required(Reset(s, {{"method", "pin"}}, PINToken(s, identity::kTOTPResetPINAction)));
  EXPECT_EQ(Passkeys(s.user.id).size(), 2u);

  const std::string token = PINToken(s, identity::kWebAuthnResetPINAction);
  // The password in the body is wrong on purpose: with the method "pin" only the token in the
  // header counts.
  auto reset = Reset(s, {{"method", "pin"}, {"password", "ignored"}}, token);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(bj::parse(reset.body).at("data").at("type").as_string(), "auth_webauthn_reset_setup");
  EXPECT_EQ(Attributes(reset).at("reset"), true);
  EXPECT_TRUE(Passkeys(s.user.id).empty());
  pin_required(Reset(s, {{"method", "pin"}}, token));  // used up
  EXPECT_EQ(Audit("auth.webauthn.reset_setup", 1), (std::vector<std::string>{"webauthn_credentials_deleted"}));

  ExpectError(LoginBegin(s.user.email), 409, "BUSINESS_RULE_FAILED", "No WebAuthn credential",
              "webauthn credential is not configured for this account");
  // With every passkey deleted the exclusion list is left out again, and the first authenticator
  // can be registered anew below.
  EXPECT_FALSE(BeginRegistration(s).public_key.contains("excludeCredentials"));

  Register(s, authenticator_);
  ExpectError(Reset(s, {{"method", "password"}}), 422, "VALIDATION_ERROR", "Validation error",
              "password is required when method is password", "/data/attributes/password");
  ExpectError(Reset(s, {{"method", "password"}, {"password", "wrong password"}}), 401, "USER_UNAUTHORIZED",
              "Unauthorized", "invalid authentication factor");
  // Neither the missing nor the wrong password removed the passkey.
  EXPECT_EQ(Passkeys(s.user.id).size(), 1u);
  auto by_password = Reset(s, {{"method", "password"}, {"password", kPassword}});
  ASSERT_EQ(by_password.status, 200) << by_password.body;
  EXPECT_TRUE(Passkeys(s.user.id).empty());
}

// ---- the records, without a database ----

TEST(WebAuthnSettings, TheRelyingPartyComesFromTheTrimmedSettings) {
  kernel::config::AuthConfig cfg;
  cfg.WebAuthnRPID = " ops.example.org ";
  // Nothing is left of this name after trimming, so the built-in one is expected below.
  cfg.WebAuthnRPDisplayName = "  ";
  // An entry may hold several origins. The first loses its blanks, the second is dropped, and the
  // third splits at its commas into two origins and a blank part that is dropped too, which leaves
  // three in their original order.
  cfg.WebAuthnRPOrigins = {" https://ops.example.org ", "", "https://a.example.org, ,https://b.example.org"};
  auto rp = identity::webAuthnClient(cfg);
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ(rp->id, "ops.example.org");
  EXPECT_EQ(rp->name, "Oskren");
  EXPECT_EQ(rp->origins,
            (std::vector<std::string>{"https://ops.example.org", "https://a.example.org", "https://b.example.org"}));
  // No lifetime has been set on this configuration, so the timeout is the default of 5 minutes.
  EXPECT_EQ(rp->timeout, 5min);
  cfg.WebAuthnRPDisplayName = " Crew Room ";
  cfg.WebAuthnChallengeTTL = 90s;
  rp = identity::webAuthnClient(cfg);
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ(rp->name, "Crew Room");
  EXPECT_EQ(rp->timeout, 90s);
  // A negative lifetime falls back to the default instead of producing challenges that have
  // already expired.
  cfg.WebAuthnChallengeTTL = -1s;
  EXPECT_EQ(identity::webAuthnChallengeTTL(cfg), 5min);

  cfg.WebAuthnRPOrigins = {" , "};
  auto off = identity::webAuthnClient(cfg);
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().Is(identity::ErrWebAuthnNotConfigured()));
  EXPECT_EQ(off.error().Message(), "webauthn not configured");
}

TEST(WebAuthnSettings, TheAccountShowsItsNamesOrItsAddress) {
  identity::User u;
  u.id = kernel::uuidv7::MustNew();
  u.email = " crew@example.org ";
  u.first_name = " Ada ";
  u.last_name = "  ";
  // Each name is trimmed before they are joined, so a blank last name leaves "Ada" with no
  // trailing blank.
  auto entity = identity::buildWebAuthnUser(u);
  EXPECT_EQ(entity.id, u.id);
  EXPECT_EQ(entity.name, "crew@example.org");
  EXPECT_EQ(entity.display_name, "Ada");
  // With both names empty the trimmed address takes their place, so the display name is not left
  // empty.
  u.first_name = "";
  EXPECT_EQ(identity::buildWebAuthnUser(u).display_name, "crew@example.org");
}

// Encodes the state kept between begin and finish and reads it back, then leaves out its optional
// parts, then tries texts that must be refused.
TEST(WebAuthnSettings, TheCeremonyStateRoundTrips) {
  identity::WebAuthnChallengeEnvelope e;
  e.ceremony = "login";
  e.user_id = Bytes(16, 7);
  e.session.challenge = Bytes(32, 9);
  e.session.rp_id = "localhost";
  e.session.user_id = e.user_id;
  e.session.allowed_credentials = {Bytes{1, 2, 3}, Bytes{4}};
  // The odd 123 ms show whether the expiry keeps its milliseconds; cut to whole seconds, it would
  // not compare equal below.
  e.session.expires = kernel::Instant(std::chrono::milliseconds(1'700'000'000'123));
  e.session.user_verification = "required";
  const std::string json = identity::encodeWebAuthnChallengeEnvelope(e);
  auto v = bj::parse(json).as_object();
  EXPECT_EQ(v.at("ceremony").as_string(), "login");
  // Two encodings sit side by side in this record: the user id is in standard base64, the
  // challenge in base64url. Encoder and decoder have to agree on each.
  EXPECT_EQ(v.at("user_id").as_string(), kernel::base64::EncodeStd(e.user_id));
  EXPECT_EQ(v.at("session").at("challenge").as_string(), kernel::base64::EncodeURL(e.session.challenge));
  auto back = identity::decodeWebAuthnChallengeEnvelope(json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->user_id, e.user_id);
  EXPECT_EQ(back->session.challenge, e.session.challenge);
  EXPECT_EQ(back->session.allowed_credentials, e.session.allowed_credentials);
  EXPECT_EQ(back->session.expires, e.session.expires);

  e.session.allowed_credentials.clear();
  e.session.expires.reset();
  // Parts without a value are left out, not written as an empty list or null.
  auto bare = bj::parse(identity::encodeWebAuthnChallengeEnvelope(e)).at("session").as_object();
  EXPECT_FALSE(bare.contains("allowed_credentials"));
  EXPECT_FALSE(bare.contains("expires"));
  // In turn: no text at all, an array in place of an object, missing members, and a user_id that
  // is not base64. Each must come back as an error, not as a half-filled state.
  for (const char* bad : {"", "[]", R"({"ceremony":"login"})", R"({"ceremony":"login","user_id":"!","session":{}})"}) {
    EXPECT_FALSE(identity::decodeWebAuthnChallengeEnvelope(bad).has_value()) << bad;
  }
}

}  // namespace
