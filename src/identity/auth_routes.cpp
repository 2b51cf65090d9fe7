/*
 * Mounts the HTTP routes under /auth and pairs each with a description of its request and
 * responses. A route is a chain run in the order written: guards, then a limiter where there is
 * one, then a handler method wrapped by one of the two Bind overloads. Request logic stays in the
 * handlers; what is decided here is who may reach them and how they are documented. AuthRouteFile
 * holds the shared objects and calls registerAuthRoutes with a router. The presence of a SAML
 * handler selects one of two sets of Microsoft sign-in, callback and logout routes.
 */
#include "identity/auth_routes.hpp"

#include "core/routes/signin_limiters.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"
#include "identity/saml/handler.hpp"

namespace identity {
namespace {

using kernel::http::Exchange;
using kernel::http::Handler;
using kernel::http::ResponseDoc;
using kernel::http::RouteDoc;

using Operation = kernel::Result<void> (AuthHandler::*)(Exchange&) const;

// Turns a handler method into a free-standing Handler. The closure holds its own copy of the
// shared pointer, so the handler object lives as long as any route made from it. The pointer is
// dereferenced only when a request arrives, and without a check, so a null one has to be kept out
// at registration.
Handler Bind(const std::shared_ptr<const AuthHandler>& h, Operation op) {
  return [h, op](Exchange& ex) { return ((*h).*op)(ex); };
}

using SAMLOperation = kernel::Result<void> (saml::Handler::*)(Exchange&) const;

// The same wrapper for the SAML handler. The type of the member pointer picks the overload, so a
// method of one handler class cannot be bound to an object of the other: that fails to compile.
// The methods must be const, as both overloads hold pointers to const objects.
Handler Bind(const std::shared_ptr<const saml::Handler>& h, SAMLOperation op) {
  return [h, op](Exchange& ex) { return ((*h).*op)(ex); };
}

// Builds a JSON route description. `body` is the name of the request document; leave it out for a
// route that reads none. Routes that speak something other than JSON take the result and overwrite
// `consumes` or `produces` before they register it.
RouteDoc Doc(std::string summary, std::vector<ResponseDoc> responses, std::string body = {}) {
  RouteDoc d;
  d.summary = std::move(summary);
  d.tags = {"auth"};
  d.body = std::move(body);
  // Tests d.body rather than the parameter, which was moved from on the line before. With
  // "AuthLoginRequest" the route declares application/json; with no body, as for /refresh, the
  // list stays empty and the description promises no request type.
  d.consumes = d.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{"application/json"};
  d.produces = {"application/json"};
  d.responses = std::move(responses);
  return d;
}

}  // namespace

// The limit and window are read from the service when this is called, which is while the routes
// are being mounted, and are then fixed in the limiter.
Handler loginIPLimiter(const AuthService& svc) {
  return core::routes::LoginIPLimiter(svc.LoginIPRateMax(), svc.LoginIPRateWindow());
}

// Four routes call this, and each call gives a separate limiter. With a limit of 10, an address
// that has used up its requests on /forgot-password can still make 10 on /pin/forgot. To share one
// budget, a single limiter would have to be created and passed to several routes.
Handler forgotPasswordIPLimiter(const AuthService& svc) {
  return core::routes::ForgotPasswordIPLimiter(svc.ForgotPasswordIPRateMax(), svc.ForgotPasswordIPRateWindow());
}

// `handler` must not be null even before the first request, because h->Service() is dereferenced
// here to build the limiters. `svc` goes to the guards as a raw pointer, so nothing in this
// function keeps it alive. A null `saml` is a normal value and selects the OpenID Connect routes.
void registerAuthRoutes(kernel::http::Router& v1, std::shared_ptr<const AuthHandler> handler, const AuthService* svc,
                        std::shared_ptr<const saml::Handler> saml) {
  // Paths below are relative to this group, so "/login" is served as /auth/login beneath whatever
  // prefix v1 has.
  kernel::http::Router auth = v1.Group("/auth");
  // Only a shorter name. The copies that keep the handler alive are made inside Bind, one for each
  // route.
  const auto& h = handler;
  // These shared entries are documentation only: they do not make a route answer with the status.
  // When a handler or guard gains or loses a status, the list at its route has to be changed by
  // hand.
  const ResponseDoc unauthorized{401, "Unauthorized", "ErrorDocument"};

  // 400 stands for a body that cannot be parsed, 422 for one that parses but whose content is
  // refused. Routes with further causes for either status write their own entry in place of the
  // shared one.
  const ResponseDoc invalid_json{400, "Invalid JSON", "ErrorDocument"};
  const ResponseDoc invalid_body{422, "Invalid body", "ErrorDocument"};

  // ---- accounts ----
  auth.Post("/register", {Bind(h, &AuthHandler::Register)},
            Doc("Register an account",
                {{201, "Registered", "AuthUserDocument"},
                 {400, "Invalid JSON, unknown role or refused registration", "ErrorDocument"},
                 {403, "Registration is switched off", "ErrorDocument"},
                 invalid_body},
                "AuthRegisterRequest"));
  // AuthRequired comes before PermissionRequired because a permission is checked for a signed-in
  // user, who has to be established first. The 202 carries an ErrorDocument and not a user: nobody
  // has been invited yet, and the caller has to verify the PIN and try again.
  auth.Post("/invite", {AuthRequired(svc), PermissionRequired(svc, "user.create"), Bind(h, &AuthHandler::Invite)},
            Doc("Invite a user to set a password",
                {{201, "Invited", "AuthUserDocument"},
                 {202, "PIN verification required", "ErrorDocument"},
                 {400, "Invalid JSON or refused invitation", "ErrorDocument"},
                 unauthorized,
                 {403, "Insufficient permission", "ErrorDocument"},
                 invalid_body},
                "AuthInviteRequest"));
  // The limiter stands behind both guards, so calls refused for a missing session or permission do
  // not use up the address's allowance. It borrows the forgot-password limits because this route
  // also sends mail on request.
  auth.Post("/invite/resend-set-password",
            {AuthRequired(svc), PermissionRequired(svc, "user.update"), forgotPasswordIPLimiter(h->Service()),
             Bind(h, &AuthHandler::ResendSetPasswordInvite)},
            Doc("Mail the set-password invitation again",
                {{200, "Sent when allowed", "AuthMessageDocument"},
                 {202, "PIN verification required", "ErrorDocument"},
                 invalid_json,
                 unauthorized,
                 {403, "Insufficient permission", "ErrorDocument"},
                 invalid_body,
                 {429, "Too many requests from this address", "ErrorDocument"}},
                "AuthResendSetPasswordRequest"));
  // No guard here: an invited user has no password yet and so cannot have signed in. The
  // invitation link stands in for the session, which is why a bad link is a 400 and not a 401.
  auth.Post("/set-password", {Bind(h, &AuthHandler::SetPassword)},
            Doc("Set the first password from an invitation",
                {{200, "Password set", "AuthSuccessDocument"},
                 {400, "Invalid JSON or link", "ErrorDocument"},
                 invalid_body},
                "AuthSetPasswordRequest"));
  // The 200 is worded "when the account exists" because the answer is the same either way; a
  // caller must not read it as proof that mail was sent. The limiter runs before the handler, so
  // refused calls cause no lookup or mail.
  auth.Post("/forgot-password", {forgotPasswordIPLimiter(h->Service()), Bind(h, &AuthHandler::ForgotPassword)},
            Doc("Mail a password reset link",
                {{200, "Sent when the account exists", "AuthMessageDocument"},
                 invalid_json,
                 invalid_body,
                 {429, "Too many requests from this address", "ErrorDocument"}},
                "AuthForgotPasswordRequest"));
  auth.Post("/reset-password", {Bind(h, &AuthHandler::ResetPassword)},
            Doc("Reset the password with a link",
                {{200, "Password reset", "AuthMessageDocument"},
                 {400, "Invalid JSON or link", "ErrorDocument"},
                 invalid_body,
                 {500, "Reset failed", "ErrorDocument"}},
                "AuthResetPasswordRequest"));

  // ---- security PIN ----
  const ResponseDoc pin_incorrect{401, "Wrong PIN or no session", "ErrorDocument"};
  // One entry for two opposite conflicts: /pin/setup answers it when a PIN already exists,
  // /pin/verify and /pin/change when there is none yet.
  const ResponseDoc pin_not_set{409, "No PIN yet, or one already set", "ErrorDocument"};
  // Used where an existing PIN is checked, that is by verify and change. Set-up has no PIN to
  // guess at, so it does not list this status.
  const ResponseDoc pin_blocked{423, "The PIN is blocked", "ErrorDocument"};
  auth.Post("/pin/setup", {AuthRequired(svc), Bind(h, &AuthHandler::SetupSecurityPIN)},
            Doc("Set the first security PIN",
                {{200, "PIN set", "AuthPINSetupDocument"}, invalid_json, unauthorized, pin_not_set, invalid_body},
                "AuthPINSetupRequest"));
  // The token returned here is the proof that later routes ask for: /webauthn/reset-setup and
  // /totp/reset-setup accept it in place of the password. A client therefore calls this first and
  // the protected action second. It lists pin_incorrect instead of `unauthorized`, since 401 can
  // mean either a wrong PIN or no session.
  auth.Post("/pin/verify", {AuthRequired(svc), Bind(h, &AuthHandler::VerifySecurityPIN)},
            Doc("Verify the PIN for an action and get a PIN action token",
                {{200, "PIN action token", "AuthPINVerifyDocument"},
                 invalid_json,
                 pin_incorrect,
                 pin_not_set,
                 invalid_body,
                 pin_blocked},
                "AuthPINVerifyRequest"));
  // Needs the session as well as the current PIN, so it has the same failures as /pin/verify, the
  // blocked state included. A user whose PIN is blocked has to go through the reset link instead.
  auth.Post("/pin/change", {AuthRequired(svc), Bind(h, &AuthHandler::ChangeSecurityPIN)},
            Doc("Change the security PIN",
                {{200, "PIN changed", "AuthPINChangeDocument"},
                 invalid_json,
                 pin_incorrect,
                 pin_not_set,
                 invalid_body,
                 pin_blocked},
                "AuthPINChangeRequest"));
  // For a signed-in user whose PIN is blocked; if it is not blocked the answer is 409. The 429
  // text says "too recently" because it covers more than the address limiter. Unlike /pin/forgot,
  // this route may report that the mail failed, as the caller is already known.
  auth.Post("/pin/request-reset",
            {AuthRequired(svc), forgotPasswordIPLimiter(h->Service()), Bind(h, &AuthHandler::RequestSecurityPINReset)},
            Doc("Mail a reset link for a blocked PIN",
                {{200, "Link sent", "AuthMessageDocument"},
                 invalid_json,
                 unauthorized,
                 {409, "The PIN is not blocked", "ErrorDocument"},
                 invalid_body,
                 {429, "Asked too recently", "ErrorDocument"},
                 {500, "The link could not be sent", "ErrorDocument"}},
                "AuthPINRequestResetRequest"));
  // The counterpart of /pin/request-reset for someone without a session. It has no guard, so the
  // 200 has to stay vague about whether the account exists.
  auth.Post("/pin/forgot", {forgotPasswordIPLimiter(h->Service()), Bind(h, &AuthHandler::ForgotSecurityPIN)},
            Doc("Mail a PIN reset link",
                {{200, "Sent when the account exists", "AuthMessageDocument"},
                 invalid_json,
                 invalid_body,
                 {429, "Too many requests from this address", "ErrorDocument"}},
                "AuthForgotPINRequest"));
  // There is no guard, yet 401 is listed: the handler itself checks the password or the Microsoft
  // re-authentication. The usual order is a link from /pin/request-reset or /pin/forgot, then, for
  // a Microsoft account, /microsoft/reauth, then this route.
  auth.Post("/pin/reset", {Bind(h, &AuthHandler::ResetSecurityPIN)},
            Doc("Reset the PIN by link and password or by Microsoft re-authentication",
                {{200, "PIN reset", "AuthPINResetDocument"},
                 {400, "Invalid JSON or link", "ErrorDocument"},
                 unauthorized,
                 invalid_body,
                 {500, "Reset failed", "ErrorDocument"}},
                "AuthResetPINRequest"));

  // ---- sign-in ----
  auth.Post("/login", {loginIPLimiter(h->Service()), Bind(h, &AuthHandler::Login)},
            Doc("Sign in with e-mail and password",
                {{200, "Signed in", "AuthTokensDocument"},
                 {202, "A second factor is required", "AuthEmailOTPRequiredDocument"},
                 invalid_json,
                 unauthorized,
                 invalid_body,
                 {429, "Too many sign-ins from this address", "ErrorDocument"}},
                "AuthLoginRequest"));
  // `AuthHandler::Exchange` is the handler method; the unqualified `Exchange` in this file is the
  // request type from kernel::http. The client already holds the ID token and posts it, so this
  // sign-in needs no redirect or callback.
  auth.Post(
      "/exchange", {Bind(h, &AuthHandler::Exchange)},
      Doc("Sign in with an ID token from Microsoft Entra ID",
          {{200, "Signed in", "AuthTokensDocument"}, invalid_json, unauthorized, invalid_body}, "AuthExchangeRequest"));

  // ---- passkeys ----
  const ResponseDoc webauthn_off{400, "Passkeys are not configured, or the ceremony failed", "ErrorDocument"};
  // Used by the two finish routes only. Each begin route hands out a challenge token and its
  // finish route takes it back; a used or expired token means starting again from begin.
  const ResponseDoc invalid_challenge{401, "Invalid, used or expired challenge, or a failed verification",
                                      "ErrorDocument"};
  // A passkey is added to an existing account, so both register steps require a session. The
  // sign-in pair further down has no guard, because there the passkey is what creates the session.
  auth.Post("/webauthn/register/begin", {AuthRequired(svc), Bind(h, &AuthHandler::WebAuthnRegisterBegin)},
            Doc("Begin registering a passkey",
                {{200, "Creation options and the challenge token", "AuthWebAuthnRegisterOptionsDocument"},
                 webauthn_off,
                 unauthorized,
                 invalid_body},
                "AuthWebAuthnRegisterBeginRequest"));
  // Lists invalid_challenge in place of `unauthorized`, so a 401 may be a missing session or a
  // failed ceremony. The 422 has its own text because the credential inside a well-formed body can
  // be malformed too.
  auth.Post("/webauthn/register/finish", {AuthRequired(svc), Bind(h, &AuthHandler::WebAuthnRegisterFinish)},
            Doc("Store the passkey the browser created",
                {{200, "Registered", "AuthWebAuthnRegisterDocument"},
                 webauthn_off,
                 invalid_challenge,
                 {409, "The passkey is already registered", "ErrorDocument"},
                 {422, "Invalid body or credential payload", "ErrorDocument"}},
                "AuthWebAuthnRegisterFinishRequest"));
  // With no guard on the route, the 401 comes from the handler and is about the account, not about
  // a missing session. The 409 tells the client to offer another way to sign in.
  auth.Post("/webauthn/login/begin", {Bind(h, &AuthHandler::WebAuthnLoginBegin)},
            Doc("Begin a passkey sign-in",
                {{200, "Request options and the challenge token", "AuthWebAuthnLoginOptionsDocument"},
                 webauthn_off,
                 unauthorized,
                 {409, "The account has no passkey", "ErrorDocument"},
                 invalid_body},
                "AuthWebAuthnLoginBeginRequest"));
  // Finishes what /webauthn/login/begin started and answers with the same AuthTokensDocument as
  // /login, so a client can handle both sign-ins alike.
  auth.Post("/webauthn/login/finish", {Bind(h, &AuthHandler::WebAuthnLoginFinish)},
            Doc("Sign in with a passkey",
                {{200, "Signed in", "AuthTokensDocument"},
                 webauthn_off,
                 invalid_challenge,
                 {409, "The account has no passkey", "ErrorDocument"},
                 {422, "Invalid body or credential payload", "ErrorDocument"}},
                "AuthWebAuthnLoginFinishRequest"));
  // A session alone is not enough to delete every passkey: the body must also bring a PIN action
  // token or the password. A 401 can therefore mean any of three things, and signing in again
  // cures only one of them.
  auth.Post("/webauthn/reset-setup", {AuthRequired(svc), Bind(h, &AuthHandler::WebAuthnResetSetup)},
            Doc("Delete every passkey after a PIN action token or the password",
                {{200, "Deleted", "AuthWebAuthnResetSetupDocument"},
                 {400, "Invalid JSON or reset failed", "ErrorDocument"},
                 {401, "No valid PIN action token, a wrong password or no session", "ErrorDocument"},
                 invalid_body},
                "AuthWebAuthnResetSetupRequest"));

  // ---- sessions and profile ----
  auth.Post("/refresh", {Bind(h, &AuthHandler::Refresh)},
            Doc("Refresh the session cookies", {{200, "New cookies", "AuthTokensDocument"}, unauthorized}));
  // Has no guard and lists no 401, so a browser whose session has already expired can still reach
  // the handler and be signed out.
  auth.Post("/logout", {Bind(h, &AuthHandler::Logout)},
            Doc("Sign out on every device", {{200, "Signed out", "AuthLogoutDocument"}}));
  auth.Get("/sessions", {AuthRequired(svc), Bind(h, &AuthHandler::Sessions)},
           Doc("List the user's sessions", {{200, "Sessions", "AuthSessionsDocument"}, unauthorized}));
  // The two client errors differ: 422 is for a :session_id that is not an id at all, 404 for a
  // well-formed one that matches no session of this user.
  auth.Delete("/sessions/:session_id", {AuthRequired(svc), Bind(h, &AuthHandler::DeleteSession)},
              Doc("End one of the user's sessions", {{200, "Ended", "AuthSessionDeleteDocument"},
                                                     unauthorized,
                                                     {404, "No such session", "ErrorDocument"},
                                                     {422, "Invalid session id", "ErrorDocument"}}));
  auth.Get("/me", {AuthRequired(svc), Bind(h, &AuthHandler::Me)},
           Doc("The signed-in user", {{200, "Profile", "AuthMeDocument"}, unauthorized}));
  // The 422 has its own text because the value refused here is the zone name. The answer is the
  // updated profile, so the client need not fetch /me again.
  auth.Patch("/me/timezone", {AuthRequired(svc), Bind(h, &AuthHandler::UpdateTimezone)},
             Doc("Change the user's time zone",
                 {{200, "Updated profile", "AuthUserDocument"},
                  {400, "Invalid JSON", "ErrorDocument"},
                  unauthorized,
                  {422, "Invalid time zone", "ErrorDocument"}},
                 "AuthTimezoneUpdateRequest"));
  // A GET without a guard, because the link is opened straight from an e-mail, perhaps in a
  // browser that has no session.
  auth.Get("/verify-email", {Bind(h, &AuthHandler::VerifyEmail)},
           Doc("Verify an e-mail address with a link",
               {{200, "Verified", "AuthVerifyEmailDocument"}, {400, "Invalid token", "ErrorDocument"}}));

  // ---- Microsoft accounts (both variants) ----
  const ResponseDoc entra_url{200, "The Entra address to send the browser to", "AuthMicrosoftURLDocument"};
  // From here to /sso/unlink the routes exist whether or not SAML is set up. Those that start a
  // Microsoft flow answer 200 with the address in the body instead of a redirect, so the front end
  // has to do the navigation itself.
  auth.Get("/microsoft/login-check", {Bind(h, &AuthHandler::MicrosoftLoginCheck)},
           Doc("Ask whether the browser has a Microsoft session",
               {entra_url, {400, "SSO not configured", "ErrorDocument"}}));
  auth.Get("/microsoft/link", {AuthRequired(svc), Bind(h, &AuthHandler::MicrosoftLink)},
           Doc("Link a Microsoft account to the signed-in user", {entra_url,
                                                                  {400, "SSO link failed", "ErrorDocument"},
                                                                  unauthorized,
                                                                  {404, "User not found", "ErrorDocument"}}));
  // The step before /pin/reset for users who prove themselves through Microsoft instead of a
  // password. It is guarded although /pin/reset is not, and it refuses a bad reset link early,
  // before the browser is sent away.
  auth.Get("/microsoft/reauth", {AuthRequired(svc), Bind(h, &AuthHandler::MicrosoftReauth)},
           Doc("Prove the Microsoft identity again before a PIN reset",
               {entra_url, {400, "Invalid reauth request or reset link", "ErrorDocument"}, unauthorized}));
  // 428 is kept apart from 401: the user's own session is still good, but Microsoft needs a new
  // sign-in before it gives another token. A client should start the Microsoft flow then, not sign
  // the user out.
  auth.Post(
      "/microsoft/refresh", {AuthRequired(svc), Bind(h, &AuthHandler::MicrosoftRefresh)},
      Doc("Refresh the Microsoft access token", {{200, "The new Microsoft access token", "AuthMicrosoftTokensDocument"},
                                                 unauthorized,
                                                 {428, "A new Microsoft sign-in is required", "ErrorDocument"}}));
  // A second way to link, beside /microsoft/link: here the client already has the authorization
  // code and posts it, so there is no address to visit.
  auth.Post("/sso/link", {AuthRequired(svc), Bind(h, &AuthHandler::SSOLink)},
            Doc("Link a Microsoft account by authorization code",
                {{200, "Linked", "AuthSSOLinkDocument"},
                 invalid_json,
                 unauthorized,
                 {404, "User not found", "ErrorDocument"},
                 {409, "Already linked", "ErrorDocument"},
                 invalid_body},
                "AuthSSOLinkRequest"));
  // A DELETE that reads a JSON body. That is why it names a request document and lists the two
  // body errors, which /sessions/:session_id does not.
  auth.Delete("/sso/unlink", {AuthRequired(svc), Bind(h, &AuthHandler::SSOUnlink)},
              Doc("Unlink the Microsoft account",
                  {{200, "Unlinked", "AuthSSOUnlinkDocument"},
                   invalid_json,
                   unauthorized,
                   {404, "Not linked", "ErrorDocument"},
                   invalid_body},
                  "AuthSSOUnlinkRequest"));

  // ---- Microsoft sign-in, callback and logout: SAML when it is set up ----
  if (saml) {
    // Both branches register GET /microsoft/login, GET /microsoft/callback and POST
    // /microsoft/logout, so exactly one of them may run for a router. The descriptions in this
    // branch are named variables because some are adjusted before use or shared by two methods.
    // Login answers 200 with the address when the client accepts JSON, otherwise 302.
    RouteDoc to_idp = Doc("Sign in at the identity provider (SAML)",
                          {{200, "The sign-in address (Accept: JSON)", "AuthMicrosoftURLDocument"},
                           {302, "To the identity provider", ""},
                           {500, "SAML is not set up", ""}});
    auth.Get("/microsoft/login", {Bind(saml, &saml::Handler::HandleLogin)}, to_idp);
    RouteDoc metadata = Doc("The SAML service provider's metadata", {{200, "Metadata", ""}});
    // Replaces the JSON default from Doc instead of adding to it: the metadata is an XML document
    // read by the identity provider.
    metadata.produces = {"application/samlmetadata+xml"};
    auth.Get("/microsoft/metadata", {Bind(saml, &saml::Handler::HandleMetadata)}, metadata);
    RouteDoc callback = Doc("The SAML assertion consumer",
                            {{302, "Signed in: to the front end's dashboard", ""},
                             {400, "Invalid form payload", ""},
                             {401, "Invalid SAML response", ""}});
    // Doc left this empty because no body name was given. The assertion arrives as a form field
    // posted by the browser, not as JSON.
    callback.consumes = {"application/x-www-form-urlencoded"};
    // GET and POST share one handler method and one description. Neither has a guard: the browser
    // comes from the identity provider and has no session until the assertion has been accepted.
    auth.Get("/microsoft/callback", {Bind(saml, &saml::Handler::HandleSAMLCallback)}, callback);
    auth.Post("/microsoft/callback", {Bind(saml, &saml::Handler::HandleSAMLCallback)}, callback);
    RouteDoc logout = Doc("SAML single logout: the identity provider's request or answer, or the browser's logout",
                          {{302, "To the identity provider or the front end's sign-in page", ""},
                           {400, "Missing or undecodable message", ""},
                           {401, "Invalid signature, issuer or status", ""}});
    // The GET is registered before `consumes` is set, so its description claims no request body.
    // If the order were swapped, the GET would be documented as taking a form as well.
    auth.Get("/microsoft/logout", {Bind(saml, &saml::Handler::HandleLogout)}, logout);
    logout.consumes = {"application/x-www-form-urlencoded"};
    // Unlike the OpenID Connect logout, this has no AuthRequired, because the identity provider
    // also sends its own logout messages here. Their signature, issuer and status are checked
    // instead, which is what the 401 describes.
    auth.Post("/microsoft/logout", {Bind(saml, &saml::Handler::HandleLogout)}, logout);
  } else {
    auth.Get("/microsoft/login", {Bind(h, &AuthHandler::MicrosoftLogin)},
             Doc("Begin a Microsoft sign-in", {entra_url, {400, "SSO not configured", "ErrorDocument"}}));
    // The single return address for three flows: sign-in, linking and re-authentication. It has no
    // guard because a sign-in arrives without a session; a guard would break that flow while
    // leaving the other two working.
    auth.Get("/microsoft/callback", {Bind(h, &AuthHandler::MicrosoftCallback)},
             Doc("Entra's redirect back after sign-in",
                 {{200, "Signed in, linked or re-authenticated", "AuthIdentityDocument"},
                  {302, "Back to the front end", ""},
                  {400, "Invalid callback", "ErrorDocument"},
                  unauthorized}));
    // Only the browser's user calls this one, so it can require a session. It ends both the
    // Microsoft session and the user's sessions.
    auth.Post("/microsoft/logout", {AuthRequired(svc), Bind(h, &AuthHandler::MicrosoftLogout)},
              Doc("Sign out of Microsoft and every session",
                  {{200, "Signed out", "AuthMicrosoftLogoutDocument"}, unauthorized}));
  }

  // ---- TOTP set-up and the TOTP code step of a sign-in ----
  const ResponseDoc invalid_totp{401, "Wrong or used code, or no set-up", "ErrorDocument"};
  // Returns the secret but does not switch TOTP on; that takes a first correct code at
  // /totp/confirm. The body names a user_id, and the 403 is for one that differs from the
  // session's user.
  auth.Post("/totp/setup", {AuthRequired(svc), Bind(h, &AuthHandler::TOTPSetup)},
            Doc("Set up TOTP: the secret and its otpauth address",
                {{200, "The secret", "AuthTOTPSetupDocument"},
                 {400, "Invalid JSON, TOTP already on, or set-up failed", "ErrorDocument"},
                 unauthorized,
                 {403, "user_id is not the signed-in user", "ErrorDocument"},
                 invalid_body},
                "AuthTOTPSetupRequest"));
  // Must follow /totp/setup. Calling it without a set-up gives the same 401 as a wrong code, so
  // the client cannot tell the two apart by status.
  auth.Post("/totp/confirm", {AuthRequired(svc), Bind(h, &AuthHandler::TOTPConfirm)},
            Doc("Switch TOTP on with a first code",
                {{200, "Switched on", "AuthTOTPConfirmDocument"},
                 invalid_json,
                 invalid_totp,
                 {403, "user_id is not the signed-in user", "ErrorDocument"},
                 invalid_body},
                "AuthTOTPConfirmRequest"));
  // The second step of a sign-in, hence no guard: the challenge from the first step stands for the
  // user, and the session is created only when the code is right.
  auth.Post("/totp/verify", {Bind(h, &AuthHandler::TOTPVerify)},
            Doc("Sign in with the TOTP challenge and a code",
                {{200, "Signed in", "AuthTokensDocument"},
                 {400, "Invalid JSON", "ErrorDocument"},
                 {401, "Unknown challenge or wrong code", "ErrorDocument"},
                 invalid_body},
                "AuthTOTPVerifyRequest"));

  // ---- the e-mailed sign-in code ----
  const ResponseDoc otp_disabled{403, "The e-mailed code is switched off", "ErrorDocument"};
  // Works on a challenge from an earlier sign-in step, not on an address, so the caller cannot
  // choose who is mailed. The 429 covers both the pause between two codes and the hourly total.
  auth.Post("/email-otp/send", {Bind(h, &AuthHandler::SendEmailOTP)},
            Doc("Mail a sign-in code for the challenge",
                {{200, "Code sent", "AuthEmailOTPSendDocument"},
                 {400, "Invalid JSON or challenge", "ErrorDocument"},
                 otp_disabled,
                 invalid_body,
                 {429, "Sent too recently or too often", "ErrorDocument"}},
                "AuthEmailOTPSendRequest"));
  // Completes the sign-in that /email-otp/send serves. Both list the 403, because the feature may
  // be switched off between sending a code and entering it.
  auth.Post("/email-otp/verify", {Bind(h, &AuthHandler::VerifyEmailOTP)},
            Doc("Sign in with the mailed code",
                {{200, "Signed in", "AuthEmailOTPVerifyDocument"},
                 {400, "Invalid JSON or challenge", "ErrorDocument"},
                 {401, "Wrong code", "ErrorDocument"},
                 otp_disabled,
                 invalid_body},
                "AuthEmailOTPVerifyRequest"));

  // ---- switching TOTP off and deleting it ----
  auth.Post("/totp/disable", {AuthRequired(svc), Bind(h, &AuthHandler::TOTPDisable)},
            Doc("Switch TOTP off (the secret stays)",
                {{200, "Switched off", "AuthTOTPDisableDocument"},
                 {400, "Invalid JSON or failed", "ErrorDocument"},
                 unauthorized,
                 {403, "user_id is not the signed-in user", "ErrorDocument"},
                 invalid_body},
                "AuthTOTPDisableRequest"));
  // Goes further than /totp/disable: the secret itself is deleted, so the user has to begin again
  // at /totp/setup. For that reason it asks for a PIN action token or the password on top of the
  // session.
  auth.Post("/totp/reset-setup", {AuthRequired(svc), Bind(h, &AuthHandler::TOTPResetSetup)},
            Doc("Delete the TOTP set-up with a PIN action token or the password",
                {{200, "Deleted", "AuthTOTPResetSetupDocument"},
                 {400, "Invalid JSON or failed", "ErrorDocument"},
                 {401, "No valid PIN action token, wrong password or no session", "ErrorDocument"},
                 invalid_body},
                "AuthTOTPResetSetupRequest"));
}

// The returned function owns a share of all three objects. Since the guards receive only
// svc.get(), either this function or another owner of the service must live as long as the routes
// are served.
core::routes::RouteFile AuthRouteFile(std::shared_ptr<const AuthHandler> handler, std::shared_ptr<AuthService> svc,
                                      std::shared_ptr<const saml::Handler> saml) {
  // The captures are moved in once but only copied out, so the function can be run again on
  // another router. Each run builds fresh limiters with empty counters.
  return [handler = std::move(handler), svc = std::move(svc), saml = std::move(saml)](kernel::http::Router& v1) {
    registerAuthRoutes(v1, handler, svc.get(), saml);
  };
}

}  // namespace identity
