#pragma once
// The /api/v1/auth route table. The group carries no middleware of its own:
// guards and rate limiters are attached route by route, guards first, then
// the route's limiter, then the handler.
//
//   auto handler = identity::NewAuthHandler(auth);
//   routes.route_files[core::routes::RouteSlot::Auth].push_back(identity::AuthRouteFile(handler, auth));
#include <memory>

#include "core/routes/routes.hpp"
#include "kernel/http/router.hpp"

namespace identity {

class AuthHandler;
class AuthService;
namespace saml {
class Handler;
}

// Mounts every /auth route on the /api/v1 router. Each guard and limiter is
// an instance of its own on svc; handler and svc must outlive the routes.
// With a SAML handler the Microsoft sign-in, metadata, callback and logout
// routes speak SAML (none behind a guard); without one they run OpenID
// Connect.
void registerAuthRoutes(kernel::http::Router& v1, std::shared_ptr<const AuthHandler> handler, const AuthService* svc,
                        std::shared_ptr<const saml::Handler> saml = nullptr);

// registerAuthRoutes as the route file of the Auth slot.
core::routes::RouteFile AuthRouteFile(std::shared_ptr<const AuthHandler> handler, std::shared_ptr<AuthService> svc,
                                      std::shared_ptr<const saml::Handler> saml = nullptr);

// A new client-address limiter with counters of its own: LoginIPRateMax per
// LoginIPRateWindow of the service (5 a minute when not set).
kernel::http::Handler loginIPLimiter(const AuthService& svc);
// ForgotPasswordIPRateMax per ForgotPasswordIPRateWindow (10 in 15 minutes
// when not set).
kernel::http::Handler forgotPasswordIPLimiter(const AuthService& svc);

}  // namespace identity
