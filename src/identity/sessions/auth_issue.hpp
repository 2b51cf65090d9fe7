#pragma once
// The last step of every sign-in endpoint: issuing the session's tokens for
// the request's client and setting the cookies.
//
//   auto issued = IssueAndSetCookies(ex, svc, user, &AuthService::IssueTokensWithClientAndDeviceType);
//   if (!issued.pair) return issued.refused;        // 400 "Token issue failed" sent
#include <optional>
#include <string_view>

#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"

namespace identity {

// One of the service's IssueTokens...AndDeviceType variants.
using IssueTokens = kernel::Result<TokenPair> (AuthService::*)(const kernel::Context&, const User&, std::string_view,
                                                               std::string_view, std::string_view) const;

// Issues tokens with the request's User-Agent, client IP and device type
// hint, sets the cookies and gives the pair; no pair when the answer 400
// "Token issue failed" was sent instead (no cookie then), refused holding the
// writer's result.
struct Issued {
  std::optional<TokenPair> pair;
  kernel::Result<void> refused;
};
Issued IssueAndSetCookies(kernel::http::Exchange& ex, const AuthService& svc, const User& user, IssueTokens issue);

}  // namespace identity
