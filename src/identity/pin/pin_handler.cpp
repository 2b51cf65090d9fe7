// The security PIN over HTTP: set-up, verification for an action (which
// issues the PIN action token), change, the reset request of a locked PIN,
// the forgotten-PIN link and the reset.
#include <boost/json/object.hpp>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/validator.hpp"

namespace identity {

namespace http = kernel::http;
namespace validation = kernel::validation;
namespace apperrors = kernel::apperrors;

namespace {

// One rule for every PIN field, current, new and repeated. PINs stay strings from here on, so
// "001234" keeps its leading zeros and its length of 6. The messages that say "exactly 6 digits"
// further down repeat this length and have to change with it.
constexpr std::string_view kPINRule = "required,len=6,numeric";

// The request structs hold the body's type and its attributes as sent. Each handler fills one from
// the decoded body and passes it to validateAuthBody before using the values.
struct SetupRequest {
  std::string type;
  std::string pin;
  std::string confirm_pin;
};
struct VerifyRequest {
  std::string type;
  std::string pin;
  std::string action;
};
struct ChangeRequest {
  std::string type;
  std::string current_pin;
  std::string new_pin;
  std::string confirm_pin;
};
struct ForgotRequest {
  std::string type;
  std::string email;
};
// Which proof is needed depends on the method, so the schema covers the type alone and CheckMethod
// looks at the other fields.
struct RequestResetRequest {
  std::string type;
  std::string method;
  std::string password;
  std::string reauth_token;
};
// As with the reset request, method, token and proof depend on one another and are checked in the
// handler; the schema covers the type and the two PIN fields.
struct ResetRequest {
  std::string type;
  std::string token;
  std::string method;
  std::string password;
  std::string reauth_token;
  std::string new_pin;
  std::string confirm_pin;
};

// The tag argument carries no data; its type selects the overload for the request struct. Each
// schema is a static built on the first call and shared by later requests. Rules here look at one
// field at a time, so the comparison of the two PINs is left to the handler.
const validation::Schema<SetupRequest>& ValidationSchema(validation::Tag<SetupRequest>) {
  static const validation::Schema<SetupRequest> schema{
      {"type", &SetupRequest::type, "required,eq=auth_pin_setup"},
      {"pin", &SetupRequest::pin, kPINRule},
      {"confirm_pin", &SetupRequest::confirm_pin, kPINRule},
  };
  return schema;
}
const validation::Schema<VerifyRequest>& ValidationSchema(validation::Tag<VerifyRequest>) {
  static const validation::Schema<VerifyRequest> schema{
      {"type", &VerifyRequest::type, "required,eq=auth_pin_verify"},
      {"pin", &VerifyRequest::pin, kPINRule},
      {"action", &VerifyRequest::action, "required,uuid4"},
  };
  return schema;
}
const validation::Schema<ChangeRequest>& ValidationSchema(validation::Tag<ChangeRequest>) {
  static const validation::Schema<ChangeRequest> schema{
      {"type", &ChangeRequest::type, "required,eq=auth_pin_change"},
      {"current_pin", &ChangeRequest::current_pin, kPINRule},
      {"new_pin", &ChangeRequest::new_pin, kPINRule},
      {"confirm_pin", &ChangeRequest::confirm_pin, kPINRule},
  };
  return schema;
}
const validation::Schema<ForgotRequest>& ValidationSchema(validation::Tag<ForgotRequest>) {
  static const validation::Schema<ForgotRequest> schema{
      {"type", &ForgotRequest::type, "required,eq=auth_forgot_pin"},
      {"email", &ForgotRequest::email, "required,email"},
  };
  return schema;
}
const validation::Schema<RequestResetRequest>& ValidationSchema(validation::Tag<RequestResetRequest>) {
  static const validation::Schema<RequestResetRequest> schema{
      {"type", &RequestResetRequest::type, "required,eq=auth_pin_request_reset"},
  };
  return schema;
}
const validation::Schema<ResetRequest>& ValidationSchema(validation::Tag<ResetRequest>) {
  static const validation::Schema<ResetRequest> schema{
      {"type", &ResetRequest::type, "required,eq=auth_reset_pin"},
      {"new_pin", &ResetRequest::new_pin, kPINRule},
      {"confirm_pin", &ResetRequest::confirm_pin, kPINRule},
  };
  return schema;
}

// Used by the handlers that act for the signed-in user. The forgotten-PIN and reset handlers do
// not call it, since they work without a session.
kernel::Result<void> MissingUser(http::Exchange& ex) {
  return writeAuthCatalogue(ex, apperrors::ErrUserUnauthorized, "missing auth context");
}

// Takes the attribute's JSON name and builds the pointer to it: "confirm_pin" becomes
// "/data/attributes/confirm_pin". The name must match the request's spelling, or the client cannot
// attach the message to its field.
kernel::Result<void> Invalid(http::Exchange& ex, std::string_view detail, std::string_view attribute) {
  return writeAuthError(ex, 422, "Validation error", detail, "/data/attributes/" + std::string(attribute));
}

// The answers of a failed PIN check (verification and change).
kernel::Result<void> WritePINFailure(http::Exchange& ex, std::string_view title, const kernel::Error& err) {
  if (err.Is(ErrSecurityPINNotSet())) return writeAuthCatalogue(ex, apperrors::ErrPINNotSet);
  // A PIN that is already locked and one whose attempts have just run out get the same answer.
  if (err.Is(ErrSecurityPINLocked()) || err.Is(ErrSecurityPINAttemptLimit())) {
    return writeAuthCatalogue(ex, apperrors::ErrPINBlocked);
  }
  if (err.Is(ErrInvalidSecurityPIN())) return writeAuthCatalogue(ex, apperrors::ErrPINIncorrect);
  // Whatever is not a known PIN error goes to the general failure answer, with the caller's title
  // telling verification and change apart.
  return writeAuthFailure(ex, 400, title, err);
}

// The reset method (trimmed, lower-cased, "password" when empty) and the
// answer already sent when its proof is missing or the method is unknown.
struct Method {
  std::string name;
  // Empty means the request may go on. When set, the answer has been written and the value is the
  // outcome of writing it, which can itself be a success; so callers must test the optional, not
  // the result inside it.
  std::optional<kernel::Result<void>> refused;
};
// Sends the refusal itself, so a caller has to return at once when refused is set, or a second
// answer would follow. An empty method with a password of two spaces, for example, is taken as
// "password" and refused on the password attribute.
Method CheckMethod(http::Exchange& ex, std::string_view method, std::string_view password,
                   std::string_view reauth_token) {
  Method out{.name = normalizePINResetMethod(method)};
  // Spaces alone count as missing. The trimming serves this test only; the handlers pass the
  // password and the token on as they were sent.
  const auto blank = [](std::string_view s) { return kernel::text::TrimSpace(s).empty(); };
  if (out.name == "password") {
    if (blank(password)) out.refused = Invalid(ex, "password is required when method is password", "password");
  } else if (out.name == "microsoft") {
    if (blank(reauth_token))
      out.refused = Invalid(ex, "reauth_token is required when method is microsoft", "reauth_token");
  } else {
    out.refused = Invalid(ex, "method must be one of: password, microsoft", "method");
  }
  return out;
}

// A missing header becomes an empty string, so a client without a User-Agent is not refused here.
std::string UserAgent(const http::Exchange& ex) { return std::string(ex.Req().Header("User-Agent").value_or("")); }

}  // namespace

// The user is checked before the body is read, so a signed-out caller learns nothing about its
// body. The service is reached once the fields are well formed and both PINs agree.
kernel::Result<void> AuthHandler::SetupSecurityPIN(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return MissingUser(ex);
  // The values come back in the order of the names listed here, and the struct below picks them by
  // index. Reordering the list without the indexes would swap fields without a compile error, as
  // they are all strings. The other handlers rely on the same pairing.
  auto body = decodeAuthAttributes(ex, {"pin", "confirm_pin"});
  if (body.refused) return *body.refused;
  const SetupRequest request{.type = body.type, .pin = body.attributes[0], .confirm_pin = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (request.pin != request.confirm_pin) return Invalid(ex, "confirm_pin must match pin", "confirm_pin");

  if (auto set = Service().SetSecurityPIN(ex.Ctx(), user_id, request.pin); !set) {
    const auto& err = set.error();
    // The catalogue has no entry for a PIN that is already set.
    if (err.Is(ErrSecurityPINAlreadySet())) return writeAuthCatalogue(ex, apperrors::ErrPINNotSet);
    // The schema has already asked for six digits; if the service still rejects the PIN, the
    // client gets a field error like the other input errors.
    if (err.Is(ErrInvalidSecurityPIN())) return Invalid(ex, "pin must be exactly 6 digits", "pin");
    return writeAuthFailure(ex, 400, "Setup PIN failed", err);
  }
  return writeAuthResource(ex, 200, "auth_pin_setup", {{"configured", true}});
}

// Checks the PIN for one action and hands back the token for it. The session identifier is read
// from the access cookie and passed to the service along with the user and the action.
kernel::Result<void> AuthHandler::VerifySecurityPIN(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return MissingUser(ex);
  auto body = decodeAuthAttributes(ex, {"pin", "action"});
  if (body.refused) return *body.refused;
  const VerifyRequest request{.type = body.type, .pin = body.attributes[0], .action = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  const auto& svc = Service();
  // Stays empty when there is no access cookie, and the service is then called with an empty
  // session.
  std::string session_id;
  if (const std::string cookie = readAccessCookie(ex, svc); !cookie.empty()) {
    auto sid = svc.ParseAccessTokenSessionID(ex.Ctx(), cookie);
    // Tested before the plain failure: otherwise an outage of the store would be reported as an
    // invalid token and send the user to sign in again.
    if (!sid && isAuthStoreFailure(sid.error())) return writeAuthUnavailable(ex, sid.error());
    if (!sid) return writeAuthCatalogue(ex, apperrors::ErrTokenInvalid);
    session_id = std::move(*sid);
  }
  auto token = svc.verifySecurityPINForAction(ex.Ctx(), user_id, request.pin, request.action, session_id);
  if (!token) return WritePINFailure(ex, "Verify PIN failed", token.error());
  // The lifetime is given in milliseconds whatever unit the service uses; five minutes would be
  // sent as 300000.
  return writeAuthResource(
      ex, 200, "auth_pin_verify",
      {{"verified", true},
       {"action_token", *token},
       {"action_token_ttl_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(svc.SecurityPINTokenTTL()).count()}});
}

kernel::Result<void> AuthHandler::ChangeSecurityPIN(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return MissingUser(ex);
  auto body = decodeAuthAttributes(ex, {"current_pin", "new_pin", "confirm_pin"});
  if (body.refused) return *body.refused;
  const ChangeRequest request{.type = body.type,
                              .current_pin = body.attributes[0],
                              .new_pin = body.attributes[1],
                              .confirm_pin = body.attributes[2]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  // Compared before the service is called, so a mistyped repetition is answered without the
  // current PIN being checked.
  if (request.new_pin != request.confirm_pin) return Invalid(ex, "confirm_pin must match new_pin", "confirm_pin");
  if (auto changed = Service().ChangeSecurityPIN(ex.Ctx(), user_id, request.current_pin, request.new_pin); !changed) {
    // Shares the answers of verification, so a wrong current PIN reads as an incorrect PIN and not
    // as a faulty field.
    return WritePINFailure(ex, "Change PIN failed", changed.error());
  }
  return writeAuthResource(ex, 200, "auth_pin_change", {{"updated", true}});
}

// Needs no signed-in user; the account is named by the email alone. The address and user agent of
// the request go to the service with it.
kernel::Result<void> AuthHandler::ForgotSecurityPIN(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"email"});
  if (body.refused) return *body.refused;
  const ForgotRequest request{.type = body.type, .email = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  // The same answer whether or not the account exists; a failure of the
  // store or the delivery is a failure.
  if (auto sent = Service().ForgotSecurityPIN(ex.Ctx(), request.email, ex.Req().remote_ip, UserAgent(ex));
      !sent && isAuthStoreFailure(sent.error())) {
    return writeAuthUnavailable(ex, sent.error());
  }
  return writeAuthResource(ex, 200, "auth_forgot_pin",
                           {{"message", "If the account exists, a security PIN reset link has been sent."}});
}

// Unlike set-up, verification and change, the body is decoded and validated before the user is
// looked at, so a malformed body is answered as such even without a session.
kernel::Result<void> AuthHandler::RequestSecurityPINReset(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"method", "password", "reauth_token"});
  if (body.refused) return *body.refused;
  const RequestResetRequest request{.type = body.type,
                                    .method = body.attributes[0],
                                    .password = body.attributes[1],
                                    .reauth_token = body.attributes[2]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return MissingUser(ex);
  auto method = CheckMethod(ex, request.method, request.password, request.reauth_token);
  if (method.refused) return *method.refused;

  // The normalised name is passed, not the raw field: for an empty method the service receives
  // "password". Both proofs are handed over, including the one the method does not use.
  auto requested = Service().RequestSecurityPINReset(ex.Ctx(), user_id, method.name, request.password,
                                                     request.reauth_token, ex.Req().remote_ip, UserAgent(ex));
  if (!requested) {
    const auto& err = requested.error();
    if (err.Is(ErrInvalidPINResetPassword())) return writeAuthCatalogue(ex, apperrors::ErrUserUnauthorized);
    if (err.Is(ErrInvalidSSOReauth())) return writeAuthCatalogue(ex, apperrors::ErrTokenInvalid);
    // CheckMethod lets just the two known names through; this branch answers a refusal by the
    // service itself with the same text.
    if (err.Is(ErrInvalidReauthMethod())) {
      return Invalid(ex, "method must be one of: password, microsoft", "method");
    }
    if (err.Is(ErrSecurityPINNotBlocked())) return writeAuthCatalogue(ex, apperrors::ErrPINNotBlocked);
    if (err.Is(ErrSecurityPINResetRatelimit())) return writeAuthCatalogue(ex, apperrors::ErrPINAttemptLimitReached);
    (void)apperrors::HiddenErrorText(err, 500, "", &ex.Values());
    // The client gets fixed wording; the text of the underlying error is not put into the answer.
    return writeAuthError(ex, 500, "Reset request failed", "unable to send reset email at this time");
  }
  return writeAuthResource(ex, 200, "auth_pin_request_reset",
                           {{"message", "If allowed, a security PIN reset link has been sent to your email."}});
}

// Does not read the signed-in user: the link token, the method and its proof go to the service,
// which decides whose PIN is reset. Checks run from the schema through the PIN comparison and the
// token to the proof, and the first failure is the one answered.
kernel::Result<void> AuthHandler::ResetSecurityPIN(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"token", "method", "password", "reauth_token", "new_pin", "confirm_pin"});
  if (body.refused) return *body.refused;
  const auto& a = body.attributes;
  const ResetRequest request{.type = body.type,
                             .token = a[0],
                             .method = a[1],
                             .password = a[2],
                             .reauth_token = a[3],
                             .new_pin = a[4],
                             .confirm_pin = a[5]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (request.new_pin != request.confirm_pin) return Invalid(ex, "confirm_pin must match new_pin", "confirm_pin");
  // Normalised before the token test so that "", " Password " and "password" are all held to the
  // token rule.
  const std::string method = normalizePINResetMethod(request.method);
  // The link token is demanded for the password method alone; with microsoft a blank token passes
  // on to the service, and the reauth_token is what must be present.
  if (method == "password" && kernel::text::TrimSpace(request.token).empty()) {
    return Invalid(ex, "token is required when method is password", "token");
  }
  // Normalising the name a second time inside CheckMethod leaves it as it is, so the method
  // checked here is the one given to the service.
  auto checked = CheckMethod(ex, method, request.password, request.reauth_token);
  if (checked.refused) return *checked.refused;

  const auto& svc = Service();
  auto reset =
      svc.ResetSecurityPIN(ex.Ctx(), request.token, method, request.password, request.reauth_token, request.new_pin);
  if (!reset) {
    const auto& err = reset.error();
    if (err.Is(ErrInvalidResetLink())) return writeAuthCatalogue(ex, apperrors::ErrInvalidRequest);
    if (err.Is(ErrInvalidPINResetPassword())) return writeAuthCatalogue(ex, apperrors::ErrUserUnauthorized);
    if (err.Is(ErrInvalidSSOReauth())) return writeAuthCatalogue(ex, apperrors::ErrTokenInvalid);
    if (err.Is(ErrInvalidReauthMethod())) {
      return Invalid(ex, "method must be one of: password, microsoft", "method");
    }
    // No current PIN is involved in a reset, so this error can be pinned to new_pin, whereas
    // WritePINFailure reports the same error as an incorrect PIN.
    if (err.Is(ErrInvalidSecurityPIN())) return Invalid(ex, "new_pin must be exactly 6 digits", "new_pin");
    (void)apperrors::HiddenErrorText(err, 500, "", &ex.Values());
    return writeAuthError(ex, 500, "Reset security PIN failed", "unable to reset security PIN at this time");
  }
  boost::json::object attributes{{"message", "Security PIN has been reset successfully."}, {"reset_success", true}};
  // The key is added only when a redirect address is configured and not blank, so clients must
  // expect it to be absent rather than empty.
  if (auto redirect = kernel::text::TrimSpace(svc.SSOSuccessRedirectURL()); !redirect.empty()) {
    attributes["redirect_url"] = redirect;
  }
  return writeAuthResource(ex, 200, "auth_reset_pin", attributes);
}

}  // namespace identity
