#include "identity/guards.hpp"

#include <any>
#include <memory>
#include <utility>

#include "identity/auth_service.hpp"
#include "identity/pin_actions.hpp"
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

// The user as AuthRequired's access check read it, kept for the permission
// check of the same request.
const std::string kCheckedUser = "auth_checked_user";

const User* CheckedUser(const Exchange& ex, const kernel::Id& user_id) {
  const std::any* v = ex.Values().Get(kCheckedUser);
  const auto* user = v != nullptr ? std::any_cast<std::shared_ptr<const User>>(v) : nullptr;
  return user != nullptr && *user && (*user)->id == user_id ? user->get() : nullptr;
}

kernel::http::Handler permissionRequired(const AuthService* auth, std::string key, bool consume) {
  return [auth, key = std::move(key), consume](Exchange& ex) -> kernel::Result<void> {
    if (auth == nullptr) return Refuse(ex, apperrors::ErrUserUnauthorized, kNotConfigured);
    const kernel::Id user_id = kernel::handlers::ActorUserID(ex.Values());
    if (user_id.Empty()) return Refuse(ex, apperrors::ErrUserUnauthorized, "missing auth context");
    const kernel::Context& ctx = ex.Ctx();

    const User* caller = CheckedUser(ex, user_id);
    auto held = caller != nullptr ? auth->HasPermission(ctx, *caller, key) : auth->HasPermission(ctx, user_id, key);
    if (!held) return Refuse(ex, apperrors::ErrForbiddenAccess, "failed to verify permission");
    if (!*held) return Refuse(ex, apperrors::ErrForbiddenAccess, "insufficient permission");

    auto needs_pin = auth->PermissionRequiresPIN(ctx, key);
    if (!needs_pin) return Refuse(ex, apperrors::ErrForbiddenAccess, "failed to verify PIN requirement");
    if (!*needs_pin) return ex.Next();

    std::string action = PinActionForPermissionKey(key);
    if (action.empty()) action = key;
    const std::string token(ex.Req().Header(kPINVerificationTokenHeader).value_or(""));

    // A cookie that stopped being valid after AuthRequired is a sign-in
    // problem, not a missing PIN: answer it as such.
    std::string session_id;
    if (const std::string cookie = AccessCookie(ex, *auth); !cookie.empty()) {
      auto sid = auth->ParseAccessTokenSessionID(ctx, cookie);
      if (!sid) return Refuse(ex, apperrors::ErrTokenInvalid);
      session_id = std::move(*sid);
    }

    auto checked = consume ? auth->ConsumeSecurityPINActionTokenInSession(ctx, user_id, action, token, session_id)
                           : auth->ValidateSecurityPINActionTokenInSession(ctx, user_id, action, token, session_id);
    if (!checked) return Refuse(ex, apperrors::ErrPINVerificationRequired202);
    return ex.Next();
  };
}

}  // namespace

kernel::http::Handler AuthRequired(const AuthService* auth) {
  return [auth](Exchange& ex) -> kernel::Result<void> {
    if (auth == nullptr) return Refuse(ex, apperrors::ErrUserUnauthorized, kNotConfigured);
    auto user = auth->ParseAccessTokenUser(ex.Ctx(), AccessCookie(ex, *auth));
    if (!user || user->id.Empty()) return Refuse(ex, apperrors::ErrTokenInvalid);
    const kernel::Id user_id = user->id;
    ex.Values().Set("user_id", user_id);
    ex.Values().Set(kCheckedUser, std::shared_ptr<const User>(std::make_shared<User>(std::move(*user))));
    ex.SetCtx(kernel::appctx::WithUserID(ex.Ctx(), user_id));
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
