#pragma once
// The two request guards every protected route carries: AuthRequired proves
// who is calling, PermissionRequired decides whether that caller may run the
// route. Each is a step of the route's handler chain; on refusal it answers
// at once with a catalogue error document and the rest of the chain (rate
// limiter, handler) is not run.
//
//   auto land = v1.Group("/land", {identity::AuthRequired(auth)});
//   land.Get("/get-all", {identity::PermissionRequired(auth, "land.read"), handler});
//   audit.Get("/get-all", {identity::PermissionRequiredReusable(auth, "audit.read"), list});
//
// The service must outlive the handlers (start-up keeps it for the life of
// the process); a null service makes every request answer 401 "auth service
// not configured". Guards hold nothing but what they are built with and are
// shared by all request threads.
//
// Answers (status, code, detail):
//   no service                        401 USER_UNAUTHORIZED  "auth service not configured"
//   access token refused              401 TOKEN_INVALID      "token is invalid"
//   no user id in the request values  401 USER_UNAUTHORIZED  "missing auth context"
//   permission check failed           403 FORBIDDEN_ACCESS   "failed to verify permission"
//   permission not held               403 FORBIDDEN_ACCESS   "insufficient permission"
//   PIN requirement check failed      403 FORBIDDEN_ACCESS   "failed to verify PIN requirement"
//   PIN action token missing/refused  202 PIN_VERIFICATION_REQUIRED
//   a check could not read its data   503 AUTH_SERVICE_UNAVAILABLE "authentication is temporarily unavailable"
// A database or pool failure (or a time-out) while checking is not a
// refusal: it answers 503, whatever the guard and the step, and its cause is
// logged with the request id. No cause text reaches the client.
//
// Statements: AuthRequired reads the session and the account in one
// statement (plus the once-a-second touch of the session); PermissionRequired
// reads the grant and the key's PIN flag in one; a PIN-guarded key reads the
// session again together with the PIN action entry, and a consuming instance
// deletes the entry. Nothing is cached between requests, so a revocation
// takes effect on the next request in every process.
#include <string>
#include <string_view>

#include "kernel/http/exchange.hpp"

namespace identity {

class AuthService;

// The request header that carries a PIN action token.
inline constexpr std::string_view kPINVerificationTokenHeader = "X-PIN-Verification-Token";

// The answer of a check that could not read what it checks (an error that
// Is ErrIdentityStoreUnavailable): 503 AUTH_SERVICE_UNAVAILABLE with the
// catalogue's text; cause is logged with the request id, never sent. The
// refresh endpoint answers the same.
kernel::Result<void> WriteIdentityUnavailable(kernel::http::Exchange& ex, const kernel::Error& cause);

// Reads the access cookie (AccessCookieName) and verifies it with
// ParseAccessToken. On success the request value "user_id" holds the user's
// kernel::Id (16 bytes), the request context carries it (appctx::WithUserID)
// and the rest of the chain runs.
kernel::http::Handler AuthRequired(const AuthService* auth);

// Runs after AuthRequired: the user must hold key (exactly as written)
// through one of its roles. When the permission row asks for a security PIN,
// the request must carry a PIN action token for the key's action
// (PinActionForPermissionKey, else the key itself), bound to the user and to
// the access cookie's session; the token is used up.
kernel::http::Handler PermissionRequired(const AuthService* auth, std::string key);

// PermissionRequired that leaves the PIN action token valid until it expires
// (the audit log listing, which a client pages through with one token).
kernel::http::Handler PermissionRequiredReusable(const AuthService* auth, std::string key);

}  // namespace identity
