#pragma once
// The identity records' column tables: each declares its table for the
// migration and gives the stores its SELECT list, insert values and row
// decoder, so that a column is named once. Internal to the module's stores;
// the records themselves are in identity/store/records.hpp.
#include <type_traits>

#include "core/db/columns.hpp"
#include "identity/store/records.hpp"

namespace identity::store {

template <class R>
using ColumnTable = core::db::ColumnTable<R>;

const ColumnTable<User>& UserColumns();
const ColumnTable<Role>& RoleColumns();
const ColumnTable<Permission>& PermissionColumns();
const ColumnTable<RolePermission>& RolePermissionColumns();
const ColumnTable<UserRole>& UserRoleColumns();
const ColumnTable<UserIdentity>& IdentityColumns();
const ColumnTable<UserMicrosoftOAuthToken>& MicrosoftOAuthTokenColumns();
const ColumnTable<PasswordResetToken>& PasswordResetTokenColumns();
const ColumnTable<SecurityPINResetToken>& SecurityPINResetTokenColumns();
const ColumnTable<UserEmailLoginOTP>& EmailLoginOTPColumns();
const ColumnTable<UserTOTP>& TOTPColumns();
const ColumnTable<UserWebAuthnCredential>& WebAuthnCredentialColumns();
const ColumnTable<TokenEntry>& TokenEntryColumns();

// The column table of either reset token.
template <class Token>
const ColumnTable<Token>& ResetTokenColumns() {
  static_assert(std::is_same_v<Token, PasswordResetToken> || std::is_same_v<Token, SecurityPINResetToken>);
  if constexpr (std::is_same_v<Token, PasswordResetToken>) {
    return PasswordResetTokenColumns();
  } else {
    return SecurityPINResetTokenColumns();
  }
}

}  // namespace identity::store
