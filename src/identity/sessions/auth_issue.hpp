#pragma once
// The last step of every sign-in endpoint: issuing the session's tokens for
// the request's client and setting the cookies.
//
//   auto issued = IssueAndSetCookies(ex, svc, user, &AuthService::IssueTokensWithClientAndDeviceType);
//   if (!issued.pair) return issued.refused;        // 400 "Token issue failed" sent
#include <functional>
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

// A sign-in step's check and the session it earns, stored together: check
// gives the user who passed it, then issue makes the session (no cookie is
// set yet). A refusal keeps what the check wrote (a wrong code keeps its
// counted attempt, a refused passkey its spent challenge); a failure of the
// store keeps nothing.
struct CheckedSession {
  kernel::Result<void> done;
  std::optional<TokenPair> pair;
  bool accepted = false;  // the check passed: what failed came after it
};
using SessionCheck = std::function<kernel::Result<User>(const kernel::Context& tx)>;
// Makes the session of the user who passed, in the check's transaction.
using SessionIssue = std::function<kernel::Result<TokenPair>(const kernel::Context& tx, const User& user)>;
CheckedSession SessionAfterCheck(kernel::http::Exchange& ex, const AuthService& svc, const SessionIssue& issue,
                                 const SessionCheck& check);
// The same with one of the IssueTokens variants, given the request's
// User-Agent, client IP and device type hint.
CheckedSession SessionAfterCheck(kernel::http::Exchange& ex, const AuthService& svc, IssueTokens issue,
                                 const SessionCheck& check);

}  // namespace identity
