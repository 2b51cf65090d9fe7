// Keeping a signed-in session going and showing the signed-in user: token
// refresh, logout, the user's sessions and the end of one, the profile and
// the change of the user's time zone.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"
#include "identity/pin/pin_actions.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/timezone.hpp"

namespace identity {

using kernel::http::Exchange;

namespace {

// Cuts toward zero: 1.9 s gives 1.
std::int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// {"type": type, ["id": id,] "attributes": attributes}, members in this order.
kernel::Result<void> WriteResource(Exchange& ex, std::string_view type, std::string_view id,
                                   boost::json::object attributes) {
  boost::json::object data;
  data["type"] = type;
  // Answers about an action or a list pass an empty id and carry no id member; the two user
  // answers pass the user's id.
  if (!id.empty()) data["id"] = id;
  data["attributes"] = std::move(attributes);
  return kernel::jsonapi::Write(ex.Res(), 200, data);
}

// A zone of nothing but blanks counts as none: "  " gives "UTC", " Asia/Tokyo " gives
// "Asia/Tokyo".
std::string TimezoneOrUTC(std::string_view zone) {
  const auto trimmed = kernel::text::TrimSpace(zone);
  return trimmed.empty() ? "UTC" : std::string(trimmed);
}

std::string VerifiedAt(const User& u) { return kernel::handlers::TimeStringOrEmpty(u.email_verified_at); }

// The session id of the request's own access token; "" when there is none
// or the token names none. A store that could not be read is an error.
kernel::Result<std::string> CurrentSessionID(const Exchange& ex, const AuthService& svc) {
  const std::string access = readAccessCookie(ex, svc);
  if (access.empty()) return std::string();
  auto sid = svc.ParseAccessTokenSessionID(ex.Ctx(), access);
  // Only a store failure goes up as an error. A token refused for another reason falls through to
  // "", so callers treat the request as one without a current session.
  if (!sid && isAuthStoreFailure(sid.error())) return std::unexpected(sid.error());
  return sid ? *sid : std::string();
}

kernel::Result<void> UserNotFound(Exchange& ex) { return writeAuthError(ex, 401, "Unauthorized", "user not found"); }

// The time-zone answer: 422 at the attribute for the time-zone rule's errors.
std::optional<kernel::Result<void>> TimezoneRefusal(Exchange& ex, const kernel::Error& err) {
  // nullopt tells the caller that the error is not one of the time-zone rule's, so the caller has
  // to pick the answer itself.
  if (!err.Is(kernel::timezone::ErrEmpty()) && !err.Is(kernel::timezone::ErrInvalid())) return std::nullopt;
  return writeAuthErrors(ex, 422, kernel::handlers::TimezoneValidationError("/data/attributes/timezone", err));
}

// The body of PATCH /me/timezone.
struct TimezoneUpdateRequest {
  std::string type;
  std::string timezone;
};

// The Tag parameter's type picks this overload for TimezoneUpdateRequest. The schema is a function
// static, built on the first call and kept until the program ends, which is why a reference to it
// can be returned.
const kernel::validation::Schema<TimezoneUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<TimezoneUpdateRequest>) {
  static const kernel::validation::Schema<TimezoneUpdateRequest> schema{
      {"type", &TimezoneUpdateRequest::type, "required"},
      {"timezone", &TimezoneUpdateRequest::timezone, "required"},
  };
  return schema;
}

}  // namespace

// Trades the refresh cookie for a new token pair. An empty cookie text is not singled out here: it
// goes to the service like any other, and the kind of error that comes back decides between
// unavailable and 401.
kernel::Result<void> AuthHandler::Refresh(kernel::http::Exchange& ex) const {
  const std::string refresh = readRefreshCookie(ex, *svc_);
  const std::string user_agent(ex.Req().Header("User-Agent").value_or(""));
  auto pair = svc_->RefreshTokensWithClientAndDeviceType(ex.Ctx(), refresh, user_agent, ex.Req().remote_ip,
                                                         readDeviceTypeHint(ex));
  if (!pair && isAuthStoreFailure(pair.error())) {
    // The store could not be read: not a refused token. The cookies stay as
    // they are, so that the client tries again once the store is back.
    return WriteIdentityUnavailable(ex, pair.error());
  }
  if (!pair) return writeAuthFailure(ex, 401, "Unauthorized", pair.error());
  // Set-Cookie is a header, so the cookies are set before the body is written.
  setAuthCookies(ex, *svc_, *pair);
  // A pair without a positive lifetime of its own reports the service's general one: refresh_ttl 0
  // gives RefreshTTL(), refresh_ttl 1 h gives 3600 in the answer.
  const auto refresh_ttl =
      pair->refresh_ttl > std::chrono::nanoseconds::zero() ? pair->refresh_ttl : svc_->RefreshTTL();
  // Both lifetimes go out in whole seconds. The microsoft member is fixed text, the same for each
  // successful refresh; nothing in it is taken from pair.
  return WriteResource(ex, "auth_tokens", "",
                       {{"access_expires_in", Seconds(svc_->AccessTTL())},
                        {"refresh_expires_in", Seconds(refresh_ttl)},
                        {"microsoft", {{"status", "checked_during_refresh"}, {"token", boost::json::object()}}}});
}

kernel::Result<void> AuthHandler::Logout(kernel::http::Exchange& ex) const {
  const auto& ctx = ex.Ctx();
  // Stays empty when there is no access cookie or its token is refused. SignOut is still called
  // then, with the refresh cookie as the other way to find what to end.
  Id signed_in;
  if (const std::string access = readAccessCookie(ex, *svc_); !access.empty()) {
    // Signing out on one device signs the user out everywhere. A token that
    // no longer holds signs nobody out; a store that failed leaves the
    // sessions alive, which is no sign-out.
    auto user_id = svc_->ParseAccessToken(ctx, access);
    if (!user_id && isAuthStoreFailure(user_id.error())) return writeAuthUnavailable(ex, user_id.error());
    if (user_id) signed_in = *user_id;
  }
  if (auto ended = svc_->SignOut(ctx, signed_in, readRefreshCookie(ex, *svc_)); !ended) {
    return writeAuthUnavailable(ex, ended.error());
  }
  // Reached only after SignOut has succeeded. Clearing the cookies earlier would leave a client
  // whose sign-out failed without the tokens it needs to try again.
  clearAuthCookies(ex, *svc_);
  return WriteResource(ex, "auth_logout", "", {{"logged_out", true}});
}

kernel::Result<void> AuthHandler::Sessions(kernel::http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  // An empty id is a valid outcome here, and the list is still read; only a store failure ends the
  // request.
  auto current = CurrentSessionID(ex, *svc_);
  if (!current) return writeAuthUnavailable(ex, current.error());
  auto sessions = svc_->ListUserSessions(ex.Ctx(), user_id, *current);
  if (!sessions) return writeAuthFailure(ex, 400, "List sessions failed", sessions.error());
  boost::json::array list;
  // With no sessions the loop adds nothing and the answer carries an empty array, not a missing
  // member.
  for (const auto& s : *sessions) {
    boost::json::object o;
    o["id"] = s.id;
    o["device_name"] = s.device_name;
    // The user agent and the address are left out when empty, so clients must treat both as
    // optional; the other members are present for each session.
    if (!s.user_agent.empty()) o["user_agent"] = s.user_agent;
    if (!s.ip_address.empty()) o["ip_address"] = s.ip_address;
    o["created_at"] = FormatSessionTime(s.created_at);
    o["last_active_at"] = FormatSessionTime(s.last_active_at);
    o["active_now"] = s.active_now;
    list.push_back(std::move(o));
  }
  return WriteResource(ex, "auth_sessions", "", {{"sessions", std::move(list)}});
}

kernel::Result<void> AuthHandler::DeleteSession(kernel::http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  const std::string session_id(kernel::text::TrimSpace(ex.Param("session_id")));
  // The id is checked after trimming and before any store access, so malformed text gets a 422
  // that points at the path parameter and never reaches the revocation.
  if (!isCanonicalUUID(session_id)) {
    return writeAuthError(ex, 422, "Validation error", "session_id is invalid UUID", "/path/session_id");
  }
  // Read before the revocation: afterwards the cookie's session is gone and
  // the token no longer says which session it was.
  const auto current = CurrentSessionID(ex, *svc_);
  if (!current) return writeAuthUnavailable(ex, current.error());
  const std::string& own = *current;
  // Ownership is the service's decision: it gets both the user and the session id. Its errors are
  // split into 404 for an unknown or already ended session, 401 for one of another user, and 400
  // for the rest.
  if (auto revoked = svc_->RevokeUserSession(ex.Ctx(), user_id, session_id); !revoked) {
    const auto& err = revoked.error();
    if (err.Is(ErrSessionNotFound())) {
      return writeAuthError(ex, 404, "Session not found", "session is not found or already revoked");
    }
    if (err.Is(ErrInvalidToken())) {
      return writeAuthError(ex, 401, "Unauthorized", "session does not belong to current user");
    }
    return writeAuthFailure(ex, 400, "Delete session failed", err);
  }
  // The cookies go only when the caller ended the session they belong to; ending the session of
  // another device leaves this one signed in. An empty own id means the current session is
  // unknown, and the cookies stay.
  if (!own.empty() && own == session_id) clearAuthCookies(ex, *svc_);
  return WriteResource(ex, "auth_session_delete", "", {{"deleted", true}});
}

// Gathers the profile from many separate reads. Any of them that fails ends the request as
// unavailable, so that a client never takes a missing fact, such as a second factor that could not
// be read, for a "no".
kernel::Result<void> AuthHandler::Me(kernel::http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  const auto& ctx = ex.Ctx();
  auto loaded = svc_->GetUserByID(ctx, user_id);
  if (!loaded) return writeAuthUnavailable(ex, loaded.error());
  // Two levels: an error above means the read failed, while an empty optional here means that the
  // read worked and found no such user, which is answered with 401.
  if (!loaded->has_value()) return UserNotFound(ex);
  const auto& user = *loaded;

  // These values stay when there is no access cookie or its token is refused for a reason other
  // than the store; the profile is answered all the same.
  SessionAuthContext session{.method = "unknown", .provider = "unknown"};
  if (const std::string access = readAccessCookie(ex, *svc_); !access.empty()) {
    auto found = svc_->GetSessionAuthContextFromAccessToken(ctx, access);
    if (!found && isAuthStoreFailure(found.error())) return writeAuthUnavailable(ex, found.error());
    if (found) session = std::move(*found);
  }
  auto roles = authRoleResponseData(*svc_, ex, *user);
  if (!roles) return writeAuthUnavailable(ex, roles.error());
  auto permissions = permissionAttrs(*svc_, ex, user_id);
  if (!permissions) return writeAuthUnavailable(ex, permissions.error());
  auto totp = svc_->IsTOTPEnabled(ctx, user_id);
  if (!totp) return writeAuthUnavailable(ex, totp.error());
  auto totp_before = svc_->IsTOTPPreviouslyConfigured(ctx, user_id);
  if (!totp_before) return writeAuthUnavailable(ex, totp_before.error());
  auto webauthn = svc_->IsWebAuthnConfigured(ctx, user_id);
  if (!webauthn) return writeAuthUnavailable(ex, webauthn.error());
  auto linked = svc_->IsSSOLinked(ctx, user_id);
  if (!linked) return writeAuthUnavailable(ex, linked.error());
  auto pin_blocked = svc_->IsSecurityPINBlocked(ctx, user_id);
  if (!pin_blocked) return writeAuthUnavailable(ex, pin_blocked.error());
  auto scope = svc_->GetMicrosoftScopeByUserID(ctx, user_id);
  if (!scope) return writeAuthUnavailable(ex, scope.error());

  boost::json::object a;
  a["email"] = user->email;
  // An absent SSO address becomes "", so the member is a text in either case.
  a["email_sso"] = kernel::text::TrimSpace(user->sso_email.value_or(""));
  a["first_name"] = user->first_name;
  a["last_name"] = user->last_name;
  a["mobile_phone"] = user->mobile_phone.value_or("");
  a["timezone"] = TimezoneOrUTC(user->timezone);
  a["foto"] = userFotoValue(authUserFoto(ctx, Storage(), &*user));
  a["email_verified_at"] = VerifiedAt(*user);
  a["roles"] = std::move(roles->list);
  a["permissions"] = std::move(*permissions);
  a["totp_enabled"] = *totp;
  a["is_previously_configured"] = *totp_before;
  a["webauthn_configured"] = *webauthn;
  a["linked_sso"] = *linked;
  // Only whether a hash is stored goes out, not the hash.
  a["pin_configured"] = !user->security_pin_hash.empty();
  a["pin_blocked"] = *pin_blocked;
  a["login_method"] = session.method;
  a["auth_provider"] = session.provider;
  a["microsoft_scope"] = std::move(*scope);
  // The DUL bases of a pilot, from the contact directory.
  boost::json::array dul_bases;
  // The lookup is an optional hook: when it is not set, the list stays empty. When it is set and
  // fails, the whole answer fails, so an empty list does not hide a failed lookup.
  if (DULBases()) {
    auto bases = DULBases()(ctx, user_id);
    if (!bases) return writeAuthUnavailable(ex, bases.error());
    for (const auto& b : *bases) {
      dul_bases.push_back(boost::json::object{{"id", b.id}, {"name", b.name}, {"category", b.category}});
    }
  }
  a["dul_bases"] = std::move(dul_bases);
  return WriteResource(ex, "user", user_id.ToString(), std::move(a));
}

// Changes the zone and answers with the stored user. The body is checked in three stages before
// anything is written: member types (400), required members (422 is not yet decided here but by
// validateAuthBody), then the zone itself (422).
kernel::Result<void> AuthHandler::UpdateTimezone(kernel::http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  auto body = decodeAuthBody(ex);
  if (body.refused) return *body.refused;
  const auto type = bodyText(body.object, {"data", "type"});
  const auto zone = bodyText(body.object, {"data", "attributes", "timezone"});
  // A member of the wrong JSON type is told apart from one that breaks a rule, so the number 5 as
  // timezone is answered here and does not reach the schema.
  if (type.wrong_type || zone.wrong_type) {
    return writeAuthError(ex, 400, "Invalid JSON", "data.type and data.attributes.timezone must be strings");
  }
  const TimezoneUpdateRequest request{type.value, zone.value};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // The normalized form, not the text as sent, is what the update stores; an unacceptable zone is
  // refused before a transaction is opened.
  auto normalized = kernel::timezone::Normalize(request.timezone);
  if (!normalized) {
    return writeAuthErrors(ex, 422,
                           kernel::handlers::TimezoneValidationError("/data/attributes/timezone", normalized.error()));
  }
  // The answer is read in the transaction of the change: a failed read takes
  // the change back.
  enum class Step { kUpdate, kLoad, kMissing, kRead };
  // Carries the step reached out of the transaction body, since the error alone does not say which
  // call produced it. The start value makes a transaction that fails before its body runs count as
  // a failed update.
  Step failed = Step::kUpdate;
  boost::json::object a;
  auto done = svc_->inOneTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Both captured variables are set anew on entry, so a repeated run of the body would not build
    // on what an earlier one left.
    failed = Step::kUpdate;
    a = boost::json::object();
    if (auto stored = svc_->UpdateUserTimezone(tx, user_id, *normalized); !stored) {
      return std::unexpected(stored.error());
    }
    failed = Step::kLoad;
    auto loaded = svc_->GetUserByID(tx, user_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!loaded->has_value()) {
      failed = Step::kMissing;
      // Returned as an error, not as an empty success, so that the transaction is not committed
      // for a user who is not there.
      return kernel::Fail(ErrUserNotFound());
    }
    failed = Step::kRead;
    const auto& user = *loaded;
    auto roles = authRoleResponseData(*svc_, ex, *user);
    if (!roles) return std::unexpected(roles.error());
    auto permissions = permissionAttrs(*svc_, ex, user_id);
    if (!permissions) return std::unexpected(permissions.error());
    a["email"] = user->email;
    a["first_name"] = user->first_name;
    a["last_name"] = user->last_name;
    a["mobile_phone"] = user->mobile_phone.value_or("");
    a["timezone"] = TimezoneOrUTC(user->timezone);
    a["email_verified_at"] = VerifiedAt(*user);
    a["roles"] = std::move(roles->list);
    a["permissions"] = std::move(*permissions);
    return {};
  });
  if (!done) {
    const auto& err = done.error();
    // The missing user is sorted out first, then the remaining failures after the update. A
    // failure reported once the body has finished still finds kRead here and is answered as
    // unavailable. Only errors of the update step can reach the 422 and 400 answers below.
    if (failed == Step::kMissing) return UserNotFound(ex);
    if (failed != Step::kUpdate) return writeAuthUnavailable(ex, err);
    if (auto refused = TimezoneRefusal(ex, err)) return *refused;
    return writeAuthFailure(ex, 400, "Update failed", err);
  }
  return WriteResource(ex, "user", user_id.ToString(), std::move(a));
}

// Needs no signed-in user: the token from the link's query is all that the service is given.
kernel::Result<void> AuthHandler::VerifyEmail(kernel::http::Exchange& ex) const {
  // A missing parameter and an empty one are the same here, and both get the 400 below.
  const std::string token = ex.Query("token").value_or("");
  if (token.empty()) return writeAuthError(ex, 400, "Invalid token", "token is required", "/query/token");
  if (auto verified = Service().VerifyEmail(ex.Ctx(), token); !verified) {
    return writeAuthFailure(ex, 400, "Invalid token", verified.error());
  }
  return WriteResource(ex, "auth_verify_email", "", {{"verified", true}});
}

}  // namespace identity
