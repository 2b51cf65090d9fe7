// The identity routes: one valid request each (see support/route_requests.hpp).
//
// Credentials the requests prove are written by their setup statements: the
// password "Passw0rd!" and the PIN "123456" as the test configuration hashes
// them (Argon2id, pepper "pepper", one pass over 256 KiB, one lane, a fixed
// salt), one-use links and challenges as runtime store entries under the
// SHA-256 of their token.
//
// Not listed: the Microsoft sign-in, link, re-authentication, token refresh
// and exchange (no provider is configured here). The TOTP code checks send
// the code of the moment ({totp_code}); the passkey steps come from a
// software authenticator (support/soft_authenticator.hpp).
#include "support/route_requests.hpp"

#include <boost/json.hpp>

#include <stdexcept>

#include "kernel/base64.hpp"
#include "support/soft_authenticator.hpp"

namespace testenv {
namespace {

// The binary(16) form of an id placeholder.
std::string Bin(const std::string& id) { return "UNHEX(REPLACE('" + id + "', '-', ''))"; }

// This is an SQL expression and not a value, so it is spliced into a statement without quotes. It
// yields 32 bytes and belongs to kSalt: a hash made with another salt would no longer match the
// password, so replace the two together.
const std::string kPasswordHash = "UNHEX('E15AB148750D1C28E5C6ABB353FBA82674868F06A42384FD91F6DB417FDF332F')";
// Yields 16 bytes. KnownPassword stores it in a column of its own, unlike the PIN record, which
// carries its salt inside the one string.
const std::string kSalt = "UNHEX('101112131415161718191A1B1C1D1E1F')";
// The stored form of the PIN: the salt and the hash, base64url, joined by '$'.
const std::string kPINRecord = "'EBESExQVFhcYGRobHB0eHw$VzKMfDcsgUZ10zWqQR6VcViOv9FyDEDvyalGgX0dtAA'";

// Gives an existing user the known password. As an UPDATE it touches no row, and reports no error,
// when the user is missing, so for an account such as {new.1} it has to come after NewUser in the
// setup list.
std::string KnownPassword(const std::string& user) {
  // Hash and salt are written in one statement so that they cannot drift apart, and the account is
  // switched on as well. The user may be any id placeholder: {new.1} ends up as
  // UNHEX(REPLACE('{new.1}', '-', '')).
  return "UPDATE `users` SET `password_hash` = " + kPasswordHash + ", `salt_value` = " + kSalt +
         ", `is_active` = 1 WHERE `id` = " + Bin(user);
}
// Sets the PIN and nothing else. Attempt counts and locks live in auth_runtime_tokens, which is
// why the entries for the administrator's PIN pair this with kNoPINState. Like KnownPassword, it
// needs the user row to exist.
std::string KnownPIN(const std::string& user) {
  // The record constant brings its own single quotes, so none are added here.
  return "UPDATE `users` SET `security_pin_hash` = " + kPINRecord + " WHERE `id` = " + Bin(user);
}
// No PIN attempts, lock or reset cooldown of any user.
const std::string kNoPINState = "DELETE FROM `auth_runtime_tokens` WHERE `store_key` LIKE 'auth:security\\_pin:%'";

// A runtime store entry under the hashed token, live for an hour.
std::string Entry(const std::string& prefix, const std::string& token, const std::string& value) {
  // The database computes the key when the statement runs, so {n} must be expanded in the
  // statement and in the body alike. With {n} as 7, the invite entry is stored under auth:invite:
  // followed by the hash of invite-7, and the body presents invite-7 itself. The value goes in as
  // an SQL expression: Bin(...) runs as a function call, and plain text would have to bring its
  // own quotes.
  return "INSERT INTO `auth_runtime_tokens` (`store_key`, `value`, `expires_at`, `created_at`, `updated_at`) VALUES "
         "(CONCAT('" +
         prefix + "', SHA2('" + token + "', 256)), " + value +
         ", UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))";
}

// An active account of its own for this send, row id {new.id}.
std::string NewUser(int id, const std::string& name) {
  // The number picks one of several fresh ids in the same send: 1 gives {new.1}. The callers use 1
  // for the user, 2 for a reset or code row and 9 for the TOTP row, so the ids stay apart.
  const std::string fresh = "{new." + std::to_string(id) + "}";
  return "INSERT INTO `users` (`id`, `email`, `username`, `first_name`, `last_name`, `is_active`) VALUES (" +
         Bin(fresh) + ", '" + name + "{n}@x.test', '" + name + "{n}', 'First', 'Last', 1)";
}

// A TOTP set-up of user with the tests' secret ({totp_code} is its code
// now), switched on or pending, never used.
std::string TOTPSetUp(const std::string& user, bool enabled) {
  // The row id is fixed at {new.9}, so one send can hold one set-up made here; a second call would
  // insert the same id. This is a plain INSERT, which is why the confirm route first deletes the
  // administrator's earlier set-up.
  return "INSERT INTO `user_totp` (`id`, `user_id`, `secret_encrypted`, `enabled`, `created_at`, `updated_at`) "
         "VALUES (" +
         Bin("{new.9}") + ", " + Bin(user) + ", UNHEX('{totp_sealed}'), " + (enabled ? "1" : "0") +
         ", UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))";
}

// Wraps attributes in the envelope the API expects. The attributes come as the inside of a JSON
// object, without its outer braces, and nothing is escaped, so the caller must pass valid JSON
// members.
std::string Body(const std::string& type, const std::string& attributes) {
  // For type user and the member "timezone":"Europe/Berlin" this gives
  // {"data":{"type":"user","attributes":{"timezone":"Europe/Berlin"}}}. The three closing braces
  // end attributes, data and the document.
  return R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}";
}

// ---- passkey ceremonies, with a software authenticator ----

const std::string kRegisterBegin = "/api/v1/auth/webauthn/register/begin";
// Written out by hand because this step sends no attributes at all, while Body would add an empty
// object. The begin route's own entry and the ceremonies share it.
const std::string kRegisterBeginBody = R"({"data":{"type":"auth_webauthn_register_begin"}})";

// A first step's answer: its challenge token and challenge.
struct Begun {
  // Goes back unchanged as challenge_token in the finish step, which links the two steps.
  std::string token;
  // Holds the decoded bytes and not the base64url text, since the authenticator works on raw
  // bytes.
  std::vector<std::uint8_t> challenge;
};

// Serves the registration and the login alike, as both begin answers keep these two values at the
// same place. An answer of another shape, such as an error document, ends in an exception from
// at() or as_string(), so a failed first step does not go on with empty values.
Begun BegunOf(const std::string& answer) {
  // Held by value on purpose: the parsed document is a temporary that ends with this statement,
  // and a reference into it would dangle.
  const auto attributes = boost::json::parse(answer).at("data").at("attributes");
  // The challenge sits one level deeper than the token, inside public_key.
  auto challenge = kernel::base64::DecodeURL(attributes.at("public_key").at("challenge").as_string());
  // The whole answer goes into the message, so that a failing run shows what the server sent.
  if (!challenge) throw std::runtime_error("a passkey challenge that is no base64url: " + answer);
  // The JSON library has a string type of its own, hence the explicit conversion. The decoded
  // bytes are moved out, since the local is not used again.
  return {std::string(attributes.at("challenge_token").as_string()), std::move(*challenge)};
}

// The credential is inserted without quotes because it is already JSON, while the token gets
// quotes. Text in extra lands right behind the credential and must therefore begin with a comma,
// as in ,"name":"Laptop"; left empty, it adds nothing.
std::string FinishBody(const std::string& type, const std::string& token, const std::string& credential,
                       const std::string& extra = "") {
  // With token abc and no extra, the attributes read "challenge_token":"abc","credential":... and
  // Body closes the braces around them.
  return Body(type, R"("challenge_token":")" + token + R"(","credential":)" + credential + extra);
}

// A new passkey of the administrator, registered by the two steps.
void RegisterPasskey(const RouteRequest::Ceremony& c, webauthntest::SoftAuthenticator& authenticator) {
  // The begin call has to come first, because the credential is made over the challenge in its
  // answer. The authenticator is taken by reference so that the caller keeps the very object that
  // registered and can sign a login with it later.
  const auto begun = BegunOf(c.first(kRegisterBegin, kRegisterBeginBody));
  // The answer is dropped: what a later login needs stays in the authenticator.
  c.first("/api/v1/auth/webauthn/register/finish",
          FinishBody("auth_webauthn_register_finish", begun.token, authenticator.Register(begun.challenge),
                     R"(,"name":"Set up")"));
}

// Each call gives a new authenticator. WebAuthn binds a credential to the relying party id and the
// origin, so both come from the shared test constants; with other values the server would have to
// refuse what the authenticator produces.
webauthntest::SoftAuthenticator NewAuthenticator() {
  // ES256 is ECDSA on P-256 with SHA-256, an algorithm passkey servers commonly accept.
  return webauthntest::SoftAuthenticator(webauthntest::Algorithm::ES256, std::string(kWebAuthnRPID),
                                         std::string(kWebAuthnOrigin));
}

// Performs the begin step and stops there: the finish body is returned and not sent, because the
// finish call is the request this route entry stands for.
std::string RegisterFinishBody(const RouteRequest::Ceremony& c) {
  // This authenticator is gone when the function returns, so the passkey it registers cannot serve
  // a later login. The login bodies make their own for that reason.
  auto authenticator = NewAuthenticator();
  // Fetched anew for each body, so that a repeated send does not reuse the token and challenge of
  // an earlier one.
  const auto begun = BegunOf(c.first(kRegisterBegin, kRegisterBeginBody));
  // Differs from RegisterPasskey in the name alone, Laptop instead of "Set up", which tells the
  // two apart in the stored data.
  return FinishBody("auth_webauthn_register_finish", begun.token, authenticator.Register(begun.challenge),
                    R"(,"name":"Laptop")");
}

// Shared by the login begin route, which sends this body as its request, and by LoginFinishBody,
// which sends it as a first step.
std::string LoginBeginBody(const std::string& email) {
  return Body("auth_webauthn_login_begin", R"("email":")" + email + R"(")");
}

// A passkey of its own first: another route may have removed the earlier ones.
std::string LoginFinishBody(const RouteRequest::Ceremony& c) {
  // One object must serve the whole function, since the assertion has to be signed with the key
  // that the registration created.
  auto authenticator = NewAuthenticator();
  // Comes before the login begins, so that the account already has this passkey when the server
  // prepares the login.
  RegisterPasskey(c, authenticator);
  // This is a second challenge, separate from the one the registration used up. Signing the
  // earlier one would not answer this login.
  const auto begun = BegunOf(c.first("/api/v1/auth/webauthn/login/begin", LoginBeginBody(c.admin_email)));
  // Pairs the login's token with an assertion over the login's challenge; both must come from the
  // same begin answer.
  return FinishBody("auth_webauthn_login_finish", begun.token, authenticator.Assert(begun.challenge, c.admin.Data()));
}

}  // namespace

// Builds the identity requests. Most prepare their state with SQL that runs before the send, and a
// body repeats the names and tokens its setup wrote, such as invite-{n}. The passkey entries
// cannot be fixed text, because their answer depends on a challenge issued at run time; they store
// a function in body_from instead, so building this list sends nothing. Requests marked anonymous
// go without a session, and refresh and both logouts ask for one of their own, so that the session
// shared by the others survives.
std::vector<RouteRequest> IdentityRouteRequests() {
  // The bare placeholder, for the helpers that wrap it with Bin themselves; passing an already
  // wrapped id would nest the conversion and break the statement.
  const std::string admin = "{admin}";
  // Designated initialisers must follow the declaration order of the members, so anonymous stands
  // before body_from. The order inside setup counts too: NewUser comes before what refers to its
  // row, and in the PIN reset request the lock is inserted after kNoPINState, whose pattern would
  // otherwise delete it again. For the email code, the stored hash covers the binary user id
  // followed by the code and the pepper, so all three have to agree with the body and the
  // configuration.
  return {
      // ---- accounts ----
      {.method = "POST",
       .pattern = "/api/v1/auth/register",
       .target = "/api/v1/auth/register",
       .body = Body("auth_register", R"("email":"reg{n}@x.test","username":"reg{n}","password":"Passw0rd!",)"
                                     R"("first_name":"First","last_name":"Last")"),
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/invite",
       .target = "/api/v1/auth/invite",
       .body = Body("auth_invite", R"("email":"inv{n}@x.test","username":"inv{n}","first_name":"First",)"
                                   R"("last_name":"Last","role_id":"{roles}")")},
      {.method = "POST",
       .pattern = "/api/v1/auth/invite/resend-set-password",
       .target = "/api/v1/auth/invite/resend-set-password",
       .body = Body("auth_resend_set_password", R"("user_id":"{new.1}")"),
       .setup = {NewUser(1, "resend")}},
      {.method = "POST",
       .pattern = "/api/v1/auth/set-password",
       .target = "/api/v1/auth/set-password",
       .body = Body("auth_set_password", R"("token":"invite-{n}","password":"Passw0rd!")"),
       .setup = {NewUser(1, "setpw"), Entry("auth:invite:", "invite-{n}", Bin("{new.1}"))},
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/forgot-password",
       .target = "/api/v1/auth/forgot-password",
       .body = Body("auth_forgot_password", R"("email":"forgot{n}@x.test")"),
       .setup = {NewUser(1, "forgot")},
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/reset-password",
       .target = "/api/v1/auth/reset-password",
       .body = Body("auth_reset_password",
                    R"("token":"reset-{n}","new_password":"Passw0rd!","confirm_password":"Passw0rd!")"),
       .setup = {NewUser(1, "reset"),
                 "INSERT INTO `password_reset_tokens` (`id`, `user_id`, `token_hash`, `expires_at`, `created_at`, "
                 "`updated_at`) VALUES (" +
                     Bin("{new.2}") + ", " + Bin("{new.1}") +
                     ", UNHEX(SHA2('reset-{n}', 256)), UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, UTC_TIMESTAMP(3), "
                     "UTC_TIMESTAMP(3))"},
       .anonymous = true},

      // ---- security PIN ----
      {.method = "POST",
       .pattern = "/api/v1/auth/pin/setup",
       .target = "/api/v1/auth/pin/setup",
       .body = Body("auth_pin_setup", R"("pin":"123456","confirm_pin":"123456")"),
       .setup = {"UPDATE `users` SET `security_pin_hash` = NULL WHERE `id` = " + Bin(admin), kNoPINState}},
      {.method = "POST",
       .pattern = "/api/v1/auth/pin/verify",
       .target = "/api/v1/auth/pin/verify",
       // The action of "land.create".
       .body = Body("auth_pin_verify", R"("pin":"123456","action":"670aff69-853c-4727-90a6-6f79e24bd045")"),
       .setup = {KnownPIN(admin), kNoPINState}},
      {.method = "POST",
       .pattern = "/api/v1/auth/pin/change",
       .target = "/api/v1/auth/pin/change",
       .body = Body("auth_pin_change", R"("current_pin":"123456","new_pin":"654321","confirm_pin":"654321")"),
       .setup = {KnownPIN(admin), kNoPINState}},
      {.method = "POST",
       .pattern = "/api/v1/auth/pin/request-reset",
       .target = "/api/v1/auth/pin/request-reset",
       .body = Body("auth_pin_request_reset", R"("method":"password","password":"Passw0rd!")"),
       .setup = {KnownPassword(admin), KnownPIN(admin), kNoPINState,
                 "INSERT INTO `auth_runtime_tokens` (`store_key`, `value`, `expires_at`, `created_at`, `updated_at`) "
                 "VALUES (CONCAT('auth:security_pin:lock:', '{admin}'), '1', UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, "
                 "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))"}},
      {.method = "POST",
       .pattern = "/api/v1/auth/pin/forgot",
       .target = "/api/v1/auth/pin/forgot",
       .body = Body("auth_forgot_pin", R"("email":"pinforgot{n}@x.test")"),
       .setup = {NewUser(1, "pinforgot")},
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/pin/reset",
       .target = "/api/v1/auth/pin/reset",
       .body = Body("auth_reset_pin", R"("token":"pinreset-{n}","method":"password","password":"Passw0rd!",)"
                                      R"("new_pin":"123456","confirm_pin":"123456")"),
       .setup = {NewUser(1, "pinreset"), KnownPassword("{new.1}"),
                 "INSERT INTO `security_pin_reset_tokens` (`id`, `user_id`, `token_hash`, `expires_at`, "
                 "`created_at`, `updated_at`) VALUES (" +
                     Bin("{new.2}") + ", " + Bin("{new.1}") +
                     ", UNHEX(SHA2('pinreset-{n}', 256)), UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, UTC_TIMESTAMP(3), "
                     "UTC_TIMESTAMP(3))"},
       .anonymous = true},

      // ---- sign-in and sessions ----
      {.method = "POST",
       .pattern = "/api/v1/auth/login",
       .target = "/api/v1/auth/login",
       .body = Body("auth_login", R"("email":"login{n}@x.test","password":"Passw0rd!")"),
       // An unverified address answers 500 on the right password.
       .setup = {NewUser(1, "login"), KnownPassword("{new.1}"),
                 "UPDATE `users` SET `email_verified_at` = UTC_TIMESTAMP(3) WHERE `id` = " + Bin("{new.1}")},
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/email-otp/send",
       .target = "/api/v1/auth/email-otp/send",
       .body = Body("auth_email_otp_send", R"("challenge_token":"otp-{n}")"),
       .setup = {NewUser(1, "otpsend"), Entry("auth:email_otp_challenge:", "otp-{n}", Bin("{new.1}"))},
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/email-otp/verify",
       .target = "/api/v1/auth/email-otp/verify",
       .body = Body("auth_email_otp_verify", R"("challenge_token":"otp-{n}","code":"123456")"),
       .setup = {NewUser(1, "otpverify"), Entry("auth:email_otp_challenge:", "otp-{n}", Bin("{new.1}")),
                 "INSERT INTO `user_email_login_otps` (`id`, `user_id`, `otp_hash`, `expires_at`, `attempt_count`, "
                 "`max_attempts`, `resend_count`, `last_sent_at`, `created_at`, `updated_at`) VALUES (" +
                     Bin("{new.2}") + ", " + Bin("{new.1}") + ", UNHEX(SHA2(CONCAT(" + Bin("{new.1}") +
                     ", ':123456:pepper'), 256)), UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, 0, 5, 1, UTC_TIMESTAMP(3), "
                     "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))"},
       .anonymous = true},
      {.method = "POST", .pattern = "/api/v1/auth/refresh", .target = "/api/v1/auth/refresh", .own_session = true},
      {.method = "POST", .pattern = "/api/v1/auth/logout", .target = "/api/v1/auth/logout", .own_session = true},
      {"GET", "/api/v1/auth/sessions", "/api/v1/auth/sessions"},
      {.method = "DELETE",
       .pattern = "/api/v1/auth/sessions/:session_id",
       .target = "/api/v1/auth/sessions/{new.1}",
       .setup = {"INSERT INTO `auth_runtime_tokens` (`store_key`, `value`, `expires_at`, `created_at`, `updated_at`) "
                 "VALUES ('auth:session:{new.1}', '{\"session_id\":\"{new.1}\",\"user_id\":\"{admin}\","
                 "\"current_jti\":\"\",\"device_name\":\"Elsewhere\"}', UTC_TIMESTAMP(3) + INTERVAL 1 HOUR, "
                 "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))"}},
      {"GET", "/api/v1/auth/me", "/api/v1/auth/me"},
      {.method = "PATCH",
       .pattern = "/api/v1/auth/me/timezone",
       .target = "/api/v1/auth/me/timezone",
       .body = Body("user", R"("timezone":"Europe/Berlin")")},
      {.method = "GET",
       .pattern = "/api/v1/auth/verify-email",
       .target = "/api/v1/auth/verify-email?token=verify-{n}",
       .setup = {NewUser(1, "verify"), Entry("auth:email_verify:", "verify-{n}", Bin("{new.1}"))},
       .anonymous = true},

      // ---- second factors ----
      {.method = "POST",
       .pattern = "/api/v1/auth/totp/setup",
       .target = "/api/v1/auth/totp/setup",
       .body = Body("auth_totp_setup", R"("user_id":"{admin}","email":"admin@x.test")"),
       .setup = {"DELETE FROM `user_totp` WHERE `user_id` = " + Bin(admin)}},
      {.method = "POST",
       .pattern = "/api/v1/auth/totp/confirm",
       .target = "/api/v1/auth/totp/confirm",
       .body = Body("auth_totp_confirm", R"("user_id":"{admin}","code":"{totp_code}")"),
       .setup = {"DELETE FROM `user_totp` WHERE `user_id` = " + Bin(admin), TOTPSetUp(admin, false)}},
      {.method = "POST",
       .pattern = "/api/v1/auth/totp/verify",
       .target = "/api/v1/auth/totp/verify",
       .body = Body("auth_totp_verify", R"("challenge_token":"totp-{n}","code":"{totp_code}")"),
       .setup = {NewUser(1, "totpverify"), TOTPSetUp("{new.1}", true),
                 Entry("auth:totp_challenge:", "totp-{n}", Bin("{new.1}"))},
       .anonymous = true},
      {.method = "POST",
       .pattern = "/api/v1/auth/totp/disable",
       .target = "/api/v1/auth/totp/disable",
       .body = Body("auth_totp_disable", R"("user_id":"{admin}")")},
      {.method = "POST",
       .pattern = "/api/v1/auth/totp/reset-setup",
       .target = "/api/v1/auth/totp/reset-setup",
       .body = Body("auth_totp_reset_setup", R"("method":"password","password":"Passw0rd!")"),
       .setup = {KnownPassword(admin)}},
      {.method = "POST",
       .pattern = "/api/v1/auth/webauthn/register/begin",
       .target = kRegisterBegin,
       .body = kRegisterBeginBody},
      {.method = "POST",
       .pattern = "/api/v1/auth/webauthn/register/finish",
       .target = "/api/v1/auth/webauthn/register/finish",
       .body_from = RegisterFinishBody},
      {.method = "POST",
       .pattern = "/api/v1/auth/webauthn/login/begin",
       .target = "/api/v1/auth/webauthn/login/begin",
       .anonymous = true,
       .body_from =
           [](const RouteRequest::Ceremony& c) {
             // Needed just to register: beginning a login takes no signature, so the authenticator
             // may go out of scope afterwards.
             auto authenticator = NewAuthenticator();
             // Runs when the body is asked for, and gives the administrator at least one passkey
             // even if another route has removed the earlier ones.
             RegisterPasskey(c, authenticator);
             // The address must be that of the account that just registered, since the request is
             // anonymous and names its user by address alone.
             return LoginBeginBody(c.admin_email);
           }},
      {.method = "POST",
       .pattern = "/api/v1/auth/webauthn/login/finish",
       .target = "/api/v1/auth/webauthn/login/finish",
       .anonymous = true,
       .body_from = LoginFinishBody},
      {.method = "POST",
       .pattern = "/api/v1/auth/webauthn/reset-setup",
       .target = "/api/v1/auth/webauthn/reset-setup",
       .body = Body("auth_webauthn_reset_setup", R"("method":"password","password":"Passw0rd!")"),
       .setup = {KnownPassword(admin)}},

      // ---- Microsoft ----
      {.method = "DELETE",
       .pattern = "/api/v1/auth/sso/unlink",
       .target = "/api/v1/auth/sso/unlink",
       .body = Body("auth_sso_unlink", R"("provider":"microsoft")"),
       .setup = {"INSERT IGNORE INTO `user_identities` (`id`, `user_id`, `provider`, `provider_subject`, `created_at`, "
                 "`updated_at`) VALUES (" +
                 Bin("{new.1}") + ", " + Bin(admin) +
                 ", 'microsoft', 'subject-{n}', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))"}},
      {.method = "POST",
       .pattern = "/api/v1/auth/microsoft/logout",
       .target = "/api/v1/auth/microsoft/logout",
       .own_session = true},
  };
}

}  // namespace testenv
