#pragma once
// Reading identity records out of result rows and the small conventions the
// identity stores share. Internal to the module's repositories.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "identity/records.hpp"
#include "kernel/context.hpp"

namespace identity::rows {

// Columns are read by name, so each statement selects the whole row
// ("SELECT * ..." or "t.*") or the columns the decoder names.
User ToUser(const core::db::Row& r);
Role ToRole(const core::db::Row& r);
Permission ToPermission(const core::db::Row& r);
RolePermission ToRolePermission(const core::db::Row& r);
UserEmailLoginOTP ToEmailLoginOTP(const core::db::Row& r);
UserIdentity ToIdentity(const core::db::Row& r);
UserMicrosoftOAuthToken ToMicrosoftOAuthToken(const core::db::Row& r);
UserTOTP ToTOTP(const core::db::Row& r);
UserWebAuthnCredential ToWebAuthnCredential(const core::db::Row& r);

// A copy of bytes (an id, a digest) as a parameter.
inline core::db::Blob Copy(std::span<const std::uint8_t> bytes) { return core::db::Blob(bytes.begin(), bytes.end()); }

// The outcome of a write whose counts the caller does not need.
inline kernel::Result<void> Done(const kernel::Result<core::db::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Bytes as a parameter: NULL when empty.
core::db::Param BytesOrNull(std::span<const std::uint8_t> bytes);

// The acting user of the request; the empty id when the context carries none.
Id ActingUser(const kernel::Context& ctx);

// The first row of a single-record read, nullopt for "record not found";
// other errors pass through.
template <class T, class Decode>
kernel::Result<std::optional<T>> One(kernel::Result<core::db::Row> row, Decode decode) {
  if (!row) {
    if (row.error().Is(core::db::ErrNotFound())) return std::nullopt;
    return std::unexpected(row.error());
  }
  return std::optional<T>(decode(*row));
}

}  // namespace identity::rows
