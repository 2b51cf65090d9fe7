// What the /auth endpoint families share: cookies, hints, bodies, error
// answers and the role, permission and photo objects of user resources.
#include <boost/json/parse.hpp>
#include <utility>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"
#include "identity/sessions/auth_issue.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace identity {

using kernel::http::Cookie;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;
namespace apperrors = kernel::apperrors;

AuthHandler::AuthHandler(std::shared_ptr<AuthService> svc)
    : svc_(std::move(svc)), validate_(kernel::validation::New()) {}

// Returns the handler itself so that the With calls can be chained. Storage is optional for
// photos: authUserFoto accepts a null resolver and then reports the file size without any URLs.
AuthHandler& AuthHandler::WithFileStorage(std::shared_ptr<const UserFotoURLResolver> storage) {
  storage_ = std::move(storage);
  return *this;
}

AuthHandler& AuthHandler::WithPilotDULBases(PilotDULBaseReader reader) {
  dul_bases_ = std::move(reader);
  return *this;
}

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<AuthService> svc) {
  return std::make_shared<AuthHandler>(std::move(svc));
}

// ---- cookies and client hints ----

namespace {

// Browsers send a cookie only for request paths at or below its path, so the refresh token travels
// only to this endpoint and readRefreshCookie finds nothing elsewhere. Setting and clearing must
// both use this constant.
constexpr std::string_view kRefreshCookiePath = "/api/v1/auth/refresh";

// Cookie lifetimes are counted in seconds. The cast drops the fraction, so 1.9 s becomes 1.
std::int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Builds the attributes shared by both cookies and leaves value and max_age to the caller. Setting
// and clearing both go through here, because a browser replaces or removes a cookie only when
// name, domain and path match the stored one.
Cookie authCookie(const AuthService& svc, std::string name, std::string_view path) {
  Cookie c;
  c.name = std::move(name);
  c.path = std::string(path);
  c.domain = svc.CookieDomain();
  c.http_only = true;
  c.secure = svc.CookieSecure();
  // The configured mode is trimmed and lowercased first, so " None " is read as "none". Text that
  // is neither "none" nor "strict", including an empty setting, ends up as Lax.
  const std::string mode = kernel::text::ToLowerASCII(kernel::text::TrimSpace(svc.CookieSameSite()));
  if (mode == "none") {
    // Browsers refuse SameSite=None without Secure.
    c.same_site = Cookie::SameSite::None;
    // Overrides the CookieSecure setting taken above, so this has to come after that assignment.
    c.secure = true;
  } else if (mode == "strict") {
    c.same_site = Cookie::SameSite::Strict;
  } else {
    c.same_site = Cookie::SameSite::Lax;
  }
  return c;
}

// Adds both cookies to the response. The access cookie goes to the whole site with the service's
// lifetime, while the refresh cookie is limited to the refresh path and may carry a lifetime of
// its own.
void setAuthCookies(Exchange& ex, const AuthService& svc, const TokenPair& pair) {
  // A pair with a zero or negative refresh_ttl has no lifetime of its own, so the service default
  // applies.
  const auto refresh_ttl = pair.refresh_ttl > std::chrono::nanoseconds::zero() ? pair.refresh_ttl : svc.RefreshTTL();
  Cookie access = authCookie(svc, svc.AccessCookieName(), "/");
  access.value = pair.access_token;
  access.max_age = WholeSeconds(svc.AccessTTL());
  ex.SetCookie(access);
  Cookie refresh = authCookie(svc, svc.RefreshCookieName(), kRefreshCookiePath);
  refresh.value = pair.refresh_token;
  refresh.max_age = WholeSeconds(refresh_ttl);
  ex.SetCookie(refresh);
}

// Sends each cookie again with no value and max_age 0, which makes the browser drop it at once.
// The paths must stay equal to those in setAuthCookies, otherwise the old cookie survives next to
// the new one.
void clearAuthCookies(Exchange& ex, const AuthService& svc) {
  for (auto [name, path] : {std::pair{svc.AccessCookieName(), std::string_view("/")},
                            std::pair{svc.RefreshCookieName(), kRefreshCookiePath}}) {
    Cookie c = authCookie(svc, name, path);
    c.max_age = 0;
    ex.SetCookie(c);
  }
}

// Issues a token pair through the given AuthService member function and sets the cookies only once
// that has succeeded. On failure the pair is absent and the 400 answer is already written, so the
// caller returns the second field and writes nothing more.
Issued IssueAndSetCookies(Exchange& ex, const AuthService& svc, const User& user, IssueTokens issue) {
  const std::string user_agent(ex.Req().Header("User-Agent").value_or(""));
  auto pair = (svc.*issue)(ex.Ctx(), user, user_agent, ex.Req().remote_ip, readDeviceTypeHint(ex));
  if (!pair) return {std::nullopt, writeAuthFailure(ex, 400, "Token issue failed", pair.error())};
  setAuthCookies(ex, svc, *pair);
  return {std::move(*pair), {}};
}

// Wraps the member function in a SessionIssue and hands over to the other overload. The lambda
// passes on tx instead of the request context, so the tokens are issued in the same transaction as
// the check.
CheckedSession SessionAfterCheck(Exchange& ex, const AuthService& svc, IssueTokens issue,
                                 const SessionCheck& check) {
  const std::string user_agent(ex.Req().Header("User-Agent").value_or(""));
  return SessionAfterCheck(
      ex, svc,
      [&](const kernel::Context& tx, const User& user) {
        return (svc.*issue)(tx, user, user_agent, ex.Req().remote_ip, readDeviceTypeHint(ex));
      },
      check);
}

// Runs the check and the token issue inside one transaction and reports how far it got. A failure
// with accepted false came before the check passed; with accepted true the check passed and a
// later step failed. No cookies are set and no answer is written here, so both remain for the
// caller.
CheckedSession SessionAfterCheck(Exchange& ex, const AuthService& svc, const SessionIssue& issue,
                                 const SessionCheck& check) {
  CheckedSession out;
  out.done = svc.inOneTransaction(
      ex.Ctx(),
      [&](const kernel::Context& tx) -> kernel::Result<void> {
        // Reset on entry, so that a repeated run of this body would not keep the true of an
        // earlier one.
        out.accepted = false;
        auto user = check(tx);
        if (!user) return std::unexpected(user.error());
        out.accepted = true;
        auto issued = issue(tx, *user);
        if (!issued) return std::unexpected(issued.error());
        // The pair is stored before inOneTransaction returns, so callers must look at done before
        // they use it.
        out.pair = std::move(*issued);
        return {};
      },
      /*keep_on_refusal=*/true);
  return out;
}

// The header is chosen by the client and is only trimmed and lowercased here, not compared with a
// list of known types. A missing header gives an empty string.
std::string readDeviceTypeHint(const Exchange& ex) {
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(ex.Req().Header("X-Device-Type").value_or("")));
}

std::string readAccessCookie(const Exchange& ex, const AuthService& svc) {
  return std::string(kernel::text::TrimSpace(ex.CookieValue(svc.AccessCookieName()).value_or("")));
}

std::string readRefreshCookie(const Exchange& ex, const AuthService& svc) {
  return ex.CookieValue(svc.RefreshCookieName()).value_or("");
}

// The id comes from the values attached to the exchange, not from the cookies read above.
kernel::Id authUserID(const Exchange& ex) { return kernel::handlers::ActorUserID(ex.Values()); }

// ---- error answers ----

namespace {

bool Has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

AuthErrorCode CodeOf(const apperrors::Def& def) { return {std::string(def.code), std::string(def.error_code.view())}; }

// Text made only of whitespace counts as blank too, so writeAuthErrors replaces a code of " " as
// well.
bool Blank(std::string_view s) { return kernel::text::TrimSpace(s).empty(); }

}  // namespace

// Derives the catalogue code from the status and from words in the title and detail, ignoring
// case. The texts passed to writeAuthError are therefore part of the contract: rewording one can
// change the code clients receive. Within a status the first match wins, so the order of the tests
// matters.
AuthErrorCode inferAuthErrorCode(int status, std::string_view title_in, std::string_view detail_in) {
  using namespace apperrors;
  const std::string title = kernel::text::ToLowerASCII(kernel::text::TrimSpace(title_in));
  const std::string detail = kernel::text::ToLowerASCII(kernel::text::TrimSpace(detail_in));
  switch (status) {
    case 202:
      if (Has(title, "pin verification") || Has(detail, "pin action token"))
        return CodeOf(ErrPINVerificationRequired202);
      return CodeOf(ErrInvalidRequest);
    case 400:
      if (Has(title, "invalid json")) return CodeOf(ErrAuthInvalidJSON);
      if (Has(title, "role not found")) return CodeOf(ErrAuthRoleNotFound);
      if (Has(title, "registration failed")) {
        return CodeOf(Has(detail, "already registered") ? ErrAuthUsernameAlreadyRegistered : ErrAuthRegistrationFailed);
      }
      if (Has(title, "invite failed")) return CodeOf(ErrAuthInviteFailed);
      if (Has(title, "set password failed")) {
        return CodeOf(Has(detail, "invalid or expired token") ? ErrAuthSetPasswordTokenInvalid
                                                              : ErrAuthSetPasswordFailed);
      }
      if (Has(title, "invalid reset link")) return CodeOf(ErrAuthResetPasswordInvalidLink);
      return CodeOf(ErrInvalidRequest);
    case 401:
      // Tested before "pin", so "valid PIN action token is required" gives ErrTokenInvalid and not
      // ErrPINIncorrect. A detail with neither word, such as "missing auth context", falls through
      // to ErrUserUnauthorized.
      if (Has(detail, "token") || Has(title, "invalid challenge")) return CodeOf(ErrTokenInvalid);
      if (Has(detail, "pin")) return CodeOf(ErrPINIncorrect);
      return CodeOf(ErrUserUnauthorized);
    case 403:
      if (Has(title, "registration disabled")) return CodeOf(ErrAuthRegistrationDisabled);
      return CodeOf(ErrForbiddenAccess);
    case 404:
      return CodeOf(ErrDataNotFound);
    case 409:
      return CodeOf(Has(detail, "pin") ? ErrPINNotSet : ErrBusinessRuleFailed);
    case 422:
      return CodeOf(Has(detail, "pin") ? ErrPINValidationFailed : ErrValidation);
    case 429:
      // A block is tested before the attempt limit, because a detail that mentions both "pin" and
      // "blocked" would otherwise be reported as the limit.
      if (Has(detail, "blocked") || Has(title, "pin blocked")) return CodeOf(ErrPINBlocked);
      if (Has(detail, "pin") || Has(title, "too many attempts")) return CodeOf(ErrPINAttemptLimitReached);
      return CodeOf(ErrBusinessRuleFailed);
    default:
      // Only status 500 has a title of its own here. Other statuses without a case, such as 503,
      // get ErrInternal.
      if (status == 500 && Has(title, "reset password failed")) return CodeOf(ErrAuthResetPasswordFailed);
      return CodeOf(ErrInternal);
  }
}

// Fills in missing codes before writing. The two fields are handled separately: a code the caller
// has set is kept, and only the blank one is inferred from that error's own title and detail.
kernel::Result<void> writeAuthErrors(Exchange& ex, int status, std::vector<ErrorObject> errors) {
  for (auto& e : errors) {
    if (!Blank(e.code) && !Blank(e.error_code)) continue;
    auto inferred = inferAuthErrorCode(status, e.title, e.detail);
    if (Blank(e.code)) e.code = std::move(inferred.code);
    if (Blank(e.error_code)) e.error_code = std::move(inferred.error_code);
  }
  return kernel::response::WriteErrors(ex.Res(), status, std::move(errors));
}

kernel::Result<void> writeAuthError(Exchange& ex, int status, std::string_view title, std::string_view detail,
                                    std::string_view pointer) {
  ErrorObject e;
  e.status = std::to_string(status);
  e.title = std::string(title);
  e.detail = std::string(detail);
  // The source member is left out when there is no pointer, so clients see it only when the error
  // concerns a particular field or header.
  if (!pointer.empty()) e.source = kernel::jsonapi::ErrorSource{std::string(pointer)};
  return writeAuthErrors(ex, status, {std::move(e)});
}

// Turns a service error into an answer. A failed dependency normally replaces the given status
// with the unavailable answer, except where the answer already reports a failed operation.
kernel::Result<void> writeAuthFailure(Exchange& ex, int status, std::string_view title, const kernel::Error& err) {
  // Statuses from 500 up, and 400 with a title ending in "failed", keep their status and title
  // whatever the cause. With "Token issue failed" at 400 the answer stays 400, while a 401 caused
  // by a failed dependency goes to writeAuthUnavailable.
  const bool failure_answer =
      status >= 500 || (status == 400 && (title.ends_with("failed") || title.ends_with("Failed")));
  if (!failure_answer && kernel::dependency::Of(err) != kernel::dependency::Failure::kNone) {
    return writeAuthUnavailable(ex, err);
  }
  return writeAuthError(ex, status, title,
                        apperrors::ClientErrorText(err, status, apperrors::ErrInvalidRequest.message, &ex.Values()));
}

// Tells an outage from an ordinary refusal. Callers ask this first, so that a store that could not
// be reached is not reported as a bad token or as an empty list.
bool isAuthStoreFailure(const kernel::Error& err) {
  return err.Is(ErrIdentityStoreUnavailable()) || kernel::dependency::Of(err) != kernel::dependency::Failure::kNone;
}

kernel::Result<void> writeAuthUnavailable(Exchange& ex, const kernel::Error& cause) {
  return WriteIdentityUnavailable(ex, cause);
}

// Here the code comes from the catalogue entry, not from the wording. A non-empty detail replaces
// only the message.
kernel::Result<void> writeAuthCatalogue(Exchange& ex, const apperrors::Def& def, std::string_view detail) {
  auto e = apperrors::New(def);
  if (!detail.empty()) e->message = std::string(detail);
  return apperrors::Write(ex.Res(), e, &ex.Values());
}

kernel::Result<void> writeMissingAuthContext(Exchange& ex) {
  return writeAuthError(ex, 401, "Unauthorized", "missing auth context");
}

// Removes or resets a security setup after proof by PIN action token or by another factor. The
// method "pin" spends a token and then calls reset.remove; every other method needs a password and
// leaves checking the factor to reset.reset.
kernel::Result<void> writeSetupReset(Exchange& ex, const AuthService& svc, const kernel::Id& user_id,
                                     std::string_view method_in, std::string_view password, const SetupReset& reset) {
  const std::string method = kernel::text::ToLowerASCII(kernel::text::TrimSpace(method_in));
  if (method == "pin") {
    // Stays empty when there is no access cookie. A token bound to a session is then refused,
    // while one stored without a session can still pass.
    std::string session_id;
    if (const std::string cookie = readAccessCookie(ex, svc); !cookie.empty()) {
      auto sid = svc.ParseAccessTokenSessionID(ex.Ctx(), cookie);
      if (!sid && isAuthStoreFailure(sid.error())) return writeAuthUnavailable(ex, sid.error());
      if (!sid) return writeAuthError(ex, 401, "Unauthorized", "invalid or expired token");
      session_id = std::move(*sid);
    }
    const auto token = ex.Req().Header(kPINVerificationTokenHeader).value_or("");
    // The token is spent before the removal. If the removal then fails, the same token cannot be
    // used again and the user needs a new one.
    auto consumed = svc.ConsumeSecurityPINActionTokenInSession(ex.Ctx(), user_id, reset.action, token, session_id);
    if (!consumed && isAuthStoreFailure(consumed.error())) return writeAuthUnavailable(ex, consumed.error());
    if (!consumed) {
      // 401, unlike the 202 of the permission guards.
      return writeAuthError(ex, 401, "PIN verification required", "valid PIN action token is required",
                            "/headers/" + std::string(kPINVerificationTokenHeader));
    }
    if (auto removed = (svc.*reset.remove)(ex.Ctx(), user_id); !removed) {
      return writeAuthFailure(ex, 400, reset.failure_title, removed.error());
    }
    return writeAuthResource(ex, 200, reset.resource_type, {{"reset", true}});
  }
  // Reached for every method other than "pin", so the password is required for those too, although
  // the message speaks only of the password method.
  if (password.empty()) {
    return writeAuthError(ex, 422, "Validation error", "password is required when method is password",
                          "/data/attributes/password");
  }
  if (auto done = (svc.*reset.reset)(ex.Ctx(), user_id, method, "", password); !done) {
    const auto& err = done.error();
    if (err.Is(ErrInvalidCredentials()))
      return writeAuthError(ex, 401, "Unauthorized", "invalid authentication factor");
    // Answered as 401 and not 404. The detail lacks the word "token", so the inferred code is
    // ErrUserUnauthorized.
    if (err.Is(ErrInvalidToken())) return writeAuthError(ex, 401, "Unauthorized", "user not found");
    return writeAuthFailure(ex, 400, reset.failure_title, err);
  }
  return writeAuthResource(ex, 200, reset.resource_type, {{"reset", true}});
}

// ---- request bodies ----

DecodedBody decodeAuthBody(Exchange& ex) {
  // Either object is filled or refused is set. When refused is set the answer has already been
  // written, and the caller must return it without writing another.
  DecodedBody out;
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax through ec instead of throwing. An empty
  // body is a syntax error too and gets the 400.
  boost::json::value v = boost::json::parse(ex.Req().body, ec);
  if (ec) {
    out.refused = writeAuthError(ex, 400, "Invalid JSON", ec.message());
  } else if (!v.is_object()) {
    out.refused = writeAuthError(ex, 400, "Invalid JSON", "request body must be a JSON object");
  } else {
    out.object = std::move(v.as_object());
  }
  return out;
}

// Follows the names down through nested objects and reads a string at the end. For the path data,
// type: {"data":null} and {} give empty text, whereas {"data":[]} and {"data":{"type":5}} give
// wrong_type. A caller cannot tell a missing value from an empty string.
BodyText bodyText(const boost::json::object& body, std::initializer_list<std::string_view> path) {
  const boost::json::object* at = &body;
  std::size_t i = 0;
  for (std::string_view name : path) {
    const boost::json::value* v = at->if_contains(name);
    if (v == nullptr || v->is_null()) return {};
    // Counting up before comparing marks the last name, the only one that must hold a string; the
    // earlier ones must hold objects.
    if (++i == path.size()) {
      if (!v->is_string()) return {.wrong_type = true};
      return {.value = std::string(v->as_string())};
    }
    if (!v->is_object()) return {.wrong_type = !v->is_null()};
    at = &v->as_object();
  }
  return {};
}

// Reads data.type and the named attributes, stopping at the first problem. attributes has one
// entry per name in the order asked for, with empty text for a missing one, so callers can read it
// by position. That holds only when refused is not set, since an early return leaves the list
// short.
AuthAttributes decodeAuthAttributes(Exchange& ex, std::initializer_list<std::string_view> names, AuthBodyCheck check) {
  AuthAttributes out;
  auto body = decodeAuthBody(ex);
  if (body.refused) {
    out.refused = std::move(body.refused);
    return out;
  }
  // The caller's check runs before any field is read, so its message takes precedence over "must
  // be a string".
  if (check != nullptr) {
    if (auto wrong = check(body.object)) {
      out.refused = writeAuthError(ex, 400, "Invalid JSON", *wrong);
      return out;
    }
  }
  auto read = [&](std::initializer_list<std::string_view> path, std::string_view name) -> std::optional<std::string> {
    auto t = bodyText(body.object, path);
    if (!t.wrong_type) return std::move(t.value);
    out.refused = writeAuthError(ex, 400, "Invalid JSON", std::string(name) + " must be a string");
    return std::nullopt;
  };
  auto type = read({"data", "type"}, "data.type");
  if (!type) return out;
  out.type = std::move(*type);
  for (auto name : names) {
    auto v = read({"data", "attributes", name}, "data.attributes." + std::string(name));
    if (!v) return out;
    out.attributes.push_back(std::move(*v));
  }
  // Moved out last, because read looks into body.object until the loop is done.
  out.object = std::move(body.object);
  return out;
}

kernel::Result<void> writeAuthResource(Exchange& ex, int status, std::string_view type,
                                       const boost::json::object& attributes, std::string_view id) {
  return kernel::jsonapi::Write(ex.Res(), status, kernel::jsonapi::ResourceValue(type, id, attributes));
}

// ---- user resources ----

namespace {

boost::json::object RoleObject(const Id& id, std::string_view name, std::string_view description) {
  return {{"id", id.ToString()}, {"name", name}, {"description", description}};
}

}  // namespace

// Lists the user's roles without repeats, primary role first, then the loaded roles, then ids
// known only by number. With role_id B, roles A and B, and role_ids A and C, the list is B, A, C,
// where C has an empty name and description.
kernel::Result<AuthRoles> authRoleResponseData(const AuthService& svc, const Exchange& ex, const User& user) {
  AuthRoles out;
  std::vector<Id> listed;
  const auto listed_already = [&](const Id& id) { return std::find(listed.begin(), listed.end(), id) != listed.end(); };
  const auto add = [&](const Id& id, std::string_view name, std::string_view description) {
    listed.push_back(id);
    out.list.push_back(RoleObject(id, name, description));
  };

  if (!user.role_id.Empty()) {
    std::optional<Role> primary;
    for (const auto& r : user.roles) {
      if (r.id == user.role_id) {
        primary = r;
        break;
      }
    }
    // The store is asked only when the primary role is not among the roles already loaded. An
    // outage ends the call, while any other failure or an unknown role just leaves primary unset.
    if (!primary) {
      auto loaded = svc.GetRoleByID(ex.Ctx(), user.role_id);
      if (!loaded && isAuthStoreFailure(loaded.error())) return std::unexpected(loaded.error());
      if (loaded && loaded->has_value()) primary = **loaded;
    }
    if (primary && !primary->id.Empty()) add(primary->id, primary->name, primary->description.value_or(""));
  }
  for (const auto& r : user.roles) {
    if (!r.id.Empty() && !listed_already(r.id)) add(r.id, r.name, r.description.value_or(""));
  }
  for (const auto& id : user.role_ids) {
    if (!id.Empty() && !listed_already(id)) add(id, "", "");
  }
  // Keeps the role id visible when no details were found anywhere. It must come after both loops,
  // since it applies only to an empty list.
  if (out.list.empty() && !user.role_id.Empty()) add(user.role_id, "", "");
  // A copy of the first entry, so the primary role also stays in the list. Without a role_id this
  // is simply the first role found.
  if (!out.list.empty()) out.primary = out.list.front().as_object();
  return out;
}

kernel::Result<boost::json::array> permissionAttrs(const AuthService& svc, const Exchange& ex,
                                                   const kernel::Id& user_id) {
  boost::json::array out;
  auto permissions = svc.GetPermissionsByUserID(ex.Ctx(), user_id);
  // Only an outage is passed on as an error. Any other failure yields an empty array, the same as
  // a user without permissions.
  if (!permissions && isAuthStoreFailure(permissions.error())) return std::unexpected(permissions.error());
  if (!permissions) return out;
  for (const auto& p : *permissions) {
    out.push_back(boost::json::object{{"id", p.id.ToString()},
                                      {"name", p.name},
                                      {"key", p.key},
                                      {"description", p.description.value_or("")},
                                      {"requires_pin", p.requires_pin}});
  }
  return out;
}

// Collects photo data from the user's attachment. The result is empty when there is no user, or
// when there is neither an attachment id nor a file; an id without a file still gives a photo
// holding just the uuid.
std::optional<UserFoto> authUserFoto(const kernel::Context& ctx, const UserFotoURLResolver* storage, const User* user) {
  if (user == nullptr) return std::nullopt;
  UserFoto foto;
  foto.uuid = user->profile_attachment_id.ToString();
  // Points into the user object without copying, so it is valid only as long as user is.
  const ProfileFile* file =
      user->profile_attachment && user->profile_attachment->file ? &*user->profile_attachment->file : nullptr;
  if (file != nullptr) {
    UserFotoURLResolver::URLs urls;
    if (storage != nullptr) {
      urls = storage->Resolve(ctx, *file);
    } else {
      urls.original_size_bytes = static_cast<std::int64_t>(file->size_bytes);
    }
    foto.download_url = std::string(kernel::text::TrimSpace(urls.original_url));
    foto.thumbnail_download_url = std::string(kernel::text::TrimSpace(urls.thumbnail_url));
    foto.original_size_bytes = urls.original_size_bytes;
  }
  if (foto.uuid.empty() && file == nullptr) return std::nullopt;
  return foto;
}

// No photo becomes JSON null. Otherwise empty fields are left out instead of being sent as empty
// strings, while a known size of 0 is still written.
boost::json::value userFotoValue(const std::optional<UserFoto>& foto) {
  if (!foto) return nullptr;
  boost::json::object o;
  if (!foto->uuid.empty()) o["uuid"] = foto->uuid;
  if (!foto->download_url.empty()) o["download_url"] = foto->download_url;
  if (!foto->thumbnail_download_url.empty()) o["thumbnail_download_url"] = foto->thumbnail_download_url;
  if (foto->original_size_bytes) o["original_size_bytes"] = *foto->original_size_bytes;
  return o;
}

}  // namespace identity
