// Passkeys over HTTP: registration (begin, finish) for the signed-in user,
// sign-in (begin, finish) for anyone, and the removal of all of a user's
// passkeys: POST /auth/webauthn/...
#include <boost/json.hpp>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/sessions/auth_issue.hpp"
#include "identity/auth_service.hpp"
#include "identity/passkeys/auth_webauthn.hpp"
#include "identity/pin/pin_actions.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"
#include "kernel/validator.hpp"

namespace identity {

namespace http = kernel::http;
namespace validation = kernel::validation;

namespace {

// Requests are plain structs of strings, so a member missing from the body can be told by its
// empty text. Each struct has a ValidationSchema overload, selected by its Tag argument, that ties
// the body's member names to fields and rules.
struct RegisterBeginRequest {
  std::string type;
};
struct RegisterFinishRequest {
  std::string type;
  std::string challenge_token;
  std::string credential;  // raw JSON; "" when absent or null
  std::string name;
};
// Has no user id: the e-mail address is all that says whose passkeys to offer.
struct LoginBeginRequest {
  std::string type;
  std::string email;
};
// Names no account either; the service gets only the token and the credential to work from.
struct LoginFinishRequest {
  std::string type;
  std::string challenge_token;
  std::string credential;
};
struct ResetSetupRequest {
  std::string type;
  std::string method;
  std::string password;
};

// The schema is a static, built on the first call and returned by reference afterwards. The eq
// rule pins the type to this one endpoint, so a body meant for another step is refused before any
// service call.
const validation::Schema<RegisterBeginRequest>& ValidationSchema(validation::Tag<RegisterBeginRequest>) {
  static const validation::Schema<RegisterBeginRequest> schema{
      {"type", &RegisterBeginRequest::type, "required,eq=auth_webauthn_register_begin"},
  };
  return schema;
}
// The name is optional and limited to 100, while token and credential must be present. The
// required rule on credential works because RawCredential gives "" for an absent or null one.
const validation::Schema<RegisterFinishRequest>& ValidationSchema(validation::Tag<RegisterFinishRequest>) {
  static const validation::Schema<RegisterFinishRequest> schema{
      {"type", &RegisterFinishRequest::type, "required,eq=auth_webauthn_register_finish"},
      {"challenge_token", &RegisterFinishRequest::challenge_token, "required"},
      {"credential", &RegisterFinishRequest::credential, "required"},
      {"name", &RegisterFinishRequest::name, "omitempty,max=100"},
  };
  return schema;
}
const validation::Schema<LoginBeginRequest>& ValidationSchema(validation::Tag<LoginBeginRequest>) {
  static const validation::Schema<LoginBeginRequest> schema{
      {"type", &LoginBeginRequest::type, "required,eq=auth_webauthn_login_begin"},
      {"email", &LoginBeginRequest::email, "required,email"},
  };
  return schema;
}
const validation::Schema<LoginFinishRequest>& ValidationSchema(validation::Tag<LoginFinishRequest>) {
  static const validation::Schema<LoginFinishRequest> schema{
      {"type", &LoginFinishRequest::type, "required,eq=auth_webauthn_login_finish"},
      {"challenge_token", &LoginFinishRequest::challenge_token, "required"},
      {"credential", &LoginFinishRequest::credential, "required"},
  };
  return schema;
}
// The method can only be "pin" or "password". The password is not tied to it here: a request with
// method "password" and no password passes the schema and goes on to writeSetupReset.
const validation::Schema<ResetSetupRequest>& ValidationSchema(validation::Tag<ResetSetupRequest>) {
  static const validation::Schema<ResetSetupRequest> schema{
      {"type", &ResetSetupRequest::type, "required,eq=auth_webauthn_reset_setup"},
      {"method", &ResetSetupRequest::method, "required,oneof=pin password"},
      {"password", &ResetSetupRequest::password, "omitempty,min=1"},
  };
  return schema;
}

// data.attributes.credential as the JSON text the browser sent, whatever
// its type; "" when it is absent or null.
std::string RawCredential(const boost::json::object& body) {
  // Walks down one level at a time; a level that is missing or not an object gives a null pointer,
  // which the following step passes on, so a badly shaped body ends as "" instead of an exception.
  const auto* data = body.if_contains("data");
  const auto* attributes =
      data != nullptr && data->is_object() ? data->get_object().if_contains("attributes") : nullptr;
  const auto* credential =
      attributes != nullptr && attributes->is_object() ? attributes->get_object().if_contains("credential") : nullptr;
  if (credential == nullptr || credential->is_null()) return "";
  // Encodes the parsed value again, so spacing may differ from the body. A credential of 5 becomes
  // the text 5, which is not empty: the required rule catches only absent and null, and other
  // wrong types are left to the credential's own parsing.
  return kernel::json::Encode(*credential);
}

// Drops the fraction instead of rounding: 1.9 seconds gives 1, so a client is never told a longer
// lifetime than the real one.
std::int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

kernel::Result<void> WriteOptions(http::Exchange& ex, const AuthService& svc, std::string_view type,
                                  WebAuthnCeremonyStart start) {
  // Takes start by value so that the token and the options object can be moved into the answer.
  // The lifetime is in milliseconds, unlike the seconds of the token answer: five minutes is
  // 300000.
  return writeAuthResource(
      ex, 200, type,
      {{"challenge_token", std::move(start.challenge_token)},
       {"challenge_ttl_ms", std::chrono::duration_cast<std::chrono::milliseconds>(svc.WebAuthnChallengeTTL()).count()},
       {"public_key", std::move(start.public_key)}});
}

// The answers every ceremony step shares; nullopt for an error it does not
// know.
std::optional<kernel::Result<void>> WriteCeremonyFailure(http::Exchange& ex, const kernel::Error& err) {
  // Each branch writes the answer and returns its result, so a caller that gets a value has to
  // return it at once and write nothing more.
  if (err.Is(ErrWebAuthnNotConfigured())) {
    return writeAuthError(ex, 400, "WebAuthn not configured", "webauthn is not configured");
  }
  if (err.Is(ErrWebAuthnChallengeInvalid())) {
    return writeAuthError(ex, 401, "Invalid challenge", "challenge token is invalid or expired");
  }
  // The only answer here that points at a member of the body, since this error is about what the
  // client put in the credential.
  if (err.Is(ErrWebAuthnPayloadInvalid())) {
    return writeAuthError(ex, 422, "Validation error", "credential payload is invalid", "/data/attributes/credential");
  }
  if (err.Is(ErrWebAuthnCredentialUnavailable())) {
    return writeAuthError(ex, 409, "No WebAuthn credential", "webauthn credential is not configured for this account");
  }
  // Nothing has been written at this point; the caller still owes an answer.
  return std::nullopt;
}

}  // namespace

kernel::Result<void> AuthHandler::WebAuthnRegisterBegin(http::Exchange& ex) const {
  // The account comes from the authenticated exchange and not from the body, so a client cannot
  // name another user's account to add a passkey to.
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  // No attribute names are asked for, as this step needs only the type.
  auto body = decodeAuthAttributes(ex, {});
  if (body.refused) return *body.refused;
  if (auto refused = validateAuthBody(ex, *this, RegisterBeginRequest{.type = body.type})) return *refused;

  const auto& svc = Service();
  auto start = svc.BeginWebAuthnRegistration(ex.Ctx(), user_id);
  if (!start) {
    // Dereferenced without a test because WriteCeremonyFailure has a branch for exactly this
    // error. Widening the condition to an error it does not know would dereference an empty
    // optional.
    if (start.error().Is(ErrWebAuthnNotConfigured())) return *WriteCeremonyFailure(ex, start.error());
    return writeAuthFailure(ex, 400, "WebAuthn begin failed", start.error());
  }
  return WriteOptions(ex, svc, "auth_webauthn_register_options", std::move(*start));
}

kernel::Result<void> AuthHandler::WebAuthnRegisterFinish(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  // The order of the names matters: attributes comes back in the same order, so challenge_token is
  // read at 0 and name at 1 below.
  auto body = decodeAuthAttributes(ex, {"challenge_token", "name"});
  if (body.refused) return *body.refused;
  const RegisterFinishRequest request{.type = body.type,
                                      .challenge_token = body.attributes[0],
                                      .credential = RawCredential(body.object),
                                      .name = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // The challenge's use and the new passkey are stored together; a refused
  // credential keeps the challenge spent.
  const auto& svc = Service();
  auto done = svc.inOneTransaction(
      ex.Ctx(),
      [&](const kernel::Context& tx) {
        // Uses the tx context and not ex.Ctx(), so that the service's reads and writes belong to
        // the transaction opened around it.
        return svc.FinishWebAuthnRegistration(tx, user_id, request.challenge_token, request.credential, request.name);
      },
      /*keep_on_refusal=*/true);
  if (!done) {
    const auto& err = done.error();
    // Tested before the refusals, so that a failing store is answered as unavailable and not as
    // something wrong with the passkey.
    if (isAuthStoreFailure(err)) return writeAuthUnavailable(ex, err);
    if (auto written = WriteCeremonyFailure(ex, err)) return *written;
    if (err.Is(ErrWebAuthnCredentialExists())) {
      return writeAuthError(ex, 409, "Credential already exists", "credential has already been registered");
    }
    // The client gets a fixed text; which check failed is not in the answer.
    if (err.Is(ErrWebAuthnVerificationFailed())) {
      return writeAuthError(ex, 401, "Verification failed", "unable to verify webauthn credential");
    }
    // The last resort for errors none of the branches above recognised, answered with status 400.
    return writeAuthFailure(ex, 400, "WebAuthn registration failed", err);
  }
  return writeAuthResource(ex, 200, "auth_webauthn_register", {{"registered", true}});
}

// Open to callers without a session, so unlike registration there is no user id to test first.
kernel::Result<void> AuthHandler::WebAuthnLoginBegin(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"email"});
  if (body.refused) return *body.refused;
  const LoginBeginRequest request{.type = body.type, .email = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  const auto& svc = Service();
  auto start = svc.BeginWebAuthnLogin(ex.Ctx(), request.email);
  if (!start) {
    const auto& err = start.error();
    // Both errors share status and title, and differ only in the message taken from the error
    // itself.
    if (err.Is(ErrInvalidCredentials()) || err.Is(ErrEmailNotVerified())) {
      return writeAuthError(ex, 401, "Unauthorized", err.Message());
    }
    // Only these two go through the shared answers, and both have a branch there, so the optional
    // always holds a value. Any other error falls to the general answer below.
    if (err.Is(ErrWebAuthnCredentialUnavailable()) || err.Is(ErrWebAuthnNotConfigured())) {
      return *WriteCeremonyFailure(ex, err);
    }
    return writeAuthFailure(ex, 400, "WebAuthn begin failed", err);
  }
  return WriteOptions(ex, svc, "auth_webauthn_login_options", std::move(*start));
}

kernel::Result<void> AuthHandler::WebAuthnLoginFinish(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"challenge_token"});
  if (body.refused) return *body.refused;
  const LoginFinishRequest request{
      .type = body.type, .challenge_token = body.attributes[0], .credential = RawCredential(body.object)};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  const auto& svc = Service();
  // The challenge's use, the passkey's counter and the session are stored
  // together. A session exactly as a password sign-in opens it: the local
  // refresh lifetime, not long-lived, no provider; no second factor is
  // asked for.
  auto session =
      SessionAfterCheck(ex, svc, &AuthService::IssueTokensWithClientAndDeviceType, [&](const kernel::Context& tx) {
        // The check that has to succeed before a session is issued. It runs with the transaction's
        // context, so the counter update and the session stand or fall together.
        return svc.FinishWebAuthnLogin(tx, request.challenge_token, request.credential);
      });
  if (!session.done) {
    const auto& err = session.done.error();
    // Comes first because the store can fail during the passkey check as well as during the issue
    // of the tokens; both are answered as unavailable.
    if (isAuthStoreFailure(err)) return writeAuthUnavailable(ex, err);
    // accepted says that the passkey itself passed and the failure came afterwards. It has to be
    // tested before the branches below, which would blame the credential.
    if (session.accepted) return writeAuthFailure(ex, 400, "Token issue failed", err);
    if (auto written = WriteCeremonyFailure(ex, err)) return *written;
    // A failed verification and invalid credentials get the same status and text, so the answer
    // does not tell them apart.
    if (err.Is(ErrWebAuthnVerificationFailed()) || err.Is(ErrInvalidCredentials())) {
      return writeAuthError(ex, 401, "Unauthorized", "invalid webauthn assertion");
    }
    return writeAuthFailure(ex, 400, "WebAuthn login failed", err);
  }
  // Reached only when the session was stored. The tokens travel in the cookies, and the body names
  // only their lifetimes.
  setAuthCookies(ex, svc, *session.pair);
  // The access lifetime is the service's general setting, the refresh lifetime the one this
  // session was given, so each is read from its own source.
  return writeAuthResource(ex, 200, "auth_tokens",
                           {{"access_expires_in", WholeSeconds(svc.AccessTTL())},
                            {"refresh_expires_in", WholeSeconds(session.pair->refresh_ttl)}});
}

kernel::Result<void> AuthHandler::WebAuthnResetSetup(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  auto body = decodeAuthAttributes(ex, {"method", "password"});
  if (body.refused) return *body.refused;
  // method and password are read by position, in the order given to decodeAuthAttributes.
  const ResetSetupRequest request{.type = body.type, .method = body.attributes[0], .password = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // The steps of the reset are in writeSetupReset; this call supplies what is particular to
  // passkeys: the PIN action, the two service methods and the names used in the answers. Because
  // .remove and .reset are member pointers, a change to either method's signature has to fit what
  // the helper expects.
  return writeSetupReset(ex, Service(), user_id, request.method, request.password,
                         {.action = kWebAuthnResetPINAction,
                          .remove = &AuthService::DeleteWebAuthnSetup,
                          .reset = &AuthService::ResetWebAuthnSetup,
                          .resource_type = "auth_webauthn_reset_setup",
                          .failure_title = "WebAuthn reset setup failed"});
}

}  // namespace identity
