#include "identity/guards.hpp"

#include <utility>

#include "identity/auth_service.hpp"
#include "identity/pin/pin_actions.hpp"
#include "kernel/appctx.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/translate.hpp"

namespace identity {
namespace {

using kernel::http::Exchange;
namespace apperrors = kernel::apperrors;

// Answers with a copy of the catalogue entry, its message replaced when
// detail is given.
kernel::Result<void> Refuse(Exchange& ex, const apperrors::Def& def, std::string_view detail = {}) {
  auto e = apperrors::New(def);
  if (!detail.empty()) e->message = std::string(detail);
  return apperrors::Write(ex.Res(), e, &ex.Values());
}

constexpr std::string_view kNotConfigured = "auth service not configured";

std::string AccessCookie(const Exchange& ex, const AuthService& auth) {
  return ex.CookieValue(auth.AccessCookieName()).value_or("");
}

// A check that could not read what it checks: 503, the cause logged with the
// request id, never a refusal the client would take for a sign-out.
bool Unavailable(const kernel::Error& err) { return err.Is(ErrIdentityStoreUnavailable()); }

kernel::http::Handler permissionRequired(const AuthService* auth, std::string key, bool consume) {
  return [auth, key = std::move(key), consume](Exchange& ex) -> kernel::Result<void> {
    if (auth == nullptr) return Refuse(ex, apperrors::ErrUserUnauthorized, kNotConfigured);
    const kernel::Id user_id = kernel::handlers::ActorUserID(ex.Values());
    if (user_id.Empty()) return Refuse(ex, apperrors::ErrUserUnauthorized, "missing auth context");
    const kernel::Context& ctx = ex.Ctx();

    // Whether the key is held and whether it needs a PIN: one read.
    auto grant = auth->CheckPermission(ctx, user_id, key);
    if (!grant && Unavailable(grant.error())) return WriteIdentityUnavailable(ex, grant.error());
    if (!grant) return Refuse(ex, apperrors::ErrForbiddenAccess, "failed to verify permission");
    if (!grant->held) return Refuse(ex, apperrors::ErrForbiddenAccess, "insufficient permission");
    if (!grant->requires_pin) return ex.Next();

    std::string action = PinActionForPermissionKey(key);
    if (action.empty()) action = key;
    const std::string token(ex.Req().Header(kPINVerificationTokenHeader).value_or(""));

    // The access cookie is checked again, bound to the PIN action token's
    // session; a cookie that stopped being valid after AuthRequired is a
    // sign-in problem, not a missing PIN.
    auto checked =
        auth->CheckSecurityPINActionForAccessToken(ctx, AccessCookie(ex, *auth), user_id, action, token, consume);
    if (checked) return ex.Next();
    if (Unavailable(checked.error())) return WriteIdentityUnavailable(ex, checked.error());
    if (checked.error().Is(ErrInvalidPINAction())) return Refuse(ex, apperrors::ErrPINVerificationRequired202);
    return Refuse(ex, apperrors::ErrTokenInvalid);
  };
}

}  // namespace

kernel::Result<void> WriteIdentityUnavailable(Exchange& ex, const kernel::Error& cause) {
  return apperrors::Write(ex.Res(), apperrors::WithCause(apperrors::New(apperrors::ErrAuthServiceUnavailable), cause),
                          &ex.Values());
}

kernel::http::Handler AuthRequired(const AuthService* auth) {
  return [auth](Exchange& ex) -> kernel::Result<void> {
    if (auth == nullptr) return Refuse(ex, apperrors::ErrUserUnauthorized, kNotConfigured);
    auto user_id = auth->ParseAccessToken(ex.Ctx(), AccessCookie(ex, *auth));
    if (!user_id && Unavailable(user_id.error())) return WriteIdentityUnavailable(ex, user_id.error());
    if (!user_id || user_id->Empty()) return Refuse(ex, apperrors::ErrTokenInvalid);
    ex.Values().Set("user_id", *user_id);
    ex.SetCtx(kernel::appctx::WithUserID(ex.Ctx(), *user_id));
    return ex.Next();
  };
}

kernel::http::Handler PermissionRequired(const AuthService* auth, std::string key) {
  return permissionRequired(auth, std::move(key), true);
}

kernel::http::Handler PermissionRequiredReusable(const AuthService* auth, std::string key) {
  return permissionRequired(auth, std::move(key), false);
}

}  // namespace identity
