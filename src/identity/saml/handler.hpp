#pragma once
// The SAML Handler: the Microsoft routes when a SAML service provider is set
// up. It sends the browser to the identity provider, publishes this service
// provider's metadata, takes the signed assertion, opens the SAML session
// (saml_sessions and the "session_token" cookie) and the application session
// (the access and refresh cookies), and takes part in single logout.
//
//   auto saml = identity::saml::SetUpSAML(ctx, merged, pool, auth, tokens);  // null: run without SAML
//   identity::registerAuthRoutes(v1, handler, auth.get(), saml);
//
// Error answers are plain JSON objects {"error": text}. The handler is set up
// once and shared by all request threads.
#include <chrono>
#include <functional>
#include <memory>

#include "identity/saml/service_provider.hpp"
#include "identity/saml/session_store.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"

namespace core::db {
class Pool;
}

namespace identity {
class AuthService;
class TokenStore;
}  // namespace identity

namespace identity::saml {

// The runtime token store prefix of used assertion ids (hashed).
inline constexpr std::string_view kAssertionKeyPrefix = "auth:saml_assertion:";
// The SAML session cookie.
inline constexpr std::string_view kSessionCookie = "session_token";

class Handler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // sp and sessions as set up; auth may be null (no application session is
  // opened then); tokens keep used assertion ids, and without them every
  // assertion is refused.
  Handler(kernel::config::EnvConfig cfg, std::shared_ptr<const ServiceProvider> sp,
          std::shared_ptr<const SessionStore> sessions, std::shared_ptr<AuthService> auth,
          std::shared_ptr<TokenStore> tokens, Clock clock = {});

  const kernel::config::EnvConfig& Config() const { return cfg_; }

  // GET /microsoft/login: the identity provider's sign-in address, as 302 or,
  // when Accept names JSON, as an "auth_microsoft_url" resource.
  kernel::Result<void> HandleLogin(kernel::http::Exchange& ex) const;
  // GET /microsoft/metadata: "application/samlmetadata+xml".
  kernel::Result<void> HandleMetadata(kernel::http::Exchange& ex) const;
  // GET and POST /microsoft/callback: the assertion consumer; 302 to the
  // front end's dashboard, or 401 {"error": "invalid saml response"}.
  kernel::Result<void> HandleSAMLCallback(kernel::http::Exchange& ex) const;

  // GET and POST /microsoft/logout: a non-empty SAMLRequest (GET: of the
  // query, POST: of the form values) goes to HandleSAMLLogoutRequest, else a
  // non-empty SAMLResponse to HandleSAMLLogoutResponse, else to
  // HandleBrowserLocalLogout.
  kernel::Result<void> HandleLogout(kernel::http::Exchange& ex) const;
  // The identity provider's logout request: signature (GET: redirect
  // binding, else XML), issuer, clean-up of the name id's sessions, then 302
  // to an unsigned LogoutResponse with RelayState.
  kernel::Result<void> HandleSAMLLogoutRequest(kernel::http::Exchange& ex) const;
  // The identity provider's answer to this service's logout request; on
  // Success the sessions of the cookies end and the browser goes to the
  // front end's sign-in page.
  kernel::Result<void> HandleSAMLLogoutResponse(kernel::http::Exchange& ex) const;
  // A logout started in the browser: ends the sessions here and continues
  // at the identity provider when the "session_token" cookie names a live
  // SAML session, else at the sign-in page. Works without a service provider.
  kernel::Result<void> HandleBrowserLocalLogout(kernel::http::Exchange& ex) const;

 private:
  // The clock's time, to the millisecond.
  kernel::Instant Now() const;
  // Records the assertion id until the assertion expires; false when it was
  // recorded before or there is no store to record it in, the store's error
  // when it fails.
  kernel::Result<bool> FirstUse(const kernel::Context& ctx, const VerifiedAssertion& assertion, kernel::Instant now) const;
  kernel::Result<void> RefuseResponse(kernel::http::Exchange& ex, const Refusal& why,
                                      std::string_view saml_response) const;
  // Deletes the SAML sessions of name_id (when not blank) and of the
  // cookie, clears the cookie, and ends the application sessions of the
  // access and refresh cookies, clearing them. Failures are swallowed.
  void cleanupUserAuthSession(kernel::http::Exchange& ex, std::string_view name_id) const;
  // The "session_token" cookie with value, expiring at expires.
  kernel::http::Cookie SessionCookie(std::string value, kernel::Instant expires) const;
  // Signs the assertion's user in to the application (its access and refresh
  // cookies). A subject that names no user, or none that may sign in, gets
  // no application session and no error; a failed read or write of the
  // stores is the error.
  kernel::Result<void> OpenApplicationSession(kernel::http::Exchange& ex, const std::string& name_id,
                                              const std::string& email, const std::string& name,
                                              kernel::Instant now) const;

  kernel::config::EnvConfig cfg_;
  std::shared_ptr<const ServiceProvider> sp_;
  std::shared_ptr<const SessionStore> sessions_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<TokenStore> tokens_;
  Clock clock_;
};

// The SAML set-up of start-up: InitSessionStoreDB on pool, then InitSAML on
// the merged settings; the handler when both succeed, else null. Failures
// are not logged: the service then runs without SAML.
std::shared_ptr<const Handler> SetUpSAML(const kernel::Context& ctx, const kernel::config::EnvConfig& merged,
                                         std::shared_ptr<core::db::Pool> pool, std::shared_ptr<AuthService> auth,
                                         std::shared_ptr<TokenStore> tokens);

// The front end's sign-in page after a logout: the URL trimmed, without its
// trailing "/", + "/signin?loggedOut=true".
std::string logoutRedirectURL(std::string_view frontend_url);

// The issuer of a logout message against the identity provider's entity id,
// exactly. Errors: "missing issuer", "missing idp metadata", "missing
// expected issuer", "unexpected issuer".
kernel::Result<void> validateSAMLMessageIssuer(std::string_view issuer, const ServiceProvider* sp);

// Whether the Accept header (trimmed, lower-cased) names application/json
// or application/vnd.api+json.
bool wantsJSON(const kernel::http::Exchange& ex);

}  // namespace identity::saml
