#pragma once
// AuthHandler: the one handler object behind every /api/v1/auth route, and
// what its endpoint families share: the access and refresh cookies, the
// device type hint, request body decoding, error answers with the auth code
// inference, and the role, permission and photo objects of user resources.
//
//   auto handler = identity::NewAuthHandler(auth);     // auth outlives it
//   handler->WithFileStorage(photo_urls);
//   identity::registerAuthRoutes(v1, handler, auth);   // auth_routes.hpp
//
// Every operation takes the exchange, writes its answer itself and returns
// only the failure of writing it. The record is set up once and then shared
// by all request threads without locking.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "identity/store/records.hpp"
#include "kernel/apperror.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/validator.hpp"

namespace identity {

class AuthService;
struct TokenPair;

// Object storage as a presigner of download addresses for a user's photo;
// start-up adapts the file manager's storage. Never fails: an address that
// cannot be made is empty.
class UserFotoURLResolver {
 public:
  struct URLs {
    std::string original_url;
    std::string thumbnail_url;
    std::int64_t original_size_bytes = 0;
  };
  virtual ~UserFotoURLResolver() = default;
  virtual URLs Resolve(const kernel::Context& ctx, const ProfileFile& file) const = 0;
};

// The photo of a user resource; empty members are left out.
struct UserFoto {
  std::string uuid;
  std::string download_url;
  std::string thumbnail_download_url;
  std::optional<std::int64_t> original_size_bytes;
};

// A DUL base of a pilot, as /auth/me shows it.
struct PilotDULBase {
  std::string id;
  std::string name;
  std::string category;
};

// The DUL bases of the user when a pilot contact, none when the user is no
// pilot contact; an error when the read fails. Start-up reads them from the
// contact directory.
using PilotDULBaseReader =
    std::function<kernel::Result<std::vector<PilotDULBase>>(const kernel::Context& ctx, const kernel::Id& user_id)>;

class AuthHandler {
 public:
  explicit AuthHandler(std::shared_ptr<AuthService> svc);

  // Set-up only, before the handler is shared.
  AuthHandler& WithFileStorage(std::shared_ptr<const UserFotoURLResolver> storage);
  AuthHandler& WithPilotDULBases(PilotDULBaseReader reader);

  const AuthService& Service() const { return *svc_; }
  const UserFotoURLResolver* Storage() const { return storage_.get(); }
  const PilotDULBaseReader& DULBases() const { return dul_bases_; }
  const kernel::validation::Validator& Validate() const { return validate_; }

  // ---- accounts (account_handler.cpp) ----
  // POST /register: a new account with the public registration role.
  kernel::Result<void> Register(kernel::http::Exchange& ex) const;
  // POST /invite (behind "user.create"): a new account without password and
  // its set-password e-mail.
  kernel::Result<void> Invite(kernel::http::Exchange& ex) const;
  // POST /set-password: the first password from an invitation link.
  kernel::Result<void> SetPassword(kernel::http::Exchange& ex) const;
  // POST /invite/resend-set-password (behind "user.update"): always the same
  // answer.
  kernel::Result<void> ResendSetPasswordInvite(kernel::http::Exchange& ex) const;
  // POST /forgot-password: always the same answer.
  kernel::Result<void> ForgotPassword(kernel::http::Exchange& ex) const;
  // POST /reset-password: a new password from a reset link; clears the
  // caller's cookies.
  kernel::Result<void> ResetPassword(kernel::http::Exchange& ex) const;

  // ---- sign-in ----
  // POST /login (behind the login IP limiter): checks the password and
  // answers 202 with a TOTP challenge when the user has TOTP on (with an
  // e-mailed-code challenge beside it while that code is on), else 202 with
  // an e-mailed-code challenge while that code is on, else signs in.
  kernel::Result<void> Login(kernel::http::Exchange& ex) const;
  // POST /totp/verify: signs in with the TOTP challenge and a code.
  kernel::Result<void> TOTPVerify(kernel::http::Exchange& ex) const;
  // POST /email-otp/send: mails a new code for the challenge.
  kernel::Result<void> SendEmailOTP(kernel::http::Exchange& ex) const;
  // POST /email-otp/verify: signs in with the challenge and its code.
  kernel::Result<void> VerifyEmailOTP(kernel::http::Exchange& ex) const;
  // POST /exchange: signs in with an ID token the browser obtained from
  // Microsoft Entra ID; only the verified token's claims count. (Declaring
  // this member hides the type kernel::http::Exchange inside the class: every
  // member names it in full.)
  kernel::Result<void> Exchange(kernel::http::Exchange& ex) const;

  // ---- Microsoft sign-in (OpenID Connect) ----
  // Each begin answer is 200 "auth_microsoft_url" and sets the cookie that
  // binds the flow's state to this browser.
  // GET /microsoft/login: a silent sign-in ("login_check", prompt "none").
  kernel::Result<void> MicrosoftLogin(kernel::http::Exchange& ex) const;
  // GET /microsoft/login-check: whether the browser has a Microsoft session.
  kernel::Result<void> MicrosoftLoginCheck(kernel::http::Exchange& ex) const;
  // GET /microsoft/link (behind AuthRequired): links the acting user.
  kernel::Result<void> MicrosoftLink(kernel::http::Exchange& ex) const;
  // GET /microsoft/reauth?purpose=... (behind AuthRequired).
  kernel::Result<void> MicrosoftReauth(kernel::http::Exchange& ex) const;
  // GET /microsoft/callback: Entra's redirect back; finishes the state's flow
  // and answers a browser navigation with a redirect to the front end when
  // the success address is set, others with JSON.
  kernel::Result<void> MicrosoftCallback(kernel::http::Exchange& ex) const;
  // POST /microsoft/refresh (behind AuthRequired): the new Microsoft access
  // token.
  kernel::Result<void> MicrosoftRefresh(kernel::http::Exchange& ex) const;
  // POST /microsoft/logout (behind AuthRequired): drops the Microsoft tokens
  // and every session of the user.
  kernel::Result<void> MicrosoftLogout(kernel::http::Exchange& ex) const;
  // POST /sso/link and DELETE /sso/unlink (behind AuthRequired).
  kernel::Result<void> SSOLink(kernel::http::Exchange& ex) const;
  kernel::Result<void> SSOUnlink(kernel::http::Exchange& ex) const;

  // ---- session and profile ----
  // POST /refresh: new cookies for the refresh cookie's session.
  kernel::Result<void> Refresh(kernel::http::Exchange& ex) const;
  // POST /logout: ends the sessions the cookies name; always 200.
  kernel::Result<void> Logout(kernel::http::Exchange& ex) const;
  // GET /sessions (behind AuthRequired).
  kernel::Result<void> Sessions(kernel::http::Exchange& ex) const;
  // DELETE /sessions/:session_id (behind AuthRequired).
  kernel::Result<void> DeleteSession(kernel::http::Exchange& ex) const;
  // GET /me (behind AuthRequired).
  kernel::Result<void> Me(kernel::http::Exchange& ex) const;
  // PATCH /me/timezone (behind AuthRequired).
  kernel::Result<void> UpdateTimezone(kernel::http::Exchange& ex) const;
  // GET /verify-email?token=: marks the link's address verified.
  kernel::Result<void> VerifyEmail(kernel::http::Exchange& ex) const;

  // ---- TOTP set-up (totp_handler.cpp), behind AuthRequired ----
  // POST /totp/setup: the secret and its key URL (not for an enabled set-up).
  kernel::Result<void> TOTPSetup(kernel::http::Exchange& ex) const;
  // POST /totp/confirm: switches the set-up on with a first code.
  kernel::Result<void> TOTPConfirm(kernel::http::Exchange& ex) const;
  // POST /totp/disable: switches it off; the secret stays.
  kernel::Result<void> TOTPDisable(kernel::http::Exchange& ex) const;
  // POST /totp/reset-setup: deletes it, with a PIN action token for the
  // TOTP reset or the account password.
  kernel::Result<void> TOTPResetSetup(kernel::http::Exchange& ex) const;

  // ---- security PIN (pin_handler.cpp) ----
  // POST /pin/setup (behind AuthRequired): the first PIN.
  kernel::Result<void> SetupSecurityPIN(kernel::http::Exchange& ex) const;
  // POST /pin/verify (behind AuthRequired): a PIN action token for the
  // action, bound to the access cookie's session.
  kernel::Result<void> VerifySecurityPIN(kernel::http::Exchange& ex) const;
  // POST /pin/change (behind AuthRequired).
  kernel::Result<void> ChangeSecurityPIN(kernel::http::Exchange& ex) const;
  // POST /pin/request-reset (behind AuthRequired): the reset link for a
  // locked PIN.
  kernel::Result<void> RequestSecurityPINReset(kernel::http::Exchange& ex) const;
  // POST /pin/forgot: always the same answer.
  kernel::Result<void> ForgotSecurityPIN(kernel::http::Exchange& ex) const;
  // POST /pin/reset: a new PIN by link and password or by Microsoft
  // re-authentication.
  kernel::Result<void> ResetSecurityPIN(kernel::http::Exchange& ex) const;

  // ---- passkeys (webauthn_handler.cpp) ----
  // POST /webauthn/register/begin (behind AuthRequired): creation options
  // and the challenge token.
  kernel::Result<void> WebAuthnRegisterBegin(kernel::http::Exchange& ex) const;
  // POST /webauthn/register/finish (behind AuthRequired): stores the passkey.
  kernel::Result<void> WebAuthnRegisterFinish(kernel::http::Exchange& ex) const;
  // POST /webauthn/login/begin: request options for the address's passkeys.
  kernel::Result<void> WebAuthnLoginBegin(kernel::http::Exchange& ex) const;
  // POST /webauthn/login/finish: signs in as a password sign-in does, without
  // a second factor.
  kernel::Result<void> WebAuthnLoginFinish(kernel::http::Exchange& ex) const;
  // POST /webauthn/reset-setup (behind AuthRequired): deletes every passkey
  // of the user after a PIN action token or the password.
  kernel::Result<void> WebAuthnResetSetup(kernel::http::Exchange& ex) const;

 private:
  std::shared_ptr<AuthService> svc_;
  std::shared_ptr<const UserFotoURLResolver> storage_;
  PilotDULBaseReader dul_bases_;
  kernel::validation::Validator validate_;
};

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<AuthService> svc);

// ---- cookies and client hints ----

// Sets the access cookie (path "/", Max-Age the access lifetime) and the
// refresh cookie (path "/api/v1/auth/refresh", Max-Age the pair's refresh
// lifetime, or the configured one when that is not positive), both HttpOnly,
// with the configured Domain (none when empty), Secure and SameSite
// ("none" → None and always Secure, "strict" → Strict, else Lax, any case).
// Max-Age is in whole seconds; no Expires.
void setAuthCookies(kernel::http::Exchange& ex, const AuthService& svc, const TokenPair& pair);
// An HttpOnly cookie of the auth family: the configured Domain, Secure and
// SameSite as setAuthCookies applies them; no value or lifetime yet.
kernel::http::Cookie authCookie(const AuthService& svc, std::string name, std::string_view path);
// Sends both cookies again with an empty value and Max-Age 0.
void clearAuthCookies(kernel::http::Exchange& ex, const AuthService& svc);
// The header X-Device-Type, trimmed and lower-cased; "" when absent.
std::string readDeviceTypeHint(const kernel::http::Exchange& ex);
// The access cookie trimmed, and the refresh cookie as sent; "" when absent.
std::string readAccessCookie(const kernel::http::Exchange& ex, const AuthService& svc);
std::string readRefreshCookie(const kernel::http::Exchange& ex, const AuthService& svc);
// The request value "user_id" set by AuthRequired; the empty id when absent.
kernel::Id authUserID(const kernel::http::Exchange& ex);

// Whether Entra's error text asks for an interactive sign-in (trimmed, any
// case): it contains "aadsts16000" or is "login_required",
// "interaction_required", "account_selection_required" or "consent_required".
bool isMicrosoftInteractionRequiredError(std::string_view error);

// ---- error answers ----

struct AuthErrorCode {
  std::string code;
  std::string error_code;
  bool operator==(const AuthErrorCode&) const = default;
};
// The code of an auth error answer from its status and its lower-cased,
// trimmed title and detail.
AuthErrorCode inferAuthErrorCode(int status, std::string_view title, std::string_view detail);

// Fills each object's blank code and error_code (only those) from
// inferAuthErrorCode, then sends the objects with status.
kernel::Result<void> writeAuthErrors(kernel::http::Exchange& ex, int status,
                                     std::vector<kernel::jsonapi::ErrorObject> errors);
// One error object: status, title, detail and, when pointer is given, its
// source.
kernel::Result<void> writeAuthError(kernel::http::Exchange& ex, int status, std::string_view title,
                                    std::string_view detail, std::string_view pointer = {});
// writeAuthError with err's text as detail; a database failure's text is
// logged with the request id and the answer says "invalid request" instead.
// A failure of a dependency (the database, the store) is never answered as
// a refusal: unless status is a server error or a 400 whose title ends in
// "failed" (the route's own failure answer), it is 503 instead.
kernel::Result<void> writeAuthFailure(kernel::http::Exchange& ex, int status, std::string_view title,
                                      const kernel::Error& err);
// Whether err is a failure of what the identity service reads and writes
// (the database, the runtime store), not a refusal of the request.
bool isAuthStoreFailure(const kernel::Error& err);
// 503 AUTH_SERVICE_UNAVAILABLE for a read or write that failed, its cause
// logged with the request id (WriteIdentityUnavailable).
kernel::Result<void> writeAuthUnavailable(kernel::http::Exchange& ex, const kernel::Error& cause);
// A copy of the catalogue entry (its status, code, number, title and
// message), the message replaced by detail when given.
kernel::Result<void> writeAuthCatalogue(kernel::http::Exchange& ex, const kernel::apperrors::Def& def,
                                        std::string_view detail = {});
// 401 "Unauthorized" / "missing auth context": the route runs without a
// user id (AuthRequired missing in front of it).
kernel::Result<void> writeMissingAuthContext(kernel::http::Exchange& ex);

// The removal of a second-factor set-up (TOTP, passkeys) after the signed-in
// user proved it again, once the body passed its checks:
// - method "pin" (trimmed, any case): consumes the PIN action token of the
//   header X-PIN-Verification-Token for the user, the set-up's fixed action
//   and the session of the access cookie (401 "Unauthorized" / "invalid or
//   expired token" for an access cookie that does not resolve; 401 "PIN
//   verification required" / "valid PIN action token is required", pointer
//   "/headers/X-PIN-Verification-Token", for a missing or refused token),
//   then removes; the password is not looked at;
// - otherwise the password: 422 when it is empty (not trimmed), 401
//   "invalid authentication factor" when it is wrong, 401 "user not found"
//   when the account is gone.
// Other failures answer 400 with failure_title; success 200 with the
// resource type and {"reset": true}.
struct SetupReset {
  std::string_view action;
  kernel::Result<void> (AuthService::*remove)(const kernel::Context&, const kernel::Id&) const;
  kernel::Result<void> (AuthService::*reset)(const kernel::Context&, const kernel::Id&, std::string_view,
                                             std::string_view, std::string_view) const;
  std::string_view resource_type;
  std::string_view failure_title;
};
kernel::Result<void> writeSetupReset(kernel::http::Exchange& ex, const AuthService& svc, const kernel::Id& user_id,
                                     std::string_view method, std::string_view password, const SetupReset& reset);

// ---- request bodies ----
//
//   auto body = decodeAuthBody(ex);
//   if (body.refused) return *body.refused;             // 400 "Invalid JSON" sent
//   auto zone = bodyText(body.object, {"data", "attributes", "timezone"});
//   if (auto refused = validateAuthBody(ex, *this, request)) return *refused;   // 422 sent

// The request body as a JSON object. A body that does not parse, or is not
// an object, is answered 400 "Invalid JSON" with the parser's message and
// refused holds the writer's result.
struct DecodedBody {
  boost::json::object object;
  std::optional<kernel::Result<void>> refused;
};
DecodedBody decodeAuthBody(kernel::http::Exchange& ex);

// The text member at the path of names: "" when a member on the way is
// absent, null or not an object. A present member of another type than text
// sets wrong_type (the caller answers 400 "Invalid JSON").
struct BodyText {
  std::string value;
  bool wrong_type = false;
};
BodyText bodyText(const boost::json::object& body, std::initializer_list<std::string_view> path);

// The body's data.type and the named data.attributes texts (in the order
// named; "" when absent or null) with the whole body object, or the answer
// already sent: 400 "Invalid JSON" for a body that is no JSON object, or
// that holds one of these members with another type than text
// ("data.attributes.<name> must be a string"), or for which check (run on
// the body before the texts are read) gives a message.
struct AuthAttributes {
  std::string type;
  std::vector<std::string> attributes;
  boost::json::object object;
  std::optional<kernel::Result<void>> refused;
};
using AuthBodyCheck = std::optional<std::string> (*)(const boost::json::object& body);
AuthAttributes decodeAuthAttributes(kernel::http::Exchange& ex, std::initializer_list<std::string_view> names,
                                    AuthBodyCheck check = nullptr);

// One JSON:API resource of the type (id left out when empty) with status.
kernel::Result<void> writeAuthResource(kernel::http::Exchange& ex, int status, std::string_view type,
                                       const boost::json::object& attributes, std::string_view id = {});

// Answers 422 with the validator's objects when the record fails its
// schema and gives the writer's result; nullopt (nothing written) when it
// passed.
template <kernel::validation::Validated T>
std::optional<kernel::Result<void>> validateAuthBody(kernel::http::Exchange& ex, const AuthHandler& h,
                                                     const T& record) {
  auto errors = h.Validate().ValidateStruct(record);
  if (errors.empty()) return std::nullopt;
  return writeAuthErrors(ex, 422, std::move(errors));
}

// ---- user resources ----

// The primary role object (none when there is none) and the list of role
// objects {id, name, description}, primary role first.
struct AuthRoles {
  std::optional<boost::json::object> primary;
  boost::json::array list;
};
// A primary role whose read failed in the store is an error.
kernel::Result<AuthRoles> authRoleResponseData(const AuthService& svc, const kernel::http::Exchange& ex,
                                               const User& user);
// The user's permissions as {id, name, key, description, requires_pin};
// empty without a role store, an error when the store's read failed.
kernel::Result<boost::json::array> permissionAttrs(const AuthService& svc, const kernel::http::Exchange& ex,
                                                   const kernel::Id& user_id);
// The photo of a user; none when it has neither attachment id nor file.
std::optional<UserFoto> authUserFoto(const kernel::Context& ctx, const UserFotoURLResolver* storage, const User* user);
// The photo as JSON (null for none).
boost::json::value userFotoValue(const std::optional<UserFoto>& foto);

}  // namespace identity
