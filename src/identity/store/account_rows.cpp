#include "identity/store/account_rows.hpp"

#include <string>
#include <string_view>

#include "identity/store/records.hpp"

namespace identity::store {

kernel::Result<void> DeleteUserOwnRows(const kernel::Context& ctx, core::db::Executor& x, const kernel::Id& user_id) {
  static constexpr std::string_view kTables[] = {
      UserRole::TableName(),           UserIdentity::TableName(),          UserMicrosoftOAuthToken::TableName(),
      PasswordResetToken::TableName(), SecurityPINResetToken::TableName(), UserEmailLoginOTP::TableName(),
      UserTOTP::TableName(),           UserWebAuthnCredential::TableName(),
  };
  for (const auto table : kTables) {
    auto gone = x.Exec(ctx, "DELETE FROM " + core::db::QuoteIdent(table) + " WHERE `user_id` = ?", {user_id});
    if (!gone) return std::unexpected(gone.error());
  }
  return {};
}

}  // namespace identity::store
