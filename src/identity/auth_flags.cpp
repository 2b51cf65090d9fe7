// Reads of a user's second factors, external links and PIN block, as the
// profile and the sign-in flows show them.
#include "identity/auth_service.hpp"

namespace identity {

kernel::Result<bool> AuthService::IsTOTPEnabled(const kernel::Context& ctx, const Id& user_id) const {
  // Without a repository or a user id the answer is false and nothing is read. A failed read stays
  // an error, so it cannot pass for "no second factor".
  if (!repo_ || user_id.Empty()) return false;
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value() && (*row)->enabled;
}

kernel::Result<bool> AuthService::IsTOTPPreviouslyConfigured(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_ || user_id.Empty()) return false;
  auto row = repo_->GetUserTOTP(ctx, user_id);
  if (!row) return std::unexpected(row.error());
  // Any stored row that is off counts, whether it was disabled or never confirmed. This and
  // IsTOTPEnabled cannot both be true for the same row.
  return row->has_value() && !(*row)->enabled;
}

kernel::Result<bool> AuthService::IsWebAuthnConfigured(const kernel::Context& ctx, const Id& user_id) const {
  if (!repo_ || user_id.Empty()) return false;
  auto rows = repo_->ListUserWebAuthnCredentials(ctx, user_id);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

kernel::Result<bool> AuthService::IsSecurityPINBlocked(const kernel::Context& ctx, const Id& user_id) const {
  if (!tokens_ || user_id.Empty()) return false;
  auto lock = tokens_->Get(ctx, std::string(kSecurityPINLockKeyPrefix) + user_id.ToString());
  if (!lock) return std::unexpected(lock.error());
  // Only the presence of the key counts, not its value: the block ends when the key is gone.
  return lock->has_value();
}

}  // namespace identity
