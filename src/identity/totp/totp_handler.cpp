// The user's own TOTP set-up over HTTP: POST /auth/totp/setup, /confirm,
// /disable and /reset-setup (by PIN action token or password). The code step
// of a sign-in, POST /auth/totp/verify, is in signin_handler.cpp.
#include <boost/json/object.hpp>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "kernel/text.hpp"
#include "kernel/validator.hpp"

namespace identity {

namespace http = kernel::http;
namespace validation = kernel::validation;

namespace {

// The attributes of the set-up body. The email must be present and well formed, but TOTPSetup
// works with the address stored for the user, not with this one.
struct SetupRequest {
  std::string type;
  std::string user_id;
  std::string email;
};
struct ConfirmRequest {
  std::string type;
  std::string user_id;
  std::string code;
};
struct DisableRequest {
  std::string type;
  std::string user_id;
};
// Has no user_id: the signed-in user is the only one this request can concern.
struct ResetSetupRequest {
  std::string type;
  std::string method;
  std::string password;
};

// The tag carries no data; its type alone selects the overload for a request. The schema is built
// on the first call and then reused, and its member pointers tie each attribute name to the field
// that is checked. The eq rule binds the body's type to this one endpoint, so a confirm body sent
// to set-up is refused.
const validation::Schema<SetupRequest>& ValidationSchema(validation::Tag<SetupRequest>) {
  static const validation::Schema<SetupRequest> schema{
      {"type", &SetupRequest::type, "required,eq=auth_totp_setup"},
      {"user_id", &SetupRequest::user_id, "required"},
      {"email", &SetupRequest::email, "required,email"},
  };
  return schema;
}
// The length rule sees the code as sent, because TOTPConfirm trims it only after validation.
const validation::Schema<ConfirmRequest>& ValidationSchema(validation::Tag<ConfirmRequest>) {
  static const validation::Schema<ConfirmRequest> schema{
      {"type", &ConfirmRequest::type, "required,eq=auth_totp_confirm"},
      {"user_id", &ConfirmRequest::user_id, "required"},
      {"code", &ConfirmRequest::code, "required,len=6"},
  };
  return schema;
}
const validation::Schema<DisableRequest>& ValidationSchema(validation::Tag<DisableRequest>) {
  static const validation::Schema<DisableRequest> schema{
      {"type", &DisableRequest::type, "required,eq=auth_totp_disable"},
      {"user_id", &DisableRequest::user_id, "required"},
  };
  return schema;
}
// The password may be left empty here whichever method is named; this schema does not tie the two
// fields together.
const validation::Schema<ResetSetupRequest>& ValidationSchema(validation::Tag<ResetSetupRequest>) {
  static const validation::Schema<ResetSetupRequest> schema{
      {"type", &ResetSetupRequest::type, "required,eq=auth_totp_reset_setup"},
      {"method", &ResetSetupRequest::method, "required,oneof=pin password"},
      {"password", &ResetSetupRequest::password, "omitempty,min=1"},
  };
  return schema;
}

// The answer already sent when user_id (as sent, not trimmed) is no UUID
// or names another user than the signed-in one.
std::optional<kernel::Result<void>> RefuseOtherUser(http::Exchange& ex, std::string_view given,
                                                    const kernel::Id& actor) {
  // The parsed ids are compared, not the texts. An unreadable id is a 422 that points at the
  // attribute, a readable one of somebody else a 403; nullopt means that nothing was written and
  // the handler may go on.
  auto id = kernel::Id::Parse(given);
  if (!id) return writeAuthError(ex, 422, "Validation error", "user_id is invalid UUID", "/data/attributes/user_id");
  if (*id != actor) return writeAuthError(ex, 403, "Forbidden", "user_id does not match authenticated user");
  return std::nullopt;
}

}  // namespace

// Cheap checks come first: signed-in user, body, schema, then ownership, and only after them the
// service. A step that refuses has already written its answer, so the handler must return that
// result at once and write nothing more.
kernel::Result<void> AuthHandler::TOTPSetup(http::Exchange& ex) const {
  const kernel::Id actor = authUserID(ex);
  if (actor.Empty()) return writeMissingAuthContext(ex);
  // The attributes are read back by position, so the order of these names must match the indexes
  // used in the request below.
  auto body = decodeAuthAttributes(ex, {"user_id", "email"});
  if (body.refused) return *body.refused;
  const SetupRequest request{.type = body.type, .user_id = body.attributes[0], .email = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (auto refused = RefuseOtherUser(ex, request.user_id, actor)) return *refused;

  const auto& svc = Service();
  auto user = svc.GetUserByID(ex.Ctx(), actor);
  // Two different outcomes: an error means the lookup itself failed, while an empty optional means
  // it worked and found no such user, which is answered with 401.
  if (!user) return writeAuthUnavailable(ex, user.error());
  if (!user->has_value()) return writeAuthError(ex, 401, "Unauthorized", "authenticated user not found");
  // The actor and the stored email go in, so nothing taken from the body reaches the service.
  auto setup = svc.SetupTOTP(ex.Ctx(), actor, (*user)->email);
  if (!setup) return writeAuthFailure(ex, 400, "TOTP setup failed", setup.error());
  return writeAuthResource(ex, 200, "auth_totp_setup",
                           {{"secret", setup->secret}, {"otpauth_url", setup->url}, {"issuer", setup->issuer}});
}

// The service has three outcomes: an error, false for a code that does not confirm, and true. Only
// true is answered with 200.
kernel::Result<void> AuthHandler::TOTPConfirm(http::Exchange& ex) const {
  const kernel::Id actor = authUserID(ex);
  if (actor.Empty()) return writeMissingAuthContext(ex);
  auto body = decodeAuthAttributes(ex, {"user_id", "code"});
  if (body.refused) return *body.refused;
  const ConfirmRequest request{.type = body.type, .user_id = body.attributes[0], .code = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (auto refused = RefuseOtherUser(ex, request.user_id, actor)) return *refused;

  auto confirmed = Service().ConfirmTOTP(ex.Ctx(), actor, kernel::text::TrimSpace(request.code));
  // No set-up and a wrong or used code get the one answer; a failed read or
  // write is a failure.
  if (!confirmed && isAuthStoreFailure(confirmed.error())) return writeAuthUnavailable(ex, confirmed.error());
  // Must follow the store check above, or a failed read would be reported to the user as a wrong
  // code. Testing confirmed first also keeps the dereference away from an error.
  if (!confirmed || !*confirmed) return writeAuthError(ex, 401, "Invalid TOTP", "code is invalid or expired");
  return writeAuthResource(ex, 200, "auth_totp_confirm", {{"confirmed", true}});
}

// Follows the same order of checks as TOTPSetup and needs no lookup of the user, since the id from
// the context is all that DisableTOTP takes.
kernel::Result<void> AuthHandler::TOTPDisable(http::Exchange& ex) const {
  const kernel::Id actor = authUserID(ex);
  if (actor.Empty()) return writeMissingAuthContext(ex);
  auto body = decodeAuthAttributes(ex, {"user_id"});
  if (body.refused) return *body.refused;
  const DisableRequest request{.type = body.type, .user_id = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (auto refused = RefuseOtherUser(ex, request.user_id, actor)) return *refused;

  if (auto disabled = Service().DisableTOTP(ex.Ctx(), actor); !disabled) {
    return writeAuthFailure(ex, 400, "Disable TOTP failed", disabled.error());
  }
  return writeAuthResource(ex, 200, "auth_totp_disable", {{"disabled", true}});
}

// The target of the reset comes from the authentication context alone, which is why
// RefuseOtherUser is not called here.
kernel::Result<void> AuthHandler::TOTPResetSetup(http::Exchange& ex) const {
  const kernel::Id actor = authUserID(ex);
  if (actor.Empty()) return writeMissingAuthContext(ex);
  auto body = decodeAuthAttributes(ex, {"method", "password"});
  if (body.refused) return *body.refused;
  const ResetSetupRequest request{.type = body.type, .method = body.attributes[0], .password = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // writeSetupReset gets the method and password as sent and writes the answer. The struct makes
  // it act on TOTP: the PIN action name, the two AuthService members it may call, and the resource
  // type and title for its answers. Member and action must belong to the same kind of set-up.
  return writeSetupReset(ex, Service(), actor, request.method, request.password,
                         {.action = kTOTPResetPINAction,
                          .remove = &AuthService::DeleteTOTPSetup,
                          .reset = &AuthService::ResetTOTPSetup,
                          .resource_type = "auth_totp_reset_setup",
                          .failure_title = "TOTP reset setup failed"});
}

}  // namespace identity
