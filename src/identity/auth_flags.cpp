// Reads of a user's second factors, external links and PIN block, as the
// profile and the sign-in flows show them.
#include <cctype>

#include "identity/auth_service.hpp"

namespace identity {

kernel::Result<bool> AuthService::IsTOTPEnabled(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_ || user_id.Empty()) return false;
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value() && (*row)->enabled;
}

kernel::Result<bool> AuthService::IsTOTPPreviouslyConfigured(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_ || user_id.Empty()) return false;
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value() && !(*row)->enabled;
}

kernel::Result<bool> AuthService::IsWebAuthnConfigured(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_ || user_id.Empty()) return false;
  auto rows = repo_->ListUserWebAuthnCredentials(ctx, user_id);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

kernel::Result<bool> AuthService::IsSSOLinked(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_ || user_id.Empty()) return false;
  auto row = repo_->GetIdentityByUserID(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

kernel::Result<std::string> AuthService::GetMicrosoftScopeByUserID(const kernel::Context& ctx,
                                                                   const Id& user_id) const {
  auto* store = dynamic_cast<MicrosoftOAuthTokenStore*>(repo_.get());
  if (store == nullptr || user_id.Empty()) return std::string();
  auto row = store->GetMicrosoftOAuthTokenByUserIDProvider(ctx, user_id, "microsoft");
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::string();
  return normalizeMicrosoftScopeCSV((*row)->scope.value_or(""));
}

kernel::Result<bool> AuthService::IsSecurityPINBlocked(const kernel::Context& ctx, const Id& user_id) const {
  if (!tokens_ || user_id.Empty()) return false;
  auto lock = tokens_->Get(ctx, std::string(kSecurityPINLockKeyPrefix) + user_id.ToString());
  if (!lock) return std::unexpected(lock.error());
  return lock->has_value();
}

std::string normalizeMicrosoftScopeCSV(std::string_view scope) {
  std::string out;
  std::size_t i = 0;
  while (i < scope.size()) {
    if (std::isspace(static_cast<unsigned char>(scope[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < scope.size() && !std::isspace(static_cast<unsigned char>(scope[end]))) ++end;
    if (!out.empty()) out += ", ";
    out.append(scope.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace identity
