#include "identity/auth_routes.hpp"

#include "core/routes/signin_limiters.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"

namespace identity {
namespace {

using kernel::http::Exchange;
using kernel::http::Handler;
using kernel::http::ResponseDoc;
using kernel::http::RouteDoc;

using Operation = kernel::Result<void> (AuthHandler::*)(Exchange&) const;

Handler Bind(const std::shared_ptr<const AuthHandler>& h, Operation op) {
  return [h, op](Exchange& ex) { return ((*h).*op)(ex); };
}

RouteDoc Doc(std::string summary, std::vector<ResponseDoc> responses, std::string body = {}) {
  RouteDoc d;
  d.summary = std::move(summary);
  d.tags = {"auth"};
  d.body = std::move(body);
  d.consumes = d.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{"application/json"};
  d.produces = {"application/json"};
  d.responses = std::move(responses);
  return d;
}

}  // namespace

Handler loginIPLimiter(const AuthService& svc) {
  return core::routes::LoginIPLimiter(svc.LoginIPRateMax(), svc.LoginIPRateWindow());
}

Handler forgotPasswordIPLimiter(const AuthService& svc) {
  return core::routes::ForgotPasswordIPLimiter(svc.ForgotPasswordIPRateMax(), svc.ForgotPasswordIPRateWindow());
}

void registerAuthRoutes(kernel::http::Router& v1, std::shared_ptr<const AuthHandler> handler, const AuthService* svc) {
  kernel::http::Router auth = v1.Group("/auth");
  const auto& h = handler;
  const ResponseDoc unauthorized{401, "Unauthorized", "ErrorDocument"};

  // ---- sessions and profile ----
  auth.Post("/refresh", {Bind(h, &AuthHandler::Refresh)},
            Doc("Refresh the session cookies", {{200, "New cookies", "AuthTokensDocument"}, unauthorized}));
  auth.Post("/logout", {Bind(h, &AuthHandler::Logout)},
            Doc("Sign out on every device", {{200, "Signed out", "AuthLogoutDocument"}}));
  auth.Get("/sessions", {AuthRequired(svc), Bind(h, &AuthHandler::Sessions)},
           Doc("List the user's sessions", {{200, "Sessions", "AuthSessionsDocument"}, unauthorized}));
  auth.Delete("/sessions/:session_id", {AuthRequired(svc), Bind(h, &AuthHandler::DeleteSession)},
              Doc("End one of the user's sessions", {{200, "Ended", "AuthSessionDeleteDocument"},
                                                     unauthorized,
                                                     {404, "No such session", "ErrorDocument"},
                                                     {422, "Invalid session id", "ErrorDocument"}}));
  auth.Get("/me", {AuthRequired(svc), Bind(h, &AuthHandler::Me)},
           Doc("The signed-in user", {{200, "Profile", "AuthMeDocument"}, unauthorized}));
  auth.Patch("/me/timezone", {AuthRequired(svc), Bind(h, &AuthHandler::UpdateTimezone)},
             Doc("Change the user's time zone",
                 {{200, "Updated profile", "AuthUserDocument"},
                  {400, "Invalid JSON", "ErrorDocument"},
                  unauthorized,
                  {422, "Invalid time zone", "ErrorDocument"}},
                 "AuthTimezoneUpdateRequest"));
}

core::routes::RouteFile AuthRouteFile(std::shared_ptr<const AuthHandler> handler, std::shared_ptr<AuthService> svc) {
  return [handler = std::move(handler), svc = std::move(svc)](kernel::http::Router& v1) {
    registerAuthRoutes(v1, handler, svc.get());
  };
}

}  // namespace identity
