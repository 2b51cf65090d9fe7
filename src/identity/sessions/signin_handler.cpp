// Password sign-in, its second factors (a TOTP code or an e-mailed code) and
// the exchange of a Microsoft ID token: POST /auth/login, /auth/totp/verify,
// /auth/email-otp/send, /auth/email-otp/verify and /auth/exchange.
#include <boost/json/object.hpp>

#include <optional>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/sessions/auth_issue.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/validator.hpp"

namespace identity {

namespace http = kernel::http;
namespace validation = kernel::validation;

namespace {

// ---- request bodies ----

struct LoginRequest {
  std::string type;
  std::string email;
  std::string password;
};
struct TOTPVerifyRequest {
  std::string type;
  // The text that Login handed out with its 202 answer; it ties the code to the sign-in whose
  // password has already been accepted.
  std::string challenge_token;
  std::string code;
};
struct SendEmailOTPRequest {
  std::string type;
  std::string challenge_token;
};
struct VerifyEmailOTPRequest {
  std::string type;
  std::string challenge_token;
  std::string code;
};
struct ExchangeRequest {
  std::string type;
  // Required beside the ID token; both are handed to the service in Exchange.
  std::string access_token;
  std::string id_token;
};

// The eq rule ties a body to its endpoint: one with the type auth_totp_verify is refused here even
// if its members would fit. The password only has to be there; whether it is right is left to the
// service.
const validation::Schema<LoginRequest>& ValidationSchema(validation::Tag<LoginRequest>) {
  static const validation::Schema<LoginRequest> schema{
      {"type", &LoginRequest::type, "required,eq=auth_login"},
      {"email", &LoginRequest::email, "required,email"},
      {"password", &LoginRequest::password, "required"},
  };
  return schema;
}
// The code is held to its length but not to digits, so "12a456" passes this schema and is refused,
// if at all, by the service.
const validation::Schema<TOTPVerifyRequest>& ValidationSchema(validation::Tag<TOTPVerifyRequest>) {
  static const validation::Schema<TOTPVerifyRequest> schema{
      {"type", &TOTPVerifyRequest::type, "required,eq=auth_totp_verify"},
      {"challenge_token", &TOTPVerifyRequest::challenge_token, "required"},
      {"code", &TOTPVerifyRequest::code, "required,len=6"},
  };
  return schema;
}
const validation::Schema<SendEmailOTPRequest>& ValidationSchema(validation::Tag<SendEmailOTPRequest>) {
  static const validation::Schema<SendEmailOTPRequest> schema{
      {"type", &SendEmailOTPRequest::type, "required,eq=auth_email_otp_send"},
      {"challenge_token", &SendEmailOTPRequest::challenge_token, "required"},
  };
  return schema;
}
// Unlike the TOTP code, the mailed code must also be numeric: "12a456" already fails here and does
// not reach the service.
const validation::Schema<VerifyEmailOTPRequest>& ValidationSchema(validation::Tag<VerifyEmailOTPRequest>) {
  static const validation::Schema<VerifyEmailOTPRequest> schema{
      {"type", &VerifyEmailOTPRequest::type, "required,eq=auth_email_otp_verify"},
      {"challenge_token", &VerifyEmailOTPRequest::challenge_token, "required"},
      {"code", &VerifyEmailOTPRequest::code, "required,len=6,numeric"},
  };
  return schema;
}

const validation::Schema<ExchangeRequest>& ValidationSchema(validation::Tag<ExchangeRequest>) {
  static const validation::Schema<ExchangeRequest> schema{
      {"type", &ExchangeRequest::type, "required,eq=auth_exchange"},
      {"access_token", &ExchangeRequest::access_token, "required"},
      {"id_token", &ExchangeRequest::id_token, "required"},
  };
  return schema;
}

// The claims object that may accompany an exchange is accepted and never
// used; its members still have to be of their types (texts, and whole
// numbers for the three times), as for any other body member.
std::optional<std::string> ExchangeClaimsTypeError(const boost::json::object& body) {
  // Walks down data, attributes and id_token_claims. A level that is absent or not an object turns
  // the pointer into null, and the later steps pass the null on instead of reading through it.
  const auto* data = body.if_contains("data");
  const auto* attrs = data != nullptr && data->is_object() ? data->as_object().if_contains("attributes") : nullptr;
  const auto* claims =
      attrs != nullptr && attrs->is_object() ? attrs->as_object().if_contains("id_token_claims") : nullptr;
  // No claims, or claims set to null, are no error. A level above of the wrong kind ends here as
  // well and is not reported by this function.
  if (claims == nullptr || claims->is_null()) return std::nullopt;
  const std::string where = "data.attributes.id_token_claims";
  if (!claims->is_object()) return where + " must be an object";
  for (const auto& [key, value] : claims->as_object()) {
    // A null member counts as absent, whichever type it would otherwise need.
    if (value.is_null()) continue;
    const bool time = key == "iat" || key == "nbf" || key == "exp";
    const bool known = time || key == "aud" || key == "iss" || key == "name" || key == "preferred_username" ||
                       key == "email" || key == "oid" || key == "sub" || key == "tid" || key == "ver";
    // Members outside the list may be of any type: {"foo": [1]} passes.
    if (!known) continue;
    // Boost.JSON keeps whole numbers as int64, or as uint64 when they are too large for that, so
    // both kinds are accepted. A number written with a fraction, such as 1700000000.0, is a double
    // and is refused.
    if (time && !(value.is_int64() || value.is_uint64())) return where + "." + std::string(key) + " must be an integer";
    if (!time && !value.is_string()) return where + "." + std::string(key) + " must be a string";
  }
  return std::nullopt;
}

// Cuts toward zero: 90.7 s gives 90.
std::int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// 403 before anything of the body is read.
kernel::Result<void> WriteEmailOTPDisabled(http::Exchange& ex) {
  return writeAuthError(ex, 403, "Email OTP disabled", "email otp login is disabled");
}

}  // namespace

// Checks the password and ends in one of three ways: 202 with a TOTP challenge, 202 with an e-mail
// challenge, or 200 with tokens in cookies. Neither 202 answer sets cookies, so a password alone
// opens no session while a second factor is due.
kernel::Result<void> AuthHandler::Login(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"email", "password"});
  if (body.refused) return *body.refused;
  // The attributes come back in the order of the names asked for above, so [0] is the email and
  // [1] the password. Changing one list without the other would swap them.
  const LoginRequest request{.type = body.type, .email = body.attributes[0], .password = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  const auto& ctx = ex.Ctx();
  const auto& svc = Service();
  auto user = svc.LoginWithEmailPassword(ctx, request.email, request.password);
  if (!user) {
    // Tested before the translation, so that a store that is down is answered as unavailable and
    // not as a refused sign-in.
    if (isAuthStoreFailure(user.error())) return writeAuthUnavailable(ex, user.error());
    // The sign-in answers through the catalogue: a wrong password and an
    // unknown address give one answer, everything else the generic 500.
    return kernel::apperrors::Write(ex.Res(), kernel::apperrors::Translate("01", user.error()), &ex.Values());
  }
  // A factor whose state could not be read is not taken for "not set up":
  // the sign-in fails rather than skip a second factor.
  auto totp_read = svc.IsTOTPEnabled(ctx, user->id);
  if (!totp_read) return writeAuthUnavailable(ex, totp_read.error());
  auto webauthn_read = svc.IsWebAuthnConfigured(ctx, user->id);
  if (!webauthn_read) return writeAuthUnavailable(ex, webauthn_read.error());
  auto linked_read = svc.IsSSOLinked(ctx, user->id);
  if (!linked_read) return writeAuthUnavailable(ex, linked_read.error());
  // Read before the branch on TOTP because both branches need it: the first to offer a mailed code
  // as well, the second to ask for one.
  auto email_otp = svc.LoginEmailOTPEnabled(ctx);
  if (!email_otp) return writeAuthUnavailable(ex, email_otp.error());
  const bool totp = *totp_read;
  const bool webauthn = *webauthn_read;
  const bool linked_sso = *linked_read;
  const bool pin_configured = !user->security_pin_hash.empty();

  // TOTP comes first: a user who has it set up gets this answer even when mailed codes are
  // switched on, with the mailed code as an extra choice.
  if (totp) {
    // The mailed code is offered beside the TOTP code: both challenges are
    // stored, or neither.
    std::string challenge, mailed;
    // Set before each step inside the transaction, so that after a failure it names the challenge
    // that could not be made.
    std::string_view failed_title;
    auto made = svc.inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
      failed_title = "TOTP challenge failed";
      auto totp_challenge = svc.CreateTOTPChallenge(tx, user->id);
      if (!totp_challenge) return std::unexpected(totp_challenge.error());
      challenge = std::move(*totp_challenge);
      // Ends the transaction successfully with the TOTP challenge alone; mailed then stays empty
      // and is not put into the answer.
      if (!*email_otp) return {};
      failed_title = "Email OTP challenge failed";
      auto mailed_challenge = svc.CreateEmailOTPChallenge(tx, user->id);
      if (!mailed_challenge) return std::unexpected(mailed_challenge.error());
      mailed = std::move(*mailed_challenge);
      return {};
    });
    // challenge and mailed may hold texts of a transaction that failed, so they are used only
    // after this line.
    if (!made) return writeAuthFailure(ex, 400, failed_title, made.error());
    boost::json::object attributes{
        {"requires_totp", true},           {"challenge_token", challenge},    {"totp_enabled", true},
        {"email_otp_enabled", false},      {"webauthn_configured", webauthn}, {"linked_sso", linked_sso},
        {"pin_configured", pin_configured}};
    // Overwrites the false set above and adds the second token. Clients must keep the two apart:
    // challenge_token belongs to the TOTP code, email_otp_challenge_token to the mailed one.
    if (*email_otp) {
      attributes["email_otp_enabled"] = true;
      attributes["email_otp_challenge_token"] = mailed;
      attributes["email_otp_resend_cooldown_seconds"] = WholeSeconds(svc.EmailOTPResendCooldown());
      attributes["email_otp_max_resend_per_hour"] = svc.EmailOTPMaxResendPerHour();
    }
    return writeAuthResource(ex, 202, "auth_totp_required", attributes);
  }

  // Reached only by users without TOTP, which is why the answer can state requires_totp_setup as
  // true.
  if (*email_otp) {
    // A challenge only: the code is mailed when the client asks for it.
    auto challenge = svc.CreateEmailOTPChallenge(ctx, user->id);
    if (!challenge) return writeAuthFailure(ex, 400, "Email OTP challenge failed", challenge.error());
    return writeAuthResource(ex, 202, "auth_email_otp_required",
                             {{"requires_email_otp", true},
                              {"challenge_token", *challenge},
                              {"resend_cooldown_seconds", WholeSeconds(svc.EmailOTPResendCooldown())},
                              {"max_resend_per_hour", svc.EmailOTPMaxResendPerHour()},
                              {"requires_totp_setup", true},
                              {"webauthn_configured", webauthn},
                              {"linked_sso", linked_sso},
                              {"pin_configured", pin_configured}});
  }

  // Neither factor applies, so the password is enough. The member pointer chooses how the tokens
  // are issued; the verify handlers pass the AfterTOTP method instead.
  auto issued = IssueAndSetCookies(ex, svc, *user, &AuthService::IssueTokensWithClientAndDeviceType);
  // Without a pair, refused is the result to return; nothing more may be written to the answer.
  if (!issued.pair) return issued.refused;
  return writeAuthResource(ex, 200, "auth_tokens",
                           {{"access_expires_in", WholeSeconds(svc.AccessTTL())},
                            {"refresh_expires_in", WholeSeconds(issued.pair->refresh_ttl)},
                            {"requires_totp_setup", true},
                            {"email_otp_enabled", false}});
}

// Finishes a sign-in that Login answered with a TOTP challenge. The caller has no session yet, so
// the user is found through the challenge and not through the request's sign-in.
kernel::Result<void> AuthHandler::TOTPVerify(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"challenge_token", "code"});
  if (body.refused) return *body.refused;
  const TOTPVerifyRequest request{.type = body.type, .challenge_token = body.attributes[0], .code = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  const auto& svc = Service();
  // The challenge's use, the code's step and the new session are stored
  // together.
  auto session = SessionAfterCheck(ex, svc, &AuthService::IssueTokensAfterTOTPWithClientAndDeviceType,
                                   [&](const kernel::Context& tx) -> kernel::Result<User> {
                                     // Completing the challenge yields only a user id; the user is
                                     // then loaded through the same transaction context, because
                                     // the tokens are issued for a whole User.
                                     auto user_id =
                                         svc.CompleteTOTPChallenge(tx, kernel::text::TrimSpace(request.challenge_token),
                                                                   kernel::text::TrimSpace(request.code));
                                     if (!user_id) return std::unexpected(user_id.error());
                                     auto user = svc.GetUserByID(tx, *user_id);
                                     if (!user) return std::unexpected(user.error());
                                     // A user who is gone by now must become an error here, since
                                     // the line below reads the optional's value.
                                     if (!user->has_value()) return kernel::Fail(ErrUserNotFound());
                                     return std::move(**user);
                                   });
  if (!session.done) {
    const auto& err = session.done.error();
    // The fifth failure has removed the challenge: from then on it is unknown.
    if (isAuthStoreFailure(err)) return writeAuthUnavailable(ex, err);
    // accepted tells that the check passed and the issuing failed. It is tested before the error
    // kinds below, which would otherwise blame the code for a failure that came after it.
    if (session.accepted) return writeAuthFailure(ex, 400, "Token issue failed", err);
    if (err.Is(ErrUserNotFound())) return writeAuthError(ex, 401, "Unauthorized", "user not found");
    // An unknown challenge and one that has used up its attempts get the same answer, and in both
    // cases the client has to start again with the password.
    if (err.Is(ErrInvalidToken()) || err.Is(ErrTOTPChallengeAttemptLimit())) {
      return writeAuthError(ex, 401, "Invalid challenge", "challenge token is invalid or expired");
    }
    // What is left is a refused code.
    return writeAuthError(ex, 401, "Invalid TOTP", "code is invalid or expired");
  }
  // The pair is read only past the check of done; without a finished transaction there may be
  // none.
  setAuthCookies(ex, svc, *session.pair);
  return writeAuthResource(ex, 200, "auth_tokens",
                           {{"access_expires_in", WholeSeconds(svc.AccessTTL())},
                            {"refresh_expires_in", WholeSeconds(session.pair->refresh_ttl)}});
}

// Mails the code for a challenge that Login has already made. The switch is read first, so with
// mailed codes turned off even a malformed body gets the 403 and not a validation error.
kernel::Result<void> AuthHandler::SendEmailOTP(http::Exchange& ex) const {
  const auto& svc = Service();
  auto enabled = svc.LoginEmailOTPEnabled(ex.Ctx());
  if (!enabled) return writeAuthUnavailable(ex, enabled.error());
  if (!*enabled) return WriteEmailOTPDisabled(ex);
  auto body = decodeAuthAttributes(ex, {"challenge_token"});
  if (body.refused) return *body.refused;
  const SendEmailOTPRequest request{.type = body.type, .challenge_token = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // Blanks around the token are dropped, as in the two verify handlers, so a token accepted here
  // is looked up by the same text there.
  auto sent = svc.SendLoginEmailOTP(ex.Ctx(), kernel::text::TrimSpace(request.challenge_token));
  if (!sent) {
    const auto& err = sent.error();
    if (isAuthStoreFailure(err)) return writeAuthUnavailable(ex, err);
    // Asking again too soon and asking too often both answer 429. These are the limits that Login
    // announces as the resend cooldown and the resends per hour.
    if (err.Is(ErrEmailOTPRateLimited()) || err.Is(ErrEmailOTPResendExceeded())) {
      return writeAuthFailure(ex, 429, "Too Many Requests", err);
    }
    return writeAuthFailure(ex, 400, "Send email OTP failed", err);
  }
  // The answer only confirms the sending; the code itself is not in it.
  return writeAuthResource(ex, 200, "auth_email_otp_send", {{"sent", true}});
}

kernel::Result<void> AuthHandler::VerifyEmailOTP(http::Exchange& ex) const {
  const auto& svc = Service();
  auto enabled = svc.LoginEmailOTPEnabled(ex.Ctx());
  if (!enabled) return writeAuthUnavailable(ex, enabled.error());
  // Asked again here and not only in Login: when mailed codes are switched off in between, a
  // challenge already handed out can no longer be turned into a session through this handler.
  if (!*enabled) return WriteEmailOTPDisabled(ex);
  auto body = decodeAuthAttributes(ex, {"challenge_token", "code"});
  if (body.refused) return *body.refused;
  const VerifyEmailOTPRequest request{
      .type = body.type, .challenge_token = body.attributes[0], .code = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // The code's consumption and the new session are stored together.
  auto session = SessionAfterCheck(
      ex, svc, &AuthService::IssueTokensAfterTOTPWithClientAndDeviceType, [&](const kernel::Context& tx) {
        // The service's result already carries the user, so no separate load is needed as in
        // TOTPVerify. The tokens are issued by the same AfterTOTP method, since a second factor
        // has been passed here too.
        return svc.VerifyLoginEmailOTP(tx, kernel::text::TrimSpace(request.challenge_token),
                                       kernel::text::TrimSpace(request.code));
      });
  if (!session.done) {
    const auto& err = session.done.error();
    // Same order as in TOTPVerify: a store failure first, then a failure in issuing, and only then
    // the errors that concern the code.
    if (isAuthStoreFailure(err)) return writeAuthUnavailable(ex, err);
    if (session.accepted) return writeAuthFailure(ex, 400, "Token issue failed", err);
    // Only a wrong code is a 401; other refusals of the check go out as 400 with the service's
    // error.
    if (err.Is(ErrInvalidEmailOTP())) return writeAuthError(ex, 401, "Unauthorized", "invalid otp code");
    return writeAuthFailure(ex, 400, "Verify email OTP failed", err);
  }
  setAuthCookies(ex, svc, *session.pair);
  return writeAuthResource(ex, 200, "auth_email_otp_verify", {{"verified", true}, {"requires_totp_setup", true}});
}

// Signs in with Microsoft tokens instead of a password. No TOTP or mailed code is asked for on
// this path: once the exchange and the user's load succeed, the tokens are issued directly.
kernel::Result<void> AuthHandler::Exchange(http::Exchange& ex) const {
  // The extra function checks the types of the optional claims while the body is decoded, so a bad
  // one is refused before the schema and the service are reached.
  auto body = decodeAuthAttributes(ex, {"access_token", "id_token"}, &ExchangeClaimsTypeError);
  if (body.refused) return *body.refused;
  const ExchangeRequest request{.type = body.type, .access_token = body.attributes[0], .id_token = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // The service verifies the ID token and resolves the account from its own
  // claims; id_token_claims is never handed on.
  // The account's link and its session are stored together.
  const auto& svc = Service();
  // Marks the one case in which the exchange worked but its user could not be found. The error
  // kind alone would not do, as the service could return the same kind from another step.
  bool no_user = false;
  auto session = SessionAfterCheck(ex, svc, &AuthService::IssueTokensWithClientAndDeviceType,
                                   [&](const kernel::Context& tx) -> kernel::Result<User> {
                                     // Set anew on entry, so a repeated run would not keep the
                                     // mark of an earlier one.
                                     no_user = false;
                                     auto identity =
                                         svc.ExchangeMicrosoftToken(tx, request.access_token, request.id_token);
                                     if (!identity) return std::unexpected(identity.error());
                                     // The user comes from the exchange's result; no id is taken
                                     // from the request body.
                                     auto user = svc.GetUserByID(tx, identity->user_id);
                                     if (!user) return std::unexpected(user.error());
                                     if (!user->has_value()) {
                                       no_user = true;
                                       return kernel::Fail(ErrUserNotFound());
                                     }
                                     return std::move(**user);
                                   });
  if (!session.done) {
    const auto& err = session.done.error();
    if (isAuthStoreFailure(err)) return writeAuthUnavailable(ex, err);
    if (session.accepted) return writeAuthFailure(ex, 400, "Token issue failed", err);
    // Only the wording differs from the line below: both answer 401, but here the text is fixed
    // and there the service's error is passed on.
    if (no_user) return writeAuthError(ex, 401, "Unauthorized", "linked user is not found");
    return writeAuthFailure(ex, 401, "Unauthorized", err);
  }
  // The tokens travel in the cookies; the body below carries only their lifetimes in seconds.
  setAuthCookies(ex, svc, *session.pair);
  return writeAuthResource(ex, 200, "auth_tokens",
                           {{"access_expires_in", WholeSeconds(svc.AccessTTL())},
                            {"refresh_expires_in", WholeSeconds(session.pair->refresh_ttl)}});
}

}  // namespace identity
